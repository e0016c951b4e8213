// The connection handshake end to end: the client connectors against the
// service framework (and against a raw peer that records the bytes).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ace/INET_Addr.h>

#include "Bsl/Context_Interface.h"
#include "Conn/Conn_ConnectMsg.h"
#include "Conn/Conn_ConnectorT.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_MemorySession.h"
#include "Conn/Conn_Pipe.h"
#include "Conn/Conn_Service.h"
#include "Conn/Conn_SessionHeaderMsg.h"
#include "Conn/Conn_TokenManagerHook.h"
#include "support/PlusOneService.h"

namespace {

// The session id, source address and grid name set here are the values the wire test later looks
// for in the session header. The port is passed twice, so both port fields of the token name the
// same listener.
Bsl_TNLToken token_for(int port, const char* service = "PING_SERVICE") {
  Bsl_TNLToken t(RWCString("grid-a"), Bsl_TNLToken::LINE_SPEED_FAST, Bsl_TNLToken::SEC_TYPE_PLAIN,
                 Bsl_TNLToken::Token_Prop_None, false, RWCString("grid-default"), RWCString("127.0.0.1"), port, port);
  t.SetRequestedService(service);
  t.SetSourceIP("10.1.2.3");
  t.SetSessionID(4242);
  return t;
}

// Echo: every request form is answered with "ECHO_RES" carrying the
// request's value plus one.
void echo_handler(Conn_RealSession& s, const Conn_ServiceConnection&) {
  // The loop has no exit of its own. It ends when a request form cannot be opened or its value
  // cannot be read, which is also what happens once the client has disconnected. The inner braces
  // destroy the request form before the reply form is opened on the same session.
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

// Returns the number in the reply, or -1 for any failure on either leg. The result is an int, so
// callers keep their values small; the load test goes no higher than 199 * 1000 + 99 = 199099.
int round_trip(Conn_Connector& c, unsigned v) {
  {
    int st = -1;
    Conn_Form req(&c, CONN_OUTPUT, "PING_REQ", st);
    if (st != 0 || req.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, v, 0) != 0) return -1;
  }
  // The request form has already been destroyed here, so the connector is never used by an output
  // form and an input form at once.
  int st = -1;
  Conn_Form rep(&c, CONN_INPUT, "PING_RES", st);
  unsigned got = 0;
  if (st != 0 || rep.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, got) != 0) return -1;
  return static_cast<int>(got);
}

// Gives each test a running echo service on a port picked by the system, which tests read back
// with svc.GetPort(). The retry pause and the token manager are process-wide, so TearDown puts
// them back; gtest runs it even when an ASSERT has ended the test body early.
struct ServiceFixture : ::testing::Test {
  void SetUp() override {
    conn_connector::set_retry_pause_ms(50);
    // The handler is in place before Listen and Start, so no client can arrive while the service
    // name is still unknown.
    svc.RegisterHandler("PING_SERVICE", echo_handler);
    ASSERT_EQ(0, svc.Listen("127.0.0.1", 0));
    ASSERT_EQ(0, svc.Start());
  }
  void TearDown() override {
    // The service is stopped before the shared settings change, so its sessions do not see the
    // token manager vanish halfway through a test.
    svc.Stop();
    conn_connector::set_retry_pause_ms(2000);
    Conn_TokenManagerHook::RegisterTokenManager(nullptr);
  }
  Conn_Service svc;
};

// One element of a form as seen on the wire (12-byte headers, 'L').
struct WireElement {
  unsigned name, type;
  std::string payload;
};

// Splits `bytes` from `at` into the elements of one form.
std::vector<WireElement> parse_form(const std::string& bytes, size_t& at) {
  std::vector<WireElement> out;
  // Stops at the end-of-message element, which is kept in the result, and leaves `at` on the first
  // byte after it. The caller can then check the next prologue or form from there. Input that runs
  // out simply yields fewer elements.
  while (at + 12 <= bytes.size()) {
    const unsigned char* h = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    // Length, name and type are assembled low byte first, so 0c 00 00 00 gives 12. The top byte is
    // cast to unsigned because shifting it as an int could reach the sign bit. The last two header
    // bytes are not looked at.
    unsigned len = h[0] | h[1] << 8 | h[2] << 16 | static_cast<unsigned>(h[3]) << 24;
    WireElement e{h[4] | h[5] << 8 | h[6] << 16 | static_cast<unsigned>(h[7]) << 24,
                  static_cast<unsigned>(h[8] | h[9] << 8), std::string()};
    at += 12;
    // A payload that is cut short is dropped, with `at` left just past its header, so a truncated
    // capture fails the caller's size and position checks.
    if (at + len > bytes.size()) break;
    e.payload = bytes.substr(at, len);
    at += len;
    out.push_back(e);
    if (e.type == CONN_ELEMENTTYPE_END_MESSAGE) break;
  }
  return out;
}

}  // namespace

TEST(ConnConnector, ConnectPutsTheHandshakeOnTheWire) {
  Conn_Sock_Acceptor acceptor;
  // Port 0 lets the system choose a free port; get_local_addr then tells which one the connector
  // has to use.
  ASSERT_EQ(0, acceptor.open(ACE_INET_Addr(static_cast<u_short>(0), "127.0.0.1"), 1, AF_INET, 4, 0));
  ACE_INET_Addr bound;
  acceptor.get_local_addr(bound);
  std::string wire;
  // The raw peer only records and never answers, so a successful Connect here proves that the
  // client does not wait for a reply. The accept timeout of 10 seconds keeps join from hanging if
  // no client arrives.
  std::thread peer([&] {
    ACE_SOCK_Stream s;
    ACE_Time_Value t(10);
    if (acceptor.accept(s, nullptr, &t) != 0) return;
    char buf[4096];
    for (;;) {
      pollfd p{s.get_handle(), POLLIN, 0};
      // The connector stays open until after the join, so it is one second of silence that
      // normally ends the recording, not a close.
      if (::poll(&p, 1, 1000) <= 0) break;
      ssize_t n = ::recv(s.get_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      wire.append(buf, static_cast<size_t>(n));
    }
    s.close();
  });
  Conn_PlainConnector c(token_for(bound.get_port_number()));
  c.SetOneTimeConnection();
  ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
  EXPECT_FALSE(c.IsSecmTokenSent());   // no token manager
  // `wire` is filled by the peer thread without a lock, so it may be read only after this join.
  peer.join();
  c.DisConnect();

  // The length is given because the text contains zero bytes that would otherwise end it: 8 for
  // CONNECT_, 1 for L and 4 for the number make 13.
  const std::string prologue("CONNECT_L\x0c\0\0\0", 13);
  // Two prologues of 13 bytes make 26, so anything longer also holds form data, and the substr
  // calls below stay in range.
  ASSERT_GT(wire.size(), 26u);
  EXPECT_EQ(prologue, wire.substr(0, 13));
  size_t at = 13;
  std::vector<WireElement> connect = parse_form(wire, at);
  ASSERT_EQ(4u, connect.size());
  EXPECT_EQ(5540001u, connect[0].name);
  EXPECT_EQ("CMD_CONN", connect[1].payload);
  EXPECT_EQ(5540018u, connect[2].name);
  EXPECT_EQ("PING_SERVICE", connect[2].payload);
  EXPECT_EQ(5540002u, connect[3].name);
  // parse_form left `at` just behind the connect form, where a second, identical prologue must
  // introduce the session header.
  EXPECT_EQ(prologue, wire.substr(at, 13));
  at += 13;
  std::vector<WireElement> header = parse_form(wire, at);
  EXPECT_EQ(wire.size(), at);   // nothing else follows
  std::vector<unsigned> names;
  for (const WireElement& e : header) names.push_back(e.name);
  EXPECT_EQ((std::vector<unsigned>{5540001, 5540006, 5540016, 5540015, 5540041, 5740002, 5740003, 5740004, 5740005,
                                   5740006, 5740007, 5740008, 5740018, 5740019, 5740020, 5540002}),
            names);
  ASSERT_EQ(16u, header.size());
  EXPECT_EQ("CONN_SESSION_HDR", header[1].payload);
  EXPECT_EQ("1.0.0.0", header[2].payload);
  EXPECT_EQ(std::string(1, '\0'), header[4].payload);   // not multi-socket
  EXPECT_EQ("grid-a", header[5].payload);
  EXPECT_EQ("10.1.2.3", header[10].payload);
  EXPECT_EQ("PING_SERVICE", header[11].payload);
  // 4242 is 0x1092, which goes out low byte first as 92 10 00 00.
  EXPECT_EQ(std::string("\x92\x10\0\0", 4), header[12].payload);   // 4242
}

TEST_F(ServiceFixture, RequestsAndRepliesAfterTheHandshake) {
  Conn_PlainConnector c(token_for(svc.GetPort()));
  ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
  EXPECT_EQ(8, round_trip(c, 7));      // the first reader consumed the service's header
  EXPECT_EQ(101, round_trip(c, 100));  // later readers read none
  ASSERT_NE(nullptr, c.GetPeerConnVersion());
  EXPECT_EQ(Bsl_Version(1, 0, 0, 0), *c.GetPeerConnVersion());
  EXPECT_EQ(0, c.DisConnect());
  EXPECT_EQ(0, c.IsConnected());
}

TEST_F(ServiceFixture, UnknownServiceIsRefused) {
  Conn_PlainConnector c(token_for(svc.GetPort(), "NO_SUCH"));
  ASSERT_EQ(0, c.Connect("NO_SUCH", "CONNECT_"));   // the refusal shows at the first reply
  EXPECT_EQ(-1, round_trip(c, 1));
  c.DisConnect();
  EXPECT_GE(svc.GetRefused(), 1);
}

TEST_F(ServiceFixture, GarbageAndSilenceAreDroppedWithoutDisturbingOthers) {
  Conn_Service::Options o;
  // A short handshake limit lets the silent client be dropped well within the 5 second wait below.
  o.handshakeTimeoutMs = 300;
  Conn_Service quick(o);
  quick.RegisterHandler("PING_SERVICE", echo_handler);
  ASSERT_EQ(0, quick.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, quick.Start());
  ACE_INET_Addr target(quick.GetPort(), "127.0.0.1");
  ACE_SOCK_Connector raw;
  ACE_SOCK_Stream silent, garbage;
  ACE_Time_Value t(5);
  ASSERT_EQ(0, raw.connect(silent, target, &t));
  ASSERT_EQ(0, raw.connect(garbage, target, &t));
  garbage.send_n("GET / HTTP/1.0\r\n\r\n", 18);
  // The good client connects while both bad ones are still open on the client side, which shows
  // that they do not hold up the service.
  Conn_PlainConnector c(token_for(quick.GetPort()));
  ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
  EXPECT_EQ(2, round_trip(c, 1));
  // Both bad clients are closed by the service (an orderly close, or a
  // reset when their bytes were left unread), not left waiting.
  for (ACE_SOCK_Stream* s : {&silent, &garbage}) {
    char byte;
    ACE_Time_Value wait(5);
    // Cleared so that an ECONNRESET left by an earlier call cannot pass for the result of this
    // read. A read that times out also returns -1, but with a different errno, and fails the
    // check.
    errno = 0;
    ssize_t rc = s->recv_n(&byte, 1, &wait);
    EXPECT_TRUE(rc == 0 || (rc == -1 && errno == ECONNRESET)) << rc << " " << errno;
  }
  silent.close();
  garbage.close();
  c.DisConnect();
  quick.Stop();
  EXPECT_EQ(0, quick.GetActive());
}

TEST(ConnConnector, RetryPolicy) {
  // A port nobody listens on.
  const int port = conn_test::closed_port();
  ASSERT_GT(port, 0);
  // Counts the error callbacks. The listener is a local object registered with a process-wide
  // interface, so it has to be unregistered before this test returns.
  struct Counting : Conn_Interface_Listener {
    int connects = 0;
    void OnConnectError() override { ++connects; }
  } events;
  Conn_Interface::GetInterface()->SetListener(&events);
  {
    Conn_PlainConnector once(token_for(port));
    once.SetOneTimeConnection();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, once.Connect());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));   // no pause in one-time mode
    EXPECT_EQ(0, once.IsConnected());
  }
  {
    // The real policy: three attempts, each followed by the 2 s pause.
    conn_connector::set_retry_pause_ms(2000);
    Conn_PlainConnector thrice(token_for(port));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, thrice.Connect());
    // Three pauses of 2000 ms make 6000 ms; the bound leaves 100 ms for timer inaccuracy.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(5900));
  }
  Conn_Interface::GetInterface()->SetListener(nullptr);
  // The callback comes once per failed Connect call, not per attempt: one for the single try and
  // one for the three tries together.
  EXPECT_EQ(2, events.connects);
  // No descriptor leaked by the failed attempts: a new socket gets a low number.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // POSIX hands out the lowest free descriptor, so sockets left open by failed attempts would push
  // this number up.
  EXPECT_LT(probe, 64);
  ::close(probe);
}

TEST_F(ServiceFixture, SelectValidateAndHasMoreData) {
  Conn_PlainConnector c(token_for(svc.GetPort()));
  // Validate succeeds on a connector that has not connected yet, and it does not open a connection
  // by itself.
  EXPECT_EQ(0, c.Validate());
  EXPECT_EQ(0, c.IsConnected());
  ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
  EXPECT_EQ(0u, c.hasMoreData());
  EXPECT_FALSE(c.isSecured());
  // The service's prologue and header are waiting after the connect.
  EXPECT_EQ(-1, c.Select());
  // This exchange consumes the waiting prologue and header along with the reply, so the next
  // Select has nothing to report and runs into its timeout.
  EXPECT_EQ(2, round_trip(c, 1));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(0, c.Select());   // nothing more: one second
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  c.DisConnect();
}

namespace {

// A token manager whose answers the test sets.
struct FakeVerdict : TokenValidationResult {
  std::string user, group, server, domain;
  std::string GetRequestingServerNodeName() const override { return server; }
  std::string GetHostingDomain() const override { return domain; }
  std::string GetUserName() const override { return user; }
  std::string GetGroup() const override { return group; }
};

// Shared by the client and service ends, which live in one process. The flags are atomic because
// service threads may read them while a test sets them. The strings are plain, so they must change
// only while no service is running, as in the status test.
struct FakeManagerConfig {
  std::atomic<bool> required{false};
  std::atomic<bool> giveToken{false};
  std::string validToken = "signed:alice";
  std::string user = "alice", group = "radiology";
} g_fake;

struct FakeManager : TokenManagerInterface {
  bool IsConnAuthenticationFeatureEnabled() override { return true; }
  std::shared_ptr<const std::string> GetToken(const std::string&) override {
    // A null pointer means that the client has no token to send.
    return g_fake.giveToken ? std::make_shared<const std::string>(g_fake.validToken) : nullptr;
  }
  // A request without a peer address is never reported as needing a token, so the refusal of a
  // session with no address has to come from the check itself, not from this answer.
  bool IsTokenRequired(const TokenVerificationRequest& r) override { return g_fake.required && !r.peerIP.empty(); }
  TokenValidationResult* ValidateToken(const std::string& token) override {
    // A null result marks the token as rejected; an accepted one yields a new verdict carrying the
    // configured user and group.
    if (token != g_fake.validToken) return nullptr;
    FakeVerdict* v = new FakeVerdict();
    v->user = g_fake.user;
    v->group = g_fake.group;
    return v;
  }
};

TokenManagerInterface* make_fake(const char*, const char*) { return new FakeManager(); }
TokenManagerInterface* make_none(const char*, const char*) { return nullptr; }

}  // namespace

TEST_F(ServiceFixture, SecurityTokenDecidesTheConnection) {
  Conn_TokenManagerHook::RegisterTokenManager(make_fake);
  struct Case { bool required, give; bool served; } cases[] = {
      {false, false, true},   // not required
      {true, true, true},     // required and valid
      {true, false, false},   // required, not sent
  };
  for (const Case& k : cases) {
    // Both flags are set before the connector exists, so the client's choice to send a token and
    // the service's check see the same case.
    g_fake.required = k.required;
    g_fake.giveToken = k.give;
    Conn_PlainConnector c(token_for(svc.GetPort()));
    // Connect succeeds even in the case that is refused; the client learns of the refusal only
    // when the exchange below returns -1.
    ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
    EXPECT_EQ(k.give, c.IsSecmTokenSent());
    EXPECT_EQ(k.served ? 2 : -1, round_trip(c, 1)) << k.required << k.give;
    c.DisConnect();
    EXPECT_FALSE(c.IsSecmTokenSent());
  }
}

// The service-side check alone, on a session whose token the test sets.
struct CheckedSession : Conn_PlainConnector {
  // The port is a placeholder, since this session is never connected. That is why the peer address
  // has to come from the override below.
  CheckedSession() : Conn_PlainConnector(token_for(1)) {}
  char* GetPeerIP() override { return peer; }
  char* peer = const_cast<char*>("127.0.0.1");
};

TEST(ConnTokenCheck, VerificationStatuses) {
  Conn_TokenManagerHook::RegisterTokenManager(make_fake);
  Context_Interface* ctx = Context_ContextFactory::getCTX(nullptr);
  // A valid token passes even when the verdict names no user or group; only the recorded status
  // differs, 7 against 31. A missing token and a forged one both fail but stay distinguishable as
  // 1 and 5.
  struct Case { bool required; const char* token; const char* user; const char* group; int status; bool ok; } cases[] = {
      {false, nullptr, "", "", 0, true},
      {true, nullptr, "", "", 1, false},
      {true, "forged", "", "", 5, false},
      {true, "signed:alice", "", "", 7, true},
      {true, "signed:alice", "alice", "radiology", 31, true},
  };
  for (const Case& k : cases) {
    g_fake.required = k.required;
    g_fake.user = k.user;
    g_fake.group = k.group;
    // A new session for each case keeps the token of one case from leaking into the next.
    CheckedSession s;
    if (k.token) s.GetToken()->SetSecurityBuffer(std::make_shared<const std::string>(k.token));
    std::string text = "PING_SERVICE";
    EXPECT_EQ(k.ok, s.IsSecurityTokenValid(text)) << k.status;
    EXPECT_EQ(k.status, ctx->GetSecurityVerificationStatus()) << k.status;
    if (k.status == 31) {
      EXPECT_EQ("alice", ctx->GetUser());
      EXPECT_EQ("radiology", ctx->GetGroup());
    }
  }
  // Fail closed: a factory that yields no manager, or no peer address.
  g_fake.required = true;
  Conn_TokenManagerHook::RegisterTokenManager(make_none);
  CheckedSession s;
  std::string text;
  EXPECT_FALSE(s.IsSecurityTokenValid(text));
  Conn_TokenManagerHook::RegisterTokenManager(make_fake);
  CheckedSession nopeer;
  nopeer.peer = nullptr;
  EXPECT_FALSE(nopeer.IsSecurityTokenValid(text));
  Conn_TokenManagerHook::RegisterTokenManager(nullptr);
  // The same session failed above when a registered factory returned no manager. Having no factory
  // registered at all is a different state, in which the check is skipped.
  EXPECT_TRUE(s.IsSecurityTokenValid(text));   // nothing configured: no check
  // The last table row has already put user and group back to their initial values, so only this
  // flag needs resetting for later tests.
  g_fake.required = false;
}

TEST(ConnTokenHook, SessionIdGetters) {
  // Static so that the lambda can use it without a capture; a lambda with captures would not
  // convert to a plain function pointer.
  static RWCString seen;
  Conn_TokenManagerHook::RegisterTokenManager([](const char* sid, const char*) -> TokenManagerInterface* {
    seen = RWCString(sid);
    return new FakeManager();
  });
  // Slot 3 is filled before slot 1, yet the id from slot 1 is the one used, so the slot number
  // decides and not the order of registration.
  Conn_TokenManagerHook::RegisterSecmSessionIdGetter([] { return RWCString("sid-three"); }, 3);
  Conn_TokenManagerHook::RegisterSecmSessionIdGetter([] { return RWCString("sid-one"); }, 1);
  RWCString sid;
  EXPECT_NE(nullptr, Conn_TokenManagerHook::GetTokenManager(sid, "x"));
  EXPECT_EQ(RWCString("sid-one"), sid);
  EXPECT_EQ(RWCString("sid-one"), seen);
  // Registering null empties the slot, and the lookup falls back to slot 3.
  Conn_TokenManagerHook::RegisterSecmSessionIdGetter(nullptr, 1);
  RWCString sid2;
  Conn_TokenManagerHook::GetTokenManager(sid2, "x");
  EXPECT_EQ(RWCString("sid-three"), sid2);
  Conn_TokenManagerHook::RegisterSecmSessionIdGetter(nullptr, 3);
  Conn_TokenManagerHook::RegisterTokenManager(nullptr);
  RWCString none;
  EXPECT_EQ(nullptr, Conn_TokenManagerHook::GetToken("ping", none));
  EXPECT_EQ(std::string::npos, Conn_TokenManagerHook::MaskedSid(RWCString("sid-one")).find("sid-one"));
}

namespace {

// Writes a session header with only `count` of the token elements after
// the three always present.
std::string header_with(int tokenElements, unsigned properties, bool withKey) {
  Conn_MemorySession m;
  int st = -1;
  {
    Conn_SessionHeaderMsg h(&m, CONN_OUTPUT, &Conn_RealSession::GetMyConnVersion(),
                            &Conn_RealSession::GetMyGeneralVersion(), st);
    Conn_AppWriter* w = h.GetWriter();
    // The two null entries mark elements that are written as numbers instead of text.
    const char* texts[] = {"tgn", nullptr, nullptr, "dgn", "sgn", "1.2.3.4", "SVC"};
    const unsigned names[] = {5740002, 5740003, 5740004, 5740005, 5740006, 5740007, 5740008, 5740018, 5740019,
                              5740020};
    // The first seven elements are text except for the two null entries, which get the number 1.
    // Index 7 gets 77, index 8 gets 1 and index 9 the properties. A count of 7 therefore stops
    // after 5740008 and ignores `properties`.
    for (int i = 0; i < tokenElements; ++i) {
      if (i < 7 && texts[i]) w->WriteStringValue(names[i], texts[i], CONN_DATA_DONT_OWN, 0);
      else if (i == 9) w->WriteLongValue(names[i], properties, 0);
      else w->WriteLongValue(names[i], i == 7 ? 77u : 1u, 0);
    }
    if (withKey) w->WriteStringValue(5740021, "key", CONN_DATA_DONT_OWN, 0);
  }
  // Built from pointer and length because the form contains zero bytes, and copied before the
  // memory session goes away.
  return std::string(m.GetOutputData(), m.GetOutputLength());
}

int read_token(const std::string& bytes, std::unique_ptr<Bsl_TNLToken>& out) {
  Conn_MemorySession m;
  // The session only borrows the bytes, so the caller's string has to outlive this call.
  m.SetInput(bytes.data(), bytes.size(), CONN_DATA_DONT_OWN);
  int st = -1;
  Bsl_Version* c = nullptr;
  Bsl_Version* g = nullptr;
  Conn_SessionHeaderMsg h(&m, CONN_INPUT, c, g, st);
  // Ownership is taken before the status check, so the versions are freed on the early return as
  // well.
  std::unique_ptr<Bsl_Version> hc(c), hg(g);
  if (st != 0) return st;
  Bsl_TNLToken* t = nullptr;
  int rc = h.ReadToken(t);
  // The token is passed on even when ReadToken fails, which lets a test inspect what was read
  // before the error.
  out.reset(t);
  return rc;
}

}  // namespace

TEST(ConnSessionHeader, OldPeersAndOptionalElements) {
  std::unique_ptr<Bsl_TNLToken> t;
  // A peer that predates session id, raise logs and properties.
  ASSERT_EQ(0, read_token(header_with(7, 0, false), t));
  EXPECT_EQ(RWCString("SVC"), t->GetRequestedService());
  EXPECT_EQ(-1, t->GetSessionID());
  EXPECT_FALSE(t->ShouldRaiseSessionLogs());
  // The helper was given 0 but did not write the element, so this 1 is the reader's own default.
  EXPECT_EQ(1u, t->GetProperties());
  EXPECT_EQ(nullptr, t->GetSecurityBuffer());
  // All token elements, property 8 without its key.
  ASSERT_EQ(0, read_token(header_with(10, 8, false), t));
  EXPECT_EQ(77, t->GetSessionID());
  EXPECT_TRUE(t->ShouldRaiseSessionLogs());
  EXPECT_EQ(RWCString(), t->GetEncryptedKey());
  ASSERT_EQ(0, read_token(header_with(10, 8, true), t));
  EXPECT_EQ(RWCString("key"), t->GetEncryptedKey());
  // A header cut after the target grid name fails, and the token is still handed over.
  EXPECT_EQ(-1, read_token(header_with(1, 0, false), t));
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(RWCString("tgn"), t->GetTargetGridName());
}

TEST(ConnConnectMsg, EitherKindAndMissingParts) {
  struct Case { bool multi; bool withTotal; bool withService; int status; } cases[] = {
      {false, false, true, 0}, {true, true, true, 0}, {true, false, true, -1}, {false, false, false, -1}};
  for (const Case& k : cases) {
    Conn_MemorySession m;
    {
      int st = -1;
      Conn_Form f(&m, CONN_OUTPUT, k.multi ? "CMD_CONN_MS" : "CMD_CONN", st);
      if (k.withService) f.GetWriter()->WriteStringValue(5540018, "PING_SERVICE", CONN_DATA_DONT_OWN, 0);
      if (k.multi) {
        f.GetWriter()->WriteBoolValue(5540041, true, 0);
        f.GetWriter()->WriteLongValue(5540042, 2, 0);
        f.GetWriter()->WriteLongValue(5540043, 999, 0);
        if (k.withTotal) f.GetWriter()->WriteLongValue(5540044, 4, 0);
      }
    }
    // Feeds the bytes just written back as input, once the writing form has been destroyed.
    m.LoopOutputToInput();
    char* service = nullptr;
    // The starting values of 9, and the status of -2 below, match no expected result of a
    // successful read, so they reveal which outputs the message really sets.
    unsigned sock = 9, pid = 9, total = 9;
    int st = -2;
    {
      Conn_ConnectMsg msg(&m, CONN_INPUT, service, sock, pid, total, st);
    }
    EXPECT_EQ(k.status, st) << k.multi << k.withTotal << k.withService;
    if (st == 0) {
      EXPECT_STREQ("PING_SERVICE", service);
      EXPECT_EQ(k.multi ? 2u : 0u, sock);
      EXPECT_EQ(k.multi ? 999u : 0u, pid);
      EXPECT_EQ(k.multi ? 4u : 9u, total);   // a regular message leaves the count alone
    }
    // Freed in the failing cases too, since free accepts a null pointer.
    std::free(service);
  }
}

TEST(ConnServiceLoad, ManyClientsOnManyThreads) {
  Conn_Service::Options o;
  o.maxConnections = 256;
  Conn_Service svc(o);
  svc.RegisterHandler("PING_SERVICE", echo_handler);
  ASSERT_EQ(0, svc.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, svc.Start());
  const int kThreads = 8, kClients = 200, kExchanges = 100;
  std::atomic<int> ok{0}, bad{0};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread takes every eighth client: thread 0 gets 0, 8, up to 192. That is 25 clients
      // per thread and 200 in all, with none served twice.
      for (int c = t; c < kClients; c += kThreads) {
        Conn_PlainConnector conn(token_for(svc.GetPort()));
        if (conn.Connect("PING_SERVICE", "CONNECT_") != 0) {
          // A failed connect counts as all of its 100 exchanges, so the two counters still add up
          // to 20000.
          bad += kExchanges;
          continue;
        }
        for (int i = 0; i < kExchanges; ++i) {
          // Every exchange sends a different number, for example 3007 for client 3 and exchange 7,
          // so a reply delivered to the wrong client would be noticed.
          unsigned v = static_cast<unsigned>(c * 1000 + i);
          if (round_trip(conn, v) == static_cast<int>(v + 1)) ++ok;
          else ++bad;
        }
        conn.DisConnect();
      }
    });
  for (auto& th : threads) th.join();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("load: %d exchanges in %.2f s, %.0f exchanges/s\n", ok.load(), s, ok.load() / s);
  svc.Stop();
  EXPECT_EQ(kClients * kExchanges, ok.load());
  EXPECT_EQ(0, bad.load());
  EXPECT_EQ(0, svc.GetActive());
}

TEST_F(ServiceFixture, ProtocolIdThroughAConnector) {
  Conn_PlainConnector c(token_for(svc.GetPort()));
  ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
  char* id = nullptr;
  ASSERT_EQ(0, Conn_Msg::ReadCommandID(&c, &id));   // the service's answer starts with its protocol id
  // Compares exactly 8 bytes and so does not depend on the id being zero-terminated.
  EXPECT_EQ(0, std::memcmp(id, "CONNECT_", 8));
  std::free(id);
  c.DisConnect();
  EXPECT_EQ(-1, Conn_Msg::ReadCommandID(static_cast<Conn_Connector*>(nullptr), &id));
}
