// Bounds on what a peer can make the readers do.
#ifndef CONN_LIMITS_H
#define CONN_LIMITS_H

#include <atomic>
#include <cstddef>
#include <cstdint>

class Conn_Limits {
public:
  // The smallest element-header size a peer may announce. Larger ones are
  // all accepted (the bytes beyond 12 are discarded); kMaxPeerHeaderSize is
  // kept for callers that used it and bounds nothing.
  static const unsigned int kMinPeerHeaderSize = 12;
  static const unsigned int kMaxPeerHeaderSize = 256;

  // Process-wide maximum length of an element (or streamed block) that a
  // reader accepts; 0, the default, means no limit. Checked before any
  // payload allocation.
  static void SetMaxElementLength(unsigned long long length);
  static unsigned long long GetMaxElementLength();

  // 0 when a reader may allocate `length` bytes (plus `extra` for a
  // terminator) for a payload; -1 after logging under `function` when the
  // length is beyond the maximum or beyond what the host can address.
  static int CheckReadLength(unsigned long long length, unsigned long long extra, const char* function) {
    // The common answer inline; a refusal (and its log line) out of line.
    const unsigned long long max = maxElementLength_.load(std::memory_order_relaxed);
    if ((max == 0 || length <= max) && length <= static_cast<unsigned long long>(PTRDIFF_MAX) - extra - 8) return 0;
    return refuse_read_length(length, extra, function);
  }

  // Whether `length` is within the maximum element length (and only that:
  // for lengths already known to be addressable, such as bytes at hand).
  static __attribute__((always_inline)) bool WithinMaxElementLength(unsigned long long length) {
    const unsigned long long max = maxElementLength_.load(std::memory_order_relaxed);
    return max == 0 || length <= max;
  }

private:
  static std::atomic<unsigned long long> maxElementLength_;
  static int refuse_read_length(unsigned long long length, unsigned long long extra, const char* function);
};

#endif
