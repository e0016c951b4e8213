#define CONN_SRC "src/Conn/Conn_Limits"
#include "Conn/Conn_Limits.h"

#include <atomic>
#include <cstdint>

#include "Conn/Conn_Log.h"

namespace {
std::atomic<unsigned long long> g_maxElementLength{0};
}

void Conn_Limits::SetMaxElementLength(unsigned long long length) { g_maxElementLength.store(length); }

unsigned long long Conn_Limits::GetMaxElementLength() { return g_maxElementLength.load(); }

int Conn_Limits::CheckReadLength(unsigned long long length, unsigned long long extra, const char* function) {
  unsigned long long max = g_maxElementLength.load(std::memory_order_relaxed);
  if (max != 0 && length > max) {
    CONN_LOG(3, function, "element length %llu is beyond the maximum element length %llu, refused\n", length, max);
    return -1;
  }
  // Beyond half the address space no allocation can succeed; refusing here
  // also keeps length + extra (and any rounding of it) from overflowing.
  if (length > static_cast<unsigned long long>(PTRDIFF_MAX) - extra - 8) {
    CONN_LOG(3, function, "element length %llu cannot be allocated, refused\n", length);
    return -1;
  }
  return 0;
}
