// Helpers shared by the encoding tests.
#ifndef CONN_TEST_UTIL_H
#define CONN_TEST_UTIL_H

#include <cstdlib>
#include <string>
#include <vector>

#include "Conn/Conn_Stream.h"
#include "Conn/Conn_oBufferStream.h"

namespace conn_test {

// "01 0a ff" -> bytes.
inline std::string hex(const char* text) {
  std::string out;
  int nibbles = 0;
  unsigned v = 0;
  for (const char* p = text; *p; ++p) {
    int d;
    if (*p >= '0' && *p <= '9') d = *p - '0';
    else if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
    else continue;
    v = v * 16 + static_cast<unsigned>(d);
    if (++nibbles == 2) {
      out += static_cast<char>(v);
      nibbles = 0;
      v = 0;
    }
  }
  return out;
}

inline std::string to_hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The bytes written so far (the stream stays usable).
inline std::string bytes_of(const Conn_oBufferStream& out) {
  return std::string(out.Data() ? out.Data() : "", out.Size());
}

// An output stream whose writes fail after `okWrites` successful ones; it
// honours ownership like every stream must.
class FailingOStream : public Conn_oStream {
public:
  explicit FailingOStream(int okWrites = 0) : ok_(okWrites) {}
  int writes = 0;

protected:
  int write(void* data, unsigned long long, CONN_DATA_OWNERSHIP ownership, void* freePointer) override {
    ++writes;
    if (ownership == CONN_DATA_OWN) std::free(freePointer ? freePointer : data);
    return ok_-- > 0 ? 0 : -1;
  }

private:
  int ok_;
};

}  // namespace conn_test

#endif
