// The benchmarks' form of 20 small fields (5 Long, 5 Int64, 5 strings of
// 16 bytes, 5 chars) through the memory session: written with the
// strings' lengths, as a caller that has them does (and as protobuf gets
// them), and read back with every value checked, the strings either into
// the caller's RWCStrings (kept from form to form) or as malloc blocks.
#ifndef CONN_BENCH_SMALL_FORM_H
#define CONN_BENCH_SMALL_FORM_H

#include <cstdlib>

#include "Conn/Conn_App.h"
#include "Conn/Conn_MemorySession.h"

namespace small_form {

constexpr unsigned kBase = 9990100;   // numbers outside the dictionary
inline char g_text[] = "0123456789abcdef";
constexpr unsigned kTextLength = 16;

inline void write_form(Conn_MemorySession& s) {
  int status = 0;
  Conn_AppWriter w(&s, status);
  for (unsigned i = 0; i < 5; ++i) {
    w.WriteLongValue(kBase + i, i, 0);
    w.WriteInt64Value(kBase + 10 + i, 0x100000000ull + i, 0);
    w.WriteStringValueWithLength(kBase + 20 + i, g_text, kTextLength, CONN_DATA_DONT_OWN, 0);
    w.WriteCharValue(kBase + 30 + i, static_cast<unsigned char>('a' + i), 0);
  }
}

inline bool read_form_into(Conn_MemorySession& s, RWCString (&texts)[5]) {
  int status = 0;
  Conn_AppReader r(&s, status);
  bool ok = status == 0;
  for (unsigned i = 0; i < 5; ++i) {
    unsigned v = 0;
    unsigned long long ll = 0;
    char c = 0;
    ok &= r.ReadU32Value(kBase + i, v) == 0 && v == i;
    ok &= r.ReadInt64Value(kBase + 10 + i, ll) == 0 && ll == 0x100000000ull + i;
    ok &= r.ReadStringValue(kBase + 20 + i, texts[i]) == 0 && texts[i].length() == kTextLength;
    ok &= r.ReadCharValue(kBase + 30 + i, c) == 0 && c == static_cast<char>('a' + i);
  }
  return ok;
}

inline bool read_form_malloc(Conn_MemorySession& s) {
  int status = 0;
  Conn_AppReader r(&s, status);
  bool ok = status == 0;
  for (unsigned i = 0; i < 5; ++i) {
    unsigned v = 0;
    unsigned long long ll = 0;
    char* text = nullptr;
    unsigned n = 0;
    char c = 0;
    ok &= r.ReadU32Value(kBase + i, v) == 0 && v == i;
    ok &= r.ReadInt64Value(kBase + 10 + i, ll) == 0 && ll == 0x100000000ull + i;
    ok &= r.ReadStringValue(kBase + 20 + i, &text, &n) == 0 && n == kTextLength;
    std::free(text);
    ok &= r.ReadCharValue(kBase + 30 + i, c) == 0 && c == static_cast<char>('a' + i);
  }
  return ok;
}

}  // namespace small_form

#endif
