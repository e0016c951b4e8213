/*
 * Checks the capture that Conn_Sniffer writes by making records through Dump, reading the file's
 * raw bytes back and decoding them with a small independent parser. The tests share one capture
 * directory and one file for the process, so the fixture notes the file's size at the start and
 * looks only at what was added after it. The capture is switched by a log level, but a change
 * takes effect only at the next Dump; the tests therefore turn the level off and make one more
 * dump before they read the file.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Bsl/Bsl_LogFile.h"
#include "Conn/Conn_Sniffer.h"
#include "Conn/Conn_Streamer.h"
#include "Conn/Conn_oBufferStream.h"

namespace {

// One decoded record: a fixed 56-byte header in the file, then the data bytes, if there are any.
struct Record {
  unsigned session, message, thread, seconds;
  unsigned short millis;
  short result;
  unsigned op, content;
  unsigned long long length;
  unsigned element, type, flags;
  std::string data;
};

struct Capture {
  int banners = 0;
  std::vector<Record> records;
  bool ok = true;
};

// Copies the bytes because a field may lie at an unaligned address. There is no bounds check, so
// the caller must first make sure that sizeof(T) bytes remain at the offset.
template <class T>
T get(const std::string& s, size_t at) {
  T v;
  std::memcpy(&v, s.data() + at, sizeof v);
  return v;
}

// Parses the capture bytes; records with content other than element
// headers carry `length` data bytes.
Capture parse(const std::string& s) {
  Capture c;
  size_t at = 0;
  while (at < s.size()) {
    // A banner may stand between any two records, since a restarted capture appends a new one. Its
    // marker lies where a record has its session number, which is how the two are told apart.
    if (s.size() - at >= 8 && get<unsigned>(s, at) == Conn_Sniffer::kBannerMarker) {
      unsigned n = get<unsigned>(s, at + 4);
      // The length 23 counts the 22 visible characters and the closing NUL. A banner cut short by
      // the end of the file compares unequal and fails here too.
      if (n != 23 || s.compare(at + 8, 23, std::string("Conn Sniffer ver 2.1.0\0", 23)) != 0) {
        c.ok = false;
        return c;
      }
      ++c.banners;
      at += 8 + n;
      continue;
    }
    if (s.size() - at < 56) {
      c.ok = false;
      return c;
    }
    Record r;
    r.session = get<unsigned>(s, at);
    r.message = get<unsigned>(s, at + 4);
    r.thread = get<unsigned>(s, at + 8);
    r.seconds = get<unsigned>(s, at + 12);
    r.millis = get<unsigned short>(s, at + 16);
    r.result = get<short>(s, at + 18);
    r.op = get<unsigned>(s, at + 20);
    r.content = get<unsigned>(s, at + 24);
    r.length = get<unsigned long long>(s, at + 32);
    r.element = get<unsigned>(s, at + 40);
    r.type = get<unsigned>(s, at + 44);
    r.flags = get<unsigned>(s, at + 48);
    // The words at offsets 28 and 52 must be zero. A wrong one marks the capture bad, but parsing
    // goes on because the record's boundaries are still known.
    if (get<unsigned>(s, at + 28) != 0 || get<unsigned>(s, at + 52) != 0) c.ok = false;
    at += 56;
    if (r.content != SNIFF_ELEMENT_HEADER) {
      // Comparing with the bytes left, rather than adding length to the offset, cannot overflow on
      // a huge length.
      if (s.size() - at < r.length) {
        c.ok = false;
        return c;
      }
      r.data = s.substr(at, static_cast<size_t>(r.length));
      at += static_cast<size_t>(r.length);
    }
    c.records.push_back(r);
  }
  return c;
}

// One capture directory for the whole test process: the capture writer
// picks its directory once, when the first sniffer is made.
const std::string& capture_dir() {
  // The string is never deleted, so the exit handler can still read the directory name whatever
  // the order of static destruction.
  static std::string* dir = [] {
    char tmpl[] = "/tmp/conn-sniffer-XXXXXX";
    std::string* d = new std::string(mkdtemp(tmpl) ? tmpl : "/tmp");
    std::atexit([] {
      // The file has to go first, as rmdir removes only an empty directory.
      std::remove(Conn_Sniffer::GetCapturePath());
      rmdir(capture_dir().c_str());
    });
    return d;
  }();
  return *dir;
}

class ConnSnifferTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Must be set before the probe below, because the first sniffer in the process fixes the
    // directory.
    setenv("CONN_CAPTURE_DIR", capture_dir().c_str(), 1);
    Conn_Sniffer probe;
    path_ = Conn_Sniffer::GetCapturePath();
    offset_ = size();
  }
  void TearDown() override {
    // Clearing the level does not close the file by itself; the dump below makes the sniffer
    // notice it. Without this, a running capture would leak into the next test.
    Bsl_LogFile::Instance().ClearLogLevel(Conn_Sniffer::kCaptureLogId);
    Conn_Sniffer s;
    dump(s, 0, nullptr, 0);   // stops a running capture
  }
  size_t size() {
    std::ifstream f(path_, std::ios::binary | std::ios::ate);
    return f ? static_cast<size_t>(f.tellg()) : 0;
  }
  std::string written() {
    std::ifstream f(path_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string all = ss.str();
    // Skips what earlier tests left in the shared file; a missing or unchanged file gives an empty
    // string.
    return all.size() > offset_ ? all.substr(offset_) : std::string();
  }
  static void on(bool yes) { Bsl_LogFile::Instance().SetLogLevel(Conn_Sniffer::kCaptureLogId, yes ? 7 : 6); }
  static void dump(Conn_Sniffer& s, unsigned element, const char* data, unsigned long long length,
                   buf_content content = SNIFF_PROTOCOL, short result = 0) {
    unsigned type = 15, flags = 1;
    s.Dump(3, SNIFF_WRITE, content, data, length, element, type, flags, result);
  }

  std::string path_;
  size_t offset_ = 0;
};

}  // namespace

TEST_F(ConnSnifferTest, FirstRecordWritesTheBannerThenRecords) {
  on(true);
  Conn_Sniffer s;
  s.SetSession(41);
  dump(s, 5540006, "abc", 3, SNIFF_ELEMENT_DATA, -2);
  dump(s, 5540006, nullptr, 3, SNIFF_ELEMENT_HEADER);   // header records carry no data
  dump(s, 0, "", 0);
  on(false);
  dump(s, 0, nullptr, 0);   // stops and flushes the file

  std::string bytes = written();
  ASSERT_GE(bytes.size(), 31u);
  // The marker's bytes in file order, then 0x17 = 23 as a little-endian length, then the text: 4 +
  // 4 + 23 = 31 bytes.
  EXPECT_EQ(0, std::memcmp(bytes.data(), "dcba\x17\0\0\0Conn Sniffer ver 2.1.0\0", 31));
  Capture c = parse(bytes);
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(1, c.banners);
  ASSERT_EQ(3u, c.records.size());
  const Record& r = c.records[0];
  EXPECT_EQ(41u, r.session);
  EXPECT_EQ(3u, r.message);
  EXPECT_EQ(static_cast<unsigned>(syscall(SYS_gettid)), r.thread);
  EXPECT_NEAR(static_cast<double>(time(nullptr)), r.seconds, 5);
  EXPECT_LT(r.millis, 1000);
  EXPECT_EQ(-2, r.result);
  EXPECT_EQ(static_cast<unsigned>(SNIFF_WRITE), r.op);
  EXPECT_EQ(static_cast<unsigned>(SNIFF_ELEMENT_DATA), r.content);
  EXPECT_EQ(3u, r.length);
  EXPECT_EQ(5540006u, r.element);
  EXPECT_EQ(15u, r.type);
  EXPECT_EQ(1u, r.flags);
  EXPECT_EQ("abc", r.data);
  EXPECT_EQ(3u, c.records[1].length);
  EXPECT_EQ("", c.records[2].data);
  // One banner, three headers and the data of "abc" alone: 31 + 168 + 3 = 202. The element header
  // states length 3 but adds no bytes.
  EXPECT_EQ(31u + 3 * 56 + 3, bytes.size());
}

TEST_F(ConnSnifferTest, LevelChangeStopsAndRestartsWithNewBanner) {
  on(true);
  Conn_Sniffer s;
  dump(s, 0, "one", 3);
  on(false);
  dump(s, 0, "lost", 4);   // stops; this record is not written
  on(true);
  dump(s, 0, "two", 3);
  on(false);
  dump(s, 0, nullptr, 0);
  Capture c = parse(written());
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(2, c.banners);
  ASSERT_EQ(2u, c.records.size());
  EXPECT_EQ("one", c.records[0].data);
  EXPECT_EQ("two", c.records[1].data);
}

TEST_F(ConnSnifferTest, NothingIsWrittenWhileOff) {
  on(false);
  Conn_Sniffer s;
  dump(s, 0, "quiet", 5);
  EXPECT_EQ("", written());
}

TEST_F(ConnSnifferTest, SessionNumbers) {
  Conn_Sniffer s;
  EXPECT_EQ(99999u, s.GetSession());
  Conn_Sniffer::GetNextSession();
  Conn_Sniffer::GetNextSession();
  unsigned third = Conn_Sniffer::GetNextSession();
  // Session 0 makes the sniffer take the number GetNextSession handed out last.
  s.SetSession(0);
  EXPECT_EQ(third, s.GetSession());
  EXPECT_EQ(1u, s.GetNextMessage());
  EXPECT_EQ(2u, s.GetNextMessage());
}

TEST_F(ConnSnifferTest, RecordsFromManyThreadsStayWhole) {
  on(true);
  const int kThreads = 4, kRecords = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      Conn_Sniffer s;
      s.SetSession(static_cast<unsigned>(100 + t));
      // Length and letter both follow from the thread, so mixed records show up: session 102 must
      // carry exactly 12 times 'c'.
      std::string data(static_cast<size_t>(10 + t), static_cast<char>('a' + t));
      for (int i = 0; i < kRecords; ++i) dump(s, static_cast<unsigned>(i), data.data(), data.size());
    });
  // Joined before the level goes off, or records still being made would be dropped and the count
  // of 1200 would fail.
  for (auto& th : threads) th.join();
  on(false);
  Conn_Sniffer s;
  dump(s, 0, nullptr, 0);
  Capture c = parse(written());
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(1, c.banners);
  ASSERT_EQ(static_cast<size_t>(kThreads * kRecords), c.records.size());
  for (const Record& r : c.records) {
    int t = static_cast<int>(r.session) - 100;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(std::string(static_cast<size_t>(10 + t), static_cast<char>('a' + t)), r.data);
  }
}

TEST_F(ConnSnifferTest, StreamerHeaderExchangeIsRecorded) {
  on(true);
  Conn_Sniffer s;
  Conn_oBufferStream out;
  // Constructing the streamer is enough to make the record; nothing else is sent.
  Conn_Streamer streamer(&out, &s, 'L');
  on(false);
  dump(s, 0, nullptr, 0);
  Capture c = parse(written());
  ASSERT_TRUE(c.ok);
  ASSERT_EQ(1u, c.records.size());
  EXPECT_EQ("Writing Endianity (L) Succeeded", c.records[0].data);
  EXPECT_EQ(static_cast<unsigned>(SNIFF_PROTOCOL), c.records[0].content);
  EXPECT_EQ(0u, c.records[0].message);
}

TEST_F(ConnSnifferTest, SecretElementsAreRecordedAsZeros) {
  on(true);
  Conn_Sniffer s;
  dump(s, 1970002, "signed-token", 12, SNIFF_ELEMENT_DATA);
  dump(s, 5740021, "key", 3, SNIFF_ELEMENT_DATA);
  dump(s, 5740020, "ok", 2, SNIFF_ELEMENT_DATA);
  on(false);
  dump(s, 0, nullptr, 0);
  std::string bytes = written();
  // Searches the raw bytes, so the token must not appear outside the parsed data either.
  EXPECT_EQ(std::string::npos, bytes.find("signed-token"));
  Capture c = parse(bytes);
  ASSERT_TRUE(c.ok);
  ASSERT_EQ(3u, c.records.size());
  EXPECT_EQ(std::string(12, '\0'), c.records[0].data);
  EXPECT_EQ(std::string(3, '\0'), c.records[1].data);
  EXPECT_EQ("ok", c.records[2].data);
}

TEST_F(ConnSnifferTest, ARefusedCaptureFileWritesNothingAndTheCaptureStartsOnceItIsFixed) {
  // A link planted at the capture file's name.
  std::remove(path_.c_str());
  const std::string target = capture_dir() + "/planted-target";
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(0, ::symlink(target.c_str(), path_.c_str()));
  on(true);
  Conn_Sniffer s;
  dump(s, 0, "rec", 3);
  dump(s, 0, "rec", 3);
  std::ifstream t(target);
  std::string kept((std::istreambuf_iterator<char>(t)), std::istreambuf_iterator<char>());
  EXPECT_EQ("keep", kept);
  // Fixed: a record made after the next try (at most a second later)
  // starts the capture in a new private file.
  ASSERT_EQ(0, ::unlink(path_.c_str()));
  std::remove(target.c_str());
  // The new file starts empty, so the offset taken from the removed one would hide its first
  // bytes.
  offset_ = 0;
  // Waits up to 30 x 50 ms = 1.5 s, longer than the one second between tries.
  for (int i = 0; i < 30 && size() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    dump(s, 0, "rec", 3);
  }
  on(false);
  dump(s, 0, nullptr, 0);
  Capture c = parse(written());
  ASSERT_TRUE(c.ok);
  EXPECT_EQ(1, c.banners);
  EXPECT_GE(c.records.size(), 1u);
  struct stat st;
  // lstat does not follow links, so a link at this path would fail the regular-file check.
  ASSERT_EQ(0, ::lstat(path_.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}
