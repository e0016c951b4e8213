// Turns single values, length-prefixed blocks, arrays and compressed blocks into bytes on an
// output stream and back from an input stream. Attaching a stream at once exchanges one byte that
// names the byte order, and the order held in endianity then governs each 32-bit number and UTF-16
// text in both directions. Larger formats are built from smaller ones: an array or compressed
// element is a number followed by streamed elements, and these go through WriteLong or ReadLong
// and the raw calls. Methods return 0 on success, and blocks handed to a caller come from malloc
// and must be freed.
#define CONN_SRC "src/Conn/Conn_Streamer"
#include "Conn/Conn_Streamer.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Bsl/Bsl_Compression.h"
#include "Conn/Conn_Limits.h"
#include "Conn/Conn_Log.h"
#include "Conn/Conn_Sniffer.h"
#include "Conn/Conn_WideText.h"

namespace {

// Above this length ReadStreamedElement just logs a warning; refusing a length is up to
// Conn_Limits::CheckReadLength.
const long kLongLengthWarning = 20000000;
// Streamed elements up to this size are allocated at once; longer ones
// grow with the bytes received.
const size_t kFirstChunk = size_t(1) << 20;

// Only 'L' selects the low byte first; every other character means high byte first. For
// 0x01020304, 'L' gives 04 03 02 01 and anything else gives 01 02 03 04. decode32 must keep the
// same rule.
inline void encode32(unsigned char* out, uint32_t v, char endianity) {
  if (endianity == 'L') {
    out[0] = static_cast<unsigned char>(v);
    out[1] = static_cast<unsigned char>(v >> 8);
    out[2] = static_cast<unsigned char>(v >> 16);
    out[3] = static_cast<unsigned char>(v >> 24);
  } else {
    out[0] = static_cast<unsigned char>(v >> 24);
    out[1] = static_cast<unsigned char>(v >> 16);
    out[2] = static_cast<unsigned char>(v >> 8);
    out[3] = static_cast<unsigned char>(v);
  }
}

// Each byte is widened before the shift, since shifting a promoted int by 24 could run into its
// sign bit.
inline uint32_t decode32(const unsigned char* in, char endianity) {
  if (endianity == 'L')
    return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
           (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
  return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
         (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

int last_error() { return errno; }

// Records a header exchange as readable text, with the result narrowed to the short that Dump
// takes.
void sniff_protocol(Conn_Sniffer* sniffer, buf_op op, const char* text, int result) {
  if (!sniffer) return;
  unsigned long long length = std::strlen(text);
  unsigned int zero = 0;
  short rc = static_cast<short>(result);
  sniffer->Dump(0, op, SNIFF_PROTOCOL, text, length, zero, zero, zero, rc);
}

}  // namespace

// ==== construction ====

Conn_Streamer::Conn_Streamer(Conn_Sniffer* sniffer_, char endianity_)
    : endianity(endianity_), outStream(nullptr), inStream(nullptr), sniffer(sniffer_) {}

// A constructor cannot return the result of the header exchange, so a caller that needs it should
// attach the stream with SetStream.
Conn_Streamer::Conn_Streamer(Conn_iStream* in, Conn_Sniffer* sniffer_, char endianity_)
    : endianity(endianity_), outStream(nullptr), inStream(nullptr), sniffer(sniffer_) {
  SetStream(in);
}

Conn_Streamer::Conn_Streamer(Conn_oStream* out, Conn_Sniffer* sniffer_, char endianity_)
    : endianity(endianity_), outStream(nullptr), inStream(nullptr), sniffer(sniffer_) {
  SetStream(out);
}

Conn_Streamer::Conn_Streamer(Conn_iStream* in, Conn_oStream* out, Conn_Sniffer* sniffer_, char endianity_)
    : endianity(endianity_), outStream(nullptr), inStream(nullptr), sniffer(sniffer_) {
  // Reading comes first: the byte order received replaces endianity, and the header written next
  // announces that order. If the read fails, the constructor's argument is announced instead.
  SetStream(in);
  SetStream(out);
}

// Consumes one byte from the stream, so it must be called where the peer's header byte is next.
int Conn_Streamer::SetStream(Conn_iStream* in) {
  inStream = in;
  return ReadHeader();
}

int Conn_Streamer::SetStream(Conn_oStream* out) {
  outStream = out;
  return WriteHeader();
}

// ==== raw access ====

int Conn_Streamer::write_raw(const void* data, unsigned long long length, CONN_DATA_OWNERSHIP ownership,
                             void* freePointer) {
  // Owned data is released even without a stream, so callers may treat it as handed over whatever
  // the result.
  if (!outStream) {
    Conn_ReleaseOwned(const_cast<void*>(data), ownership, freePointer);
    return -1;
  }
  return outStream->Write(const_cast<void*>(data), length, ownership, freePointer);
}

int Conn_Streamer::read_raw(void* data, unsigned long long length) {
  if (!inStream) return -1;
  return inStream->Read(data, length);
}

// ==== header exchange ====

int Conn_Streamer::WriteHeader() {
  char c = endianity;
  int rc = write_raw(&c, 1, CONN_DATA_DONT_OWN, nullptr);
  if (rc != 0) CONN_LOG(3, "Conn_Streamer::WriteHeader", "Error writing Endianity\n");
  if (sniffer && Conn_Sniffer::IsSnifferOn()) {
    char text[64];
    std::snprintf(text, sizeof text, "Writing Endianity (%c) %s", endianity, rc == 0 ? "Succeeded" : "Failed");
    sniff_protocol(sniffer, SNIFF_WRITE, text, rc);
  } else if (sniffer) {
    sniff_protocol(sniffer, SNIFF_WRITE, "", rc);   // lets a running capture stop
  }
  return rc;
}

int Conn_Streamer::ReadHeader() {
  char c = 0;
  int rc = read_raw(&c, 1);
  // The text for the capture shows '-' when no byte arrived, instead of the zero that c started
  // with.
  char shown = c;
  if (rc != 0) {
    shown = '-';
    // Taken before FoundEOF is called, which might change errno.
    int err = last_error();
    if (inStream && inStream->FoundEOF())
      CONN_LOG(5, "Conn_Streamer::ReadHeader", "EOF encountered, errno=%d\n", err);
    else
      CONN_LOG(3, "Conn_Streamer::ReadHeader", "Error reading Endianity errno=%d\n", err);
  } else {
    // The peer's order also applies to later writes, as both directions share this field. After a
    // failed read the old order stays.
    endianity = c;
  }
  if (sniffer && Conn_Sniffer::IsSnifferOn()) {
    char text[64];
    std::snprintf(text, sizeof text, "Read Endianity (%c) %s", shown, rc == 0 ? "Succeeded" : "Failed");
    sniff_protocol(sniffer, SNIFF_READ, text, rc);
  } else if (sniffer) {
    // Dump is called with an empty text for the same reason as in WriteHeader.
    sniff_protocol(sniffer, SNIFF_READ, "", rc);
  }
  return rc;
}

// ==== single values ====

int Conn_Streamer::WriteChar(char value) {
  int rc = write_raw(&value, 1, CONN_DATA_DONT_OWN, nullptr);
  if (rc != 0) CONN_LOG(3, "Conn_Streamer::WriteChar", "Error writing char to msg, errno=%d\n", last_error());
  return rc;
}

int Conn_Streamer::ReadChar(char* value) {
  char c;
  int rc = read_raw(&c, 1);
  if (rc != 0) {
    CONN_LOG(3, "Conn_Streamer::ReadChar", "Error reading char errno=%d\n", last_error());
    return rc;
  }
  // With a null pointer the byte is still consumed, which lets a caller skip it.
  if (value) *value = c;
  CONN_LOG(7, "Conn_Streamer::ReadChar", "ReadChar: %d\n", c);
  return 0;
}

// Four bytes are sent whatever the size of long, so a value outside 32 bits loses its upper part.
// Callers with lengths or counts check the range first.
int Conn_Streamer::WriteLong(long value) {
  unsigned char b[4];
  encode32(b, static_cast<uint32_t>(value), endianity);
  int rc = write_raw(b, 4, CONN_DATA_DONT_OWN, nullptr);
  if (rc != 0) CONN_LOG(3, "Conn_Streamer::WriteLong", "Error in WriteLong, errno=%d\n", last_error());
  else CONN_LOG(7, "Conn_Streamer::WriteLong", "WriteLong: %ld\n", value);
  return rc;
}

int Conn_Streamer::ReadLong(long& value) {
  unsigned char b[4];
  int rc = read_raw(b, 4);
  if (rc != 0) {
    CONN_LOG(3, "Conn_Streamer::ReadLong", "Error in ReadLong, errno=%d\n", last_error());
    return rc;
  }
  // Going through int32_t restores the sign where long is wider: FF FF FF FF becomes -1, not
  // 4294967295. The range checks on received lengths rely on this.
  value = static_cast<long>(static_cast<int32_t>(decode32(b, endianity)));
  CONN_LOG(7, "Conn_Streamer::ReadLong", "ReadLong: %ld\n", value);
  return 0;
}

int Conn_Streamer::ReadInt(int& value) {
  long v = 0;
  int rc = ReadLong(v);
  // No bits are lost, since ReadLong yields values of 32 bits. On failure the caller's value is
  // left alone.
  if (rc == 0) value = static_cast<int>(v);
  return rc;
}

// ==== streamed elements ====

int Conn_Streamer::WriteStreamedElement(void* data, long length, int giveOwnership) {
  // The element is a 32-bit length followed by that many bytes. With giveOwnership the block must
  // come from malloc, and it is taken over on every path, including failures.
  CONN_DATA_OWNERSHIP ownership = giveOwnership ? CONN_DATA_OWN : CONN_DATA_DONT_OWN;
  int rc;
  // The length travels as a signed 32-bit number, so 2147483647 is the largest allowed. Null data
  // is accepted with length 0.
  if (length < 0 || length > INT32_MAX || (length > 0 && !data)) {
    CONN_LOG(3, "Conn_Streamer::WriteStreamedElement", "WriteStreamedElement: invalid block, len= %ld\n", length);
    rc = -1;
  } else {
    rc = WriteLong(length);
  }
  if (rc != 0) {
    // The block has not reached write_raw yet, so it is released here; from the next call on,
    // write_raw is responsible for it.
    if (giveOwnership) std::free(data);
    return rc;
  }
  rc = write_raw(data, static_cast<unsigned long long>(length), ownership, nullptr);
  if (rc != 0)
    CONN_LOG(3, "Conn_Streamer::WriteStreamedElement", "Error writing streamed element, errno=%d\n", last_error());
  else
    CONN_LOG(7, "Conn_Streamer::WriteStreamedElement", "WriteStreamedElement: %ld bytes\n", length);
  return rc;
}

// On success the caller owns the block, and length counts the bytes received without the
// terminator. On failure *data is null and length is unchanged. Passing null for data reads the
// element and discards it.
int Conn_Streamer::ReadStreamedElement(void** data, long& length, int addTerminator, int wide) {
  if (data) *data = nullptr;
  long len = 0;
  if (ReadLong(len) != 0) return -1;
  if (len < 0) {
    CONN_LOG(3, "Conn_Streamer::ReadStreamedElement", "ReadStreamedElement: Buffer length not in range, len= %d\n",
             static_cast<int>(len));
    return -1;
  }
  if (len > kLongLengthWarning)
    CONN_LOG(4, "Conn_Streamer::ReadStreamedElement", "ReadStreamedElement: Buffer too long, len= %d\n",
             static_cast<int>(len));
  // A wide terminator takes two bytes, one UTF-16 unit, regardless of the size of wchar_t.
  size_t extra = addTerminator ? (wide ? 2 : 1) : 0;
  if (Conn_Limits::CheckReadLength(static_cast<unsigned long long>(len), extra,
                                   "Conn_Streamer::ReadStreamedElement") != 0)
    return -1;
  // len is at most 2^31-1, so the sums cannot overflow size_t. A long
  // block grows with the bytes received: a length alone, from a peer that
  // then sends less or nothing, never allocates what it announces.
  const size_t total = static_cast<size_t>(len);
  size_t capacity = total < kFirstChunk ? total : kFirstChunk, got = 0;
  // An empty element without terminator still asks for one byte, so a null result can only mean
  // that the allocation failed.
  unsigned char* block = static_cast<unsigned char*>(std::malloc(capacity + extra ? capacity + extra : 1));
  for (;;) {
    // Tests the first allocation and, on later rounds, the result of realloc below.
    if (!block) {
      CONN_LOG(3, "Conn_Streamer::ReadStreamedElement", "ReadStreamedElement: cannot allocate %zu bytes\n",
               capacity + extra);
      return -1;
    }
    // Reads just the part added since the last round; an empty element skips the read altogether.
    if (capacity > got && read_raw(block + got, capacity - got) != 0) {
      CONN_LOG(5, "Conn_Streamer::ReadStreamedElement", "Error reading streamed element, errno=%d\n", last_error());
      std::free(block);
      return -1;
    }
    got = capacity;
    if (got == total) break;
    // Doubles until the rest fits. For 5000000 bytes the capacity goes 1048576, 2097152, 4194304
    // and then 5000000, as doubling again would pass the total. Comparing with the remainder
    // avoids computing a size beyond it.
    capacity = capacity < total - capacity ? 2 * capacity : total;
    unsigned char* grown = static_cast<unsigned char*>(std::realloc(block, capacity + extra));
    // realloc leaves the old block allocated when it fails, so it is freed here and the null is
    // handled at the top of the loop.
    if (!grown) std::free(block);
    block = grown;
  }
  if (extra) std::memset(block + len, 0, extra);
  CONN_LOG(7, "Conn_Streamer::ReadStreamedElement", "ReadStreamedElement: %ld bytes\n", len);
  length = len;
  if (data) *data = block;
  else std::free(block);
  return 0;
}

// A null text is sent as an empty element, so the receiver cannot tell it from "".
int Conn_Streamer::WriteStringElement(char* text) {
  if (!text) return WriteStreamedElement(nullptr, 0, 0);
  size_t n = std::strlen(text);
  // Checked before the cast to long, which could change the value where long has 32 bits.
  if (n > static_cast<size_t>(INT32_MAX)) {
    CONN_LOG(3, "Conn_Streamer::WriteStringElement", "WriteStringElement: text of %zu bytes is too long\n", n);
    return -1;
  }
  return WriteStreamedElement(text, static_cast<long>(n), 0);
}

// The added zero byte makes the block a C string, with "" for an empty element. The length is not
// passed on, so bytes after an embedded zero are out of sight for the caller. The caller frees the
// text.
int Conn_Streamer::ReadStringElement(char** text) {
  void* block = nullptr;
  long len = 0;
  int rc = ReadStreamedElement(&block, len, 1, 0);
  if (text) *text = rc == 0 ? static_cast<char*>(block) : nullptr;
  else std::free(block);
  return rc;
}

// Unlike WriteStringElement, this refuses a null text. The length sent counts bytes, two for each
// UTF-16 unit, and no terminator is sent.
int Conn_Streamer::WriteWcharElement(wchar_t* text) {
  if (!text) {
    CONN_LOG(3, "Conn_Streamer::WriteWcharElement", "WriteWcharElement: null text\n");
    return -1;
  }
  size_t chars = conn_wide::length(text);
  size_t units = conn_wide::utf16_units(text, chars);
  // Keeps the byte count within the signed 32-bit length: 1073741823 units make 2147483646 bytes.
  if (units > static_cast<size_t>(INT32_MAX / 2)) {
    CONN_LOG(3, "Conn_Streamer::WriteWcharElement", "WriteWcharElement: text of %zu units is too long\n", units);
    return -1;
  }
  unsigned char* bytes = static_cast<unsigned char*>(std::malloc(units ? 2 * units : 1));
  if (!bytes) {
    CONN_LOG(3, "Conn_Streamer::WriteWcharElement", "WriteWcharElement: cannot allocate %zu bytes\n", 2 * units);
    return -1;
  }
  conn_wide::encode_utf16(text, chars, endianity, bytes);
  // Ownership is handed over, so the encoded bytes need no free here whether or not the write
  // succeeds.
  return WriteStreamedElement(bytes, static_cast<long>(2 * units), 1);
}

// Reads the element as raw bytes and decodes them in the current byte order, so the header must
// have been read first. The caller frees the text.
int Conn_Streamer::ReadWcharElement(wchar_t** text) {
  if (text) *text = nullptr;
  void* raw = nullptr;
  long len = 0;
  int rc = ReadStreamedElement(&raw, len, 0, 0);
  if (rc != 0) return rc;
  // An odd trailing byte is not part of any unit and is dropped.
  wchar_t* decoded = conn_wide::decode_utf16(static_cast<unsigned char*>(raw), static_cast<size_t>(len) / 2, endianity);
  // Freed before the result is tested, which covers the failure path as well.
  std::free(raw);
  if (!decoded) {
    CONN_LOG(3, "Conn_Streamer::ReadWcharElement", "ReadWcharElement: cannot allocate the text of %ld bytes\n", len);
    return -1;
  }
  if (text) *text = decoded;
  else std::free(decoded);
  return 0;
}

// ==== arrays ====

int Conn_Streamer::WriteArrayDelimiter(char delimiter) {
  int rc = write_raw(&delimiter, 1, CONN_DATA_DONT_OWN, nullptr);
  if (rc != 0)
    CONN_LOG(3, "Conn_Streamer::WriteArrayDelimiter", "Error writing array delimiter, errno=%d\n", last_error());
  return rc;
}

// Accepts any byte; whether it is a valid delimiter is checked in ReadStreamedArrayElement.
int Conn_Streamer::ReadArrayDelimiter(char& delimiter) {
  int rc = read_raw(&delimiter, 1);
  if (rc != 0) CONN_LOG(3, "Conn_Streamer::ReadArrayDelimiter", "Error reading delimiter\n");
  return rc;
}

// An array is its count, then each item as a streamed element followed by a delimiter. Two items
// give: 2, length, bytes, '+', length, bytes, ';'. An empty array is the count 0 alone. The items
// stay the caller's.
int Conn_Streamer::WriteStreamedArray(void** items, long* lengths, long count) {
  if (count < 0 || count > INT32_MAX || (count > 0 && (!items || !lengths))) {
    CONN_LOG(3, "Conn_Streamer::WriteStreamedArray", "WriteStreamedArray: invalid array of %ld items\n", count);
    return -1;
  }
  int rc = WriteLong(count);
  // Stops at the first error. The count is already sent by then, so the peer is left with an
  // incomplete array.
  for (long i = 0; rc == 0 && i < count; ++i) rc = WriteStreamedArrayElement(items[i], lengths[i], i == count - 1);
  return rc;
}

int Conn_Streamer::WriteStreamedArrayElement(void* data, long length, int last) {
  int rc = WriteStreamedElement(data, length, 0);
  if (rc != 0) return rc;
  return WriteArrayDelimiter(last ? ';' : '+');
}

// Returns an item only once its delimiter has proved valid. On failure the block is freed, *data
// is null, and length and last keep their values.
int Conn_Streamer::ReadStreamedArrayElement(void** data, long& length, int& last) {
  void* block = nullptr;
  long len = 0;
  int rc = ReadStreamedElement(&block, len, 0, 0);
  if (rc != 0) return rc;
  char delimiter = 0;
  rc = ReadArrayDelimiter(delimiter);
  if (rc == 0 && delimiter != '+' && delimiter != ';') {
    CONN_LOG(3, "Conn_Streamer::ReadStreamedArrayElement", "Invalid array delimiter 0x%02x\n",
             static_cast<unsigned char>(delimiter));
    rc = -1;
  }
  if (rc != 0) {
    std::free(block);
    if (data) *data = nullptr;
    return rc;
  }
  last = delimiter == ';' ? 1 : 0;
  length = len;
  if (data) *data = block;
  else std::free(block);
  return 0;
}

// On success the caller owns both arrays and each item block, all from malloc. An empty array
// succeeds with null arrays and a count of 0. On failure count is unchanged and nothing is left to
// free.
int Conn_Streamer::ReadStreamedArray(void*** items, long** lengths, long& count) {
  if (items) *items = nullptr;
  if (lengths) *lengths = nullptr;
  long n = 0;
  if (ReadLong(n) != 0) return -1;
  if (n < 0) {
    CONN_LOG(3, "Conn_Streamer::ReadStreamedArray", "ReadStreamedArray: item count not in range, count= %ld\n", n);
    return -1;
  }
  // Grow as items arrive: a peer's count alone never decides an allocation.
  std::vector<void*> got;
  std::vector<long> lens;
  int rc = 0;
  for (long i = 0; i < n; ++i) {
    void* block = nullptr;
    long len = 0;
    int last = 0;
    rc = ReadStreamedArrayElement(&block, len, last);
    if (rc != 0) break;
    // Stored before the delimiter's position is checked, so that the cleanup below also frees this
    // item.
    got.push_back(block);
    lens.push_back(len);
    // Exactly the last item must end with ';'. With a count of 3, a ';' after item 2 or a '+'
    // after item 3 is an error.
    if ((last != 0) != (i == n - 1)) {
      CONN_LOG(3, "Conn_Streamer::ReadStreamedArray", "ReadStreamedArray: delimiter of item %ld of %ld is wrong\n",
               i + 1, n);
      rc = -1;
      break;
    }
  }
  void** outItems = nullptr;
  long* outLengths = nullptr;
  if (rc == 0 && n > 0) {
    outItems = static_cast<void**>(std::malloc(sizeof(void*) * got.size()));
    outLengths = static_cast<long*>(std::malloc(sizeof(long) * lens.size()));
    if (!outItems || !outLengths) {
      CONN_LOG(3, "Conn_Streamer::ReadStreamedArray", "ReadStreamedArray: cannot allocate %ld items\n", n);
      rc = -1;
    }
  }
  // One exit for all failures after the count; free accepts the arrays that are still null.
  if (rc != 0) {
    for (void* p : got) std::free(p);
    std::free(outItems);
    std::free(outLengths);
    return rc;
  }
  // After an empty array got has no entries, so the null output arrays are not touched.
  for (size_t i = 0; i < got.size(); ++i) {
    outItems[i] = got[i];
    outLengths[i] = lens[i];
  }
  count = n;
  if (items) *items = outItems;
  else { for (void* p : got) std::free(p); std::free(outItems); }
  if (lengths) *lengths = outLengths;
  else std::free(outLengths);
  return 0;
}

// ==== compressed blocks ====

int Conn_Streamer::WriteCompressedStreamedElement(void* data, long length, int giveOwnership) {
  // The format is the original length followed by a streamed element with the compressed bytes.
  // The receiver needs the first number to know the size to unpack to.
  int rc = 0;
  Bsl_Compression compression;
  if (length < 0 || length > INT32_MAX || (length > 0 && !data)) {
    CONN_LOG(3, "Conn_Streamer::WriteCompressedStreamedElement", "invalid block, len= %ld\n", length);
    rc = -1;
  } else {
    rc = compression.Compress(data, static_cast<unsigned long long>(length));
  }
  // The compressed size has to fit the signed 32-bit length too, and is checked before anything is
  // sent.
  if (rc == 0 && compression.GetCompressedLength() > static_cast<unsigned long long>(INT32_MAX)) rc = -1;
  if (rc == 0) {
    CONN_LOG(7, "Conn_Streamer::WriteCompressedStreamedElement",
             "WriteCompressedStreamedElement - orig_length = %d, compressed_length = %d\n", static_cast<int>(length),
             static_cast<int>(compression.GetCompressedLength()));
    rc = WriteLong(length);
  }
  if (rc == 0)
    rc = WriteStreamedElement(compression.GetOwnershipOfCompressedData(true),
                              static_cast<long>(compression.GetCompressedLength()), 1);
  // The stream receives only the compressed block, so the caller's block is released here, after
  // success and failure alike.
  if (giveOwnership) std::free(data);
  return rc;
}

// On success the caller owns the unpacked block and length is the original size. On failure *data
// is null and length is unchanged.
int Conn_Streamer::ReadCompressedStreamedElement(void** data, long& length) {
  if (data) *data = nullptr;
  long original = 0;
  if (ReadLong(original) != 0) return -1;
  if (original < 0) {
    CONN_LOG(3, "Conn_Streamer::ReadCompressedStreamedElement", "uncompressed length not in range, len= %ld\n", original);
    return -1;
  }
  // The announced size is checked against the limit before it is given to Uncompress; the packed
  // length gets its own check in ReadStreamedElement.
  if (Conn_Limits::CheckReadLength(static_cast<unsigned long long>(original), 0,
                                   "Conn_Streamer::ReadCompressedStreamedElement") != 0)
    return -1;
  void* packed = nullptr;
  long packedLength = 0;
  int rc = ReadStreamedElement(&packed, packedLength, 0, 0);
  if (rc != 0) return rc;
  CONN_LOG(7, "Conn_Streamer::ReadCompressedStreamedElement",
           "ReadCompressedStreamedElement - compressed_length = %d, orig_length = %d\n", static_cast<int>(packedLength),
           static_cast<int>(original));
  Bsl_Compression compression;
  rc = compression.Uncompress(packed, static_cast<unsigned long long>(packedLength),
                              static_cast<unsigned long long>(original));
  // The packed bytes are no longer needed, whether or not unpacking worked.
  std::free(packed);
  if (rc != 0) {
    CONN_LOG(3, "Conn_Streamer::ReadCompressedStreamedElement",
             "cannot uncompress %ld bytes into the announced %ld bytes\n", packedLength, original);
    return rc;
  }
  void* block = compression.GetOwnershipOfUncompressedData(true);
  length = original;
  if (data) *data = block;
  else std::free(block);
  return 0;
}

// ==== misc ====

int Conn_Streamer::Flush() { return outStream ? outStream->Flush() : -1; }

// Returns 0 without an input stream and logs it as a caller's mistake, which is why ReadHeader
// tests inStream first.
int Conn_Streamer::FoundEOF() {
  if (!inStream) {
    CONN_LOG(4, "Conn_Streamer::FoundEOF", "BUG Checking for EOF in Streamer with no input stream !\n");
    return 0;
  }
  return inStream->FoundEOF();
}

// Reverses the bytes of each item regardless of endianity, so the caller decides when a swap is
// needed. With size 4, 01 02 03 04 becomes 04 03 02 01. For sizes other than 2, 4 and 8 the
// destination is left untouched.
void Conn_Streamer::CopyAndSwap(const void* source, void* destination, int size, int count) {
  if (size != 2 && size != 4 && size != 8) {
    CONN_LOG(1, "Conn_Streamer::CopyAndSwap", "Unhandele item size %d \n", size);
    return;
  }
  const unsigned char* s = static_cast<const unsigned char*>(source);
  unsigned char* d = static_cast<unsigned char*>(destination);
  // Each item is built here before it is stored, so source and destination may be the same buffer.
  // Eight bytes hold the largest size accepted above.
  unsigned char tmp[8];
  for (int i = 0; i < count; ++i, s += size, d += size) {
    for (int b = 0; b < size; ++b) tmp[b] = s[size - 1 - b];
    std::memcpy(d, tmp, static_cast<size_t>(size));
  }
}
