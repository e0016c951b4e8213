// The ping client against the ping service over loopback.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "Conn/Conn_ConnectorT.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_PingClient.h"
#include "Conn/Conn_PingService.h"
#include "Conn/Conn_Pipe.h"
#include "Conn/Conn_SSL.h"
#include "Conn/Conn_Service.h"
#include "CryptLib/TlsTestSupport.h"
#include "support/OlderPingService.h"

namespace {

// Runs the ping client against live services on loopback and checks its result codes, the fields
// filled in the status, and the table of last results the client keeps per server. Most tests use
// the PingTest fixture, whose service publishes the identity built here; a test that needs other
// limits resets svc, changes limits and calls start() again. The PingOtherServers tests put their
// own handlers under PING_SERVICE to give old, cut, absent or odd replies, and one test goes over
// TLS. The pauses and the transaction time-out are static settings shared by the process, so a
// test that changes them must set them back.
Conn_PingService::Identity test_identity() {
  Conn_PingService::Identity id;
  id.gridName = "grid-a";
  id.hostName = "node-a";
  id.hostIP = "10.1.2.3";
  id.firAE = "FIRAE_A";
  id.issuer = "issuer-a";
  id.certificate = "-----CERT-----";
  id.stringData = "published text";
  // The length is given because the first byte is zero: built from the literal alone, the string
  // would be empty.
  id.binaryData = std::string("\x00\x01\x02\xff", 4);
  return id;
}

// A running ping service on 127.0.0.1 and a client with short pauses.
class PingTest : public ::testing::Test {
protected:
  // The short pauses are set before anything connects, so tests with failed connects or latency
  // rounds do not wait out the long ones. start() comes last because its ASSERTs return only from
  // start() itself.
  void SetUp() override {
    conn_connector::set_retry_pause_ms(1);
    Conn_PingClient::SetLatencyRoundPauseMs(1);
    start();
  }
  // The service ends first, then the static settings go back to their longer values; left at 1 ms,
  // they would carry over into later tests of the same process.
  void TearDown() override {
    svc.reset();
    conn_connector::set_retry_pause_ms(2000);
    Conn_PingClient::SetLatencyRoundPauseMs(100);
    Conn_PingClient::SetTransactionDefaultTimeOutMs(5000);
  }
  // Also called by tests to restart with other limits. They must reset svc before that, since the
  // first line destroys the ping service with which the old svc was registered. Port 0 lets the
  // system choose a free port, so port is read again after each start.
  void start() {
    ping.reset(new Conn_PingService(test_identity(), limits));
    svc.reset(new Conn_Service());
    ping->Register(*svc);
    ASSERT_EQ(0, svc->Listen("127.0.0.1", 0));
    ASSERT_EQ(0, svc->Start());
    port = svc->GetPort();
  }
  // Handed to the ping service's constructor in start(), so a change made in a test counts only
  // from the next start().
  Conn_PingService::Limits limits;
  // Declared before svc: members are destroyed in reverse order, so svc goes first even without
  // TearDown.
  std::unique_ptr<Conn_PingService> ping;
  std::unique_ptr<Conn_Service> svc;   // stopped before the ping service goes
  Conn_PingClient client;
  int port = 0;
};

// A port where nothing listens: bound once, then released.
int closed_port() {
  // Listens on a port chosen by the system but is never started. The port number is read before s
  // is destroyed on return, which lets the port go.
  Conn_Service s;
  s.Listen("127.0.0.1", 0);
  return s.GetPort();
}

}  // namespace

TEST_F(PingTest, PlainPingReadsIdentityAndKeepsTheStatusTable) {
  // The lookup is static, so it needs no client. With no entry for this host and port it returns
  // false, and the status reads PING_GENERAL_ERROR.
  Conn_ServerPingStatus before;
  EXPECT_FALSE(Conn_PingClient::GetServerPingStatus("127.0.0.1", port, before));
  EXPECT_EQ(PING_GENERAL_ERROR, before.GetLastPingStatus());

  Conn_ServerPingStatus st;
  ASSERT_EQ(PING_SUCCEEDED, client.PingServer("127.0.0.1", port, st, "plain"));
  EXPECT_EQ(RWCString("grid-a"), st.GetServerGridName());
  EXPECT_EQ(RWCString("node-a"), st.GetServerNodeName());
  EXPECT_EQ(RWCString("10.1.2.3"), st.GetServerIP());
  EXPECT_EQ(RWCString("FIRAE_A"), st.GetServerFirAE());
  EXPECT_EQ(RWCString("issuer-a"), st.GetServerIssuer());
  EXPECT_TRUE(st.GetServerConnVersion() == Conn_RealSession::GetMyConnVersion());
  EXPECT_TRUE(st.GetServerCertificate().isNull());   // not asked for
  EXPECT_GE(st.GetReplyTime(), 0.0);
  EXPECT_LT(st.GetReplyTime(), 60.0);

  // The same ping also wrote the shared table. After a success, the stored time of the last
  // success equals the time of that ping.
  Conn_ServerPingStatus stored;
  ASSERT_TRUE(Conn_PingClient::GetServerPingStatus("127.0.0.1", port, stored));
  EXPECT_EQ(PING_SUCCEEDED, stored.GetLastPingStatus());
  EXPECT_TRUE(stored.GetLastSuccessfulPingTime() == st.GetLastPingTime());

  // The request is set on the client rather than passed with the call, so the pings that follow on
  // this client carry it.
  client.AddCertificateRequest();
  Conn_ServerPingStatus withCert;
  ASSERT_EQ(PING_SUCCEEDED, client.PingServer("127.0.0.1", port, withCert, "plain"));
  EXPECT_EQ(RWCString("-----CERT-----"), withCert.GetServerCertificate());

  // The server goes away: result 1, the last success is kept.
  RWTime lastSuccess = withCert.GetLastSuccessfulPingTime();
  int oldPort = port;
  // Destroying the service closes its port, so the next connect fails. The status passed in then
  // is a new one, so the node name and success time found in the table afterwards can only come
  // from the earlier entry.
  svc.reset();
  Conn_ServerPingStatus failed;
  EXPECT_EQ(PING_CONNECT_FAILED, client.PingServer("127.0.0.1", oldPort, failed, "plain"));
  ASSERT_TRUE(Conn_PingClient::GetServerPingStatus("127.0.0.1", oldPort, stored));
  EXPECT_EQ(PING_CONNECT_FAILED, stored.GetLastPingStatus());
  EXPECT_TRUE(stored.GetLastSuccessfulPingTime() == lastSuccess);
  EXPECT_EQ(RWCString("node-a"), stored.GetServerNodeName());   // history carried over
}

TEST_F(PingTest, NothingListeningGivesConnectFailedForEveryOperation) {
  int p = closed_port();
  Conn_ServerPingStatus st;
  EXPECT_EQ(PING_CONNECT_FAILED, client.PingServer("127.0.0.1", p, st, "plain"));
  EXPECT_EQ(PING_CONNECT_FAILED, client.CheckLatency("127.0.0.1", p, 3, st, nullptr, "plain"));
  EXPECT_EQ(PING_CONNECT_FAILED, client.CheckBandwidth("127.0.0.1", p, 8000, st, "plain"));
  // The status was last used by CheckBandwidth. Its size is 0 and not the 1000 bytes that 8000
  // bits stand for, whereas a refused upload does report the requested size.
  EXPECT_EQ(0.0, st.GetReplyTime());
  EXPECT_EQ(0u, st.GetDataSize());
  EXPECT_EQ(PING_CONNECT_FAILED, client.OpenConnection("127.0.0.1", p, nullptr, nullptr, "plain"));
  char* text = nullptr;
  // The data calls return 0 or -1 instead of a Conn_PingResult. On failure the pointer stays null,
  // so there is nothing to free.
  EXPECT_EQ(-1, client.GetAdditionalStringData("127.0.0.1", p, &text, "plain"));
  EXPECT_EQ(nullptr, text);
}

TEST_F(PingTest, FlaggedTokensOfOneGridShareAnEntry) {
  // a and b agree in grid name and security but differ in host, port and last number. A lookup
  // with b can therefore find the entry of a only if host and port are not part of the key.
  Bsl_TNLToken a(RWCString("shared-grid"), Bsl_TNLToken::LINE_SPEED_FAST, Bsl_TNLToken::SEC_TYPE_PLAIN,
                 Bsl_TNLToken::Token_Prop_None, true, RWCString("shared-grid"), RWCString("127.0.0.1"), port, 1);
  Bsl_TNLToken b(RWCString("shared-grid"), Bsl_TNLToken::LINE_SPEED_FAST, Bsl_TNLToken::SEC_TYPE_PLAIN,
                 Bsl_TNLToken::Token_Prop_None, true, RWCString("shared-grid"), RWCString("other-host"), 9, 9);
  // A copy of b with nothing but the security type changed, so the failed lookup at the end is due
  // to that type alone.
  Bsl_TNLToken secured = b;
  secured.SetSecurityType(Bsl_TNLToken::SEC_TYPE_SECURED);
  // Whatever the outcome (flagged tokens are routed by the application's
  // own connector creators), the entry is keyed by grid and security.
  Conn_ServerPingStatus st;
  Conn_PingResult r = client.PingServer(a, st);
  EXPECT_EQ(RWCString("127.0.0.1"), st.GetServerToken().GetHost());
  Conn_ServerPingStatus viaB, viaSecured;
  ASSERT_TRUE(Conn_PingClient::GetServerPingStatus(b, viaB));
  EXPECT_EQ(r, viaB.GetLastPingStatus());
  // The entry holds the token that was pinged, not the one used for the lookup.
  EXPECT_EQ(RWCString("127.0.0.1"), viaB.GetServerToken().GetHost());
  EXPECT_FALSE(Conn_PingClient::GetServerPingStatus(secured, viaSecured));
}

TEST_F(PingTest, StringAndBinaryData) {
  // On success the caller owns the buffer and releases it with free(); the same holds for the
  // binary data below.
  char* text = nullptr;
  ASSERT_EQ(0, client.GetAdditionalStringData("127.0.0.1", port, &text, "plain"));
  ASSERT_NE(nullptr, text);
  EXPECT_STREQ("published text", text);
  std::free(text);
  void* data = nullptr;
  // Starts at -1 so that the 4 checked below must have been written by the call.
  int size = -1;
  ASSERT_EQ(0, client.GetAdditionalBinaryData("127.0.0.1", port, &data, size, "plain"));
  ASSERT_EQ(4, size);
  EXPECT_EQ(0, std::memcmp(data, "\x00\x01\x02\xff", 4));
  std::free(data);
}

namespace {
// Counts the calls of both callbacks below, so it is set to 0 before each OpenConnection.
std::atomic<int> g_keep_calls{0};
bool keep_never() {
  ++g_keep_calls;
  return false;
}
// Returns true for calls 1 to 29 and false at the 30th. A count below 30 in the test thus shows
// that the server ended the connection, not this callback.
bool keep_bounded() { return ++g_keep_calls < 30; }   // at most ~30 s, the server ends it long before
}  // namespace

TEST_F(PingTest, OpenConnectionReleasedAtOnceAndClosedByTheServer) {
  // 99 is neither of the values expected later, 0 and -1, so each check proves that the call wrote
  // err.
  int err = 99;
  g_keep_calls = 0;
  EXPECT_EQ(PING_SUCCEEDED, client.OpenConnection("127.0.0.1", port, keep_never, &err, "plain"));
  EXPECT_EQ(0, err);
  EXPECT_EQ(1, g_keep_calls.load());

  svc.reset();
  // With a wait of 200 ms the service ends the held connection while keep_bounded still asks to
  // keep it, which the client reports as a general error with err -1.
  limits.maxWaitMs = 200;
  start();
  err = 99;
  g_keep_calls = 0;
  EXPECT_EQ(PING_GENERAL_ERROR, client.OpenConnection("127.0.0.1", port, keep_bounded, &err, "plain"));
  EXPECT_EQ(-1, err);
  EXPECT_LT(g_keep_calls.load(), 30);
}

namespace {
std::vector<unsigned int> g_rounds;
// Rounds with a negative time are left out, so comparing g_rounds with {0, 1, 2} checks the number
// of rounds, their order and their times in one step.
void record_round(unsigned int i, double ms) {
  if (ms >= 0.0) g_rounds.push_back(i);
}
}  // namespace

TEST_F(PingTest, LatencyWithZeroAndThreeRounds) {
  Conn_ServerPingStatus st;
  g_rounds.clear();
  ASSERT_EQ(PING_SUCCEEDED, client.CheckLatency("127.0.0.1", port, 0, st, record_round, "plain"));
  // Without rounds there is no largest or smallest time, so both read -1 while the average reads
  // 0. The test still succeeds and still fetches the server time.
  EXPECT_EQ(-1.0, st.GetMaxReplyTime());
  EXPECT_EQ(-1.0, st.GetMinReplyTime());
  EXPECT_EQ(0.0, st.GetAvgReplyTime());
  EXPECT_TRUE(g_rounds.empty());
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  EXPECT_EQ(local.tm_year + 1900, st.GetServerTime().year());   // the server time was read

  ASSERT_EQ(PING_SUCCEEDED, client.CheckLatency("127.0.0.1", port, 3, st, record_round, "plain"));
  EXPECT_EQ((std::vector<unsigned int>{0, 1, 2}), g_rounds);
  EXPECT_GE(st.GetMinReplyTime(), 0.0);
  // The small tolerance allows for rounding in the average, which could otherwise land just
  // outside the range when the rounds take equal time.
  EXPECT_LE(st.GetMinReplyTime(), st.GetAvgReplyTime() + 1e-9);
  EXPECT_LE(st.GetAvgReplyTime(), st.GetMaxReplyTime() + 1e-9);
}

TEST_F(PingTest, DownloadSizesWindowSizeAndBound) {
  svc.reset();
  limits.maxDownloadBytes = 300000;
  start();
  tls_test::TempDir dir;
  tls_test::LogCapture log(dir.file("log.txt"));
  // The expected bandwidth is in bits and the result in bytes: 8 * 100000 gives 100000. The third
  // case asks for 1000000 bytes and gets the 300000 set as the limit above; 0 is a valid request
  // that transfers nothing.
  struct Case {
    unsigned int expected;
    bool window;
    unsigned int bytes;
  } cases[] = {{8 * 100000, false, 100000}, {8 * 1000, true, 1000}, {8u * 1000000, false, 300000}, {0, false, 0}};
  for (const Case& c : cases) {
    // A new client for each case, so the window size set for the second case does not stay on for
    // the third and fourth.
    Conn_PingClient cl;
    if (c.window) cl.SetWindowSize(65536);
    Conn_ServerPingStatus st;
    ASSERT_EQ(PING_SUCCEEDED, cl.CheckBandwidth("127.0.0.1", port, c.expected, st, "plain")) << c.expected;
    EXPECT_EQ(c.bytes, st.GetDataSize()) << c.expected;
    EXPECT_GE(st.GetReplyTime(), 0.0);
  }
  EXPECT_TRUE(log.contains("request type 9 from"));
  EXPECT_TRUE(log.contains("Has window size - sending to server value of 65536"));
  EXPECT_TRUE(log.contains("answered with the bound 300000"));
}

TEST_F(PingTest, BandwidthAndLatencyOnOneConnection) {
  Conn_ServerPingStatus st;
  g_rounds.clear();
  ASSERT_EQ(PING_SUCCEEDED, client.CheckBandwidthAndLatency("127.0.0.1", port, 8 * 50000, 2, st, record_round, "plain"));
  EXPECT_EQ(50000u, st.GetDataSize());
  EXPECT_EQ((std::vector<unsigned int>{0, 1}), g_rounds);
  EXPECT_GE(st.GetMinReplyTime(), 0.0);
  // The fixture makes a new service for each test, so the count covers this call alone.
  EXPECT_EQ(1, svc->GetServed());   // one connection for both parts
}

TEST_F(PingTest, TransactionRunsUploadDownloadLatencyInOrder) {
  tls_test::TempDir dir;
  tls_test::LogCapture log(dir.file("log.txt"));
  Conn_PingTransactionParams p;
  p.tests = BANDWIDTH_TRANSACTION_UPLOAD | BANDWIDTH_TRANSACTION_DOWNLOAD | BANDWIDTH_TRANSACTION_LATENCY;
  p.upload_expected_bandwidth = 8 * 20000;
  p.download_expected_bandwidth = 8 * 30000;
  p.latency_num_tests = 2;
  p.latency_callback = record_round;
  g_rounds.clear();
  Conn_ServerPingStatus st;
  ASSERT_EQ(PING_SUCCEEDED, client.CheckBandwidthTransaction("127.0.0.1", port, p, st, "plain"));
  EXPECT_EQ(20000u, st.GetUploadDataSize());
  EXPECT_EQ(30000u, st.GetDataSize());
  EXPECT_EQ((std::vector<unsigned int>{0, 1}), g_rounds);
  std::string text = log.text();
  size_t up = text.find("Going to test upload bandwidth"), down = text.find("Going to test download bandwidth"),
         lat = text.find("Latency test - Max time");
  // These checks must come before the comparisons: npos is the largest size_t, so a missing
  // download line would still let up < down pass.
  ASSERT_NE(std::string::npos, up);
  ASSERT_NE(std::string::npos, down);
  ASSERT_NE(std::string::npos, lat);
  EXPECT_LT(up, down);
  EXPECT_LT(down, lat);
  // The service is ready for the next client.
  EXPECT_EQ(PING_SUCCEEDED, client.PingServer("127.0.0.1", port, st, "plain"));
}

TEST_F(PingTest, UploadRefusedByTheServiceEndsTheTransactionAndOthersAreServed) {
  svc.reset();
  // The transaction asks to upload 8 * 5000 bits, which is 5000 bytes, so the limit of 1000 makes
  // the service refuse the first part.
  limits.maxUploadBytes = 1000;
  start();
  Conn_PingTransactionParams p;
  // The download size and the rounds are filled in as well, so an empty result for them below
  // means those parts were skipped, not that nothing was asked of them.
  p.tests = 7;
  p.upload_expected_bandwidth = 8 * 5000;
  p.download_expected_bandwidth = 8 * 3000;
  p.latency_num_tests = 2;
  g_rounds.clear();
  p.latency_callback = record_round;
  Conn_ServerPingStatus st;
  EXPECT_EQ(PING_RESPONSE_FAILED, client.CheckBandwidthTransaction("127.0.0.1", port, p, st, "plain"));
  EXPECT_EQ(5000u, st.GetUploadDataSize());   // the requested size after a failure
  EXPECT_EQ(0.0, st.GetUploadReplyTime());
  EXPECT_EQ(0u, st.GetDataSize());            // no download ran
  EXPECT_TRUE(g_rounds.empty());              // no latency ran
  EXPECT_EQ(1, ping->GetCounters().refused.load());
  EXPECT_EQ(PING_SUCCEEDED, client.PingServer("127.0.0.1", port, st, "plain"));
}

TEST_F(PingTest, ClientLimitsTheUploadSize) {
  tls_test::TempDir dir;
  tls_test::LogCapture log(dir.file("log.txt"));
  Conn_PingTransactionParams p;
  p.tests = BANDWIDTH_TRANSACTION_UPLOAD;
  // One byte over the client's limit: 419530408 bits divided by 8 is 52441301 bytes, cut to
  // 52441300. The product still fits in 32 bits. The full size is really sent, and the service's
  // default limits accept it.
  p.upload_expected_bandwidth = 8u * 52441300u + 8u;
  Conn_ServerPingStatus st;
  ASSERT_EQ(PING_SUCCEEDED, client.CheckBandwidthTransaction("127.0.0.1", port, p, st, "plain"));
  EXPECT_EQ(52441300u, st.GetUploadDataSize());
  EXPECT_TRUE(log.contains("Requested upload bandwidth test is [52441301], truncated to max size [52441300]"));
}

TEST_F(PingTest, ServiceRefusesTooManyLatencyRoundsWhileServingOthers) {
  svc.reset();
  // The limit itself is allowed: 6 rounds are refused and 5 are served. The refused counter
  // therefore ends at 1.
  limits.maxLatencyRounds = 5;
  start();
  Conn_ServerPingStatus st;
  EXPECT_NE(PING_SUCCEEDED, client.CheckLatency("127.0.0.1", port, 6, st, nullptr, "plain"));
  EXPECT_EQ(-1.0, st.GetMaxReplyTime());
  EXPECT_EQ(PING_SUCCEEDED, client.CheckLatency("127.0.0.1", port, 5, st, nullptr, "plain"));
  EXPECT_EQ(1, ping->GetCounters().refused.load());
}

namespace {
using conn_test::versions_only;
// Like versions_only, with the connection dropped after the versions: the form's
// end never comes.
void versions_then_gone(Conn_RealSession& s, const Conn_ServiceConnection&) {
  int st = -1;
  Conn_Form req(&s, CONN_INPUT, "PING_REQ", st);
  if (st != 0 || req.GetReader()->ReadFormToEnd() != 0) return;
  Conn_Form rep(&s, CONN_OUTPUT, "PING_RES", st);
  if (st != 0) return;
  conn_test::write_old_versions(rep);
  // Sends the versions before the socket is shut down, so the client sees a reply that has begun
  // and then breaks off, not one that never came.
  rep.FlushForm();
  ::shutdown(Conn_VoidToHandle(s.getACEHandle()), SHUT_RDWR);   // the form's end cannot follow
}
// Reads the request and never answers, until the client goes.
void silent(Conn_RealSession& s, const Conn_ServiceConnection&) {
  int st = -1;
  Conn_Form req(&s, CONN_INPUT, "PING_REQ", st);
  if (st == 0) req.GetReader()->ReadFormToEnd();
}
}  // namespace

TEST(PingOtherServers, OldServerAnswersWithVersionsOnly) {
  Conn_Service s;
  // Takes the name under which the client looks for the ping service, so no Conn_PingService is
  // needed here.
  s.RegisterHandler("PING_SERVICE", versions_only);
  ASSERT_EQ(0, s.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, s.Start());
  Conn_PingClient c;
  Conn_ServerPingStatus st;
  ASSERT_EQ(PING_SUCCEEDED, c.PingServer("127.0.0.1", s.GetPort(), st, "plain"));
  EXPECT_TRUE(st.GetServerGeneralVersion() == Bsl_Version(11, 0, 1, 2));
  for (const RWCString& f : {st.GetServerGridName(), st.GetServerNodeName(), st.GetServerIP(), st.GetServerFirAE(),
                             st.GetServerIssuer()})
    EXPECT_EQ(RWCString("Not available"), f);
  // The status says which fields were absent; the certificate was not asked for.
  for (auto f : {Conn_ServerPingStatus::FIELD_GRID_NAME, Conn_ServerPingStatus::FIELD_NODE_NAME,
                 Conn_ServerPingStatus::FIELD_IP, Conn_ServerPingStatus::FIELD_FIR_AE,
                 Conn_ServerPingStatus::FIELD_ISSUER})
    EXPECT_TRUE(st.IsFieldAbsent(f)) << f;
  EXPECT_FALSE(st.IsFieldAbsent(Conn_ServerPingStatus::FIELD_CERTIFICATE));
  // Missing fields in a properly ended reply are not an error; in the next test the same versions
  // without the form's end are.
  EXPECT_EQ(0, st.GetResponseError());
}

TEST(PingOtherServers, ReplyCutAfterTheVersionsIsAFailedPing) {
  Conn_Service s;
  s.RegisterHandler("PING_SERVICE", versions_then_gone);
  ASSERT_EQ(0, s.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, s.Start());
  Conn_PingClient c;
  c.SetTimeOut(5, 0);
  Conn_ServerPingStatus st;
  EXPECT_EQ(PING_RESPONSE_FAILED, c.PingServer("127.0.0.1", s.GetPort(), st, "plain"));
}

TEST(PingOtherServers, TimeOutsOfPingAndTransactionHead) {
  Conn_Service s;
  s.RegisterHandler("PING_SERVICE", silent);
  ASSERT_EQ(0, s.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, s.Start());
  Conn_PingClient c;
  // This client has its own time-out, which ends the plain ping. noTimeout below sets none, so
  // there the static transaction default has to end the wait.
  c.SetTimeOut(0, 200000);
  Conn_ServerPingStatus st;
  EXPECT_EQ(PING_RESPONSE_FAILED, c.PingServer("127.0.0.1", s.GetPort(), st, "plain"));

  // The transaction's own head time-out: once at its real 5 s, once shortened.
  Conn_PingClient noTimeout;
  Conn_PingTransactionParams p;
  p.tests = BANDWIDTH_TRANSACTION_LATENCY;
  p.latency_num_tests = 1;
  // The first pass makes this test last about 5 s.
  for (int ms : {5000, 100}) {
    Conn_PingClient::SetTransactionDefaultTimeOutMs(ms);
    Conn_ServerPingStatus ts;
    EXPECT_EQ(PING_RESPONSE_FAILED, noTimeout.CheckBandwidthTransaction("127.0.0.1", s.GetPort(), p, ts, "plain"));
    // 0 shows that the latency part was never entered: once it starts, a test without a finished
    // round leaves -1, as in the refused and the zero-round cases.
    EXPECT_EQ(0.0, ts.GetMaxReplyTime());   // no latency sub-test ran
  }
  // There is no fixture here to restore the static value, so the test does it itself.
  Conn_PingClient::SetTransactionDefaultTimeOutMs(5000);
}

TEST(PingTls, PlainPingOverTls) {
  tls_test::TempDir dir;
  tls_test::Pki pki(dir.path());
  // The context is shared by the process. Closing it first means the CA goes into a new one, free
  // of what earlier tests loaded; the close at the end does the same for later tests.
  Conn_SSL_Context::close();
  Conn_SSL_Context::instance()->load_trusted_ca(pki.path("ca.pem").c_str());
  // Declared before s so that s is destroyed first, the same order as in the fixture.
  Conn_PingService ping(test_identity(), Conn_PingService::Limits());
  Conn_Service s;
  ping.Register(s);
  ASSERT_EQ(0, s.SetCertificate(pki.path("server_chain.pem").c_str(), pki.path("server.key").c_str()));
  ASSERT_EQ(0, s.ListenSecured("127.0.0.1", 0));
  ASSERT_EQ(0, s.Start());
  Conn_PingClient c;
  Conn_ServerPingStatus st;
  EXPECT_EQ(PING_SUCCEEDED, c.PingServer("127.0.0.1", s.GetSecuredPort(), st, "secure"));
  EXPECT_EQ(RWCString("node-a"), st.GetServerNodeName());
  EXPECT_EQ(PING_SUCCEEDED, c.CheckBandwidth("127.0.0.1", s.GetSecuredPort(), 8 * 100000, st, "secure"));
  EXPECT_EQ(100000u, st.GetDataSize());
  // Stops serving before the shared context is closed, so no secured connection of this test is
  // still being handled.
  s.Stop();
  Conn_SSL_Context::close();
}

namespace {
// Latency servers that answer type 5 in a broken way, by the rounds asked:
// 1 ready without server time, 2 an unparsable server time, 3 ready 0.
void odd_latency(Conn_RealSession& s, const Conn_ServiceConnection&) {
  unsigned int rounds = 0;
  {
    // The inner block ends req before the reply form is opened on the same session. The number of
    // rounds asked for doubles as the choice of the fault to play.
    int st = -1;
    Conn_Form req(&s, CONN_INPUT, "PING_REQ", st);
    if (st != 0 || req.GetReader()->ReadU32Value(Conn_ElementConn_PingLatencyNumTests, rounds) != 0 ||
        req.GetReader()->ReadFormToEnd() != 0)
      return;
  }
  int st = -1;
  Conn_Form rep(&s, CONN_OUTPUT, "PING_RES", st);
  if (st != 0) return;
  rep.GetWriter()->WriteLongValue(Conn_ElementConn_PingLatencyServerReady, rounds == 3 ? 0 : 1, 0);
  // The client waits for the ready value before it sends its first round. Left in the buffer, the
  // value would keep both sides waiting for each other.
  rep.FlushForm();
  if (rounds == 3) return;
  for (unsigned int i = 0; i < rounds; ++i) {
    unsigned char b[4];
    // Each round is four raw bytes sent back unchanged, outside the form's elements. The flush
    // sends them at once, since the client times the round by their return.
    if (s.GetInputStream()->Read(b, 4) != 0 || s.GetOutputStream()->Write(b, 4, CONN_DATA_ASSIGN, nullptr) != 0 ||
        s.GetOutputStream()->Flush() != 0)
      return;
  }
  // For 1 round nothing more is written and the form ends without a server time. The text is a
  // literal, so the writer must not take ownership of it.
  if (rounds == 2)
    rep.GetWriter()->WriteStringValue(Conn_ElementConn_PingLatencyServerTime, "not a time", CONN_DATA_DONT_OWN, 0);
}
}  // namespace

TEST(PingOtherServers, BrokenLatencyAnswers) {
  conn_connector::set_retry_pause_ms(1);
  Conn_PingClient::SetLatencyRoundPauseMs(1);
  Conn_Service s;
  s.RegisterHandler("PING_SERVICE", odd_latency);
  ASSERT_EQ(0, s.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, s.Start());
  Conn_PingClient c;
  c.SetTimeOut(5, 0);
  struct {
    unsigned int rounds;
    Conn_PingResult result;
  } cases[] = {{1, PING_SUCCEEDED}, {2, PING_SUCCEEDED}, {3, PING_RESPONSE_FAILED}};
  // One status serves all three cases, so values left by an earlier call would show up in a later
  // one.
  Conn_ServerPingStatus st;
  for (const auto& k : cases) {
    // A missing or unreadable server time does not fail the latency test, but it must leave the
    // time already in the status untouched; hence the comparison before and after each call.
    ACE_Date_Time before = st.GetServerTime();
    EXPECT_EQ(k.result, c.CheckLatency("127.0.0.1", s.GetPort(), k.rounds, st, nullptr, "plain")) << k.rounds;
    ACE_Date_Time after = st.GetServerTime();
    EXPECT_EQ(before.year(), after.year());
    EXPECT_EQ(before.second(), after.second());
    EXPECT_EQ(before.microsec(), after.microsec()) << k.rounds;
  }
  // The two cases before had finished rounds, so -1 also shows that each call clears the times of
  // the one before.
  EXPECT_EQ(-1.0, st.GetMaxReplyTime());   // no round after the missing ready indication
  conn_connector::set_retry_pause_ms(2000);
  Conn_PingClient::SetLatencyRoundPauseMs(100);
  s.Stop();
}
