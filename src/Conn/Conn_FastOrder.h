// Byte-order helpers for the encoders' hot paths: the same results as
// conn_order, with a plain copy when the order asked for is the host's.
#ifndef CONN_FASTORDER_H
#define CONN_FASTORDER_H

#include <cstdint>
#include <cstring>

#include "Conn/Conn_FormElements.h"

namespace conn_fast {

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr char kHost = 'L';
#else
constexpr char kHost = 'B';
#endif

inline bool native(char e) { return (e == 'L') == (kHost == 'L'); }
// The in-place encoders lay headers out little-endian: they run only when
// both the host and the peer's order are.
inline bool little_both(char e) { return kHost == 'L' && e == 'L'; }

inline unsigned get16(const unsigned char* p, char e) {
  if (native(e)) { uint16_t v; std::memcpy(&v, p, 2); return v; }
  return conn_order::get16(p, e);
}
inline unsigned get32(const unsigned char* p, char e) {
  if (native(e)) { uint32_t v; std::memcpy(&v, p, 4); return v; }
  return conn_order::get32(p, e);
}
inline unsigned long long get64(const unsigned char* p, char e) {
  if (native(e)) { uint64_t v; std::memcpy(&v, p, 8); return v; }
  return conn_order::get64(p, e);
}
inline void put16(unsigned char* p, unsigned v, char e) {
  if (native(e)) { uint16_t x = static_cast<uint16_t>(v); std::memcpy(p, &x, 2); return; }
  conn_order::put16(p, v, e);
}
inline void put32(unsigned char* p, unsigned long v, char e) {
  if (native(e)) { uint32_t x = static_cast<uint32_t>(v); std::memcpy(p, &x, 4); return; }
  conn_order::put32(p, v, e);
}
inline void put64(unsigned char* p, unsigned long long v, char e) {
  if (native(e)) { uint64_t x = v; std::memcpy(p, &x, 8); return; }
  conn_order::put64(p, v, e);
}

}  // namespace conn_fast

#endif
