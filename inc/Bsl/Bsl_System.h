// Operating-system helpers: files, error texts, a millisecond clock, the
// loopback fast path, and text splitting.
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
