/*
 * Checks the in-memory streams: what is written to the output stream comes out as one block
 * through Dump, and the input stream reads from a given block. Read and Write return 0 on success.
 * Dump passes its block to the caller, who frees it, and later writes to that stream fail. The
 * rest concerns who releases a block or buffer, and lengths that are refused.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Conn/Conn_iBufferStream.h"
#include "Conn/Conn_oBufferStream.h"

namespace {

// The string is built from the length, so NUL bytes survive. Since Dump freezes the stream, call
// this after the last write that should succeed.
std::string dump(Conn_oBufferStream& out) {
  char* data = nullptr;
  unsigned long length = 0;
  out.Dump(&data, length);
  std::string s(data ? data : "", length);
  std::free(data);
  return s;
}

}  // namespace

TEST(ConnBufferStream, WrittenBytesReadBackIdentically) {
  Conn_oBufferStream out;
  char a[] = "hello ";
  char b[] = "world";
  ASSERT_EQ(0, out.Write(a, 6, CONN_DATA_DONT_OWN, nullptr));
  ASSERT_EQ(0, out.Write(b, 5, CONN_DATA_DONT_OWN, nullptr));
  std::string bytes = dump(out);
  ASSERT_EQ("hello world", bytes);

  Conn_iBufferStream in(&bytes[0], static_cast<int>(bytes.size()));
  // One byte more than is read, zeroed, so the text is terminated for the comparison.
  char got[12] = {};
  ASSERT_EQ(0, in.Read(got, 11));
  EXPECT_STREQ("hello world", got);
  EXPECT_EQ(0, in.FoundEOF());
}

TEST(ConnBufferStream, DumpOfEmptyStreamIsLengthZero) {
  Conn_oBufferStream out;
  // Deliberately wrong start values: Dump has to replace both, and the free below would fail on
  // the address 1.
  char* data = reinterpret_cast<char*>(1);
  unsigned long length = 99;
  out.Dump(&data, length);
  EXPECT_EQ(0u, length);
  std::free(data);
}

TEST(ConnBufferStream, DumpFreezesTheBuffer) {
  Conn_oBufferStream out;
  char a[] = "x";
  ASSERT_EQ(0, out.Write(a, 1, CONN_DATA_DONT_OWN, nullptr));
  std::string first = dump(out);
  EXPECT_EQ("x", first);
  // The handed-out block belongs to the caller now: further writes must not
  // touch it.
  EXPECT_NE(0, out.Write(a, 1, CONN_DATA_DONT_OWN, nullptr));
}

TEST(ConnBufferStream, ShortReadFailsAndReportsEnd) {
  char data[] = "abc";
  Conn_iBufferStream in(data, 3);
  char got[8];
  std::memset(got, 'z', sizeof got);
  // Four bytes are asked of three, so the read fails as a whole and the end is reported.
  EXPECT_NE(0, in.Read(got, 4));
  EXPECT_EQ(1, in.FoundEOF());
  // After the end nothing more is delivered.
  EXPECT_NE(0, in.Read(got, 1));
}

TEST(ConnBufferStream, ExactReadToEndSucceeds) {
  char data[] = "abc";
  Conn_iBufferStream in(data, 3);
  char got[3];
  EXPECT_EQ(0, in.Read(got, 3));
  // Reading up to the last byte is not yet the end; only asking for more sets it. A read of 0
  // bytes still succeeds here.
  EXPECT_EQ(0, in.FoundEOF());
  EXPECT_EQ(0, in.Read(got, 0));
}

TEST(ConnBufferStream, OwnedBlockReleasesFreePointerNotData) {
  // Under ASan/LSan a wrong release shows as a leak or a bad free.
  Conn_oBufferStream out;
  char* outer = static_cast<char*>(std::malloc(16));
  std::memcpy(outer, "0123456789abcdef", 16);
  // The data pointer points into the middle of the block; only the block
  // start may be freed.
  ASSERT_EQ(0, out.Write(outer + 4, 4, CONN_DATA_OWN, outer));
  // Four bytes from offset 4 of the block.
  EXPECT_EQ("4567", dump(out));
}

TEST(ConnBufferStream, OwnedBlockIsReleasedWhenTheWriteFails) {
  Conn_oBufferStream out;
  char a[] = "x";
  ASSERT_EQ(0, out.Write(a, 1, CONN_DATA_DONT_OWN, nullptr));
  std::string bytes = dump(out);   // frozen: later writes fail
  void* block = std::malloc(8);
  // With no separate free pointer the data pointer itself is released. Ownership passes even when
  // the write is refused, so the caller must not free the block.
  EXPECT_NE(0, out.Write(block, 8, CONN_DATA_OWN, nullptr));   // LSan catches a leak
}

TEST(ConnBufferStream, RefusesLengthsBeyondInt) {
  Conn_oBufferStream out;
  char a[1] = {0};
  // The length has to be refused before any copying, since the array holds a single byte.
  EXPECT_NE(0, out.Write(a, static_cast<unsigned long long>(INT_MAX) + 1, CONN_DATA_DONT_OWN, nullptr));
  EXPECT_NE(0, out.Write(nullptr, 4, CONN_DATA_DONT_OWN, nullptr));

  char data[4] = {1, 2, 3, 4};
  // 2147483648, one more than an int can hold.
  size_t huge = static_cast<size_t>(INT_MAX) + 1;
  Conn_iBufferStream in(data, huge);   // not truncated to a small length
  char got[1];
  EXPECT_NE(0, in.Read(got, 1));
  Conn_iBufferStream negative(data, -1);
  EXPECT_NE(0, negative.Read(got, 1));
}

TEST(ConnBufferStream, BorrowedBufferOutlivesTheStream) {
  Bsl_oBuffer* buffer = new Bsl_oBuffer();
  {
    // The 0 leaves the buffer with the caller, so it can still be counted and deleted after the
    // stream is gone.
    Conn_oBufferStream out(buffer, 0);
    char a[] = "ab";
    ASSERT_EQ(0, out.Write(a, 2, CONN_DATA_DONT_OWN, nullptr));
  }
  EXPECT_EQ(2u, buffer->pcount());
  delete buffer;

  char data[] = "q";
  Bsl_iBuffer* ib = new Bsl_iBuffer(data, 1);
  { Conn_iBufferStream in(ib, 0); }
  char c = 0;
  // The stream took nothing from the buffer, so its one byte is still there to read.
  EXPECT_EQ(1u, ib->read(&c, 1));
  EXPECT_EQ('q', c);
  delete ib;
}

TEST(ConnBufferStream, TimeOutsChangeNothing) {
  char data[] = "ab";
  Conn_iBufferStream in(data, 2);
  // The data is already in memory, so a time limit has nothing to cut short.
  in.SetTimeOut(1, 0);
  in.UnsetTimeOut();
  char got[2];
  EXPECT_EQ(0, in.Read(got, 2));
  EXPECT_EQ(0, std::memcmp(got, "ab", 2));
}

TEST(ConnBufferStream, NonBlockFlushIsDoneAtOnce) {
  Conn_oBufferStream out;
  bool done = false;
  EXPECT_EQ(0, out.NonBlockFlush(done, nullptr));
  EXPECT_TRUE(done);
}
