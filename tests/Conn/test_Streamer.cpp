/*
 * Pins down the wire format of Conn_Streamer by comparing written bytes with hex dumps and by
 * feeding hand-made bytes to the read calls. A Writer collects output in memory, and its bytes,
 * header included, can be handed to a Reader, which takes the header first and then decodes in the
 * order that byte names. Elements are a four-byte length followed by the payload; arrays and
 * compressed elements build on that layout. Blocks returned by a successful read belong to the
 * test, which releases them with free.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Bsl/Bsl_Compression.h"
#include "Conn/Conn_Limits.h"
#include "Conn/Conn_Streamer.h"
#include "Conn/Conn_iBufferStream.h"
#include "Conn/Conn_oBufferStream.h"
#include "support/ConnTestUtil.h"

using conn_test::bytes_of;
using conn_test::hex;
using conn_test::to_hex;

namespace {

// A writer with byte order `e`; the header byte is the first byte out.
struct Writer {
  // The streamer keeps working on the address of `out`, so `out` is declared first: members are
  // constructed in declaration order and destroyed in reverse.
  explicit Writer(char e) : streamer(&out, nullptr, e) {}
  // substr(1) throws std::out_of_range if nothing at all was written, so call this only once the
  // header is out.
  std::string body() const { return bytes_of(out).substr(1); }   // without the header
  Conn_oBufferStream out;
  Conn_Streamer streamer;
};

// A reader over `bytes`, which start with the peer's header byte.
struct Reader {
  // Member order matters: `in` points into the `bytes` copy, and the header can only be read once
  // both streams exist. With an empty string &bytes[0] is still valid and the size passed is 0,
  // which gives immediate end of input.
  explicit Reader(const std::string& b) : bytes(b), in(&bytes[0], static_cast<int>(bytes.size())), streamer(nullptr, 'L') {
    header = streamer.SetStream(&in);
  }
  std::string bytes;
  Conn_iBufferStream in;
  Conn_Streamer streamer;
  // Result of reading the header byte: 0 on success, nonzero when there was no byte to read.
  int header;
};

}  // namespace

TEST(ConnStreamer, HeaderAndLongInBothOrders) {
  Writer little('L');
  ASSERT_EQ(0, little.streamer.WriteLong(1));
  EXPECT_EQ("4c 01 00 00 00", to_hex(bytes_of(little.out)));

  Writer big('B');
  ASSERT_EQ(0, big.streamer.WriteLong(1));
  EXPECT_EQ("42 00 00 00 01", to_hex(bytes_of(big.out)));

  // Any character other than 'L' announces big-endian.
  Reader r(hex("58 00 00 00 01  ff ff ff fe"));
  ASSERT_EQ(0, r.header);
  // The peer's byte is kept as received, not normalised to 'B'.
  EXPECT_EQ('X', r.streamer.GetEndianity());
  long v = 0;
  ASSERT_EQ(0, r.streamer.ReadLong(v));
  EXPECT_EQ(1, v);
  ASSERT_EQ(0, r.streamer.ReadLong(v));
  EXPECT_EQ(-2, v);   // a wire Long is signed 32-bit, sign-extended into long
}

TEST(ConnStreamer, LongIsFourBytesWhateverTheHostLong) {
  Writer w('L');
  // Bit 32 does not fit into the four bytes and is dropped, so 0x100000002 goes out as 2. The int
  // and the char follow directly, with no padding.
  ASSERT_EQ(0, w.streamer.WriteLong(0x100000002L));
  ASSERT_EQ(0, w.streamer.WriteInt(-1));
  ASSERT_EQ(0, w.streamer.WriteChar('z'));
  EXPECT_EQ("02 00 00 00 ff ff ff ff 7a", to_hex(w.body()));
}

TEST(ConnStreamer, ReadingAnswersInThePeersOrder) {
  std::string peer = hex("42");
  Conn_iBufferStream in(&peer[0], 1);
  Conn_oBufferStream out;
  // The streamer is given 'L', but the header waiting in `in` is 0x42 ('B'). The peer's order
  // wins, both in the header sent back and in the Long after it.
  Conn_Streamer s(&in, &out, nullptr, 'L');
  ASSERT_EQ(0, s.WriteLong(1));
  EXPECT_EQ("42 00 00 00 01", to_hex(bytes_of(out)));
}

TEST(ConnStreamer, HeaderReadFailsOnEmptyInput) {
  Reader r("");
  EXPECT_NE(0, r.header);
  EXPECT_EQ(1, r.streamer.FoundEOF());
}

TEST(ConnStreamer, EmptyStreamedElementAndTerminator) {
  Writer w('L');
  // A null block with length 0 and a null string are both valid and produce just a zero length,
  // four bytes each.
  ASSERT_EQ(0, w.streamer.WriteStreamedElement(nullptr, 0, 0));
  ASSERT_EQ(0, w.streamer.WriteStringElement(nullptr));
  EXPECT_EQ("00 00 00 00 00 00 00 00", to_hex(w.body()));

  Reader r(bytes_of(w.out));
  void* block = nullptr;
  long len = -1;
  // The third argument, 1, asks for a '\0' after the payload that `len` does not count. Even an
  // empty element therefore yields an allocated block that has to be freed.
  ASSERT_EQ(0, r.streamer.ReadStreamedElement(&block, len, 1, 0));
  EXPECT_EQ(0, len);
  ASSERT_NE(nullptr, block);
  EXPECT_EQ('\0', *static_cast<char*>(block));
  std::free(block);
}

TEST(ConnStreamer, StringRoundTripAndBytes) {
  Writer w('L');
  char text[] = "abc";
  ASSERT_EQ(0, w.streamer.WriteStringElement(text));
  EXPECT_EQ("03 00 00 00 61 62 63", to_hex(w.body()));
  Reader r(bytes_of(w.out));
  char* got = nullptr;
  ASSERT_EQ(0, r.streamer.ReadStringElement(&got));
  EXPECT_STREQ("abc", got);
  std::free(got);
}

TEST(ConnStreamer, StreamedElementLengthChecks) {
  // -1 is refused; a truncated payload is a failure, not stale bytes.
  struct Case { const char* bytes; int rc; } cases[] = {
      {"4c ff ff ff ff", -1},
      {"4c 00 00 00 80", -1},          // most negative length
      {"4c 05 00 00 00 61 62", -1},    // 5 announced, 2 present
      {"4c 02 00", -1},                // truncated length
      {"4c 02 00 00 00 61 62", 0},
  };
  for (const Case& c : cases) {
    Reader r(hex(c.bytes));
    // A non-null dummy value shows that a failing read resets the pointer to null instead of
    // leaving it alone. It must never reach free, hence the check on rc below.
    void* block = reinterpret_cast<void*>(1);
    long len = 0;
    EXPECT_EQ(c.rc, r.streamer.ReadStreamedElement(&block, len, 1, 0)) << c.bytes;
    if (c.rc == 0) std::free(block);
    else EXPECT_EQ(nullptr, block) << c.bytes;
  }
}

TEST(ConnStreamer, LongElementOnlyWarns) {
  const long n = 20000001;
  std::string bytes = hex("4c 01 2d 31 01");   // 20,000,001 little-endian
  bytes.append(static_cast<size_t>(n), 'q');
  Reader r(bytes);
  void* block = nullptr;
  long len = 0;
  ASSERT_EQ(0, r.streamer.ReadStreamedElement(&block, len, 0, 0));
  EXPECT_EQ(n, len);
  // Checking the final byte shows that the payload was read to its end and not just its first
  // part.
  EXPECT_EQ('q', static_cast<char*>(block)[n - 1]);
  std::free(block);
}

TEST(ConnStreamer, MaxElementLengthIsEnforcedBeforeAllocation) {
  // The limit is static and outlives this test. The element is complete, so its length of 5
  // against a limit of 4 is the only reason to refuse it.
  Conn_Limits::SetMaxElementLength(4);
  Reader r(hex("4c 05 00 00 00 61 62 63 64 65"));
  void* block = nullptr;
  long len = 0;
  // EXPECT rather than ASSERT, because an early return here would leave the limit of 4 in force
  // for later tests.
  EXPECT_EQ(-1, r.streamer.ReadStreamedElement(&block, len, 0, 0));
  // 0 lifts the limit: the same five-byte element is accepted afterwards.
  Conn_Limits::SetMaxElementLength(0);
  Reader ok(hex("4c 05 00 00 00 61 62 63 64 65"));
  ASSERT_EQ(0, ok.streamer.ReadStreamedElement(&block, len, 0, 0));
  std::free(block);
}

TEST(ConnStreamer, WideStringUnitsInBothOrders) {
  wchar_t ab[] = L"ab";
  Writer little('L');
  ASSERT_EQ(0, little.streamer.WriteWcharElement(ab));
  // The length counts bytes, not characters: two 16-bit units make 4. Length and units both follow
  // the writer's byte order.
  EXPECT_EQ("04 00 00 00 61 00 62 00", to_hex(little.body()));
  Writer big('B');
  ASSERT_EQ(0, big.streamer.WriteWcharElement(ab));
  EXPECT_EQ("00 00 00 04 00 61 00 62", to_hex(big.body()));

  for (Writer* w : {&little, &big}) {
    Reader r(bytes_of(w->out));
    wchar_t* got = nullptr;
    ASSERT_EQ(0, r.streamer.ReadWcharElement(&got));
    EXPECT_STREQ(L"ab", got);
    std::free(got);
  }
}

TEST(ConnStreamer, WideStringAboveBmpUsesSurrogatePairs) {
  // Needs a wchar_t wider than 16 bits, otherwise the cast would cut 0x1F600 down to 0xF600.
  wchar_t text[] = {L'x', static_cast<wchar_t>(0x1F600), 0};
  Writer w('L');
  ASSERT_EQ(0, w.streamer.WriteWcharElement(text));
  // 0x1F600 - 0x10000 = 0xF600. Its upper ten bits, 0x3D, give the unit D83D and its lower ten,
  // 0x200, give DE00. With 'x' that makes three units, or 6 bytes.
  EXPECT_EQ("06 00 00 00 78 00 3d d8 00 de", to_hex(w.body()));
  Reader r(bytes_of(w.out));
  wchar_t* got = nullptr;
  ASSERT_EQ(0, r.streamer.ReadWcharElement(&got));
  EXPECT_EQ(0, std::wcscmp(text, got));
  std::free(got);
}

TEST(ConnStreamer, OddLengthWideStringDropsTheStrayByte) {
  // Three bytes hold one whole unit, 61 00, and half of another. The half is discarded and the
  // read still succeeds.
  Reader r(hex("4c 03 00 00 00 61 00 62"));
  wchar_t* got = nullptr;
  ASSERT_EQ(0, r.streamer.ReadWcharElement(&got));
  EXPECT_STREQ(L"a", got);
  std::free(got);
}

TEST(ConnStreamer, ArrayDelimiters) {
  Writer w('L');
  char a[] = "a", b[] = "bb", c[] = "";
  void* items[] = {a, b, c};
  long lengths[] = {1, 2, 0};
  ASSERT_EQ(0, w.streamer.WriteStreamedArray(items, lengths, 3));
  // The count comes first, then each item as length and payload followed by a delimiter: '+' (2b)
  // while more items follow, ';' (3b) after the last. The empty third item is thus a zero length
  // and ';'.
  EXPECT_EQ("03 00 00 00 01 00 00 00 61 2b 02 00 00 00 62 62 2b 00 00 00 00 3b", to_hex(w.body()));

  Reader r(bytes_of(w.out));
  void** got = nullptr;
  long* lens = nullptr;
  long count = 0;
  ASSERT_EQ(0, r.streamer.ReadStreamedArray(&got, &lens, count));
  ASSERT_EQ(3, count);
  EXPECT_EQ(std::string("bb"), std::string(static_cast<char*>(got[1]), static_cast<size_t>(lens[1])));
  EXPECT_EQ(0, lens[2]);
  // Items, pointer array and length array are separate allocations, and the items must go before
  // the array that holds their addresses.
  for (long i = 0; i < count; ++i) std::free(got[i]);
  std::free(got);
  std::free(lens);

  Writer empty('L');
  ASSERT_EQ(0, empty.streamer.WriteStreamedArray(nullptr, nullptr, 0));
  // An empty array is its count alone, without a closing ';'.
  EXPECT_EQ("00 00 00 00", to_hex(empty.body()));
}

TEST(ConnStreamer, ItemByItemReadSeesLast) {
  Reader r(hex("4c 02 00 00 00 01 00 00 00 61 2b 01 00 00 00 62 3b"));
  long count = 0;
  // When reading item by item, the caller takes the count itself. Each element call then consumes
  // the delimiter too and reports it in `last`: 0 for '+', 1 for ';'.
  ASSERT_EQ(0, r.streamer.ReadLong(count));
  ASSERT_EQ(2, count);
  int last = -1;
  void* item = nullptr;
  long len = 0;
  ASSERT_EQ(0, r.streamer.ReadStreamedArrayElement(&item, len, last));
  EXPECT_EQ(0, last);
  std::free(item);
  ASSERT_EQ(0, r.streamer.ReadStreamedArrayElement(&item, len, last));
  EXPECT_EQ(1, last);
  std::free(item);
}

TEST(ConnStreamer, MalformedArraysFail) {
  const char* cases[] = {
      "4c ff ff ff ff",                                            // negative count
      "4c 02 00 00 00 01 00 00 00 61 3b",                          // ';' after the first of two
      "4c 01 00 00 00 01 00 00 00 61 2b",                          // '+' after the last
      "4c 01 00 00 00 01 00 00 00 61 2c",                          // another delimiter
      "4c 02 00 00 00 01 00 00 00 61 2b",                          // second item missing
      "4c 01 00 00 00 01 00 00 00 61",                             // delimiter missing
  };
  for (const char* c : cases) {
    Reader r(hex(c));
    void** items = reinterpret_cast<void**>(1);
    long* lens = nullptr;
    long count = 0;
    EXPECT_EQ(-1, r.streamer.ReadStreamedArray(&items, &lens, count)) << c;
    EXPECT_EQ(nullptr, items) << c;
  }
  Reader zero(hex("4c 00 00 00 00"));
  void** items = nullptr;
  long* lens = nullptr;
  // Starting from -1 proves that the read stores the zero count.
  long count = -1;
  EXPECT_EQ(0, zero.streamer.ReadStreamedArray(&items, &lens, count));
  EXPECT_EQ(0, count);
}

TEST(ConnStreamer, CompressedRoundTripAndLayout) {
  std::string text(5000, 'a');
  Writer w('L');
  ASSERT_EQ(0, w.streamer.WriteCompressedStreamedElement(&text[0], static_cast<long>(text.size()), 0));
  std::string body = w.body();
  ASSERT_GE(body.size(), 8u);
  EXPECT_EQ("88 13 00 00", to_hex(body.substr(0, 4)));   // 5000 first
  Bsl_Compression z;
  ASSERT_EQ(0, z.Compress(text.data(), text.size()));
  // Layout: original length, packed length, packed data. The two low bytes of the second length
  // are enough here, since 5000 equal characters pack to far less than 65536 bytes.
  unsigned packed = static_cast<unsigned char>(body[4]) | (static_cast<unsigned char>(body[5]) << 8);
  EXPECT_EQ(z.GetCompressedLength(), packed);
  EXPECT_EQ(8u + packed, body.size());

  Reader r(bytes_of(w.out));
  void* got = nullptr;
  long len = 0;
  ASSERT_EQ(0, r.streamer.ReadCompressedStreamedElement(&got, len));
  ASSERT_EQ(5000, len);
  EXPECT_EQ(0, std::memcmp(got, text.data(), 5000));
  std::free(got);
}

TEST(ConnStreamer, CompressedLengthLiesAreRefused) {
  std::string text(1000, 'b');
  Writer w('L');
  ASSERT_EQ(0, w.streamer.WriteCompressedStreamedElement(&text[0], 1000, 0));
  std::string good = bytes_of(w.out);
  // Overwrites just the original length, which starts at index 1 after the header, in
  // little-endian order. 999 (0x3E7) becomes e7 03 00 00, while the packed length and data stay
  // intact.
  auto with_length = [&](unsigned v) {
    std::string b = good;
    for (int i = 0; i < 4; ++i) b[1 + i] = static_cast<char>(v >> (8 * i));
    return b;
  };
  // Announced smaller, larger, negative and beyond any expansion: all fail.
  for (unsigned v : {999u, 1001u, 0xFFFFFFFFu, 0x7FFFFFFFu}) {
    Reader r(with_length(v));
    void* got = reinterpret_cast<void*>(1);
    long len = 0;
    EXPECT_NE(0, r.streamer.ReadCompressedStreamedElement(&got, len)) << v;
    EXPECT_EQ(nullptr, got);
  }
  // Leaves the header and two of the four bytes of the original length.
  Reader truncated(good.substr(0, 3));
  void* got = nullptr;
  long len = 0;
  EXPECT_NE(0, truncated.streamer.ReadCompressedStreamedElement(&got, len));
}

TEST(ConnStreamer, GivenBlocksAreReleasedOnEveryPath) {
  // LeakSanitizer reports a block that a failing path forgot.
  for (int ok = 0; ok < 3; ++ok) {
    conn_test::FailingOStream out(ok + 1);   // the header write succeeds
    Conn_Streamer s(&out, nullptr, 'L');
    void* block = std::malloc(16);
    std::memset(block, 'x', 16);
    // The last argument, 1, hands the malloc'ed block to the streamer, which must free it whether
    // or not the write works. The result is ignored because only the release matters, and the
    // block must not be used afterwards.
    s.WriteStreamedElement(block, 16, 1);
    void* packed = std::malloc(64);
    std::memset(packed, 'y', 64);
    s.WriteCompressedStreamedElement(packed, 64, 1);
  }
  Conn_Streamer none(nullptr, 'L');
  // Ownership passes even when the call cannot write anything, for lack of an output stream or
  // because of a negative length.
  EXPECT_NE(0, none.WriteStreamedElement(std::malloc(4), 4, 1));
  EXPECT_NE(0, none.WriteStreamedElement(std::malloc(4), -4, 1));
}

TEST(ConnStreamer, CopyAndSwap) {
  const unsigned char src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char dst[8];
  // The arguments after the buffers are unit size and unit count; bytes are reversed within each
  // unit while the units keep their places. All three sizes cover the same 8 bytes.
  Conn_Streamer::CopyAndSwap(src, dst, 2, 4);
  EXPECT_EQ(0, std::memcmp(dst, "\x02\x01\x04\x03\x06\x05\x08\x07", 8));
  Conn_Streamer::CopyAndSwap(src, dst, 4, 2);
  EXPECT_EQ(0, std::memcmp(dst, "\x04\x03\x02\x01\x08\x07\x06\x05", 8));
  Conn_Streamer::CopyAndSwap(src, dst, 8, 1);
  EXPECT_EQ(0, std::memcmp(dst, "\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  // Clears the previous result so that an untouched destination can be recognised.
  std::memset(dst, 0, 8);
  Conn_Streamer::CopyAndSwap(src, dst, 3, 2);   // unhandled size copies nothing
  EXPECT_EQ(0, std::memcmp(dst, "\0\0\0\0\0\0\0\0", 8));
}

TEST(ConnStreamer, EofWithoutInputStreamIsZero) {
  Conn_Streamer s(nullptr, 'L');
  // 0 does not promise that data is available: without an input stream the read below fails all
  // the same.
  EXPECT_EQ(0, s.FoundEOF());
  long v;
  EXPECT_NE(0, s.ReadLong(v));
  EXPECT_NE(0, s.WriteLong(1));
}
