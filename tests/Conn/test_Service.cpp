// The service framework under silent, slow and hostile peers: the
// handshake deadline, the bounds of connections in their handshake (in all
// and per peer address) apart from the established sessions, refusals
// closed at once and counted, the listen backlog, and sends to a peer that
// stops reading. Floods come from 127.0.0.2 and up; the real client from
// 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <ace/INET_Addr.h>

#include "Conn/Conn_ConnectorT.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_Pipe.h"
#include "Conn/Conn_Service.h"
#include "CryptLib/TlsTestSupport.h"
#include "support/PlusOneService.h"

using namespace tls_test;

namespace {

typedef std::chrono::steady_clock Clock;

using conn_test::plus_one;
using conn_test::round_trip;
using conn_test::send_request;

Bsl_TNLToken token_for(int port) { return conn_test::plus_one_token(port); }

// A real client from 127.0.0.1: connect, one round trip, disconnect.
bool real_client_served(int port, unsigned v = 41) {
  Conn_PlainConnector c(token_for(port));
  c.SetOneTimeConnection();
  bool ok = c.Connect("PING_SERVICE", "CONNECT_") == 0 && round_trip(c, v) == v + 1;
  c.DisConnect();
  return ok;
}

using conn_test::closed_by_service;
using conn_test::connect_from;
using conn_test::raise_descriptor_limit;

struct Sockets {
  std::vector<int> fds;
  ~Sockets() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

std::string flood_address(int i) { return "127.0.0." + std::to_string(2 + i); }

}  // namespace

// 200 silent and 200 one-byte-a-second connections (from 40 addresses) are
// held by the service while the real client connects and is served; the
// deadline then closes every one of them, the dripping ones too, and the
// real client is still served afterwards.
TEST(ConnServiceBounds, FloodOfSilentAndSlowPeersDoesNotLockTheRealClientOut) {
  if (!raise_descriptor_limit(4096)) GTEST_SKIP() << "the hard descriptor limit is below 4096";
  const std::string handshake = conn_test::recorded_client_bytes(false);
  ASSERT_GT(handshake.size(), 40u);
  Conn_Service::Options o;
  o.handshakeTimeoutMs = 2000;
  o.maxHandshakesPerPeer = 16;
  Conn_Service svc(o);
  svc.RegisterHandler("PING_SERVICE", plus_one);
  ASSERT_EQ(0, svc.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, svc.Start());
  const int kEach = 200;
  Sockets silent, slow;
  Clock::time_point floodStart = Clock::now();
  for (int i = 0; i < kEach; ++i) {
    silent.fds.push_back(connect_from(flood_address(i / 10), svc.GetPort()));
    slow.fds.push_back(connect_from(flood_address(20 + i / 10), svc.GetPort()));
    ASSERT_GE(silent.fds.back(), 0);
    ASSERT_GE(slow.fds.back(), 0);
  }
  // The slow peers send a valid handshake, one byte a second.
  std::atomic<bool> dripping{true};
  std::thread drip([&] {
    for (size_t at = 0; dripping.load() && at < handshake.size(); ++at) {
      for (int fd : slow.fds) (void)!::send(fd, &handshake[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int k = 0; k < 10 && dripping.load(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Every flood connection has been taken in.
  for (int k = 0; k < 500 && svc.GetHandshaking() < 2 * kEach; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(2 * kEach, svc.GetHandshaking());
  EXPECT_TRUE(real_client_served(svc.GetPort()));
  // ... while the flood was still held.
  EXPECT_EQ(2 * kEach, svc.GetHandshaking());
  EXPECT_LT(Clock::now() - floodStart, std::chrono::milliseconds(o.handshakeTimeoutMs));
  // The deadline ends every flood connection, however its bytes are spaced.
  int closedSilent = 0, closedSlow = 0;
  for (int fd : silent.fds) closedSilent += closed_by_service(fd, 3000) ? 1 : 0;
  for (int fd : slow.fds) closedSlow += closed_by_service(fd, 3000) ? 1 : 0;
  dripping = false;
  drip.join();
  EXPECT_EQ(kEach, closedSilent);
  EXPECT_EQ(kEach, closedSlow);
  EXPECT_LT(Clock::now() - floodStart, std::chrono::milliseconds(o.handshakeTimeoutMs + 2500));
  for (int k = 0; k < 500 && svc.GetHandshaking() > 0; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(0, svc.GetHandshaking());
  EXPECT_TRUE(real_client_served(svc.GetPort(), 99));
  svc.Stop();
  EXPECT_EQ(2, svc.GetServed());
  EXPECT_EQ(0, svc.GetActive());
}

// Each bound refuses at once (the socket is closed without waiting), counts
// what it refused under its own name and logs one line for a burst;
// connections in their handshake never take a session slot, and a freed
// slot serves the next client.
TEST(ConnServiceBounds, EachBoundRefusesAtOnceAndCounts) {
  TempDir dir;
  LogCapture log(dir.file("log.txt"));
  Conn_Service::Options o;
  o.maxConnections = 2;
  o.maxHandshakes = 6;
  o.maxHandshakesPerPeer = 3;
  o.handshakeTimeoutMs = 20000;   // held for the whole test
  Conn_Service svc(o);
  svc.RegisterHandler("PING_SERVICE", plus_one);
  ASSERT_EQ(0, svc.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, svc.Start());
  const int port = svc.GetPort();

  // Two established sessions take both session slots.
  Conn_PlainConnector a(token_for(port)), b(token_for(port));
  a.SetOneTimeConnection();
  b.SetOneTimeConnection();
  ASSERT_EQ(0, a.Connect("PING_SERVICE", "CONNECT_"));
  ASSERT_EQ(2u, round_trip(a, 1));
  ASSERT_EQ(0, b.Connect("PING_SERVICE", "CONNECT_"));
  ASSERT_EQ(3u, round_trip(b, 2));
  EXPECT_EQ(2, svc.GetEstablished());

  // Per peer: three silent connections from 127.0.0.2 are held, the next
  // three from there are closed at once.
  Sockets held, refused;
  for (int i = 0; i < 3; ++i) held.fds.push_back(connect_from("127.0.0.2", port));
  for (int k = 0; k < 500 && svc.GetHandshaking() < 3; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int i = 0; i < 3; ++i) refused.fds.push_back(connect_from("127.0.0.2", port));
  for (int fd : refused.fds) EXPECT_TRUE(closed_by_service(fd, 1000));
  EXPECT_EQ(3, svc.GetRefusedPerPeer());
  // In all: three more addresses fill the six handshake slots, the seventh is
  // refused, even from the real client's address.
  for (int i = 0; i < 3; ++i) held.fds.push_back(connect_from(flood_address(1 + i), port));
  for (int k = 0; k < 500 && svc.GetHandshaking() < 6; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(6, svc.GetHandshaking());
  int late = connect_from("127.0.0.9", port);
  ASSERT_GE(late, 0);
  EXPECT_TRUE(closed_by_service(late, 2000));
  ::close(late);
  EXPECT_EQ(1, svc.GetRefusedHandshakes()) << "handshaking " << svc.GetHandshaking() << ", refused "
                                           << svc.GetRefused() << ", accepted " << svc.GetAccepted();
  for (int fd : held.fds) EXPECT_FALSE(closed_by_service(fd, 0));   // still held

  // The established sessions go on meanwhile.
  EXPECT_EQ(4u, round_trip(a, 3));
  EXPECT_EQ(5u, round_trip(b, 4));

  // Sessions: with both slots taken, a third client completes no handshake.
  for (int fd : held.fds) ::close(fd);
  held.fds.clear();
  for (int k = 0; k < 500 && svc.GetHandshaking() > 0; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(real_client_served(port));
  EXPECT_EQ(1, svc.GetRefusedSessions());
  // A freed slot serves the next one.
  a.DisConnect();
  for (int k = 0; k < 500 && svc.GetEstablished() > 1; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(real_client_served(port));
  EXPECT_EQ(6u, round_trip(b, 5));
  b.DisConnect();
  svc.Stop();
  EXPECT_EQ(0, svc.GetActive());
  // 3 per address, 1 in all, 6 held ones that gave up, 1 without a session slot.
  EXPECT_EQ(11, svc.GetRefused());

  // One log line for the burst of three refusals from one address.
  std::string text = log.text();
  EXPECT_EQ(1u, count_of(text, "closed: too many connections in their handshake from this address"));
  EXPECT_EQ(1u, count_of(text, "closed: too many connections in their handshake ("));
  EXPECT_EQ(1u, count_of(text, "closed: all session slots are taken"));
}

// With the accepting thread held back, a burst of connections waits in the
// kernel's queue instead of being reset: the backlog is the system's
// maximum, not 128.
TEST(ConnServiceBounds, BacklogHoldsABurstBeyondTheOldFixedValue) {
  const int kBurst = 400;
  int systemMax = 0;
  {
    FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r");
    if (f) {
      if (std::fscanf(f, "%d", &systemMax) != 1) systemMax = 0;
      std::fclose(f);
    }
  }
  if (systemMax < kBurst) GTEST_SKIP() << "net.core.somaxconn is " << systemMax;
  if (!raise_descriptor_limit(4096)) GTEST_SKIP() << "the hard descriptor limit is below 4096";
  Conn_Service::Options o;
  o.handshakeTimeoutMs = 500;
  o.maxHandshakesPerPeer = kBurst + 1;   // the burst comes from one address
  Conn_Service svc(o);
  svc.RegisterHandler("PING_SERVICE", plus_one);
  ASSERT_EQ(0, svc.Listen("127.0.0.1", 0));   // not started: nobody accepts yet
  Sockets burst;
  for (int i = 0; i < kBurst; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(svc.GetPort()));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    burst.fds.push_back(fd);
  }
  // Connected in the kernel's queue: writable without error.
  int connected = 0;
  for (int fd : burst.fds) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t len = sizeof error;
    if (::poll(&p, 1, 1000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
      ++connected;
  }
  EXPECT_EQ(kBurst, connected);
  // Now accepted, every one, and dropped by the deadline as silent peers.
  ASSERT_EQ(0, svc.Start());
  for (int k = 0; k < 200 && svc.GetAccepted() < kBurst; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(kBurst, svc.GetAccepted());
  EXPECT_EQ(0, svc.GetAcceptErrors());
  EXPECT_TRUE(real_client_served(svc.GetPort()));
  svc.Stop();
  EXPECT_EQ(0, svc.GetActive());
}

// A client that stops reading: the handler's sends fail once the socket has
// taken nothing for the idle time-out, and the connection is freed while
// the client still holds its end open; the next client is served.
TEST(ConnServiceBounds, SendWithoutProgressFailsAndFreesTheConnection) {
  Conn_Service::Options o;
  o.idleTimeoutMs = 300;
  Conn_Service svc(o);
  std::atomic<int> sendFailed{0};
  std::atomic<long long> failedAfterMs{-1};
  svc.RegisterHandler("PING_SERVICE", [&](Conn_RealSession& s, const Conn_ServiceConnection& c) {
    {
      int st = -1;
      Conn_Form req(&s, CONN_INPUT, "PING_REQ", st);
      unsigned v = 0;
      if (st != 0 || req.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, v) != 0) return;
      if (v != 7) {   // the next client
        {
          Conn_Form rep(&s, CONN_OUTPUT, "PING_RES", st);
          rep.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, v + 1, 0);
        }
        return plus_one(s, c);
      }
    }
    // Replies of 1 MiB each until a send fails.
    std::vector<char> block(1 << 20, 'x');
    Clock::time_point last = Clock::now();
    for (int i = 0; i < 4096; ++i) {
      last = Clock::now();
      int st = -1;
      Conn_Form rep(&s, CONN_OUTPUT, "PING_RES", st);
      if (st != 0 ||
          rep.GetWriter()->WriteBinaryValue(Conn_ElementConn_PingGenericBinaryData, block.data(), block.size(),
                                            CONN_DATA_DONT_OWN, 0) != 0 ||
          rep.FlushFormAndEndForm() != 0) {
        failedAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last).count();
        ++sendFailed;
        return;
      }
    }
  });
  ASSERT_EQ(0, svc.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, svc.Start());
  Conn_PlainConnector stuck(token_for(svc.GetPort()));
  stuck.SetOneTimeConnection();
  ASSERT_EQ(0, stuck.Connect("PING_SERVICE", "CONNECT_"));
  ASSERT_TRUE(send_request(stuck, 7));
  // Never read: the service gives up and frees the connection.
  for (int k = 0; k < 500 && (sendFailed.load() == 0 || svc.GetActive() > 0); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(1, sendFailed.load());
  EXPECT_EQ(0, svc.GetActive());
  EXPECT_GE(failedAfterMs.load(), 250);    // it waited for the time-out ...
  EXPECT_LT(failedAfterMs.load(), 3000);   // ... and not much longer
  EXPECT_TRUE(real_client_served(svc.GetPort()));
  stuck.DisConnect();
  svc.Stop();
}
