// The benchmarks' form of 20 small fields (5 Long, 5 Int64, 5 strings of
// 16 bytes, 5 chars) through the memory session: written with the
// strings' lengths, as a caller that has them does (and as protobuf gets
// them), and read back with every value checked, the strings either into
// the caller's RWCStrings (kept from form to form) or as malloc blocks,
// by a reader made for the form or by the session's reader held across
// forms.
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

// Every field of one form through `r`, the strings into `texts`.
inline bool read_fields_into(Conn_AppReader& r, RWCString (&texts)[5]) {
  bool ok = true;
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

// With a reader of its own per form.
inline bool read_form_into(Conn_MemorySession& s, RWCString (&texts)[5]) {
  int status = 0;
  Conn_AppReader r(&s, status);
  return status == 0 && read_fields_into(r, texts);
}

// With the session's reader held from form to form, as a service holds
// one for its session: ResetReader ends each form and readies the next.
inline bool read_form_held(Conn_AppReader& r, RWCString (&texts)[5]) {
  bool ok = read_fields_into(r, texts);
  r.ResetReader();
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
