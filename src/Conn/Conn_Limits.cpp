#define CONN_SRC "src/Conn/Conn_Limits"
#include "Conn/Conn_Limits.h"

#include <atomic>
#include <cstdint>

#include "Conn/Conn_Log.h"

std::atomic<unsigned long long> Conn_Limits::maxElementLength_{0};

void Conn_Limits::SetMaxElementLength(unsigned long long length) { maxElementLength_.store(length); }

unsigned long long Conn_Limits::GetMaxElementLength() { return maxElementLength_.load(); }

int Conn_Limits::refuse_read_length(unsigned long long length, unsigned long long extra, const char* function) {
  unsigned long long max = maxElementLength_.load(std::memory_order_relaxed);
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
