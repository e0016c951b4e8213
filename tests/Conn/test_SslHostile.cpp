// TLS services and clients against silent, slow and hostile peers: the
// service's handshake deadline and bounds on its TLS port and through the
// direct secured start, peers that do not speak TLS (or speak it where
// plain is expected), peers that die or stop in the middle of a record or
// a form, records that cannot be, key updates and renegotiation, and a
// client whose service accepts TCP but never answers the handshake. Each
// case also checks what comes next: the next read, the next client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "Conn/Conn_ConnectorSecured.h"
#include "Conn/Conn_DirectSecuredConnector.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_Pipe.h"
#include "Conn/Conn_SSL_HandleStream.h"
#include "Conn/Conn_Service.h"
#include "CryptLib/TlsTestSupport.h"
#include "support/PlusOneService.h"

using namespace tls_test;

namespace {

typedef std::chrono::steady_clock Clock;

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

Bsl_TNLToken secured_token(int port) { return conn_test::plus_one_token(port, Bsl_TNLToken::SEC_TYPE_SECURED); }

// A TCP connection to 127.0.0.1:`port` from `source`; -1 on failure.
int tcp_connect(int port, const char* source = "127.0.0.1") { return conn_test::connect_from(source, port); }

bool send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// How long the service took to close `fd` (end of stream or reset),
// draining what it sends; -1 when it is still open after `ms`.
long long closed_after(int fd, int ms) {
  Clock::time_point start = Clock::now();
  for (;;) {
    long long left = ms - ms_since(start);
    if (left < 0) return -1;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char b[4096];
    ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return ms_since(start);
  }
}

// Waits until `ok` holds, for at most `ms`.
template <class F>
bool eventually(F ok, int ms = 5000) {
  Clock::time_point start = Clock::now();
  while (!ok()) {
    if (ms_since(start) > ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// A TLS client context of OpenSSL's own that trusts nothing and checks
// nothing: the raw hostile peer.
std::unique_ptr<SSL_CTX, SslCtxFree> raw_client_context(int maxVersion = 0) {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  if (maxVersion) SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
  return ctx;
}

// A ClientHello as OpenSSL's client sends it (the whole first flight).
std::string client_hello() {
  auto ctx = raw_client_context();
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);
  SSL_connect(ssl.get());   // wants to read: the hello is written
  std::string hello;
  char b[4096];
  for (int n; (n = BIO_read(out, b, sizeof b)) > 0;) hello.append(b, static_cast<size_t>(n));
  return hello;
}

// The bytes a direct secured client sends before its ClientHello: the
// "CONNSSL_" exchange and the connect message for "PING_SERVICE".
std::string direct_start_bytes() {
  Conn_Sock_Acceptor acceptor;
  if (acceptor.open(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1"), 1, AF_INET, 4, 0) != 0) return "";
  ACE_INET_Addr bound;
  acceptor.get_local_addr(bound);
  std::string wire;
  std::thread peer([&] {
    ACE_SOCK_Stream s;
    ACE_Time_Value t(10);
    if (acceptor.accept(s, nullptr, &t) != 0) return;
    char buf[4096];
    for (;;) {
      if (wire.find(std::string("\x16\x03", 2), 13) != std::string::npos) break;
      pollfd p{s.get_handle(), POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      ssize_t n = ::recv(s.get_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      wire.append(buf, static_cast<size_t>(n));
    }
    s.close();   // the handshake fails on the client's side
  });
  Conn_DirectSecuredConnector c(secured_token(bound.get_port_number()));
  c.SetOneTimeConnection();
  c.Connect("PING_SERVICE", "CONNECT_");
  peer.join();
  c.DisConnect();
  size_t hello = wire.find(std::string("\x16\x03", 2), 13);
  return hello == std::string::npos ? "" : wire.substr(0, hello);
}

// A raw TLS client connection to the service: OpenSSL over a socket with
// receive and send time-outs, and a way to put bytes of its own records
// on the wire piece by piece.
class RawTlsClient {
public:
  explicit RawTlsClient(int port, int maxVersion = 0) : ctx_(raw_client_context(maxVersion)) {
    fd_ = tcp_connect(port);
    if (fd_ < 0) return;
    timeval tv{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_);
  }
  ~RawTlsClient() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  bool handshake() { return fd_ >= 0 && SSL_connect(ssl_.get()) == 1; }
  bool write(const std::string& bytes) {
    return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  // The records SSL_write makes of `bytes`, not sent.
  std::string seal(const std::string& bytes) {
    BIO* mem = BIO_new(BIO_s_mem());
    BIO* sock = SSL_get_wbio(ssl_.get());
    BIO_up_ref(sock);
    SSL_set0_wbio(ssl_.get(), mem);
    SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
    std::string sealed;
    char b[4096];
    for (int n; (n = BIO_read(mem, b, sizeof b)) > 0;) sealed.append(b, static_cast<size_t>(n));
    SSL_set0_wbio(ssl_.get(), sock);
    return sealed;
  }
  // Decrypted bytes until `want` have come or nothing more comes in time.
  std::string read(size_t want) {
    std::string got;
    char b[4096];
    while (got.size() < want) {
      int n = SSL_read(ssl_.get(), b, sizeof b);
      if (n <= 0) break;
      got.append(b, static_cast<size_t>(n));
    }
    return got;
  }
  int fd() const { return fd_; }
  SSL* ssl() { return ssl_.get(); }

private:
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  int fd_ = -1;
};

// What the service's handler saw of each request.
std::atomic<int> g_requests{0};
std::atomic<int> g_readFailures{0};
std::atomic<int> g_readFailuresAtEof{0};

// plus_one, counting the requests and how the handler's reads ended.
void counting_plus_one(Conn_RealSession& s, const Conn_ServiceConnection&) {
  for (;;) {
    unsigned v = 0;
    {
      int st = -1;
      Conn_Form req(&s, CONN_INPUT, "PING_REQ", st);
      if (st != 0 || req.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, v) != 0 ||
          req.GetReader()->ReadFormToEnd() != 0) {
        ++g_readFailures;
        if (s.IsEndOfFileFound()) ++g_readFailuresAtEof;
        return;
      }
    }
    ++g_requests;
    int st = -1;
    Conn_Form rep(&s, CONN_OUTPUT, "PING_RES", st);
    if (st != 0) return;
    rep.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, v + 1, 0);
  }
}

// How the misbehaving service breaks off its answer to a request.
enum Breakage : unsigned {
  kClosesMidForm = 100,       // half a form, then the socket closes (no close_notify)
  kCloseNotifyMidForm = 200,  // half a form, then close_notify
  kDiesMidRecord = 300,       // the first bytes of a record, then the socket closes
  kHugeRecord = 400,          // a record header announcing 65535 bytes, then junk
  kKeyUpdateFirst = 500,      // a key update (asking for ours), then the answer
  kRenegotiateFirst = 600,    // a renegotiation (TLS 1.2), then the answer
};

SSL* ssl_of(Conn_RealSession& s) {
  auto* tls = dynamic_cast<Conn_SSL_AcceptedSession*>(&s);
  return tls && tls->GetStream() ? tls->GetStream()->ssl() : nullptr;
}

// Answers v with v + 1 like plus_one, except for the breakages above (v
// is the breakage plus a small number).
void misbehaving(Conn_RealSession& s, const Conn_ServiceConnection&) {
  for (;;) {
    unsigned v = 0;
    {
      int st = -1;
      Conn_Form req(&s, CONN_INPUT, "PING_REQ", st);
      if (st != 0 || req.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, v) != 0) return;
    }
    SSL* ssl = ssl_of(s);
    int fd = Conn_VoidToHandle(s.getACEHandle());
    const unsigned kind = v / 100 * 100;
    if (kind == kKeyUpdateFirst && ssl) SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
    if (kind == kRenegotiateFirst && ssl && SSL_renegotiate(ssl) == 1) SSL_do_handshake(ssl);
    if (kind == kDiesMidRecord || kind == kHugeRecord) {
      std::string bytes = kind == kHugeRecord ? std::string("\x17\x03\x03\xff\xff", 5)
                                              : std::string("\x17\x03\x03\x01\x00", 5) + std::string(40, 'y');
      send_all(fd, bytes);
      if (kind == kHugeRecord) std::this_thread::sleep_for(std::chrono::milliseconds(2000));
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    int st = -1;
    Conn_Form rep(&s, CONN_OUTPUT, "PING_RES", st);
    if (st != 0) return;
    rep.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, v + 1, 0);
    if (kind == kClosesMidForm || kind == kCloseNotifyMidForm) {
      std::string pad(3000, 'p');
      rep.GetWriter()->WriteStringValueWithLength(Conn_ElementConn_Ping_HostName, &pad[0],
                                                  static_cast<unsigned>(pad.size()), CONN_DATA_DONT_OWN, 0);
      rep.FlushForm();   // on the wire, without its end
      if (kind == kCloseNotifyMidForm && ssl) SSL_shutdown(ssl);
      // After close_notify the socket stays open a while: the alert alone
      // must end the client's read.
      std::this_thread::sleep_for(std::chrono::milliseconds(kind == kCloseNotifyMidForm ? 2000 : 50));
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

class SslHostile : public ::testing::Test {
protected:
  SslHostile() : pki(dir.path()) {}
  void start(const Conn_Service::Options& o) {
    g_requests = 0;
    g_readFailures = 0;
    g_readFailuresAtEof = 0;
    Conn_SSL_Context::close();
    Conn_SSL_Context::instance()->load_trusted_ca(pki.path("ca.pem").c_str());
    svc.reset(new Conn_Service(o));
    svc->RegisterHandler("PING_SERVICE", counting_plus_one);
    svc->RegisterHandler("BREAKING_SERVICE", misbehaving);
    ASSERT_EQ(0, svc->SetCertificate(pki.path("server_chain.pem").c_str(), pki.path("server.key").c_str()));
    ASSERT_EQ(0, svc->Listen("127.0.0.1", 0));
    ASSERT_EQ(0, svc->ListenSecured("127.0.0.1", 0));
    ASSERT_EQ(0, svc->Start());
  }
  void TearDown() override {
    if (svc) svc->Stop();
    Conn_SSL_Context::close();
  }
  // A real TLS (or direct secured) client: connect, one round trip,
  // disconnect.
  bool tls_client_served(bool direct = false, unsigned v = 41) {
    Bsl_TNLToken t = secured_token(direct ? svc->GetPort() : svc->GetSecuredPort());
    std::unique_ptr<Conn_Connector> c(direct ? static_cast<Conn_Connector*>(new Conn_DirectSecuredConnector(t))
                                             : new Conn_SSLConnector(t));
    c->SetOneTimeConnection();
    if (c->Connect("PING_SERVICE", "CONNECT_") != 0) return false;
    c->GetInputStream()->SetTimeOut(5, 0);
    bool ok = conn_test::round_trip(*c, v) == v + 1;
    c->DisConnect();
    return ok;
  }
  // Nothing left in the handshake and no connection left running.
  bool settled() {
    return eventually([&] { return svc->GetHandshaking() == 0 && svc->GetActive() == 0; });
  }

  TempDir dir;
  Pki pki;
  std::unique_ptr<Conn_Service> svc;
};

bool plain_client_served(int port, unsigned v = 41) {
  Conn_PlainConnector c(conn_test::plus_one_token(port));
  c.SetOneTimeConnection();
  if (c.Connect("PING_SERVICE", "CONNECT_") != 0) return false;
  c.GetInputStream()->SetTimeOut(5, 0);
  bool ok = conn_test::round_trip(c, v) == v + 1;
  c.DisConnect();
  return ok;
}

Conn_Service::Options deadline_options(int ms) {
  Conn_Service::Options o;
  o.handshakeTimeoutMs = ms;
  return o;
}

}  // namespace

// On the TLS port: a client that sends nothing, one that sends half a
// ClientHello, and one that sends its ClientHello a byte every 100 ms are
// all closed at the handshake deadline, not before it and not much after;
// a real client is served meanwhile and afterwards, and the handshake
// slots are all given back.
TEST_F(SslHostile, SilentHalfAndTricklingClientHellosEndAtTheDeadline) {
  const int deadline = 1500;
  start(deadline_options(deadline));
  const std::string hello = client_hello();
  ASSERT_GT(hello.size(), 100u);
  int silent = tcp_connect(svc->GetSecuredPort(), "127.0.0.2");
  int half = tcp_connect(svc->GetSecuredPort(), "127.0.0.3");
  int trickle = tcp_connect(svc->GetSecuredPort(), "127.0.0.4");
  ASSERT_TRUE(silent >= 0 && half >= 0 && trickle >= 0);
  ASSERT_TRUE(send_all(half, hello.substr(0, hello.size() / 2)));
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    for (size_t i = 0; i < hello.size() && !stop; ++i) {
      if (::send(trickle, &hello[i], 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  RawTlsClient mute(svc->GetSecuredPort());   // TLS, then nothing
  ASSERT_TRUE(mute.handshake());
  ASSERT_TRUE(eventually([&] { return svc->GetHandshaking() == 4; }));
  EXPECT_TRUE(tls_client_served());
  for (int fd : {silent, half, trickle, mute.fd()}) {
    long long after = closed_after(fd, deadline + 2000);
    EXPECT_GE(after, 0) << "still open well after the deadline";
  }
  stop = true;
  dripper.join();
  EXPECT_EQ(4, svc->GetHandshakeTimeouts());
  EXPECT_TRUE(settled());
  EXPECT_EQ(0, svc->GetEstablished());
  EXPECT_TRUE(tls_client_served());
  for (int fd : {silent, half, trickle}) ::close(fd);
}

// Bytes that are not TLS on the TLS port, a plain client on the TLS port
// and a TLS client on the plain port: each side gives up at once with a
// clear cause (no wait for the deadline), and both ports serve afterwards.
TEST_F(SslHostile, WrongProtocolOnEitherPortFailsAtOnceOnBothSides) {
  const int deadline = 8000;
  start(deadline_options(deadline));
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"http", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"plain session start", conn_test::recorded_client_bytes(true)},
      {"TLS record of another type", std::string("\x17\x03\x03\x00\x10", 5) + std::string(16, '\0')},
      {"huge handshake record", std::string("\x16\x03\x01\xff\xff", 5) + std::string(2000, 'h')},
  };
  for (const Case& c : cases) {
    int fd = tcp_connect(svc->GetSecuredPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, c.bytes)) << c.name;
    long long after = closed_after(fd, deadline / 2);
    EXPECT_GE(after, 0) << c.name << ": the service waited for more";
    ::close(fd);
  }
  {
    // TLS, then close_notify with the socket kept open: the end of stream
    // is seen at once, not at the deadline.
    RawTlsClient raw(svc->GetSecuredPort());
    ASSERT_TRUE(raw.handshake());
    SSL_shutdown(raw.ssl());
    long long after = closed_after(raw.fd(), deadline / 2);
    EXPECT_GE(after, 0) << "close_notify: the service waited for more";
  }
  {
    // The direct secured start inside TLS, on the TLS port.
    RawTlsClient raw(svc->GetSecuredPort());
    ASSERT_TRUE(raw.handshake());
    ASSERT_TRUE(raw.write(direct_start_bytes()));
    long long after = closed_after(raw.fd(), deadline / 2);
    EXPECT_GE(after, 0) << "CONNSSL_ over TLS: the service waited for more";
  }
  {
    // The library's plain client on the TLS port.
    Conn_PlainConnector plain(conn_test::plus_one_token(svc->GetSecuredPort()));
    plain.SetOneTimeConnection();
    Clock::time_point t0 = Clock::now();
    if (plain.Connect("PING_SERVICE", "CONNECT_") == 0) {
      plain.GetInputStream()->SetTimeOut(deadline / 1000, 0);
      EXPECT_EQ(0u, conn_test::round_trip(plain, 1));
    }
    EXPECT_LT(ms_since(t0), deadline / 2);
    plain.DisConnect();
  }
  {
    // The library's TLS client on the plain port.
    Conn_SSLConnector tls(secured_token(svc->GetPort()));
    tls.SetOneTimeConnection();
    Clock::time_point t0 = Clock::now();
    EXPECT_NE(0, tls.Connect("PING_SERVICE", "CONNECT_"));
    EXPECT_LT(ms_since(t0), deadline / 2);
    EXPECT_EQ(Conn_SSL_Failure::CLOSED, Conn_SSL_Failure::last_in_thread().kind);
    tls.DisConnect();
  }
  EXPECT_TRUE(settled());
  EXPECT_EQ(0, svc->GetHandshakeTimeouts());
  EXPECT_TRUE(tls_client_served());
  EXPECT_TRUE(plain_client_served(svc->GetPort()));
}

// The direct secured start on the plain port, broken off at each point:
// the service closes at once on what it can judge (an end, junk, bytes that
// are not a ClientHello) and at the deadline on what stops (a truncated
// connect message, silence where the ClientHello belongs, half a
// ClientHello); then a real direct secured client is served.
TEST_F(SslHostile, DirectSecuredStartBrokenOffAtEachPoint) {
  const int deadline = 1500;
  start(deadline_options(deadline));
  const std::string startBytes = direct_start_bytes();
  ASSERT_GT(startBytes.size(), 13u);
  ASSERT_EQ(0, startBytes.compare(0, 8, "CONNSSL_"));
  const std::string exchange = startBytes.substr(0, 13);
  const std::string hello = client_hello();
  struct Case {
    const char* name;
    std::string bytes;
    bool closeAfter;   // the client closes its side after sending
    bool atDeadline;   // the service can only wait for the deadline
  } cases[] = {
      {"exchange, then close", exchange, true, false},
      // Junk where the form's start belongs announces a length no
      // malformed item is skipped for: the form reader fails at once.
      {"exchange and junk", exchange + std::string(64, '\x7f'), false, false},
      {"truncated connect message, then silence", startBytes.substr(0, startBytes.size() - 5), false, true},
      {"truncated connect message, then close", startBytes.substr(0, startBytes.size() - 5), true, false},
      {"connect message, then silence", startBytes, false, true},
      {"connect message, then close", startBytes, true, false},
      {"connect message and junk for a ClientHello", startBytes + "GET / HTTP/1.1\r\n\r\n", false, false},
      {"connect message and half a ClientHello", startBytes + hello.substr(0, hello.size() / 2), false, true},
      {"connect message, ClientHello and junk in one segment", startBytes + hello + std::string(64, '\x01'), false,
       false},
  };
  for (const Case& c : cases) {
    long long timeoutsBefore = svc->GetHandshakeTimeouts();
    int fd = tcp_connect(svc->GetPort());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, c.bytes)) << c.name;
    if (c.closeAfter) ::shutdown(fd, SHUT_WR);
    long long after = closed_after(fd, deadline + 2000);
    EXPECT_GE(after, 0) << c.name << ": still open after the deadline";
    if (!c.atDeadline) {
      EXPECT_LT(after, deadline - 500) << c.name << ": closed only at the deadline";
    }
    ::close(fd);
    EXPECT_TRUE(settled()) << c.name;
    EXPECT_EQ(timeoutsBefore + (c.atDeadline ? 1 : 0), svc->GetHandshakeTimeouts()) << c.name;
  }
  EXPECT_EQ(0, svc->GetServed());
  EXPECT_TRUE(tls_client_served(true));
}

// A client that dies in the middle of a request, after a finished TLS
// handshake and session start: at a form's middle with and without
// close_notify, in the middle of a record, with a record longer than TLS
// allows. The handler's read fails at once (no wait for more) and says
// why; the connection is given back and the next client is served.
TEST_F(SslHostile, ClientDyingMidRequestEndsTheHandlersReadAtOnce) {
  start(deadline_options(3000));
  const std::string startBytes = conn_test::recorded_client_bytes(false);
  const std::string full = conn_test::recorded_client_bytes(true);
  ASSERT_GT(full.size(), startBytes.size());
  ASSERT_EQ(0, full.compare(0, startBytes.size(), startBytes));
  const std::string request = full.substr(startBytes.size());
  enum How { kTcpClose, kCloseNotify, kHalfRecord, kHugeRecordLength };
  const struct {
    const char* name;
    How how;
    bool atEof;
  } cases[] = {
      {"half a form, then the socket closes", kTcpClose, true},
      {"half a form, then close_notify", kCloseNotify, true},
      {"half a record, then the socket closes", kHalfRecord, true},
      {"a record of 65535 bytes announced", kHugeRecordLength, false},
  };
  int failures = 0;
  for (const auto& c : cases) {
    RawTlsClient raw(svc->GetSecuredPort());
    ASSERT_TRUE(raw.handshake()) << c.name;
    ASSERT_TRUE(raw.write(startBytes)) << c.name;
    std::string answer = raw.read(1);   // the service answered the session start
    ASSERT_FALSE(answer.empty()) << c.name;
    const int eofBefore = g_readFailuresAtEof.load();
    Clock::time_point t0 = Clock::now();
    switch (c.how) {
      case kTcpClose:
        ASSERT_TRUE(raw.write(request.substr(0, request.size() - 6)));
        ::shutdown(raw.fd(), SHUT_RDWR);
        break;
      case kCloseNotify:
        ASSERT_TRUE(raw.write(request.substr(0, request.size() - 6)));
        SSL_shutdown(raw.ssl());
        break;
      case kHalfRecord: {
        std::string sealed = raw.seal(request);
        ASSERT_GT(sealed.size(), 10u);
        ASSERT_TRUE(send_all(raw.fd(), sealed.substr(0, sealed.size() / 2)));
        ::shutdown(raw.fd(), SHUT_WR);
        break;
      }
      case kHugeRecordLength:
        ASSERT_TRUE(send_all(raw.fd(), std::string("\x17\x03\x03\xff\xff", 5) + std::string(200, 'z')));
        break;
    }
    ++failures;
    EXPECT_TRUE(eventually([&] { return g_readFailures.load() == failures; }, 2000)) << c.name;
    EXPECT_EQ(eofBefore + (c.atEof ? 1 : 0), g_readFailuresAtEof.load()) << c.name;
    EXPECT_LT(ms_since(t0), 2000) << c.name;
    EXPECT_GE(closed_after(raw.fd(), 2000), 0) << c.name;
    EXPECT_TRUE(settled()) << c.name;
  }
  EXPECT_EQ(3, g_readFailuresAtEof.load());
  EXPECT_EQ(0, g_requests.load());
  EXPECT_TRUE(tls_client_served());
  EXPECT_EQ(1, g_requests.load());
}

// A TLS 1.3 client that asks for key updates between its requests is
// answered across them; a TLS 1.2 client that tries to renegotiate is
// refused without the service's other clients noticing, and its
// connection is given back.
TEST_F(SslHostile, KeyUpdatesAndRenegotiationFromTheClient) {
  start(deadline_options(3000));
  {
    Conn_SSLConnector c(secured_token(svc->GetSecuredPort()));
    c.SetOneTimeConnection();
    ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
    c.GetInputStream()->SetTimeOut(5, 0);
    ASSERT_STREQ("TLSv1.3", c.GetStream()->protocol_version());
    for (unsigned v = 1; v <= 20; ++v) {
      ASSERT_EQ(1, SSL_key_update(c.GetStream()->ssl(), v % 2 ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED));
      EXPECT_EQ(v * 10 + 1, conn_test::round_trip(c, v * 10)) << v;
    }
    c.DisConnect();
  }
  EXPECT_EQ(20, g_requests.load());
  {
    const std::string full = conn_test::recorded_client_bytes(true);
    RawTlsClient raw(svc->GetSecuredPort(), TLS1_2_VERSION);
    ASSERT_TRUE(raw.handshake());
    ASSERT_STREQ("TLSv1.2", SSL_get_version(raw.ssl()));
    ASSERT_TRUE(raw.write(full));
    EXPECT_FALSE(raw.read(40).empty());   // the start's answer and the reply
    ASSERT_TRUE(eventually([] { return g_requests.load() == 21; }));
    // The renegotiation: the service must not take part in it.
    ASSERT_EQ(1, SSL_renegotiate(raw.ssl()));
    int r = SSL_do_handshake(raw.ssl());
    EXPECT_NE(1, r) << "the service renegotiated";
    EXPECT_TRUE(tls_client_served());   // others are served meanwhile
  }
  EXPECT_TRUE(settled());
  EXPECT_TRUE(tls_client_served());
}

// More TLS clients at once than the service takes into its handshake:
// each either is served or refused at once, none hangs, and every slot is
// free afterwards.
TEST_F(SslHostile, ManyHandshakesAtOnceAgainstTheBound) {
  Conn_Service::Options o = deadline_options(5000);
  o.maxHandshakes = 4;
  o.maxHandshakesPerPeer = 4;
  start(o);
  // The bound is full of silent peers: a real client is refused at once.
  std::vector<int> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(tcp_connect(svc->GetSecuredPort(), "127.0.0.2"));
  ASSERT_TRUE(eventually([&] { return svc->GetHandshaking() == 4; }));
  Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(tls_client_served());
  EXPECT_LT(ms_since(t0), 2000);
  EXPECT_GE(svc->GetRefusedHandshakes(), 1);
  for (int fd : silent) ::close(fd);
  ASSERT_TRUE(settled());
  // Then 24 real clients at once.
  const int kClients = 24;
  std::vector<std::future<bool>> results;
  t0 = Clock::now();
  for (int i = 0; i < kClients; ++i)
    results.push_back(std::async(std::launch::async, [this, i] { return tls_client_served(false, 100 + i); }));
  int served = 0;
  for (auto& r : results) {
    ASSERT_EQ(std::future_status::ready, r.wait_for(std::chrono::seconds(20)));
    served += r.get() ? 1 : 0;
  }
  EXPECT_GE(served, 1);
  EXPECT_EQ(served, g_requests.load());
  EXPECT_TRUE(settled());
  EXPECT_TRUE(tls_client_served());
}

// The client's reader against a service that breaks off its answer: in
// the middle of a form with and without close_notify, in the middle of a
// record, with a record longer than TLS allows. The read fails without
// waiting for its time-out, the next read on the same connection fails at
// once too, and a new connection is served. A key update from the service
// before its answer changes nothing for the reader.
TEST_F(SslHostile, ServiceBreakingOffItsAnswer) {
  start(deadline_options(3000));
  struct Case {
    const char* name;
    unsigned kind;
    bool eof;
  } cases[] = {
      {"half a form, then the socket closes", kClosesMidForm, true},
      {"half a form, then close_notify", kCloseNotifyMidForm, true},
      {"half a record, then the socket closes", kDiesMidRecord, true},
      {"a record of 65535 bytes announced", kHugeRecord, false},
  };
  for (const Case& c : cases) {
    Conn_SSLConnector conn(secured_token(svc->GetSecuredPort()));
    conn.SetOneTimeConnection();
    ASSERT_EQ(0, conn.Connect("BREAKING_SERVICE", "CONNECT_")) << c.name;
    conn.GetInputStream()->SetTimeOut(10, 0);
    ASSERT_TRUE(conn_test::send_request(conn, c.kind + 1)) << c.name;
    Clock::time_point t0 = Clock::now();
    {
      int st = -1;
      Conn_Form rep(&conn, CONN_INPUT, "PING_RES", st);
      unsigned a = 0;
      RWCString host;
      bool whole = st == 0 && rep.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, a) == 0 &&
                   rep.GetReader()->ReadStringValue(Conn_ElementConn_Ping_HostName, host) == 0 &&
                   rep.GetReader()->ReadFormToEnd() == 0;
      EXPECT_FALSE(whole) << c.name;
    }
    EXPECT_LT(ms_since(t0), 1500) << c.name << ": the read waited for more";
    EXPECT_EQ(c.eof, conn.IsEndOfFileFound()) << c.name;
    t0 = Clock::now();
    EXPECT_EQ(0u, conn_test::read_answer(conn)) << c.name;
    EXPECT_LT(ms_since(t0), 1000) << c.name << ": the next read waited";
    conn.DisConnect();
  }
  {
    Conn_SSLConnector conn(secured_token(svc->GetSecuredPort()));
    conn.SetOneTimeConnection();
    ASSERT_EQ(0, conn.Connect("BREAKING_SERVICE", "CONNECT_"));
    conn.GetInputStream()->SetTimeOut(5, 0);
    for (unsigned v = 1; v <= 5; ++v) EXPECT_EQ(kKeyUpdateFirst + v + 1, conn_test::round_trip(conn, kKeyUpdateFirst + v));
    conn.DisConnect();
  }
  EXPECT_TRUE(settled());
  EXPECT_TRUE(tls_client_served());
}

namespace {

// A listener that accepts TCP connections and then only reads, until
// released: a service that never answers the TLS handshake.
class MuteListener {
public:
  // `greeting`: sent to each connection as it is accepted.
  explicit MuteListener(const std::string& greeting = "") : greeting_(greeting) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~MuteListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  // Closes the connections accepted so far.
  void release() { release_ = true; }
  int port = 0;
  std::atomic<size_t> received{0};

private:
  void run() {
    std::vector<int> open;
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd >= 0) open.push_back(fd);
        if (fd >= 0 && !greeting_.empty()) send_all(fd, greeting_);
      }
      if (release_.exchange(false)) {
        for (int fd : open) ::close(fd);
        open.clear();
      }
      for (int fd : open) {
        char b[4096];
        ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
        if (n > 0) received += static_cast<size_t>(n);
      }
    }
    for (int fd : open) ::close(fd);
  }
  std::string greeting_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> release_{false};
  std::thread thread_;
};

}  // namespace

// A service that accepts TCP but never answers the TLS handshake: the TLS
// connector and the direct secured connector give up at the default
// handshake time-out instead of waiting for ever, with the cause recorded.
TEST_F(SslHostile, ClientGivesUpOnAServiceThatNeverAnswersTheHandshake) {
  EXPECT_EQ(30000, Conn_SSL_Connector::GetDefaultHandshakeTimeoutMs());
  struct Restore {
    ~Restore() { Conn_SSL_Connector::SetDefaultHandshakeTimeoutMs(Conn_SSL_Connector::kDefaultHandshakeTimeoutMs); }
  } restore;
  const int bound = 1200;
  Conn_SSL_Connector::SetDefaultHandshakeTimeoutMs(bound);
  Conn_SSL_Context::close();
  Conn_SSL_Context::instance()->load_trusted_ca(pki.path("ca.pem").c_str());
  MuteListener mute;
  ASSERT_NE(0, mute.port);
  for (bool direct : {false, true}) {
    const char* name = direct ? "direct secured" : "TLS";
    Bsl_TNLToken t = secured_token(mute.port);
    std::unique_ptr<Conn_Connector> c(direct ? static_cast<Conn_Connector*>(new Conn_DirectSecuredConnector(t))
                                             : new Conn_SSLConnector(t));
    c->SetOneTimeConnection();
    Conn_SSL_Failure failure;
    Clock::time_point t0 = Clock::now();
    auto connect = std::async(std::launch::async, [&] {
      int rc = c->Connect("PING_SERVICE", "CONNECT_");
      failure = Conn_SSL_Failure::last_in_thread();
      return rc;
    });
    bool ended = connect.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(ended) << name << ": the connect waits for ever";
    if (!ended) mute.release();   // so that the test itself ends
    EXPECT_NE(0, connect.get()) << name;
    long long took = ms_since(t0);
    EXPECT_GE(took, bound - 50) << name;
    EXPECT_LT(took, bound + 3000) << name;
    EXPECT_EQ(Conn_SSL_Failure::TIMEOUT, failure.kind) << name;
    c->DisConnect();
  }
  EXPECT_GT(mute.received.load(), 0u);   // the ClientHellos went out
  // No bound at all (0) is still possible: the connect then waits until
  // the service gives up.
  Conn_SSL_Connector::SetDefaultHandshakeTimeoutMs(0);
  EXPECT_EQ(0, Conn_SSL_Connector::GetDefaultHandshakeTimeoutMs());
}

// A TLS 1.2 service that renegotiates before each answer: the client's
// reader takes part and reads every answer.
TEST_F(SslHostile, RenegotiationFromTheService) {
  EnvGuard env;
  use_general_settings(env, dir.file("general.ini"), "max_client_ssl_version = TLSv1.2\n");
  start(deadline_options(3000));
  Conn_SSLConnector conn(secured_token(svc->GetSecuredPort()));
  conn.SetOneTimeConnection();
  ASSERT_EQ(0, conn.Connect("BREAKING_SERVICE", "CONNECT_"));
  ASSERT_STREQ("TLSv1.2", conn.GetStream()->protocol_version());
  conn.GetInputStream()->SetTimeOut(5, 0);
  for (unsigned v = 1; v <= 5; ++v)
    EXPECT_EQ(kRenegotiateFirst + v + 1, conn_test::round_trip(conn, kRenegotiateFirst + v)) << v;
  EXPECT_GE(SSL_total_renegotiations(conn.GetStream()->ssl()), 1);   // it took place
  // The service's side ends first: the first shutdown of a renegotiated
  // connection sets up a lock inside ACE, which ThreadSanitizer cannot see
  // ordered by the socket between the two sides.
  ::shutdown(conn.GetStream()->get_handle(), SHUT_RDWR);
  EXPECT_TRUE(settled());
  conn.DisConnect();
}

// A server that answers in plain text where the TLS handshake belongs
// (after the plain start, for the direct secured connector): both
// connectors fail at once with the protocol error, not at a time-out.
TEST_F(SslHostile, ClientRefusesPlainBytesWhereTheHandshakeBelongs) {
  Conn_SSL_Context::close();
  Conn_SSL_Context::instance()->load_trusted_ca(pki.path("ca.pem").c_str());
  MuteListener talker("CONNECT_L\x0c\0\0\0 and more plain bytes than a TLS record header needs\r\n");
  ASSERT_NE(0, talker.port);
  for (bool direct : {false, true}) {
    const char* name = direct ? "direct secured" : "TLS";
    Bsl_TNLToken t = secured_token(talker.port);
    std::unique_ptr<Conn_Connector> c(direct ? static_cast<Conn_Connector*>(new Conn_DirectSecuredConnector(t))
                                             : new Conn_SSLConnector(t));
    c->SetOneTimeConnection();
    Conn_SSL_Failure::set_last_in_thread(Conn_SSL_Failure());
    Clock::time_point t0 = Clock::now();
    EXPECT_NE(0, c->Connect("PING_SERVICE", "CONNECT_")) << name;
    EXPECT_LT(ms_since(t0), 2000) << name;
    EXPECT_EQ(Conn_SSL_Failure::PROTOCOL, Conn_SSL_Failure::last_in_thread().kind) << name;
    c->DisConnect();
  }
}

// Stop while connections are in their TLS handshake, in the direct secured
// start and in a session: it ends them all at once instead of waiting for
// the deadline, and the service starts again on new ports.
TEST_F(SslHostile, StopEndsHandshakesAtOnce) {
  start(deadline_options(20000));
  const std::string hello = client_hello();
  const std::string startBytes = direct_start_bytes();
  int silent = tcp_connect(svc->GetSecuredPort());
  int half = tcp_connect(svc->GetSecuredPort());
  int direct = tcp_connect(svc->GetPort());
  ASSERT_TRUE(silent >= 0 && half >= 0 && direct >= 0);
  ASSERT_TRUE(send_all(half, hello.substr(0, 40)));
  ASSERT_TRUE(send_all(direct, startBytes + hello.substr(0, 40)));
  Conn_SSLConnector session(secured_token(svc->GetSecuredPort()));
  session.SetOneTimeConnection();
  ASSERT_EQ(0, session.Connect("PING_SERVICE", "CONNECT_"));
  session.GetInputStream()->SetTimeOut(5, 0);
  ASSERT_EQ(8u, conn_test::round_trip(session, 7));
  ASSERT_TRUE(eventually([&] { return svc->GetHandshaking() == 3 && svc->GetEstablished() == 1; }));
  Clock::time_point t0 = Clock::now();
  svc->Stop();
  EXPECT_LT(ms_since(t0), 2000);
  EXPECT_EQ(0, svc->GetActive());
  for (int fd : {silent, half, direct}) {
    EXPECT_GE(closed_after(fd, 1000), 0);
    ::close(fd);
  }
  EXPECT_EQ(0u, conn_test::read_answer(session));   // the session was ended too
  session.DisConnect();
  svc.reset();
  start(deadline_options(20000));
  EXPECT_TRUE(tls_client_served());
  EXPECT_TRUE(tls_client_served(true));
}

namespace {

// Answers a request for n bytes with one form holding n bytes in a binary
// element.
void bulk(Conn_RealSession& s, const Conn_ServiceConnection&) {
  for (;;) {
    unsigned n = 0;
    {
      int st = -1;
      Conn_Form req(&s, CONN_INPUT, "PING_REQ", st);
      if (st != 0 || req.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, n) != 0) return;
    }
    std::string data(n, '\0');
    for (unsigned i = 0; i < n; ++i) data[i] = static_cast<char>(i * 7 + 3);
    int st = -1;
    Conn_Form rep(&s, CONN_OUTPUT, "PING_RES", st);
    if (st != 0) return;
    rep.GetWriter()->WriteBinaryValue(Conn_ElementConn_PingGenericBinaryData, &data[0], n, CONN_DATA_DONT_OWN, 0);
  }
}

// A TCP relay that stops relaying once, for `pauseMs`, after `pauseAt`
// bytes have gone to the client (or, with `upstream_`, to the service).
class PausingRelay {
public:
  PausingRelay(int upstream, size_t pauseAt, int pauseMs, bool pauseUpstream = false)
      : pauseAt_(pauseAt), pauseMs_(pauseMs), pauseUpstream_(pauseUpstream) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    thread_ = std::thread([this, upstream] { run(upstream); });
  }
  ~PausingRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  int port = 0;

private:
  void run(int upstream) {
    pollfd lp{listener_, POLLIN, 0};
    if (::poll(&lp, 1, 10000) <= 0) return;
    int client = ::accept(listener_, nullptr, nullptr);
    int service = tcp_connect(upstream);
    size_t relayed = 0;
    const int watched = pauseUpstream_ ? 0 : 1;
    bool paused = false;
    pollfd both[2] = {{client, POLLIN, 0}, {service, POLLIN, 0}};
    char buf[4096];
    while (!stop_ && client >= 0 && service >= 0) {
      if (::poll(both, 2, 20) <= 0) continue;
      bool ended = false;
      for (int k = 0; k < 2 && !ended; ++k) {
        if (!(both[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(both[k].fd, buf, sizeof buf, 0);
        if (n <= 0 || !send_all(both[1 - k].fd, std::string(buf, static_cast<size_t>(n)))) ended = true;
        if (k == watched && n > 0) relayed += static_cast<size_t>(n);
        if (k == watched && !paused && relayed >= pauseAt_) {
          paused = true;
          std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs_));
        }
      }
      if (ended) break;
    }
    if (client >= 0) ::close(client);
    if (service >= 0) ::close(service);
  }
  size_t pauseAt_;
  int pauseMs_;
  bool pauseUpstream_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

}  // namespace

// One bulk request of `n` bytes and its answer, checked byte for byte.
::testing::AssertionResult bulk_round_trip(Conn_Connector& c, unsigned n) {
  if (!conn_test::send_request(c, n)) return ::testing::AssertionFailure() << "request not sent";
  int st = -1;
  Conn_Form rep(&c, CONN_INPUT, "PING_RES", st);
  if (st != 0) return ::testing::AssertionFailure() << "no answer";
  void* data = nullptr;
  unsigned long long length = 0;
  if (rep.GetReader()->ReadBinaryValue(Conn_ElementConn_PingGenericBinaryData, &data, length) != 0)
    return ::testing::AssertionFailure() << "the element could not be read";
  bool same = length == n;
  for (unsigned i = 0; i < n && same; ++i) same = static_cast<char*>(data)[i] == static_cast<char>(i * 7 + 3);
  std::free(data);
  if (!same) return ::testing::AssertionFailure() << "other bytes came";
  if (rep.GetReader()->ReadFormToEnd() != 0) return ::testing::AssertionFailure() << "the form's end is missing";
  return ::testing::AssertionSuccess();
}

// A large element whose bytes stop coming for a while, read in
// non-blocking mode (as after SetBlocking(true)) with and without a
// receive time-out, over TLS and, for comparison, plain TCP: the read waits
// for the socket instead of failing with EAGAIN or spinning, gets every
// byte, and the next form follows.
TEST_F(SslHostile, ALargeElementThatStallsIsWaitedFor) {
  start(deadline_options(3000));
  svc->RegisterHandler("BULK_SERVICE", bulk);
  const unsigned kBytes = 1 << 20;
  const int kPauseMs = 800;
  for (bool tls : {true, false}) {
    for (bool timed : {false, true}) {
      SCOPED_TRACE(std::string(tls ? "TLS" : "plain") + (timed ? ", with a time-out" : ", without a time-out"));
      PausingRelay relay(tls ? svc->GetSecuredPort() : svc->GetPort(), 300000, kPauseMs);
      ASSERT_NE(0, relay.port);
      std::unique_ptr<Conn_Connector> c;
      if (tls) c.reset(new Conn_SSLConnector(secured_token(relay.port)));
      else c.reset(new Conn_PlainConnector(conn_test::plus_one_token(relay.port)));
      c->SetOneTimeConnection();
      ASSERT_EQ(0, c->Connect("BULK_SERVICE", "CONNECT_"));
      c->SetBlocking(true);
      if (timed) c->GetInputStream()->SetTimeOut(10, 0);
      double cpu0 = thread_cpu_ms();
      Clock::time_point t0 = Clock::now();
      EXPECT_TRUE(bulk_round_trip(*c, kBytes));
      double cpu = thread_cpu_ms() - cpu0;
      EXPECT_GE(ms_since(t0), kPauseMs - 100);
      EXPECT_LT(cpu, kPauseMs / 2) << "the reader spun while the bytes stalled";
      EXPECT_TRUE(bulk_round_trip(*c, kBytes / 2 + 3));
      c->DisConnect();
    }
  }
}

namespace {

// A TLS client of OpenSSL's own whose records go through memory, so that a
// test decides how its bytes reach the socket (in pieces, after a plain
// start, one byte at a time).
class MemTlsClient {
public:
  MemTlsClient() : ctx_(raw_client_context()), ssl_(SSL_new(ctx_.get())) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_.get(), in_, out_);
    SSL_set_connect_state(ssl_.get());
  }
  // The ClientHello.
  std::string hello() {
    SSL_do_handshake(ssl_.get());
    return drain();
  }
  // The rest of the handshake over `fd`, within `ms`.
  bool finish(int fd, int ms) {
    Clock::time_point start = Clock::now();
    for (;;) {
      int r = SSL_do_handshake(ssl_.get());
      if (!send_all(fd, drain())) return false;
      if (r == 1) return true;
      if (SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_READ || !receive(fd, ms - ms_since(start))) return false;
    }
  }
  bool write(int fd, const std::string& bytes) {
    return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) > 0 && send_all(fd, drain());
  }
  // Decrypted bytes until `want` have come, within `ms`.
  std::string read(int fd, size_t want, int ms) {
    std::string got;
    Clock::time_point start = Clock::now();
    char b[4096];
    while (got.size() < want) {
      int n = SSL_read(ssl_.get(), b, sizeof b);
      if (n > 0) {
        got.append(b, static_cast<size_t>(n));
        continue;
      }
      send_all(fd, drain());   // a key update or the like to answer
      if (SSL_get_error(ssl_.get(), n) != SSL_ERROR_WANT_READ || !receive(fd, ms - ms_since(start))) break;
    }
    return got;
  }

private:
  std::string drain() {
    std::string bytes;
    char b[4096];
    for (int n; (n = BIO_read(out_, b, sizeof b)) > 0;) bytes.append(b, static_cast<size_t>(n));
    return bytes;
  }
  bool receive(int fd, long long ms) {
    if (ms <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(ms)) <= 0) return false;
    char b[16384];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return false;
    BIO_write(in_, b, static_cast<int>(n));
    return true;
  }
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* in_;
  BIO* out_;
};

}  // namespace

// A slow but honest client: its ClientHello split at every kind of place
// (with the direct secured start: in the connect message's segment or
// after it, cut in the record header or in its body; on the TLS port: one
// byte at a time) is put together from the bytes read ahead and the
// socket, and the session is served within the deadline.
TEST_F(SslHostile, ClientHelloInPiecesIsPutTogether) {
  start(deadline_options(8000));
  const std::string startBytes = direct_start_bytes();
  // Over TLS: the whole session start and a request on the TLS port; the
  // service session (from the second "CONNECT_") after a direct start.
  const std::string plainClient = conn_test::recorded_client_bytes(true);
  const size_t second = plainClient.find("CONNECT_", 8);
  ASSERT_FALSE(startBytes.empty());
  ASSERT_NE(std::string::npos, second);
  struct Case {
    const char* name;
    bool direct;
    int withStart;   // ClientHello bytes in the start's segment (-1: all)
    int dripMs;      // the rest a byte at a time, or (0) at once
  } cases[] = {
      {"direct, whole hello in the start's segment", true, -1, 0},
      {"direct, hello after the start", true, 0, 0},
      {"direct, 3 bytes of the record header with the start", true, 3, 0},
      {"direct, half the hello with the start", true, -2, 0},
      {"direct, 1 byte with the start, the rest dripping", true, 1, 2},
      {"TLS port, dripping", false, 0, 2},
  };
  int served = 0;
  for (const Case& c : cases) {
    MemTlsClient client;
    const std::string hello = client.hello();
    int fd = tcp_connect(c.direct ? svc->GetPort() : svc->GetSecuredPort());
    ASSERT_GE(fd, 0);
    size_t first = c.withStart == -1 ? hello.size() : c.withStart == -2 ? hello.size() / 2 : c.withStart;
    ASSERT_TRUE(send_all(fd, (c.direct ? startBytes : std::string()) + hello.substr(0, first))) << c.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));   // the service reads what came
    for (size_t i = first; i < hello.size(); i += c.dripMs ? 1 : hello.size()) {
      ASSERT_TRUE(send_all(fd, hello.substr(i, c.dripMs ? 1 : std::string::npos))) << c.name;
      if (c.dripMs) std::this_thread::sleep_for(std::chrono::milliseconds(c.dripMs));
    }
    ASSERT_TRUE(client.finish(fd, 5000)) << c.name;
    ASSERT_TRUE(client.write(fd, c.direct ? plainClient.substr(second) : plainClient)) << c.name;
    ++served;
    EXPECT_TRUE(eventually([&] { return g_requests.load() == served; })) << c.name;
    EXPECT_FALSE(client.read(fd, 60, 3000).empty()) << c.name;   // the answers came back over TLS
    ::close(fd);
  }
  EXPECT_TRUE(settled());
  EXPECT_EQ(0, svc->GetHandshakeTimeouts());
}

namespace {

// Answers each form with the length of its binary element.
void upload(Conn_RealSession& s, const Conn_ServiceConnection&) {
  for (;;) {
    void* data = nullptr;
    unsigned long long length = 0;
    {
      int st = -1;
      Conn_Form req(&s, CONN_INPUT, "PING_REQ", st);
      if (st != 0 || req.GetReader()->ReadBinaryValue(Conn_ElementConn_PingGenericBinaryData, &data, length) != 0)
        return;
    }
    bool same = true;
    for (unsigned long long i = 0; i < length && same; ++i) same = static_cast<char*>(data)[i] == static_cast<char>(i * 5 + 1);
    std::free(data);
    int st = -1;
    Conn_Form rep(&s, CONN_OUTPUT, "PING_RES", st);
    if (st != 0) return;
    rep.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, same ? static_cast<unsigned>(length) : 0, 0);
  }
}

}  // namespace

// A large request whose bytes the service stops taking for a while, sent
// over TLS in blocking and in non-blocking mode: the sender waits for the
// socket without spinning, every byte arrives, and the answer follows.
TEST_F(SslHostile, ALargeRequestThatStallsIsWaitedFor) {
  start(deadline_options(3000));
  svc->RegisterHandler("UPLOAD_SERVICE", upload);
  const unsigned kBytes = 16u << 20;
  const int kPauseMs = 800;
  std::string data(kBytes, '\0');
  for (unsigned i = 0; i < kBytes; ++i) data[i] = static_cast<char>(i * 5 + 1);
  for (bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
    PausingRelay relay(svc->GetSecuredPort(), 1 << 20, kPauseMs, true);
    ASSERT_NE(0, relay.port);
    Conn_SSLConnector c(secured_token(relay.port));
    c.SetOneTimeConnection();
    ASSERT_EQ(0, c.Connect("UPLOAD_SERVICE", "CONNECT_"));
    if (nonBlocking) c.SetBlocking(true);
    c.GetInputStream()->SetTimeOut(10, 0);
    double cpu0 = thread_cpu_ms();
    Clock::time_point t0 = Clock::now();
    {
      int st = -1;
      Conn_Form req(&c, CONN_OUTPUT, "PING_REQ", st);
      ASSERT_EQ(0, st);
      ASSERT_EQ(0, req.GetWriter()->WriteBinaryValue(Conn_ElementConn_PingGenericBinaryData, &data[0], kBytes,
                                                     CONN_DATA_DONT_OWN, 0));
      EXPECT_EQ(0, req.FlushFormAndEndForm());
    }
    EXPECT_EQ(kBytes, conn_test::read_answer(c));
    double cpu = thread_cpu_ms() - cpu0;
    EXPECT_GE(ms_since(t0), kPauseMs - 100);
    EXPECT_LT(cpu, kPauseMs / 2) << "the sender spun while the service took nothing";
    c.DisConnect();
  }
}
