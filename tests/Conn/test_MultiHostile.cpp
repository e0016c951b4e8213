// Multi-socket connections against hostile and dying peers: parts that
// stall, die mid-transfer or wait for a count that never comes, strangers
// naming a join id after its connection, and what comes next (the next
// form, the next client, the service's stop).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Conn/Conn_ConnectMsg.h"
#include "Conn/Conn_ConnectorT.h"
#include "Conn/Conn_DirectSecuredConnector.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_MemorySession.h"
#include "Conn/Conn_MultiConnectorT.h"
#include "Conn/Conn_MultiForm.h"
#include "Conn/Conn_Pipe.h"
#include "Conn/Conn_Service.h"
#include "CryptLib/TlsTestSupport.h"
#include "support/SocketPair.h"

using Conn::Conn_DefaultMainSocketStrategy;
using Conn::Conn_MultiForm;
using Conn::Conn_PartServiceConnector;
typedef Conn::Conn_MultiConnector<Conn_PlainConnector> MultiPlain;
typedef Conn_PartServiceConnector<Conn_PlainConnector> PartPlain;

namespace {

typedef std::chrono::steady_clock Clock;

std::string payload_of(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + i * 11 % 26);
  return s;
}


int fd_of(Conn_Session* s) {
  Conn_RealSession* r = dynamic_cast<Conn_RealSession*>(s);
  return r ? static_cast<int>(Conn_VoidToHandle(r->getACEHandle())) : -1;
}

// The bytes a part socket carries for its piece of a split value.
std::string piece_bytes(const std::string& value) {
  Conn_MemorySession main, part;
  std::vector<Conn_Session*> parts{&part};
  {
    Conn_DefaultMainSocketStrategy onMain;
    int st = -1;
    Conn_MultiForm f(&main, parts, CONN_OUTPUT, "PING_REQ", &onMain, st);
    f.GetMultiWriter()->WriteBinaryValueSplitToSockets(Conn_ElementConn_PingBandwidthBigData,
                                                       const_cast<char*>(value.data()), value.size(),
                                                       CONN_ELEMENTTYPE_BINARY, 0, CONN_DATA_DONT_OWN);
  }
  return std::string(part.GetOutputData(), part.GetOutputLength());
}

bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Polls `done` every 10 ms for at most `ms`.
bool eventually(const std::function<bool()>& done, int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A plain connector whose socket leaves from 127.0.0.2: its failed joins
// are counted for that address, not for the clients under test.
struct FromOtherAddress : Conn_PlainConnector {
  explicit FromOtherAddress(const Bsl_TNLToken& t) : Conn_PlainConnector(t) {}

protected:
  int open_stream_pre_connect() override {
    int rc = Conn_PlainConnector::open_stream_pre_connect();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    if (::bind(stream->get_handle(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) rc = -1;
    return rc;
  }
};

// A multi-socket client that holds its socket count back: `hold` runs
// with the join id just before the count is sent (the client's Connect
// waits for it).
struct CountHeld : MultiPlain {
  CountHeld(const Bsl_TNLToken& t, unsigned sockets, std::function<void(unsigned)> h)
      : MultiPlain(t, sockets), hold(std::move(h)) {}
  std::function<void(unsigned)> hold;

protected:
  void ReceiveConnectMessage(Conn_ConnectMsg& m, char* service, unsigned int sock, unsigned int pid,
                             unsigned int total) override {
    if (hold) hold(pid);
    MultiPlain::ReceiveConnectMessage(m, service, sock, pid, total);
  }
};

// What the service's handler saw of one connection.
struct Outcome {
  size_t parts = 0;
  std::string value;       // reassembled from the main form and the pieces
  std::vector<int> pieceResults;
  std::vector<Conn_Error> pieceErrors;
};

class MultiHostileTest : public ::testing::Test {
protected:
  void SetUp() override {
    conn_connector::set_retry_pause_ms(50);
    start_service(3000);
  }
  void TearDown() override {
    svc->Stop();
    conn_connector::set_retry_pause_ms(2000);
  }
  void start_service(int handshakeTimeoutMs, tls_test::Pki* pki = nullptr) {
    if (svc) svc->Stop();
    Conn_Service::Options o;
    o.handshakeTimeoutMs = handshakeTimeoutMs;
    o.maxSockets = 8;
    svc.reset(new Conn_Service(o));
    svc->RegisterHandler("PING_SERVICE", [this](Conn_RealSession& s, const Conn_ServiceConnection& c) {
      handle(s, c);
    });
    ASSERT_EQ(0, svc->Listen("127.0.0.1", 0));
    if (pki) {
      ASSERT_EQ(0, svc->SetCertificate(pki->path("server_chain.pem").c_str(), pki->path("server.key").c_str()));
      ASSERT_EQ(0, svc->ListenSecured("127.0.0.1", 0));
    }
    ASSERT_EQ(0, svc->Start());
  }
  // TLS (or, to the plain port, direct secured) when `secured`.
  Bsl_TNLToken token(bool secured = false, bool direct = false) {
    if (secured) {
      Bsl_TNLToken t(RWCString("grid"), Bsl_TNLToken::LINE_SPEED_FAST, Bsl_TNLToken::SEC_TYPE_SECURED,
                     Bsl_TNLToken::Token_Prop_None, false, RWCString("grid"), RWCString("127.0.0.1"), svc->GetPort(),
                     direct ? svc->GetPort() : svc->GetSecuredPort());
      t.SetRequestedService("PING_SERVICE");
      return t;
    }
    Bsl_TNLToken t(RWCString("grid"), Bsl_TNLToken::LINE_SPEED_FAST, Bsl_TNLToken::SEC_TYPE_PLAIN,
                   Bsl_TNLToken::Token_Prop_None, false, RWCString("grid"), RWCString("127.0.0.1"), svc->GetPort(),
                   svc->GetPort());
    t.SetRequestedService("PING_SERVICE");
    return t;
  }

  // The main form with the first piece, then each part's piece (each part
  // read with `partTimeoutMs` when set), then the acknowledgement.
  void handle(Conn_RealSession& main, const Conn_ServiceConnection& c) {
    Outcome o;
    o.parts = c.parts.size();
    if (beforeRead) beforeRead(main, c);
    {
      int st = -1;
      Conn_Form f(&main, CONN_INPUT, "PING_REQ", st);
      void* block = nullptr;
      unsigned long long len = 0;
      if (st == 0 && f.GetReader()->ReadBinaryValue(Conn_ElementConn_PingBandwidthBigData, &block, len) == 0)
        o.value.append(static_cast<char*>(block), len);
      std::free(block);
    }
    for (Conn_RealSession* p : c.parts) {
      if (partTimeoutMs > 0 && p->GetInputStream())
        p->GetInputStream()->SetTimeOut(partTimeoutMs / 1000, (partTimeoutMs % 1000) * 1000);
      int st = -1;
      Conn::Conn_PieceReader r(p, st);
      void* block = nullptr;
      unsigned long long len = 0;
      int rc = st == 0 ? r.ReadPiece(Conn_ElementConn_PingBandwidthBigData, &block, len) : -1;
      if (rc == 0) o.value.append(static_cast<char*>(block), len);
      std::free(block);
      o.pieceResults.push_back(rc);
      o.pieceErrors.push_back(p->GetError());
    }
    bool whole = true;
    for (int rc : o.pieceResults) whole = whole && rc == 0;
    {
      std::lock_guard<std::mutex> g(m);
      outcomes.push_back(o);
    }
    int st = -1;
    Conn_Form ack(&main, CONN_OUTPUT, "PING_RES", st);
    if (st == 0) ack.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, whole ? 1 : 0, 0);
  }

  // Sends `payload` split over every socket; the service's acknowledgement
  // (1: every piece came), or -1 when the send or the read failed.
  template <class Multi>
  int transfer(Multi& c, const std::string& payload) {
    std::vector<Conn_Session*> parts = c.GetSessions();
    {
      Conn_DefaultMainSocketStrategy onMain;
      int st = -1;
      Conn_MultiForm f(c.GetMainSession(), parts, CONN_OUTPUT, "PING_REQ", &onMain, st);
      if (st != 0) return -1;
      if (f.GetMultiWriter()->WriteBinaryValueSplitToSockets(Conn_ElementConn_PingBandwidthBigData,
                                                             const_cast<char*>(payload.data()), payload.size(),
                                                             CONN_ELEMENTTYPE_BINARY, 0, CONN_DATA_DONT_OWN) != 0)
        return -1;
    }
    return read_ack(c);
  }
  template <class Multi>
  int read_ack(Multi& c) {
    int st = -1;
    Conn_Form ack(c.GetMainSession(), CONN_INPUT, "PING_RES", st);
    if (st != 0) return -1;
    unsigned v = 0;
    return ack.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, v) == 0 ? static_cast<int>(v) : -1;
  }
  // A fresh client of `sockets` connects and moves a value whole.
  void next_client_is_served(unsigned sockets = 3) {
    MultiPlain c(token(), sockets);
    c.SetOneTimeConnection();
    ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
    const std::string payload = payload_of(200003);
    EXPECT_EQ(1, transfer(c, payload));
    c.DisConnect();
    ASSERT_TRUE(eventually([&] { return !last_outcome().value.empty(); }, 5000));
    EXPECT_TRUE(last_outcome().value == payload) << last_outcome().value.size() << " bytes";
  }
  Outcome last_outcome() {
    std::lock_guard<std::mutex> g(m);
    return outcomes.empty() ? Outcome() : outcomes.back();
  }
  size_t outcome_count() {
    std::lock_guard<std::mutex> g(m);
    return outcomes.size();
  }
  // A part socket `number` of `total` naming `joinId`; true when the
  // service answered it (it joined).
  template <class Base = Conn_PlainConnector>
  bool part_joins(unsigned number, unsigned joinId, unsigned total) {
    Conn_PartServiceConnector<Base> s(token(), number, joinId, total);
    s.SetOneTimeConnection();
    bool joined = s.Connect("PING_SERVICE", "CONNECT_") == 0 && s.ReadServiceAnswer() == 0;
    s.DisConnect();
    return joined;
  }

  std::unique_ptr<Conn_Service> svc;
  std::function<void(Conn_RealSession&, const Conn_ServiceConnection&)> beforeRead;
  int partTimeoutMs = 0;
  std::mutex m;
  std::vector<Outcome> outcomes;
};

}  // namespace

// The handler waits on a part socket whose client sends nothing: Stop must
// end that read as it ends reads on main sockets, not wait for the client.
TEST_F(MultiHostileTest, StopEndsAHandlerWaitingOnAPart) {
  std::atomic<bool> reading{false};
  beforeRead = [&](Conn_RealSession&, const Conn_ServiceConnection& c) {
    reading = true;
    // Straight to the part: nothing comes on it.
    int st = -1;
    Conn::Conn_PieceReader r(c.parts.at(0), st);
    void* block = nullptr;
    unsigned long long len = 0;
    r.ReadPiece(Conn_ElementConn_PingBandwidthBigData, &block, len);
    std::free(block);
  };
  MultiPlain c(token(), 2);
  c.SetOneTimeConnection();
  ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
  ASSERT_TRUE(eventually([&] { return reading.load(); }, 5000));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    svc->Stop();
    stopped = true;
  });
  EXPECT_TRUE(eventually([&] { return stopped.load(); }, 2000)) << "Stop waits for the silent client";
  c.DisConnect();   // lets a Stop that waited go on
  stopper.join();
  EXPECT_EQ(0, svc->GetActive());
}

// A client whose part dies or stalls in the middle of its piece: the
// handler's read of that piece fails (at the end of the socket, or after
// the handler's time-out) instead of hanging, the client is told on its
// main socket, and the next client is served.
TEST_F(MultiHostileTest, APartThatDiesOrStallsMidPieceFailsItsReadAndTheNextClientIsServed) {
  partTimeoutMs = 300;
  const std::string value = payload_of(400000);
  const std::string piece = piece_bytes(value.substr(value.size() / 2));
  ASSERT_GT(piece.size(), 1000u);
  struct Row {
    const char* what;
    bool closes;
    Conn_Error error;
  } rows[] = {{"dies", true, CONN_ERR_READ}, {"stalls", false, CONN_ERR_READ}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const size_t before = outcome_count();
    MultiPlain c(token(), 2);
    c.SetOneTimeConnection();
    ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
    {
      int st = -1;
      Conn_Form f(c.GetMainSession(), CONN_OUTPUT, "PING_REQ", st);
      ASSERT_EQ(0, st);
      ASSERT_EQ(0, f.GetWriter()->WriteBinaryValue(Conn_ElementConn_PingBandwidthBigData,
                                                   const_cast<char*>(value.data()), value.size() / 2,
                                                   CONN_DATA_DONT_OWN, 0));
    }
    int fd = fd_of(c.GetSessions().at(0));
    ASSERT_TRUE(send_all(fd, piece.data(), piece.size() / 2));   // the header and half the data
    if (row.closes) ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(0, read_ack(c));   // not every piece came
    ASSERT_TRUE(eventually([&] { return outcome_count() > before; }, 5000));
    Outcome o = last_outcome();
    ASSERT_EQ(1u, o.pieceResults.size());
    EXPECT_NE(0, o.pieceResults[0]);
    EXPECT_EQ(row.error, o.pieceErrors[0]);
    EXPECT_EQ(value.size() / 2, o.value.size());   // the main socket's piece alone
    c.DisConnect();
    next_client_is_served();
  }
}

// The handler drops a part at once: the client's split send fails (no
// hang, the peer's close does not kill the client), its main socket stays
// in step (the service's answer after the form is read), and the next
// client is served.
TEST_F(MultiHostileTest, APartDroppedByTheServiceFailsTheClientsSplitSend) {
  beforeRead = [](Conn_RealSession&, const Conn_ServiceConnection& c) { c.parts.at(0)->DisConnect(); };
  {
    MultiPlain c(token(), 2);
    c.SetOneTimeConnection();
    ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
    // Far more than the socket buffers hold, so the part's send meets the close.
    EXPECT_EQ(-1, transfer(c, payload_of(32u << 20)));
    EXPECT_EQ(0, read_ack(c));   // a piece did not come
    c.DisConnect();
  }
  ASSERT_TRUE(eventually([&] { return outcome_count() == 1; }, 5000));
  EXPECT_NE(0, last_outcome().pieceResults.at(0));
  beforeRead = nullptr;
  next_client_is_served();
}

// A join id is good only while its connection waits for its parts: a part
// naming it once the connection is served, or after it ended, is refused,
// and the served connection goes on unharmed.
TEST_F(MultiHostileTest, AJoinIdIsRefusedOnceItsConnectionIsCompleteOrGone) {
  std::atomic<bool> serving{false}, goOn{false};
  beforeRead = [&](Conn_RealSession&, const Conn_ServiceConnection&) {
    serving = true;
    eventually([&] { return goOn.load(); }, 5000);
  };
  MultiPlain c(token(), 3);
  c.SetOneTimeConnection();
  ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
  const unsigned id = c.GetServiceProcessId();
  ASSERT_TRUE(eventually([&] { return serving.load(); }, 5000));
  // Every socket number of the connection, a number past it, and a larger
  // total.
  EXPECT_FALSE(part_joins(1, id, 3));
  EXPECT_FALSE(part_joins(2, id, 3));
  EXPECT_FALSE(part_joins(3, id, 4));
  goOn = true;
  const std::string payload = payload_of(100001);
  EXPECT_EQ(1, transfer(c, payload));
  c.DisConnect();
  ASSERT_TRUE(eventually([&] { return outcome_count() == 1; }, 5000));
  EXPECT_EQ(2u, last_outcome().parts);
  EXPECT_TRUE(last_outcome().value == payload);
  beforeRead = nullptr;
  EXPECT_FALSE(part_joins(1, id, 3));
  next_client_is_served();
}

// Strangers' parts (from another address) naming a connection whose count
// is held back wait for it; meanwhile another client connects and is
// served, and once the count comes the strangers are refused and the
// held client's own parts join.
TEST_F(MultiHostileTest, PartsWaitingForACountHoldUpNoOtherClient) {
  const int strangers = 20;
  std::vector<std::thread> threads;
  std::atomic<int> joined{0}, done{0};
  CountHeld c(token(), 3, [&](unsigned id) {
    for (int i = 0; i < strangers; ++i)
      threads.emplace_back([&, id, i] {
        if (part_joins<FromOtherAddress>(1 + i % 2, id, 3)) ++joined;
        ++done;
      });
    ASSERT_TRUE(eventually([&] { return svc->GetHandshaking() >= strangers; }, 3000));
    next_client_is_served();
    EXPECT_EQ(0, done.load());   // still waiting for the count
  });
  c.SetOneTimeConnection();
  EXPECT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, joined.load());
  const std::string payload = payload_of(300007);
  EXPECT_EQ(1, transfer(c, payload));
  c.DisConnect();
  ASSERT_TRUE(eventually([&] { return outcome_count() == 2; }, 5000));
  EXPECT_TRUE(last_outcome().value == payload);
}

// Stop does not wait for the time-out of parts waiting for a count.
TEST_F(MultiHostileTest, StopEndsPartsWaitingForACount) {
  start_service(20000);
  const int strangers = 10;
  std::vector<std::thread> threads;
  std::atomic<int> joined{0};
  std::atomic<bool> stopped{false};
  std::thread stopper;
  CountHeld c(token(), 2, [&](unsigned id) {
    for (int i = 0; i < strangers; ++i)
      threads.emplace_back([&, id] {
        if (part_joins<FromOtherAddress>(1, id, 2)) ++joined;
      });
    ASSERT_TRUE(eventually([&] { return svc->GetHandshaking() >= strangers; }, 3000));
    stopper = std::thread([&] {
      svc->Stop();
      stopped = true;
    });
    EXPECT_TRUE(eventually([&] { return stopped.load(); }, 3000));
  });
  c.SetOneTimeConnection();
  EXPECT_NE(0, c.Connect("PING_SERVICE", "CONNECT_"));   // the service is gone
  for (auto& t : threads) t.join();
  if (stopper.joinable()) stopper.join();
  EXPECT_EQ(0, joined.load());
  EXPECT_EQ(0, svc->GetActive());
}

// Clients that announce their sockets and never connect them: their
// connections are dropped at the handshake time-out while the clients
// still hold their main sockets, and nothing of them is left.
TEST_F(MultiHostileTest, HalfJoinedConnectionsAreReleasedAtTheTimeOut) {
  start_service(1500);   // room for every client to connect before the first is dropped
  struct SilentAfterCount : MultiPlain {
    SilentAfterCount(const Bsl_TNLToken& t, std::atomic<bool>& r) : MultiPlain(t, 3), release(r) {}
    std::atomic<bool>& release;

  protected:
    void ReceiveConnectMessage(Conn_ConnectMsg& m, char* service, unsigned int sock, unsigned int pid,
                               unsigned int total) override {
      MultiPlain::ReceiveConnectMessage(m, service, sock, pid, total);
      eventually([&] { return release.load(); }, 10000);
    }
  };
  const int clients = 8;
  std::atomic<bool> release{false};
  std::atomic<int> connected{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      SilentAfterCount c(token(), release);
      c.SetOneTimeConnection();
      if (c.Connect("PING_SERVICE", "CONNECT_") == 0) ++connected;
      c.DisConnect();
    });
  EXPECT_TRUE(eventually([&] { return svc->GetEstablished() == clients; }, 3000));
  EXPECT_TRUE(eventually([&] { return svc->GetActive() == 0 && svc->GetEstablished() == 0; }, 3000));
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, connected.load());   // their parts came too late
  EXPECT_EQ(0u, outcome_count());
  next_client_is_served();
}

// A part whose own handshake came slowly waits for its connection's count
// no longer than its handshake time-out: its thread and its handshake slot
// are released then, even while the main socket keeps its count coming a
// byte at a time.
TEST_F(MultiHostileTest, APartWaitingForACountIsReleasedAtItsOwnDeadline) {
  start_service(2000);
  struct SlowPart : PartPlain {
    SlowPart(const Bsl_TNLToken& t, unsigned number, unsigned id, unsigned total) : PartPlain(t, number, id, total) {}

  protected:
    int SendConnectMessage(const char* service) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return PartPlain::SendConnectMessage(service);
    }
  };
  // Sends the count one byte every 300 ms, and never the whole of it.
  struct Trickling : MultiPlain {
    Trickling(const Bsl_TNLToken& t, std::function<void(int fd, unsigned id)> h) : MultiPlain(t, 2), hold(std::move(h)) {}
    std::function<void(int, unsigned)> hold;

  protected:
    void ReceiveConnectMessage(Conn_ConnectMsg&, char*, unsigned int, unsigned int pid, unsigned int) override {
      hold(fd_of(this), pid);
    }
  };
  std::atomic<bool> partJoined{true};
  bool released = false;
  Trickling c(token(), [&](int fd, unsigned id) {
    const Clock::time_point start = Clock::now();
    std::thread part([&, id] {
      SlowPart s(token(), 1, id, 2);
      s.SetOneTimeConnection();
      partJoined = s.Connect("PING_SERVICE", "CONNECT_") == 0 && s.ReadServiceAnswer() == 0;
      s.DisConnect();
    });
    std::string count;
    {
      Conn_MemorySession mem;
      int st = -1;
      { Conn_ConnectMsg msg(&mem, CONN_OUTPUT, "PING_SERVICE", 0, id, 2, st); }
      count.assign(mem.GetOutputData(), mem.GetOutputLength());
    }
    ASSERT_GT(count.size(), 12u);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      for (size_t i = 0; i + 1 < count.size() && !stop; ++i) {
        send_all(fd, &count[i], 1);
        eventually([&] { return stop.load(); }, 300);
      }
    });
    ASSERT_TRUE(eventually([&] { return svc->GetHandshaking() == 1; }, 1000));
    // The part's deadline is 2 s after its accept; waiting a full time-out
    // from when it asked to join would hold it to 3.5 s.
    const int left = static_cast<int>(2800 - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    released = eventually([&] { return svc->GetHandshaking() == 0; }, left);
    stop = true;
    trickle.join();
    part.join();
  });
  c.SetOneTimeConnection();
  EXPECT_NE(0, c.Connect("PING_SERVICE", "CONNECT_"));   // its count never went whole
  c.DisConnect();
  EXPECT_TRUE(released);
  EXPECT_FALSE(partJoined);
  next_client_is_served();
}

namespace {

// The `g_gateAt`-th connect waits until `g_gateOpen` (bounded).
std::atomic<int> g_connects{0}, g_gateAt{0};
std::atomic<bool> g_gateOpen{false};

struct Gated : Conn_PlainConnector {
  explicit Gated(const Bsl_TNLToken& t) : Conn_PlainConnector(t) {}

protected:
  int connect() override {
    if (++g_connects == g_gateAt) eventually([] { return g_gateOpen.load(); }, 10000);
    return Conn_PlainConnector::connect();
  }
};

size_t open_descriptors() {
  size_t n = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) ++n;
  return n;
}

}  // namespace

// A connection with one of its two parts joined and the other held back
// by its client ends by Stop or by the time-out: nothing is left open in
// the service, and after the time-out the next client is served.
TEST_F(MultiHostileTest, AConnectionWithAPartJoinedEndsWholeByStopOrTimeOut) {
  for (bool byStop : {true, false}) {
    SCOPED_TRACE(byStop ? "Stop" : "the time-out");
    start_service(byStop ? 20000 : 1000);
    const size_t baseline = open_descriptors();
    g_connects = 0;
    g_gateAt = 3;   // the main socket, part 1, then part 2 waits
    g_gateOpen = false;
    int rc = 0;
    std::thread client([&] {
      Conn::Conn_MultiConnector<Gated> c(token(), 3);
      c.SetOneTimeConnection();
      rc = c.Connect("PING_SERVICE", "CONNECT_");
      c.DisConnect();
    });
    ASSERT_TRUE(eventually([&] { return g_connects.load() >= 3 && svc->GetHandshaking() == 0; }, 3000));
    std::thread stopper;
    if (byStop) stopper = std::thread([&] { svc->Stop(); });
    // The service lets go of both sockets while the client still waits.
    EXPECT_TRUE(eventually([&] { return svc->GetActive() == 0; }, byStop ? 2000 : 3000));
    g_gateOpen = true;
    client.join();
    if (stopper.joinable()) stopper.join();
    EXPECT_NE(0, rc);
    EXPECT_TRUE(eventually([&] { return open_descriptors() <= baseline; }, 2000))
        << open_descriptors() << " descriptors open, " << baseline << " before";
    if (!byStop) next_client_is_served();
  }
  EXPECT_EQ(1u, outcome_count());   // the next client alone was served
}

// Parts that connect in reverse order are handed to the handler in socket
// order: the value split over them comes back whole.
TEST_F(MultiHostileTest, PartsJoinedOutOfOrderComeInSocketOrder) {
  // Announces three sockets, then connects parts 2 and 1 itself.
  struct Reversed : MultiPlain {
    explicit Reversed(const Bsl_TNLToken& t) : MultiPlain(t, 3) {}
    std::vector<std::unique_ptr<PartPlain>> mine;
    int joined = 0;

  protected:
    void ReceiveConnectMessage(Conn_ConnectMsg& m, char* service, unsigned int sock, unsigned int pid,
                               unsigned int total) override {
      MultiPlain::ReceiveConnectMessage(m, service, sock, pid, total);
      numberOfSockets = 1;   // Connect opens no part of its own
      for (unsigned k : {2u, 1u}) {
        std::unique_ptr<PartPlain> part(new PartPlain(*GetToken(), k, pid, 3));
        part->SetOneTimeConnection();
        if (part->Connect("PING_SERVICE", "CONNECT_") == 0 && part->ReadServiceAnswer() == 0) ++joined;
        mine.push_back(std::move(part));
      }
    }
  };
  Reversed c(token());
  c.SetOneTimeConnection();
  ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
  ASSERT_EQ(2, c.joined);
  std::vector<Conn_Session*> parts{c.mine[1].get(), c.mine[0].get()};   // socket order
  const std::string payload = payload_of(90001);
  {
    Conn_DefaultMainSocketStrategy onMain;
    int st = -1;
    Conn_MultiForm f(c.GetMainSession(), parts, CONN_OUTPUT, "PING_REQ", &onMain, st);
    ASSERT_EQ(0, st);
    ASSERT_EQ(0, f.GetMultiWriter()->WriteBinaryValueSplitToSockets(Conn_ElementConn_PingBandwidthBigData,
                                                                    const_cast<char*>(payload.data()), payload.size(),
                                                                    CONN_ELEMENTTYPE_BINARY, 0, CONN_DATA_DONT_OWN));
  }
  EXPECT_EQ(1, read_ack(c));
  for (auto& p : c.mine) p->DisConnect();
  c.DisConnect();
  ASSERT_EQ(1u, outcome_count());
  EXPECT_EQ(2u, last_outcome().parts);
  EXPECT_TRUE(last_outcome().value == payload);
}

// A client asking for a socket count far past the service's bound fails
// its Connect at once (it opens no more than one part) and the next client
// is served.
TEST_F(MultiHostileTest, AHugeSocketCountFailsTheConnectAtOnce) {
  g_connects = 0;
  g_gateAt = 0;
  Conn::Conn_MultiConnector<Gated> c(token(), 0xFFFFFFFFu);
  c.SetOneTimeConnection();
  EXPECT_NE(0, c.Connect("PING_SERVICE", "CONNECT_"));
  EXPECT_LE(g_connects.load(), 2);
  EXPECT_TRUE(c.GetSessions().empty());
  c.DisConnect();
  next_client_is_served();
}

// Over TLS and direct secured sessions: Stop ends a handler's wait on a
// silent part, and a part the handler drops fails the client's split send.
TEST_F(MultiHostileTest, OverTlsStopEndsAPartsWaitAndADroppedPartFailsTheSend) {
  tls_test::TempDir dir;
  tls_test::Pki pki(dir.path());
  Conn_SSL_Context::close();
  Conn_SSL_Context::instance()->load_trusted_ca(pki.path("ca.pem").c_str());
  typedef Conn::Conn_MultiConnector<Conn_ConnectorT<Conn_SSL_Stream, Conn_SSL_Connector>> MultiTls;
  typedef Conn::Conn_MultiConnector<Conn_DirectSecuredConnector> MultiDirect;
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct secured" : "TLS");
    start_service(3000, &pki);
    std::atomic<bool> reading{false};
    beforeRead = [&](Conn_RealSession&, const Conn_ServiceConnection& c) {
      reading = true;
      int st = -1;
      Conn::Conn_PieceReader r(c.parts.at(0), st);
      void* block = nullptr;
      unsigned long long len = 0;
      r.ReadPiece(Conn_ElementConn_PingBandwidthBigData, &block, len);
      std::free(block);
    };
    std::unique_ptr<MultiTls> tls;
    std::unique_ptr<MultiDirect> dsc;
    if (direct) dsc.reset(new MultiDirect(token(true, true), 2));
    else tls.reset(new MultiTls(token(true), 2));
    Conn_Connector* c = direct ? static_cast<Conn_Connector*>(dsc.get()) : tls.get();
    c->SetOneTimeConnection();
    ASSERT_EQ(0, c->Connect("PING_SERVICE", "CONNECT_"));
    ASSERT_TRUE(eventually([&] { return reading.load(); }, 5000));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      svc->Stop();
      stopped = true;
    });
    EXPECT_TRUE(eventually([&] { return stopped.load(); }, 2000)) << "Stop waits for the silent client";
    c->DisConnect();
    stopper.join();

    start_service(3000, &pki);
    beforeRead = [](Conn_RealSession&, const Conn_ServiceConnection& c) { c.parts.at(0)->DisConnect(); };
    if (direct) dsc.reset(new MultiDirect(token(true, true), 2));
    else tls.reset(new MultiTls(token(true), 2));
    c = direct ? static_cast<Conn_Connector*>(dsc.get()) : tls.get();
    c->SetOneTimeConnection();
    ASSERT_EQ(0, c->Connect("PING_SERVICE", "CONNECT_"));
    EXPECT_EQ(-1, direct ? transfer(*dsc, payload_of(32u << 20)) : transfer(*tls, payload_of(32u << 20)));
    EXPECT_EQ(0, direct ? read_ack(*dsc) : read_ack(*tls));   // the main socket stays in step
    c->DisConnect();
    beforeRead = nullptr;
  }
}

// ==== a multi-socket input form after a failed one, over a real socket ====

namespace {

std::string form_bytes(unsigned v) {
  Conn_MemorySession mem;
  {
    int st = -1;
    Conn_Form f(&mem, CONN_OUTPUT, "PING_REQ", st);
    f.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, v, 0);
  }
  return std::string(mem.GetOutputData(), mem.GetOutputLength());
}

// The 12-byte end element an earlier sender put after a piece.
std::string stray_end() {
  std::string f = form_bytes(0);
  return f.substr(f.size() - 12);
}

// The value of the next multi-socket input form on `s`, or -1.
long long multi_value(Conn_Session* s) {
  Conn_DefaultMainSocketStrategy onMain;
  int st = -1;
  Conn_MultiForm f(s, CONN_INPUT, nullptr, &onMain, st);
  unsigned v = 0;
  if (st != 0 || f.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, v) != 0) return -1;
  return v;
}

}  // namespace

// A multi-socket input form whose start does not come: the cause, a
// refused second read without a second wait, and then the next form (read
// whole once its bytes come, with what had come of it before the time-out;
// none after the peer closed).
TEST(MultiFormAfterAFailure, TheCauseThenTheNextForm) {
  const std::string f = form_bytes(61);
  struct Case {
    const char* what;
    std::string before;   // sent before the form's start is read
    bool closes;
    Conn_Error error;
  } cases[] = {
      {"the peer closes", "", true, CONN_ERR_EOF},
      {"the peer closes 5 bytes into the start", f.substr(0, 5), true, CONN_ERR_EOF},
      {"the peer closes after a stray end", stray_end(), true, CONN_ERR_EOF},
      {"the peer is silent", "", false, CONN_ERR_READ},
      {"the peer is silent 5 bytes into the start", f.substr(0, 5), false, CONN_ERR_READ},
      {"the peer is silent after a stray end", stray_end(), false, CONN_ERR_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    conn_test::BasicSocketPair<Conn_AcceptedSession> p;
    ASSERT_TRUE(p.service && p.handshake());
    p.service->GetInputStream()->SetTimeOut(0, 300000);
    if (!c.before.empty()) {
      ASSERT_TRUE(p.send(c.before));
    }
    if (c.closes) p.client.close();
    {
      Conn_DefaultMainSocketStrategy onMain;
      int st = -1;
      Conn_MultiForm form(p.service.get(), CONN_INPUT, nullptr, &onMain, st);
      ASSERT_EQ(0, st);
      unsigned v = 0;
      EXPECT_EQ(-1, form.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, v));
      EXPECT_EQ(c.error, p.service->GetError());
      p.service->SetError(CONN_ERR_NONE);
      const auto t0 = Clock::now();
      EXPECT_EQ(-1, form.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, v));
      EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(200));   // refused, not waited for again
    }
    if (c.closes) {
      EXPECT_EQ(-1, multi_value(p.service.get()));
    } else {
      ASSERT_TRUE(p.send(f.substr(c.before == stray_end() ? 0 : c.before.size())));
      EXPECT_EQ(61, multi_value(p.service.get()));
    }
  }
}
