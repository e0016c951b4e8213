// Operating-system helpers: files, error texts, a millisecond clock, the
// wall clock, the loopback fast path, and text splitting.
#ifndef BSL_SYSTEM_H
#define BSL_SYSTEM_H

#include <cstdint>
#include <string>
#include <vector>

#include "Bsl/Bsl_RWTypes.h"

class Bsl_System {
public:
  static bool IsFileExist(const char* path);
  // The system's text for an error number (strerror_r).
  static RWCString GetErrorMessage(int code);
  // errno of the calling thread.
  static int GetLastError();
  // The Linux thread id of the calling thread.
  static unsigned int GetThreadId();
};

class Bsl_SocketWrapper {
public:
  // The loopback fast path is a Windows socket option with no Linux
  // counterpart: nothing is done and false reports that it is not enabled.
  static bool EnableSIOFastPath(int handle);
};

class Bsl_Timer {
public:
  // Milliseconds of a monotonic clock (64-bit, never wraps in practice).
  static uint64_t getCurrentTime();
  // Microseconds of the same clock, for short measurements.
  static uint64_t getCurrentTimeMicro();
};

// A wall-clock reading: seconds and microseconds since the Unix epoch.
struct Bsl_WallTime {
  long long seconds;
  long microseconds;   // 0 to 999999
};

// The wall clock of the process. The library's readings of the current
// time (RWTime's current time, the ping client's time of day, the ping
// service's server time) go through Now(), so tests can put the process at
// any date and time, such as just before midnight, and step the clock while
// an exchange runs. Durations are measured with Bsl_Timer and never see this
// clock. Log lines and capture records keep the real clock, so that they
// stay comparable with other processes' records.
class Bsl_Clock {
public:
  typedef Bsl_WallTime (*Source)();

  // The length of a day, added to a negative difference of two times of day.
  static const double kDayLength;   // 86400 s

  // The current wall time: the source set for tests, else the real clock
  // (gettimeofday).
  static Bsl_WallTime Now();

  // For tests: every later reading of the process calls `source` instead of
  // the real clock (null restores the real clock). Any thread may read the
  // clock meanwhile; `source` must be callable from any thread.
  static void SetWallClockSource(Source source);
  static void ResetWallClockSource() { SetWallClockSource(nullptr); }

  // The local time of day of `t` in seconds since midnight, to the
  // millisecond: hour * 3600 + minute * 60 + second + milliseconds / 1000.
  static double SecondsSinceMidnight(const Bsl_WallTime& t);

  // A difference of two times of day in seconds (end - start). A negative
  // one means the day changed in between and gets kDayLength added.
  static double WrapDayDifference(double difference) {
    return difference < 0.0 ? difference + kDayLength : difference;
  }
};

// Splits a text at any of the separator characters; empty pieces are dropped.
class Bsl_StringParse {
public:
  Bsl_StringParse(const char* text, const char* separators);
  size_t entries() const { return items_.size(); }
  // The i-th piece; "" when out of range.
  RWCString GetAsString(size_t i) const { return i < items_.size() ? RWCString(items_[i]) : RWCString(); }

private:
  std::vector<std::string> items_;
};

#endif
