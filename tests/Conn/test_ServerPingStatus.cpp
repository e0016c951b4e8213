// The server ping status record: construction, result texts and the report.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Conn/Conn_ConnectorT.h"
#include "Conn/Conn_PingClient.h"
#include "Conn/Conn_Service.h"
#include "Conn/Conn_ServerPingStatus.h"

namespace {

std::string report(Conn_ServerPingStatus& st, Conn_PingResult r) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  st.PrintPingResults(f, r);
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

}  // namespace

TEST(ServerPingStatus, FreshStatus) {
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
  conn_connector::set_retry_pause_ms(1);
  Conn_Service probe;
  probe.Listen("127.0.0.1", 0);
  int port = probe.GetPort();
  probe.Stop();
  Conn_PingClient c;
  Conn_ServerPingStatus st;
  ASSERT_EQ(PING_CONNECT_FAILED, c.PingServer("127.0.0.1", port, st, "plain"));
  char replied[128];
  std::snprintf(replied, sizeof replied, "\tServer replied after      %f ms\n", st.GetReplyTime() * 1000.0);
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
