/*
 * Checks Bsl_Compression against zlib in both directions: blocks it makes are inflated by zlib
 * itself, and streams zlib makes are inflated by it. The helpers build repeatable plain and packed
 * data, which the tests pass through Compress and Uncompress together with the announced plain
 * length. Refused calls must return -1 and leave earlier results alone. The last test follows
 * result blocks past the life of the object, to settle who frees them.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <random>
#include <string>

#include "Bsl/Bsl_Compression.h"

namespace {

// The fixed seed gives the same bytes on every run, so a failure can be reproduced. The low eight
// bits of a 32-bit generator value make one byte.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Repeats a 55-character phrase until n is reached, then cuts the excess: for n = 100 two copies
// make 110 characters and resize drops ten.
std::string text_bytes(size_t n) {
  static const char words[] = "the quick brown fox jumps over the lazy dog 0123456789 ";
  std::string s;
  while (s.size() < n) s += words;
  s.resize(n);
  return s;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
// function that returns a string. The result is a copy, so it outlives the local z.
std::string compressed_of(const std::string& plain) {
  Bsl_Compression z;
  EXPECT_EQ(0, z.Compress(plain.data(), plain.size()));
  return std::string(static_cast<const char*>(z.GetCompressedData()), z.GetCompressedLength());
}

struct RoundTrip {
  const char* name;
  std::string data;
};

// gtest finds this by argument-dependent lookup and prints name and size instead of a raw dump of
// the struct's bytes.
void PrintTo(const RoundTrip& r, std::ostream* os) { *os << r.name << ", " << r.data.size() << " bytes"; }

class BslCompressionRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(BslCompressionRoundTrip, ZlibReadsWhatWeWriteAndBack) {
  const std::string& plain = GetParam().data;
  Bsl_Compression z;
  // Empty data goes in as a null pointer with length 0, which must succeed; null with a nonzero
  // length is refused in a later test.
  ASSERT_EQ(0, z.Compress(plain.empty() ? nullptr : plain.data(), plain.size()));
  ASSERT_NE(nullptr, z.GetCompressedData());
  ASSERT_GT(z.GetCompressedLength(), 0u);

  // The block is a real zlib stream: zlib itself inflates it.
  std::string check(plain.size() + 1, '\0');
  // Goes in as the room available and comes back as the bytes produced. The spare byte lets a
  // stream that is one byte too long show up as a wrong length.
  uLongf checkLength = check.size();
  ASSERT_EQ(Z_OK, ::uncompress(reinterpret_cast<Bytef*>(&check[0]), &checkLength,
                               static_cast<const Bytef*>(z.GetCompressedData()), z.GetCompressedLength()));
  ASSERT_EQ(plain.size(), checkLength);
  EXPECT_EQ(0, std::memcmp(plain.data(), check.data(), plain.size()));

  Bsl_Compression back;
  ASSERT_EQ(0, back.Uncompress(z.GetCompressedData(), z.GetCompressedLength(), plain.size()));
  ASSERT_EQ(plain.size(), back.GetUncompressedLength());
  // Holds for the Empty case too: a zero-length result still has a block, since null stands for no
  // result.
  ASSERT_NE(nullptr, back.GetUncompressedData());
  EXPECT_EQ(0, std::memcmp(plain.data(), back.GetUncompressedData(), plain.size()));
}

// The lambda turns the name field into the test's suffix, so names must be unique and purely
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Data, BslCompressionRoundTrip,
    ::testing::Values(RoundTrip{"Empty", std::string()}, RoundTrip{"OneByte", std::string("x")},
                      RoundTrip{"Text", text_bytes(100000)},
                      RoundTrip{"Random", random_bytes(1 << 20, 7)},          // incompressible
                      RoundTrip{"Zeros", std::string(4u << 20, '\0')}),      // near the deflate limit
    [](const ::testing::TestParamInfo<RoundTrip>& info) { return std::string(info.param.name); });

TEST(BslCompression, InflatesWhatAnotherZlibWriterProduced) {
  std::string plain = text_bytes(50000);
  // compressBound is the worst case, so packed is usually longer than the stream. From here on
  // packedLength is the true size, not packed.size().
  std::string packed(compressBound(plain.size()), '\0');
  uLongf packedLength = packed.size();
  ASSERT_EQ(Z_OK, compress2(reinterpret_cast<Bytef*>(&packed[0]), &packedLength,
                            reinterpret_cast<const Bytef*>(plain.data()), plain.size(), Z_BEST_COMPRESSION));
  Bsl_Compression z;
  ASSERT_EQ(0, z.Uncompress(packed.data(), packedLength, plain.size()));
  EXPECT_EQ(plain, std::string(static_cast<const char*>(z.GetUncompressedData()), z.GetUncompressedLength()));
}

TEST(BslCompression, AnnouncedLengthBeyondTheDeflateLimitIsRefused) {
  std::string packed = compressed_of(std::string(1u << 20, '\0'));
  unsigned long long c = packed.size();
  // Lengths no deflate stream of `c` bytes can reach. The largest would
  // fail an allocation (and abort a sanitizer build) were they not refused
  // before anything is allocated.
  const unsigned long long lengths[] = {c * Bsl_Compression::kMaxExpansion + 1, 1ULL << 40, 1ULL << 62,
                                        ULLONG_MAX};
  // The first length is the tightest case, a single byte above the limit; the Zeros round trip
  // covers large expansion that must be accepted.
  for (unsigned long long length : lengths) {
    Bsl_Compression z;
    EXPECT_EQ(-1, z.Uncompress(packed.data(), c, length)) << length;
    EXPECT_EQ(nullptr, z.GetUncompressedData());
    EXPECT_EQ(0u, z.GetUncompressedLength());
  }
  Bsl_Compression tiny;
  EXPECT_EQ(-1, tiny.Uncompress("x", 1, 1ULL << 45));
}

TEST(BslCompression, AnnouncedLengthMustMatchWhatZlibProduces) {
  std::string plain = text_bytes(10000);
  std::string packed = compressed_of(plain);
  // Tries 9999, 10001, 0 and 5000 for a stream of 10000 bytes. The cast on 0 keeps the list to one
  // type, without which it would not compile.
  for (unsigned long long length : {plain.size() - 1, plain.size() + 1, size_t(0), plain.size() / 2}) {
    Bsl_Compression z;
    EXPECT_EQ(-1, z.Uncompress(packed.data(), packed.size(), length)) << length;
    EXPECT_EQ(nullptr, z.GetUncompressedData());
  }
}

TEST(BslCompression, CorruptOrMissingInputIsRefused) {
  std::string plain = text_bytes(10000);
  std::string packed = compressed_of(plain);
  std::string flipped = packed;
  // Starts at 2 to spare the two-byte zlib header, so the damage is met in the compressed data and
  // not at the first check.
  for (size_t i = 2; i < flipped.size(); i += 7) flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
  // The last four bytes of a zlib stream are its checksum: the data is complete here, but nothing
  // confirms it.
  std::string noChecksum = packed.substr(0, packed.size() - 4);
  std::string garbage = random_bytes(200, 3);

  struct Case {
    const char* name;
    const void* data;
    unsigned long long length;
  } cases[] = {
      {"flipped", flipped.data(), flipped.size()},
      {"truncated", noChecksum.data(), noChecksum.size()},
      {"half", packed.data(), packed.size() / 2},
      {"garbage", garbage.data(), garbage.size()},
      {"null", nullptr, packed.size()},
      {"empty", packed.data(), 0},
  };
  for (const Case& k : cases) {
    // A new object per case, because a failed call keeps an earlier result and the null check
    // below would then fail.
    Bsl_Compression z;
    EXPECT_EQ(-1, z.Uncompress(k.data, k.length, plain.size())) << k.name;
    EXPECT_EQ(nullptr, z.GetUncompressedData()) << k.name;
  }

  Bsl_Compression bad;
  EXPECT_EQ(-1, bad.Compress(nullptr, 10));
  EXPECT_EQ(nullptr, bad.GetCompressedData());
}

TEST(BslCompression, FailureKeepsTheEarlierResult) {
  std::string plain = text_bytes(3000);
  std::string packed = compressed_of(plain);
  Bsl_Compression z;
  ASSERT_EQ(0, z.Uncompress(packed.data(), packed.size(), plain.size()));
  void* before = z.GetUncompressedData();
  // Only the announced length is wrong, so the failure may come after inflating has begun; the old
  // block must keep its address, length and content even then.
  EXPECT_EQ(-1, z.Uncompress(packed.data(), packed.size(), plain.size() + 5));
  EXPECT_EQ(before, z.GetUncompressedData());
  EXPECT_EQ(plain.size(), z.GetUncompressedLength());
  EXPECT_EQ(0, std::memcmp(plain.data(), z.GetUncompressedData(), plain.size()));
}

// Blocks handed over are the caller's (released with free); blocks kept
// are released once by the object. The sanitizer build turns a double or
// missing release into a failure.
TEST(BslCompression, OwnershipHandedOverOnlyWhenTaken) {
  std::string plain = text_bytes(20000);
  void* taken = nullptr;
  void* takenPlain = nullptr;
  unsigned long long takenLength = 0;
  {
    Bsl_Compression z;
    ASSERT_EQ(0, z.Compress(plain.data(), plain.size()));
    void* peek = z.GetOwnershipOfCompressedData(false);  // looked at, still the object's
    EXPECT_EQ(peek, z.GetCompressedData());
    taken = z.GetOwnershipOfCompressedData(true);
    // Read before the next Compress, which replaces the length; handing over the block does not
    // clear it.
    takenLength = z.GetCompressedLength();
    EXPECT_EQ(peek, taken);

    // A second Compress must not release the block handed out.
    ASSERT_EQ(0, z.Compress(plain.data(), 100));
    // The taken block is still allocated, so a new block cannot share its address.
    EXPECT_NE(taken, z.GetCompressedData());

    // The input is now the caller's block, which z reads without owning it.
    ASSERT_EQ(0, z.Uncompress(taken, takenLength, plain.size()));
    takenPlain = z.GetOwnershipOfUncompressedData(true);
    ASSERT_EQ(0, z.Uncompress(taken, takenLength, plain.size()));  // replaces, keeps the taken one
    EXPECT_NE(takenPlain, z.GetUncompressedData());
  }
  // Both blocks outlive the object.
  EXPECT_EQ(0, std::memcmp(plain.data(), takenPlain, plain.size()));
  // Inflating the taken block after z is gone shows that its content is intact, not just its
  // address.
  Bsl_Compression again;
  ASSERT_EQ(0, again.Uncompress(taken, takenLength, plain.size()));
  EXPECT_EQ(0, std::memcmp(plain.data(), again.GetUncompressedData(), plain.size()));
  // Freed last, since the checks above still read both blocks.
  std::free(taken);
  std::free(takenPlain);
}

}  // namespace
