#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Bsl/Bsl_Compression.h"
#include "Conn/Conn_App.h"
#include "Conn/Conn_FormWriter.h"
#include "Conn/Conn_MemorySession.h"
#include "support/ConnTestUtil.h"

using conn_test::hex;
using conn_test::to_hex;

namespace {

// Numbers outside the dictionary: sent with any type.
const unsigned kFree = 9990001;

std::string output_of(Conn_MemorySession& s) { return std::string(s.GetOutputData() ? s.GetOutputData() : "", s.GetOutputLength()); }

// A writer whose form counts as started, so elements go out alone.
struct WriterFixture : ::testing::Test {
  Conn_MemorySession session;
  int status = -1;
  Conn_AppWriter* writer = new Conn_AppWriter(&session, false, status);
  void TearDown() override {
    writer->AvoidSendingEndMessage();
    delete writer;
  }
};

}  // namespace

TEST(ConnFormWriter, EmptyFormIsTwentyFourBytes) {
  Conn_MemorySession session;
  {
    int status = -1;
    Conn_AppWriter w(&session, status);
    ASSERT_EQ(0, status);
    EXPECT_EQ(&w, session.GetWriter());
  }
  EXPECT_EQ(nullptr, session.GetWriter());
  // start 5540001 type 1, end 5540002 type 2
  EXPECT_EQ("00 00 00 00 a1 88 54 00 01 00 00 00 00 00 00 00 a2 88 54 00 02 00 00 00", to_hex(output_of(session)));
  EXPECT_EQ(1u, session.Output().FlushCount());
}

TEST_F(WriterFixture, FixedSizeValuesClearTheCompressionBit) {
  ASSERT_EQ(0, status);
  struct Case { int (*write)(Conn_FormWriter*); const char* bytes; } cases[] = {
      // 5540017 = 0x5488b1, type 13, flags 1 -> 0, value 2
      {[](Conn_FormWriter* w) { return w->WriteLongValue(5540017, 2, 1); }, "04 00 00 00 b1 88 54 00 0d 00 00 00 02 00 00 00"},
      // 9990001 = 0x986f71
      {[](Conn_FormWriter* w) { return w->WriteCharValue(kFree, 0x41, 1); }, "01 00 00 00 71 6f 98 00 0c 00 00 00 41"},
      {[](Conn_FormWriter* w) { return w->WriteBoolValue(kFree, true, 0); }, "01 00 00 00 71 6f 98 00 0c 00 00 00 01"},
      {[](Conn_FormWriter* w) { return w->WriteInt64Value(kFree, 0x0102030405060708ull, 1); },
       "08 00 00 00 71 6f 98 00 0e 00 00 00 08 07 06 05 04 03 02 01"},
      // section items: 5540003 / 5540004 carrying the section number
      {[](Conn_FormWriter* w) { return w->WriteSectionStartItem(kFree, 1); }, "04 00 00 00 a3 88 54 00 03 00 00 00 71 6f 98 00"},
      {[](Conn_FormWriter* w) { return w->WriteSectionEndItem(kFree, 0); }, "04 00 00 00 a4 88 54 00 04 00 00 00 71 6f 98 00"},
  };
  for (const Case& c : cases) {
    session.ClearOutput();
    ASSERT_EQ(0, c.write(writer));
    EXPECT_EQ(c.bytes, to_hex(output_of(session)));
  }
}

TEST_F(WriterFixture, StringsAndBlocks) {
  ASSERT_EQ(0, status);
  RWCString text("abc");
  ASSERT_EQ(0, writer->WriteStringValue(kFree, text, CONN_DATA_OWN, 0));   // taken as a copy
  EXPECT_EQ("abc", std::string(text.data()));
  EXPECT_EQ("03 00 00 00 71 6f 98 00 0f 00 00 00 61 62 63", to_hex(output_of(session)));

  session.ClearOutput();
  ASSERT_EQ(0, writer->WriteStringValue(kFree, static_cast<const char*>(nullptr), CONN_DATA_DONT_OWN, 0));
  EXPECT_EQ("00 00 00 00 71 6f 98 00 0f 00 00 00", to_hex(output_of(session)));

  session.ClearOutput();
  wchar_t wide[] = L"a\U0001F600";   // surrogate pair d83d de00
  ASSERT_EQ(0, writer->WriteWideStringValue(kFree, wide, CONN_DATA_DONT_OWN, 0));
  EXPECT_EQ("06 00 00 00 71 6f 98 00 10 00 00 00 61 00 3d d8 00 de", to_hex(output_of(session)));

  // Blocks handed over are released (LeakSanitizer checks), zero-length ones too.
  session.ClearOutput();
  ASSERT_EQ(0, writer->WriteBinaryValue(kFree, std::malloc(1), 0, CONN_DATA_OWN, 0));
  char* owned = static_cast<char*>(std::malloc(2));
  owned[0] = 1;
  owned[1] = 2;
  ASSERT_EQ(0, writer->WriteBinaryValue(kFree, owned, 2, CONN_DATA_OWN, 0));
  EXPECT_EQ("00 00 00 00 71 6f 98 00 12 00 00 00 02 00 00 00 71 6f 98 00 12 00 00 00 01 02", to_hex(output_of(session)));
}

TEST_F(WriterFixture, RefusedElementsWriteNothing) {
  ASSERT_EQ(0, status);
  // 5540017 is a Long: type 15 is refused, the owned block released.
  EXPECT_EQ(-1, writer->WriteRawElementName(5540017, std::malloc(4), 4, 15, 0, CONN_DATA_OWN));
  // Null data with a length would announce bytes that never follow.
  EXPECT_EQ(-1, writer->WriteBinaryValue(kFree, nullptr, 5, CONN_DATA_DONT_OWN, 0));
  EXPECT_EQ(0u, session.GetOutputLength());
  // A number outside the dictionary is sent.
  EXPECT_EQ(0, writer->WriteRawElementName(kFree, nullptr, 0, 11, 0, CONN_DATA_DONT_OWN));
  EXPECT_EQ(12u, session.GetOutputLength());
  writer->OnDisconnect();
  EXPECT_EQ(-1, writer->WriteLongValue(kFree, 1, 0));
}

TEST_F(WriterFixture, CompressedPayloadCarriesItsLength) {
  ASSERT_EQ(0, status);
  std::string text(1000, 'x');
  ASSERT_EQ(0, writer->WriteStringValue(kFree, text.c_str(), CONN_DATA_DONT_OWN, 1));
  std::string out = output_of(session);
  ASSERT_GT(out.size(), 16u);
  unsigned len = 0, original = 0;
  std::memcpy(&len, out.data(), 4);
  std::memcpy(&original, out.data() + 12, 4);
  EXPECT_EQ(out.size() - 12, len);   // compressed length + 4
  EXPECT_EQ(1000u, original);
  EXPECT_EQ("0f 00 01 00", to_hex(out.substr(8, 4)));   // type 15, flags 1
  Bsl_Compression c;
  ASSERT_EQ(0, c.Uncompress(out.data() + 16, out.size() - 16, 1000));
  EXPECT_EQ(text, std::string(static_cast<char*>(c.GetUncompressedData()), 1000));
}

TEST(ConnFormWriter, EndElementOnceAndAutoFlush) {
  struct Case { bool autoFlush; bool avoidEnd; int ends; unsigned long long flushes; } cases[] = {
      {true, false, 1, 1}, {false, false, 1, 0}, {true, true, 0, 1}};
  for (const Case& c : cases) {
    Conn_MemorySession session;
    int status = -1;
    Conn_AppWriter w(&session, status);
    ASSERT_EQ(0, status);
    w.SetAutoFlushFlag(c.autoFlush);
    if (c.avoidEnd) w.AvoidSendingEndMessage();
    EXPECT_EQ(0, w.WriteEndMessageAndFlush());
    EXPECT_EQ(0, w.WriteEndMessageAndFlush());
    EXPECT_EQ(12u + 12u * c.ends, session.GetOutputLength());
    EXPECT_EQ(c.flushes * 2, session.Output().FlushCount()) << c.autoFlush;
  }
}

TEST(ConnFormWriter, SecondWriterNeitherWritesNorUnregistersTheFirst) {
  Conn_MemorySession session;
  int s1 = -1, s2 = -1;
  Conn_AppWriter first(&session, s1);
  ASSERT_EQ(0, s1);
  {
    Conn_AppWriter second(&session, s2);
    EXPECT_NE(0, s2);
    EXPECT_TRUE(second.IsFinalised());
    EXPECT_EQ(-1, second.WriteLongValue(kFree, 1, 0));
  }
  EXPECT_EQ(&first, session.GetWriter());
  EXPECT_EQ(12u, session.GetOutputLength());   // only the first writer's start
}

TEST(ConnFormWriter, NoEndElementAfterEndOfFile) {
  Conn_MemorySession session;
  {
    int status = -1;
    Conn_AppWriter w(&session, status);
    session.SetEndOfFile(true);
  }
  EXPECT_EQ(12u, session.GetOutputLength());
  EXPECT_EQ(nullptr, session.GetWriter());
}

namespace {

// Output that would block `blocked` times, then sends what is pending.
class BlockingStream : public Conn_oMemoryStream {
public:
  int blocked = 0;
  int attempts = 0;
  int NonBlockFlush(bool& done, int* error) override {
    ++attempts;
    if (blocked > 0) {
      --blocked;
      done = false;
      *error = Conn_FormWriter::kWouldBlockPosix;
      return 0;
    }
    done = true;
    return 0;
  }
};

class BlockingSession : public Conn_MemorySession {
public:
  BlockingStream stream;
  Conn_oHandleStream* GetOutputStream() override { return &stream; }
};

}  // namespace

TEST(ConnFormWriter, NonBlockingFlushRetries) {
  struct Case { int blocked; int tries; int attempts; bool done; } cases[] = {
      {100, 3, 3, false},   // always blocks: three attempts, gives up
      {2, 5, 3, true},      // blocks twice, the third attempt sends
      {100, 1, 1, false},   // a single attempt
      {100, 0, 1, false}};
  for (const Case& c : cases) {
    BlockingSession session;
    session.stream.blocked = c.blocked;
    int status = -1;
    Conn_AppWriter w(&session, status);
    ASSERT_EQ(0, status);
    bool done = !c.done;
    EXPECT_EQ(0, w.WriteEndMessageAndNonBlockFlushWithRetry(done, c.tries, 1));
    EXPECT_EQ(c.done, done);
    EXPECT_EQ(c.attempts, session.stream.attempts) << c.blocked << " " << c.tries;
    EXPECT_EQ(24u, session.stream.Size());   // one end element whatever the retries
    w.AvoidSendingEndMessage();
    session.DisConnect();
  }
}
