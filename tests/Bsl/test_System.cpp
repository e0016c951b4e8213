/*
 * Checks small system helpers against the platform itself: string splitting, the monotonic timer,
 * the replaceable wall clock and its time-of-day arithmetic, error texts, thread ids, file
 * existence and a socket call. Expected values come from tables worked out by hand or from a
 * direct system call made beside the helper. Bsl_Clock::Now and the current time of RWTime both
 * follow the wall clock source, so a test that sets it must reset it before others read the time.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "Bsl/Bsl_System.h"
#include "BslTestUtil.h"

namespace {

std::vector<std::string> pieces(const char* text, const char* separators) {
  Bsl_StringParse parse(text, separators);
  std::vector<std::string> out;
  for (size_t i = 0; i < parse.entries(); ++i) out.push_back(parse.GetAsString(i).str());
  return out;
}

TEST(BslStringParse, SplitsAtAnySeparatorAndDropsEmptyPieces) {
  using V = std::vector<std::string>;
  // Each character of the separators counts by itself. In "554=7, 7480000=6;1=2" the comma and the
  // blank after it enclose an empty piece, which is dropped, so three remain. Null or empty
  // separators leave the text whole.
  struct Case {
    const char* text;
    const char* separators;
    V expected;
  } cases[] = {
      {"a,b,c", ",", V{"a", "b", "c"}},
      {",,a,,b,,", ",", V{"a", "b"}},
      {"554=7, 7480000=6;1=2", ",; ", V{"554=7", "7480000=6", "1=2"}},
      {"one", ",", V{"one"}},
      {"a b", "", V{"a b"}},
      {"a b", nullptr, V{"a b"}},
      {",;, ", ",; ", V{}},
      {"", ",", V{}},
      {nullptr, ",", V{}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, pieces(c.text, c.separators)) << (c.text ? c.text : "(null)");

  Bsl_StringParse parse("x,y", ",");
  // Two pieces have the indexes 0 and 1. Index 2 and the largest size_t value both give an empty
  // string.
  EXPECT_EQ(RWCString(""), parse.GetAsString(2));
  EXPECT_EQ(RWCString(""), parse.GetAsString(static_cast<size_t>(-1)));
}

TEST(BslTimer, MillisecondsAndMicrosecondsShareAMonotonicClock) {
  uint64_t last = Bsl_Timer::getCurrentTime();
  for (int i = 0; i < 2000; ++i) {
    // The readings are nested, so they must come out in order: before, ms, us / 1000, ms2, after.
    // Cutting each to whole milliseconds keeps that order, 12345678 us counting as 12345 ms;
    // rounding one of them up could break it.
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch()).count();
    uint64_t ms = Bsl_Timer::getCurrentTime();
    uint64_t us = Bsl_Timer::getCurrentTimeMicro();
    uint64_t ms2 = Bsl_Timer::getCurrentTime();
    auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now().time_since_epoch()).count();
    ASSERT_LE(last, ms);           // never goes back
    ASSERT_LE(ms, us / 1000);      // one clock, two units
    ASSERT_LE(us / 1000, ms2);
    ASSERT_LE(static_cast<uint64_t>(before), ms);  // the monotonic clock, not the wall clock
    ASSERT_LE(ms2, static_cast<uint64_t>(after));
    last = ms2;
  }
}

Bsl_WallTime fixed_wall_time() { return Bsl_WallTime{1000000000LL, 250000}; }

TEST(BslClock, RealClockUntilASourceIsSetAndAgainAfterReset) {
  bsl_test::RealClockAtExit restore;
  // time() reads a coarse clock that may trail gettimeofday by one tick.
  long long before = ::time(nullptr);
  Bsl_WallTime real = Bsl_Clock::Now();
  long long after = ::time(nullptr);
  EXPECT_GE(real.seconds + 1, before);
  EXPECT_LE(real.seconds, after + 1);
  EXPECT_GE(real.microseconds, 0);
  EXPECT_LT(real.microseconds, 1000000);

  Bsl_Clock::SetWallClockSource(fixed_wall_time);
  Bsl_WallTime fake = Bsl_Clock::Now();
  EXPECT_EQ(1000000000LL, fake.seconds);
  EXPECT_EQ(250000, fake.microseconds);
  EXPECT_EQ(1000000000UL, RWTime().seconds());   // the current time of RWTime follows the source
  EXPECT_EQ(1000000000UL, RWTime::now().seconds());

  Bsl_Clock::ResetWallClockSource();
  // The fixed source stands at 1000000000, far below the real time in before, so this fails if the
  // reset did not take effect.
  EXPECT_GE(Bsl_Clock::Now().seconds + 1, before);
  EXPECT_GE(static_cast<long long>(RWTime().seconds()) + 1, before);
}

TEST(BslClock, SecondsSinceLocalMidnightToTheMillisecond) {
  // 23:59:59 is 86399 s and 900000 us add 0.9. 12:34:56 is 45296 s, and 789999 us are cut to 789
  // ms; rounding would give 45296.790.
  struct Case {
    Bsl_WallTime t;
    double expected;
  } cases[] = {
      {bsl_test::local_wall_time(2024, 6, 15, 23, 59, 59, 900000), 86399.9},
      {bsl_test::local_wall_time(2024, 6, 16, 0, 0, 0, 100000), 0.1},
      {bsl_test::local_wall_time(2024, 6, 15, 12, 34, 56, 789999), 45296.789},   // microseconds cut to ms
      {bsl_test::local_wall_time(2024, 1, 1, 0, 0, 0, 0), 0.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(c.expected, Bsl_Clock::SecondsSinceMidnight(c.t), 1e-9) << c.t.seconds;
}

TEST(BslClock, TimesTheCalendarCannotHoldCountAsMidnight) {
  // Years beyond what the local calendar holds: no reading, no crash.
  for (long long seconds : {LLONG_MAX, LLONG_MIN})
    EXPECT_EQ(0.0, Bsl_Clock::SecondsSinceMidnight(Bsl_WallTime{seconds, 999999})) << seconds;
}

TEST(BslClock, NegativeTimeOfDayDifferenceGetsADayAdded) {
  // 0.1 - 86399.9 is -86399.8, and the 86400 s of a day make it 0.2. A difference of zero or more
  // stays as it is, so a span of a full day or longer cannot be told from a shorter one.
  struct Case {
    double start, end, expected;
  } cases[] = {
      {86399.9, 0.1, 0.2},         // across midnight
      {3600.0, 0.0, 82800.0},      // an earlier end always counts as the next day
      {10.0, 12.5, 2.5},
      {5.0, 5.0, 0.0},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(c.expected, Bsl_Clock::WrapDayDifference(c.end - c.start), 1e-6) << c.start << " -> " << c.end;

  // A reply that starts at 23:59:59.900 local and ends at 00:00:00.100 took 0.2 s.
  double start = Bsl_Clock::SecondsSinceMidnight(bsl_test::local_wall_time(2024, 6, 15, 23, 59, 59, 900000));
  double end = Bsl_Clock::SecondsSinceMidnight(bsl_test::local_wall_time(2024, 6, 16, 0, 0, 0, 100000));
  EXPECT_NEAR(0.2, Bsl_Clock::WrapDayDifference(end - start), 1e-6);
}

TEST(BslSystem, ErrorTextsComeFromTheSystem) {
  for (int code : {ENOENT, EACCES, ECONNREFUSED, EPIPE}) {
    RWCString text = Bsl_System::GetErrorMessage(code);
    EXPECT_EQ(std::string(std::strerror(code)), text.str()) << code;
  }
  // 4000 is no errno value of Linux; the text is still not empty and carries the number.
  RWCString unknown = Bsl_System::GetErrorMessage(4000);
  EXPECT_FALSE(unknown.isNull());
  EXPECT_NE(std::string::npos, unknown.str().find("4000")) << unknown.data();
  // An OpenSSL code left in errno by the TLS layer gets OpenSSL's text
  // (0x0A00010F: "bad length" of the SSL routines), not "Unknown error".
  RWCString ssl = Bsl_System::GetErrorMessage(0x0A00010F);
  EXPECT_NE(std::string::npos, ssl.str().find("bad length")) << ssl.data();
  EXPECT_EQ(std::string::npos, ssl.str().find("Unknown error")) << ssl.data();

  errno = ECONNRESET;
  EXPECT_EQ(ECONNRESET, Bsl_System::GetLastError());
}

TEST(BslSystem, ThreadIdIsTheLinuxThreadId) {
  unsigned main = Bsl_System::GetThreadId();
  EXPECT_EQ(static_cast<unsigned>(::syscall(SYS_gettid)), main);
  EXPECT_EQ(main, Bsl_System::GetThreadId());
  unsigned other = 0, otherTid = 0;
  std::thread t([&] {
    other = Bsl_System::GetThreadId();
    otherTid = static_cast<unsigned>(::syscall(SYS_gettid));
  });
  // The join orders the thread's writes to both variables before the reads below.
  t.join();
  EXPECT_EQ(otherTid, other);
  EXPECT_NE(main, other);
}

// A forked child's thread has its own id, also when the thread that
// forked had already asked for its id (log lines and capture records carry it).
TEST(BslSystem, AForkedChildReportsItsOwnThreadId) {
  const unsigned parent = Bsl_System::GetThreadId();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Asked straight from the kernel, so an id remembered from before the fork shows up as a
    // mismatch. The verdict travels in the exit status, and _exit leaves without running the
    // parent's exit handlers or flushing its copied output buffers.
    const unsigned mine = static_cast<unsigned>(::syscall(SYS_gettid));
    ::_exit(Bsl_System::GetThreadId() == mine && mine != parent ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(parent, Bsl_System::GetThreadId());
}

TEST(BslSystem, FileExistence) {
  bsl_test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string file = dir.file("present");
  bsl_test::write_all(file, "x");
  EXPECT_TRUE(Bsl_System::IsFileExist(file.c_str()));
  // A directory counts as existing too, while a null name is answered with false.
  EXPECT_TRUE(Bsl_System::IsFileExist(dir.path().c_str()));
  EXPECT_FALSE(Bsl_System::IsFileExist(dir.file("absent").c_str()));
  EXPECT_FALSE(Bsl_System::IsFileExist(nullptr));
}

TEST(BslSocketWrapper, LoopbackFastPathReportsNotEnabled) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The answer is false for a real socket as for the invalid descriptor below, so a caller cannot
  // read it as a sign of a bad socket.
  EXPECT_FALSE(Bsl_SocketWrapper::EnableSIOFastPath(fd));
  // The socket is left as it was: still open and usable.
  int type = 0;
  socklen_t len = sizeof type;
  EXPECT_EQ(0, ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len));
  EXPECT_EQ(SOCK_STREAM, type);
  ::close(fd);
  EXPECT_FALSE(Bsl_SocketWrapper::EnableSIOFastPath(-1));
}

}  // namespace
