/*
 * Checks the string, time, vector and hash map types in two ways: short tests with fixed values,
 * then long random runs. In a random run the same operation goes to the tested type and to its std
 * counterpart, and the two are compared as the steps go by, so a change to one side of a switch
 * case needs the same change on the other. The inputs of these runs come from random_text, and
 * their generators start from fixed seeds, so a failing step comes back on the next run.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <random>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "Bsl/Bsl_RWTypes.h"
#include "Bsl/Bsl_ValHashMap.h"

namespace {

TEST(BslRWCString, CopiesAreIndependent) {
  RWCString a("shared text");
  RWCString b(a);
  RWCString c;
  c = a;
  b[0] = 'S';
  c += "!";
  EXPECT_EQ(RWCString("shared text"), a);
  EXPECT_EQ(RWCString("Shared text"), b);
  EXPECT_EQ(RWCString("shared text!"), c);
  EXPECT_NE(a.data(), b.data());  // no storage shared between copies

  // Copies made and changed on many threads at once leave the source intact
  // (a shared, non-atomic count would corrupt it; the sanitizer build
  // reports the damage).
  const RWCString source(std::string(200, 'z'));
  std::vector<std::thread> threads;
  // One slot per thread, so the counts need no lock; they are read only after the joins.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&source, &bad, t] {
      for (int i = 0; i < 5000; ++i) {
        RWCString copy(source);
        copy[0] = 'y';
        copy += "x";
        // 200 characters and the appended one make 201. The source is read here while other
        // threads copy it, so copying must not write to it.
        if (copy.length() != 201 || source[0] != 'z') ++bad[t];
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::vector<int>(4, 0), bad);
  EXPECT_EQ(RWCString(std::string(200, 'z')), source);
}

TEST(BslRWCString, Operations) {
  RWCString s("Hello, World");
  EXPECT_EQ(12u, s.length());
  EXPECT_EQ(7u, s.index("World"));
  // The only match starts at 7, so a search from 8 must miss it.
  EXPECT_EQ(RWCString::npos, s.index("World", 8));
  EXPECT_EQ(RWCString::npos, s.index("world"));
  EXPECT_TRUE(s.contains(", "));
  EXPECT_FALSE(s.contains("xyz"));

  RWCString lower(s), upper(s);
  lower.toLower();
  upper.toUpper();
  EXPECT_EQ(RWCString("hello, world"), lower);
  EXPECT_EQ(RWCString("HELLO, WORLD"), upper);
  EXPECT_NE(lower.hash(), upper.hash());  // the hash is case-sensitive
  EXPECT_EQ(RWCString("hello, world").hash(), lower.hash());

  EXPECT_TRUE(RWCString().isNull());
  EXPECT_TRUE(RWCString(static_cast<const char*>(nullptr)).isNull());
  // A null pointer gives an empty string even when a length comes with it; the 5 must not cause a
  // read.
  EXPECT_TRUE(RWCString(nullptr, 5).isNull());
  EXPECT_EQ(RWCString("ab"), RWCString("abc", 2));
  EXPECT_EQ(3u, RWCString("a\0b", 3).length());  // embedded zero kept
  EXPECT_EQ(RWCString("xxx"), RWCString(3, 'x'));

  EXPECT_EQ(RWCString("ab-cd"), RWCString("ab") + "-" + RWCString("cd"));
  EXPECT_EQ(RWCString("pre-x"), "pre-" + RWCString("x"));
  // Builds up in three steps: "a", then nothing for the null pointer, then the first two
  // characters of "bcdef", which gives "abc".
  RWCString built;
  built += 'a';
  built += static_cast<const char*>(nullptr);
  built.append("bcdef", 2);
  EXPECT_EQ(RWCString("abc"), built);
  EXPECT_TRUE(RWCString("abc") < RWCString("abd"));
  // In comparisons, too, a null pointer counts as the empty text.
  EXPECT_TRUE(RWCString("") == static_cast<const char*>(nullptr));
  EXPECT_STREQ("abc", static_cast<const char*>(built));
}

TEST(BslRWTime, NowIsTheClockTime) {
  // The clock is read on both sides of now(), so the test holds even when the second changes in
  // between.
  unsigned long before = static_cast<unsigned long>(::time(nullptr));
  RWTime now = RWTime::now();
  unsigned long after = static_cast<unsigned long>(::time(nullptr));
  EXPECT_LE(before, now.seconds());
  EXPECT_LE(now.seconds(), after);
  EXPECT_TRUE(now.isValid());
  EXPECT_FALSE(RWTime(0).isValid());
  EXPECT_TRUE(RWTime(5) < RWTime(6));
  EXPECT_TRUE(RWTime(6) == RWTime(6));
}

TEST(BslRWTValOrderedVector, KeepsInsertionOrder) {
  RWTValOrderedVector<RWCString> v;
  EXPECT_TRUE(v.isEmpty());
  v.insert("a");
  v.append("b");
  v.insert("a");
  ASSERT_EQ(3u, v.entries());
  EXPECT_EQ(RWCString("b"), v[1]);
  // With "a" at 0 and 2, index gives the lowest position.
  EXPECT_EQ(0u, v.index("a"));
  EXPECT_EQ(RWCString::npos, v.index("z"));
  EXPECT_TRUE(v.remove("a"));  // the first one only
  ASSERT_EQ(2u, v.entries());
  // Removal closes the gap: a, b, a becomes b, a, so "b" moves from 1 to 0.
  EXPECT_EQ(RWCString("b"), v[0]);
  EXPECT_TRUE(v.contains("a"));
  EXPECT_FALSE(v.remove("z"));
  v.clear();
  EXPECT_TRUE(v.isEmpty());
}

// Every key lands in one bucket: the map must still tell keys apart.
struct OneBucket {
  static unsigned Hash(const RWCString&) { return 7; }
};

TEST(BslValHashMap, ExactKeysWhateverTheHash) {
  Bsl_ValHashMap<RWCString, int, OneBucket> map(2);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(map.insert(RWCString(std::to_string(i)), i));
  EXPECT_FALSE(map.insert("7", 99));  // present: unchanged
  EXPECT_EQ(500u, map.entries());
  for (int i = 0; i < 500; ++i) {
    const int* v = map.find(RWCString(std::to_string(i)));
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(i, *v);
  }
  EXPECT_EQ(nullptr, map.find("500"));
  *map.find("3") = 33;
  EXPECT_EQ(33, *map.find("3"));
  EXPECT_TRUE(map.remove("3"));
  EXPECT_FALSE(map.remove("3"));
  EXPECT_FALSE(map.contains("3"));
  long sum = 0;
  map.apply([&sum](const RWCString&, int v) { sum += v; });
  // 0 to 499 add up to 124750, and the removed key 3 leaves 124747. Its value was 33 when it went,
  // so a stale entry would show in the sum.
  EXPECT_EQ(499L * 500 / 2 - 3, sum);
  map.clear();
  EXPECT_EQ(0u, map.entries());

  Bsl_ValHashMap<int, int> ints;
  // A negative key must still be brought to a valid bucket by the default hash.
  EXPECT_TRUE(ints.insert(-1, 1));
  EXPECT_TRUE(ints.contains(-1));
}

// Random operation sequences, each checked against the standard library
// after every step. Texts come from a small alphabet with a NUL byte, so
// searches hit, repeats occur and embedded zeros travel everywhere.
std::string random_text(std::mt19937& gen, size_t most) {
  // A brace list adds no terminator, so sizeof is exactly 6 and the only NUL is the listed one.
  // Both cases of one letter make toUpper matter, and '\xff' is negative where char is signed.
  static const char alphabet[] = {'a', 'b', 'A', '\0', '\xff', ' '};
  // The length runs from 0 to `most` inclusive, so empty texts occur too.
  std::string t(gen() % (most + 1), 'a');
  for (auto& c : t) c = alphabet[gen() % sizeof alphabet];
  return t;
}

TEST(BslRWCString, BehavesLikeTheStandardStringOnRandomOperations) {
  std::mt19937 gen(20261225);
  for (int round = 0; round < 40; ++round) {
    RWCString s;
    std::string model;
    for (int step = 0; step < 300; ++step) {
      // Every fiftieth step may bring up to 5000 bytes, which forces large growth; the others stay
      // within 6.
      std::string t = random_text(gen, step % 50 == 0 ? 5000 : 6);
      switch (gen() % 10) {
        case 0: s += RWCString(t.data(), t.size()); model += t; break;
        case 1: s.append(t.data(), t.size()); model += t; break;
        case 2: s += t.c_str(); model += t.c_str(); break;  // a C text ends at its NUL
        // Appending a string to itself must survive its own buffer moving as it grows. The text
        // doubles each time, so both sides are emptied once past 100000 characters.
        case 3: s += s; model += model; if (model.size() > 100000) { s = RWCString(); model.clear(); } break;
        case 4: { RWCString copy(s); s = copy + RWCString(t.data(), t.size()); model += t; break; }
        // A string that was moved from must accept a new value; the text comes back unchanged, so
        // the model is left alone.
        case 5: { RWCString moved(std::move(s)); s = std::move(moved); break; }
        case 6: { RWCString& self = s; s = self; break; }
        // The cast is needed because toupper is undefined for negative values other than EOF,
        // which '\xff' could become.
        case 7: s.toUpper(); for (auto& c : model) c = static_cast<char>(::toupper(static_cast<unsigned char>(c))); break;
        // The check for empty also prevents a division by zero in the modulo.
        case 8: if (!model.empty()) { size_t i = gen() % model.size(); s[i] = 'z'; model[i] = 'z'; } break;
        default: s = RWCString(t.data(), t.size()); model = t; break;
      }
      ASSERT_EQ(model.size(), s.length()) << round << "/" << step;
      ASSERT_EQ(model, s.str()) << round << "/" << step;
      ASSERT_EQ('\0', s.data()[s.length()]);
      ASSERT_EQ(model.empty(), s.isNull());
      // Searches from every kind of start, at and past the end included.
      std::string pattern = random_text(gen, 3);
      // Both sides get the pattern as a C text, so it is cut at its first NUL alike. An empty
      // pattern shows the edge: in a text of 4 characters it is found at start 4, but start 5
      // gives npos.
      for (size_t start : {size_t(0), model.size() / 2, model.size(), model.size() + 1, RWCString::npos})
        ASSERT_EQ(model.find(pattern.c_str(), start), s.index(pattern.c_str(), start)) << start;
      ASSERT_EQ(RWCString(model) == RWCString(t), model == t);
      // std::string orders bytes as unsigned, so '\xff' must sort after the letters.
      ASSERT_EQ(RWCString(model) < RWCString(t), model < t);
      // The hash may depend on the text alone, not on how it was built up; otherwise equal keys
      // would miss each other in a map.
      ASSERT_EQ(RWCString(model).hash(), s.hash());
    }
  }
}

TEST(BslRWTValOrderedVector, BehavesLikeTheStandardVectorOnRandomOperations) {
  std::mt19937 gen(7);
  RWTValOrderedVector<RWCString> v;
  std::vector<std::string> model;
  for (int step = 0; step < 20000; ++step) {
    // At most 2 characters out of 6 allow 1 + 6 + 36 = 43 texts, so duplicates and hits are
    // frequent.
    std::string t = random_text(gen, 2);
    RWCString value(t.data(), t.size());
    // Position of the first match, or the size when there is none. It is taken before the
    // operation, as the answer that remove, index and contains must agree with.
    size_t at = std::find(model.begin(), model.end(), t) - model.begin();
    switch (gen() % 4) {
      case 0: v.insert(value); model.push_back(t); break;
      case 1: v.append(value); model.push_back(t); break;
      case 2:
        ASSERT_EQ(at != model.size(), v.remove(value));
        if (at != model.size()) model.erase(model.begin() + static_cast<long>(at));
        break;
      default:
        ASSERT_EQ(at == model.size() ? RWCString::npos : at, v.index(value));
        ASSERT_EQ(at != model.size(), v.contains(value));
        break;
    }
    if (step % 5000 == 4999) {
      RWTValOrderedVector<RWCString> copy(v);
      v.clear();
      model.clear();
      ASSERT_TRUE(v.isEmpty());
      ASSERT_FALSE(copy.isEmpty());  // the copy kept its entries
    }
    ASSERT_EQ(model.size(), v.entries());
    if (!model.empty()) {
      size_t i = gen() % model.size();
      ASSERT_EQ(model[i], v[i].str());
    }
  }
}

TEST(BslValHashMap, BehavesLikeTheStandardMapOnRandomOperations) {
  std::mt19937 gen(11);
  // Two buckets to begin with: the map has to grow a long way.
  Bsl_ValHashMap<RWCString, int> map(2);
  std::map<std::string, int> model;
  for (int step = 0; step < 60000; ++step) {
    // Long texts first give many different keys and make the map grow. From step 30000 only 1 + 6
    // + 36 + 216 = 259 keys are possible, so repeats and removals often hit.
    std::string t = random_text(gen, step < 30000 ? 8 : 3);
    RWCString key(t.data(), t.size());
    switch (gen() % 4) {
      case 0:
      // Both sides refuse a key that is present. The step number as value would reveal an
      // overwritten entry in a later find.
      case 1: ASSERT_EQ(model.emplace(t, step).second, map.insert(key, step)); break;
      case 2: ASSERT_EQ(model.erase(t) != 0, map.remove(key)); break;
      default: {
        const int* v = map.find(key);
        auto it = model.find(t);
        ASSERT_EQ(it != model.end(), v != nullptr) << step;
        if (v) {
          ASSERT_EQ(it->second, *v);
        }
        ASSERT_EQ(it != model.end(), map.contains(key));
      }
    }
    ASSERT_EQ(model.size(), map.entries());
  }
  std::map<std::string, int> seen;
  // Collecting into a sorted map makes the comparison independent of the order in which apply
  // visits the entries.
  map.apply([&seen](const RWCString& k, int v) { seen.emplace(k.str(), v); });
  EXPECT_EQ(model, seen);
}

}  // namespace
