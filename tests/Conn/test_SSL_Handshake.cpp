// The TLS handshake driver: handshakes on descriptors above FD_SETSIZE (as
// client and as service, through the connectors and the service
// framework), one deadline for the whole handshake, peers that stall,
// close or send garbage, and bytes read ahead before the handshake.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <ace/INET_Addr.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Connector.h>

#include "Conn/Conn_ConnectorSecured.h"
#include "Conn/Conn_DirectSecuredConnector.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_SSL_Acceptor.h"
#include "Conn/Conn_SSL_Handshake.h"
#include "Conn/Conn_Service.h"
#include "CryptLib/TlsTestSupport.h"

using namespace tls_test;

namespace {

typedef std::chrono::steady_clock Clock;

Bsl_TNLToken token_for(int port, Bsl_TNLToken::SEC_TYPE security) {
  Bsl_TNLToken t(RWCString("grid"), Bsl_TNLToken::LINE_SPEED_FAST, security, Bsl_TNLToken::Token_Prop_None, false,
                 RWCString("grid"), RWCString("127.0.0.1"), 1, port);
  t.SetRequestedService("PING_SERVICE");
  return t;
}

// Answers each request with its value plus one.
void plus_one(Conn_RealSession& s, const Conn_ServiceConnection&) {
  for (;;) {
    unsigned v = 0;
    {
      int st = -1;
      Conn_Form req(&s, CONN_INPUT, "PING_REQ", st);
      if (st != 0 || req.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, v) != 0) return;
    }
    int st = -1;
    Conn_Form rep(&s, CONN_OUTPUT, "PING_RES", st);
    if (st != 0) return;
    rep.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, v + 1, 0);
  }
}

// One request and its answer on a connected connector: the answer, or 0.
unsigned round_trip(Conn_Connector& c, unsigned v) {
  {
    int st = -1;
    Conn_Form req(&c, CONN_OUTPUT, "PING_REQ", st);
    if (st != 0 || req.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, v, 0) != 0) return 0;
  }
  int st = -1;
  Conn_Form rep(&c, CONN_INPUT, "PING_RES", st);
  unsigned a = 0;
  if (st != 0 || rep.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, a) != 0) return 0;
  return a;
}

// Holds open descriptors until destroyed.
struct Descriptors {
  std::vector<int> fds;
  ~Descriptors() {
    for (int fd : fds) ::close(fd);
  }
};

// A connected pair of loopback TCP sockets: {client, accepted}.
std::pair<int, int> tcp_pair() {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 4) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (l >= 0) ::close(l);
    return {-1, -1};
  }
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(c);
    ::close(l);
    return {-1, -1};
  }
  int s = ::accept(l, nullptr, nullptr);
  ::close(l);
  return {c, s};
}

class SslHandshakeTest : public ::testing::Test {
protected:
  SslHandshakeTest() : pki(dir.path()) {}
  void SetUp() override {
    Conn_SSL_Context::close();
    Conn_SSL_Context::instance()->load_trusted_ca(pki.path("ca.pem").c_str());
    ASSERT_EQ(0, acceptor.set_certificate(pki.path("server_chain.pem").c_str(), pki.path("server.key").c_str()));
  }
  void TearDown() override { Conn_SSL_Context::close(); }

  TempDir dir;
  Pki pki;
  Conn_SSL_Acceptor acceptor;
};

}  // namespace

// ACE's own handshake waits with select(), which aborts the process on a
// descriptor of 1024 or more. Every handshake here runs on such descriptors,
// on both ends, through the TLS connector, the direct secured connector and
// the service framework's TLS and plain listeners.
TEST_F(SslHandshakeTest, HighDescriptorsAsClientAndService) {
  const rlim_t kWanted = 1400;
  rlimit lim{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &lim));
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < kWanted)
    GTEST_SKIP() << "the hard descriptor limit (" << lim.rlim_max << ") is below " << kWanted;
  if (lim.rlim_cur < kWanted) {
    rlimit raised = lim;
    raised.rlim_cur = kWanted;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &raised));
  }
  Descriptors held;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    held.fds.push_back(fd);
    if (fd >= 1100) break;
  }
  ASSERT_GT(held.fds.size(), 1000u);

  Conn_Service svc;
  svc.RegisterHandler("PING_SERVICE", plus_one);
  ASSERT_EQ(0, svc.SetCertificate(pki.path("server_chain.pem").c_str(), pki.path("server.key").c_str()));
  ASSERT_EQ(0, svc.ListenSecured("127.0.0.1", 0));
  ASSERT_EQ(0, svc.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, svc.Start());
  {
    Conn_SSLConnector c(token_for(svc.GetSecuredPort(), Bsl_TNLToken::SEC_TYPE_SECURED));
    c.SetOneTimeConnection();
    ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
    EXPECT_EQ(8u, round_trip(c, 7));
    EXPECT_EQ(0, c.DisConnect());
  }
  {
    Conn_DirectSecuredConnector c(token_for(svc.GetPort(), Bsl_TNLToken::SEC_TYPE_SECURED));
    c.SetOneTimeConnection();
    ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
    EXPECT_EQ(10u, round_trip(c, 9));
    EXPECT_EQ(0, c.DisConnect());
  }
  svc.Stop();
  EXPECT_EQ(2, svc.GetServed());

  // The low-level pair: the acceptor's accept and the connector's connect.
  ASSERT_EQ(0, acceptor.open(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1")));
  ASSERT_GE(acceptor.get_handle(), 1024);
  ACE_INET_Addr at;
  acceptor.get_local_addr(at);
  std::unique_ptr<Conn_SSL_Stream> served(acceptor.make_stream());
  int acceptResult = -2;
  std::thread server([&] {
    ACE_Time_Value limit(5);
    acceptResult = acceptor.accept(*served, nullptr, &limit);
    char b[5] = {0};
    if (acceptResult == 0 && served->recv_n(b, 5) == 5) served->send_n("world", 5);
  });
  Conn_SSL_Stream client;
  Conn_SSL_Connector connector;
  ACE_Time_Value limit(5);
  int connectResult = connector.connect(client, ACE_INET_Addr(at.get_port_number(), "127.0.0.1"), &limit);
  char answer[6] = {0};
  if (connectResult == 0 && client.send_n("hello", 5) == 5) client.recv_n(answer, 5);
  server.join();
  EXPECT_EQ(0, connectResult);
  EXPECT_EQ(0, acceptResult);
  EXPECT_GE(client.get_handle(), 1024);
  EXPECT_STREQ("world", answer);
  client.close();
  served->close();
}

// Peers that never finish: the deadline ends the whole handshake, however
// the peer spaces its bytes; a peer that closes or talks garbage ends it at
// once, each with its own errno.
TEST_F(SslHandshakeTest, DeadlineAndFailingPeers) {
  struct Case {
    const char* name;
    std::string first;       // sent at once
    bool drip;               // then one byte every 50 ms
    bool closeAfter;         // then the peer closes
    int expectedErrno;
  };
  // A TLS handshake record header announcing 255 bytes.
  const std::string header("\x16\x03\x01\x00\xff", 5);
  const Case cases[] = {
      {"silent", "", false, false, ETIMEDOUT},
      {"dripping a record", header, true, false, ETIMEDOUT},
      {"closing half-way", header + "\x01", false, true, ECONNRESET},
      {"garbage", std::string("GET / HTTP/1.0\r\n\r\n"), false, false, EPROTO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fds = tcp_pair();
    ASSERT_GE(fds.first, 0);
    std::atomic<bool> done{false};
    std::thread peer([&] {
      if (!c.first.empty()) (void)!::write(fds.first, c.first.data(), c.first.size());
      if (c.closeAfter) {
        ::close(fds.first);
        fds.first = -1;
        return;
      }
      for (int i = 0; c.drip && i < 60 && !done.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)!::write(fds.first, "\x01", 1);
      }
    });
    std::unique_ptr<Conn_SSL_Stream> s(acceptor.make_stream());
    Clock::time_point t0 = Clock::now();
    int rc = acceptor.handshake(*s, fds.second, t0 + std::chrono::milliseconds(300), nullptr, 0);
    int error = errno;
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    done = true;
    peer.join();
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(c.expectedErrno, error);
    EXPECT_LT(seconds, 2.0);
    EXPECT_EQ(ACE_INVALID_HANDLE, s->get_handle());   // closed by the failure
    if (fds.first >= 0) ::close(fds.first);
  }
  // The acceptor still serves the next client.
  auto fds = tcp_pair();
  ASSERT_GE(fds.first, 0);
  int clientResult = -2;
  std::thread client([&] {
    Conn_SSL_Stream cs;
    Conn_SSL_Connector connector;
    ACE_Time_Value limit(5);
    cs.set_handle(fds.first);
    clientResult = connector.connect_ssl(cs, &limit);
    if (clientResult == 0) cs.send_n("ok", 2);
    cs.close();
  });
  std::unique_ptr<Conn_SSL_Stream> s(acceptor.make_stream());
  EXPECT_EQ(0, acceptor.handshake(*s, fds.second, Clock::now() + std::chrono::seconds(5), nullptr, 0));
  char b[3] = {0};
  EXPECT_EQ(2, s->recv_n(b, 2));
  client.join();
  EXPECT_EQ(0, clientResult);
  EXPECT_STREQ("ok", b);
  s->close();
}

// Bytes of the client's first flight taken off the socket before the
// handshake (as a plain stream reading ahead would) are handed to the
// driver: the handshake completes and data flows both ways.
TEST_F(SslHandshakeTest, ReadAheadBytesAreReadFirst) {
  for (size_t ahead : {size_t(1), size_t(5), size_t(40)}) {
    SCOPED_TRACE(ahead);
    auto fds = tcp_pair();
    ASSERT_GE(fds.first, 0);
    int clientResult = -2;
    char reply[4] = {0};
    std::thread client([&] {
      Conn_SSL_Stream cs;
      Conn_SSL_Connector connector;
      cs.set_handle(fds.first);
      ACE_Time_Value limit(5);
      clientResult = connector.connect_ssl(cs, &limit);
      if (clientResult == 0 && cs.send_n("abc", 3) == 3) cs.recv_n(reply, 3);
      cs.close();
    });
    std::string first(ahead, '\0');
    ASSERT_EQ(static_cast<ssize_t>(ahead), ::recv(fds.second, &first[0], ahead, MSG_WAITALL));
    EXPECT_EQ('\x16', first[0]);   // a TLS handshake record
    std::unique_ptr<Conn_SSL_Stream> s(acceptor.make_stream());
    ASSERT_EQ(0, acceptor.handshake(*s, fds.second, Clock::now() + std::chrono::seconds(5), first.data(), ahead));
    char b[4] = {0};
    EXPECT_EQ(3, s->recv_n(b, 3));
    EXPECT_EQ(3, s->send_n("xyz", 3));
    client.join();
    EXPECT_EQ(0, clientResult);
    EXPECT_STREQ("abc", b);
    EXPECT_STREQ("xyz", reply);
    s->close();
  }
}
