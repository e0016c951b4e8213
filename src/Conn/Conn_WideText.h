// Conversion between host wide strings (4-byte wchar_t, UTF-32) and the
// UTF-16 code units of the wire, with surrogate pairs for characters above
// U+FFFF. Unpaired surrogates pass through unchanged in both directions, so
// any sequence of units read from a peer survives a round trip.
#ifndef CONN_WIDETEXT_H
#define CONN_WIDETEXT_H

#include <cstddef>
#include <cwchar>

namespace conn_wide {

// Number of UTF-16 units needed for the first `chars` characters of `text`.
size_t utf16_units(const wchar_t* text, size_t chars);
// Writes the units of `text` as bytes in the order of `endianity` ('L'
// little-endian, else big-endian); `out` has room for 2 * utf16_units bytes.
void encode_utf16(const wchar_t* text, size_t chars, char endianity, unsigned char* out);
// Decodes `units` units stored as bytes in the order of `endianity` into a
// new zero-terminated wchar_t block (malloc); null when out of memory.
// `chars` (optional) receives the number of characters decoded, zero units
// inside the text included.
wchar_t* decode_utf16(const unsigned char* bytes, size_t units, char endianity, size_t* chars = nullptr);
// Length of a zero-terminated host wide string.
size_t length(const wchar_t* text);

}  // namespace conn_wide

#endif
