// The pipe, the acceptor and the connection-speed interface under hostile
// use: ends that close or never answer, reads of nothing and reads after
// close, descriptors above 1024, ports in use, bogus durations and byte
// counts, and many threads at once.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>

#include "Conn/Conn_ConnectorT.h"
#include "Conn/Conn_Interface.h"
#include "Conn/Conn_Pipe.h"
#include "Conn/Conn_iHandleStream.h"
#include "support/PlusOneService.h"
#include "support/ProcessCounts.h"

namespace {

using conn_test::open_descriptors;

using Clock = std::chrono::steady_clock;

extern "C" char** environ;

// A program started while the pipe or the acceptor is open (a service
// that runs a helper): it sleeps until stopped.
struct SleepingChild {
  pid_t pid = -1;
  SleepingChild() {
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    if (posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) pid = -1;
  }
  ~SleepingChild() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Sends all of `data` on `fd`.
bool send_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t rc = ::send(fd, data, n, MSG_NOSIGNAL);
    if (rc <= 0) return false;
    data += rc;
    n -= static_cast<size_t>(rc);
  }
  return true;
}

// Restores the interface's speed state and listener whatever a test did.
struct CleanInterface {
  CleanInterface() { reset(); }
  ~CleanInterface() { reset(); }
  static void reset() {
    Conn_Interface::GetInterface()->SetListener(nullptr);
    Conn_Interface::GetInterface()->ClearConnectionSpeed();
  }
};

}  // namespace

// ==== the pipe ====

TEST(ConnPipe, ReadsAfterTheWriterClosesSeeTheRestThenTheEnd) {
  Conn_Pipe pipe;
  ASSERT_EQ(0, pipe.open());
  ASSERT_TRUE(send_all(pipe.write_fd(), "abc", 3));
  ASSERT_EQ(0, pipe.close_write());
  EXPECT_EQ(ACE_INVALID_HANDLE, pipe.write_fd());
  EXPECT_EQ(0, pipe.close_write());
  char buf[10] = {};
  ACE_Time_Value t(5);
  unsigned long long moved = 99;
  EXPECT_EQ(0, pipe.recv_n(buf, sizeof buf, 0, &t, &moved));   // the end, after what was there
  EXPECT_EQ(3u, moved);
  EXPECT_EQ("abc", std::string(buf, 3));
  moved = 99;
  EXPECT_EQ(0, pipe.recv_n(buf, sizeof buf, 0, &t, &moved));
  EXPECT_EQ(0u, moved);
  EXPECT_EQ(0, pipe.close());
  // Everything after close fails at once and harms nothing.
  moved = 99;
  EXPECT_EQ(-1, pipe.recv_n(buf, sizeof buf, 0, &t, &moved));
  EXPECT_EQ(0u, moved);
  EXPECT_EQ(0, pipe.close());
  EXPECT_EQ(0, pipe.close_write());
  // The pipe opens again after close.
  ASSERT_EQ(0, pipe.open());
  ASSERT_TRUE(send_all(pipe.write_fd(), "z", 1));
  EXPECT_EQ(1, pipe.recv_n(buf, 1, 0, &t));
  EXPECT_EQ('z', buf[0]);
  EXPECT_EQ(0, pipe.close());
}

TEST(ConnPipe, EmptyReadsAndTimeOutsLoseNothing) {
  Conn_Pipe pipe;
  ASSERT_EQ(0, pipe.open());
  char buf[8] = {};
  unsigned long long moved = 99;
  ACE_Time_Value zero(0);
  EXPECT_EQ(0, pipe.recv_n(buf, 0, 0, &zero, &moved));
  EXPECT_EQ(0u, moved);
  // Nothing there: a zero time-out fails at once with a time-out.
  auto t0 = Clock::now();
  EXPECT_EQ(-1, pipe.recv_n(buf, 4, 0, &zero, &moved));
  EXPECT_EQ(ETIME, errno);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  // Part of the data, then a time-out: the part is counted and the rest
  // arrives whole on the next read.
  ASSERT_TRUE(send_all(pipe.write_fd(), "12", 2));
  ACE_Time_Value shortWait(0, 100000);
  EXPECT_EQ(-1, pipe.recv_n(buf, 4, 0, &shortWait, &moved));
  EXPECT_EQ(2u, moved);
  ASSERT_TRUE(send_all(pipe.write_fd(), "3456", 4));
  ACE_Time_Value t(5);
  EXPECT_EQ(4, pipe.recv_n(buf + 2, 4, 0, &t, &moved));
  EXPECT_EQ("123456", std::string(buf, 6));
  EXPECT_EQ(0, pipe.close());
}

// A time-out below zero has run out: the read fails at once, and the data
// that comes later is read whole.
TEST(ConnPipe, NegativeTimeOutsEndAtOnce) {
  Conn_Pipe pipe;
  ASSERT_EQ(0, pipe.open());
  for (const ACE_Time_Value& limit :
       {ACE_Time_Value(-1), ACE_Time_Value(0, -1), ACE_Time_Value(LONG_MIN / 1000), ACE_Time_Value(-5, 999999)}) {
    SCOPED_TRACE(limit.sec());
    char buf[4];
    ACE_Time_Value t = limit;
    unsigned long long moved = 99;
    std::atomic<bool> done{false};
    std::thread rescue([&] {   // writes if the read is still waiting after 3 s
      for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!done) send_all(pipe.write_fd(), "late", 4);
    });
    auto t0 = Clock::now();
    EXPECT_EQ(-1, pipe.recv_n(buf, 4, 0, &t, &moved));
    EXPECT_EQ(ETIME, errno);
    done = true;
    rescue.join();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(0u, moved);
  }
  ASSERT_TRUE(send_all(pipe.write_fd(), "data", 4));
  char buf[4];
  ACE_Time_Value t(-1);
  EXPECT_EQ(4, pipe.recv_n(buf, 4, 0, &t));   // what is there is still read
  EXPECT_EQ("data", std::string(buf, 4));
  EXPECT_EQ(0, pipe.close());
}

// The largest time-outs wait for the data instead of ending early.
TEST(ConnPipe, TheLargestTimeOutsStillWait) {
  const ACE_Time_Value limits[] = {ACE_Time_Value(INT_MAX), ACE_Time_Value(LONG_MAX / 1000), ACE_Time_Value::max_time};
  for (const ACE_Time_Value& limit : limits) {
    SCOPED_TRACE(limit.sec());
    Conn_Pipe pipe;
    ASSERT_EQ(0, pipe.open());
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      send_all(pipe.write_fd(), "late", 4);
    });
    char buf[4] = {};
    ACE_Time_Value t = limit;
    unsigned long long moved = 0;
    EXPECT_EQ(4, pipe.recv_n(buf, 4, 0, &t, &moved));
    EXPECT_EQ(4u, moved);
    late.join();
    EXPECT_EQ("late", std::string(buf, 4));
    EXPECT_EQ(0, pipe.close());
  }
}

TEST(ConnPipe, ABlockedReaderWakesWhenTheWriterCloses) {
  Conn_Pipe pipe;
  ASSERT_EQ(0, pipe.open());
  long long rc = -2;
  unsigned long long moved = 0;
  std::string got(100, '\0');
  std::thread reader([&] { rc = pipe.recv_n(&got[0], got.size(), 0, nullptr, &moved); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(send_all(pipe.write_fd(), "part", 4));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(0, pipe.close_write());
  reader.join();
  EXPECT_EQ(0, rc);
  EXPECT_EQ(4u, moved);
  EXPECT_EQ("part", got.substr(0, 4));
  EXPECT_EQ(0, pipe.close());
}

TEST(ConnPipe, AnyBufferSizeGivesAWorkingPipe) {
  // (The smallest buffers are slow on loopback: a few kilobytes show it.)
  for (int size : {0, -1, 1, 65535, INT_MAX}) {
    SCOPED_TRACE(size);
    Conn_Pipe pipe;
    ASSERT_EQ(0, pipe.open(size));
    std::string data(size >= 0 && size < 4096 ? 6000 : 500000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    std::thread writer([&] { EXPECT_TRUE(send_all(pipe.write_fd(), data.data(), data.size())); });
    std::string got(data.size(), '\0');
    ACE_Time_Value t(10);
    EXPECT_EQ(static_cast<long long>(data.size()), pipe.recv_n(&got[0], got.size(), 0, &t));
    writer.join();
    EXPECT_EQ(data, got);
    EXPECT_EQ(0, pipe.close());
  }
}

// One thread per end, each end used by its own thread; and many threads
// each opening their own pipes: every byte arrives in order, no descriptor
// is left behind.
TEST(ConnPipe, ThreadsOnEachEndAndManyPipesAtOnce) {
  const int before = open_descriptors();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&failures, t] {
      for (int round = 0; round < 10; ++round) {
        Conn_Pipe pipe;
        if (pipe.open() != 0) {
          ++failures;
          continue;
        }
        std::vector<unsigned char> data(256 * 1024 + round);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31 + t);
        std::thread writer([&] {
          if (!send_all(pipe.write_fd(), reinterpret_cast<const char*>(data.data()), data.size())) ++failures;
          pipe.close_write();
        });
        std::vector<unsigned char> got(data.size() + 1);
        ACE_Time_Value limit(10);
        unsigned long long moved = 0;
        long long rc = pipe.recv_n(reinterpret_cast<char*>(got.data()), got.size(), 0, &limit, &moved);
        writer.join();
        got.resize(moved);
        if (rc != 0 || got != data) ++failures;   // all of it, then the end
        pipe.close();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(before, open_descriptors());
}

// Descriptors above 1024: timed waits must not use a fixed-size set.
TEST(ConnPipe, EndsAndAcceptorAboveDescriptor1024) {
  std::vector<int> filler;
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  filler.push_back(fd);
  while (filler.back() < 1100) {
    int next = ::dup(fd);
    if (next < 0) break;
    filler.push_back(next);
  }
  ASSERT_GE(filler.back(), 1100) << "descriptor limit too low";
  Conn_Pipe pipe;
  ASSERT_EQ(0, pipe.open());
  EXPECT_GT(pipe.read_fd(), 1024);
  ASSERT_TRUE(send_all(pipe.write_fd(), "high", 4));
  char buf[4];
  ACE_Time_Value t(5);
  EXPECT_EQ(4, pipe.recv_n(buf, 4, 0, &t));
  ACE_Time_Value shortWait(0, 50000);
  EXPECT_EQ(-1, pipe.recv_n(buf, 4, 0, &shortWait));
  EXPECT_EQ(ETIME, errno);

  Conn_Sock_Acceptor acceptor;
  ACE_INET_Addr local(static_cast<u_short>(0), "127.0.0.1");
  ASSERT_EQ(0, acceptor.open(local, 0, 0, 4, 0));
  EXPECT_GT(acceptor.get_handle(), 1024);
  ACE_SOCK_Stream server;
  EXPECT_EQ(-1, acceptor.accept(server, nullptr, &shortWait));   // nobody came
  ACE_INET_Addr bound;
  ASSERT_EQ(0, acceptor.get_local_addr(bound));
  ACE_SOCK_Stream client;
  ACE_SOCK_Connector connector;
  ASSERT_EQ(0, connector.connect(client, bound, &t));
  EXPECT_EQ(0, acceptor.accept(server, nullptr, &t));
  client.close();
  server.close();
  acceptor.close();
  EXPECT_EQ(0, pipe.close());
  for (int f : filler) ::close(f);
}

// A program started by the process does not inherit the pipe's ends: the
// reader sees the end as soon as the writer closes, and the acceptor's port
// is free again once the acceptor closes.
TEST(ConnPipe, StartedProgramsInheritNeitherEndNorTheListeningSocket) {
  Conn_Pipe pipe;
  ASSERT_EQ(0, pipe.open());
  Conn_Sock_Acceptor acceptor;
  ASSERT_EQ(0, acceptor.open(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1"), 0, 0, 4, 0));
  ACE_INET_Addr bound;
  ASSERT_EQ(0, acceptor.get_local_addr(bound));
  SleepingChild child;
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(send_all(pipe.write_fd(), "bye", 3));
  ASSERT_EQ(0, pipe.close_write());
  char buf[8];
  ACE_Time_Value t(2);
  unsigned long long moved = 0;
  EXPECT_EQ(0, pipe.recv_n(buf, sizeof buf, 0, &t, &moved));   // the end, not a time-out
  EXPECT_EQ(3u, moved);
  EXPECT_EQ(0, pipe.close());
  EXPECT_EQ(0, acceptor.close());
  Conn_Sock_Acceptor again;
  EXPECT_EQ(0, again.open(bound, 1, 0, 4, 0));   // nobody else holds the port
  again.close();
}

// ==== the acceptor ====

TEST(ConnSockAcceptor, APortInUseFailsCleanlyAndTheNextOpenWorks) {
  Conn_Sock_Acceptor first;
  ACE_INET_Addr any(static_cast<u_short>(0), "127.0.0.1");
  ASSERT_EQ(0, first.open(any, 0, 0, 4, 0));
  ACE_INET_Addr taken;
  ASSERT_EQ(0, first.get_local_addr(taken));
  const int before = open_descriptors();
  for (int reuse : {0, 1}) {
    SCOPED_TRACE(reuse);
    Conn_Sock_Acceptor second;
    EXPECT_EQ(-1, second.open(taken, reuse, 0, 4, 0));
    EXPECT_EQ(ACE_INVALID_HANDLE, second.get_handle());
    EXPECT_EQ(before, open_descriptors());   // the failed socket is gone
    Conn_Sock_Acceptor built(taken, reuse, 0, 4, 0, true);
    EXPECT_EQ(ACE_INVALID_HANDLE, built.get_handle());
    // The same object opens elsewhere afterwards.
    ASSERT_EQ(0, second.open(any, reuse, 0, 4, 0));
    EXPECT_NE(ACE_INVALID_HANDLE, second.get_handle());
    second.close();
  }
  // The first listener still takes its clients.
  ACE_SOCK_Stream client, server;
  ACE_SOCK_Connector connector;
  ACE_Time_Value t(5);
  ASSERT_EQ(0, connector.connect(client, taken, &t));
  EXPECT_EQ(0, first.accept(server, nullptr, &t));
  client.close();
  server.close();
  EXPECT_EQ(0, first.close());
  EXPECT_EQ(0, first.close());   // twice
  // Accept after close fails at once, then the acceptor opens again.
  auto t0 = Clock::now();
  EXPECT_EQ(-1, first.accept(server, nullptr, &t));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(ACE_INVALID_HANDLE, server.get_handle());
  ASSERT_EQ(0, first.open(any, 0, 0, 4, 0));
  first.close();
}

// Opening an open acceptor again replaces its socket: the first port is
// released (no client is left waiting there) and no descriptor is lost.
TEST(ConnSockAcceptor, OpeningAgainReplacesTheListeningSocket) {
  const int before = open_descriptors();
  Conn_Sock_Acceptor a;
  ACE_INET_Addr any(static_cast<u_short>(0), "127.0.0.1");
  ASSERT_EQ(0, a.open(any, 0, 0, 4, 0));
  ACE_INET_Addr first, second;
  ASSERT_EQ(0, a.get_local_addr(first));
  ASSERT_EQ(0, a.open(any, 0, 0, 4, 0));
  ASSERT_EQ(0, a.get_local_addr(second));
  EXPECT_EQ(before + 1, open_descriptors());
  ACE_SOCK_Connector connector;
  ACE_Time_Value t(5);
  ACE_SOCK_Stream stray, client, server;
  EXPECT_EQ(-1, connector.connect(stray, first, &t));   // refused: nobody listens there now
  stray.close();
  ASSERT_EQ(0, connector.connect(client, second, &t));
  EXPECT_EQ(0, a.accept(server, nullptr, &t));
  client.close();
  server.close();
  // A failed open after a good one leaves the acceptor closed, not half open.
  Conn_Sock_Acceptor other;
  ASSERT_EQ(0, other.open(any, 0, 0, 4, 0));
  ACE_INET_Addr taken;
  ASSERT_EQ(0, other.get_local_addr(taken));
  EXPECT_EQ(-1, a.open(taken, 0, 0, 4, 0));
  EXPECT_EQ(ACE_INVALID_HANDLE, a.get_handle());
  other.close();
  EXPECT_EQ(before, open_descriptors());
}

TEST(ConnSockAcceptor, TheFamilyFollowsTheAddressOrTheRequest) {
  struct Case {
    int protocolFamily;
    int expected;
  } cases[] = {{AF_INET, AF_INET}, {AF_INET6, AF_INET6}};
  for (const Case& c : cases) {
    if (c.expected == AF_INET6 && !ACE::ipv6_enabled()) continue;
    SCOPED_TRACE(c.protocolFamily);
    // The any-address: the requested family.
    ACE_INET_Addr bound;
    {
      Conn_Sock_Acceptor a;
      ASSERT_EQ(0, a.open(ACE_Addr::sap_any, 0, c.protocolFamily, 4, 0));
      ASSERT_EQ(0, a.get_local_addr(bound));
      EXPECT_EQ(c.expected, bound.get_type());
      // The IPv4 loopback reaches it either way (dual socket by default).
      ACE_INET_Addr v4(bound.get_port_number(), "127.0.0.1");
      ACE_SOCK_Stream client, server;
      ACE_SOCK_Connector connector;
      ACE_Time_Value t(5);
      ASSERT_EQ(0, connector.connect(client, v4, &t));
      EXPECT_EQ(0, a.accept(server, nullptr, &t));
      client.close();
      server.close();
      a.close();
    }
  }
  // Families that cannot listen on the any-address, and an address that is
  // not this host's: the open fails, leaves nothing open, and the acceptor
  // opens afterwards.
  const int before = open_descriptors();
  for (int family : {AF_UNIX, 12345, -1}) {
    SCOPED_TRACE(family);
    Conn_Sock_Acceptor a;
    EXPECT_EQ(-1, a.open(ACE_Addr::sap_any, 0, family, 4, 0));
    EXPECT_EQ(ACE_INVALID_HANDLE, a.get_handle());
    EXPECT_EQ(before, open_descriptors());
    EXPECT_EQ(0, a.open(ACE_Addr::sap_any, 0, AF_INET, 4, 0));
    a.close();
  }
  {
    Conn_Sock_Acceptor a;
    ACE_INET_Addr foreign(static_cast<u_short>(0), "192.0.2.1");
    EXPECT_EQ(-1, a.open(foreign, 0, 0, 4, 0));
    EXPECT_EQ(ACE_INVALID_HANDLE, a.get_handle());
    EXPECT_EQ(before, open_descriptors());
  }
  // A given address keeps its own family whatever family is asked for.
  Conn_Sock_Acceptor a;
  ACE_INET_Addr v4(static_cast<u_short>(0), "127.0.0.1");
  ASSERT_EQ(0, a.open(v4, 0, AF_INET6, 4, 0));
  ACE_INET_Addr bound;
  ASSERT_EQ(0, a.get_local_addr(bound));
  EXPECT_EQ(AF_INET, bound.get_type());
  a.close();
}

// ==== the connection-speed interface ====

// A duration that is not a measurement (negative, not a number, infinite,
// or so short that the speed overflows) is no sample: the speed, the
// threshold and the last length stay, and the next real sample counts.
TEST(ConnInterface, DurationsThatAreNoMeasurementChangeNothing) {
  CleanInterface clean;
  Conn_Interface* ci = Conn_Interface::GetInterface();
  const double bad[] = {-1.0, -1e-9, -std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::denorm_min()};
  for (double ms : bad) {
    SCOPED_TRACE(ms);
    ci->ClearConnectionSpeed();
    ci->UpdateConnectionSpeed(1.0, 1000);
    ASSERT_DOUBLE_EQ(976.5625, ci->GetInConnectionSpeed());
    ci->UpdateConnectionSpeed(ms, 2000);
    EXPECT_DOUBLE_EQ(976.5625, ci->GetInConnectionSpeed());
    EXPECT_EQ(1000u, Conn_iHandleStream::GetBarrier());
    ci->UpdateConnectionSpeed(4.0, 2000);   // the same length, now measured
    EXPECT_DOUBLE_EQ(488.28125, ci->GetInConnectionSpeed());
    EXPECT_EQ(2000u, Conn_iHandleStream::GetBarrier());
  }
}

TEST(ConnInterface, EnormousByteCountsAndThresholds) {
  CleanInterface clean;
  Conn_Interface* ci = Conn_Interface::GetInterface();
  ci->UpdateConnectionSpeed(1.0, ULLONG_MAX);
  EXPECT_DOUBLE_EQ(static_cast<double>(ULLONG_MAX) * 0.9765625, ci->GetInConnectionSpeed());
  EXPECT_EQ(static_cast<unsigned>(INT_MAX), Conn_iHandleStream::GetBarrier());   // the largest the threshold holds
  ci->UpdateConnectionSpeed(1.0, ULLONG_MAX);   // not larger: ignored
  ci->UpdateConnectionSpeed(1.0, 1ull << 40);
  EXPECT_DOUBLE_EQ(static_cast<double>(ULLONG_MAX) * 0.9765625, ci->GetInConnectionSpeed());
  ci->ClearConnectionSpeed();
  EXPECT_EQ(Conn_iHandleStream::kDefaultBarrier, Conn_iHandleStream::GetBarrier());
  ci->UpdateConnectionSpeed(1.0, (1ull << 31) + 5);
  EXPECT_EQ(static_cast<unsigned>(INT_MAX), Conn_iHandleStream::GetBarrier());
  // A threshold below zero measures every read, as zero does.
  for (int threshold : {0, -1, INT_MIN}) {
    SCOPED_TRACE(threshold);
    ci->SetTestConnectionThreshold(threshold);
    EXPECT_EQ(0u, Conn_iHandleStream::GetBarrier());
  }
  ci->SetTestConnectionThreshold(INT_MAX);
  EXPECT_EQ(static_cast<unsigned>(INT_MAX), Conn_iHandleStream::GetBarrier());
}

// A listener that calls back into the interface from its event: it may
// remove itself, read and restart the measurement, without a deadlock.
TEST(ConnInterface, AListenerMayCallBackIn) {
  CleanInterface clean;
  struct Reentrant : Conn_Interface_Listener {
    int reads = 0;
    double seen = -1.0;
    void OnReadError() override {
      ++reads;
      Conn_Interface* ci = Conn_Interface::GetInterface();
      ci->UpdateConnectionSpeed(1.0, 1000);
      seen = ci->GetInConnectionSpeed();
      ci->ClearConnectionSpeed();
      ci->SetListener(nullptr);
    }
  } l;
  Conn_Interface* ci = Conn_Interface::GetInterface();
  ci->SetListener(&l);
  ci->RaiseEvent_OnReadError();
  ci->RaiseEvent_OnReadError();   // removed itself: not called again
  EXPECT_EQ(1, l.reads);
  EXPECT_DOUBLE_EQ(976.5625, l.seen);
  EXPECT_EQ(Conn_iHandleStream::kDefaultBarrier, Conn_iHandleStream::GetBarrier());
}

// Samples, restarts, listener changes and events from many threads at
// once (run under the thread sanitizer too). Afterwards the interface
// works exactly as before.
TEST(ConnInterface, ManyThreadsAtOnce) {
  CleanInterface clean;
  struct Counting : Conn_Interface_Listener {
    std::atomic<int> connects{0}, reads{0}, writes{0};
    void OnConnectError() override { ++connects; }
    void OnReadError() override { ++reads; }
    void OnWriteError() override { ++writes; }
  };
  static Counting a, b;   // alive for as long as any thread may raise
  for (Counting* c : {&a, &b}) c->connects = c->reads = c->writes = 0;
  Conn_Interface* ci = Conn_Interface::GetInterface();
  std::atomic<bool> stop{false};
  std::atomic<int> badReadings{0};
  std::atomic<int> raised{0};
  std::vector<std::thread> threads;
  // The samplers go on until the events have been raised a while beside them.
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 1; i <= 3000 || (raised.load() < 200 && i <= 10000000); ++i) {
        ci->UpdateConnectionSpeed(0.5 + (i % 7), static_cast<unsigned long long>(i) * 100 + t);
        double s = ci->GetInConnectionSpeed();
        if (!(s >= 0.0) || !std::isfinite(s)) ++badReadings;
      }
    });
  threads.emplace_back([&] {
    while (!stop) ci->ClearConnectionSpeed();
  });
  threads.emplace_back([&] {
    while (!stop) {
      ci->SetListener(raised % 2 ? &a : &b);
      ci->RaiseEvent_OnConnectError();
      ci->RaiseEvent_OnReadError();
      ci->RaiseEvent_OnWriteError();
      ci->SetListener(nullptr);
      ci->RaiseEvent_OnReadError();
      ++raised;
    }
  });
  for (int t = 0; t < 6; ++t) threads[t].join();
  stop = true;
  for (size_t t = 6; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(0, badReadings.load());
  EXPECT_GE(raised.load(), 200);
  EXPECT_EQ(raised.load(), a.connects + b.connects);
  EXPECT_EQ(raised.load(), a.reads + b.reads);
  EXPECT_EQ(raised.load(), a.writes + b.writes);
  ci->ClearConnectionSpeed();
  ci->UpdateConnectionSpeed(1.0, 200);
  EXPECT_DOUBLE_EQ(195.3125, ci->GetInConnectionSpeed());
  EXPECT_EQ(200u, Conn_iHandleStream::GetBarrier());
}

// A listener whose connect-error event throws: the exception stops in the
// interface, Connect fails as it does without a listener, and the
// connector is left unconnected, with no descriptor behind, ready to
// connect again. The same for the read and write events.
TEST(ConnInterface, AThrowingListenerLeavesTheConnectorSound) {
  CleanInterface clean;
  struct Throwing : Conn_Interface_Listener {
    int calls = 0;
    void OnConnectError() override {
      ++calls;
      throw std::runtime_error("listener refuses");
    }
    void OnReadError() override {
      ++calls;
      throw 7;
    }
    void OnWriteError() override { OnConnectError(); }
  } l;
  const int port = conn_test::closed_port();
  ASSERT_GT(port, 0);
  Bsl_TNLToken token(RWCString("grid"), Bsl_TNLToken::LINE_SPEED_FAST, Bsl_TNLToken::SEC_TYPE_PLAIN,
                     Bsl_TNLToken::Token_Prop_None, false, RWCString("grid"), RWCString("127.0.0.1"), port, port);
  token.SetRequestedService("PING_SERVICE");
  const int before = open_descriptors();
  Conn_Interface* ci = Conn_Interface::GetInterface();
  ci->SetListener(&l);
  Conn_PlainConnector c(token);
  c.SetOneTimeConnection();
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(-1, c.Connect());
    EXPECT_EQ(0, c.IsConnected());
    EXPECT_EQ(before, open_descriptors());
  }
  EXPECT_EQ(2, l.calls);
  EXPECT_NO_THROW(ci->RaiseEvent_OnReadError());
  EXPECT_NO_THROW(ci->RaiseEvent_OnWriteError());
  EXPECT_EQ(4, l.calls);
}
