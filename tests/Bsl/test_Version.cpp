/*
 * Checks a version of four numbers: reading it from text, writing it back and ordering it. Parsing
 * runs once for each row of a table that gives the text, the expected result and the four expected
 * numbers. ToString returns an array that the caller must release, hence the unique_ptr<char[]>
 * around each call.
 */
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <ostream>

#include "Bsl/Bsl_Version.h"

namespace {

// A failed parse has expected numbers too: all four are 0, not the values held before.
struct Parse {
  const char* text;
  bool ok;
  int major, minor, build, revision;
};

// GoogleTest calls this to name the row in its messages. The null row needs its own text because
// streaming a null char pointer is undefined.
void PrintTo(const Parse& p, std::ostream* os) { *os << '"' << (p.text ? p.text : "(null)") << '"'; }

class BslVersionParse : public ::testing::TestWithParam<Parse> {};

TEST_P(BslVersionParse, ReadsTheNumbers) {
  const Parse& p = GetParam();
  Bsl_Version v(9, 9, 9, 9);  // a parse replaces all four numbers
  EXPECT_EQ(p.ok, v.ConstructOfStr(p.text));
  EXPECT_EQ(p.major, v.GetMajor());
  EXPECT_EQ(p.minor, v.GetMinor());
  EXPECT_EQ(p.build, v.GetBuild());
  EXPECT_EQ(p.revision, v.GetRevision());
  // The constructor from text must agree with ConstructOfStr, for rejected texts as well.
  EXPECT_TRUE(v == Bsl_Version(p.text));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, BslVersionParse,
    ::testing::Values(Parse{"12.2.8.420", true, 12, 2, 8, 420}, Parse{"1.2", true, 1, 2, 0, 0},
                      Parse{"7.", true, 7, 0, 0, 0}, Parse{"3.4.5.6-beta", true, 3, 4, 5, 6},
                      Parse{"1.2.3.4.5", true, 1, 2, 3, 4}, Parse{"2.x.3", true, 2, 0, 0, 0},
                      Parse{"99999999999.1", true, INT_MAX, 1, 0, 0}, Parse{"abc", false, 0, 0, 0, 0},
                      Parse{"", false, 0, 0, 0, 0}, Parse{"-1.2", false, 0, 0, 0, 0},
                      Parse{nullptr, false, 0, 0, 0, 0}, Parse{"1.-5.3", true, 1, 0, 0, 0},
                      Parse{"18446744073709551616.2", true, INT_MAX, 2, 0, 0}, Parse{"+3", false, 0, 0, 0, 0},
                      Parse{" 1.2", false, 0, 0, 0, 0}, Parse{"4.5\n6", true, 4, 5, 0, 0},
                      Parse{"0.0.0.0", true, 0, 0, 0, 0}));

TEST(BslVersion, TextRoundTrips) {
  for (const Bsl_Version& v : {Bsl_Version(12, 2, 8, 420), Bsl_Version(), Bsl_Version(INT_MAX, 0, 1, 2)}) {
    std::unique_ptr<char[]> text(v.ToString());
    EXPECT_TRUE(Bsl_Version(text.get()) == v) << text.get();
  }
  std::unique_ptr<char[]> text(Bsl_Version(1, 20, 300, 4000).ToString());
  EXPECT_STREQ("1.20.300.4000", text.get());
  // The longest text there is fits whole.
  std::unique_ptr<char[]> longest(Bsl_Version(INT_MIN, INT_MIN, INT_MIN, INT_MIN).ToString());
  // Four numbers of 11 characters and three dots make 47, plus the terminator.
  EXPECT_STREQ("-2147483648.-2147483648.-2147483648.-2147483648", longest.get());
}

TEST(BslVersion, OrderComparesPartsInTurn) {
  struct Case {
    Bsl_Version a, b;
  } ascending[] = {
      {{1, 2, 3, 4}, {1, 2, 3, 5}}, {{1, 2, 3, 9}, {1, 2, 4, 0}},
      {{1, 2, 9, 9}, {1, 3, 0, 0}}, {{1, 9, 9, 9}, {2, 0, 0, 0}},
      {{9, 0, 0, 0}, {10, 0, 0, 0}},  // numbers, not texts
  };
  for (const Case& c : ascending) {
    std::unique_ptr<char[]> a(c.a.ToString()), b(c.b.ToString());
    EXPECT_TRUE(c.a < c.b) << a.get() << " < " << b.get();
    EXPECT_FALSE(c.b < c.a) << b.get() << " < " << a.get();
    EXPECT_TRUE(c.b >= c.a);
    EXPECT_FALSE(c.a >= c.b);
    EXPECT_FALSE(c.a == c.b);
  }
  Bsl_Version v(4, 3, 2, 1), same(v);
  EXPECT_TRUE(v == same);
  EXPECT_TRUE(v >= same);
  EXPECT_FALSE(v < same);
}

}  // namespace
