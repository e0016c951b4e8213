// Conn_CaptureReader on hand-written capture files: the fields of each
// record in both byte orders, the payload order a peer announced, secrets
// withheld, the data bound, and a damaged file after its good records.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "Conn/Conn_CaptureReader.h"
#include "Conn/Conn_Sniffer.h"

namespace {

// Keeps the low `size` bytes of `v` and drops higher ones. Byte i lands at index i when `little`,
// else at size - 1 - i, so put(23, 4, true) gives 17 00 00 00 and put(23, 4, false) gives 00 00 00
// 17 in hex.
std::string put(unsigned long long v, int size, bool little) {
  std::string s(static_cast<size_t>(size), '\0');
  for (int i = 0; i < size; ++i) s[static_cast<size_t>(little ? i : size - 1 - i)] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string banner(bool little) {
  // The explicit 23 counts the 22 visible characters and the embedded NUL, which a plain C string
  // conversion would drop. The banner thus takes 4 + 4 + 23 = 31 bytes.
  return put(0x61626364, 4, little) + put(23, 4, little) + std::string("Conn Sniffer ver 2.1.0\0", 23);
}

// `length` is written as given and never checked against data.size(), so a test can build a record
// that promises more bytes than follow it.
std::string record(bool little, unsigned session, unsigned op, unsigned content, const std::string& data,
                   unsigned long long length, unsigned element, unsigned type, short result = 0) {
  // The fields before `data` add up to 56 bytes. A result of -1 is stored as FF FF, and the reader
  // has to restore the sign.
  return put(session, 4, little) + put(9, 4, little) + put(77, 4, little) + put(1700000000, 4, little) +
         put(123, 2, little) + put(static_cast<unsigned short>(result), 2, little) + put(op, 4, little) +
         put(content, 4, little) + put(0, 4, little) + put(length, 8, little) + put(element, 4, little) +
         put(type, 4, little) + put(0, 4, little) + put(0, 4, little) + data;
}

class CaptureFile {
public:
  explicit CaptureFile(const std::string& bytes) {
    // mkstemp overwrites the X's in place, so this must be a writable array, and the path is
    // copied only after the call.
    char tmpl[] = "/tmp/conn-capture-reader-XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    if (fd >= 0) {
      (void)!write(fd, bytes.data(), bytes.size());
      close(fd);
    }
  }
  // The file goes with the object, so it must stay in scope for as long as a test still opens its
  // path.
  ~CaptureFile() { std::remove(path_.c_str()); }
  const char* path() const { return path_.c_str(); }

private:
  std::string path_;
};

}  // namespace

TEST(CaptureReader, RecordsOfBothByteOrdersWithTheirPayloadOrder) {
  for (bool little : {true, false}) {
    SCOPED_TRACE(little ? "little-endian file" : "big-endian file");
    std::string f = banner(little);
    // 02 01 00 00 is 258 read as little-endian. The bytes are the same in both files because the
    // payload's order doesn't depend on the file's.
    f += record(little, 5, SNIFF_WRITE, SNIFF_ELEMENT_DATA, std::string("\x02\x01\0\0", 4), 4, 5540017, 13);
    const std::string order = "Read Endianity (B) Succeeded";
    f += record(little, 5, SNIFF_READ, SNIFF_PROTOCOL, order, order.size(), 0, 0);
    // Read after the announcement in the same session, these bytes must decode as big-endian: 00
    // 00 01 02 is 258, while little-endian would give 33619968.
    f += record(little, 5, SNIFF_READ, SNIFF_ELEMENT_DATA, std::string("\0\0\x01\x02", 4), 4, 5540017, 13, -1);
    f += record(little, 6, SNIFF_READ, SNIFF_ELEMENT_HEADER, "", 1ull << 40, 5540021, 18);
    CaptureFile file(f);
    Conn_CaptureReader reader;
    ASSERT_EQ(0, reader.Open(file.path())) << reader.GetError();
    Conn_CaptureRecord r;
    ASSERT_EQ(Conn_CaptureReader::ITEM_BANNER, reader.Next(r));
    EXPECT_EQ("Conn Sniffer ver 2.1.0", reader.GetBanner());
    EXPECT_EQ(little, reader.GetLittleEndian());

    ASSERT_EQ(Conn_CaptureReader::ITEM_RECORD, reader.Next(r));
    // The first record starts right behind the 31 bytes of the banner.
    EXPECT_EQ(31u, r.offset);
    EXPECT_EQ(5u, r.session);
    EXPECT_EQ(9u, r.message);
    EXPECT_EQ(77u, r.thread);
    EXPECT_EQ(1700000000u, r.seconds);
    EXPECT_EQ(123u, r.milliseconds);
    EXPECT_TRUE(r.littleEndianPayload) << "written payloads are little-endian";
    EXPECT_EQ(258u, Conn_CaptureReader::Decode(r).number);

    ASSERT_EQ(Conn_CaptureReader::ITEM_RECORD, reader.Next(r));
    EXPECT_EQ(Conn_CaptureValue::VALUE_TEXT, Conn_CaptureReader::Decode(r).kind);
    EXPECT_EQ(order, Conn_CaptureReader::Decode(r).text);
    ASSERT_EQ(Conn_CaptureReader::ITEM_RECORD, reader.Next(r));
    EXPECT_FALSE(r.littleEndianPayload) << "the peer announced 'B'";
    EXPECT_EQ(-1, r.result);
    EXPECT_EQ(258u, Conn_CaptureReader::Decode(r).number);

    // An element header's length is the element's: no data follow it.
    ASSERT_EQ(Conn_CaptureReader::ITEM_RECORD, reader.Next(r));
    EXPECT_EQ(1ull << 40, r.length);
    EXPECT_TRUE(r.littleEndianPayload) << "session 6 announced nothing";
    EXPECT_EQ(Conn_CaptureReader::ITEM_END, reader.Next(r));
  }
}

TEST(CaptureReader, SecretsAreWithheldAndDataBounded) {
  std::string f = banner(true);
  f += record(true, 1, SNIFF_WRITE, SNIFF_ELEMENT_DATA, "TOKEN-SECRET", 12, 1970002, 15);
  f += record(true, 1, SNIFF_WRITE, SNIFF_COMPRESSED_LENGTH, std::string("\x05\0\0\0", 4), 4, 5740021, 15);
  f += record(true, 1, SNIFF_WRITE, SNIFF_ELEMENT_DATA, std::string(10000, 'z'), 10000, 5540020, 15);
  f += record(true, 1, SNIFF_WRITE, SNIFF_ELEMENT_DATA, "after", 5, 5540020, 15);
  CaptureFile file(f);
  // At most 100 payload bytes are kept per record, so 9900 of the 10000 below must be passed over
  // to reach the record after them.
  Conn_CaptureReader reader(100);
  ASSERT_EQ(0, reader.Open(file.path()));
  Conn_CaptureRecord r;
  ASSERT_EQ(Conn_CaptureReader::ITEM_BANNER, reader.Next(r));
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(Conn_CaptureReader::ITEM_RECORD, reader.Next(r));
    EXPECT_TRUE(r.masked);
    // Withholding happens in the record itself, not just in Decode, so a caller reading `data`
    // directly gets nothing either.
    EXPECT_TRUE(r.data.empty());
    EXPECT_EQ(Conn_CaptureValue::VALUE_MASKED, Conn_CaptureReader::Decode(r).kind);
  }
  ASSERT_EQ(Conn_CaptureReader::ITEM_RECORD, reader.Next(r));
  // `length` keeps the size the file states even though `data` is cut to the bound.
  EXPECT_EQ(10000u, r.length);
  EXPECT_EQ(100u, r.data.size());
  // Decode applies its own, smaller limit on top: 8 of the 100 bytes kept.
  Conn_CaptureValue v = Conn_CaptureReader::Decode(r, 8);
  EXPECT_EQ("zzzzzzzz", v.text);
  EXPECT_TRUE(v.truncated);
  // The skipped data did not shift the next record.
  ASSERT_EQ(Conn_CaptureReader::ITEM_RECORD, reader.Next(r));
  EXPECT_EQ("after", r.data);
}

TEST(CaptureReader, DamageIsReportedAfterTheGoodRecordsAndStays) {
  std::string f = banner(true) + record(true, 1, SNIFF_WRITE, SNIFF_CONNECTION, "Connection Starts", 17, 0, 0);
  // Kept apart from `f` so that f.size() is the offset where the damaged record starts: 31 + 56 +
  // 17 = 104.
  std::string bad = record(true, 1, SNIFF_WRITE, SNIFF_ELEMENT_DATA, "abc", 3000, 5540020, 15);
  CaptureFile file(f + bad);
  Conn_CaptureReader reader;
  ASSERT_EQ(0, reader.Open(file.path()));
  Conn_CaptureRecord r;
  EXPECT_EQ(Conn_CaptureReader::ITEM_BANNER, reader.Next(r));
  EXPECT_EQ(Conn_CaptureReader::ITEM_RECORD, reader.Next(r));
  EXPECT_EQ(Conn_CaptureReader::ITEM_ERROR, reader.Next(r));
  EXPECT_EQ("offset " + std::to_string(f.size()) + ": truncated record data (3 of 3000 bytes)", reader.GetError());
  // A further call must not resume inside the damaged record and take its leftover bytes for a
  // header.
  EXPECT_EQ(Conn_CaptureReader::ITEM_ERROR, reader.Next(r));

  // The same reader opens another file afresh; a missing one names itself.
  EXPECT_EQ(-1, reader.Open("/nonexistent/capture"));
  EXPECT_EQ("/nonexistent/capture: No such file or directory", reader.GetError());
  // Open must clear both the earlier damage and the failed open, so reading starts again at the
  // banner.
  ASSERT_EQ(0, reader.Open(file.path()));
  EXPECT_EQ(Conn_CaptureReader::ITEM_BANNER, reader.Next(r));
}
