// Who may join a multi-socket connection: a part socket must name the
// connection's join id and also match its main socket (kind of session,
// peer address, connection and security tokens). Strangers that know the
// join id are refused before they are answered, and the real client's
// transfer goes on with the right bytes.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Conn/Conn_ConnectMsg.h"
#include "Conn/Conn_ConnectorSecured.h"
#include "Conn/Conn_ConnectorT.h"
#include "Conn/Conn_DirectSecuredConnector.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_MemorySession.h"
#include "Conn/Conn_MultiConnectorT.h"
#include "Conn/Conn_MultiForm.h"
#include "Conn/Conn_Service.h"
#include "Conn/Conn_TokenManagerHook.h"
#include "CryptLib/TlsTestSupport.h"

using namespace tls_test;
using Conn::Conn_DefaultMainSocketStrategy;
using Conn::Conn_MultiForm;
using Conn::Conn_PartServiceConnector;

namespace {

typedef Conn_ConnectorT<Conn_SSL_Stream, Conn_SSL_Connector> TlsConnector;

// Runs `g_beforePart` once, just before the first part socket of the
// client connects: the moment a stranger who learnt the join id strikes.
std::function<void()> g_beforePart;
std::atomic<int> g_connects{0};

template <class Base>
struct Hooked : Base {
  explicit Hooked(const Bsl_TNLToken& t) : Base(t) {}

protected:
  int connect() override {
    if (++g_connects == 2 && g_beforePart) g_beforePart();
    return Base::connect();
  }
};

// A plain connector whose socket leaves from another loopback address.
struct FromOtherAddress : Conn_PlainConnector {
  explicit FromOtherAddress(const Bsl_TNLToken& t) : Conn_PlainConnector(t) {}

protected:
  int open_stream_pre_connect() override {
    int rc = Conn_PlainConnector::open_stream_pre_connect();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    if (::bind(stream->get_handle(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) rc = -1;
    return rc;
  }
};

// Security tokens: every token the manager hands out is valid, so a
// stranger with a valid token of its own is still no part of the victim's
// connection.
std::mutex g_tokenMutex;
std::string g_securityToken;

struct Verdict : TokenValidationResult {
  std::string GetRequestingServerNodeName() const override { return "node"; }
  std::string GetHostingDomain() const override { return "domain"; }
  std::string GetUserName() const override { return "user"; }
  std::string GetGroup() const override { return "group"; }
};

struct Manager : TokenManagerInterface {
  bool IsConnAuthenticationFeatureEnabled() override { return true; }
  std::shared_ptr<const std::string> GetToken(const std::string&) override {
    std::lock_guard<std::mutex> g(g_tokenMutex);
    return g_securityToken.empty() ? nullptr : std::make_shared<const std::string>(g_securityToken);
  }
  bool IsTokenRequired(const TokenVerificationRequest&) override { return false; }
  TokenValidationResult* ValidateToken(const std::string& t) override {
    return t.compare(0, 7, "signed:") == 0 ? new Verdict() : nullptr;
  }
};

TokenManagerInterface* make_manager(const char*, const char*) { return new Manager(); }

void set_security_token(const std::string& t) {
  std::lock_guard<std::mutex> g(g_tokenMutex);
  g_securityToken = t;
}

enum Kind { PLAIN, TLS, DIRECT };
const char* kind_name(Kind k) { return k == PLAIN ? "plain" : k == TLS ? "TLS" : "direct secured"; }

std::string payload_of(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + i * 7 % 26);
  return s;
}

class MultiJoinTest : public ::testing::Test {
public:
  MultiJoinTest() : pki(dir.path()) {}
  void SetUp() override {
    conn_connector::set_retry_pause_ms(50);
    Conn_SSL_Context::close();
    Conn_SSL_Context::instance()->load_trusted_ca(pki.path("ca.pem").c_str());
    g_connects = 0;
    g_beforePart = nullptr;
    start_service(Conn_Service::Options());
  }
  void TearDown() override {
    svc->Stop();
    g_beforePart = nullptr;
    Conn_TokenManagerHook::RegisterTokenManager(nullptr);
    set_security_token("");
    conn_connector::set_retry_pause_ms(2000);
  }
  void start_service(Conn_Service::Options o) {
    if (svc) svc->Stop();
    o.handshakeTimeoutMs = 3000;
    o.maxSockets = 8;
    svc.reset(new Conn_Service(o));
    svc->RegisterHandler("PING_SERVICE", [this](Conn_RealSession& s, const Conn_ServiceConnection& c) {
      handle(s, c);
    });
    ASSERT_EQ(0, svc->SetCertificate(pki.path("server_chain.pem").c_str(), pki.path("server.key").c_str()));
    ASSERT_EQ(0, svc->Listen("127.0.0.1", 0));
    ASSERT_EQ(0, svc->ListenSecured("127.0.0.1", 0));
    ASSERT_EQ(0, svc->Start());
  }

  // The token of a client of `kind`: the port it connects to is the one
  // its kind uses (ports are not part of the token on the wire).
  Bsl_TNLToken token_for(Kind kind) {
    bool plain = kind == PLAIN;
    Bsl_TNLToken t(RWCString("grid"), Bsl_TNLToken::LINE_SPEED_FAST,
                   plain ? Bsl_TNLToken::SEC_TYPE_PLAIN : Bsl_TNLToken::SEC_TYPE_SECURED,
                   Bsl_TNLToken::Token_Prop_None, false, RWCString("grid"), RWCString("127.0.0.1"), svc->GetPort(),
                   kind == TLS ? svc->GetSecuredPort() : svc->GetPort());
    t.SetRequestedService("PING_SERVICE");
    return t;
  }
  // The same wire token, aimed at the port of another kind of session.
  Bsl_TNLToken aimed_at(Bsl_TNLToken t, Kind kind) {
    t.SetPlainPort(svc->GetPort());
    t.SetSecuredPort(kind == TLS ? svc->GetSecuredPort() : svc->GetPort());
    return t;
  }

  // Reassembles the value split over the sockets.
  void handle(Conn_RealSession& main, const Conn_ServiceConnection& c) {
    std::string value;
    {
      int st = -1;
      Conn_Form f(&main, CONN_INPUT, "PING_REQ", st);
      void* block = nullptr;
      unsigned long long len = 0;
      if (st == 0 && f.GetReader()->ReadBinaryValue(Conn_ElementConn_PingBandwidthBigData, &block, len) == 0)
        value.append(static_cast<char*>(block), len);
      std::free(block);
    }
    for (Conn_RealSession* p : c.parts) {
      int st = -1;
      Conn::Conn_PieceReader r(p, st);
      void* block = nullptr;
      unsigned long long len = 0;
      if (st == 0 && r.ReadPiece(Conn_ElementConn_PingBandwidthBigData, &block, len) == 0)
        value.append(static_cast<char*>(block), len);
      std::free(block);
    }
    {
      std::lock_guard<std::mutex> g(m);
      received.push_back(value);
      partCounts.push_back(c.parts.size());
    }
    int st = -1;
    Conn_Form ack(&main, CONN_OUTPUT, "PING_RES", st);
    if (st == 0) ack.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, 1, 0);
  }

  // Sends a split value and waits for the service's acknowledgement.
  template <class Multi>
  void transfer(Multi& c, const std::string& payload) {
    std::vector<Conn_Session*> parts = c.GetSessions();
    {
      Conn_DefaultMainSocketStrategy onMain;
      int st = -1;
      Conn_MultiForm f(c.GetMainSession(), parts, CONN_OUTPUT, "PING_REQ", &onMain, st);
      ASSERT_EQ(0, st);
      ASSERT_EQ(0, f.GetMultiWriter()->WriteBinaryValueSplitToSockets(
                       Conn_ElementConn_PingBandwidthBigData, const_cast<char*>(payload.data()), payload.size(),
                       CONN_ELEMENTTYPE_BINARY, 0, CONN_DATA_DONT_OWN));
    }
    int st = -1;
    Conn_Form ack(c.GetMainSession(), CONN_INPUT, "PING_RES", st);
    ASSERT_EQ(0, st);
    unsigned v = 0;
    EXPECT_EQ(0, ack.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, v));
  }

  // A stranger's part socket 1 of `total` naming `joinId`; true when the
  // service answered it (it joined).
  template <class Base>
  bool stranger_joins(const Bsl_TNLToken& token, unsigned joinId, unsigned total) {
    Conn_PartServiceConnector<Base> s(token, 1, joinId, total);
    s.SetOneTimeConnection();
    bool joined = s.Connect("PING_SERVICE", "CONNECT_") == 0 && s.ReadServiceAnswer() == 0;
    s.DisConnect();
    return joined;
  }

  // A victim of `kind` with 3 sockets; `stranger` strikes with the join id
  // before the victim's first part connects. Returns the victim's result.
  template <class Base>
  int run_victim(Kind kind, const std::function<bool(unsigned joinId)>& stranger, bool& strangerJoined,
                 const std::string& payload) {
    Conn::Conn_MultiConnector<Hooked<Base>> c(token_for(kind), 3);
    c.SetOneTimeConnection();
    g_connects = 0;
    strangerJoined = false;
    g_beforePart = [&] { strangerJoined = stranger(c.GetServiceProcessId()); };
    int rc = c.Connect("PING_SERVICE", "CONNECT_");
    g_beforePart = nullptr;
    if (rc == 0) transfer(c, payload);
    c.DisConnect();
    return rc;
  }

  template <class Base>
  int run_victim(Kind kind, const std::function<bool(unsigned)>& stranger, bool& joined) {
    return run_victim<Base>(kind, stranger, joined, payload_of(300001));
  }

  bool wait_received(size_t n) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard<std::mutex> g(m);
        if (received.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  TempDir dir;
  Pki pki;
  std::unique_ptr<Conn_Service> svc;
  std::mutex m;
  std::vector<std::string> received;
  std::vector<size_t> partCounts;
};

}  // namespace

TEST_F(MultiJoinTest, JoinIdsAreUnpredictableAndNeverZero) {
  std::set<unsigned> ids;
  for (int i = 0; i < 6; ++i) {
    Conn::Conn_MultiConnector<Conn_PlainConnector> c(token_for(PLAIN), 2);
    ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
    EXPECT_NE(0u, c.GetServiceProcessId());
    ids.insert(c.GetServiceProcessId());
    transfer(c, payload_of(10));
    c.DisConnect();
  }
  // Consecutive ids share no counter: no two alike, and not one step apart.
  EXPECT_EQ(6u, ids.size());
  unsigned steps = 0;
  for (auto it = ids.begin(); std::next(it) != ids.end(); ++it)
    if (*std::next(it) - *it == 1) ++steps;
  EXPECT_EQ(0u, steps);
}

// Each row: a victim of one kind, and a stranger who knows the join id
// but differs in one respect.
TEST_F(MultiJoinTest, StrangersWithTheRightIdAreRefusedAndTheTransferCompletes) {
  std::string payload = payload_of(300001);
  struct Row {
    const char* what;
    Kind victim;
    std::function<bool(MultiJoinTest*, const Bsl_TNLToken& victimToken, unsigned id)> stranger;
  };
  std::vector<Row> rows = {
      {"a plain part for a TLS connection", TLS,
       [](MultiJoinTest* t, const Bsl_TNLToken& v, unsigned id) {
         return t->stranger_joins<Conn_PlainConnector>(t->aimed_at(v, PLAIN), id, 3);
       }},
      {"a direct secured part for a TLS connection", TLS,
       [](MultiJoinTest* t, const Bsl_TNLToken& v, unsigned id) {
         return t->stranger_joins<Conn_DirectSecuredConnector>(t->aimed_at(v, DIRECT), id, 3);
       }},
      {"a TLS part for a plain connection", PLAIN,
       [](MultiJoinTest* t, const Bsl_TNLToken& v, unsigned id) {
         Bsl_TNLToken s = t->aimed_at(v, TLS);
         return t->stranger_joins<TlsConnector>(s, id, 3);
       }},
      {"a plain part for a direct secured connection", DIRECT,
       [](MultiJoinTest* t, const Bsl_TNLToken& v, unsigned id) {
         return t->stranger_joins<Conn_PlainConnector>(t->aimed_at(v, PLAIN), id, 3);
       }},
      {"a TLS part for a direct secured connection", DIRECT,
       [](MultiJoinTest* t, const Bsl_TNLToken& v, unsigned id) {
         return t->stranger_joins<TlsConnector>(t->aimed_at(v, TLS), id, 3);
       }},
      {"a part from another address", PLAIN,
       [](MultiJoinTest* t, const Bsl_TNLToken& v, unsigned id) {
         return t->stranger_joins<FromOtherAddress>(v, id, 3);
       }},
      {"a part with another connection token", PLAIN,
       [](MultiJoinTest* t, const Bsl_TNLToken& v, unsigned id) {
         Bsl_TNLToken s = v;
         s.SetSourceGridName(RWCString("elsewhere"));
         return t->stranger_joins<Conn_PlainConnector>(s, id, 3);
       }},
      {"a TLS part with another connection token", TLS,
       [](MultiJoinTest* t, const Bsl_TNLToken& v, unsigned id) {
         Bsl_TNLToken s = v;
         s.SetSessionID(v.GetSessionID() + 1);
         return t->stranger_joins<TlsConnector>(s, id, 3);
       }},
      {"a part with another total", PLAIN,
       [](MultiJoinTest* t, const Bsl_TNLToken& v, unsigned id) {
         return t->stranger_joins<Conn_PlainConnector>(v, id, 4);
       }},
  };
  size_t served = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.what) + " (victim " + kind_name(row.victim) + ")");
    Bsl_TNLToken victimToken = token_for(row.victim);
    bool joined = true;
    auto stranger = [&](unsigned id) { return row.stranger(this, victimToken, id); };
    int rc = row.victim == PLAIN   ? run_victim<Conn_PlainConnector>(row.victim, stranger, joined, payload)
             : row.victim == TLS ? run_victim<TlsConnector>(row.victim, stranger, joined, payload)
                                 : run_victim<Conn_DirectSecuredConnector>(row.victim, stranger, joined, payload);
    EXPECT_FALSE(joined);
    EXPECT_EQ(0, rc);
    if (rc != 0) continue;   // the next rows still run
    ++served;
    ASSERT_TRUE(wait_received(served));
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(2u, partCounts.back());
    EXPECT_TRUE(received.back() == payload) << received.back().size() << " bytes received";
  }
}

// A stranger's part that reaches the service before it has read the
// client's socket count (the client is held just before it sends it, as a
// busy service may be slow to read it): the part waits for the count and is
// refused for its own, and the client's parts join.
TEST_F(MultiJoinTest, APartBeforeItsConnectionsCountIsCheckedAgainstIt) {
  typedef Conn::Conn_MultiConnector<Conn_PlainConnector> Multi;
  struct CountLate : Multi {
    CountLate(const Bsl_TNLToken& t, std::function<bool(const Bsl_TNLToken&, unsigned)> s)
        : Multi(t, 3), strike(std::move(s)) {}
    std::function<bool(const Bsl_TNLToken&, unsigned)> strike;
    std::thread stranger;
    std::atomic<bool> joined{false};

  protected:
    void ReceiveConnectMessage(Conn_ConnectMsg& m, char* service, unsigned int sock, unsigned int pid,
                               unsigned int total) override {
      Bsl_TNLToken t = *GetToken();
      stranger = std::thread([this, t, pid] { joined = strike(t, pid); });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      Multi::ReceiveConnectMessage(m, service, sock, pid, total);
    }
  };
  CountLate c(token_for(PLAIN), [this](const Bsl_TNLToken& t, unsigned id) {
    return stranger_joins<Conn_PlainConnector>(t, id, 4);
  });
  c.SetOneTimeConnection();
  const int rc = c.Connect("PING_SERVICE", "CONNECT_");
  if (c.stranger.joinable()) c.stranger.join();
  EXPECT_FALSE(c.joined);
  ASSERT_EQ(0, rc);
  const std::string payload = payload_of(300001);
  transfer(c, payload);
  c.DisConnect();
  ASSERT_TRUE(wait_received(1));
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(2u, partCounts.back());
  EXPECT_TRUE(received.back() == payload) << received.back().size() << " bytes received";
}

TEST_F(MultiJoinTest, AnotherUsersSecurityTokenIsRefused) {
  Conn_TokenManagerHook::RegisterTokenManager(make_manager);
  set_security_token("signed:alice");
  bool joined = true;
  int rc = run_victim<Conn_PlainConnector>(
      PLAIN,
      [&](unsigned id) {
        set_security_token("signed:mallory");   // valid, but not the main socket's
        bool j = stranger_joins<Conn_PlainConnector>(token_for(PLAIN), id, 3);
        set_security_token("signed:alice");
        return j;
      },
      joined);
  EXPECT_FALSE(joined);
  ASSERT_EQ(0, rc);
  ASSERT_TRUE(wait_received(1));
  EXPECT_TRUE(received[0] == payload_of(300001));
}

TEST_F(MultiJoinTest, AMatchingCopyTakesTheSlotAndTheClientIsToldItsPartWasRefused) {
  // The control of the rows above: a part that matches in every respect
  // joins. The client's own part for that slot is then refused, and its
  // Connect fails instead of reporting a connection it does not have.
  bool joined = false;
  std::unique_ptr<Conn_PartServiceConnector<Conn_PlainConnector>> copy;
  int rc = run_victim<Conn_PlainConnector>(
      PLAIN,
      [&](unsigned id) {
        // Kept open until the victim is done, so the slot stays taken.
        copy.reset(new Conn_PartServiceConnector<Conn_PlainConnector>(token_for(PLAIN), 1, id, 3));
        copy->SetOneTimeConnection();
        return copy->Connect("PING_SERVICE", "CONNECT_") == 0 && copy->ReadServiceAnswer() == 0;
      },
      joined);
  EXPECT_TRUE(joined);
  EXPECT_NE(0, rc);
  copy->DisConnect();
  // The service is unharmed: the next client is served.
  Conn::Conn_MultiConnector<Conn_PlainConnector> next(token_for(PLAIN), 3);
  ASSERT_EQ(0, next.Connect("PING_SERVICE", "CONNECT_"));
  transfer(next, payload_of(1000));
  next.DisConnect();
  ASSERT_TRUE(wait_received(1));
  EXPECT_TRUE(received.back() == payload_of(1000));
}

TEST_F(MultiJoinTest, AMultiSocketConnectionCountsOnceAgainstTheBound) {
  Conn_Service::Options o;
  o.maxConnections = 2;
  start_service(o);
  // Three sockets through a bound of two.
  for (int round = 0; round < 3; ++round) {
    Conn::Conn_MultiConnector<Conn_PlainConnector> c(token_for(PLAIN), 3);
    c.SetOneTimeConnection();
    ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_")) << round;
    transfer(c, payload_of(5000));
    c.DisConnect();
  }
  ASSERT_TRUE(wait_received(3));
  for (int i = 0; i < 100 && svc->GetActive() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // With both slots taken by other clients the main socket has no room:
  // the client's Connect fails (it does not claim sockets it does not have).
  Conn_PlainConnector other(token_for(PLAIN)), another(token_for(PLAIN));
  ASSERT_EQ(0, other.Connect("PING_SERVICE", "CONNECT_"));
  ASSERT_EQ(0, another.Connect("PING_SERVICE", "CONNECT_"));
  // A client's Connect may return before the service has counted its
  // session: wait until both slots are taken.
  for (int i = 0; i < 100 && svc->GetEstablished() != 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(2, svc->GetEstablished());
  {
    Conn::Conn_MultiConnector<Conn_PlainConnector> c(token_for(PLAIN), 3);
    c.SetOneTimeConnection();
    EXPECT_NE(0, c.Connect("PING_SERVICE", "CONNECT_"));
    EXPECT_EQ(0, c.IsConnected());
    EXPECT_TRUE(c.GetSessions().empty());
  }
  another.DisConnect();
  // One slot free again: the three sockets fit in it, since the parts ride
  // on their main socket's slot.
  int rc = -1;
  for (int i = 0; i < 40 && rc != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (svc->GetActive() != 1 || svc->GetEstablished() != 1) continue;
    Conn::Conn_MultiConnector<Conn_PlainConnector> c(token_for(PLAIN), 3);
    c.SetOneTimeConnection();
    rc = c.Connect("PING_SERVICE", "CONNECT_");
    if (rc == 0) transfer(c, payload_of(77));
    c.DisConnect();
  }
  EXPECT_EQ(0, rc);
  other.DisConnect();
}

TEST_F(MultiJoinTest, FailedJoinsAreLimitedPerAddress) {
  // A burst of guesses from one address: past the limit even the right id
  // is refused for the rest of that second, so ids cannot be searched
  // fast. The service counts per second of the monotonic clock; a burst
  // that crossed into a new second proves nothing and is tried again.
  auto second = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  bool shown = false;
  for (int attempt = 0; attempt < 3 && !shown; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));   // a fresh count
    Conn::Conn_MultiConnector<Hooked<Conn_PlainConnector>> c(token_for(PLAIN), 2);
    c.SetOneTimeConnection();
    g_connects = 0;
    int refusedGuesses = 0;
    bool rightIdJoined = true;
    long long first = 0, last = -1;
    g_beforePart = [&] {
      unsigned id = c.GetServiceProcessId();
      first = second();
      for (unsigned i = 1; i <= 20; ++i)
        if (!stranger_joins<Conn_PlainConnector>(token_for(PLAIN), id + i, 2)) ++refusedGuesses;
      rightIdJoined = stranger_joins<Conn_PlainConnector>(token_for(PLAIN), id, 2);
      last = second();
    };
    int rc = c.Connect("PING_SERVICE", "CONNECT_");
    g_beforePart = nullptr;
    c.DisConnect();
    EXPECT_EQ(20, refusedGuesses);
    if (first != last) continue;
    shown = true;
    EXPECT_FALSE(rightIdJoined);
    // The client's own part came from the blocked address too.
    if (second() == first) {
      EXPECT_NE(0, rc);
    }
  }
  EXPECT_TRUE(shown) << "every burst crossed a second";
}

// ==== the end element of a split value, over memory sessions ====

namespace {

std::vector<unsigned> names_of(Conn_MemorySession& s) {
  std::vector<unsigned> names;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.GetOutputData());
  unsigned long long size = s.GetOutputLength(), at = 0;
  while (at + 12 <= size) {
    unsigned len = p[at] | p[at + 1] << 8 | p[at + 2] << 16 | static_cast<unsigned>(p[at + 3]) << 24;
    names.push_back(p[at + 4] | p[at + 5] << 8 | p[at + 6] << 16 | static_cast<unsigned>(p[at + 7]) << 24);
    at += 12 + len;
  }
  return names;
}

// What a sender of an earlier release put on a part socket: each piece
// followed by an end element.
void write_old_style_piece(Conn_MemorySession& s, const std::string& piece) {
  int st = -1;
  Conn_AppWriter w(&s, false, st);
  w.WriteBinaryValue(Conn_ElementConn_PingBandwidthBigData, const_cast<char*>(piece.data()), piece.size(),
                     CONN_DATA_DONT_OWN, 0);
}

}  // namespace

TEST(MultiSplitEnd, TheEndGoesOnlyWithTheStartWhateverSocketWasChosen) {
  for (unsigned chosen = 0; chosen < 3; ++chosen) {
    SCOPED_TRACE(chosen);
    Conn_MemorySession main, p1, p2;
    std::vector<Conn_Session*> parts{&p1, &p2};
    Conn::Conn_DefaultBalancedStrategy b(2);
    for (unsigned i = 0; i < chosen; ++i) b.SocketIndexToUse(0);
    {
      int st = -1;
      Conn_MultiForm f(&main, parts, CONN_OUTPUT, "PING_REQ", &b, st);
      ASSERT_EQ(0, st);
      char ten[] = "0123456789";
      ASSERT_EQ(0, f.GetMultiWriter()->WriteBinaryValueSplitToSockets(Conn_ElementConn_PingGenericBinaryData, ten,
                                                                      10, CONN_ELEMENTTYPE_BINARY, 0,
                                                                      CONN_DATA_DONT_OWN));
    }
    Conn_MemorySession* sockets[] = {&main, &p1, &p2};
    for (unsigned k = 0; k < 3; ++k) {
      std::vector<unsigned> names = names_of(*sockets[k]);
      unsigned ends = 0, starts = 0;
      for (unsigned n : names) {
        ends += n == Conn_ElementConn_End_Message;
        starts += n == Conn_ElementConn_Start_Message;
      }
      EXPECT_EQ(k == chosen ? 1u : 0u, starts) << "socket " << k;
      EXPECT_EQ(k == chosen ? 1u : 0u, ends) << "socket " << k;
      if (k == chosen) {
        EXPECT_EQ(Conn_ElementConn_End_Message, names.back());
      }
    }
  }
}

TEST(MultiSplitEnd, PiecesReadAlikeWithAndWithoutTheStrayEnd) {
  // Two pieces then a whole form on one part socket, from an earlier sender
  // (each piece followed by an end element) and from a current one.
  for (bool old : {true, false}) {
    SCOPED_TRACE(old ? "earlier sender" : "current sender");
    Conn_MemorySession s;
    if (old) {
      write_old_style_piece(s, "first");
      write_old_style_piece(s, "second");
    } else {
      Conn_MemorySession main;
      std::vector<Conn_Session*> parts{&s};
      for (const char* v : {"firstX", "secondX"}) {   // the part gets the rest: "stX", "ondX"
        Conn_DefaultMainSocketStrategy onMain;
        int st = -1;
        Conn_MultiForm f(&main, parts, CONN_OUTPUT, "PING_REQ", &onMain, st);
        f.GetMultiWriter()->WriteBinaryValueSplitToSockets(Conn_ElementConn_PingBandwidthBigData,
                                                           const_cast<char*>(v), std::strlen(v),
                                                           CONN_ELEMENTTYPE_BINARY, 0, CONN_DATA_DONT_OWN);
      }
    }
    {
      int st = -1;
      Conn_Form f(&s, CONN_OUTPUT, "PING_RES", st);
      f.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, 42, 0);
    }
    s.LoopOutputToInput();
    std::vector<std::string> pieces;
    for (int i = 0; i < 2; ++i) {
      int st = -1;
      Conn::Conn_PieceReader r(&s, st);
      ASSERT_EQ(0, st);
      void* block = nullptr;
      unsigned long long len = 0;
      ASSERT_EQ(0, r.ReadPiece(Conn_ElementConn_PingBandwidthBigData, &block, len)) << i;
      pieces.emplace_back(static_cast<char*>(block), len);
      std::free(block);
    }
    if (old) EXPECT_EQ((std::vector<std::string>{"first", "second"}), pieces);
    else EXPECT_EQ((std::vector<std::string>{"stX", "ondX"}), pieces);
    // The form after the pieces reads whole as a multi-socket input form,
    // after the old sender's stray end as well.
    Conn_DefaultMainSocketStrategy onMain;
    int st = -1;
    Conn_MultiForm f(&s, CONN_INPUT, nullptr, &onMain, st);
    ASSERT_EQ(0, st);
    unsigned v = 0;
    ASSERT_EQ(0, f.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, v));
    EXPECT_EQ(42u, v);
  }
}
