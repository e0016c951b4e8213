#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "Bsl/Bsl_Compression.h"
#include "Conn/Conn_App.h"
#include "Conn/Conn_FormReader.h"
#include "Conn/Conn_Limits.h"
#include "Conn/Conn_MemorySession.h"

namespace {

const unsigned kA = 9990001, kB = 9990002, kC = 9990003;   // not in the dictionary
const unsigned kSec1 = 9991001, kSec2 = 9991002, kSec3 = 9991003;

// Builds wire bytes in either byte order.
struct Wire {
  char e;
  std::string bytes;
  explicit Wire(char order = 'L') : e(order) {}

  Wire& put(unsigned long long v, int n) {
    for (int i = 0; i < n; ++i) bytes += static_cast<char>(v >> (8 * (e == 'L' ? i : n - 1 - i)));
    return *this;
  }
  Wire& header(unsigned long long length, unsigned name, unsigned type, unsigned flags = 0) {
    if (length >= 0xFFFFFFFFull) {
      put(0xFFFFFFFFu, 4);
    } else {
      put(length, 4);
    }
    put(name, 4);
    put(type, 2);
    put(flags, 2);
    if (length >= 0xFFFFFFFFull) put(length, 8);
    return *this;
  }
  Wire& start() { return header(0, 5540001, 1); }
  Wire& end() { return header(0, 5540002, 2); }
  Wire& u32(unsigned name, unsigned v, unsigned type = 13) { header(4, name, type); put(v, 4); return *this; }
  Wire& u64(unsigned name, unsigned long long v) { header(8, name, 14); put(v, 8); return *this; }
  Wire& ch(unsigned name, char v) { header(1, name, 12); bytes += v; return *this; }
  Wire& str(unsigned name, const std::string& s, unsigned type = 15) { header(s.size(), name, type); bytes += s; return *this; }
  Wire& open(unsigned s) { return u32(5540003, s, 3); }
  Wire& close(unsigned s) { return u32(5540004, s, 4); }
  Wire& raw(const std::string& s) { bytes += s; return *this; }
};

// A session holding `wire` as input and a reader over it.
struct ReaderFixture : ::testing::Test {
  Conn_MemorySession session;
  Conn_FormReader* reader = nullptr;
  int status = -1;

  void load(const Wire& w) {
    delete reader;
    reader = nullptr;
    session.SetPeerEndianity(w.e);
    session.SetInput(w.bytes.data(), w.bytes.size(), CONN_DATA_DONT_OWN);
    reader = new Conn_FormReader(&session, status);
    ASSERT_EQ(0, status);
  }
  void TearDown() override { delete reader; }
  Conn_Error error() { return session.GetError(); }
};

}  // namespace

TEST_F(ReaderFixture, EveryTypedValueInBothByteOrders) {
  for (char e : {'L', 'B'}) {
    std::string utf16le("h\0i\0", 4), utf16be("\0h\0i", 4);
    Wire w(e);
    w.start().ch(kA, 'z').u32(kB, 0xFFFFFFFEu).u64(kC, 0x0102030405060708ull).str(9990004, "text")
        .str(9990005, e == 'L' ? utf16le : utf16be, 16).str(9990006, std::string("\x01\x00\x02", 3), 18)
        .ch(9990007, 1).end();
    load(w);
    char c = 0;
    int i = 0;
    unsigned long long u = 0;
    char* s = nullptr;
    unsigned n = 0;
    wchar_t* ws = nullptr;
    void* block = nullptr;
    unsigned long long blen = 0;
    bool b = false;
    EXPECT_EQ(0, reader->ReadCharValue(kA, c));
    EXPECT_EQ('z', c);
    EXPECT_EQ(0, reader->ReadIntValue(kB, i));
    EXPECT_EQ(-2, i);
    EXPECT_EQ(0, reader->ReadInt64Value(kC, u));
    EXPECT_EQ(0x0102030405060708ull, u);
    ASSERT_EQ(0, reader->ReadStringValue(9990004, &s, &n));
    EXPECT_STREQ("text", s);
    EXPECT_EQ(4u, n);
    std::free(s);
    ASSERT_EQ(0, reader->ReadWideStringValue(9990005, &ws, &n));
    EXPECT_STREQ(L"hi", ws);
    EXPECT_EQ(2u, n);
    std::free(ws);
    ASSERT_EQ(0, reader->ReadBinaryValue(9990006, &block, blen));
    ASSERT_EQ(3u, blen);
    EXPECT_EQ(0, std::memcmp(block, "\x01\x00\x02", 3));
    std::free(block);
    EXPECT_EQ(0, reader->ReadBoolValue(9990007, b));
    EXPECT_TRUE(b);
    EXPECT_EQ(0, reader->ReadFormToEnd());
    EXPECT_TRUE(reader->IsGotEnd());
  }
}

TEST_F(ReaderFixture, LazyLookupsOutOfOrderAndRepeatedNumbers) {
  Wire w;
  w.start().u32(kA, 1).u32(kB, 2).u32(kA, 3).end();
  load(w);
  unsigned v = 0;
  ASSERT_EQ(0, reader->ReadU32Value(kB, v));
  EXPECT_EQ(2u, v);
  int read = reader->GetElementsRead();
  ASSERT_EQ(0, reader->ReadU32Value(kA, v));   // from the tree, no stream read
  EXPECT_EQ(1u, v);
  EXPECT_EQ(read, reader->GetElementsRead());
  ASSERT_EQ(0, reader->ReadU32Value(kA, v));
  EXPECT_EQ(3u, v);
  EXPECT_EQ(-1, reader->ReadU32Value(kA, v));
  EXPECT_EQ(CONN_ERR_NOT_FOUND, error());
}

TEST_F(ReaderFixture, DefaultsAndTheirErrors) {
  Wire w;
  w.start().u32(kA, 7).end();
  load(w);
  unsigned u = 0;
  int i = 0;
  char c = 0;
  unsigned long long ll = 0;
  bool b = false;
  EXPECT_EQ(0, reader->ReadU32ValueWithDefault(kB, u, 42));
  EXPECT_EQ(42u, u);
  EXPECT_EQ(CONN_ERR_NONE, error());
  EXPECT_EQ(0, reader->ReadIntValueWithDefault(kA, i, 5));
  EXPECT_EQ(7, i);
  EXPECT_EQ(0, reader->ReadCharValueWithDefault(kB, c, 'd'));
  EXPECT_EQ('d', c);
  EXPECT_EQ(0, reader->ReadInt64ValueWithDefault(kB, ll, 9));
  EXPECT_EQ(9u, ll);
  // The bool variant keeps the default but reports the miss.
  EXPECT_EQ(-1, reader->ReadBoolValueWithDefault(kB, b, true));
  EXPECT_TRUE(b);
  EXPECT_EQ(CONN_ERR_NOT_FOUND, error());
  RWCString text;
  EXPECT_EQ(0, reader->ReadStringValueWithDefault(kB, text, "dflt"));
  EXPECT_EQ("dflt", std::string(text.data()));
  EXPECT_EQ(CONN_ERR_NONE, error());
  char* s = nullptr;
  unsigned n = 0;
  EXPECT_EQ(0, reader->ReadStringValueWithDefault(kB, &s, "xy", &n));
  EXPECT_STREQ("xy", s);
  EXPECT_EQ(2u, n);
  EXPECT_EQ(CONN_ERR_NOT_FOUND, error());
  std::free(s);
  wchar_t* ws = nullptr;
  EXPECT_EQ(0, reader->ReadWideStringValueWithDefault(kB, &ws, L"w", &n));
  EXPECT_STREQ(L"w", ws);
  EXPECT_EQ(CONN_ERR_NONE, error());
  std::free(ws);
}

TEST_F(ReaderFixture, DefaultIsNotGivenForAFailedRead) {
  // A truncated element: the read fails, and no default hides it.
  Wire w;
  w.start().header(4, kA, 13).raw("\x01\x02");
  load(w);
  session.SetError(CONN_ERR_NOT_FOUND);   // stale from an earlier read
  unsigned u = 0;
  EXPECT_EQ(-1, reader->ReadU32ValueWithDefault(kA, u, 42));
  EXPECT_EQ(CONN_ERR_READ, error());
  RWCString text;
  session.SetError(CONN_ERR_NOT_FOUND);
  EXPECT_EQ(-1, reader->ReadStringValueWithDefault(kB, text, "d"));
  EXPECT_EQ(CONN_ERR_READ, error());
}

TEST_F(ReaderFixture, SectionsThreeDeepReadOutOfOrder) {
  Wire w;
  w.start().u32(kA, 1)
      .open(kSec1).u32(kA, 10)
          .open(kSec2).u32(kA, 20)
              .open(kSec3).u32(kA, 30).close(kSec3)
          .close(kSec2)
      .close(kSec1)
      .open(kSec1).u32(kA, 11).close(kSec1)
      .u32(kB, 2).end();
  load(w);
  unsigned v = 0;
  // The root's last element first: the whole tree is read on the way.
  ASSERT_EQ(0, reader->ReadU32Value(kB, v));
  EXPECT_EQ(2u, v);
  ASSERT_EQ(0, reader->ReadSection(kSec1));
  ASSERT_EQ(0, reader->ReadSection(kSec2));
  ASSERT_EQ(0, reader->ReadSection(kSec3));
  ASSERT_EQ(0, reader->ReadU32Value(kA, v));
  EXPECT_EQ(30u, v);
  ASSERT_EQ(0, reader->ExitSection());
  ASSERT_EQ(0, reader->ReadU32Value(kA, v));
  EXPECT_EQ(20u, v);
  ASSERT_EQ(0, reader->ExitSection());
  ASSERT_EQ(0, reader->ReadU32Value(kA, v));
  EXPECT_EQ(10u, v);
  ASSERT_EQ(0, reader->ExitSection());
  ASSERT_EQ(0, reader->ReadSection(kSec1));   // the second occurrence
  ASSERT_EQ(0, reader->ReadU32Value(kA, v));
  EXPECT_EQ(11u, v);
  ASSERT_EQ(0, reader->ExitSection());
  ASSERT_EQ(0, reader->ReadU32Value(kA, v));
  EXPECT_EQ(1u, v);
  EXPECT_EQ(-1, reader->ReadSection(kSec1));
  EXPECT_EQ(CONN_ERR_NOT_FOUND, error());
  EXPECT_EQ(-1, reader->ExitSection());   // at the root
}

TEST_F(ReaderFixture, SectionsEnteredWhileReading) {
  Wire w;
  w.start().open(kSec1).u32(kA, 10).open(kSec2).u32(kA, 20).close(kSec2).u32(kB, 12).close(kSec1).u32(kA, 1).end();
  load(w);
  unsigned v = 0;
  ASSERT_EQ(0, reader->ReadSection(kSec1));
  ASSERT_EQ(0, reader->ReadU32Value(kB, v));   // passes over the sub-section
  EXPECT_EQ(12u, v);
  ASSERT_EQ(0, reader->ReadSection(kSec2));
  ASSERT_EQ(0, reader->ReadU32Value(kA, v));
  EXPECT_EQ(20u, v);
  ASSERT_EQ(0, reader->ExitSection());
  ASSERT_EQ(0, reader->ReadU32Value(kA, v));
  EXPECT_EQ(10u, v);
  // A missing element is looked for up to the section's end, and no further.
  EXPECT_EQ(-1, reader->ReadU32Value(kC, v));
  EXPECT_EQ(CONN_ERR_NOT_FOUND, error());
  int read = reader->GetElementsRead();
  EXPECT_EQ(-1, reader->ReadU32Value(kC, v));
  EXPECT_EQ(read, reader->GetElementsRead());
  ASSERT_EQ(0, reader->ExitSection());
  ASSERT_EQ(0, reader->ReadU32Value(kA, v));
  EXPECT_EQ(1u, v);
}

TEST_F(ReaderFixture, CompressedStringAndBinaryIntoBuffer) {
  std::string text(3000, 'q');
  Bsl_Compression c;
  ASSERT_EQ(0, c.Compress(text.data(), text.size()));
  std::string z(static_cast<char*>(c.GetCompressedData()), c.GetCompressedLength());
  Wire w;
  w.start();
  w.header(z.size() + 4, kA, 15, 1).put(text.size(), 4);
  w.raw(z).str(kB, "0123456789", 18).str(kC, "abc", 18).end();
  load(w);
  char* s = nullptr;
  unsigned n = 0;
  ASSERT_EQ(0, reader->ReadStringValue(kA, &s, &n));
  EXPECT_EQ(3000u, n);
  EXPECT_EQ(text, std::string(s));
  std::free(s);
  // One byte too small: refused, the caller's buffer untouched, the reader goes on.
  char buf[16];
  std::memset(buf, '#', sizeof buf);
  unsigned long long len = 0;
  EXPECT_EQ(-1, reader->ReadBinaryValueIntoBuff(kB, buf, len, 9));
  EXPECT_EQ(CONN_ERR_BUFFER_TOO_SMALL, error());
  EXPECT_EQ('#', buf[0]);
  ASSERT_EQ(0, reader->ReadBinaryValueIntoBuff(kC, buf, len, sizeof buf));
  EXPECT_EQ(3u, len);
  EXPECT_EQ("abc", std::string(buf, 3));
  EXPECT_EQ(0, reader->ReadFormToEnd());
}

TEST_F(ReaderFixture, StructuralFaultsFailWithTheirError) {
  std::string z;
  {
    Bsl_Compression c;
    std::string text(100, 'q');
    c.Compress(text.data(), text.size());
    z.assign(static_cast<char*>(c.GetCompressedData()), c.GetCompressedLength());
  }
  struct Case { const char* what; Wire wire; Conn_Error error; };
  std::vector<Case> cases;
  cases.push_back({"element before start", Wire().u32(kA, 1).start().u32(kB, 2).end(), CONN_ERR_READ});
  cases.push_back({"second start", Wire().start().start().u32(kB, 2).end(), CONN_ERR_READ});
  cases.push_back({"end item for another section", Wire().start().open(kSec1).close(kSec2).u32(kB, 2).end(), CONN_ERR_SECTION_END});
  cases.push_back({"end item for the root", Wire().start().close(5540001).u32(kB, 2).end(), CONN_ERR_SECTION_END});
  cases.push_back({"form ends inside a section", Wire().start().open(kSec1).end(), CONN_ERR_SECTION_END});
  cases.push_back({"type against the dictionary", Wire().start().str(5540017, "xx").u32(kB, 2).end(), CONN_ERR_TYPE_MISMATCH});
  cases.push_back({"truncated header", Wire().start().raw("\x04\x00\x00"), CONN_ERR_READ});
  cases.push_back({"truncated payload", Wire().start().header(100, kB, 18).raw("abc"), CONN_ERR_READ});
  cases.push_back({"huge length in a long header", Wire().start().header(~0ull, kB, 18).raw("abc"), CONN_ERR_READ});
  cases.push_back({"u32 of the wrong size", Wire().start().str(kB, "abc", 13).end(), CONN_ERR_READ});
  cases.push_back({"compressed shorter than its prefix", Wire().start().header(3, kB, 15, 1).raw("abc").end(), CONN_ERR_READ});
  {
    Wire w;
    w.start().header(z.size() + 4, kB, 15, 1).put(99, 4);   // inflates to 100, not 99
    w.raw(z).end();
    cases.push_back({"announced length not what inflates", w, CONN_ERR_READ});
  }
  for (Case& c : cases) {
    load(c.wire);
    unsigned v = 0;
    EXPECT_EQ(-1, reader->ReadU32Value(kB, v)) << c.what;
    EXPECT_EQ(c.error, error()) << c.what;
    // The session stays usable for closing.
    delete reader;
    reader = nullptr;
    EXPECT_EQ(nullptr, session.GetReader()) << c.what;
  }
}

TEST_F(ReaderFixture, UnsupportedArrayTypesAreSkipped) {
  Wire w;
  w.start().str(kA, "12345678", 20).str(kC, "abcd", 21).u32(kB, 5).end();
  load(w);
  unsigned v = 0;
  ASSERT_EQ(0, reader->ReadU32Value(kB, v));   // not read from the array payloads
  EXPECT_EQ(5u, v);
}

TEST_F(ReaderFixture, MaxElementLengthRefusesBeforeAllocating) {
  Wire w;
  w.start().str(kA, std::string(100, 'x'), 18).end();
  load(w);
  Conn_Limits::SetMaxElementLength(99);
  void* data = nullptr;
  unsigned long long len = 0;
  EXPECT_EQ(-1, reader->ReadBinaryValue(kA, &data, len));
  EXPECT_EQ(CONN_ERR_READ, error());
  Conn_Limits::SetMaxElementLength(100);
  load(w);
  EXPECT_EQ(0, reader->ReadBinaryValue(kA, &data, len));
  EXPECT_EQ(100u, len);
  std::free(data);
  Conn_Limits::SetMaxElementLength(0);
}

TEST_F(ReaderFixture, LargePayloadGrowsWithTheBytesReceived) {
  // 3 MiB announced and sent: received in growing chunks.
  std::string big(3u << 20, 'b');
  big[big.size() - 1] = 'e';
  Wire w;
  w.start().str(kA, big, 18).end();
  load(w);
  void* data = nullptr;
  unsigned long long len = 0;
  ASSERT_EQ(0, reader->ReadBinaryValue(kA, &data, len));
  ASSERT_EQ(big.size(), len);
  EXPECT_EQ('e', static_cast<char*>(data)[len - 1]);
  std::free(data);
}

TEST_F(ReaderFixture, DeepNestingIsRefusedNotRecursed) {
  Wire w;
  w.start();
  for (int i = 0; i < 100000; ++i) w.open(kSec1);
  w.end();
  load(w);
  unsigned v = 0;
  EXPECT_EQ(-1, reader->ReadU32Value(kB, v));
  EXPECT_EQ(CONN_ERR_SECTION_END, error());
  EXPECT_EQ(Conn_FormSection::kMaxSectionDepth, reader->GetFormContainer()->GetFillingSection()->GetDepth());
}

TEST_F(ReaderFixture, ResetReaderSkipsToTheNextForm) {
  Wire w;
  w.start().u32(kA, 1).u32(kB, 2).end().start().u32(kA, 3).end();
  load(w);
  unsigned v = 0;
  ASSERT_EQ(0, reader->ReadU32Value(kA, v));
  reader->ResetReader();
  ASSERT_EQ(0, reader->ReadU32Value(kA, v));
  EXPECT_EQ(3u, v);
  EXPECT_EQ(-1, reader->ReadU32Value(kB, v));
  EXPECT_EQ(CONN_ERR_NOT_FOUND, error());
  reader->ResetReader();
  EXPECT_EQ(-1, reader->ReadU32Value(kA, v));   // no third form
  EXPECT_EQ(CONN_ERR_EOF, error());
}

// One reader over several forms: what one form kept (an element read out
// of order, a section) never answers a request of the next, and a form
// read in order after one that kept something reads as usual.
TEST_F(ReaderFixture, ReaderReusedAcrossFormsKeepsNothingOfTheLast) {
  Wire w;
  w.start().u32(kA, 1).u32(kB, 2).str(kC, "left").end()
      .start().u32(kA, 3).u32(kB, 4).end()
      .start().open(kSec1).u32(kA, 5).close(kSec1).u32(kA, 6).end()
      .start().u32(kA, 7).close(kSec1).end()
      .start().u32(kA, 8).end();
  load(w);
  unsigned v = 0;
  ASSERT_EQ(0, reader->ReadU32Value(kB, v));   // kA kept on the way
  EXPECT_EQ(2u, v);
  reader->ResetReader();
  ASSERT_EQ(0, reader->ReadU32Value(kA, v));   // this form's, not the kept one
  EXPECT_EQ(3u, v);
  ASSERT_EQ(0, reader->ReadU32Value(kB, v));
  EXPECT_EQ(4u, v);
  EXPECT_EQ(-1, reader->ReadU32Value(kA, v));
  EXPECT_EQ(CONN_ERR_NOT_FOUND, error());
  EXPECT_EQ(-1, reader->ExitSection());   // at the root, nothing kept
  reader->ResetReader();
  ASSERT_EQ(0, reader->ReadU32Value(kA, v));   // past the section, which is kept
  EXPECT_EQ(6u, v);
  ASSERT_EQ(0, reader->ReadSection(kSec1));
  ASSERT_EQ(0, reader->ReadU32Value(kA, v));
  EXPECT_EQ(5u, v);
  ASSERT_EQ(0, reader->ExitSection());
  EXPECT_EQ(-1, reader->ExitSection());
  EXPECT_EQ(-1, reader->ReadU32Value(kA, v));   // nothing left of the first form
  EXPECT_EQ(CONN_ERR_NOT_FOUND, error());
  reader->ResetReader();
  // A section end with no section open, in a form that kept nothing: the
  // form stops, and the next one reads normally.
  ASSERT_EQ(0, reader->ReadU32Value(kA, v));
  EXPECT_EQ(7u, v);
  EXPECT_EQ(-1, reader->ReadU32Value(kB, v));
  EXPECT_EQ(CONN_ERR_SECTION_END, error());
  reader->ResetReader();
  ASSERT_EQ(0, reader->ReadU32Value(kA, v));
  EXPECT_EQ(8u, v);
  EXPECT_EQ(-1, reader->ReadSection(kSec1));
  EXPECT_EQ(CONN_ERR_NOT_FOUND, error());
  EXPECT_EQ(0, reader->ReadFormToEnd());
}

// The tree a caller was given is the reader's own from then on: it holds
// what the reader keeps, is emptied for the next form, and what the caller
// puts in it is found by the reader's requests.
TEST_F(ReaderFixture, TreeHandedOutStaysTheReadersAcrossForms) {
  Wire w;
  w.start().u32(kA, 1).u32(kB, 2).end().start().u32(kB, 3).end();
  load(w);
  Conn_FormContainer* tree = reader->GetFormContainer();
  ASSERT_NE(nullptr, tree);
  EXPECT_EQ(nullptr, tree->GetElementContainer(kA));
  unsigned v = 0;
  ASSERT_EQ(0, reader->ReadU32Value(kB, v));
  ASSERT_NE(nullptr, tree->GetElementContainer(kA));
  EXPECT_EQ(1u, tree->GetElementContainer(kA)->GetNumOfItems());
  reader->ResetReader();
  EXPECT_EQ(nullptr, tree->GetElementContainer(kA));
  ASSERT_EQ(0, tree->AddElement(new Conn_BasicTypeElement<unsigned int>(kB, 13, 0, 42)));
  ASSERT_EQ(0, reader->ReadU32Value(kB, v));   // the caller's, kept first
  EXPECT_EQ(42u, v);
  ASSERT_EQ(0, reader->ReadU32Value(kB, v));   // then the stream's
  EXPECT_EQ(3u, v);
  EXPECT_EQ(0, reader->ReadFormToEnd());
  EXPECT_EQ(tree, reader->GetFormContainer());
}

// A tree handed out in the middle of a form read in order (the typed reads
// on their common case) and filled by the caller: the next reads look at
// it, in this form and, while the caller holds it, in the next.
TEST_F(ReaderFixture, TreeHandedOutMidFormIsLookedAtFromThenOn) {
  Wire w;
  w.start().u32(kA, 1).u32(kB, 2).end().start().u32(kA, 3).u32(kB, 4).end();
  load(w);
  unsigned v = 0;
  ASSERT_EQ(0, reader->ReadU32Value(kA, v));
  EXPECT_EQ(1u, v);
  Conn_FormContainer* tree = reader->GetFormContainer();
  ASSERT_EQ(0, tree->AddElement(new Conn_BasicTypeElement<unsigned int>(kB, 13, 0, 42)));
  ASSERT_EQ(0, reader->ReadU32Value(kB, v));
  EXPECT_EQ(42u, v);
  ASSERT_EQ(0, reader->ReadU32Value(kB, v));
  EXPECT_EQ(2u, v);
  reader->ResetReader();
  ASSERT_EQ(0, tree->AddElement(new Conn_BasicTypeElement<unsigned int>(kA, 13, 0, 43)));
  ASSERT_EQ(0, reader->ReadU32Value(kA, v));
  EXPECT_EQ(43u, v);
  ASSERT_EQ(0, reader->ReadU32Value(kA, v));
  EXPECT_EQ(3u, v);
  ASSERT_EQ(0, reader->ReadU32Value(kB, v));
  EXPECT_EQ(4u, v);
  EXPECT_EQ(0, reader->ReadFormToEnd());
}

// A subclass sees the reader's tree as `container` and its position as
// `currentSection`: the root after construction and after every reset,
// also when it left the reader inside a section; what it puts in the tree
// itself is found by the typed reads.
TEST(ConnFormReader, SubclassSeesTheTreeAndTheRootAfterEveryReset) {
  struct TreeReader : Conn_FormReader {
    using Conn_FormReader::Conn_FormReader;
    bool AtRoot() const { return currentSection == &container; }
    Conn_FormContainer& Tree() { return container; }
  };
  Wire w;
  w.start().u32(kA, 1).end()
      .start().open(kSec1).u32(kA, 2).close(kSec1).u32(kB, 5).end()
      .start().u32(kA, 3).end();
  Conn_MemorySession session;
  session.SetInput(w.bytes.data(), w.bytes.size(), CONN_DATA_DONT_OWN);
  int status = -1;
  TreeReader r(&session, status);
  ASSERT_EQ(0, status);
  EXPECT_TRUE(r.AtRoot());
  EXPECT_EQ(&r.Tree(), r.GetFormContainer());
  ASSERT_EQ(0, r.Tree().AddElement(new Conn_BasicTypeElement<unsigned int>(kA, 13, 0, 41)));
  unsigned v = 0;
  ASSERT_EQ(0, r.ReadU32Value(kA, v));   // its own, kept first
  EXPECT_EQ(41u, v);
  ASSERT_EQ(0, r.ReadU32Value(kA, v));
  EXPECT_EQ(1u, v);
  r.ResetReader();
  EXPECT_TRUE(r.AtRoot());
  EXPECT_EQ(nullptr, r.Tree().GetElementContainer(kA));
  ASSERT_EQ(0, r.ReadSection(kSec1));
  EXPECT_FALSE(r.AtRoot());
  ASSERT_EQ(0, r.ReadU32Value(kA, v));
  EXPECT_EQ(2u, v);
  r.ResetReader();   // left inside the section
  EXPECT_TRUE(r.AtRoot());
  EXPECT_TRUE(r.Tree().KeepsNoSections());
  ASSERT_EQ(0, r.Tree().AddElement(new Conn_BasicTypeElement<unsigned int>(kA, 13, 0, 44)));
  ASSERT_EQ(0, r.ReadU32Value(kA, v));
  EXPECT_EQ(44u, v);
  ASSERT_EQ(0, r.ReadU32Value(kA, v));
  EXPECT_EQ(3u, v);
  EXPECT_EQ(0, r.ReadFormToEnd());
}

// A reader that goes away with only its form's end left takes the end, so
// that the next reader starts at the next form; when the session reports
// the peer closed, it reads nothing more. The library's reader (which
// takes the end in place) and a subclass (which reads it the careful way)
// leave the input alike.
TEST(ConnFormReader, EndedReaderTakesTheFormsEndUnlessThePeerClosed) {
  struct OtherReader : Conn_FormReader {
    using Conn_FormReader::Conn_FormReader;
  };
  for (bool subclass : {false, true}) {
    SCOPED_TRACE(subclass ? "subclass" : "library's reader");
    Wire w;
    w.start().u32(kA, 1).end().start().u32(kA, 2).end().start().u32(kA, 3).end();
    Conn_MemorySession session;
    session.SetInput(w.bytes.data(), w.bytes.size(), CONN_DATA_DONT_OWN);
    auto make = [&](int& status) -> Conn_FormReader* {
      return subclass ? new OtherReader(&session, status) : new Conn_FormReader(&session, status);
    };
    const unsigned long long form = 12 + 16 + 12;
    for (unsigned i = 1; i <= 3; ++i) {
      int status = -1;
      Conn_FormReader* r = make(status);
      ASSERT_EQ(0, status);
      unsigned v = 0;
      ASSERT_EQ(0, r->ReadU32Value(kA, v));
      EXPECT_EQ(i, v);
      if (i == 3) session.SetEndOfFile(true);
      delete r;
      EXPECT_EQ(nullptr, session.GetReader());
      EXPECT_EQ(i < 3 ? (3 - i) * form : 12u, session.Input().Remaining());
    }
  }
}

TEST(ConnFormReader, FailedReaderIsNeverLeftRegistered) {
  Conn_MemorySession session;
  int s1 = -1, s2 = -1;
  Conn_FormReader first(&session, s1);
  ASSERT_EQ(0, s1);
  {
    Conn_FormReader second(&session, s2);
    EXPECT_NE(0, s2);
    EXPECT_TRUE(second.IsFinalised());
  }
  EXPECT_EQ(&first, session.GetReader());
  int s3 = -1;
  Conn_FormReader none(nullptr, s3);
  EXPECT_EQ(-1, s3);
}
