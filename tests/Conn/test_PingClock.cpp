// The ping client's times while the wall clock crosses midnight or is
// stepped during an exchange: reply, round and download times stay true,
// the time stamps follow the wall clock.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <vector>

#include "Bsl/BslTestUtil.h"
#include "Bsl/Bsl_System.h"
#include "Conn/Conn_ConnectorT.h"
#include "Conn/Conn_PingClient.h"
#include "Conn/Conn_PingService.h"
#include "Conn/Conn_Service.h"

namespace {

// A wall clock that moves by a step on every reading: any two readings
// of an exchange lie across a step.
Bsl_WallTime g_start;
long long g_step_us = 0;
std::atomic<long long> g_readings{0};

Bsl_WallTime reading(long long n) {
  long long us = g_start.seconds * 1000000LL + g_start.microseconds + n * g_step_us;
  return Bsl_WallTime{us / 1000000LL, static_cast<long>(us % 1000000LL)};
}

Bsl_WallTime stepping_clock() { return reading(g_readings.fetch_add(1)); }

struct Step {
  const char* name;
  Bsl_WallTime start;
  long long step_us;
};

std::vector<Step> steps() {
  Bsl_WallTime noon = bsl_test::local_wall_time(2024, 6, 15, 12, 0, 0, 0);
  return {
      {"across midnight", bsl_test::local_wall_time(2024, 6, 15, 23, 59, 59, 900000), 200000},
      {"back an hour", noon, -3600LL * 1000000},
      {"ahead a day", noon, 86400LL * 1000000},
  };
}

void start_clock(const Step& s) {
  g_start = s.start;
  g_step_us = s.step_us;
  g_readings = 0;
  Bsl_Clock::SetWallClockSource(stepping_clock);
}

// True when `t` shows, to the minute, one of the clock's readings after the first.
bool is_later_reading(const ACE_Date_Time& t) {
  for (long long n = 1; n < g_readings.load(); ++n) {
    time_t seconds = static_cast<time_t>(reading(n).seconds);
    struct tm local;
    if (localtime_r(&seconds, &local) && local.tm_year + 1900 == t.year() && local.tm_mon + 1 == t.month() &&
        local.tm_mday == t.day() && local.tm_hour == t.hour() && local.tm_min == t.minute())
      return true;
  }
  return false;
}

// The ping service on 127.0.0.1, in this process, so that it reads the same
// wall clock.
class PingClockTest : public ::testing::Test {
protected:
  void SetUp() override {
    conn_connector::set_retry_pause_ms(1);
    Conn_PingClient::SetLatencyRoundPauseMs(1);
    ping.reset(new Conn_PingService());
    svc.reset(new Conn_Service());
    ping->Register(*svc);
    ASSERT_EQ(0, svc->Listen("127.0.0.1", 0));
    ASSERT_EQ(0, svc->Start());
    port = svc->GetPort();
  }
  void TearDown() override {
    svc.reset();
    conn_connector::set_retry_pause_ms(2000);
    Conn_PingClient::SetLatencyRoundPauseMs(100);
  }
  bsl_test::RealClockAtExit restore;
  std::unique_ptr<Conn_PingService> ping;
  std::unique_ptr<Conn_Service> svc;   // stopped before the ping service goes
  Conn_PingClient client;
  int port = 0;
};

}  // namespace

TEST_F(PingClockTest, PlainPingReplyTimeStaysTrueWhenTheWallClockSteps) {
  for (const Step& s : steps()) {
    SCOPED_TRACE(s.name);
    Conn_ServerPingStatus st;   // before the clock starts: construction reads it
    start_clock(s);
    ASSERT_EQ(PING_SUCCEEDED, client.PingServer("127.0.0.1", port, st, "plain"));
    EXPECT_GE(st.GetReplyTime(), 0.0);
    EXPECT_LT(st.GetReplyTime(), 5.0);
    // The time stamp is the wall clock's reading at the start.
    EXPECT_EQ(static_cast<unsigned long>(s.start.seconds), st.GetLastPingTime().seconds());
    EXPECT_TRUE(st.GetLastSuccessfulPingTime() == st.GetLastPingTime());
  }
}

TEST_F(PingClockTest, LatencyRoundsAndDownloadTimeStayTrueWhenTheWallClockSteps) {
  for (const Step& s : steps()) {
    SCOPED_TRACE(s.name);
    Conn_ServerPingStatus st;   // before the clock starts: construction reads it
    start_clock(s);
    ASSERT_EQ(PING_SUCCEEDED, client.CheckLatency("127.0.0.1", port, 3, st, nullptr, "plain"));
    EXPECT_GE(st.GetMinReplyTime(), 0.0);
    EXPECT_LE(st.GetMinReplyTime(), st.GetAvgReplyTime() + 1e-9);
    EXPECT_LE(st.GetAvgReplyTime(), st.GetMaxReplyTime() + 1e-9);
    EXPECT_LT(st.GetMaxReplyTime(), 5000.0);   // milliseconds
    EXPECT_EQ(static_cast<unsigned long>(s.start.seconds), st.GetLastPingTime().seconds());
    // The server read the same clock while the test ran.
    EXPECT_TRUE(is_later_reading(st.GetServerTime()));

    start_clock(s);
    ASSERT_EQ(PING_SUCCEEDED, client.CheckBandwidth("127.0.0.1", port, 800000, st, "plain"));
    EXPECT_EQ(100000u, st.GetDataSize());
    EXPECT_GE(st.GetReplyTime(), 0.0);
    EXPECT_LT(st.GetReplyTime(), 5.0);
  }
}
