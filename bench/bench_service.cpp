// The service framework at scale, over loopback, each figure next to its
// yardstick from the same run:
//   burst:  N clients (10 per source address, 127.0.0.2 and up) connect at
//           once, run the whole handshake and one request; connects per
//           second and losses (reset or closed before the reply), with
//           the old fixed listen backlog of 128 against the default (the
//           system's maximum);
//   ping:   p50/p99 of a real ping (connect, handshake, one request, from
//           127.0.0.1) with no flood, during a flood of silent
//           connections, of one-byte-a-second connections, and of both;
//   held:   memory (RSS) and threads per idle established session at two
//           counts, measured in a child process that runs only the service,
//           with the real ping's p50 while they are held against none.
// Usage: bench_service [burst clients=1000] [flood per kind=1000]
//                      [held small=1000] [held large=10000]
// Raises its own descriptor limit (root may raise the hard limit too).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <ace/INET_Addr.h>

#include "Bsl/Bsl_LogFile.h"
#include "Conn/Conn_ConnectorT.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_Pipe.h"
#include "Conn/Conn_Service.h"
#include "support/PlusOneService.h"

namespace {

typedef std::chrono::steady_clock Clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

using conn_test::plus_one;
using conn_test::send_request;

Bsl_TNLToken token_for(int port) { return conn_test::plus_one_token(port); }

// The real ping: a new connection from 127.0.0.1, one request, its reply.
bool real_ping(int port) {
  Conn_PlainConnector c(token_for(port));
  c.SetOneTimeConnection();
  bool ok = c.Connect("PING_SERVICE", "CONNECT_") == 0 && send_request(c, 5);
  if (ok && c.GetInputStream()) c.GetInputStream()->SetTimeOut(5, 0);   // a refused ping fails, not hangs
  if (ok) {
    int st = -1;
    Conn_Form rep(&c, CONN_INPUT, "PING_RES", st);
    unsigned a = 0;
    ok = st == 0 && rep.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, a) == 0 && a == 6;
  }
  c.DisConnect();
  return ok;
}

struct Percentiles {
  double p50 = 0, p99 = 0;
  int failed = 0;
};

Percentiles ping_times(int port, int samples) {
  std::vector<double> t;
  Percentiles r;
  for (int i = 0; i < samples; ++i) {
    Clock::time_point s = Clock::now();
    if (real_ping(port)) t.push_back(ms_since(s));
    else ++r.failed;
  }
  if (t.empty()) return r;
  std::sort(t.begin(), t.end());
  r.p50 = t[t.size() / 2];
  r.p99 = t[std::min(t.size() - 1, t.size() * 99 / 100)];
  return r;
}

std::string source_address(int i) { return "127.0.0." + std::to_string(2 + i % 250); }

// A non-blocking connect to 127.0.0.1:`port` from `source`; -1 on failure.
int start_connect(const std::string& source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Clients that connect together, send `hello` and wait until `until`
// appears in what the service answers. One poll loop drives them all.
struct RawClients {
  struct C {
    int fd = -1;
    size_t sent = 0;
    std::string got;
    int state = 0;   // 0 running, 1 done, 2 lost
  };
  std::vector<C> clients;
  int done = 0, lost = 0;

  void run(int count, int port, const std::string& hello, const std::string& until, int addressOffset, int timeoutMs,
           bool closeWhenDone) {
    size_t first = clients.size();
    for (int i = 0; i < count; ++i) {
      C c;
      c.fd = start_connect(source_address((addressOffset + i) / 10), port);
      if (c.fd < 0) c.state = 2;
      clients.push_back(c);
    }
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<pollfd> p;
    std::vector<size_t> index;
    for (;;) {
      p.clear();
      index.clear();
      for (size_t i = first; i < clients.size(); ++i) {
        C& c = clients[i];
        if (c.state != 0) continue;
        p.push_back(pollfd{c.fd, static_cast<short>(c.sent < hello.size() ? POLLOUT : POLLIN), 0});
        index.push_back(i);
      }
      if (p.empty() || Clock::now() > end) break;
      if (::poll(p.data(), p.size(), 100) <= 0) continue;
      for (size_t k = 0; k < p.size(); ++k) {
        if (!p[k].revents) continue;
        C& c = clients[index[k]];
        if (c.sent < hello.size()) {
          ssize_t n = ::send(c.fd, hello.data() + c.sent, hello.size() - c.sent, MSG_NOSIGNAL);
          if (n > 0) c.sent += static_cast<size_t>(n);
          else if (n < 0 && errno != EAGAIN) c.state = 2;
          continue;
        }
        char b[4096];
        ssize_t n = ::recv(c.fd, b, sizeof b, 0);
        if (n > 0) {
          c.got.append(b, static_cast<size_t>(n));
          if (c.got.find(until) != std::string::npos) c.state = 1;
        } else if (n == 0 || errno != EAGAIN) {
          c.state = 2;
        }
      }
    }
    for (size_t i = first; i < clients.size(); ++i) {
      C& c = clients[i];
      if (c.state == 0) c.state = 2;
      if (c.state == 1) ++done;
      else ++lost;
      if (closeWhenDone || c.state == 2) {
        if (c.fd >= 0) ::close(c.fd);
        c.fd = -1;
      }
      c.got.clear();
    }
  }
  ~RawClients() {
    for (C& c : clients)
      if (c.fd >= 0) ::close(c.fd);
  }
};

void raise_descriptor_limit(rlim_t wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < wanted) lim.rlim_max = wanted;   // root only
  if (lim.rlim_cur < wanted) lim.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// ---------------------------------------------------------------------------

void burst(int clients, const std::string& hello) {
  std::printf("\n== burst: %d clients connect at once (handshake and one request each)\n", clients);
  std::printf("%-34s %12s %8s %10s %10s\n", "listen backlog", "connects/s", "lost", "refused", "acc.errors");
  for (int backlog : {128, 0}) {
    Conn_Service::Options o;
    o.listenBacklog = backlog;
    o.maxConnections = clients + 16;
    Conn_Service svc(o);
    svc.RegisterHandler("PING_SERVICE", plus_one);
    if (svc.Listen("127.0.0.1", 0) != 0 || svc.Start() != 0) return;
    RawClients raw;
    Clock::time_point t = Clock::now();
    raw.run(clients, svc.GetPort(), hello, "PING_RES", 0, 20000, true);
    double ms = ms_since(t);
    svc.Stop();
    std::printf("%-34s %12.0f %8d %10lld %10lld\n",
                backlog ? "128 (the old fixed value)" : "default (system maximum)", raw.done / (ms / 1000.0),
                raw.lost, svc.GetRefused(), svc.GetAcceptErrors());
  }
}

void floods(int perKind, const std::string& handshake) {
  std::printf("\n== real ping (connect, handshake, one request) during floods of %d connections each\n", perKind);
  std::printf("%-44s %10s %10s %8s %12s\n", "flood", "p50 ms", "p99 ms", "failed", "held by svc");
  Conn_Service::Options o;
  Conn_Service svc(o);
  svc.RegisterHandler("PING_SERVICE", plus_one);
  if (svc.Listen("127.0.0.1", 0) != 0 || svc.Start() != 0) return;
  const int port = svc.GetPort();
  const int samples = 200;
  struct Kind {
    const char* name;
    int silent, slow;
  };
  const Kind kinds[] = {{"none (yardstick)", 0, 0},
                        {"silent", perKind, 0},
                        {"one byte a second", 0, perKind},
                        {"silent and one byte a second", perKind, perKind}};
  for (const Kind& k : kinds) {
    std::vector<int> silent, slow;
    for (int i = 0; i < k.silent; ++i) silent.push_back(start_connect(source_address(i / 20), port));
    for (int i = 0; i < k.slow; ++i) slow.push_back(start_connect(source_address(100 + i / 20), port));
    std::atomic<bool> dripping{true};
    std::thread drip([&] {
      for (size_t at = 0; dripping.load() && at < handshake.size(); ++at) {
        for (int fd : slow)
          if (fd >= 0) (void)!::send(fd, &handshake[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        for (int n = 0; n < 10 && dripping.load(); ++n) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    for (int n = 0; n < 300 && svc.GetHandshaking() < k.silent + k.slow; ++n)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int held = svc.GetHandshaking();
    Percentiles r = ping_times(port, samples);
    dripping = false;
    drip.join();
    std::printf("%-44s %10.3f %10.3f %8d %12d\n", k.name, r.p50, r.p99, r.failed, held);
    for (int fd : silent)
      if (fd >= 0) ::close(fd);
    for (int fd : slow)
      if (fd >= 0) ::close(fd);
    for (int n = 0; n < 500 && svc.GetHandshaking() > 0; ++n)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  svc.Stop();
}

// The number of descriptors `pid` has open.
long open_descriptors(pid_t pid) {
  long n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

long status_value(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
  return -1;
}

// The service alone in a child process; its port comes back on a pipe, a
// byte on the other pipe stops it.
void held_sessions(const std::vector<int>& counts, const std::string& handshake) {
  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) return;
  int most = *std::max_element(counts.begin(), counts.end());
  // Each held connection takes two descriptors in the service and one
  // here: stay within what this process may have.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  int fit = static_cast<int>((lim.rlim_cur - 1024) / 2);
  std::vector<int> held;
  for (int c : counts) {
    if (c > fit) std::printf("(%d held sessions need %d descriptors; the limit is %llu: holding %d)\n", c, 2 * c + 1024,
                             static_cast<unsigned long long>(lim.rlim_cur), fit);
    held.push_back(std::min(c, fit));
  }
  most = std::min(most, fit);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(up[0]);
    ::close(down[1]);
    raise_descriptor_limit(static_cast<rlim_t>(2 * most + 1024));
    Conn_Service::Options o;
    o.maxConnections = most + 64;
    Conn_Service svc(o);
    svc.RegisterHandler("PING_SERVICE", plus_one);
    int port = (svc.Listen("127.0.0.1", 0) == 0 && svc.Start() == 0) ? svc.GetPort() : -1;
    (void)!::write(up[1], &port, sizeof port);
    char b;
    (void)!::read(down[0], &b, 1);
    svc.Stop();
    std::_Exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  int port = -1;
  if (::read(up[0], &port, sizeof port) != sizeof port || port <= 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long rss0 = status_value(child, "VmRSS:"), threads0 = status_value(child, "Threads:"), fds0 = open_descriptors(child);
  Percentiles base = ping_times(port, 200);
  std::printf("\n== idle established sessions held by one service (service process alone)\n");
  std::printf("%-10s %10s %12s %14s %16s %12s %12s %12s\n", "held", "failed", "RSS MiB", "kB / session",
              "threads/session", "fds/session", "ping p50 ms", "(none held)");
  RawClients raw;
  int heldSoFar = 0;
  for (int count : held) {
    // In waves, so that the handshakes stay within the per-address share.
    while (heldSoFar < count) {
      int wave = std::min(500, count - heldSoFar);
      raw.run(wave, port, handshake, "CONN_SESSION_HDR", heldSoFar, 30000, false);
      heldSoFar += wave;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long rss = status_value(child, "VmRSS:"), threads = status_value(child, "Threads:"), fds = open_descriptors(child);
    Percentiles r = ping_times(port, 200);
    int held = raw.done;
    std::printf("%-10d %10d %12.1f %14.1f %16.2f %12.2f %12.3f %12.3f\n", count, raw.lost, rss / 1024.0,
                held ? double(rss - rss0) / held : 0.0, held ? double(threads - threads0) / held : 0.0,
                held ? double(fds - fds0) / held : 0.0, r.p50, base.p50);
  }
  char b = 'q';
  (void)!::write(down[1], &b, 1);
  int status = 0;
  ::waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int burstClients = argc > 1 ? std::atoi(argv[1]) : 1000;
  int floodEach = argc > 2 ? std::atoi(argv[2]) : 1000;
  int heldSmall = argc > 3 ? std::atoi(argv[3]) : 1000;
  int heldLarge = argc > 4 ? std::atoi(argv[4]) : 10000;
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  raise_descriptor_limit(static_cast<rlim_t>(4 * std::max({burstClients, 2 * floodEach, heldLarge}) + 1024));
  Bsl_LogFile::Instance().SetDefaultLogLevel(1);   // refusals are expected here
  const std::string handshake = conn_test::recorded_client_bytes(false);
  const std::string hello = conn_test::recorded_client_bytes(true);
  if (handshake.empty() || hello.size() <= handshake.size()) {
    std::fprintf(stderr, "cannot record a client's bytes\n");
    return 1;
  }
  // The held-session child first, before this process has threads of its own.
  held_sessions({heldSmall, heldLarge}, handshake);
  burst(burstClients, hello);
  floods(floodEach, handshake);
  return 0;
}
