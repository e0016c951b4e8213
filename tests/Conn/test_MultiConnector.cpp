// Multi-socket connections: the connector against the service's joins,
// and the multi-socket forms.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <thread>
#include <chrono>

#include <ace/Event_Handler.h>
#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>

#include "Conn/Conn_ConnectorT.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_MemorySession.h"
#include "Conn/Conn_MultiConnectorT.h"
#include "Conn/Conn_MultiForm.h"
#include "Conn/Conn_Service.h"

using Conn::Conn_DefaultBalancedStrategy;
using Conn::Conn_DefaultMainSocketStrategy;
using Conn::Conn_MultiForm;
typedef Conn::Conn_MultiConnector<Conn_PlainConnector> MultiPlain;

namespace {

// Describes a plain connection to the service on the loopback address. The port is passed in
// because the fixture learns it only after listening.
Bsl_TNLToken token_for(int port) {
  Bsl_TNLToken t(RWCString("grid"), Bsl_TNLToken::LINE_SPEED_FAST, Bsl_TNLToken::SEC_TYPE_PLAIN,
                 Bsl_TNLToken::Token_Prop_None, false, RWCString("grid"), RWCString("127.0.0.1"), port, port);
  t.SetRequestedService("PING_SERVICE");
  return t;
}

// What the service saw of each multi-socket connection.
struct Seen {
  // Guards the vectors, which handlers fill while finish polls them. The tests read them without
  // the lock, but only after finish has stopped the service.
  std::mutex m;
  std::vector<size_t> partCounts;
  std::vector<std::vector<unsigned>> values;   // per connection: the value read on socket 0, 1, ...
  std::vector<std::string> splits;             // a value reassembled from the pieces
};

// Reads one whole form and returns its number. A form that fails or lacks the value gives
// 0xFFFFFFFF, which cannot be mistaken for one of the small socket indexes the tests expect.
unsigned read_value(Conn_Session* s) {
  int st = -1;
  Conn_Form f(s, CONN_INPUT, "PING_REQ", st);
  unsigned v = 0xFFFFFFFF;
  if (st == 0) f.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, v);
  return v;
}

// Reads one form on each socket, in socket order, then a value split over
// all of them (the main form, then the pieces of the parts).
void multi_handler(Seen* seen, Conn_RealSession& main, const Conn_ServiceConnection& c) {
  // The reads must follow the order in which exercise writes: one form per socket, then the split
  // value. Since each form carries its own socket index, a part joined in the wrong place shows up
  // as a number out of sequence.
  std::vector<unsigned> values;
  values.push_back(read_value(&main));
  for (Conn_RealSession* p : c.parts) values.push_back(read_value(p));
  std::string split;
  {
    int st = -1;
    Conn_Form f(&main, CONN_INPUT, "PING_REQ", st);
    // Starts as null so that the free below does nothing if no block was handed out.
    void* block = nullptr;
    unsigned long long len = 0;
    if (st == 0 && f.GetReader()->ReadBinaryValue(Conn_ElementConn_PingBandwidthBigData, &block, len) == 0)
      split.append(static_cast<char*>(block), len);
    std::free(block);
  }
  // Pieces are appended in part order, so the string equals the payload only if the parts are
  // ordered as the writer split it.
  for (Conn_RealSession* p : c.parts) {
    int st = -1;
    Conn::Conn_PieceReader r(p, st);   // a piece comes outside any form
    void* block = nullptr;
    unsigned long long len = 0;
    if (st == 0 && r.ReadPiece(Conn_ElementConn_PingBandwidthBigData, &block, len) == 0)
      split.append(static_cast<char*>(block), len);
    std::free(block);
  }
  // Taken after all socket reads, so a slow peer cannot block the polling in finish. The three
  // pushes share one lock, which keeps the same index for the same connection in each vector.
  std::lock_guard<std::mutex> g(seen->m);
  seen->partCounts.push_back(c.parts.size());
  seen->values.push_back(values);
  seen->splits.push_back(split);
}

// Runs a real service inside the test process for each test and records what its handler received.
// A test connects, calls exercise to send a fixed pattern, calls finish to wait for the handler,
// and then inspects seen.
class MultiTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The pause is shared state outside the fixture, so TearDown sets it to 2000 again.
    conn_connector::set_retry_pause_ms(50);
    Conn_Service::Options o;
    // TooManySocketsAreRefused depends on this limit by asking for nine.
    o.maxSockets = 8;
    o.handshakeTimeoutMs = 3000;
    svc.reset(new Conn_Service(o));
    svc->RegisterHandler("PING_SERVICE", [this](Conn_RealSession& s, const Conn_ServiceConnection& c) {
      multi_handler(&seen, s, c);
    });
    // Port 0 lets the system pick a free port, which the tests get from GetPort.
    ASSERT_EQ(0, svc->Listen("127.0.0.1", 0));
    ASSERT_EQ(0, svc->Start());
  }
  void TearDown() override {
    // After a test that called finish this is the second Stop, so stopping twice has to work.
    svc->Stop();
    conn_connector::set_retry_pause_ms(2000);
  }
  // Waits (bounded) until the service has handled `n` connections, then stops it.
  void finish(size_t n) {
    // At most 500 waits of 10 ms, about five seconds. Running out of time is not reported here;
    // the caller's check on the size of seen.values catches it.
    for (int i = 0; i < 500; ++i) {
      {
        // The inner braces release the lock before the sleep, or the handler could not record its
        // result meanwhile.
        std::lock_guard<std::mutex> g(seen.m);
        if (seen.values.size() >= n) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    svc->Stop();
  }

  // One form per socket (balanced strategy), then a split value.
  void exercise(MultiPlain& c, const std::string& payload) {
    std::vector<Conn_Session*> parts = c.GetSessions();
    // The strategy is given the number of parts, not of sockets. With three parts it hands out 0,
    // 1, 2, 3, so the loop runs once more than there are parts and the value k written in each
    // form equals its socket.
    Conn_DefaultBalancedStrategy balanced(static_cast<unsigned>(parts.size()));
    for (size_t k = 0; k <= parts.size(); ++k) {
      int st = -1;
      // Each form ends with its loop pass, before the next one starts on another socket.
      Conn_MultiForm f(c.GetMainSession(), parts, CONN_OUTPUT, "PING_REQ", &balanced, st);
      ASSERT_EQ(0, st);
      EXPECT_EQ(k, f.GetMultiWriter()->GetSocketToUse());
      ASSERT_EQ(0, f.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, static_cast<unsigned>(k), 0));
    }
    Conn_DefaultMainSocketStrategy onMain;
    int st = -1;
    Conn_MultiForm f(c.GetMainSession(), parts, CONN_OUTPUT, "PING_REQ", &onMain, st);
    ASSERT_EQ(0, st);
    // CONN_DATA_OWN gives the block away, so it has to be a separate heap copy; the string keeps
    // its own memory.
    char* block = static_cast<char*>(std::malloc(payload.size()));
    std::memcpy(block, payload.data(), payload.size());
    ASSERT_EQ(0, f.GetMultiWriter()->WriteBinaryValueSplitToSockets(Conn_ElementConn_PingBandwidthBigData, block,
                                                                    payload.size(), CONN_ELEMENTTYPE_BINARY, 0,
                                                                    CONN_DATA_OWN));   // released once (ASan)
  }

  // Members are destroyed in reverse order, seen before svc. The handler writes to seen, which is
  // why TearDown stops the service first.
  std::unique_ptr<Conn_Service> svc;
  Seen seen;
};

// Letters that depend on the position make lost or swapped pieces visible, which a constant fill
// would hide.
std::string payload_of(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

}  // namespace

TEST_F(MultiTest, FourSocketsJoinInOrder) {
  MultiPlain c(token_for(svc->GetPort()), 4);
  ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
  ASSERT_EQ(3u, c.GetSessions().size());
  EXPECT_EQ(static_cast<Conn_Session*>(&c), c.GetMainSession());
  // Not a multiple of four, so the pieces are uneven: three of 250000 bytes and a last one of
  // 250003, by the rule that SplitAndEndElementPlacement checks.
  std::string payload = payload_of(1000003);
  exercise(c, payload);
  finish(1);
  // The service has already stopped at this point, and disconnecting must still succeed and empty
  // the list of parts.
  EXPECT_EQ(0, c.DisConnect());
  EXPECT_TRUE(c.GetSessions().empty());
  ASSERT_EQ(1u, seen.values.size());
  EXPECT_EQ(3u, seen.partCounts[0]);
  EXPECT_EQ((std::vector<unsigned>{0, 1, 2, 3}), seen.values[0]);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of a million
  // characters.
  EXPECT_TRUE(seen.splits[0] == payload);
}

TEST_F(MultiTest, OneSocketAndZeroSocketsUseTheMainSocketOnly) {
  // A request for 0 sockets is treated as 1. With no parts, exercise sends a single form with the
  // value 0 and then the whole payload on the main socket.
  for (unsigned n : {1u, 0u}) {
    MultiPlain c(token_for(svc->GetPort()), n);
    ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_")) << n;
    EXPECT_EQ(1u, c.GetNumberOfSockets());
    EXPECT_TRUE(c.GetSessions().empty());
    exercise(c, payload_of(10));
    c.DisConnect();
  }
  finish(2);
  ASSERT_EQ(2u, seen.values.size());
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(0u, seen.partCounts[i]);
    EXPECT_EQ((std::vector<unsigned>{0}), seen.values[i]);
    EXPECT_EQ(payload_of(10), seen.splits[i]);
  }
}

TEST_F(MultiTest, TooManySocketsAreRefused) {
  MultiPlain c(token_for(svc->GetPort()), 9);   // the service allows 8
  c.SetOneTimeConnection();
  // The result is left unchecked; the refusal is judged by the input form below, which must fail
  // to open.
  c.Connect("PING_SERVICE", "CONNECT_");
  // The service drops the main socket: the connection cannot carry forms.
  int st = -1;
  {
    Conn_Form f(c.GetMainSession(), CONN_INPUT, "PING_RES", st);
  }
  EXPECT_NE(0, st);
  c.DisConnect();
  EXPECT_TRUE(c.GetSessions().empty());
  // Other clients are served meanwhile.
  MultiPlain ok(token_for(svc->GetPort()), 2);
  ASSERT_EQ(0, ok.Connect("PING_SERVICE", "CONNECT_"));
  exercise(ok, payload_of(100));
  finish(1);
  ok.DisConnect();
  // One entry shows that the refused connection never reached the handler.
  ASSERT_EQ(1u, seen.values.size());
  EXPECT_EQ((std::vector<unsigned>{0, 1}), seen.values[0]);
}

TEST_F(MultiTest, UnknownPartsAreDroppedWithoutHarm) {
  // A part that names a join id nobody announced.
  Conn::Conn_PartServiceConnector<Conn_PlainConnector> stray(token_for(svc->GetPort()), 1, 12345, 2);
  stray.SetOneTimeConnection();
  // Connecting succeeds even for a part that belongs nowhere; the refusal shows only when a form
  // is read.
  ASSERT_EQ(0, stray.Connect("PING_SERVICE", "CONNECT_"));
  int st = -1;
  {
    Conn_Form f(&stray, CONN_INPUT, "PING_RES", st);   // the service closes it
  }
  EXPECT_NE(0, st);
  stray.DisConnect();
  MultiPlain c(token_for(svc->GetPort()), 3);
  ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
  exercise(c, payload_of(30));
  finish(1);
  c.DisConnect();
  // The stray part left no entry, and the real connection did not pick it up as one of its own.
  ASSERT_EQ(1u, seen.values.size());
  EXPECT_EQ((std::vector<unsigned>{0, 1, 2}), seen.values[0]);
}

TEST_F(MultiTest, ReactorRegistration) {
  MultiPlain c(token_for(svc->GetPort()), 4);
  ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
  struct Handler : ACE_Event_Handler {
    int handle_input(ACE_HANDLE) override { return 0; }
  } handler;
  std::vector<std::unique_ptr<ACE_Reactor>> owned;
  std::vector<ACE_Reactor*> reactors;
  for (int i = 0; i < 4; ++i) {
    // The true argument makes the reactor delete its implementation. The raw pointers in reactors
    // are for the calls below, while owned keeps the objects alive.
    owned.emplace_back(new ACE_Reactor(new ACE_Select_Reactor(), true));
    reactors.push_back(owned.back().get());
  }
  std::vector<ACE_Reactor*> none;
  EXPECT_EQ(-1, c.ReactorRegisterMultipleHandler(none, &handler, ACE_Event_Handler::READ_MASK));
  // Two reactors for four sockets are refused just like an empty list; the accepted call has one
  // for each socket.
  std::vector<ACE_Reactor*> tooFew(reactors.begin(), reactors.begin() + 2);
  EXPECT_EQ(-1, c.ReactorRegisterMultipleHandler(tooFew, &handler, ACE_Event_Handler::READ_MASK));
  EXPECT_EQ(0, c.ReactorRegisterMultipleHandler(reactors, &handler, ACE_Event_Handler::READ_MASK));
  ACE_Event_Handler* found = nullptr;
  std::vector<Conn_Session*> parts = c.GetSessions();
  for (size_t k = 0; k < parts.size(); ++k) {
    ACE_HANDLE h = Conn_VoidToHandle(parts[k]->getACEHandle());
    // Index 0 belongs to the main socket, so part k is found at reactor k + 1 and must be unknown
    // to reactor 0.
    EXPECT_EQ(0, reactors[k + 1]->handler(h, ACE_Event_Handler::READ_MASK, &found)) << k;
    EXPECT_EQ(-1, reactors[0]->handler(h, ACE_Event_Handler::READ_MASK, &found)) << k;
    EXPECT_NE(nullptr, c.GetConnector(parts[k]->getACEHandle()));
    EXPECT_NE(0, c.isMyHandle(parts[k]->getACEHandle()));
  }
  // DONT_CALL removes the handler without a call to its handle_close. The removal has to come
  // before handler goes out of scope.
  EXPECT_EQ(0, c.ReactorRemoveMultipleHandlers(reactors, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL));
  EXPECT_EQ(nullptr, c.GetConnector(reinterpret_cast<void*>(static_cast<intptr_t>(99999))));
  // Sending again shows that registering and removing handlers left the sockets usable for forms.
  exercise(c, payload_of(4));
  c.DisConnect();
}

// ==== the forms alone, over memory sessions ====

namespace {

struct Elements {
  std::vector<unsigned> names;
  std::vector<std::string> payloads;
};

// Splits raw output into elements. Each has a 12-byte header with the length in bytes 0 to 3 and
// the name in bytes 4 to 7, lowest byte first; the last four are skipped. A payload of 3 bytes
// moves the position on by 15.
Elements elements_of(const char* data, unsigned long long size) {
  Elements e;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  unsigned long long at = 0;
  while (at + 12 <= size) {
    // The top byte is cast before the shift because it would otherwise be a signed int, and a
    // value of 0x80 or more would overflow it.
    unsigned len = p[at] | p[at + 1] << 8 | p[at + 2] << 16 | static_cast<unsigned>(p[at + 3]) << 24;
    unsigned name = p[at + 4] | p[at + 5] << 8 | p[at + 6] << 16 | static_cast<unsigned>(p[at + 7]) << 24;
    e.names.push_back(name);
    e.payloads.emplace_back(data + at + 12, len);
    at += 12 + len;
  }
  return e;
}

}  // namespace

TEST(MultiForms, StrategiesHandOutSockets) {
  // Three parts plus the main socket make four indexes, so the fifth call starts again at 0.
  Conn_DefaultBalancedStrategy b(3);
  std::vector<unsigned> got;
  for (int i = 0; i < 5; ++i) got.push_back(b.SocketIndexToUse(0));
  EXPECT_EQ((std::vector<unsigned>{0, 1, 2, 3, 0}), got);
  Conn_DefaultMainSocketStrategy m;
  EXPECT_EQ(0u, m.SocketIndexToUse(0));
  EXPECT_EQ(0u, m.SocketIndexToUse(0));
  EXPECT_EQ(0u, m.MainSocket(7));
}

TEST(MultiForms, SplitAndEndElementPlacement) {
  Conn_MemorySession main, p1, p2;
  std::vector<Conn_Session*> parts{&p1, &p2};
  {
    Conn_DefaultMainSocketStrategy onMain;
    int st = -1;
    // The form sits in a scope of its own because its closing element must be in the output before
    // it is examined.
    Conn_MultiForm f(&main, parts, CONN_OUTPUT, "PING_REQ", &onMain, st);
    ASSERT_EQ(0, st);
    char ten[] = "0123456789";
    // Ten bytes over three sockets give 10 / 3 = 3 each, and the last socket takes the remainder
    // as well: 3, 3 and 4.
    ASSERT_EQ(0, f.GetMultiWriter()->WriteBinaryValueSplitToSockets(Conn_ElementConn_PingGenericBinaryData, ten, 10,
                                                                    CONN_ELEMENTTYPE_BINARY, 0, CONN_DATA_DONT_OWN));
  }
  Elements m = elements_of(main.GetOutputData(), main.GetOutputLength());
  Elements a = elements_of(p1.GetOutputData(), p1.GetOutputLength());
  Elements b = elements_of(p2.GetOutputData(), p2.GetOutputLength());
  // The split value, 5540021, is the third element on the main socket, hence payloads[2] below,
  // but the first and only one on each part.
  EXPECT_EQ((std::vector<unsigned>{5540001, 5540006, 5540021, 5540002}), m.names);
  EXPECT_EQ("012", m.payloads[2]);
  // The parts carry their piece alone: the end goes with the start.
  EXPECT_EQ((std::vector<unsigned>{5540021}), a.names);
  EXPECT_EQ((std::vector<unsigned>{5540021}), b.names);
  EXPECT_EQ("345", a.payloads[0]);
  EXPECT_EQ("6789", b.payloads[0]);

  // With the main-socket strategy and no split, parts carry nothing.
  Conn_MemorySession main2, q1, q2;
  std::vector<Conn_Session*> parts2{&q1, &q2};
  {
    Conn_DefaultMainSocketStrategy onMain;
    int st = -1;
    Conn_MultiForm f(&main2, parts2, CONN_OUTPUT, "PING_REQ", &onMain, st);
    f.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, 3, 0);
  }
  EXPECT_EQ(0u, q1.GetOutputLength());
  EXPECT_EQ(0u, q2.GetOutputLength());

  // With no part sockets the whole value goes to the main socket.
  Conn_MemorySession only;
  {
    Conn_DefaultMainSocketStrategy onMain;
    int st = -1;
    Conn_MultiForm f(&only, std::vector<Conn_Session*>(), CONN_OUTPUT, "PING_REQ", &onMain, st);
    char ten[] = "0123456789";
    f.GetMultiWriter()->WriteBinaryValueSplitToSockets(Conn_ElementConn_PingGenericBinaryData, ten, 10,
                                                       CONN_ELEMENTTYPE_BINARY, 0, CONN_DATA_DONT_OWN);
  }
  EXPECT_EQ("0123456789", elements_of(only.GetOutputData(), only.GetOutputLength()).payloads[2]);
}

TEST(MultiForms, ChosenPartCarriesTheWholeFormAndOutOfBoundsThrows) {
  Conn_MemorySession main, p1;
  std::vector<Conn_Session*> parts{&p1};
  Conn_DefaultBalancedStrategy b(2);   // hands out 0, 1, 2 over 2 sockets: 2 is out of bounds
  {
    int st = -1;
    // Nothing is written by hand here; the form is needed to use up index 0 so that the next one
    // lands on the part.
    Conn_MultiForm f(&main, parts, CONN_OUTPUT, "PING_REQ", &b, st);   // socket 0
  }
  {
    int st = -1;
    Conn_MultiForm f(&main, parts, CONN_OUTPUT, "PING_REQ", &b, st);   // socket 1
    ASSERT_EQ(0, st);
    f.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, 1, 0);
  }
  Elements e = elements_of(p1.GetOutputData(), p1.GetOutputLength());
  // Unlike a split piece, a form placed on a part has its start and end elements there too.
  EXPECT_EQ((std::vector<unsigned>{5540001, 5540006, 5540019, 5540002}), e.names);
  int st = -1;
  // The third index drawn is 2, but only sockets 0 and 1 exist.
  EXPECT_THROW(
      {
        Conn_MultiForm f(&main, parts, CONN_OUTPUT, "PING_REQ", &b, st);
        f.GetMultiWriter()->GetWriterToUse();
      },
      std::out_of_range);
  try {
    Conn_MultiForm f(&main, parts, CONN_OUTPUT, nullptr, &b, st);   // 0 again after the wrap
    EXPECT_EQ(0u, f.GetMultiWriter()->GetSocketToUse());
  } catch (...) {
    ADD_FAILURE() << "socket 0 must not throw";
  }
  Conn_DefaultBalancedStrategy wrong(2);
  // These two calls use up 0 and 1, so the form below draws 2 and its strategy error can be
  // checked for its text.
  wrong.SocketIndexToUse(0);
  wrong.SocketIndexToUse(0);
  try {
    Conn_MultiForm f(&main, parts, CONN_OUTPUT, nullptr, &wrong, st);
    f.GetMultiWriter()->GetWriterToUse();
    // Reached only if nothing was thrown; the failure is recorded, not thrown, so the catch below
    // does not swallow it.
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& ex) {
    EXPECT_STREQ("Conn_MultiAppWriter encountered a strategy exception.", ex.what());
  }
}

TEST(MultiForms, InputFormReadsLikeAPlainForm) {
  Conn_MemorySession m;
  {
    int st = -1;
    Conn_Form f(&m, CONN_OUTPUT, "PING_RES", st);
    f.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, 42, 0);
  }
  // Turns what the plain form wrote into this session's own input, so one session serves both
  // directions.
  m.LoopOutputToInput();
  Conn_DefaultMainSocketStrategy s;
  int st = -1;
  // No command name is given, so the test reads it from the form itself before the value.
  Conn_MultiForm f(&m, CONN_INPUT, nullptr, &s, st);
  ASSERT_EQ(0, st);
  char* cmd = nullptr;
  ASSERT_EQ(0, f.GetReader()->ReadCommandID(&cmd));
  EXPECT_STREQ("PING_RES", cmd);
  std::free(cmd);
  unsigned v = 0;
  ASSERT_EQ(0, f.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, v));
  EXPECT_EQ(42u, v);
}

namespace {

// Global because the main connector and its parts are separate objects that must share one count.
// The test resets it before connecting.
std::atomic<int> g_connects{0};

// A connector whose connects after the first fail.
struct FlakyConnector : Conn_PlainConnector {
  explicit FlakyConnector(const Bsl_TNLToken& t) : Conn_PlainConnector(t) {}

protected:
  // The increment comes first: call 1 sees 1 and really connects, while call 2 and later ones see
  // more than 1 and return -1.
  int connect() override { return ++g_connects > 1 ? -1 : Conn_PlainConnector::connect(); }
};

}  // namespace

TEST_F(MultiTest, AFailingPartFailsTheWholeConnect) {
  g_connects = 0;
  Conn::Conn_MultiConnector<FlakyConnector> c(token_for(svc->GetPort()), 3);
  c.SetOneTimeConnection();
  EXPECT_NE(0, c.Connect("PING_SERVICE", "CONNECT_"));
  EXPECT_EQ(0, c.IsConnected());   // the main socket is disconnected too
  EXPECT_TRUE(c.GetSessions().empty());
  // Three sockets were requested, so a count of 2 means the second part was not tried after the
  // first one failed.
  EXPECT_EQ(2, g_connects.load());   // the main socket, then the first part, and no more
}
