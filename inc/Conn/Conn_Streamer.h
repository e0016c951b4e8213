// Primitive encoding of the byte-oriented protocol.
//
// Wire format (integers are 32-bit two's complement; "Long" below is such
// a 4-byte value, whatever the size of the host's long):
//   Header             1 byte: the writer's byte-order character. 'L' means
//                      little-endian; any other character big-endian.
//   Char               1 byte
//   Long, Int          4 bytes in the announced order
//   Streamed element   Long length (0 or more), then `length` raw bytes
//   String element     streamed element of the bytes, no terminator; a
//                      null string is length 0
//   Wide string        streamed element of UTF-16 code units, each in the
//                      announced order, no terminator; length counts bytes.
//                      Host wide strings (4-byte wchar_t) are converted,
//                      characters above U+FFFF as surrogate pairs.
//   Array              Long count, then per item a streamed element and a
//                      delimiter byte: '+' when more follow, ';' after the last
//   Compressed block   Long uncompressed length, then a streamed element of
//                      the zlib-compressed bytes
// A writer puts integers in the order of its own character; a reader
// reverses them when the peer's character is not 'L'.
//
// Every block a read hands out is a new malloc block owned by the caller.
// Results: 0 success, non-zero failure; the outputs of a failed read are
// not to be used (and nothing is left allocated for them).
#ifndef CONN_STREAMER_H
#define CONN_STREAMER_H

#include <cwchar>

#include "Conn/Conn_Stream.h"

class Conn_Sniffer;

class Conn_Streamer {
public:
  // No streams; nothing is read or written.
  Conn_Streamer(Conn_Sniffer* sniffer, char endianity);
  // Reads the peer's header from `in` (its result is ignored; build with the
  // first constructor and call SetStream to see it).
  Conn_Streamer(Conn_iStream* in, Conn_Sniffer* sniffer, char endianity);
  // Writes the header carrying `endianity` to `out`.
  Conn_Streamer(Conn_oStream* out, Conn_Sniffer* sniffer, char endianity);
  // Reads the peer's header, then writes one carrying the peer's character,
  // so this streamer answers in the peer's byte order.
  Conn_Streamer(Conn_iStream* in, Conn_oStream* out, Conn_Sniffer* sniffer, char endianity);
  virtual ~Conn_Streamer() {}

  int SetStream(Conn_iStream* in);    // stores `in` and reads the header
  int SetStream(Conn_oStream* out);   // stores `out` and writes the header
  char GetEndianity() const { return endianity; }

  int WriteChar(char value);
  int ReadChar(char* value);
  // 4 bytes: the low 32 bits of `value`.
  int WriteLong(long value);
  int WriteInt(int value) { return WriteLong(value); }
  // 4 bytes, sign-extended into `value`.
  int ReadLong(long& value);
  int ReadInt(int& value);

  // Long length, then the block. With `giveOwnership` non-zero the block
  // (from malloc) is released on every path, success or failure.
  int WriteStreamedElement(void* data, long length, int giveOwnership);
  // A new block of `length` bytes; with `addTerminator` one zero byte
  // (two with `wide`) follows, not counted in `length`.
  int ReadStreamedElement(void** data, long& length, int addTerminator, int wide);
  int WriteStringElement(char* text);
  int ReadStringElement(char** text);
  // `text` must not be null.
  int WriteWcharElement(wchar_t* text);
  // A new zero-terminated host wide string (release with free).
  int ReadWcharElement(wchar_t** text);

  int WriteStreamedArray(void** items, long* lengths, long count);
  int WriteStreamedArrayElement(void* data, long length, int last);
  // One item; `last` becomes 1 exactly when its delimiter is ';'. A
  // delimiter other than '+' or ';' is a failure.
  int ReadStreamedArrayElement(void** data, long& length, int& last);
  // A whole array of exactly `count` items: new arrays `*items` and
  // `*lengths` (release each item, then both arrays, with free). A negative
  // count, a ';' before the last item or a '+' after it is a failure.
  int ReadStreamedArray(void*** items, long** lengths, long& count);

  int WriteCompressedStreamedElement(void* data, long length, int giveOwnership);
  int ReadCompressedStreamedElement(void** data, long& length);

  int Flush();
  int FoundEOF();

  // Reverses the bytes of each of `count` items of `size` bytes (2, 4 or 8).
  static void CopyAndSwap(const void* source, void* destination, int size, int count);

protected:
  int WriteHeader();
  int ReadHeader();
  int WriteArrayDelimiter(char delimiter);
  int ReadArrayDelimiter(char& delimiter);

private:
  int write_raw(const void* data, unsigned long long length, CONN_DATA_OWNERSHIP ownership, void* freePointer);
  int read_raw(void* data, unsigned long long length);

  char endianity;
  Conn_oStream* outStream;
  Conn_iStream* inStream;
  Conn_Sniffer* sniffer;
};

#endif
