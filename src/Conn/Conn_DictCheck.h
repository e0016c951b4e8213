// Dictionary type check for the encoders' hot paths: a small per-thread
// cache of (number, type) answers in front of Conn_Dict, which is read-only
// after construction, so a cached answer never goes stale. Mismatches are
// not cached: they are rare and Conn_Dict logs them.
#ifndef CONN_DICTCHECK_H
#define CONN_DICTCHECK_H

#include <cstdint>

#include "Conn/Conn_Dictionary.h"

inline Conn_Dictionary_match conn_check_name_type(unsigned int name, unsigned int type) {
  struct Slot {
    uint64_t key;   // name << 16 | type, + 1 so that 0 means empty
    Conn_Dictionary_match match;
  };
  static thread_local Slot cache[256] = {};
  const uint64_t key = ((static_cast<uint64_t>(name) << 16) | (type & 0xFFFF)) + 1;
  Slot& s = cache[(name * 2654435761u ^ type) >> 24];
  if (s.key == key) return s.match;
  Conn_Dictionary_match m = Conn_Dict.CheckNameMatchType(name, type, false);
  if (m != CONN_DICT_TYPE_MISMATCH) {
    s.key = key;
    s.match = m;
  }
  return m;
}

#endif
