// The synchronous connector, wrapper and helper against a small service.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Conn/Conn_ConnectorT.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_Helper.h"
#include "Conn/Conn_Pipe.h"
#include "Conn/Conn_Service.h"
#include "Conn/Conn_SyncConnector.h"
#include "CryptLib/TlsTestSupport.h"

namespace {

std::atomic<int> g_complete{0}, g_broken{0};

// Answers each complete request "SYNC_REQ" (a number) with "SYNC_RES"
// (the number plus one); a request whose number is 99 is answered with
// the wrong command id, 98 twice (both in one send), 96 twice (the second
// 50 ms later), 97 only after 600 ms.
void handler(Conn_RealSession& s, const Conn_ServiceConnection&) {
  for (;;) {
    unsigned v = 0;
    {
      int st = -1;
      Conn_Form req(&s, CONN_INPUT, "SYNC_REQ", st);
      if (st != 0) return;
      if (req.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, v) != 0 ||
          req.GetReader()->ReadFormToEnd() != 0) {
        ++g_broken;
        return;
      }
    }
    ++g_complete;
    if (v == 97) std::this_thread::sleep_for(std::chrono::milliseconds(600));
    for (int i = v == 98 || v == 96 ? 2 : 1; i > 0; --i) {
      int st = -1;
      Conn_Form rep(&s, CONN_OUTPUT, v == 99 ? "OTHER_RES" : "SYNC_RES", st);
      if (st != 0) return;
      rep.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, v + 1, 0);
      if (v == 98 && i == 2) rep.SetAutoFlushFlag(false);
      if (v == 96 && i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

class Params : public ConnHelper_Params {
public:
  Params() : ConnHelper_Params(RWCString("alice"), RWCString("viewer")) {}
  const char* GetCommandId() override { return "SYNC_REQ"; }
  const char* GetResponseCommandId() override { return "SYNC_RES"; }
  int GetMethodId() override { return 2300017; }   // logs under module 230
};

class SyncTest : public ::testing::Test {
protected:
  void SetUp() override {
    conn_connector::set_retry_pause_ms(1);
    g_complete = 0;
    g_broken = 0;
    svc.RegisterHandler("SYNC_SERVICE", handler);
    ASSERT_EQ(0, svc.Listen("127.0.0.1", 0));
    ASSERT_EQ(0, svc.Start());
    sync.m_service = "SYNC_SERVICE";
    ASSERT_EQ(1, sync.InitConn("127.0.0.1", svc.GetPort(), "plain", "sync", Bsl_TNLToken::Token_Prop_None, 1));
  }
  void TearDown() override {
    svc.Stop();
    conn_connector::set_retry_pause_ms(2000);
  }
  // One exchange through a helper: the reply's number, or -1.
  long exchange(unsigned v, long seconds = 5, long microseconds = 0) {
    Conn_Helper h("exchange", &sync, &sync.m_connector, &params, true, true);
    if (!h.IsValid() || h.GetOutMsg()->GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, v, 0) != 0 ||
        h.GetResponseHeaders(seconds, microseconds) != 0)
      return -1;
    unsigned r = 0;
    return h.GetInMsg()->GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, r) == 0 ? r : -1;
  }
  Conn_Service svc;
  Conn_SyncConnector sync;
  Params params;
};

}  // namespace

TEST_F(SyncTest, HelperExchangeAndSecondResponseRefused) {
  tls_test::TempDir dir;
  tls_test::LogCapture log(dir.file("log.txt"));
  Conn_Helper h("Lookup", &sync, &sync.m_connector, &params, true, false);
  ASSERT_TRUE(h.IsValid());
  ASSERT_EQ(0, h.GetOutMsg()->GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, 41, 0));
  ASSERT_EQ(0, h.GetResponseHeaders());
  unsigned r = 0;
  ASSERT_EQ(0, h.GetInMsg()->GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, r));
  EXPECT_EQ(42u, r);
  EXPECT_EQ(-1, h.GetResponseHeaders());
  EXPECT_FALSE(h.IsValid());
  EXPECT_TRUE(log.contains("GetResponseHeaders shouldn't be called more then once!"));
  EXPECT_EQ(-1, h.GetResponseHeaders());
  EXPECT_TRUE(log.contains("GetResponseHeaders() - Conn Helper is invalid"));
}

TEST_F(SyncTest, EveryExchangeConnectsAndRenewsTheSessionId) {
  int id0 = sync.m_connector->GetToken()->GetSessionID();
  EXPECT_EQ(2, exchange(1));
  int id1 = sync.m_connector->GetToken()->GetSessionID();
  EXPECT_EQ(3, exchange(2));
  EXPECT_NE(id0, id1);
  EXPECT_NE(id1, sync.m_connector->GetToken()->GetSessionID());
  EXPECT_FALSE(sync.m_connector->IsConnected());
  EXPECT_EQ(2, svc.GetServed());
}

TEST_F(SyncTest, TransactionKeepsOneConnection) {
  ASSERT_EQ(1, sync.StartTransaction());
  int id = sync.m_connector->GetToken()->GetSessionID();
  EXPECT_EQ(11, exchange(10));
  EXPECT_EQ(12, exchange(11));
  EXPECT_TRUE(sync.m_connector->IsConnected());
  EXPECT_EQ(id, sync.m_connector->GetToken()->GetSessionID());
  EXPECT_EQ(1, sync.EndTransaction());
  EXPECT_FALSE(sync.m_connector->IsConnected());
  EXPECT_NE(id, sync.m_connector->GetToken()->GetSessionID());
  EXPECT_EQ(1, svc.GetServed());
}

TEST_F(SyncTest, FailedResponseInATransactionLeavesNothingForTheNextHelper) {
  ASSERT_EQ(1, sync.StartTransaction());
  EXPECT_EQ(-1, exchange(99));   // wrong response command id
  EXPECT_EQ(8, exchange(7));     // a fresh connection, a clean reply
  sync.EndTransaction();
  EXPECT_EQ(2, svc.GetServed());
}

// A service that answers one request twice or too late: the extra or late
// reply is never taken for the answer to the next request of the
// transaction, which gets its own.
TEST_F(SyncTest, ARepliesTooManyOrTooLateNeverAnswerTheNextRequest) {
  ASSERT_EQ(1, sync.StartTransaction());
  // The service's answer to the connect waits unread: that is no reply
  // too many, and the first exchange keeps the connection.
  const int id = sync.m_connector->GetToken()->GetSessionID();
  pollfd answer{Conn_VoidToHandle(sync.m_connector->getACEHandle()), POLLIN, 0};
  ASSERT_EQ(1, ::poll(&answer, 1, 5000));
  EXPECT_EQ(99, exchange(98));   // the extra reply came with the first
  EXPECT_EQ(id, sync.m_connector->GetToken()->GetSessionID());
  EXPECT_EQ(6, exchange(5));
  EXPECT_EQ(97, exchange(96));   // the extra reply comes later
  pollfd p{Conn_VoidToHandle(sync.m_connector->getACEHandle()), POLLIN, 0};
  ASSERT_EQ(1, ::poll(&p, 1, 5000));
  EXPECT_EQ(8, exchange(7));
  EXPECT_EQ(-1, exchange(97, 0, 200000));   // answered after the time-out
  EXPECT_EQ(12, exchange(11));
  EXPECT_EQ(6, g_complete.load());   // each request reached the service once
  sync.EndTransaction();
}

// A connection dropped with a reply read ahead and a reply form still
// open: the reconnected connector starts clean (nothing carried, the old
// form inert) and reads the new connection's reply.
TEST_F(SyncTest, AReconnectCarriesNothingOfTheOldConnection) {
  Conn_Connector* c = sync.m_connector;
  auto request = [&](unsigned v) {
    int st = -1;
    Conn_Form f(c, CONN_OUTPUT, "SYNC_REQ", st);
    return st == 0 && f.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, v, 0) == 0 &&
           f.FlushFormAndEndForm() == 0;
  };
  ASSERT_EQ(1, sync.Connect());
  ASSERT_TRUE(request(98));   // answered twice, in one send
  c->GetInputStream()->SetTimeOut(5, 0);
  int st = -1;
  std::unique_ptr<Conn_Form> reply(new Conn_Form(c, CONN_INPUT, "SYNC_RES", st));
  ASSERT_EQ(0, st);
  sync.DropConnection();
  EXPECT_EQ(0u, c->ReadAheadCarried());
  unsigned r = 0;
  EXPECT_NE(0, reply->GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, r));
  ASSERT_EQ(1, sync.Connect());
  ASSERT_TRUE(request(5));
  c->GetInputStream()->SetTimeOut(5, 0);
  {
    Conn_Form next(c, CONN_INPUT, "SYNC_RES", st);
    ASSERT_EQ(0, st);
    ASSERT_EQ(0, next.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, r));
    EXPECT_EQ(6u, r);
  }
  reply.reset();
  sync.Disconnect();
}

TEST_F(SyncTest, AbandonedRequestIsLoggedAndNeverReachesTheServiceWhole) {
  tls_test::TempDir dir;
  tls_test::LogCapture log(dir.file("log.txt"));
  Bsl_LogFile::Instance().SetLogLevel(230, 7);
  {
    Conn_Helper h("Store", &sync, &sync.m_connector, &params, true, true);
    ASSERT_TRUE(h.IsValid());
    h.GetOutMsg()->GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, 5, 0);
    // destroyed before GetResponseHeaders, as when the caller unwinds
  }
  svc.Stop();   // waits for the handler
  Bsl_LogFile::Instance().ClearLogLevel(230);
  EXPECT_TRUE(log.contains("Store: Error while writing data to server"));
  EXPECT_EQ(0, g_complete.load());
}

TEST_F(SyncTest, HelperWithoutConnection) {
  tls_test::TempDir dir;
  tls_test::LogCapture log(dir.file("log.txt"));
  Bsl_LogFile::Instance().SetLogLevel(230, 3);
  int port = svc.GetPort();
  svc.Stop();
  Conn_SyncConnector other;
  other.m_service = "SYNC_SERVICE";
  ASSERT_EQ(1, other.InitConn("127.0.0.1", port, "plain", "sync", Bsl_TNLToken::Token_Prop_None, 1));
  Conn_Helper h("Fetch", &other, &other.m_connector, &params, true, true);
  EXPECT_FALSE(h.IsValid());
  EXPECT_EQ(nullptr, h.GetOutMsg());
  EXPECT_EQ(-1, h.GetResponseHeaders());
  Bsl_LogFile::Instance().ClearLogLevel(230);
  EXPECT_TRUE(log.contains("Fetch: failed to connect to server. Note:"));

  Conn_SyncConnector empty;
  EXPECT_EQ(1, empty.Disconnect());
  EXPECT_EQ(0, empty.Connect());
  Conn_Helper none("NoConnector", &empty, &empty.m_connector, &params, true, true);   // null connector
  EXPECT_FALSE(none.IsValid());
}
