// The plain service under the conditions of a long run: out of descriptors
// at accept, Stop with hundreds of sessions in every state and a second
// Start on the same port, listening where it cannot, descriptors above
// 1024, peers that reset, half-close or vanish while the handler writes,
// and readers that stop or crawl. Each test checks what comes next: the
// next client, the next form, the descriptors and threads given back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Bsl/Bsl_Settings.h"
#include "Conn/Conn_ConnectorT.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_Pipe.h"
#include "Conn/Conn_Service.h"
#include "CryptLib/TlsTestSupport.h"
#include "support/PlusOneService.h"
#include "support/ProcessCounts.h"

// accept4 as the service calls it, with a number of failures put in front
// of the real calls: what the kernel hands over for connections that
// failed while queued (the loopback gives none of its own).
namespace {
std::atomic<int> g_failedAccepts{0};
std::atomic<int> g_failedAcceptErrno{0};
}  // namespace

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  typedef int (*Accept4)(int, sockaddr*, socklen_t*, int);
  static Accept4 real = reinterpret_cast<Accept4>(::dlsym(RTLD_NEXT, "accept4"));
  for (int n = g_failedAccepts.load(); n > 0; n = g_failedAccepts.load())
    if (g_failedAccepts.compare_exchange_weak(n, n - 1)) {
      errno = g_failedAcceptErrno.load();
      return -1;
    }
  return real(fd, address, length, flags);
}

using namespace tls_test;

namespace {

typedef std::chrono::steady_clock Clock;

using conn_test::closed_by_service;
using conn_test::connect_from;
using conn_test::open_descriptors;
using conn_test::raise_descriptor_limit;
using conn_test::plus_one;
using conn_test::round_trip;
using conn_test::send_request;
using conn_test::thread_count;
using conn_test::wait_for;


bool real_client_served(int port, unsigned v = 41) {
  Conn_PlainConnector c(conn_test::plus_one_token(port));
  c.SetOneTimeConnection();
  bool ok = c.Connect("PING_SERVICE", "CONNECT_") == 0 && round_trip(c, v) == v + 1;
  c.DisConnect();
  return ok;
}

// Everything the service sends on `fd` until it closes, at most `ms`.
std::string read_to_end(int fd, int ms) {
  std::string got;
  Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left < 0) return got + "<time-out>";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) continue;
    char b[4096];
    ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n > 0) got.append(b, static_cast<size_t>(n));
    else if (n == 0) return got;
    else if (errno != EAGAIN && errno != EINTR) return got + "<error>";
  }
}

// A connector's socket.
int fd_of(Conn_Session& s) { return static_cast<int>(Conn_VoidToHandle(s.getACEHandle())); }

void reset_and_close(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

struct Fds {
  std::vector<int> fds;
  ~Fds() { close_all(); }
  void close_all() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    fds.clear();
  }
};

// The plus-one service, except that request 7 is answered with replies of
// 1 MiB until a send fails (a client that stops reading holds its
// handler in a send).
struct Flooding {
  std::atomic<int> floods{0}, failedSends{0};
  Conn_ServiceHandler handler() {
    return [this](Conn_RealSession& s, const Conn_ServiceConnection&) {
      for (;;) {
        unsigned v = 0;
        {
          int st = -1;
          Conn_Form req(&s, CONN_INPUT, "PING_REQ", st);
          if (st != 0 || req.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, v) != 0) return;
        }
        if (v == 7) break;
        int st = -1;
        Conn_Form rep(&s, CONN_OUTPUT, "PING_RES", st);
        if (st != 0) return;
        rep.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, v + 1, 0);
      }
      ++floods;
      std::vector<char> block(1 << 20, 'x');
      for (int i = 0; i < 100000; ++i) {
        int st = -1;
        Conn_Form rep(&s, CONN_OUTPUT, "PING_RES", st);
        if (st != 0 ||
            rep.GetWriter()->WriteBinaryValue(Conn_ElementConn_PingGenericBinaryData, block.data(), block.size(),
                                              CONN_DATA_DONT_OWN, 0) != 0 ||
            rep.FlushFormAndEndForm() != 0) {
          ++failedSends;
          return;
        }
      }
    };
  }
};

// The plus-one service, except that a first request of 9 makes the handler
// stop its own service (an operator's shut-down request) and then call
// `stopped`.
Conn_ServiceHandler stopping_on_nine(Conn_Service& svc, std::function<void()> stopped) {
  return [&svc, stopped](Conn_RealSession& s, const Conn_ServiceConnection& c) {
    {
      int st = -1;
      Conn_Form req(&s, CONN_INPUT, "PING_REQ", st);
      unsigned v = 0;
      if (st != 0 || req.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, v) != 0) return;
      if (v != 9) {
        {
          Conn_Form rep(&s, CONN_OUTPUT, "PING_RES", st);
          rep.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, v + 1, 0);
        }
        return plus_one(s, c);
      }
    }
    svc.Stop();
    stopped();
  };
}

// A new descriptor (of /dev/null), or -1.
int take_descriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// The lowest descriptor number free now.
int lowest_free() {
  int fd = take_descriptor();
  if (fd >= 0) ::close(fd);
  return fd;
}

}  // namespace

// Out of descriptors, accept fails as long as the kernel holds connections
// in the queue: the accepting thread pauses between attempts instead of
// spinning, the log says once why and once that it accepts again, the
// established sessions go on meanwhile, and the queued clients are taken
// in as soon as descriptors are free.
TEST(ConnServiceHostile, OutOfDescriptorsAtAcceptPausesLogsOnceAndResumes) {
  TempDir dir;
  LogCapture log(dir.file("log.txt"));
  Conn_Service svc;
  svc.RegisterHandler("PING_SERVICE", plus_one);
  ASSERT_EQ(0, svc.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, svc.Start());
  const int port = svc.GetPort();
  Conn_PlainConnector established(conn_test::plus_one_token(port));
  established.SetOneTimeConnection();
  ASSERT_EQ(0, established.Connect("PING_SERVICE", "CONNECT_"));
  ASSERT_EQ(2u, round_trip(established, 1));

  // The queued clients' sockets are made first; then every descriptor the
  // (lowered) limit allows is taken.
  const int kQueued = 3;
  Fds queued, fillers;
  for (int i = 0; i < kQueued; ++i) queued.fds.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(lowest_free() + 32);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
  for (int i = 0; i < 100000; ++i) {
    int fd = take_descriptor();
    if (fd < 0) break;
    fillers.fds.push_back(fd);
  }
  const long long errorsBefore = svc.GetAcceptErrors();
  for (int fd : queued.fds) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to));   // into the kernel's queue
  }
  EXPECT_TRUE(wait_for([&] { return svc.GetAcceptErrors() > errorsBefore; }, 2000));
  const long long accepted = svc.GetAccepted();
  const long long atStart = svc.GetAcceptErrors();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const long long inASecond = svc.GetAcceptErrors() - atStart;
  // A loop without a pause makes hundreds of thousands of attempts a second.
  EXPECT_GT(inASecond, 0);
  EXPECT_LT(inASecond, 400);
  EXPECT_EQ(accepted, svc.GetAccepted());
  // The established session needs no new descriptor and goes on.
  EXPECT_EQ(4u, round_trip(established, 3));

  fillers.close_all();
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
  EXPECT_TRUE(wait_for([&] { return svc.GetAccepted() >= accepted + kQueued; }, 3000));
  EXPECT_TRUE(real_client_served(port));
  EXPECT_EQ(6u, round_trip(established, 5));
  established.DisConnect();
  queued.close_all();
  svc.Stop();
  EXPECT_EQ(0, svc.GetActive());

  std::string text = log.text();
  EXPECT_EQ(1u, count_of(text, "Conn_Service: cannot accept connections: Too many open files"));
  EXPECT_EQ(1u, count_of(text, "Conn_Service: accepting connections again after"));
}

// Connections that failed while queued reach accept as their network
// errors (a reset or an unreachable peer before the service took them).
// Each is counted and passed over at once, like a connection aborted in
// the queue: not logged as the service unable to accept, no pause, and
// the next client is served.
TEST(ConnServiceHostile, ConnectionsThatFailedInTheQueueArePassedOver) {
  TempDir dir;
  LogCapture log(dir.file("log.txt"));
  Conn_Service svc;
  svc.RegisterHandler("PING_SERVICE", plus_one);
  ASSERT_EQ(0, svc.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, svc.Start());
  const int port = svc.GetPort();
  long long expectedErrors = 0;
  for (int e : {EPROTO, ENETUNREACH, EHOSTUNREACH, ENETDOWN}) {
    SCOPED_TRACE(e);
    const int kFailed = 300;   // 3 s of the pause taken after a failure of the service's own
    g_failedAcceptErrno = e;
    g_failedAccepts = kFailed;
    Conn_PlainConnector c(conn_test::plus_one_token(port));
    c.SetOneTimeConnection();
    ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
    EXPECT_EQ(11u, round_trip(c, 10));
    c.DisConnect();
    expectedErrors += kFailed;
    EXPECT_EQ(0, g_failedAccepts.load());
    EXPECT_EQ(expectedErrors, svc.GetAcceptErrors());
  }
  g_failedAccepts = 0;
  EXPECT_TRUE(real_client_served(port));
  svc.Stop();
  EXPECT_EQ(0u, count_of(log.text(), "cannot accept connections"));
}

// Stop with sessions in every state: idle, answering in a loop, sending to
// clients that stopped reading, silent connections in their handshake, and
// new connections arriving. It returns in bounded time with every
// connection closed, every thread and descriptor given back; the service
// listens and starts again on the same port and serves.
TEST(ConnServiceHostile, StopEndsSessionsInEveryStateAndStartsAgainOnTheSamePort) {
  if (!raise_descriptor_limit(4096)) GTEST_SKIP() << "the hard descriptor limit is below 4096";
  std::thread([] {}).join();   // a sanitizer's own helper thread, if any, starts with the first thread
  const int fdsBefore = open_descriptors();
  const int threadsBefore = thread_count();
  Flooding flooding;
  int port = 0;
  {
    Conn_Service svc;   // the time-outs are the defaults: Stop ends what follows, not they
    svc.RegisterHandler("PING_SERVICE", flooding.handler());
    ASSERT_EQ(0, svc.Listen("127.0.0.1", 0));
    ASSERT_EQ(0, svc.Start());
    port = svc.GetPort();

    const int kIdle = 100, kStuck = 20, kBusy = 10, kSilent = 50;
    std::vector<std::unique_ptr<Conn_PlainConnector>> idle, stuck;
    for (int i = 0; i < kIdle + kStuck; ++i) {
      std::unique_ptr<Conn_PlainConnector> c(new Conn_PlainConnector(conn_test::plus_one_token(port)));
      c->SetOneTimeConnection();
      ASSERT_EQ(0, c->Connect("PING_SERVICE", "CONNECT_"));
      ASSERT_EQ(static_cast<unsigned>(i + 101), round_trip(*c, static_cast<unsigned>(i + 100)));
      (i < kIdle ? idle : stuck).push_back(std::move(c));
    }
    for (auto& c : stuck) ASSERT_TRUE(send_request(*c, 7));   // and never read
    std::atomic<int> busyRounds{0}, busyEnded{0};
    std::vector<std::thread> busy;
    for (int i = 0; i < kBusy; ++i)
      busy.emplace_back([&, i] {
        Conn_PlainConnector c(conn_test::plus_one_token(port));
        c.SetOneTimeConnection();
        if (c.Connect("PING_SERVICE", "CONNECT_") == 0)
          for (unsigned v = 1000u * static_cast<unsigned>(i) + 10; round_trip(c, v) == v + 1; ++v) ++busyRounds;
        c.DisConnect();
        ++busyEnded;
      });
    Fds silent;
    for (int i = 0; i < kSilent; ++i) silent.fds.push_back(connect_from("127.0.0.2", port));
    EXPECT_TRUE(wait_for([&] { return flooding.floods.load() == kStuck && svc.GetHandshaking() == kSilent; }, 5000));
    EXPECT_TRUE(wait_for([&] { return busyRounds.load() > 100; }, 5000));
    // Rounds of the first busy clients do not say that the last one is in.
    EXPECT_TRUE(wait_for([&] { return svc.GetEstablished() == kIdle + kStuck + kBusy; }, 5000))
        << svc.GetEstablished() << " established";
    // And connections arriving all the while, until Stop has returned.
    std::atomic<bool> stopped{false};
    std::atomic<int> connects{0};
    std::thread connecting([&] {
      while (!stopped.load()) {
        int fd = connect_from("127.0.0.3", port);
        if (fd >= 0) {
          ++connects;
          ::close(fd);
        }
      }
    });
    EXPECT_TRUE(wait_for([&] { return connects.load() > 20; }, 5000));

    Clock::time_point stopStart = Clock::now();
    svc.Stop();
    EXPECT_LT(Clock::now() - stopStart, std::chrono::seconds(5));
    stopped = true;
    connecting.join();
    EXPECT_EQ(0, svc.GetActive());
    EXPECT_EQ(0, svc.GetEstablished());
    EXPECT_EQ(0, svc.GetHandshaking());
    EXPECT_EQ(kStuck, flooding.failedSends.load());
    for (auto& t : busy) t.join();
    EXPECT_EQ(kBusy, busyEnded.load());
    // Every client sees its connection end.
    for (int fd : silent.fds) EXPECT_TRUE(closed_by_service(fd, 2000));
    for (auto& c : idle) EXPECT_EQ(0u, round_trip(*c, 1));
    for (auto& c : stuck) EXPECT_TRUE(closed_by_service(fd_of(*c), 2000));
    for (auto& c : idle) c->DisConnect();
    for (auto& c : stuck) c->DisConnect();
    silent.close_all();
    // The connections' threads are detached: they are gone shortly after.
    EXPECT_TRUE(wait_for([&] { return thread_count() <= threadsBefore; }, 3000)) << thread_count() << " threads";
    EXPECT_TRUE(wait_for([&] { return open_descriptors() <= fdsBefore; }, 3000)) << open_descriptors() << " descriptors";

    // Listening and starting again on the same port.
    ASSERT_EQ(0, svc.Listen("127.0.0.1", port));
    ASSERT_EQ(0, svc.Start());
    EXPECT_EQ(port, svc.GetPort());
    EXPECT_TRUE(real_client_served(port));
    svc.Stop();
  }
  EXPECT_TRUE(wait_for([&] { return thread_count() <= threadsBefore; }, 3000)) << thread_count() << " threads";
  EXPECT_EQ(fdsBefore, open_descriptors());
}

// A port in use, an address that is not the host's, a number that is no
// port, or a service already started: Listen fails with a log line naming
// the address, the port and the reason, leaves no descriptor behind and
// listens nowhere, and the service listens elsewhere and serves.
TEST(ConnServiceHostile, ListenWhereItCannotNamesTheCause) {
  TempDir dir;
  LogCapture log(dir.file("log.txt"));
  Conn_Service taken;
  taken.RegisterHandler("PING_SERVICE", plus_one);
  ASSERT_EQ(0, taken.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, taken.Start());
  struct Case {
    const char* address;
    int port;
    const char* cause;
  } cases[] = {
      {"127.0.0.1", taken.GetPort(), "Address already in use"},
      {"192.0.2.1", 0, "Cannot assign requested address"},   // a documentation address, never local
      // Cut to 16 bits, these would be other ports (4464, 65535, any).
      {"127.0.0.1", 70000, "not a port number"},
      {"127.0.0.1", -1, "not a port number"},
      {"127.0.0.1", 65536, "not a port number"},
  };
  Conn_Service svc;
  svc.RegisterHandler("PING_SERVICE", plus_one);
  const int fdsBefore = open_descriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(-1, svc.Listen(c.address, c.port));
    std::string line = std::string("Conn_Service: cannot listen on <") + c.address + "> port " + std::to_string(c.port) +
                       ": " + c.cause;
    EXPECT_EQ(1u, count_of(log.text(), line)) << log.text();
  }
  EXPECT_EQ(fdsBefore, open_descriptors());
  EXPECT_EQ(0, svc.GetPort());
  EXPECT_EQ(-1, svc.Start());   // nothing to accept on
  // A started service opens no listener nobody would accept on.
  const int takenPort = taken.GetPort();
  EXPECT_EQ(-1, taken.Listen("127.0.0.1", 0));
  EXPECT_EQ(1u, count_of(log.text(), "Conn_Service: cannot listen on <127.0.0.1> port 0: the service is started"));
  EXPECT_EQ(takenPort, taken.GetPort());
  EXPECT_EQ(fdsBefore, open_descriptors());
  // The service in the way goes on; the refused one listens elsewhere.
  EXPECT_TRUE(real_client_served(taken.GetPort()));
  ASSERT_EQ(0, svc.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, svc.Start());
  EXPECT_TRUE(real_client_served(svc.GetPort()));
  svc.Stop();
  taken.Stop();
}

// With every descriptor below 1100 taken, the listening socket, the
// accepted ones and the pipe's ends are all above 1024: handshakes with
// their deadline, forms and timed pipe reads work (a wait built on
// select() would overrun its set there).
TEST(ConnServiceHostile, DescriptorsAbove1024) {
  if (!raise_descriptor_limit(4096)) GTEST_SKIP() << "the hard descriptor limit is below 4096";
  Fds low;
  while (lowest_free() >= 0 && lowest_free() < 1100) low.fds.push_back(take_descriptor());
  ASSERT_GE(lowest_free(), 1100);
  Conn_Service::Options o;
  o.handshakeTimeoutMs = 300;
  Conn_Service svc(o);
  svc.RegisterHandler("PING_SERVICE", plus_one);
  ASSERT_EQ(0, svc.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, svc.Start());
  int silent = connect_from("127.0.0.2", svc.GetPort());
  ASSERT_GT(silent, 1024);
  EXPECT_TRUE(closed_by_service(silent, 3000));   // the deadline
  ::close(silent);
  EXPECT_EQ(1, svc.GetHandshakeTimeouts());
  Conn_PlainConnector c(conn_test::plus_one_token(svc.GetPort()));
  c.SetOneTimeConnection();
  ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
  EXPECT_GT(fd_of(c), 1024);
  for (unsigned v = 1; v < 50; ++v) ASSERT_EQ(v + 1, round_trip(c, v));
  c.DisConnect();

  Conn_Pipe pipe;
  ASSERT_EQ(0, pipe.open());
  EXPECT_GT(pipe.read_fd(), 1024);
  char b[4] = {};
  ACE_Time_Value wait(0, 200000);
  EXPECT_EQ(-1, pipe.recv_n(b, sizeof b, 0, &wait));   // nothing yet: the time-out
  ASSERT_EQ(4, ::send(pipe.write_fd(), "pipe", 4, MSG_NOSIGNAL));
  unsigned long long moved = 0;
  EXPECT_EQ(4, pipe.recv_n(b, sizeof b, 0, &wait, &moved));
  EXPECT_EQ(4u, moved);
  EXPECT_EQ(0, std::memcmp(b, "pipe", 4));
  pipe.close();
  svc.Stop();
  EXPECT_EQ(0, svc.GetActive());
}

// Peers that reset or half-close at once or half-way through the
// handshake, or vanish while the handler is sending them a large reply;
// one that half-closes after its request still gets the answer. SIGPIPE keeps its default (it
// would end the process); the service gives everything back and serves
// the next client.
TEST(ConnServiceHostile, PeersThatResetHalfCloseOrVanishMidWrite) {
  struct sigaction dfl {}, saved{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ASSERT_EQ(0, sigaction(SIGPIPE, &dfl, &saved));
  if (!raise_descriptor_limit(4096)) GTEST_SKIP() << "the hard descriptor limit is below 4096";
  const std::string start = conn_test::recorded_client_bytes(false);
  const std::string startAndRequest = conn_test::recorded_client_bytes(true);
  ASSERT_GT(startAndRequest.size(), start.size());
  Flooding flooding;
  Conn_Service::Options o;
  o.maxHandshakesPerPeer = 1000;
  Conn_Service svc(o);
  svc.RegisterHandler("PING_SERVICE", flooding.handler());
  ASSERT_EQ(0, svc.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, svc.Start());
  const int port = svc.GetPort();
  const int fdsBefore = open_descriptors();

  // 300 resets: at once, and after half the handshake.
  for (int i = 0; i < 300; ++i) {
    int fd = connect_from("127.0.0.2", port);
    ASSERT_GE(fd, 0);
    if (i % 2) (void)!::send(fd, start.data(), start.size() / 2, MSG_NOSIGNAL);
    reset_and_close(fd);
  }
  // Half-closed before anything, or after half the handshake: closed at
  // once, not at the handshake's deadline (10 s).
  Fds halfOpen;
  for (int i = 0; i < 20; ++i) {
    int fd = connect_from("127.0.0.3", port);
    ASSERT_GE(fd, 0);
    if (i % 2) (void)!::send(fd, start.data(), start.size() / 2, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    halfOpen.fds.push_back(fd);
  }
  for (int fd : halfOpen.fds) EXPECT_TRUE(closed_by_service(fd, 2000));
  halfOpen.close_all();
  // Clients that vanish while their reply is on its way.
  const int kVanish = 10;
  for (int i = 0; i < kVanish; ++i) {
    Conn_PlainConnector c(conn_test::plus_one_token(port));
    c.SetOneTimeConnection();
    ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
    ASSERT_TRUE(send_request(c, 7));
    int fd = fd_of(c);
    char b[1024];
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 5000));
    ASSERT_GT(::recv(fd, b, sizeof b, 0), 0);   // the reply has begun
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    c.DisConnect();
  }
  EXPECT_TRUE(wait_for([&] { return flooding.failedSends.load() == kVanish; }, 5000));
  // Half-closed after the request: the answer comes, then the end.
  int half = connect_from("127.0.0.1", port);
  ASSERT_GE(half, 0);
  ASSERT_EQ(static_cast<ssize_t>(startAndRequest.size()),
            ::send(half, startAndRequest.data(), startAndRequest.size(), MSG_NOSIGNAL));
  ASSERT_EQ(0, ::shutdown(half, SHUT_WR));
  std::string answer = read_to_end(half, 5000);
  ::close(half);
  EXPECT_NE(std::string::npos, answer.find("PING_RES")) << answer.size() << " bytes";
  EXPECT_EQ(std::string::npos, answer.find("<time-out>"));

  EXPECT_TRUE(wait_for([&] { return svc.GetActive() == 0; }, 5000)) << svc.GetActive() << " active";
  EXPECT_TRUE(wait_for([&] { return open_descriptors() <= fdsBefore; }, 3000)) << open_descriptors() << " descriptors";
  EXPECT_TRUE(real_client_served(port));
  svc.Stop();
  EXPECT_EQ(kVanish + 2, svc.GetServed());
  sigaction(SIGPIPE, &saved, nullptr);
}

// A client that stops reading and one that reads a byte every 100 ms hold
// only their own sessions: the others are served meanwhile, and the idle
// bound ends both stuck handlers while their clients still hold the
// connections open.
TEST(ConnServiceHostile, StuckAndCrawlingReadersHoldOnlyTheirOwnSession) {
  Flooding flooding;
  Conn_Service::Options o;
  o.idleTimeoutMs = 500;
  Conn_Service svc(o);
  svc.RegisterHandler("PING_SERVICE", flooding.handler());
  ASSERT_EQ(0, svc.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, svc.Start());
  const int port = svc.GetPort();
  Conn_PlainConnector stuck(conn_test::plus_one_token(port)), crawling(conn_test::plus_one_token(port));
  for (Conn_PlainConnector* c : {&stuck, &crawling}) {
    c->SetOneTimeConnection();
    ASSERT_EQ(0, c->Connect("PING_SERVICE", "CONNECT_"));
    ASSERT_TRUE(send_request(*c, 7));
  }
  std::atomic<bool> crawl{true};
  std::thread crawler([&] {
    int fd = fd_of(crawling);
    while (crawl.load()) {
      char b;
      (void)!::recv(fd, &b, 1, MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  EXPECT_TRUE(wait_for([&] { return flooding.floods.load() == 2; }, 5000));
  std::atomic<int> served{0};
  std::vector<std::thread> others;
  for (int i = 0; i < 5; ++i)
    others.emplace_back([&, i] {
      Conn_PlainConnector c(conn_test::plus_one_token(port));
      c.SetOneTimeConnection();
      bool ok = c.Connect("PING_SERVICE", "CONNECT_") == 0;
      for (unsigned v = 100u * static_cast<unsigned>(i) + 10; ok && v < 100u * static_cast<unsigned>(i) + 30; ++v)
        ok = round_trip(c, v) == v + 1;
      c.DisConnect();
      if (ok) ++served;
    });
  for (auto& t : others) t.join();
  EXPECT_EQ(5, served.load());
  EXPECT_TRUE(wait_for([&] { return flooding.failedSends.load() == 2 && svc.GetActive() == 0; }, 10000))
      << flooding.failedSends.load() << " failed sends, " << svc.GetActive() << " active";
  crawl = false;
  crawler.join();
  EXPECT_TRUE(real_client_served(port));
  stuck.DisConnect();
  crawling.DisConnect();
  svc.Stop();
}

// A handler that stops its own service (an operator's "shut down"
// request): Stop ends every other connection and returns instead of
// waiting for the very handler that called it; the caller's own
// connection ends when its handler returns, and the service starts again.
TEST(ConnServiceHostile, AHandlerThatStopsItsServiceDoesNotWaitForItself) {
  Conn_Service svc;
  std::atomic<bool> stopReturned{false};
  svc.RegisterHandler("PING_SERVICE", stopping_on_nine(svc, [&] { stopReturned = true; }));
  ASSERT_EQ(0, svc.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, svc.Start());
  const int port = svc.GetPort();
  Conn_PlainConnector other(conn_test::plus_one_token(port)), operatorClient(conn_test::plus_one_token(port));
  for (Conn_PlainConnector* c : {&other, &operatorClient}) {
    c->SetOneTimeConnection();
    ASSERT_EQ(0, c->Connect("PING_SERVICE", "CONNECT_"));
  }
  ASSERT_EQ(2u, round_trip(other, 1));
  ASSERT_TRUE(send_request(operatorClient, 9));
  if (!wait_for([&] { return stopReturned.load(); }, 5000)) {
    // Stop waits for its own caller: nothing ends this process but exit.
    std::fprintf(stderr, "Stop called by a handler did not return\n");
    std::_Exit(1);
  }
  EXPECT_EQ(0u, round_trip(other, 2));   // closed by Stop
  EXPECT_TRUE(closed_by_service(fd_of(operatorClient), 2000));
  EXPECT_TRUE(wait_for([&] { return svc.GetActive() == 0; }, 2000));
  other.DisConnect();
  operatorClient.DisConnect();
  ASSERT_EQ(0, svc.Listen("127.0.0.1", port));
  ASSERT_EQ(0, svc.Start());
  EXPECT_TRUE(real_client_served(port));
  svc.Stop();
}

// Stop from several threads at once (a signal's thread, an operator's
// request to a handler, the owner): the calls take turns instead of
// joining the same threads, each returns with the service stopped, and a
// caller other than a handler returns only once every connection has
// ended. Then the service listens, starts and serves again.
TEST(ConnServiceHostile, StopsFromSeveralThreadsAtOnceTakeTurns) {
  Conn_Service svc;
  svc.RegisterHandler("PING_SERVICE", stopping_on_nine(svc, [] {}));
  int port = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(0, svc.Listen("127.0.0.1", port));
    ASSERT_EQ(0, svc.Start());
    port = svc.GetPort();
    const int kClients = 6, kStoppers = 3;
    std::vector<std::unique_ptr<Conn_PlainConnector>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back(new Conn_PlainConnector(conn_test::plus_one_token(port)));
      clients.back()->SetOneTimeConnection();
      ASSERT_EQ(0, clients.back()->Connect("PING_SERVICE", "CONNECT_"));
      ASSERT_EQ(2u, round_trip(*clients.back(), 1));
    }
    std::atomic<int> returned{0}, returnedWithSessions{0};
    std::vector<std::thread> stoppers;
    for (int i = 0; i < kStoppers; ++i)
      stoppers.emplace_back([&] {
        svc.Stop();
        if (svc.GetActive() != 0) ++returnedWithSessions;
        ++returned;
      });
    // Two handlers ask for a Stop too, in the middle of the others.
    ASSERT_TRUE(send_request(*clients[0], 9));
    ASSERT_TRUE(send_request(*clients[1], 9));
    if (!wait_for([&] { return returned.load() == kStoppers; }, 5000)) {
      std::fprintf(stderr, "Stop from several threads did not return\n");
      std::_Exit(1);   // the stoppers cannot be joined
    }
    for (auto& t : stoppers) t.join();
    EXPECT_EQ(0, returnedWithSessions.load());
    EXPECT_EQ(0, svc.GetActive());
    for (int i = 2; i < kClients; ++i) EXPECT_EQ(0u, round_trip(*clients[i], 5));   // closed by Stop
    for (auto& c : clients) c->DisConnect();
    int late = connect_from("127.0.0.1", port);
    EXPECT_LT(late, 0) << "still listening after Stop";
    if (late >= 0) ::close(late);
  }
  ASSERT_EQ(0, svc.Listen("127.0.0.1", port));
  ASSERT_EQ(0, svc.Start());
  EXPECT_TRUE(real_client_served(port));
  svc.Stop();
}

// No resources for a connection after its accept: one descriptor short
// (the accept takes the last, its second descriptor cannot be made) or a
// thread that cannot be made. The connection is closed at once, counted
// and logged under its cause; nothing is left behind and, once there are
// descriptors again, the next client is served.
TEST(ConnServiceHostile, NoResourcesForAConnectionClosesItAtOnce) {
  TempDir dir;
  LogCapture log(dir.file("log.txt"));
  for (bool threadFails : {false, true}) {
    SCOPED_TRACE(threadFails ? "no thread" : "one descriptor short");
    Conn_Service::Options o;
    if (threadFails) o.threadStackBytes = static_cast<size_t>(1) << 47;   // more than the address space
    Conn_Service svc(o);
    svc.RegisterHandler("PING_SERVICE", plus_one);
    ASSERT_EQ(0, svc.Listen("127.0.0.1", 0));
    ASSERT_EQ(0, svc.Start());
    const int fdsBefore = open_descriptors();
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    rlimit saved{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
    Fds fillers;
    if (!threadFails) {
      // Every descriptor but one taken: the accept gets it.
      rlimit low = saved;
      low.rlim_cur = static_cast<rlim_t>(lowest_free() + 16);
      ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &low));
      for (int fd; (fd = take_descriptor()) >= 0;) fillers.fds.push_back(fd);
      ::close(fillers.fds.back());
      fillers.fds.pop_back();
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(svc.GetPort()));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to));
    EXPECT_TRUE(closed_by_service(client, 2000));
    ::close(client);
    fillers.close_all();
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
    EXPECT_EQ(1, svc.GetRefusedResources());
    EXPECT_EQ(1, svc.GetRefused());
    EXPECT_EQ(0, svc.GetAcceptErrors());
    EXPECT_TRUE(wait_for([&] { return svc.GetActive() == 0 && svc.GetHandshaking() == 0; }, 2000));
    EXPECT_EQ(fdsBefore, open_descriptors());
    if (!threadFails) {
      EXPECT_TRUE(real_client_served(svc.GetPort()));
    }
    svc.Stop();
  }
  EXPECT_EQ(2u, count_of(log.text(), "closed: no resources for a connection (descriptors or threads)"));
}

// Start when no thread can be made (the address space is held to what the
// process has, so no thread stack fits): -1 and a log line instead of an
// exception out of Start; the listener stays, and once threads can be made
// again Start works and serves. It needs a process of its own, as CTest
// runs each test: after other tests, the C library would reuse the stacks
// of their ended threads without asking for address space.
TEST(ConnServiceHostile, StartWithoutThreadsFailsAndLaterWorks) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime needs more address space than it can be held to";
#else
  TempDir dir;
  LogCapture log(dir.file("log.txt"));
  Conn_Service svc;
  svc.RegisterHandler("PING_SERVICE", plus_one);
  ASSERT_EQ(0, svc.Listen("127.0.0.1", 0));
  long sizeKb = 0;
  {
    std::ifstream status("/proc/self/status");
    for (std::string key; status >> key;)
      if (key == "VmSize:" && status >> sizeKb) break;
  }
  ASSERT_GT(sizeKb, 0);
  rlimit saved{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_AS, &saved));
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(sizeKb + 2048) * 1024;   // less than one default thread stack more
  ASSERT_EQ(0, ::setrlimit(RLIMIT_AS, &low));
  int rc = 0;
  bool threw = false;
  try {
    rc = svc.Start();
  } catch (...) {
    threw = true;
  }
  ASSERT_EQ(0, ::setrlimit(RLIMIT_AS, &saved));
  EXPECT_FALSE(threw);
  EXPECT_EQ(-1, rc);
  EXPECT_TRUE(log.contains("Conn_Service: cannot start, no thread for accepting or the handshake deadlines"));
  ASSERT_EQ(0, svc.Start());
  EXPECT_TRUE(real_client_served(svc.GetPort()));
  svc.Stop();
#endif
}

// A workstation that goes without a word (switched off, restarted: its
// socket closed in repair mode sends neither FIN nor RST) would leave its
// handler waiting for the next request for ever, holding a thread and a
// session slot. Keep-alive probes (after "keep_alive_time", here 1 s)
// find it and free the slot; a client that is idle but alive answers them
// and keeps its session.
TEST(ConnServiceHostile, AClientThatVanishesWithoutAWordFreesItsSession) {
  TempDir dir;
  const std::string ini = dir.file("conn.ini");
  {
    std::ofstream f(ini);
    f << "keep_alive_time = 1000\n";
  }
  ::setenv("CONN_CONFIG_FILE", ini.c_str(), 1);
  ASSERT_TRUE(Bsl_CfgINI::Instance()->Reload());
  struct Restore {
    ~Restore() {
      ::unsetenv("CONN_CONFIG_FILE");
      Bsl_CfgINI::Instance()->Reload();
    }
  } restore;
  const std::string startAndRequest = conn_test::recorded_client_bytes(true);
  Conn_Service svc;
  svc.RegisterHandler("PING_SERVICE", plus_one);
  ASSERT_EQ(0, svc.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, svc.Start());
  const int port = svc.GetPort();
  Conn_PlainConnector alive(conn_test::plus_one_token(port));
  alive.SetOneTimeConnection();
  ASSERT_EQ(0, alive.Connect("PING_SERVICE", "CONNECT_"));
  ASSERT_EQ(2u, round_trip(alive, 1));

  int gone = connect_from("127.0.0.1", port);
  ASSERT_GE(gone, 0);
  ASSERT_EQ(static_cast<ssize_t>(startAndRequest.size()),
            ::send(gone, startAndRequest.data(), startAndRequest.size(), MSG_NOSIGNAL));
  std::string answer;
  for (int i = 0; i < 100 && answer.find("PING_RES") == std::string::npos; ++i) {
    pollfd p{gone, POLLIN, 0};
    char b[4096];
    if (::poll(&p, 1, 50) == 1) {
      ssize_t n = ::recv(gone, b, sizeof b, 0);
      if (n <= 0) break;
      answer.append(b, static_cast<size_t>(n));
    }
  }
  ASSERT_NE(std::string::npos, answer.find("PING_RES"));
  EXPECT_EQ(2, svc.GetEstablished());
  int one = 1;
  if (::setsockopt(gone, IPPROTO_TCP, TCP_REPAIR, &one, sizeof one) != 0) {
    ::close(gone);
    svc.Stop();
    GTEST_SKIP() << "no TCP repair mode here (it needs CAP_NET_ADMIN)";
  }
  ::close(gone);   // silently: the service hears nothing
  EXPECT_TRUE(wait_for([&] { return svc.GetEstablished() == 1; }, 6000)) << svc.GetEstablished() << " established";
  // The idle client has answered the probes all the while.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(1, svc.GetEstablished());
  EXPECT_EQ(4u, round_trip(alive, 3));
  EXPECT_TRUE(real_client_served(port));
  alive.DisConnect();
  svc.Stop();
}
