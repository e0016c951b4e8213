#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Bsl/Bsl_Buffer.h"

namespace {

TEST(BsliBuffer, ReadsInPiecesAndReportsTheEnd) {
  const char data[] = "0123456789";
  Bsl_iBuffer in(data, 10);
  char got[8] = {};
  EXPECT_EQ(4u, in.read(got, 4));
  EXPECT_EQ(0, std::memcmp(got, "0123", 4));
  EXPECT_FALSE(in.eof());
  EXPECT_EQ(4u, in.tellg());
  EXPECT_EQ(6u, in.remaining());

  EXPECT_EQ(6u, in.read(got, 8));  // short read: what is left, and the end
  EXPECT_EQ(0, std::memcmp(got, "456789", 6));
  EXPECT_TRUE(in.eof());
  EXPECT_EQ(0u, in.remaining());
  EXPECT_EQ(0u, in.read(got, 1));
  EXPECT_EQ(10u, in.tellg());
}

TEST(BsliBuffer, BadBuffersReadNothing) {
  const char data[] = "abc";
  char got[4];
  struct Case {
    const char* data;
    long long length;
    bool bad;
  } cases[] = {{data, -1, true}, {nullptr, 3, true}, {nullptr, 0, false}, {data, 0, false}};
  for (const Case& c : cases) {
    Bsl_iBuffer in(c.data, c.length);
    EXPECT_EQ(c.bad, in.bad()) << c.length;
    EXPECT_EQ(0u, in.read(got, 1));
  }
}

TEST(BsloBuffer, GrowsKeepingEveryByte) {
  Bsl_oBuffer out;
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    std::string piece(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26));
    ASSERT_TRUE(out.write(piece.data(), piece.size()));
    expected += piece;
  }
  ASSERT_EQ(expected.size(), out.pcount());
  EXPECT_EQ(0, std::memcmp(expected.data(), out.data(), expected.size()));
}

TEST(BsloBuffer, FreezeHandsOutMallocStorageAndStopsWrites) {
  Bsl_oBuffer empty;
  EXPECT_EQ(nullptr, empty.freeze());

  char* block = nullptr;
  {
    Bsl_oBuffer out;
    ASSERT_TRUE(out.write("hello", 5));
    block = out.freeze();
    EXPECT_TRUE(out.frozen());
    EXPECT_FALSE(out.write("x", 1));
    out.reset();  // no effect once frozen
    EXPECT_EQ(5u, out.pcount());
    EXPECT_FALSE(out.write("x", 1));
  }
  ASSERT_NE(nullptr, block);
  EXPECT_EQ(0, std::memcmp(block, "hello", 5));  // outlives the buffer
  std::free(block);
}

TEST(BsloBuffer, ImpossibleLengthMakesTheBufferBadUntilReset) {
  Bsl_oBuffer out;
  ASSERT_TRUE(out.write("0123456789", 10));
  const char* before = out.data();
  volatile size_t huge = SIZE_MAX - 5;  // not a constant, which the compiler would flag
  EXPECT_FALSE(out.write("x", huge));  // size would overflow
  EXPECT_TRUE(out.bad());
  EXPECT_FALSE(out.write("y", 1));
  EXPECT_EQ(10u, out.pcount());
  EXPECT_EQ(before, out.data());

  out.reset();  // forgets content and the failure, keeps the storage
  EXPECT_FALSE(out.bad());
  EXPECT_EQ(0u, out.pcount());
  ASSERT_TRUE(out.write("ab", 2));
  EXPECT_EQ(before, out.data());
  EXPECT_EQ(0, std::memcmp(out.data(), "ab", 2));
}

TEST(BsloBuffer, WritingItsOwnContentAgainSurvivesGrowth) {
  // The source lies in the storage that growing moves: each doubling
  // copies the whole content, and a part from the middle follows.
  Bsl_oBuffer out;
  std::string expected = "0123456789";
  ASSERT_TRUE(out.write(expected.data(), expected.size()));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(out.write(out.data(), out.pcount())) << i;
    expected += expected;
    ASSERT_TRUE(out.write(out.data() + 3, 4)) << i;
    expected += expected.substr(3, 4);
  }
  ASSERT_EQ(expected.size(), out.pcount());
  EXPECT_EQ(0, std::memcmp(expected.data(), out.data(), expected.size()));
  ASSERT_TRUE(out.write("end", 3));  // the next write appends as usual
  EXPECT_EQ(0, std::memcmp(out.data() + expected.size(), "end", 3));
}

}  // namespace
