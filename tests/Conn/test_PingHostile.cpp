// The ping service and the ping client against peers that misbehave: a
// client that stops reading or sending mid-test, rounds of the wrong
// length, silent connections, a server that stalls its payload, and many
// clients at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Conn/Conn_ConnectorT.h"
#include "Conn/Conn_SSL.h"
#include "Conn/Conn_TokenConnector.h"
#include "CryptLib/TlsTestSupport.h"
#include "Conn/Conn_ElementNames.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_PingClient.h"
#include "Conn/Conn_PingService.h"
#include "Conn/Conn_Pipe.h"
#include "Conn/Conn_Service.h"
#include "Conn/Conn_iHandleStream.h"
#include "Conn/Conn_oHandleStream.h"
#include "support/Latch.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Waits until `done` holds or `bound` passed; whether it holds then.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds bound = std::chrono::milliseconds(10000)) {
  Clock::time_point end = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

using conn_test::Latch;

// A connection to the ping service that the test drives by hand, plain
// or over TLS ("secure").
struct RawClient {
  explicit RawClient(int port, const char* mode = "plain")
      : connector(conn_token_connector::make("127.0.0.1", port, mode, "ping", Bsl_TNLToken::Token_Prop_None, false,
                                             1)),
        c(*connector) {
    connected = c.Connect("PING_SERVICE", "CONNECT_") == 0;
  }
  std::unique_ptr<Conn_Connector> connector;
  Conn_Connector& c;
  bool connected = false;
};

// The ping service on 127.0.0.1 with short bounds, and a client with
// short pauses.
class PingHostileTest : public ::testing::Test {
protected:
  void SetUp() override {
    conn_connector::set_retry_pause_ms(1);
    Conn_PingClient::SetLatencyRoundPauseMs(1);
    limits.idleTimeoutMs = 300;
  }
  void TearDown() override {
    latch.open();
    if (svc) svc->Stop();
    svc.reset();
    conn_connector::set_retry_pause_ms(2000);
    Conn_PingClient::SetLatencyRoundPauseMs(100);
  }
  void start(Conn_Service::Options options = Conn_Service::Options()) {
    Conn_PingService::Identity id;
    id.hostName = "node-a";
    ping.reset(new Conn_PingService(id, limits));
    options.idleTimeoutMs = limits.idleTimeoutMs;
    svc.reset(new Conn_Service(options));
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
    if (!chain.empty()) {
      ASSERT_EQ(0, svc->SetCertificate(chain.c_str(), key.c_str()));
      ASSERT_EQ(0, svc->ListenSecured("127.0.0.1", 0));
    }
    ASSERT_EQ(0, svc->Start());
    port = svc->GetPort();
  }
  // The service answers the next client in full.
  void expect_next_client_served() {
    Conn_ServerPingStatus st;
    EXPECT_EQ(PING_SUCCEEDED, client.PingServer("127.0.0.1", port, st, "plain"));
    EXPECT_EQ(RWCString("node-a"), st.GetServerNodeName());
    EXPECT_EQ(PING_SUCCEEDED, client.CheckBandwidth("127.0.0.1", port, 8 * 1000, st, "plain"));
    EXPECT_EQ(1000u, st.GetDataSize());
  }

  Conn_PingService::Limits limits;
  std::string chain, key;   // the TLS certificate, when the service listens for TLS too
  std::unique_ptr<Conn_PingService> ping;
  std::unique_ptr<Conn_Service> svc;   // stopped before the ping service goes
  Conn_PingClient client;
  Latch latch;
  int port = 0;
};

}  // namespace

// ==== the service against hostile clients ====

// A client asks for the largest download and then reads nothing, over a
// plain socket and over TLS: the service's send fails after its idle
// time-out, the connection ends, the bytes it never sent are not counted,
// and the next client is answered.
TEST_F(PingHostileTest, ClientThatStopsReadingADownloadIsDropped) {
  tls_test::TempDir dir;
  tls_test::Pki pki(dir.path());
  Conn_SSL_Context::close();
  Conn_SSL_Context::instance()->load_trusted_ca(pki.path("ca.pem").c_str());
  chain = pki.path("server_chain.pem");
  key = pki.path("server.key");
  start();
  long long served = 0;
  for (const char* mode : {"plain", "secure"}) {
    SCOPED_TRACE(mode);
    RawClient raw(std::string(mode) == "plain" ? port : svc->GetSecuredPort(), mode);
    ASSERT_TRUE(raw.connected);
    ASSERT_TRUE(eventually([&] { return svc->GetActive() == 1; }));
    int st = -1;
    Conn_Form request(&raw.c, CONN_OUTPUT, "PING_REQ", st);
    ASSERT_EQ(0, st);
    ASSERT_EQ(0, request.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, 4, 0));
    ASSERT_EQ(0, request.FlushForm());
    int rs = -1;
    Conn_Form response(&raw.c, CONN_INPUT, "PING_RES", rs);
    ASSERT_EQ(0, rs);
    unsigned int init = 0;
    ASSERT_EQ(0, response.GetReader()->ReadU32Value(Conn_ElementConn_PingBandwidthInitData, init));
    ASSERT_EQ(0, request.GetWriter()->WriteLongValue(Conn_ElementConn_PingBandwidthSendData, UINT_MAX, 0));
    ASSERT_EQ(0, request.FlushFormAndEndForm());
    // 64 MiB do not fit in the socket buffers: the service's send stalls.
    Clock::time_point t0 = Clock::now();
    EXPECT_TRUE(eventually([&] { return svc->GetActive() == 0; })) << "the stalled send still holds the connection";
    EXPECT_LT(seconds_since(t0), 5.0);
    EXPECT_EQ(0, ping->GetCounters().bytesSent.load());
    EXPECT_EQ(++served, ping->GetCounters().requests.load());
  }
  Conn_ServerPingStatus st;
  EXPECT_EQ(PING_SUCCEEDED, client.CheckBandwidth("127.0.0.1", svc->GetSecuredPort(), 8 * 1000, st, "secure"));
  EXPECT_EQ(1000u, st.GetDataSize());
  expect_next_client_served();
  EXPECT_EQ(2000, ping->GetCounters().bytesSent.load());
  svc->Stop();
  Conn_SSL_Context::close();
}

// An upload that announces its size and then stops sending holds its share
// of the service's upload memory only until the idle time-out: meanwhile a
// second upload of that size is refused, afterwards one is served.
TEST_F(PingHostileTest, StalledUploadGivesItsShareBack) {
  limits.maxUploadBytesInFlight = 1000000;
  start();
  Conn_PingTransactionParams p;
  p.tests = BANDWIDTH_TRANSACTION_UPLOAD;
  p.upload_expected_bandwidth = 8 * 1000000;
  RawClient raw(port);
  ASSERT_TRUE(raw.connected);
  int st = -1;
  Conn_Form request(&raw.c, CONN_OUTPUT, "PING_REQ", st);
  ASSERT_EQ(0, st);
  Conn_AppWriter* w = request.GetWriter();
  ASSERT_EQ(0, w->WriteLongValue(Conn_ElementConn_PingRequestType, 8, 0));
  ASSERT_EQ(0, w->WriteLongValue(Conn_ElementConn_PingBandwidthTransactionTests, 4, 0));
  ASSERT_EQ(0, w->WriteLongValue(Conn_ElementConn_PingBandwidthSendData, 1000000, 0));
  ASSERT_EQ(0, request.FlushForm());
  int rs = -1;
  Conn_Form response(&raw.c, CONN_INPUT, "PING_RES", rs);
  ASSERT_EQ(0, rs);
  unsigned int ready = 0;
  ASSERT_EQ(0, response.GetReader()->ReadU32Value(Conn_ElementConn_PingBandwidthSendData, ready));
  // The announced buffer never comes.
  Conn_ServerPingStatus us;
  EXPECT_EQ(PING_RESPONSE_FAILED, client.CheckBandwidthTransaction("127.0.0.1", port, p, us, "plain"));
  EXPECT_EQ(1, ping->GetCounters().refused.load());
  ASSERT_TRUE(eventually([&] { return svc->GetActive() == 0; }));
  EXPECT_EQ(PING_SUCCEEDED, client.CheckBandwidthTransaction("127.0.0.1", port, p, us, "plain"));
  EXPECT_EQ(1000000u, us.GetUploadDataSize());
  expect_next_client_served();
}

// A client that sends a latency round short, or rounds longer than 4
// bytes: its connection ends within the idle time-out, and the next client
// is answered.
TEST_F(PingHostileTest, LatencyRoundsOfTheWrongLengthFromAClient) {
  start();
  for (size_t perRound : {size_t(2), size_t(8)}) {
    RawClient raw(port);
    ASSERT_TRUE(raw.connected);
    {
      int st = -1;
      Conn_Form request(&raw.c, CONN_OUTPUT, "PING_REQ", st);
      ASSERT_EQ(0, st);
      ASSERT_EQ(0, request.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, 5, 0));
      ASSERT_EQ(0, request.GetWriter()->WriteLongValue(Conn_ElementConn_PingLatencyNumTests, 3, 0));
      ASSERT_EQ(0, request.FlushFormAndEndForm());
    }
    int rs = -1;
    Conn_Form response(&raw.c, CONN_INPUT, "PING_RES", rs);
    ASSERT_EQ(0, rs);
    unsigned int ready = 0;
    ASSERT_EQ(0, response.GetReader()->ReadU32Value(Conn_ElementConn_PingLatencyServerReady, ready));
    std::string bytes(perRound == 2 ? 2 : 3 * perRound, '7');
    ASSERT_EQ(0, raw.c.GetOutputStream()->Write(&bytes[0], bytes.size(), CONN_DATA_ASSIGN, nullptr));
    ASSERT_EQ(0, raw.c.GetOutputStream()->Flush());
    Clock::time_point t0 = Clock::now();
    EXPECT_TRUE(eventually([&] { return svc->GetActive() == 0; })) << perRound;
    EXPECT_LT(seconds_since(t0), 5.0) << perRound;
  }
  expect_next_client_served();
}

// A client that stops in the middle of its request (the form flushed, its
// end or the next element never sent): the connection ends within the
// idle time-out, and the next client is answered.
TEST_F(PingHostileTest, ClientThatStopsMidRequestIsDropped) {
  start();
  const std::vector<std::vector<std::pair<unsigned int, unsigned int>>> requests = {
      {{Conn_ElementConn_PingRequestType, 1}},                                            // identity, no end
      {{Conn_ElementConn_PingRequestType, 4}},                                            // download, no size
      {{Conn_ElementConn_PingRequestType, 5}},                                            // latency, no rounds
      {{Conn_ElementConn_PingRequestType, 8}, {Conn_ElementConn_PingBandwidthTransactionTests, 1}},   // no size
      {{Conn_ElementConn_PingRequestType, 8}, {Conn_ElementConn_PingBandwidthTransactionTests, 2}},   // no rounds
      {{Conn_ElementConn_PingRequestType, 10}},                                           // no socket count
  };
  for (size_t k = 0; k < requests.size(); ++k) {
    SCOPED_TRACE(k);
    RawClient raw(port);
    ASSERT_TRUE(raw.connected);
    int st = -1;
    Conn_Form request(&raw.c, CONN_OUTPUT, "PING_REQ", st);
    ASSERT_EQ(0, st);
    for (const auto& e : requests[k]) ASSERT_EQ(0, request.GetWriter()->WriteLongValue(e.first, e.second, 0));
    ASSERT_EQ(0, request.FlushForm());
    ASSERT_TRUE(eventually([&] { return svc->GetActive() == 1; }));
    Clock::time_point t0 = Clock::now();
    EXPECT_TRUE(eventually([&] { return svc->GetActive() == 0; }));
    EXPECT_LT(seconds_since(t0), 5.0);
  }
  EXPECT_EQ(static_cast<long long>(requests.size()), ping->GetCounters().requests.load());
  expect_next_client_served();
}

// Connections that never send a request hold the service's connection
// slots only until the idle time-out; a client beyond the bound is refused
// at once instead of waiting, and served once the silent ones are gone.
// Silent TCP connections that never start their handshake do not hold
// the others up either.
TEST_F(PingHostileTest, SilentConnectionsAreBounded) {
  Conn_Service::Options options;
  options.maxConnections = 3;
  options.handshakeTimeoutMs = 500;
  start(options);
  std::vector<int> bare;
  for (int i = 0; i < 5; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    bare.push_back(fd);
  }
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.emplace_back(new RawClient(port));
    ASSERT_TRUE(silent.back()->connected);
  }
  ASSERT_TRUE(eventually([&] { return svc->GetEstablished() == 3; }));
  client.SetOneTimeConnection(true);
  Conn_ServerPingStatus st;
  Clock::time_point t0 = Clock::now();
  EXPECT_NE(PING_SUCCEEDED, client.PingServer("127.0.0.1", port, st, "plain"));
  EXPECT_LT(seconds_since(t0), 2.0);
  EXPECT_GE(svc->GetRefusedSessions(), 1);
  ASSERT_TRUE(eventually([&] { return svc->GetActive() == 0; }));
  expect_next_client_served();
  for (int fd : bare) ::close(fd);
}

// Many clients at once: every request counted once, every payload byte
// that went out counted once, nothing refused.
TEST_F(PingHostileTest, CountersUnderConcurrentClients) {
  limits.idleTimeoutMs = 10000;
  start();
  const int kThreads = 8, kEach = 3;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Conn_PingClient c;
      c.SetTimeOut(10, 0);
      for (int i = 0; i < kEach; ++i) {
        Conn_ServerPingStatus st;
        if (c.PingServer("127.0.0.1", port, st, "plain") != PING_SUCCEEDED) ++failures;
        if (c.CheckBandwidth("127.0.0.1", port, 8 * (1000 + t), st, "plain") != PING_SUCCEEDED ||
            st.GetDataSize() != 1000u + t)
          ++failures;
        if (c.CheckLatency("127.0.0.1", port, 2, st, nullptr, "plain") != PING_SUCCEEDED) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(kThreads * kEach * 3, ping->GetCounters().requests.load());
  long long bytes = 0;
  for (int t = 0; t < kThreads; ++t) bytes += kEach * (1000 + t);
  EXPECT_EQ(bytes, ping->GetCounters().bytesSent.load());
  EXPECT_EQ(0, ping->GetCounters().refused.load());
}

namespace {

// Reads one download request by hand and returns the payload's bytes.
std::string raw_download(int port, unsigned int expected) {
  RawClient raw(port);
  if (!raw.connected) return "not connected";
  int st = -1;
  Conn_Form request(&raw.c, CONN_OUTPUT, "PING_REQ", st);
  if (st != 0 || request.GetWriter()->WriteLongValue(Conn_ElementConn_PingRequestType, 4, 0) != 0 ||
      request.FlushForm() != 0)
    return "not sent";
  int rs = -1;
  Conn_Form response(&raw.c, CONN_INPUT, "PING_RES", rs);
  unsigned int init = 0;
  if (rs != 0 || response.GetReader()->ReadU32Value(Conn_ElementConn_PingBandwidthInitData, init) != 0 ||
      request.GetWriter()->WriteLongValue(Conn_ElementConn_PingBandwidthSendData, expected, 0) != 0 ||
      request.FlushFormAndEndForm() != 0)
    return "no init";
  void* block = nullptr;
  unsigned long long length = 0;
  if (response.GetReader()->ReadBinaryValue(Conn_ElementConn_PingBandwidthBigData, &block, length) != 0)
    return "no payload";
  std::string bytes(static_cast<const char*>(block), length);
  std::free(block);
  return bytes;
}

// The bytes of `s` that are not zero (not the bytes themselves: a failure
// must not print what the service should never have sent).
size_t non_zero(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += c != 0;
  return n;
}

}  // namespace

// The download payload is as long as asked (within the bound) and all
// zeros, whatever bound the service runs with: the largest bound there is,
// and a bound raised after the first download.
TEST_F(PingHostileTest, DownloadPayloadIsZerosOfTheAnsweredSize) {
  limits.maxDownloadBytes = UINT_MAX;
  start();
  std::string bytes = raw_download(port, 8 * 5000);
  EXPECT_EQ(5000u, bytes.size());
  EXPECT_EQ(0u, non_zero(bytes));
  svc->Stop();

  limits.maxDownloadBytes = 1000;
  start();
  bytes = raw_download(port, 8 * 1000);
  EXPECT_EQ(1000u, bytes.size());
  EXPECT_EQ(0u, non_zero(bytes));
  ping->GetLimits().maxDownloadBytes = 50000;
  bytes = raw_download(port, 8 * 50000);
  EXPECT_LE(bytes.size(), 50000u);
  EXPECT_GE(bytes.size(), 1000u);
  EXPECT_EQ(0u, non_zero(bytes));
  expect_next_client_served();
}

// ==== the client against hostile servers ====

namespace {

Latch* g_latch = nullptr;

// Answers a download's start and then holds its payload back until the
// test is over (at most 5 s).
void stalls_payload(Conn_RealSession& s, const Conn_ServiceConnection&) {
  int st = -1;
  Conn_Form req(&s, CONN_INPUT, "PING_REQ", st);
  unsigned int type = 0, rounds = 0, expected = 0;
  if (st != 0 || req.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, type) != 0) return;
  if (type == 6 && req.GetReader()->ReadU32Value(Conn_ElementConn_PingLatencyNumTests, rounds) != 0) return;
  Conn_Form rep(&s, CONN_OUTPUT, "PING_RES", st);
  if (st != 0 || rep.GetWriter()->WriteLongValue(Conn_ElementConn_PingBandwidthInitData, 1, 0) != 0 ||
      rep.FlushForm() != 0)
    return;
  if (req.GetReader()->ReadU32Value(Conn_ElementConn_PingBandwidthSendData, expected) != 0) return;
  if (g_latch) g_latch->wait(std::chrono::milliseconds(5000));
}

// Reads the request type and answers nothing until the test is over (at
// most 5 s).
void holds_after_type(Conn_RealSession& s, const Conn_ServiceConnection&) {
  int st = -1;
  Conn_Form req(&s, CONN_INPUT, "PING_REQ", st);
  unsigned int type = 0;
  if (st == 0 && req.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, type) == 0 && g_latch)
    g_latch->wait(std::chrono::milliseconds(5000));
  ::shutdown(Conn_VoidToHandle(s.getACEHandle()), SHUT_RDWR);   // the request's end is not waited for
}

// Latency servers whose answer to each round is not 4 bytes, by the
// rounds asked: 3 rounds answered with 2 bytes each, 4 rounds with 8 bytes
// each; the server time follows the rounds.
void wrong_round_lengths(Conn_RealSession& s, const Conn_ServiceConnection&) {
  unsigned int rounds = 0;
  {
    int st = -1;
    Conn_Form req(&s, CONN_INPUT, "PING_REQ", st);
    if (st != 0 || req.GetReader()->ReadU32Value(Conn_ElementConn_PingLatencyNumTests, rounds) != 0 ||
        req.GetReader()->ReadFormToEnd() != 0)
      return;
  }
  int st = -1;
  Conn_Form rep(&s, CONN_OUTPUT, "PING_RES", st);
  if (st != 0 || rep.GetWriter()->WriteLongValue(Conn_ElementConn_PingLatencyServerReady, 1, 0) != 0 ||
      rep.FlushForm() != 0)
    return;
  const size_t answer = rounds == 3 ? 2 : 8;
  for (unsigned int i = 0; i < rounds; ++i) {
    unsigned char b[4];
    unsigned char back[8] = {0x31, 0x32, 0x33, 0x00, 0x31, 0x32, 0x33, 0x00};
    if (s.GetInputStream()->Read(b, 4) != 0 || s.GetOutputStream()->Write(back, answer, CONN_DATA_ASSIGN, nullptr) != 0 ||
        s.GetOutputStream()->Flush() != 0)
      break;
  }
  rep.GetWriter()->WriteStringValue(Conn_ElementConn_PingLatencyServerTime, "25/12/2026 10:11:12.13",
                                    CONN_DATA_DONT_OWN, 0);
  rep.FlushFormAndEndForm();
  if (g_latch) g_latch->wait(std::chrono::milliseconds(5000));
}

}  // namespace

// A server that starts a download and never sends its payload: the
// client's time-out ends the wait and the test fails, standalone and
// combined with the latency test, and the stored time is 0.
TEST_F(PingHostileTest, ClientTimeOutBoundsAStalledDownload) {
  g_latch = &latch;
  start_handler(stalls_payload);
  client.SetTimeOut(0, 300000);
  Conn_ServerPingStatus st;
  Clock::time_point t0 = Clock::now();
  EXPECT_EQ(PING_RESPONSE_FAILED, client.CheckBandwidth("127.0.0.1", port, 8 * 1000, st, "plain"));
  EXPECT_LT(seconds_since(t0), 3.0);
  EXPECT_EQ(0.0, st.GetReplyTime());
  EXPECT_EQ(0u, st.GetDataSize());
  t0 = Clock::now();
  EXPECT_EQ(PING_RESPONSE_FAILED, client.CheckBandwidthAndLatency("127.0.0.1", port, 8 * 1000, 2, st, nullptr, "plain"));
  EXPECT_LT(seconds_since(t0), 3.0);
  latch.open();
  g_latch = nullptr;
}

// A server whose answers to the rounds are short or long: the test fails
// (the stream is out of step) instead of reporting figures of rounds that
// did not happen as a success.
TEST_F(PingHostileTest, ClientRefusesLatencyAnswersOfTheWrongLength) {
  g_latch = &latch;
  start_handler(wrong_round_lengths);
  client.SetTimeOut(0, 500000);
  for (unsigned int rounds : {3u, 4u}) {
    Conn_ServerPingStatus st;
    Clock::time_point t0 = Clock::now();
    EXPECT_EQ(PING_RESPONSE_FAILED, client.CheckLatency("127.0.0.1", port, rounds, st, nullptr, "plain")) << rounds;
    EXPECT_LT(seconds_since(t0), 4.0) << rounds;
    ACE_Date_Time t = st.GetServerTime();
    EXPECT_FALSE(t.year() == 2026 && t.month() == 12 && t.day() == 25 && t.hour() == 10) << rounds;
  }
  latch.open();
  g_latch = nullptr;
}

bool keep_open() { return true; }

// A server that takes the wait request and never confirms it: the
// client's time-out ends the wait for the confirmation.
TEST_F(PingHostileTest, ClientTimeOutBoundsAnUnconfirmedWaitRequest) {
  g_latch = &latch;
  start_handler(holds_after_type);
  client.SetTimeOut(0, 300000);
  int socketError = 12345;
  Clock::time_point t0 = Clock::now();
  EXPECT_EQ(PING_RESPONSE_FAILED, client.OpenConnection("127.0.0.1", port, keep_open, &socketError, "plain"));
  EXPECT_LT(seconds_since(t0), 3.0);
  EXPECT_EQ(12345, socketError);   // no wait ran
  latch.open();
  g_latch = nullptr;
}
