// Dictionary type check for the encoders' hot paths: an open-addressing
// index of (number, type) over the element table, built once with the
// dictionary and read-only afterwards, so lookups take no lock and
// allocate nothing. A mismatch goes to Conn_Dict, which logs it.
#ifndef CONN_DICTCHECK_H
#define CONN_DICTCHECK_H

#include <atomic>
#include <cstdint>

#include "Conn/Conn_Dictionary.h"

namespace conn_dict_index {

constexpr unsigned int kBits = 11;   // 2048 slots for the table's 524 numbers
constexpr uint32_t kSize = 1u << kBits;
constexpr uint32_t kFree = 0xFFFFFFFFu;   // the type of a free slot

struct Slot {
  uint32_t number;
  uint32_t type;   // the dictionary's type, kFree for a free slot
};

// The slots, published once the dictionary is built (inside the library
// only, so that the hot paths read it without an indirection).
extern std::atomic<const Slot*> g_slots __attribute__((visibility("hidden")));
// Builds the dictionary (and with it the index) and returns the slots.
const Slot* build();

inline uint32_t home(uint32_t number) { return (number * 2654435761u) >> (32 - kBits); }

}  // namespace conn_dict_index

// Builds the index when it is not yet built. Readers and writers call it
// when they are made, so that their hot paths may use
// conn_lookup_name_type_ready (no check, no call).
inline void conn_dict_ready() {
  if (!conn_dict_index::g_slots.load(std::memory_order_acquire)) conn_dict_index::build();
}

// conn_lookup_name_type once conn_dict_ready has run in this thread.
inline __attribute__((always_inline)) Conn_Dictionary_match conn_lookup_name_type_ready(unsigned int name,
                                                                                    unsigned int type) {
  using namespace conn_dict_index;
  const Slot* slots = g_slots.load(std::memory_order_relaxed);
  for (uint32_t i = home(name);; i = (i + 1) & (kSize - 1)) {
    const Slot& s = slots[i];
    if (s.type == kFree) return CONN_DICT_NOT_FOUND;
    if (s.number == name)
      return s.type == type || s.type == CONN_ELEMENTTYPE_ANY ? CONN_DICT_MATCH : CONN_DICT_TYPE_MISMATCH;
  }
}

// conn_lookup_name_type_ready(name, type) == CONN_DICT_TYPE_MISMATCH, for
// the encoders' hot paths: a number whose home slot is free (most numbers
// outside the dictionary) costs one probe; a number found at home, one
// more compare; only a number whose home another number took probes on.
// No call, so that the typed reads and writes stay leaves.
inline __attribute__((always_inline)) bool conn_type_mismatch_ready(unsigned int name, unsigned int type) {
  using namespace conn_dict_index;
  const Slot* slots = g_slots.load(std::memory_order_relaxed);
  uint32_t i = home(name);
  if (slots[i].type == kFree) return false;
  while (slots[i].number != name) {
    i = (i + 1) & (kSize - 1);
    if (slots[i].type == kFree) return false;
  }
  return slots[i].type != type && slots[i].type != CONN_ELEMENTTYPE_ANY;
}

// The answer of Conn_Dict.CheckNameMatchType(name, type, false), without
// its log line for a mismatch.
inline Conn_Dictionary_match conn_lookup_name_type(unsigned int name, unsigned int type) {
  conn_dict_ready();
  return conn_lookup_name_type_ready(name, type);
}

// The answer of Conn_Dict.CheckNameMatchType(name, type, false); a
// mismatch is logged there.
inline Conn_Dictionary_match conn_check_name_type(unsigned int name, unsigned int type) {
  Conn_Dictionary_match m = conn_lookup_name_type(name, type);
  if (m == CONN_DICT_TYPE_MISMATCH) return Conn_Dict.CheckNameMatchType(name, type, false);
  return m;
}

#endif
