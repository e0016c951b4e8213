// The server ping status record: construction, result texts and the report.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Conn/Conn_ConnectorT.h"
#include "Conn/Conn_PingClient.h"
#include "Conn/Conn_PingService.h"
#include "Conn/Conn_Service.h"
#include "Conn/Conn_ServerPingStatus.h"

namespace {

// Captures what PrintPingResults writes to a FILE* as a string, so that tests can compare the
// whole text.
std::string report(Conn_ServerPingStatus& st, Conn_PingResult r) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  st.PrintPingResults(f, r);
  // The stream must be closed before buf and len are read: open_memstream brings them up to date
  // only on a flush or close. The buffer then belongs to the caller, hence the free after the
  // copy.
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

}  // namespace

TEST(ServerPingStatus, FreshStatus) {
  // The two clock readings bracket the construction. The checks below use a negated less-than, so
  // equal readings pass when the clock has not advanced in between.
  RWTime before;
  Conn_ServerPingStatus st;
  RWTime after;
  EXPECT_EQ(PING_GENERAL_ERROR, st.GetLastPingStatus());
  EXPECT_EQ(0.0, st.GetReplyTime());
  EXPECT_EQ(0.0, st.GetAvgReplyTime());
  EXPECT_FALSE(st.GetLastPingTime() < before);
  EXPECT_FALSE(after < st.GetLastPingTime());
  EXPECT_TRUE(st.GetLastPingTime() == st.GetLastSuccessfulPingTime());
  EXPECT_TRUE(st.GetServerNodeName().isNull());
  EXPECT_TRUE(st.GetServerCertificate().isNull());
}

TEST(ServerPingStatus, ResultTexts) {
  // Values 0 to 4 each have their own text; 5, 6 and -1 lie just outside on both sides and must
  // share the fallback text.
  struct {
    int value;
    const char* text;
  } cases[] = {{0, "Ping Succeeded"},          {1, "Failed to connect to server"},
               {2, "Failed to send ping request"}, {3, "Failed to get ping response"},
               {4, "Ping general error"},      {5, "Undefined error code"},
               {6, "Undefined error code"},    {-1, "Undefined error code"}};
  for (const auto& c : cases)
    EXPECT_STREQ(c.text, Conn_ServerPingStatus::PingResultAsString(static_cast<Conn_PingResult>(c.value))) << c.value;
}

TEST(ServerPingStatus, ReportOfAFailedPingOmitsTheEmptyOptionalLines) {
  // The pause applies to the process, not to one client, so it is shortened here and set back to
  // 2000 at the end for the tests that follow.
  conn_connector::set_retry_pause_ms(1);
  Conn_Service probe;
  // Port 0 lets the system pick a free port. Its number has to be read before Stop, after which
  // nobody listens there and the connect fails.
  probe.Listen("127.0.0.1", 0);
  int port = probe.GetPort();
  probe.Stop();
  Conn_PingClient c;
  Conn_ServerPingStatus st;
  ASSERT_EQ(PING_CONNECT_FAILED, c.PingServer("127.0.0.1", port, st, "plain"));
  char replied[128];
  // The reply time is measured, so the expected line is built from the record's own value: 0.0015
  // s would print as 1.500000 ms.
  std::snprintf(replied, sizeof replied, "\tServer replied after      %f ms\n", st.GetReplyTime() * 1000.0);
  // The grid name and issuer lines are left out when empty, while the node name and ip lines stay
  // with a blank value.
  std::string expected = std::string("Failed to connect to server\n\n") + replied +
                         "\tServer Conn version is    0.0.0.0\n"
                         "\tServer general version is 0.0.0.0\n"
                         "\tServer node name is        \n"
                         "\tServer ip is               \n"
                         "\n";
  EXPECT_EQ(expected, report(st, PING_CONNECT_FAILED));
  // The result printed is the argument.
  EXPECT_EQ(0u, report(st, PING_SUCCEEDED).rfind("Ping Succeeded\n\n", 0));
  conn_connector::set_retry_pause_ms(2000);
}

// A server whose identity texts look like formats, are long, or hold a NUL:
// the report prints them as they are (up to a NUL, as any C text), and the
// record copies and moves whole, the source of a move keeping its values.
TEST(ServerPingStatus, HostileTextsPrintAsTheyAreAndMovesKeepTheSource) {
  conn_connector::set_retry_pause_ms(1);
  Conn_PingService::Identity id;
  id.gridName = "%s%n%x%%";
  // 70000 is more than 65535, so a 16-bit length could not carry this name.
  id.hostName = std::string(70000, 'n');
  // The explicit length keeps the text past the NUL: 8 characters, the NUL and 6 more make 15.
  // Without it the string would end at the NUL.
  id.hostIP = std::string("10.0.0.1\0hidden", 15);
  id.firAE = "";
  id.issuer = "issuer\twith\ttabs";
  Conn_PingService ping(id, Conn_PingService::Limits());
  Conn_Service svc;
  ping.Register(svc);
  ASSERT_EQ(0, svc.Listen("127.0.0.1", 0));
  ASSERT_EQ(0, svc.Start());
  Conn_PingClient client;
  Conn_ServerPingStatus st;
  ASSERT_EQ(PING_SUCCEEDED, client.PingServer("127.0.0.1", svc.GetPort(), st, "plain"));
  const std::string text = report(st, PING_SUCCEEDED);
  EXPECT_NE(std::string::npos, text.find("\tServer grid name is       %s%n%x%% \n"));
  EXPECT_NE(std::string::npos, text.find("\tServer node name is       " + id.hostName + " \n"));
  EXPECT_NE(std::string::npos, text.find("\tServer ip is              10.0.0.1 \n"));
  EXPECT_NE(std::string::npos, text.find("\tServer issuer is          issuer\twith\ttabs \n"));
  EXPECT_EQ(std::string::npos, text.find("hidden"));

  // Compares the fields listed here; for FIELD_FIR_AE it compares only whether the field is
  // absent, not its value.
  auto same = [](const Conn_ServerPingStatus& a, const Conn_ServerPingStatus& b) {
    return a.GetLastPingStatus() == b.GetLastPingStatus() && a.GetReplyTime() == b.GetReplyTime() &&
           a.GetServerGridName() == b.GetServerGridName() && a.GetServerNodeName() == b.GetServerNodeName() &&
           a.GetServerIP() == b.GetServerIP() && a.GetServerIssuer() == b.GetServerIssuer() &&
           a.GetServerConnVersion() == b.GetServerConnVersion() &&
           a.GetLastPingTime() == b.GetLastPingTime() && a.IsFieldAbsent(Conn_ServerPingStatus::FIELD_FIR_AE) ==
                                                            b.IsFieldAbsent(Conn_ServerPingStatus::FIELD_FIR_AE);
  };
  Conn_ServerPingStatus copy(st);
  EXPECT_TRUE(same(st, copy));
  Conn_ServerPingStatus moved(std::move(copy));
  EXPECT_TRUE(same(st, moved));
  EXPECT_TRUE(same(st, copy));   // the source keeps its values
  Conn_ServerPingStatus assigned;
  // Move assignment is checked apart from move construction, here onto a record that already holds
  // its fresh values.
  assigned = std::move(moved);
  EXPECT_TRUE(same(st, assigned));
  EXPECT_TRUE(same(st, moved));
  EXPECT_EQ(id.hostName.size(), moved.GetServerNodeName().length());
  svc.Stop();
  conn_connector::set_retry_pause_ms(2000);
}
