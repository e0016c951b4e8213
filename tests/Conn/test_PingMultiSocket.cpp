// The multi-socket download test (request type 10) over loopback: against
// the ping service, and against servers that misbehave on some socket.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Conn/Conn_ConnectorT.h"
#include "Conn/Conn_ElementNames.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_MultiConnectorT.h"
#include "Conn/Conn_MultiForm.h"
#include "Conn/Conn_PingClient.h"
#include "Conn/Conn_PingService.h"
#include "Conn/Conn_Service.h"
#include "support/Latch.h"

namespace {

using conn_test::Latch;

class PingMultiSocketTest : public ::testing::Test {
protected:
  void SetUp() override { conn_connector::set_retry_pause_ms(1); }
  void TearDown() override {
    latch.open();
    if (svc) svc->Stop();
    svc.reset();
    conn_connector::set_retry_pause_ms(2000);
  }
  void start_ping_service() {
    ping.reset(new Conn_PingService(Conn_PingService::Identity(), Conn_PingService::Limits()));
    svc.reset(new Conn_Service());
    ping->Register(*svc);
    listen();
  }
  void start_handler(Conn_ServiceHandler h) {
    svc.reset(new Conn_Service());
    svc->RegisterHandler("PING_SERVICE", h);
    listen();
  }
  void listen() {
    ASSERT_EQ(0, svc->Listen("127.0.0.1", 0));
    ASSERT_EQ(0, svc->Start());
    port = svc->GetPort();
  }

  std::unique_ptr<Conn_PingService> ping;
  std::unique_ptr<Conn_Service> svc;   // stopped before the ping service goes
  Conn_PingClient client;
  Latch latch;
  int port = 0;
};

// The main socket's side of type 10, up to the expected bandwidth.
bool read_request(Conn_RealSession& s, Conn_Form& response) {
  int st = -1;
  Conn_Form request(&s, CONN_INPUT, "PING_REQ", st);
  unsigned int type = 0, sockets = 0, expected = 0;
  if (st != 0 || request.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, type) != 0 ||
      request.GetReader()->ReadU32Value(Conn_ElementConn_TotalNumberOfSockets, sockets) != 0)
    return false;
  if (response.GetWriter()->WriteLongValue(Conn_ElementConn_PingBandwidthInitData, 1, 0) != 0 ||
      response.FlushForm() != 0)
    return false;
  return request.GetReader()->ReadU32Value(Conn_ElementConn_PingBandwidthSendData, expected) == 0 &&
         request.GetReader()->ReadFormToEnd() == 0;
}

}  // namespace

TEST_F(PingMultiSocketTest, FourSocketsSumTheirData) {
  start_ping_service();
  Conn_ServerPingStatus st;
  // 1000003 bytes: not a multiple of 4, so the main socket's share differs.
  ASSERT_EQ(PING_SUCCEEDED, client.CheckBandwidthMultiSocket("127.0.0.1", port, 8 * 1000003u, 4, st, "plain"));
  EXPECT_EQ(PING_SUCCEEDED, st.GetLastPingStatus());
  EXPECT_EQ(1000003u, st.GetDataSize());
  EXPECT_GE(st.GetReplyTime(), 0.0);
  // The service counts the bytes once all sockets sent: it may finish
  // after the client.
  for (int i = 0; i < 500 && ping->GetCounters().bytesSent.load() != 1000003; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(1000003, ping->GetCounters().bytesSent.load());
  Conn_ServerPingStatus stored;
  ASSERT_TRUE(Conn_PingClient::GetServerPingStatus("127.0.0.1", port, stored));
  EXPECT_EQ(1000003u, stored.GetDataSize());

  // One socket: the main socket carries everything.
  ASSERT_EQ(PING_SUCCEEDED, client.CheckBandwidthMultiSocket("127.0.0.1", port, 8 * 1000u, 1, st, "plain"));
  EXPECT_EQ(1000u, st.GetDataSize());
}

TEST_F(PingMultiSocketTest, SocketCountsOutOfRangeAreRefused) {
  start_ping_service();
  Conn_ServerPingStatus st;
  EXPECT_EQ(PING_GENERAL_ERROR, client.CheckBandwidthMultiSocket("127.0.0.1", port, 8000, 0, st, "plain"));
  EXPECT_EQ(0u, st.GetDataSize());
  EXPECT_EQ(0.0, st.GetReplyTime());
  EXPECT_EQ(PING_GENERAL_ERROR, client.CheckBandwidthMultiSocket("127.0.0.1", port, 8000, -1, st, "plain"));
  EXPECT_EQ(PING_GENERAL_ERROR, client.CheckBandwidthMultiSocket("127.0.0.1", port, 8000,
                                                                 Conn_PingClient::kMaxSockets + 1, st, "plain"));
  EXPECT_EQ(0, ping->GetCounters().requests.load());   // nothing reached the server
}

TEST_F(PingMultiSocketTest, ServiceRefusesACountThatIsNotTheConnections) {
  start_ping_service();
  Bsl_TNLToken t(RWCString("grid"), Bsl_TNLToken::LINE_SPEED_FAST, Bsl_TNLToken::SEC_TYPE_PLAIN,
                 Bsl_TNLToken::Token_Prop_None, false, RWCString("grid"), RWCString("127.0.0.1"), port, port);
  Conn::Conn_MultiConnector<Conn_PlainConnector> c(t, 2);
  ASSERT_EQ(0, c.Connect("PING_SERVICE", "CONNECT_"));
  {
    Conn::Conn_DefaultMainSocketStrategy onMain;
    int st = -1;
    Conn::Conn_MultiForm request(c.GetMainSession(), c.GetSessions(), CONN_OUTPUT, "PING_REQ", &onMain, st);
    ASSERT_EQ(0, st);
    request.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, 10, 0);
    request.GetWriter()->WriteLongValue(Conn_ElementConn_TotalNumberOfSockets, 3, 0);
    ASSERT_EQ(0, request.FlushForm());
    int rs = -1;
    Conn_Form response(c.GetMainSession(), CONN_INPUT, "PING_RES", rs);   // the service closes instead
    EXPECT_NE(0, rs);
  }
  c.DisConnect();
  EXPECT_EQ(1, ping->GetCounters().refused.load());
  EXPECT_EQ(0, ping->GetCounters().bytesSent.load());
}

TEST_F(PingMultiSocketTest, ASilentPartEndsWithTheTimeOut) {
  // Answers on the main socket, never on the parts, and holds them open.
  start_handler([this](Conn_RealSession& s, const Conn_ServiceConnection&) {
    int st = -1;
    Conn_Form response(&s, CONN_OUTPUT, "PING_RES", st);
    if (st != 0 || !read_request(s, response)) return;
    std::vector<char> data(1000, 0);
    response.GetWriter()->WriteBinaryValue(Conn_ElementConn_PingBandwidthBigData, data.data(), data.size(),
                                           CONN_DATA_ASSIGN, 0);
    response.FlushFormAndEndForm();
    latch.wait(std::chrono::seconds(30));
  });
  client.SetTimeOut(0, 300000);
  Conn_ServerPingStatus st;
  EXPECT_EQ(PING_RESPONSE_FAILED, client.CheckBandwidthMultiSocket("127.0.0.1", port, 8000, 3, st, "plain"));
  EXPECT_EQ(0.0, st.GetReplyTime());
}

TEST_F(PingMultiSocketTest, AFailedMainSocketCancelsThePartReads) {
  // The main response lacks the payload; the parts stay silent and open.
  // The client has no time-out: only the cancellation lets it return
  // before the handler lets go.
  start_handler([this](Conn_RealSession& s, const Conn_ServiceConnection&) {
    int st = -1;
    Conn_Form response(&s, CONN_OUTPUT, "PING_RES", st);
    if (st != 0 || !read_request(s, response)) return;
    response.FlushFormAndEndForm();
    latch.wait(std::chrono::seconds(30));
  });
  Conn_ServerPingStatus st;
  EXPECT_EQ(PING_RESPONSE_FAILED, client.CheckBandwidthMultiSocket("127.0.0.1", port, 8000, 4, st, "plain"));
  EXPECT_EQ(0.0, st.GetReplyTime());
  EXPECT_EQ(0u, st.GetDataSize());
}
