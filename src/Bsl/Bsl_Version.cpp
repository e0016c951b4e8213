/*
 * Dotted versions of up to four numbers: parsed from text, printed, and compared from major down
 * to revision.
 */
#include "Bsl/Bsl_Version.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

bool Bsl_Version::ConstructOfStr(const char* text) {
  major_ = minor_ = build_ = revision_ = 0;
  if (!text) return false;
  int* parts[4] = {&major_, &minor_, &build_, &revision_};
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return i > 0;
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    *parts[i] = v > 0x7fffffffL ? 0x7fffffff : static_cast<int>(v);
    p = end;
    if (*p != '.') return true;
    ++p;
  }
  return true;
}

// The caller frees the text with delete[]. 48 bytes just hold four ints of 11 characters, three
// dots and the NUL.
char* Bsl_Version::ToString() const {
  char* text = new char[48];
  std::snprintf(text, 48, "%d.%d.%d.%d", major_, minor_, build_, revision_);
  return text;
}

bool operator>=(const Bsl_Version& a, const Bsl_Version& b) {
  if (a.major_ != b.major_) return a.major_ > b.major_;
  if (a.minor_ != b.minor_) return a.minor_ > b.minor_;
  if (a.build_ != b.build_) return a.build_ > b.build_;
  return a.revision_ >= b.revision_;
}

bool operator==(const Bsl_Version& a, const Bsl_Version& b) {
  return a.major_ == b.major_ && a.minor_ == b.minor_ && a.build_ == b.build_ && a.revision_ == b.revision_;
}
