/*
 * Converts host wide strings to UTF-16 bytes in a chosen byte order and back. An encoding caller
 * takes the character count from `length`, sizes its buffer with `utf16_units` and then calls
 * `encode_utf16`, which does no bounds check of its own. Decoding allocates its own result, which
 * the caller releases with free().
 */
#include "Conn/Conn_WideText.h"

#include <cstdint>
#include <cstdlib>

namespace conn_wide {

namespace {

inline void put_unit(unsigned char* out, uint16_t u, bool little) {
  if (little) {
    out[0] = static_cast<unsigned char>(u);
    out[1] = static_cast<unsigned char>(u >> 8);
  } else {
    out[0] = static_cast<unsigned char>(u >> 8);
    out[1] = static_cast<unsigned char>(u);
  }
}

inline uint16_t get_unit(const unsigned char* in, bool little) {
  return little ? static_cast<uint16_t>(in[0] | (in[1] << 8)) : static_cast<uint16_t>((in[0] << 8) | in[1]);
}

inline uint32_t code_point(wchar_t c) {
  uint32_t v = static_cast<uint32_t>(c);
  // `utf16_units` and `encode_utf16` both go through this mapping, so the size computed matches
  // the bytes written: 0x110000 counts as one unit and is written as FFFD.
  return v > 0x10FFFF ? 0xFFFD : v;   // not a Unicode character: replacement
}

}  // namespace

size_t length(const wchar_t* text) {
  size_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

size_t utf16_units(const wchar_t* text, size_t chars) {
  size_t units = chars;
  for (size_t i = 0; i < chars; ++i)
    if (code_point(text[i]) > 0xFFFF) ++units;
  return units;
}

void encode_utf16(const wchar_t* text, size_t chars, char endianity, unsigned char* out) {
  bool little = endianity == 'L';
  for (size_t i = 0; i < chars; ++i) {
    uint32_t c = code_point(text[i]);
    if (c > 0xFFFF) {
      // U+1F600 leaves 0xF600: the upper bits 0x3D give D83D, the lower ten bits 0x200 give DE00.
      // In little-endian order the bytes are 3D D8 00 DE.
      c -= 0x10000;
      put_unit(out, static_cast<uint16_t>(0xD800 + (c >> 10)), little);
      put_unit(out + 2, static_cast<uint16_t>(0xDC00 + (c & 0x3FF)), little);
      out += 4;
    } else {
      put_unit(out, static_cast<uint16_t>(c), little);
      out += 2;
    }
  }
}

wchar_t* decode_utf16(const unsigned char* bytes, size_t units, char endianity, size_t* chars) {
  bool little = endianity == 'L';
  // Each unit yields at most one character, so `units` plus the terminator is enough.
  wchar_t* text = static_cast<wchar_t*>(std::malloc((units + 1) * sizeof(wchar_t)));
  if (!text) return nullptr;
  size_t n = 0;
  for (size_t i = 0; i < units; ++i) {
    uint16_t u = get_unit(bytes + 2 * i, little);
    // The check on `i + 1` keeps a high surrogate in the last position from reading past the
    // input.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      uint16_t low = get_unit(bytes + 2 * (i + 1), little);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        text[n++] = static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    text[n++] = static_cast<wchar_t>(u);
  }
  text[n] = 0;
  if (chars) *chars = n;
  return text;
}

}  // namespace conn_wide
