// Sessions over loopback, each next to the raw socket (or raw OpenSSL)
// doing the same in the same run:
//   calls:   receive and send calls per small request/reply and per
//            identity-ping connection (PingServer against an in-process
//            ping service), counted by wrappers of the socket calls that
//            are linked into this program only;
//   rtt:     a small request form and its reply form ("PING_REQ" with one
//            Long, answered by "PING_RES" with one Long) against a 4-byte
//            TCP ping-pong with TCP_NODELAY, hot and after 10 ms idle,
//            p50 and p99; the two contenders alternate every round trip
//            over the same two threads (client and service on their own
//            cores where the machine has them); over TLS against
//            SSL_write/SSL_read of the same 4 bytes on a plain OpenSSL
//            connection with the same cipher suite;
//   stream:  100,000 request forms one way over one session against raw
//            send() of the same number of bytes in the same pieces;
//   bulk:    16 MiB binary elements in forms (CONN_DATA_ASSIGN,
//            ReadBinaryValueIntoBuff) against send/recv of the same 16 MiB
//            blocks, and over TLS against SSL_write/SSL_read.
// Every figure is one "key value unit" line, so that scripts/bench.sh can
// take min/median/max over several runs.
// Usage: bench_session [hot rounds] [idle rounds] [stream forms] [bulk MiB] [repeats]
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>

#include "../tests/CryptLib/TlsTestSupport.h"
#include "Conn/Conn_AcceptedSession.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_MemorySession.h"
#include "Conn/Conn_PingClient.h"
#include "Conn/Conn_PingService.h"
#include "Conn/Conn_Pipe.h"
#include "Conn/Conn_SSL_Acceptor.h"
#include "Conn/Conn_SSL_HandleStream.h"
#include "Conn/Conn_Service.h"

// ---- socket call counters ----
// Every receive-like and send-like call of the process goes through these
// wrappers (the library, ACE and OpenSSL reach them through the dynamic
// symbol table, as this program exports them). Each thread counts its own
// calls; the process-wide totals count everyone's.
namespace calls {

struct Counts {
  unsigned long long recv = 0, send = 0, poll = 0, sentBytes = 0;
};
thread_local Counts mine;
std::atomic<unsigned long long> allRecv{0}, allSend{0};

inline void on_recv() {
  ++mine.recv;
  allRecv.fetch_add(1, std::memory_order_relaxed);
}
inline void on_send(ssize_t n) {
  ++mine.send;
  if (n > 0) mine.sentBytes += static_cast<unsigned long long>(n);
  allSend.fetch_add(1, std::memory_order_relaxed);
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

Counts since(const Counts& before) {
  Counts d;
  d.recv = mine.recv - before.recv;
  d.send = mine.send - before.send;
  d.poll = mine.poll - before.poll;
  d.sentBytes = mine.sentBytes - before.sentBytes;
  return d;
}

}  // namespace calls

extern "C" {

ssize_t recv(int fd, void* buf, size_t n, int flags) {
  static auto real = calls::next<ssize_t (*)(int, void*, size_t, int)>("recv");
  calls::on_recv();
  return real(fd, buf, n, flags);
}
ssize_t recvfrom(int fd, void* buf, size_t n, int flags, struct sockaddr* from, socklen_t* len) {
  static auto real = calls::next<ssize_t (*)(int, void*, size_t, int, struct sockaddr*, socklen_t*)>("recvfrom");
  calls::on_recv();
  return real(fd, buf, n, flags, from, len);
}
ssize_t recvmsg(int fd, struct msghdr* msg, int flags) {
  static auto real = calls::next<ssize_t (*)(int, struct msghdr*, int)>("recvmsg");
  calls::on_recv();
  return real(fd, msg, flags);
}
ssize_t read(int fd, void* buf, size_t n) {
  static auto real = calls::next<ssize_t (*)(int, void*, size_t)>("read");
  calls::on_recv();
  return real(fd, buf, n);
}
ssize_t readv(int fd, const struct iovec* iov, int count) {
  static auto real = calls::next<ssize_t (*)(int, const struct iovec*, int)>("readv");
  calls::on_recv();
  return real(fd, iov, count);
}
// The checked forms that fortified callers reach instead.
ssize_t __recv_chk(int fd, void* buf, size_t n, size_t, int flags) { return recv(fd, buf, n, flags); }
ssize_t __recvfrom_chk(int fd, void* buf, size_t n, size_t, int flags, struct sockaddr* from, socklen_t* len) {
  return recvfrom(fd, buf, n, flags, from, len);
}
ssize_t __read_chk(int fd, void* buf, size_t n, size_t) { return read(fd, buf, n); }

ssize_t send(int fd, const void* buf, size_t n, int flags) {
  static auto real = calls::next<ssize_t (*)(int, const void*, size_t, int)>("send");
  ssize_t r = real(fd, buf, n, flags);
  calls::on_send(r);
  return r;
}
ssize_t sendto(int fd, const void* buf, size_t n, int flags, const struct sockaddr* to, socklen_t len) {
  static auto real = calls::next<ssize_t (*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t)>("sendto");
  ssize_t r = real(fd, buf, n, flags, to, len);
  calls::on_send(r);
  return r;
}
ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
  static auto real = calls::next<ssize_t (*)(int, const struct msghdr*, int)>("sendmsg");
  ssize_t r = real(fd, msg, flags);
  calls::on_send(r);
  return r;
}
ssize_t write(int fd, const void* buf, size_t n) {
  static auto real = calls::next<ssize_t (*)(int, const void*, size_t)>("write");
  ssize_t r = real(fd, buf, n);
  calls::on_send(r);
  return r;
}
ssize_t writev(int fd, const struct iovec* iov, int count) {
  static auto real = calls::next<ssize_t (*)(int, const struct iovec*, int)>("writev");
  ssize_t r = real(fd, iov, count);
  calls::on_send(r);
  return r;
}
int poll(struct pollfd* fds, nfds_t n, int timeout) {
  static auto real = calls::next<int (*)(struct pollfd*, nfds_t, int)>("poll");
  ++calls::mine.poll;
  return real(fds, n, timeout);
}
int __poll_chk(struct pollfd* fds, nfds_t n, int timeout, size_t) { return poll(fds, n, timeout); }

}  // extern "C"

namespace {

typedef std::chrono::steady_clock Clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void figure(const char* key, double value, const char* unit) { std::printf("%-34s %12.3f %s\n", key, value, unit); }

// ---- cores ----
// The client runs on the first allowed core, the service on the second
// (nothing is pinned when only one core is allowed).
std::vector<int> g_cores;

void pin(int which) {
  if (g_cores.size() < 2) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(g_cores[static_cast<size_t>(which)], &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

void find_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return;
  for (int i = 0; i < CPU_SETSIZE && g_cores.size() < 2; ++i)
    if (CPU_ISSET(i, &set)) g_cores.push_back(i);
}

// ---- statistics ----
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// ---- connections ----
void nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A connected pair of loopback sockets.
bool socket_pair(ACE_SOCK_Stream& a, ACE_SOCK_Stream& b) {
  Conn_Sock_Acceptor acceptor;
  ACE_INET_Addr local(static_cast<u_short>(0), "127.0.0.1");
  if (acceptor.open(local, 1, AF_INET, 4, 0) != 0) return false;
  ACE_INET_Addr bound;
  acceptor.get_local_addr(bound);
  ACE_SOCK_Connector c;
  if (c.connect(a, bound) != 0 || acceptor.accept(b) != 0) return false;
  nodelay(static_cast<int>(a.get_handle()));
  nodelay(static_cast<int>(b.get_handle()));
  return true;
}

bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool recv_all(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// The library's TLS pair: a client stream connected to a TLS acceptor,
// throwaway certificates.
struct TlsPair {
  explicit TlsPair(const tls_test::Pki& pki) : clientContext(Conn_SSL_Context::CLIENT) {
    if (acceptor.set_certificate(pki.path("server_chain.pem").c_str(), pki.path("server.key").c_str()) != 0 ||
        acceptor.open(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1")) != 0 ||
        clientContext.add_trusted_ca(pki.path("ca.pem").c_str()) != 0)
      return;
    ACE_INET_Addr bound;
    acceptor.get_local_addr(bound);
    server = acceptor.make_stream();
    int acceptRc = -1;
    std::thread t([&] { acceptRc = acceptor.accept(*server); });
    client = new Conn_SSL_Stream(&clientContext);
    client->set_host_name("localhost");
    Conn_SSL_Connector connector;
    int rc = connector.connect(*client, ACE_INET_Addr(bound.get_port_number(), "127.0.0.1"));
    t.join();
    ok = rc == 0 && acceptRc == 0;
    if (!ok) return;
    nodelay(static_cast<int>(client->get_handle()));
    nodelay(static_cast<int>(server->get_handle()));
    cipher = SSL_get_cipher_name(client->ssl());
  }
  Conn_SSL_Acceptor acceptor;
  Conn_SSL_Context clientContext;
  Conn_SSL_Stream* client = nullptr;   // owned by the session made from it
  Conn_SSL_Stream* server = nullptr;
  std::string cipher;
  bool ok = false;
};

// A plain OpenSSL connection over a loopback socket pair, with the
// library's cipher suite, the server's certificate checked by the client.
struct RawTls {
  RawTls(const tls_test::Pki& pki, const std::string& cipher) {
    if (!socket_pair(a, b)) return;
    sctx = SSL_CTX_new(TLS_server_method());
    cctx = SSL_CTX_new(TLS_client_method());
    if (!sctx || !cctx) return;
    SSL_CTX_set_min_proto_version(sctx, TLS1_3_VERSION);
    SSL_CTX_set_min_proto_version(cctx, TLS1_3_VERSION);
    if (!cipher.empty()) {
      SSL_CTX_set_ciphersuites(sctx, cipher.c_str());
      SSL_CTX_set_ciphersuites(cctx, cipher.c_str());
    }
    if (SSL_CTX_use_certificate_chain_file(sctx, pki.path("server_chain.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(sctx, pki.path("server.key").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(cctx, pki.path("ca.pem").c_str(), nullptr) != 1)
      return;
    SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);
    s = SSL_new(sctx);
    c = SSL_new(cctx);
    SSL_set_fd(s, static_cast<int>(b.get_handle()));
    SSL_set_fd(c, static_cast<int>(a.get_handle()));
    SSL_set1_host(c, "localhost");
    SSL_set_tlsext_host_name(c, "localhost");
    int acceptRc = 0;
    std::thread t([&] { acceptRc = SSL_accept(s); });
    int rc = SSL_connect(c);
    t.join();
    ok = rc == 1 && acceptRc == 1;
  }
  ~RawTls() {
    if (c) SSL_free(c);
    if (s) SSL_free(s);
    if (cctx) SSL_CTX_free(cctx);
    if (sctx) SSL_CTX_free(sctx);
    a.close();
    b.close();
  }
  ACE_SOCK_Stream a, b;   // a: client, b: server
  SSL_CTX *sctx = nullptr, *cctx = nullptr;
  SSL *s = nullptr, *c = nullptr;
  bool ok = false;
};

bool ssl_write_all(SSL* ssl, const char* p, size_t n) { return n == 0 || SSL_write(ssl, p, static_cast<int>(n)) > 0; }

bool ssl_read_all(SSL* ssl, char* p, size_t n) {
  while (n > 0) {
    int k = SSL_read(ssl, p, static_cast<int>(std::min<size_t>(n, 1u << 30)));
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// The two ends of one raw contender: four bytes there and back, or a block
// of bytes one way.
struct RawEnds {
  std::function<bool(const char*, size_t)> clientSend, serviceSend;
  std::function<bool(char*, size_t)> clientRecv, serviceRecv;
  std::function<ssize_t(char*, size_t)> serviceRecvSome;   // what has arrived, up to n
};

RawEnds plain_ends(ACE_SOCK_Stream& a, ACE_SOCK_Stream& b) {
  int ca = static_cast<int>(a.get_handle()), sb = static_cast<int>(b.get_handle());
  RawEnds e;
  e.clientSend = [ca](const char* p, size_t n) { return send_all(ca, p, n); };
  e.serviceSend = [sb](const char* p, size_t n) { return send_all(sb, p, n); };
  e.clientRecv = [ca](char* p, size_t n) { return recv_all(ca, p, n); };
  e.serviceRecv = [sb](char* p, size_t n) { return recv_all(sb, p, n); };
  e.serviceRecvSome = [sb](char* p, size_t n) { return ::recv(sb, p, n, 0); };
  return e;
}

RawEnds tls_ends(RawTls& t) {
  RawEnds e;
  SSL *c = t.c, *s = t.s;
  e.clientSend = [c](const char* p, size_t n) { return ssl_write_all(c, p, n); };
  e.serviceSend = [s](const char* p, size_t n) { return ssl_write_all(s, p, n); };
  e.clientRecv = [c](char* p, size_t n) { return ssl_read_all(c, p, n); };
  e.serviceRecv = [s](char* p, size_t n) { return ssl_read_all(s, p, n); };
  e.serviceRecvSome = [s](char* p, size_t n) {
    return static_cast<ssize_t>(SSL_read(s, p, static_cast<int>(std::min<size_t>(n, 1u << 30))));
  };
  return e;
}

// Both sessions of a pair with the session handshake done.
template <class Session>
bool establish(Session& client, Session& service) {
  client.EstablishConnSession(1, "CONNECT_");
  service.EstablishConnSession(1, "CONNECT_");
  client.GetOutputStream()->Flush();   // each side reads the other's before it answers
  service.GetOutputStream()->Flush();
  int serviceRc = -1;
  std::thread t([&] { serviceRc = service.EstablishConnSession(0, "CONNECT_"); });
  int clientRc = client.EstablishConnSession(0, "CONNECT_");
  t.join();
  return clientRc == 0 && serviceRc == 0;
}

template <class Session>
bool send_request(Session& client, unsigned v) {
  int st = -1;
  Conn_Form req(&client, CONN_OUTPUT, "PING_REQ", st);
  return st == 0 && req.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, v, 0) == 0;
}

template <class Session>
bool read_request(Session& service, unsigned& v) {
  int st = -1;
  Conn_Form req(&service, CONN_INPUT, "PING_REQ", st);
  return st == 0 && req.GetReader()->ReadU32ValueWithDefault(Conn_ElementConn_PingRequestType, v, 0) == 0;
}

template <class Session>
bool send_reply(Session& service, unsigned v) {
  int st = -1;
  Conn_Form rep(&service, CONN_OUTPUT, "PING_RES", st);
  return st == 0 && rep.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, v, 0) == 0;
}

template <class Session>
bool read_reply(Session& client, unsigned expected) {
  int st = -1;
  Conn_Form rep(&client, CONN_INPUT, "PING_RES", st);
  unsigned v = 0;
  return st == 0 && rep.GetReader()->ReadU32ValueWithDefault(Conn_ElementConn_PingRequestType, v, 0) == 0 &&
         v == expected;
}

// ---- round trips, interleaved ----
struct RttResult {
  std::vector<double> raw, forms;   // microseconds per round trip
  calls::Counts rawClient, rawService, formClient, formService;
  bool ok = false;
};

// `rounds` round trips of each contender, A (raw) then B (forms), with
// `idleMs` of silence before each one.
template <class Session>
RttResult interleaved_rtt(RawEnds& raw, Session& client, Session& service, int rounds, int idleMs) {
  RttResult r;
  r.raw.reserve(static_cast<size_t>(rounds));
  r.forms.reserve(static_cast<size_t>(rounds));
  bool serviceOk = true;
  std::thread echo([&] {
    pin(1);
    char buf[4];
    for (int i = 0; i < rounds && serviceOk; ++i) {
      calls::Counts c0 = calls::mine;
      serviceOk = raw.serviceRecv(buf, 4) && raw.serviceSend(buf, 4);
      calls::Counts c1 = calls::mine;
      unsigned v = 0;
      serviceOk = serviceOk && read_request(service, v) && send_reply(service, v + 1);
      calls::Counts d0 = calls::since(c0), d1 = calls::since(c1);
      r.rawService.recv += d0.recv - d1.recv;
      r.rawService.send += d0.send - d1.send;
      r.formService.recv += d1.recv;
      r.formService.send += d1.send;
    }
  });
  pin(0);
  bool ok = true;
  char buf[4] = {1, 2, 3, 4};
  for (int i = 0; i < rounds && ok; ++i) {
    if (idleMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
    calls::Counts c0 = calls::mine;
    Clock::time_point t0 = Clock::now();
    ok = raw.clientSend(buf, 4) && raw.clientRecv(buf, 4);
    Clock::time_point t1 = Clock::now();
    calls::Counts c1 = calls::mine;
    if (idleMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
    calls::Counts c2 = calls::mine;
    Clock::time_point t2 = Clock::now();
    ok = ok && send_request(client, static_cast<unsigned>(i)) && read_reply(client, static_cast<unsigned>(i) + 1);
    Clock::time_point t3 = Clock::now();
    calls::Counts d0 = calls::since(c0), d1 = calls::since(c1), d2 = calls::since(c2);
    r.rawClient.recv += d0.recv - d1.recv;
    r.rawClient.send += d0.send - d1.send;
    r.formClient.recv += d2.recv;
    r.formClient.send += d2.send;
    r.raw.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    r.forms.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
  }
  echo.join();
  r.ok = ok && serviceOk;
  return r;
}

void report_rtt(const char* transport, const char* mode, const RttResult& r) {
  char key[64];
  for (double p : {0.5, 0.99}) {
    int pc = static_cast<int>(p * 100 + 0.5);
    double raw = percentile(r.raw, p), forms = percentile(r.forms, p);
    std::snprintf(key, sizeof key, "rtt.%s.%s.p%d.raw", transport, mode, pc);
    figure(key, raw, "us");
    std::snprintf(key, sizeof key, "rtt.%s.%s.p%d.forms", transport, mode, pc);
    figure(key, forms, "us");
    std::snprintf(key, sizeof key, "rtt.%s.%s.p%d.ratio", transport, mode, pc);
    figure(key, raw > 0 ? forms / raw : 0, "x");
  }
}

void report_calls(const char* transport, const RttResult& r, int rounds) {
  char key[64];
  double n = rounds;
  struct {
    const char* who;
    const calls::Counts& c;
  } rows[] = {{"raw.client", r.rawClient}, {"raw.service", r.rawService}, {"forms.client", r.formClient},
              {"forms.service", r.formService}};
  for (auto& row : rows) {
    std::snprintf(key, sizeof key, "calls.%s.rr.%s.recv", transport, row.who);
    figure(key, static_cast<double>(row.c.recv) / n, "per round trip");
    std::snprintf(key, sizeof key, "calls.%s.rr.%s.send", transport, row.who);
    figure(key, static_cast<double>(row.c.send) / n, "per round trip");
  }
}

// ---- a stream of small forms one way ----
// Forms per second of `forms` request forms from client to service; the
// sender's bytes per form come back in `bytesPerForm`.
template <class Session>
double form_stream(Session& client, Session& service, int forms, double& bytesPerForm, double& recvPerForm) {
  bool ok = true;
  calls::Counts serviceCalls;
  std::thread rx([&] {
    pin(1);
    calls::Counts c0 = calls::mine;
    for (int i = 0; i < forms && ok; ++i) {
      unsigned v = 0;
      ok = read_request(service, v) && v == static_cast<unsigned>(i);
    }
    serviceCalls = calls::since(c0);
  });
  pin(0);
  calls::Counts c0 = calls::mine;
  Clock::time_point t = Clock::now();
  for (int i = 0; i < forms && ok; ++i) ok = send_request(client, static_cast<unsigned>(i));
  rx.join();
  double s = seconds_since(t);
  bytesPerForm = static_cast<double>(calls::since(c0).sentBytes) / forms;
  recvPerForm = static_cast<double>(serviceCalls.recv) / forms;
  return ok ? forms / s : 0;
}

// Receives `total` bytes through `recvSome` (what has arrived, up to n),
// 64 KiB a call at most; false when the stream fails or ends first.
bool receive_total(const std::function<ssize_t(char*, size_t)>& recvSome, size_t total) {
  std::vector<char> in(64 << 10);
  for (size_t got = 0; got < total;) {
    ssize_t n = recvSome(in.data(), std::min(in.size(), total - got));
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// The same number of bytes in pieces of `piece` bytes, one send each; the
// receiver takes whatever has arrived, up to 64 KiB a call (its receive
// calls per piece come back in `recvPerForm`).
double raw_stream(RawEnds& raw, int forms, size_t piece, double& recvPerForm) {
  std::vector<char> out(piece, 'x');
  const size_t total = piece * static_cast<size_t>(forms);
  bool ok = true;
  calls::Counts serviceCalls;
  std::thread rx([&] {
    pin(1);
    calls::Counts c0 = calls::mine;
    ok = receive_total(raw.serviceRecvSome, total);
    serviceCalls = calls::since(c0);
  });
  pin(0);
  Clock::time_point t = Clock::now();
  for (int i = 0; i < forms && ok; ++i) ok = raw.clientSend(out.data(), piece);
  rx.join();
  double s = seconds_since(t);
  recvPerForm = static_cast<double>(serviceCalls.recv) / forms;
  return ok ? forms / s : 0;
}

// Where the stream's time goes (plain TCP only): forms sent by the client
// session with the service's socket drained raw, and the form's bytes sent
// raw on the client's socket and read as forms by the service session.
// Each leaves both sessions as they were (every byte read, nothing held).
double forms_to_raw(Conn_AcceptedSession& client, Conn_AcceptedSession& service, int forms, size_t bytesPerForm) {
  bool ok = true;
  const int fd = static_cast<int>(service.GetStream()->get_handle());
  std::thread rx([&] {
    pin(1);
    ok = receive_total([fd](char* p, size_t n) { return ::recv(fd, p, n, 0); },
                       bytesPerForm * static_cast<size_t>(forms));
  });
  pin(0);
  Clock::time_point t = Clock::now();
  for (int i = 0; i < forms && ok; ++i) ok = send_request(client, static_cast<unsigned>(i));
  rx.join();
  double s = seconds_since(t);
  return ok ? forms / s : 0;
}

double raw_to_forms(Conn_AcceptedSession& client, Conn_AcceptedSession& service, int forms) {
  Conn_MemorySession m;
  send_request(m, 7);
  const std::string form(m.GetOutputData(), m.GetOutputLength());
  bool ok = true;
  std::thread rx([&] {
    pin(1);
    for (int i = 0; i < forms && ok; ++i) {
      unsigned v = 0;
      ok = read_request(service, v) && v == 7;
    }
  });
  pin(0);
  const int fd = static_cast<int>(client.GetStream()->get_handle());
  Clock::time_point t = Clock::now();
  for (int i = 0; i < forms && ok; ++i) ok = send_all(fd, form.data(), form.size());
  rx.join();
  double s = seconds_since(t);
  return ok ? forms / s : 0;
}

bool stream_split(RawEnds& raw, Conn_AcceptedSession& client, Conn_AcceptedSession& service, int forms, int repeats) {
  std::vector<double> tx, rx, raws;
  double rawRecvs = 0;
  Conn_MemorySession m;
  send_request(m, 0);
  const size_t bytes = static_cast<size_t>(m.GetOutputLength());
  for (int i = 0; i < repeats; ++i) {
    tx.push_back(forms_to_raw(client, service, forms, bytes));
    rx.push_back(raw_to_forms(client, service, forms));
    raws.push_back(raw_stream(raw, forms, bytes, rawRecvs));
  }
  double r = median(raws);
  if (median(tx) <= 0 || median(rx) <= 0 || r <= 0) {
    std::fprintf(stderr, "plain: stream split failed\n");
    return false;
  }
  figure("stream.plain.forms_tx_raw_rx.ratio", median(tx) / r, "x");
  figure("stream.plain.raw_tx_forms_rx.ratio", median(rx) / r, "x");
  return true;
}

// ---- bulk ----
const size_t kElement = 16u << 20;

template <class Session>
double form_bulk(Session& client, Session& service, int elements) {
  static std::vector<char> out(kElement, 'y'), in(kElement);
  bool ok = true;
  std::thread rx([&] {
    pin(1);
    for (int i = 0; i < elements && ok; ++i) {
      int st = -1;
      Conn_Form f(&service, CONN_INPUT, "PING_RES", st);
      unsigned long long len = 0;
      ok = st == 0 &&
           f.GetReader()->ReadBinaryValueIntoBuff(Conn_ElementConn_PingBandwidthBigData, in.data(), len, kElement) == 0 &&
           len == kElement;
    }
  });
  pin(0);
  Clock::time_point t = Clock::now();
  for (int i = 0; i < elements && ok; ++i) {
    int st = -1;
    Conn_Form f(&client, CONN_OUTPUT, "PING_RES", st);
    ok = st == 0 && f.GetWriter()->WriteBinaryValue(Conn_ElementConn_PingBandwidthBigData, out.data(), kElement,
                                                     CONN_DATA_ASSIGN, 0) == 0;
  }
  rx.join();
  double s = seconds_since(t);
  return ok ? static_cast<double>(elements) * kElement / s / 1e9 : 0;
}

double raw_bulk(RawEnds& raw, int elements) {
  static std::vector<char> out(kElement, 'x'), in(kElement);
  bool ok = true;
  std::thread rx([&] {
    pin(1);
    for (int i = 0; i < elements && ok; ++i) ok = raw.serviceRecv(in.data(), kElement);
  });
  pin(0);
  Clock::time_point t = Clock::now();
  for (int i = 0; i < elements && ok; ++i) ok = raw.clientSend(out.data(), kElement);
  rx.join();
  double s = seconds_since(t);
  return ok ? static_cast<double>(elements) * kElement / s / 1e9 : 0;
}

// ---- the whole set over one transport ----
struct Settings {
  int hotRounds = 10000, idleRounds = 150, streamForms = 100000, bulkMiB = 256, repeats = 3;
};

template <class Session>
bool run_transport(const char* transport, RawEnds& raw, Session& client, Session& service, const Settings& set,
                   bool withStream) {
  if (!establish(client, service)) {
    std::fprintf(stderr, "%s: session handshake failed\n", transport);
    return false;
  }
  // Warm up both, then the counted, timed rounds.
  RttResult warm = interleaved_rtt(raw, client, service, 200, 0);
  RttResult hot = interleaved_rtt(raw, client, service, set.hotRounds, 0);
  RttResult idle = interleaved_rtt(raw, client, service, set.idleRounds, 10);
  if (!warm.ok || !hot.ok || !idle.ok) {
    std::fprintf(stderr, "%s: round trips failed\n", transport);
    return false;
  }
  report_calls(transport, hot, set.hotRounds);
  report_rtt(transport, "hot", hot);
  report_rtt(transport, "idle10ms", idle);
  char key[64];
  if (withStream) {
    std::vector<double> forms, raws;
    double bytes = 0, recvs = 0, rawRecvs = 0;
    for (int i = 0; i < set.repeats; ++i) {
      forms.push_back(form_stream(client, service, set.streamForms, bytes, recvs));
      raws.push_back(raw_stream(raw, set.streamForms, static_cast<size_t>(bytes + 0.5), rawRecvs));
    }
    double f = median(forms), r = median(raws);
    std::snprintf(key, sizeof key, "stream.%s.bytes_per_form", transport);
    figure(key, bytes, "B");
    std::snprintf(key, sizeof key, "stream.%s.recv_per_form", transport);
    figure(key, recvs, "calls");
    std::snprintf(key, sizeof key, "stream.%s.raw_recv_per_form", transport);
    figure(key, rawRecvs, "calls");
    std::snprintf(key, sizeof key, "stream.%s.raw", transport);
    figure(key, r / 1e6, "M forms/s");
    std::snprintf(key, sizeof key, "stream.%s.forms", transport);
    figure(key, f / 1e6, "M forms/s");
    std::snprintf(key, sizeof key, "stream.%s.ratio", transport);
    figure(key, r > 0 ? f / r : 0, "x");
  }
  int elements = std::max(1, set.bulkMiB / 16);
  std::vector<double> forms, raws;
  for (int i = 0; i < set.repeats; ++i) {
    raws.push_back(raw_bulk(raw, elements));
    forms.push_back(form_bulk(client, service, elements));
  }
  double f = median(forms), r = median(raws);
  std::snprintf(key, sizeof key, "bulk.%s.raw", transport);
  figure(key, r, "GB/s");
  std::snprintf(key, sizeof key, "bulk.%s.forms", transport);
  figure(key, f, "GB/s");
  std::snprintf(key, sizeof key, "bulk.%s.ratio", transport);
  figure(key, r > 0 ? f / r : 0, "x");
  return f > 0 && r > 0;
}

// Receive and send calls of one identity ping (PingServer: connect,
// handshake, request, response, disconnect), client and service, the mean
// of `pings` connections.
bool ping_calls(int pings) {
  Conn_PingService ping;
  Conn_Service service;
  ping.Register(service);
  if (service.Listen("127.0.0.1", 0) != 0 || service.Start() != 0) return false;
  int port = service.GetPort();
  Conn_PingClient client;
  bool ok = client.PingServer("127.0.0.1", port, "plain") == PING_SUCCEEDED;   // warm-up
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  unsigned long long allRecv0 = calls::allRecv, allSend0 = calls::allSend;
  calls::Counts c0 = calls::mine;
  for (int i = 0; i < pings && ok; ++i) ok = client.PingServer("127.0.0.1", port, "plain") == PING_SUCCEEDED;
  calls::Counts mine = calls::since(c0);
  // The service has answered before the client sees the response; give
  // its connection thread the moment it needs to see the close.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  double recvAll = static_cast<double>(calls::allRecv - allRecv0), sendAll = static_cast<double>(calls::allSend - allSend0);
  service.Stop();
  if (!ok) return false;
  figure("calls.ping.client.recv", static_cast<double>(mine.recv) / pings, "per connection");
  figure("calls.ping.client.send", static_cast<double>(mine.send) / pings, "per connection");
  figure("calls.ping.service.recv", (recvAll - static_cast<double>(mine.recv)) / pings, "per connection");
  figure("calls.ping.service.send", (sendAll - static_cast<double>(mine.send)) / pings, "per connection");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings set;
  if (argc > 1) set.hotRounds = std::max(1, std::atoi(argv[1]));
  if (argc > 2) set.idleRounds = std::max(1, std::atoi(argv[2]));
  if (argc > 3) set.streamForms = std::max(1, std::atoi(argv[3]));
  if (argc > 4) set.bulkMiB = std::max(16, std::atoi(argv[4]));
  if (argc > 5) set.repeats = std::max(1, std::atoi(argv[5]));
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Bsl_LogFile::Instance().SetLogLevel(554, 2);   // large flushes are logged at level 3
  find_cores();
  std::printf("# cores: client %d, service %d\n", g_cores.size() > 1 ? g_cores[0] : -1,
              g_cores.size() > 1 ? g_cores[1] : -1);
  bool ok = true;
  {
    ACE_SOCK_Stream ra, rb;
    ACE_SOCK_Stream* a = new ACE_SOCK_Stream();
    ACE_SOCK_Stream* b = new ACE_SOCK_Stream();
    if (!socket_pair(ra, rb) || !socket_pair(*a, *b)) return 1;
    RawEnds raw = plain_ends(ra, rb);
    Conn_AcceptedSession client(a), service(b);
    ok &= run_transport("plain", raw, client, service, set, true);
    ok &= stream_split(raw, client, service, set.streamForms, set.repeats);
    ra.close();
    rb.close();
  }
  {
    tls_test::TempDir dir;
    tls_test::Pki pki(dir.path());
    TlsPair p(pki);
    RawTls rawTls(pki, p.cipher);
    if (!p.ok || !rawTls.ok) {
      std::fprintf(stderr, "TLS set-up failed\n");
      return 1;
    }
    std::printf("# TLS: library %s %s, raw OpenSSL %s %s\n", SSL_get_version(p.client->ssl()), p.cipher.c_str(),
                SSL_get_version(rawTls.c), SSL_get_cipher_name(rawTls.c));
    RawEnds raw = tls_ends(rawTls);
    Conn_SSL_AcceptedSession client(p.client), service(p.server);
    ok &= run_transport("tls", raw, client, service, set, false);
  }
  ok &= ping_calls(20);
  return ok ? 0 : 1;
}
