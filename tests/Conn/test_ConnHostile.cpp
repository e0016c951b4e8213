// The handshake, the security token and the connector factory against
// hostile peers and careless configuration: forged, misplaced and oversized
// security tokens, session starts the service does not speak, a service
// that accepts and then says nothing, routing tables changed while
// connectors are made, and retries against a refusing service. After each
// failure the next, honest client must still be served.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Conn/Conn_ConnectMsg.h"
#include "Conn/Conn_ConnectorFactory.h"
#include "Conn/Conn_ConnectorSecured.h"
#include "Conn/Conn_ConnectorT.h"
#include "Conn/Conn_DirectSecuredConnector.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_Helper.h"
#include "Conn/Conn_MemorySession.h"
#include "Conn/Conn_Msg.h"
#include "Conn/Conn_Service.h"
#include "Conn/Conn_SessionHeaderMsg.h"
#include "Conn/Conn_SyncConnector.h"
#include "Conn/Conn_TokenManagerHook.h"
#include "CryptLib/TlsTestSupport.h"
#include "support/PlusOneService.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kValidToken = "signed:alice:4f1c9e2ab77d";

Bsl_TNLToken token_for(int port, const char* service = "PING_SERVICE") {
  Bsl_TNLToken t(RWCString("grid-a"), Bsl_TNLToken::LINE_SPEED_FAST, Bsl_TNLToken::SEC_TYPE_PLAIN,
                 Bsl_TNLToken::Token_Prop_None, false, RWCString("grid-default"), RWCString("127.0.0.1"), port, port);
  t.SetRequestedService(service);
  t.SetSourceIP("127.0.0.1");
  return t;
}

// ==== a token manager that requires a token and knows one valid text ====

struct Verdict : TokenValidationResult {
  std::string GetRequestingServerNodeName() const override { return "node-1"; }
  std::string GetHostingDomain() const override { return "domain-1"; }
  std::string GetUserName() const override { return "alice"; }
  std::string GetGroup() const override { return "radiology"; }
};

struct Manager {
  std::mutex m;
  std::string clientToken = kValidToken;   // what clients are given
  std::vector<std::string> validated;      // what the service was asked to validate
} g_manager;

struct StrictManager : TokenManagerInterface {
  bool IsConnAuthenticationFeatureEnabled() override { return true; }
  std::shared_ptr<const std::string> GetToken(const std::string&) override {
    std::lock_guard<std::mutex> g(g_manager.m);
    return std::make_shared<const std::string>(g_manager.clientToken);
  }
  bool IsTokenRequired(const TokenVerificationRequest&) override { return true; }
  TokenValidationResult* ValidateToken(const std::string& token) override {
    std::lock_guard<std::mutex> g(g_manager.m);
    g_manager.validated.push_back(token);
    return token == kValidToken ? new Verdict() : nullptr;
  }
};

TokenManagerInterface* make_strict(const char*, const char*) { return new StrictManager(); }

// A manager whose token parser throws on a text it cannot parse.
struct ThrowingManager : StrictManager {
  TokenValidationResult* ValidateToken(const std::string& token) override {
    if (token.rfind("signed:", 0) != 0) throw std::invalid_argument("cannot parse the token " + token);
    return StrictManager::ValidateToken(token);
  }
};

TokenManagerInterface* make_throwing(const char*, const char*) { return new ThrowingManager(); }

// "PING_REQ" with a value is answered "PING_RES" with the value plus one.
using conn_test::plus_one;

// One request through a connected connector: the reply's value, or -1.
int round_trip(Conn_Connector& c, unsigned v, long timeoutSeconds = 5) {
  {
    int st = -1;
    Conn_Form req(&c, CONN_OUTPUT, "PING_REQ", st);
    if (st != 0 || req.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, v, 0) != 0) return -1;
  }
  if (c.GetInputStream()) c.GetInputStream()->SetTimeOut(timeoutSeconds, 0);
  int st = -1;
  Conn_Form rep(&c, CONN_INPUT, "PING_RES", st);
  unsigned got = 0;
  int result = (st != 0 || rep.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, got) != 0)
                   ? -1
                   : static_cast<int>(got);
  if (c.GetInputStream()) c.GetInputStream()->UnsetTimeOut();
  return result;
}

// An honest client: connect, one round trip, disconnect.
bool honest_client_served(int port) {
  Conn_PlainConnector c(token_for(port));
  c.SetOneTimeConnection();
  if (c.Connect("PING_SERVICE", "CONNECT_") != 0) return false;
  int got = round_trip(c, 41);
  c.DisConnect();
  return got == 42;
}

// ==== the client's bytes, built piece by piece ====

// The 13-byte protocol exchange: id, byte order, element-header length.
std::string prologue(const char* id = "CONNECT_", char order = 'L', unsigned headerLength = 12) {
  std::string p(id, 8);
  p += order;
  unsigned char l[4];
  if (order == 'B') {
    l[0] = static_cast<unsigned char>(headerLength >> 24);
    l[1] = static_cast<unsigned char>(headerLength >> 16);
    l[2] = static_cast<unsigned char>(headerLength >> 8);
    l[3] = static_cast<unsigned char>(headerLength);
  } else {
    l[0] = static_cast<unsigned char>(headerLength);
    l[1] = static_cast<unsigned char>(headerLength >> 8);
    l[2] = static_cast<unsigned char>(headerLength >> 16);
    l[3] = static_cast<unsigned char>(headerLength >> 24);
  }
  p.append(reinterpret_cast<const char*>(l), 4);
  return p;
}

// The connect form; `securityToken` (when given) also rides in it.
std::string connect_form(const char* service, const std::string* securityToken = nullptr) {
  Conn_MemorySession s;
  {
    int st = -1;
    Conn_Form f(&s, CONN_OUTPUT, "CMD_CONN", st);
    EXPECT_EQ(0, st);
    f.GetWriter()->WriteStringValue(Conn_ElementConn_Service_Id, service, CONN_DATA_DONT_OWN, 0);
    if (securityToken)
      f.GetWriter()->WriteStringValueWithLength(Conn_ElementSECM_SecurityToken,
                                                const_cast<char*>(securityToken->data()),
                                                static_cast<unsigned>(securityToken->size()), CONN_DATA_DONT_OWN, 0);
  }
  return std::string(s.GetOutputData(), s.GetOutputLength());
}

// The client's session header with `token` (its security buffer included).
std::string header_form(Bsl_TNLToken token, const char* connVersion = "1.0.0.0",
                        const char* generalVersion = "1.0.0.0") {
  Conn_MemorySession s;
  Bsl_Version conn(connVersion), general(generalVersion);
  {
    int st = -1;
    Conn_SessionHeaderMsg h(&s, CONN_OUTPUT, &conn, &general, false, st);
    EXPECT_EQ(0, st);
    EXPECT_EQ(0, h.WriteToken(&token));
    EXPECT_EQ(0, h.FlushFormAndEndForm());
  }
  return std::string(s.GetOutputData(), s.GetOutputLength());
}

Bsl_TNLToken with_security(int port, const std::string* text) {
  Bsl_TNLToken t = token_for(port);
  if (text) t.SetSecurityBuffer(std::make_shared<const std::string>(*text));
  return t;
}

// A whole, well-formed client start carrying `securityToken` in its header.
std::string client_start(int port, const std::string* securityToken) {
  return prologue() + connect_form("PING_SERVICE") + prologue() + header_form(with_security(port, securityToken));
}

int connect_raw(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the service sends back within `ms` (until it closes or 13 bytes
// came): its protocol exchange when it accepted the client, "" when it
// closed the connection without answering.
std::string answer_of(int fd, int ms) {
  std::string got;
  Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  while (got.size() < 13) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    if (left <= 0) return got + "<time-out>";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) continue;
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.substr(0, got.size() < 8 ? got.size() : 8);
}

// Sends `bytes` as one client and returns the service's answer.
std::string send_start(int port, const std::string& bytes, int ms = 5000) {
  int fd = connect_raw(port);
  if (fd < 0) return "<no connection>";
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;   // the service may close before it read everything
    sent += static_cast<size_t>(n);
  }
  std::string a = answer_of(fd, ms);
  ::close(fd);
  return a;
}

struct HostileService : ::testing::Test {
  void SetUp() override {
    conn_connector::set_retry_pause_ms(50);
    Conn_TokenManagerHook::RegisterTokenManager(make_strict);
    Conn_Service::Options o;
    o.handshakeTimeoutMs = 1500;
    svc.reset(new Conn_Service(o));
    svc->RegisterHandler("PING_SERVICE", plus_one);
    svc->RegisterHandler("OTHER_SERVICE", plus_one);
    ASSERT_EQ(0, svc->Listen("127.0.0.1", 0));
    ASSERT_EQ(0, svc->Start());
    port = svc->GetPort();
  }
  void TearDown() override {
    svc->Stop();
    EXPECT_EQ(0, svc->GetActive());
    Conn_TokenManagerHook::RegisterTokenManager(nullptr);
    conn_connector::set_retry_pause_ms(2000);
  }
  std::unique_ptr<Conn_Service> svc;
  int port = 0;
};

}  // namespace

// ==== security tokens ====

// Each row is a token text a hostile client sends in its header's token
// element; none is the valid one, and each is refused before the service
// answers. The honest client is served after every one.
TEST_F(HostileService, ForgedTruncatedOverlongAndEmptyTokensAreRefused) {
  const std::string valid = kValidToken;
  struct Row { const char* what; std::string text; } rows[] = {
      {"forged", "signed:mallory:4f1c9e2ab77d"},
      {"truncated", valid.substr(0, valid.size() - 3)},
      {"valid with a tail", valid + "x"},
      {"valid, then a NUL and a tail", valid + std::string(1, '\0') + "evil"},
      {"empty", ""},
      {"over-long", std::string(200000, 'A')},
      {"valid text repeated", valid + valid},
  };
  ASSERT_EQ("CONNECT_", send_start(port, client_start(port, &valid)));   // the control: accepted
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ("", send_start(port, client_start(port, &r.text)));
    EXPECT_TRUE(honest_client_served(port));
  }
  // No token at all is refused as well.
  EXPECT_EQ("", send_start(port, client_start(port, nullptr)));
  // The service was asked about the token exactly as it was sent (never a
  // shortened text that happens to be valid).
  std::lock_guard<std::mutex> g(g_manager.m);
  bool sawNul = false;
  for (const std::string& t : g_manager.validated)
    if (t.size() == valid.size() + 5) sawNul = true;
  EXPECT_TRUE(sawNul) << "the token with a NUL reached the check shortened";
}

// A token sent out of its turn: in the connect message instead of the
// header, or in a second header after a header without one. Neither counts.
TEST_F(HostileService, ATokenOutOfItsTurnDoesNotCount) {
  const std::string valid = kValidToken;
  std::string early = prologue() + connect_form("PING_SERVICE", &valid) + prologue() +
                      header_form(with_security(port, nullptr));
  EXPECT_EQ("", send_start(port, early));
  EXPECT_TRUE(honest_client_served(port));
  std::string late = prologue() + connect_form("PING_SERVICE") + prologue() +
                     header_form(with_security(port, nullptr)) + prologue() +
                     header_form(with_security(port, &valid));
  EXPECT_EQ("", send_start(port, late));
  EXPECT_TRUE(honest_client_served(port));
}

// Connectors with a bad token from their manager: the connect returns (the
// refusal shows at the first reply, which fails within its time-out), and
// the same connector then connects with a good token and is served.
TEST_F(HostileService, ARefusedConnectorConnectsAgainWithAGoodToken) {
  Conn_PlainConnector c(token_for(port));
  c.SetOneTimeConnection();
  {
    std::lock_guard<std::mutex> g(g_manager.m);
    g_manager.clientToken = "signed:alice:000000000000";
  }
  ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
  auto t0 = Clock::now();
  EXPECT_EQ(-1, round_trip(c, 1, 3));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));   // the close is seen, not the time-out
  c.DisConnect();
  {
    std::lock_guard<std::mutex> g(g_manager.m);
    g_manager.clientToken = kValidToken;
  }
  ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
  EXPECT_EQ(8, round_trip(c, 7));
  c.DisConnect();
}

// Neither the valid nor a refused token text reaches the log, at the most
// detailed level, on either side.
TEST_F(HostileService, TokensNeverReachTheLog) {
  tls_test::TempDir dir;
  const std::string forged = "signed:mallory:9d8e7f6a5b4c";
  {
    tls_test::LogCapture log(dir.file("log.txt"));
    EXPECT_TRUE(honest_client_served(port));
    EXPECT_EQ("", send_start(port, client_start(port, &forged)));
    EXPECT_TRUE(honest_client_served(port));
    svc->Stop();   // every connection thread has logged what it logs
    std::string text = log.text();
    EXPECT_NE(std::string::npos, text.find("Security token from client is not valid")) << "the log was not captured";
    EXPECT_EQ(std::string::npos, text.find(kValidToken));
    EXPECT_EQ(std::string::npos, text.find(forged));
    EXPECT_EQ(std::string::npos, text.find("4f1c9e2ab77d"));
  }
}

// A service name is the peer's text: one with line breaks cannot forge
// lines of the service's log, and a very long one does not fill it. The
// refusals are still logged with the name's visible part.
TEST_F(HostileService, PeerTextCannotForgeOrFloodTheLog) {
  tls_test::TempDir dir;
  const std::string valid = kValidToken;
  const std::string forged = "1999-01-01 00:00:00.000 [1] L6 554 src/Conn/Conn_Service Conn_Service::handshake:1 "
                             "Conn_Service: 10.9.9.9 connected to <ADMIN>";
  const std::string names[] = {"NO_SUCH\n" + forged, "NO_SUCH\r\n" + forged, "LONG_" + std::string(60000, 'x')};
  std::string text;
  {
    tls_test::LogCapture log(dir.file("log.txt"));
    for (const std::string& name : names) {
      std::string bytes = prologue() + connect_form(name.c_str()) + prologue() + header_form(with_security(port, &valid));
      EXPECT_EQ("", send_start(port, bytes));
    }
    // The forged name in a refused token's line too.
    std::string forgedToken = "bad";
    EXPECT_EQ("", send_start(port, prologue() + connect_form(names[0].c_str()) + prologue() +
                                       header_form(with_security(port, &forgedToken))));
    EXPECT_TRUE(honest_client_served(port));
    svc->Stop();
    text = log.text();
  }
  EXPECT_NE(std::string::npos, text.find("unknown service <NO_SUCH")) << text.substr(0, 2000);
  EXPECT_NE(std::string::npos, text.find("is not valid, connection refused"));
  size_t lines = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    EXPECT_NE(0u, line.rfind("1999-01-01", 0)) << "a forged log line";
    EXPECT_LT(line.size(), 4096u) << line.substr(0, 200);
    at = end + 1;
    ++lines;
  }
  EXPECT_GT(lines, 4u);
}

// A token manager that throws on a token it cannot parse: the client is
// refused (the exception's text, which may hold the token, is not logged)
// and the service goes on.
TEST_F(HostileService, AManagerThatThrowsRefusesTheClient) {
  Conn_TokenManagerHook::RegisterTokenManager(make_throwing);
  tls_test::TempDir dir;
  const std::string garbage = "garbage-token-7f3a";
  std::string text;
  {
    tls_test::LogCapture log(dir.file("log.txt"));
    EXPECT_EQ("", send_start(port, client_start(port, &garbage)));
    EXPECT_TRUE(honest_client_served(port));
    svc->Stop();
    text = log.text();
  }
  EXPECT_NE(std::string::npos, text.find("the security token check of 127.0.0.1 failed with an exception")) << text.substr(0, 3000);
  EXPECT_EQ(std::string::npos, text.find(garbage));
}

// A handler that lets an exception out (a standard one whose text holds a
// line break, then one of another type): that client's connection is
// closed and logged, and the service goes on serving the next client.
TEST(HostileHandler, AnExceptionFromAHandlerEndsItsConnectionOnly) {
  Conn_Service svc;
  svc.RegisterHandler("PING_SERVICE", plus_one);
  svc.RegisterHandler("THROWING_SERVICE", [](Conn_RealSession& s, const Conn_ServiceConnection&) {
    unsigned v = 0;
    {
      int st = -1;
      Conn_Form req(&s, CONN_INPUT, "PING_REQ", st);
      if (st != 0 || req.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, v) != 0) return;
    }
    if (v == 1) throw std::runtime_error("bad request\nforged line");
    throw 7;
  });
  ASSERT_EQ(0, svc.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, svc.Start());
  tls_test::TempDir dir;
  std::string text;
  {
    tls_test::LogCapture log(dir.file("log.txt"));
    for (unsigned v : {1u, 2u}) {
      SCOPED_TRACE(v);
      Conn_PlainConnector c(token_for(svc.GetPort(), "THROWING_SERVICE"));
      c.SetOneTimeConnection();
      ASSERT_EQ(0, c.Connect("THROWING_SERVICE", "CONNECT_"));
      auto t0 = Clock::now();
      EXPECT_EQ(-1, round_trip(c, v, 5));
      EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4)) << "the connection was not closed";
      c.DisConnect();
      EXPECT_TRUE(honest_client_served(svc.GetPort()));
    }
    svc.Stop();
    text = log.text();
  }
  EXPECT_EQ(0, svc.GetActive());
  EXPECT_NE(std::string::npos,
            text.find("the handler of <THROWING_SERVICE> for 127.0.0.1 ended with an exception (bad request\\x0aforged "
                      "line), connection closed"))
      << text.substr(0, 3000);
  EXPECT_NE(std::string::npos,
            text.find("the handler of <THROWING_SERVICE> for 127.0.0.1 ended with an exception, connection closed"));
}

// ==== session starts the service does not speak ====

// Byte orders, element-header lengths and protocol ids the service does not
// speak, headers with another command, and a header cut short: each is
// dropped without an answer; well-formed starts sent in odd pieces are
// served. The next client gets through after each.
TEST_F(HostileService, StartsTheServiceDoesNotSpeakAreDropped) {
  const std::string valid = kValidToken;
  const std::string connect = connect_form("PING_SERVICE");
  const std::string header = header_form(with_security(port, &valid));
  struct Row { const char* what; std::string bytes; bool served; } rows[] = {
      {"unknown byte order", prologue("CONNECT_", 'X') + connect + prologue() + header, false},
      {"header length 13", prologue("CONNECT_", 'L', 13) + connect + prologue() + header, false},
      {"header length 0", prologue("CONNECT_", 'L', 0) + connect + prologue() + header, false},
      {"header length -1", prologue("CONNECT_", 'L', 0xFFFFFFFFu) + connect + prologue() + header, false},
      {"second exchange: unknown byte order", prologue() + connect + prologue("CONNECT_", 'Z') + header, false},
      {"second exchange: another id", prologue() + connect + prologue("CONNSSL_") + header, false},
      {"unknown protocol id", prologue("GET / HT") + connect + prologue() + header, false},
      {"a connect message instead of the header", prologue() + connect + prologue() + connect, false},
      {"the header without the connect message", prologue() + header, false},
      {"header cut in half", prologue() + connect + prologue() + header.substr(0, header.size() / 2), false},
      {"an unknown service", prologue() + connect_form("../../bin/sh") + prologue() + header, false},
      {"well-formed", prologue() + connect + prologue() + header, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto t0 = Clock::now();
    EXPECT_EQ(r.served ? "CONNECT_" : "", send_start(port, r.bytes));
    // Dropped at once or at the handshake deadline (1.5 s), never later.
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(3000));
    EXPECT_TRUE(honest_client_served(port));
  }
}

// A well-formed start sent one byte at a time is served; one that stops
// before its end is dropped at the deadline while another client is served
// meanwhile.
TEST_F(HostileService, OneByteAtATimeAndStalledStarts) {
  const std::string valid = kValidToken;
  const std::string bytes = client_start(port, &valid);
  int fd = connect_raw(port);
  ASSERT_GE(fd, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
  for (char c : bytes) ASSERT_EQ(1, ::send(fd, &c, 1, MSG_NOSIGNAL));
  EXPECT_EQ("CONNECT_", answer_of(fd, 3000));
  ::close(fd);

  fd = connect_raw(port);
  ASSERT_GE(fd, 0);
  std::string part = bytes.substr(0, bytes.size() - 60);   // within the token elements
  ASSERT_EQ(static_cast<ssize_t>(part.size()), ::send(fd, part.data(), part.size(), MSG_NOSIGNAL));
  EXPECT_TRUE(honest_client_served(port));   // while the stalled one is held
  auto t0 = Clock::now();
  EXPECT_EQ("", answer_of(fd, 5000));
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2500));
  ::close(fd);
  EXPECT_TRUE(honest_client_served(port));
}

// Versions the service has never heard of, or that are not versions at all,
// are taken as the peer's versions without harm.
TEST_F(HostileService, OddVersionTextsDoNotHarm) {
  const std::string valid = kValidToken;
  const char* versions[] = {"99.0.0.0", "garbage", "", "4294967296.1.2.3", "1.2.3.4.5.6.7.8.9"};
  for (const char* v : versions) {
    SCOPED_TRACE(v);
    Bsl_TNLToken t = with_security(port, &valid);
    // Built directly, so the raw text travels (not a version printed back).
    Conn_MemorySession s;
    {
      int st = -1;
      Conn_Form f(&s, CONN_OUTPUT, "CONN_SESSION_HDR", st);
      ASSERT_EQ(0, st);
      Conn_FormWriter* w = f.GetWriter();
      w->WriteStringValue(Conn_ElementConn_Conn_Version, v, CONN_DATA_DONT_OWN, 0);
      w->WriteStringValue(Conn_ElementConn_General_Version, v, CONN_DATA_DONT_OWN, 0);
      w->WriteBoolValue(Conn_ElementConn_IsMultiSocket, false, 0);
    }
    std::string versionsOnly(s.GetOutputData(), s.GetOutputLength());
    std::string full = header_form(t);
    // Our elements up to the multi-socket flag, then the token elements of
    // a real header (it ends with the token and the end element).
    size_t cut = full.find("grid-a");
    ASSERT_NE(std::string::npos, cut);
    std::string bytes = prologue() + connect_form("PING_SERVICE") + prologue() +
                        versionsOnly.substr(0, versionsOnly.size() - 12) + full.substr(cut - 12);
    EXPECT_EQ("CONNECT_", send_start(port, bytes));
    EXPECT_TRUE(honest_client_served(port));
  }
}

// ==== a service that accepts and then says nothing ====

namespace {

// A listener that accepts and then reads and never answers, or closes
// once it has `closeAfter` bytes.
struct MuteService {
  explicit MuteService(size_t closeAfter_ = 0, std::string reply_ = std::string())
      : closeAfter(closeAfter_), reply(std::move(reply_)) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0) std::abort();
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this] { run(); });
  }
  ~MuteService() {
    stop = true;
    thread.join();
    for (int c : clients) ::close(c);
    ::close(fd);
  }
  void run() {
    std::vector<size_t> got;
    while (!stop) {
      std::vector<pollfd> ps{{fd, POLLIN, 0}};
      for (int c : clients) ps.push_back({c, POLLIN, 0});
      if (::poll(ps.data(), ps.size(), 50) <= 0) continue;
      if (ps[0].revents & POLLIN) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          clients.push_back(c);
          got.push_back(0);
        }
      }
      for (size_t i = 1; i < ps.size(); ++i) {
        if (!(ps[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = ::recv(ps[i].fd, buf, sizeof buf, 0);
        if (n > 0) {
          if (got[i - 1] == 0 && !reply.empty()) ::send(ps[i].fd, reply.data(), reply.size(), MSG_NOSIGNAL);
          got[i - 1] += static_cast<size_t>(n);
        }
        if (closeAfter && got[i - 1] >= closeAfter && clients[i - 1] >= 0) ::shutdown(clients[i - 1], SHUT_RDWR);
      }
    }
  }
  int fd = -1, port = 0;
  size_t closeAfter;
  std::string reply;
  std::atomic<bool> stop{false};
  std::vector<int> clients;
  std::thread thread;
};

}  // namespace

// The plain client's connect only sends; the first reply then fails with
// its time-out against a mute service, and at once against one that closes.
TEST(HostileClient, AMuteOrClosingServiceFailsTheFirstReplyInTime) {
  for (size_t closeAfter : {size_t(0), size_t(10)}) {
    SCOPED_TRACE(closeAfter);
    MuteService mute(closeAfter);
    Conn_PlainConnector c(token_for(mute.port));
    c.SetOneTimeConnection();
    int rc = c.Connect("PING_SERVICE", "CONNECT_");
    if (rc != 0) {
      EXPECT_NE(0u, closeAfter);   // only the closing one may fail the connect itself
      continue;
    }
    auto t0 = Clock::now();
    EXPECT_EQ(-1, round_trip(c, 1, 1));
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2500));
    c.DisConnect();
  }
}

// A hostile service answers the handshake with what the client does not
// speak: the first reply fails within its time-out (a length it cannot
// hold is refused, not allocated), and the connector is then served by a
// real service.
TEST(HostileClient, AnswersTheClientDoesNotSpeak) {
  Bsl_Version v(1, 0, 0, 0);
  Conn_MemorySession s;
  {
    int st = -1;
    Conn_SessionHeaderMsg h(&s, CONN_OUTPUT, &v, &v, false, st);
    EXPECT_EQ(0, h.FlushFormAndEndForm());
  }
  const std::string header(s.GetOutputData(), s.GetOutputLength());
  std::string huge = header;
  const unsigned big = 0xFFFFFFF0u;
  unsigned name = 0;
  std::memcpy(&name, &huge[2 * 12 + 16 + 4], 4);
  ASSERT_EQ(Conn_ElementConn_Conn_Version, name);   // the element after the start and the command
  std::memcpy(&huge[2 * 12 + 16], &big, 4);         // its length
  struct Row { const char* what; std::string reply; } rows[] = {
      {"unknown byte order", prologue("CONNECT_", 'X') + header},
      {"another protocol id", prologue("HTTP/1.1") + header},
      {"a connect message for a header", prologue() + connect_form("PING_SERVICE")},
      {"a version length of 4 GB", prologue() + huge.substr(0, 2 * 12 + 16 + 12)},
      {"half an exchange", prologue().substr(0, 6)},
  };
  Conn_Service real;
  real.RegisterHandler("PING_SERVICE", plus_one);
  ASSERT_EQ(0, real.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, real.Start());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    MuteService hostile(0, r.reply);
    Conn_PlainConnector c(token_for(hostile.port));
    c.SetOneTimeConnection();
    ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
    auto t0 = Clock::now();
    EXPECT_EQ(-1, round_trip(c, 1, 1));
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2500));
    c.DisConnect();
    EXPECT_TRUE(honest_client_served(real.GetPort()));
  }
  real.Stop();
}

// The TLS and the direct secured client against a listener that accepts
// and never answers their handshake: the connect gives up by itself within
// its bound, names the cause, and the same connector is then served by a
// real service.
TEST(HostileClient, ATlsConnectToAMuteServiceGivesUp) {
  tls_test::TempDir dir;
  tls_test::Pki pki(dir.path());
  Conn_SSL_Context::close();
  Conn_SSL_Context::instance()->load_trusted_ca(pki.path("ca.pem").c_str());
  Conn_SSL_Connector::SetDefaultHandshakeTimeoutMs(1000);
  struct Restore {
    ~Restore() { Conn_SSL_Connector::SetDefaultHandshakeTimeoutMs(Conn_SSL_Connector::kDefaultHandshakeTimeoutMs); }
  } restore;
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct secured" : "TLS");
    std::unique_ptr<MuteService> mute(new MuteService());
    Bsl_TNLToken t = token_for(mute->port);
    t.SetSecurityType(Bsl_TNLToken::SEC_TYPE_SECURED);
    std::unique_ptr<Conn_Connector> c;
    if (direct) c.reset(new Conn_DirectSecuredConnector(t));
    else c.reset(new Conn_ConnectorT<Conn_SSL_Stream, Conn_SSL_Connector>(t));
    c->SetOneTimeConnection();
    std::atomic<int> result{99};
    std::atomic<bool> done{false};
    std::string logText;
    auto t0 = Clock::now();
    {
      tls_test::LogCapture log(dir.file(direct ? "direct.txt" : "tls.txt"));
      std::thread client([&] {
        result = c->Connect("PING_SERVICE", "CONNECT_");
        done = true;
      });
      while (!done && Clock::now() - t0 < std::chrono::seconds(8))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Whatever happened, the mute side closes so that the client ends.
      mute.reset();
      client.join();
      logText = log.text();
    }
    auto spent = Clock::now() - t0;
    EXPECT_LT(spent, std::chrono::seconds(8)) << "the connect waited for the handshake until the peer closed";
    EXPECT_GE(spent, std::chrono::milliseconds(900));
    EXPECT_EQ(-1, result.load());
    EXPECT_NE(std::string::npos, logText.find("the handshake did not complete in time")) << logText;

    // The same connector against a real TLS service.
    Conn_Service svc;
    svc.RegisterHandler("PING_SERVICE", plus_one);
    ASSERT_EQ(0, svc.SetCertificate(pki.path("server_chain.pem").c_str(), pki.path("server.key").c_str()));
    ASSERT_EQ(0, svc.Listen("127.0.0.1", 0));
    ASSERT_EQ(0, svc.ListenSecured("127.0.0.1", 0));
    ASSERT_EQ(0, svc.Start());
    Bsl_TNLToken real = token_for(direct ? svc.GetPort() : svc.GetSecuredPort());
    real.SetSecurityType(Bsl_TNLToken::SEC_TYPE_SECURED);
    if (direct) c.reset(new Conn_DirectSecuredConnector(real));
    else c.reset(new Conn_ConnectorT<Conn_SSL_Stream, Conn_SSL_Connector>(real));
    ASSERT_EQ(0, c->Connect("PING_SERVICE", "CONNECT_"));
    EXPECT_EQ(6, round_trip(*c, 5));
    c->DisConnect();
    svc.Stop();
  }
  Conn_SSL_Context::close();
}

// With its attempts bounded, a TLS connect to a port nobody listens on still
// fails at once and names the refusal (not a time-out).
TEST(HostileClient, ATlsConnectToAClosedPortNamesTheRefusal) {
  const int port = conn_test::closed_port();
  ASSERT_GT(port, 0);
  tls_test::TempDir dir;
  Bsl_TNLToken t = token_for(port);
  t.SetSecurityType(Bsl_TNLToken::SEC_TYPE_SECURED);
  Conn_ConnectorT<Conn_SSL_Stream, Conn_SSL_Connector> c(t);
  c.SetOneTimeConnection();
  std::string text;
  auto t0 = Clock::now();
  {
    tls_test::LogCapture log(dir.file("log.txt"));
    EXPECT_EQ(-1, c.Connect("PING_SERVICE", "CONNECT_"));
    text = log.text();
  }
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  EXPECT_NE(std::string::npos, text.find("Connection refused")) << text;
  EXPECT_EQ(0, c.IsConnected());
}

// ==== the connector factory's routing tables ====

// Names that look like paths, commands or nothing at all are only keys:
// they route nothing else, and a very long name is fine.
TEST(HostileFactory, OddNamesAreOnlyKeys) {
  Conn_ConnectorFactory& f = Conn_ConnectorFactory::Instance();
  const std::string longName(100000, 'n');
  const char* odd[] = {"../../etc/passwd", "viewer; rm -rf /", "$(reboot)", "", "view\ner", "%s%s%s%n"};
  for (const char* name : odd) f.AddToConnSslOptOutTable(name, 1);
  f.AddToConnSslOptOutTable(RWCString(longName.c_str()), 1);
  auto kind = [&](const char* service) {
    Bsl_TNLToken t = token_for(1);
    t.SetProperties(t.GetProperties() | Bsl_TNLToken::Token_Prop_DirectSecured);
    std::unique_ptr<Conn_Connector> c(f.GetConnector(t, service));
    if (!c) return std::string("none");
    return std::string(dynamic_cast<Conn_DirectSecuredConnector*>(c.get()) ? "connssl" : "plain");
  };
  for (const char* name : odd) EXPECT_EQ("plain", kind(name)) << name;
  EXPECT_EQ("plain", kind(longName.c_str()));
  // Their neighbours are not caught by them.
  EXPECT_EQ("connssl", kind("viewer"));
  EXPECT_EQ("connssl", kind("../../etc"));
  EXPECT_EQ("connssl", kind(std::string(longName, 0, longName.size() - 1).c_str()));
}

// Operators change the tables while connectors are made: every connector is
// routed by the table as it was before or after a change, never by a table
// caught in the middle of one (an entry re-added with the same value is
// never missing), and nothing crashes while the tables grow.
TEST(HostileFactory, TablesChangedWhileConnectorsAreMade) {
  Conn_ConnectorFactory& f = Conn_ConnectorFactory::Instance();
  std::atomic<bool> stop{false};
  std::atomic<long> misrouted{0}, made{0};
  std::vector<std::thread> makers;
  for (int i = 0; i < 4; ++i)
    makers.emplace_back([&] {
      while (!stop) {
        // "webload" opts out of connssl throughout.
        Bsl_TNLToken t = token_for(1);
        t.SetProperties(t.GetProperties() | Bsl_TNLToken::Token_Prop_DirectSecured);
        std::unique_ptr<Conn_Connector> c(f.GetConnector(t, "webload"));
        if (!c || dynamic_cast<Conn_DirectSecuredConnector*>(c.get())) ++misrouted;
        ++made;
      }
    });
  auto t0 = Clock::now();
  int changes = 0;
  for (int i = 0; i < 20000 && Clock::now() - t0 < std::chrono::seconds(3); ++i, ++changes) {
    f.AddToConnSslOptOutTable("webload", 1);   // the same value again
    // New names make the tables grow (and rehash) under the lookups.
    f.AddToConnSslOptOutTable(RWCString(("svc-" + std::to_string(i)).c_str()), 1);
    f.AddToDeIdentifyTable(RWCString(("svc-" + std::to_string(i)).c_str()), 1);
    f.SetDefaultGridname(RWCString(i % 2 ? "grid-with-a-rather-long-name-for-the-heap" : "g"));
    f.SetLocalHostIP(RWCString(i % 2 ? "127.0.0.1" : "::1-with-a-long-text-for-the-heap"));
  }
  stop = true;
  for (auto& t : makers) t.join();
  EXPECT_GT(made.load(), 0);
  EXPECT_GT(changes, 100);   // the changes were not starved by the lookups
  EXPECT_EQ(0, misrouted.load());
}

// ==== the synchronous connector against a refusing service ====

// Retries against a port nobody listens on are bounded (three attempts,
// a pause after each) and sleep rather than spin; the connector connects
// once the service is there.
TEST(HostileSync, RetriesAreBoundedAndDoNotSpin) {
  const int port = conn_test::closed_port();
  ASSERT_GT(port, 0);
  conn_connector::set_retry_pause_ms(300);
  Conn_SyncConnector sync;
  sync.m_service = "PING_SERVICE";
  ASSERT_EQ(1, sync.InitConn("127.0.0.1", port, "plain", "PING_SERVICE", Bsl_TNLToken::Token_Prop_None, 1));
  rusage before{}, after{};
  ::getrusage(RUSAGE_THREAD, &before);
  auto t0 = Clock::now();
  EXPECT_EQ(0, sync.Connect());
  auto spent = Clock::now() - t0;
  ::getrusage(RUSAGE_THREAD, &after);
  EXPECT_GE(spent, std::chrono::milliseconds(850));
  EXPECT_LT(spent, std::chrono::milliseconds(3000));
  double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) + (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
               ((after.ru_utime.tv_usec - before.ru_utime.tv_usec) + (after.ru_stime.tv_usec - before.ru_stime.tv_usec)) / 1e6;
  EXPECT_LT(cpu, 0.3) << "the retries spin";
  conn_connector::set_retry_pause_ms(2000);
}

namespace {

class SyncParams : public ConnHelper_Params {
public:
  SyncParams() : ConnHelper_Params(RWCString("alice"), RWCString("viewer")) {}
  const char* GetCommandId() override { return "PING_REQ"; }
  const char* GetResponseCommandId() override { return "PING_RES"; }
  int GetMethodId() override { return 2300017; }
};

long sync_exchange(Conn_SyncConnector& sync, SyncParams& params, unsigned v) {
  Conn_Helper h("exchange", &sync, &sync.m_connector, &params, true, true);
  if (!h.IsValid() || h.GetOutMsg()->GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, v, 0) != 0 ||
      h.GetResponseHeaders(2, 0) != 0)
    return -1;
  unsigned r = 0;
  return h.GetInMsg()->GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, r) == 0 ? r : -1;
}

}  // namespace

// A service that vanishes in the middle of a transaction: the next exchange
// fails at once (not at its time-out), reconnecting to the gone service is
// bounded, and once the service is back on its port the same synchronous
// connector is served again.
TEST(HostileSync, AServiceThatVanishesAndComesBack) {
  conn_connector::set_retry_pause_ms(100);
  std::unique_ptr<Conn_Service> svc(new Conn_Service());
  svc->RegisterHandler("PING_SERVICE", plus_one);
  ASSERT_EQ(0, svc->Listen("127.0.0.1", 0));
  ASSERT_EQ(0, svc->Start());
  const int port = svc->GetPort();
  Conn_SyncConnector sync;
  sync.m_service = "PING_SERVICE";
  SyncParams params;
  ASSERT_EQ(1, sync.InitConn("127.0.0.1", port, "plain", "PING_SERVICE", Bsl_TNLToken::Token_Prop_None, 1));
  ASSERT_EQ(1, sync.StartTransaction());
  EXPECT_EQ(2, sync_exchange(sync, params, 1));
  svc->Stop();
  svc.reset();
  auto t0 = Clock::now();
  EXPECT_EQ(-1, sync_exchange(sync, params, 2));   // the old connection is gone
  EXPECT_EQ(-1, sync_exchange(sync, params, 3));   // and nobody listens now
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_EQ(1, sync.EndTransaction());
  svc.reset(new Conn_Service());
  svc->RegisterHandler("PING_SERVICE", plus_one);
  ASSERT_EQ(0, svc->Listen("127.0.0.1", port));
  ASSERT_EQ(0, svc->Start());
  EXPECT_EQ(5, sync_exchange(sync, params, 4));
  svc->Stop();
  conn_connector::set_retry_pause_ms(2000);
}
