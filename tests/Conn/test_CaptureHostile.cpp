// The traffic capture under a busy service and a failing disk: one
// session's forms numbered from two threads at once while the capture is
// switched on and off, and a capture file whose writes start to fail in
// the middle of a record.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Bsl/Bsl_LogFile.h"
#include "Conn/Conn_CaptureReader.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_Sniffer.h"
#include "support/SocketPair.h"

namespace {

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void capture_on(bool on) { Bsl_LogFile::Instance().SetLogLevel(Conn_Sniffer::kCaptureLogId, on ? 7 : 6); }

void record(Conn_Sniffer& s, unsigned message, buf_op op, const std::string& data, unsigned element = 5540020) {
  unsigned type = 15, flags = 0;
  s.Dump(message, op, SNIFF_ELEMENT_DATA, data.data(), data.size(), element, type, flags, 0);
}

// Stops a running capture: the first record made while the level is not 7.
void stop_capture() {
  capture_on(false);
  Conn_Sniffer s;
  record(s, 0, SNIFF_WRITE, "");
}

struct Items {
  int banners = 0;
  std::vector<Conn_CaptureRecord> records;
  std::string error;   // empty when the file ends after a whole record
};

Items read_capture(const std::string& path) {
  Items items;
  Conn_CaptureReader reader(1 << 20);
  if (reader.Open(path.c_str()) != 0) {
    items.error = reader.GetError();
    return items;
  }
  Conn_CaptureRecord r;
  for (;;) {
    Conn_CaptureReader::Item got = reader.Next(r);
    if (got == Conn_CaptureReader::ITEM_END) break;
    if (got == Conn_CaptureReader::ITEM_ERROR) {
      items.error = reader.GetError();
      break;
    }
    if (got == Conn_CaptureReader::ITEM_BANNER) ++items.banners;
    else items.records.push_back(r);
  }
  return items;
}

// One scratch directory for the test process: the capture writer takes
// its directory when the first sniffer of the process is made.
const std::string& scratch_dir() {
  static const std::string* dir = [] {
    char tmpl[] = "/tmp/conn-capture-hostile-XXXXXX";
    const std::string* d = new std::string(mkdtemp(tmpl) ? tmpl : "/tmp");
    std::atexit([] {
      std::remove(Conn_Sniffer::GetCapturePath());
      rmdir(scratch_dir().c_str());
    });
    return d;
  }();
  return *dir;
}

class CaptureHostile : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = scratch_dir();
    setenv("CONN_CAPTURE_DIR", dir_.c_str(), 1);
    Conn_Sniffer probe;
    path_ = Conn_Sniffer::GetCapturePath();
    std::remove(path_.c_str());
  }
  void TearDown() override {
    Bsl_LogFile::Instance().ClearLogLevel(Conn_Sniffer::kCaptureLogId);
    Conn_Sniffer s;
    record(s, 0, SNIFF_WRITE, "");
    std::remove(path_.c_str());
    std::remove((dir_ + "/log").c_str());
  }

  std::string dir_, path_;
};

// A session writes its requests on one thread while another reads its
// answers; both take their form's number from the session's sniffer, and
// an operator switches the capture on and off meanwhile. Every number is
// handed out once, every record is whole, and each thread's records keep
// their order.
TEST_F(CaptureHostile, OneSessionNumberedFromTwoThreadsWhileTheCaptureIsSwitched) {
  Conn_Sniffer session;
  session.SetSession(Conn_Sniffer::GetNextSession());
  const int kForms = 4000;
  std::vector<unsigned> numbers[2];
  std::atomic<bool> go{false};
  auto side = [&](int which) {
    const buf_op op = which ? SNIFF_READ : SNIFF_WRITE;
    const std::string data(static_cast<size_t>(17 + which * 300), which ? 'r' : 'w');
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kForms; ++i) {
      unsigned m = session.GetNextMessage();
      numbers[which].push_back(m);
      record(session, m, op, data);
      record(session, m, op, data);
    }
  };
  std::thread writer(side, 0), reader(side, 1);
  std::thread operatorThread([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 40; ++i) {
      capture_on(i % 2 == 0);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    capture_on(true);
  });
  capture_on(true);
  go = true;
  writer.join();
  reader.join();
  operatorThread.join();
  // One more form with the capture on (the operator's last switch), so the
  // file has records whichever thread ran first on a busy machine.
  const unsigned lastNumber = session.GetNextMessage();
  numbers[0].push_back(lastNumber);
  record(session, lastNumber, SNIFF_WRITE, std::string(17, 'w'));
  stop_capture();

  std::set<unsigned> all(numbers[0].begin(), numbers[0].end());
  all.insert(numbers[1].begin(), numbers[1].end());
  EXPECT_EQ(static_cast<size_t>(2 * kForms + 1), all.size()) << "a message number was handed out twice";
  EXPECT_EQ(static_cast<unsigned>(2 * kForms + 1), *all.rbegin());

  Items items = read_capture(path_);
  EXPECT_EQ("", items.error);
  EXPECT_GE(items.banners, 1);
  ASSERT_FALSE(items.records.empty());
  unsigned last[2] = {0, 0};
  for (const Conn_CaptureRecord& r : items.records) {
    ASSERT_LE(r.op, 1u);
    const bool read = r.op == SNIFF_READ;
    ASSERT_EQ(std::string(read ? 317 : 17, read ? 'r' : 'w'), r.data);
    EXPECT_LE(last[r.op], r.message) << "records of one side out of order at offset " << r.offset;
    last[r.op] = r.message;
  }
}

// The same over real sessions: each side of a loopback pair writes its
// forms on one thread and reads the other's on another, with the capture
// on. Each form of a session has a number of its own, and its records
// hold the value it carried.
TEST_F(CaptureHostile, FullDuplexSessionsNumberEachFormOnce) {
  const unsigned kValue = 9990001;   // an element outside the dictionary
  const int kForms = 300;
  conn_test::SessionPair p;
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p.handshake());
  p.client->GetSniffer().SetSession(Conn_Sniffer::GetNextSession());
  p.service->GetSniffer().SetSession(Conn_Sniffer::GetNextSession());
  const unsigned sessions[2] = {p.client->GetSniffer().GetSession(), p.service->GetSniffer().GetSession()};
  capture_on(true);
  std::atomic<int> failures{0};
  auto writer = [&](Conn_Session* from, const char* id, unsigned base) {
    for (int i = 0; i < kForms; ++i) {
      int status = -1;
      Conn_Form out(from, CONN_OUTPUT, id, status);
      if (status != 0 || out.GetWriter()->WriteLongValue(kValue, base + static_cast<unsigned>(i), 0) != 0) ++failures;
    }
  };
  auto reader = [&](Conn_Session* to, const char* id, unsigned base) {
    for (int i = 0; i < kForms; ++i) {
      int status = -1;
      Conn_Form in(to, CONN_INPUT, id, status);
      unsigned got = 0;
      if (status != 0 || in.GetReader()->ReadU32Value(kValue, got) != 0 || got != base + static_cast<unsigned>(i))
        ++failures;
    }
  };
  {
    std::thread threads[] = {std::thread(writer, p.client.get(), "CMD_ONE_", 0u),
                             std::thread(reader, p.service.get(), "CMD_ONE_", 0u),
                             std::thread(writer, p.service.get(), "CMD_TWO_", 100000u),
                             std::thread(reader, p.client.get(), "CMD_TWO_", 100000u)};
    for (auto& t : threads) t.join();
  }
  stop_capture();
  EXPECT_EQ(0, failures.load());

  Items items = read_capture(path_);
  EXPECT_EQ("", items.error);
  for (int side = 0; side < 2; ++side) {
    SCOPED_TRACE(side ? "service" : "client");
    // The value each message number carried, by direction.
    std::map<unsigned, unsigned> values[2];
    for (const Conn_CaptureRecord& r : items.records) {
      if (r.session != sessions[side] || r.content != SNIFF_ELEMENT_DATA || r.element != kValue) continue;
      ASSERT_EQ(4u, r.data.size());
      unsigned v;
      std::memcpy(&v, r.data.data(), 4);
      EXPECT_TRUE(values[r.op].emplace(r.message, v).second) << "message " << r.message << " carried two values";
    }
    EXPECT_EQ(static_cast<size_t>(kForms), values[SNIFF_WRITE].size());
    EXPECT_EQ(static_cast<size_t>(kForms), values[SNIFF_READ].size());
    for (const auto& w : values[SNIFF_WRITE])
      EXPECT_EQ(0u, values[SNIFF_READ].count(w.first)) << "message " << w.first << " numbers a request and an answer";
  }
}

// Writes of the capture file start failing in the middle of a record (the
// process's file size limit stands in for a full disk, whose writes fail
// the same way, short then with an error). In a child process, since the
// limit is process-wide.
TEST_F(CaptureHostile, AFailingWriteLeavesWholeRecordsLogsOnceAndTheServiceGoesOn) {
  const std::string log = dir_ + "/log";
  const int kRecords = 400;   // 62 kB of records, past the limit
  struct Case {
    const char* name;
    int bigAt;   // a record too large for the room left follows this one (-1: none)
  } cases[] = {{"the limit met while gathered records are written", -1},
               {"the limit met in a record written on its own", 150}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path_.c_str());
    std::remove(log.c_str());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      signal(SIGXFSZ, SIG_IGN);   // the write then fails with EFBIG
      Bsl_LogFile::Instance().SetOutputFile(log.c_str());
      struct rlimit saved;
      getrlimit(RLIMIT_FSIZE, &saved);
      struct rlimit small = saved;
      small.rlim_cur = 50000;
      if (setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(10);
      capture_on(true);
      Conn_Sniffer s;
      s.SetSession(7);
      for (int i = 0; i < kRecords; ++i) {
        record(s, static_cast<unsigned>(i), SNIFF_WRITE, std::string(100, static_cast<char>('a' + i % 26)));
        if (i == c.bigAt) record(s, static_cast<unsigned>(i), SNIFF_WRITE, std::string(40000, 'B'));
      }
      // The records after the failure change nothing.
      struct stat st;
      if (::stat(path_.c_str(), &st) != 0) _exit(11);
      const off_t sizeAfter = st.st_size;
      for (int i = 0; i < 50; ++i) record(s, 999, SNIFF_WRITE, "more");
      if (::stat(path_.c_str(), &st) != 0 || st.st_size != sizeAfter) _exit(12);
      // Switched off and on with room again: a new capture follows the
      // whole records of the first.
      stop_capture();
      if (setrlimit(RLIMIT_FSIZE, &saved) != 0) _exit(13);
      capture_on(true);
      for (int i = 0; i < 3; ++i) record(s, static_cast<unsigned>(1000 + i), SNIFF_READ, "after");
      stop_capture();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    ASSERT_EQ(0, WEXITSTATUS(status));

    Items items = read_capture(path_);
    EXPECT_EQ("", items.error) << "the file does not end after a whole record";
    EXPECT_EQ(2, items.banners);
    ASSERT_GT(items.records.size(), 3u);
    const size_t first = items.records.size() - 3;
    EXPECT_LT(first, static_cast<size_t>(kRecords)) << "the limit was never reached";
    if (c.bigAt >= 0) {
      EXPECT_EQ(static_cast<size_t>(c.bigAt) + 1, first);
    }
    // The first capture holds its records from the start on, without
    // holes; the second follows it.
    for (size_t i = 0; i < first; ++i) {
      EXPECT_EQ(i, items.records[i].message);
      EXPECT_EQ(std::string(100, static_cast<char>('a' + i % 26)), items.records[i].data);
    }
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(1000 + i, items.records[first + i].message);
      EXPECT_EQ("after", items.records[first + i].data);
    }

    const std::string text = read_all(log);
    size_t n = 0;
    for (size_t at = text.find("capture suspended"); at != std::string::npos;
         at = text.find("capture suspended", at + 1))
      ++n;
    EXPECT_EQ(1u, n) << text;
    EXPECT_NE(std::string::npos, text.find(path_)) << text;
    EXPECT_NE(std::string::npos, text.find(std::strerror(EFBIG))) << text;
  }
}

}  // namespace
