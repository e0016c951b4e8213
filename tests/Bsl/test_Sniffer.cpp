/*
 * Checks the capture writer against real files: how its path is formed from the environment, which
 * targets a start refuses, and in what order the bytes reach the disk. The fixture gives each test
 * a temporary directory, and the tests set CONN_CAPTURE_DIR before they construct a writer. A
 * capture runs from InitSnifferDump to StopSnifferDump, DumpBuf fails with -1 outside that span,
 * and the file's content is compared with the bytes handed over.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "Bsl/Bsl_Sniffer.h"
#include "BslTestUtil.h"

namespace {

class BslSniffer : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  bsl_test::TempDir dir_;
  bsl_test::ScopedEnv tmp_{"TMPDIR", nullptr};
};

TEST_F(BslSniffer, FileNameComesFromTheDirectoryNameAndProcess) {
  bsl_test::ScopedEnv env("CONN_CAPTURE_DIR", dir_.path().c_str());
  std::string pid = std::to_string(getpid());
  // The process id goes between name and extension, so with id 4321 "trace" becomes
  // trace_4321.cap. An empty or null name gives the default stem in its place.
  struct Case {
    const char* name;
    bool perProcess;
    std::string file;
  } cases[] = {
      {"trace", true, "trace_" + pid + ".cap"},
      {"trace", false, "trace.cap"},
      {"", false, "Conn_Sniffer.cap"},
      {nullptr, true, "Conn_Sniffer_" + pid + ".cap"},
  };
  for (const Case& c : cases) EXPECT_EQ(dir_.file(c.file), Bsl_Sniffer(c.name, c.perProcess).GetPath());
}

TEST_F(BslSniffer, WithoutCaptureDirTheFileGoesIntoAPrivateDirectoryOfTheUser) {
  const std::string user = "/conn-capture-" + std::to_string(::geteuid());
  bsl_test::ScopedEnv env("CONN_CAPTURE_DIR", "");
  {
    bsl_test::ScopedEnv tmp("TMPDIR", dir_.path().c_str());
    Bsl_Sniffer s("x", false);
    EXPECT_EQ(dir_.path() + user + "/x.cap", s.GetPath());
    EXPECT_TRUE(s.InPrivateDirectory());
    ASSERT_EQ(0, s.InitSnifferDump());
    struct stat st;
    ASSERT_EQ(0, ::stat((dir_.path() + user).c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask strips the file type bits, so 0700 compares the permissions alone: the owner has
    // full access to the directory, group and others have none.
    EXPECT_EQ(0700u, st.st_mode & 0777);
    ASSERT_EQ(0, ::stat(s.GetPath().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    s.StopSnifferDump();
    // A directory someone else can reach is not used.
    ASSERT_EQ(0, ::chmod((dir_.path() + user).c_str(), 0755));
    // Same path as before, but the directory's mode is now 0755. The start fails on that mode and
    // names it in octal in the error text.
    Bsl_Sniffer again("x", false);
    EXPECT_EQ(-1, again.InitSnifferDump());
    EXPECT_NE(std::string::npos, again.GetLastError().find("mode 755")) << again.GetLastError();
  }
  // The inner TMPDIR setting ended with its block, so the base is /tmp here. Just the path is
  // asked for; no capture is started.
  bsl_test::ScopedEnv unset("CONN_CAPTURE_DIR", nullptr);
  EXPECT_EQ("/tmp" + user + "/x.cap", Bsl_Sniffer("x", false).GetPath());
}

TEST_F(BslSniffer, APlantedLinkOrALooseFileIsRefusedAndTheNextStartSucceeds) {
  bsl_test::ScopedEnv env("CONN_CAPTURE_DIR", dir_.path().c_str());
  Bsl_Sniffer sniffer("cap", false);
  const std::string target = dir_.file("victim");
  { std::ofstream(target) << "keep"; }
  ASSERT_EQ(0, ::symlink(target.c_str(), sniffer.GetPath().c_str()));
  EXPECT_EQ(-1, sniffer.InitSnifferDump());
  EXPECT_NE(std::string::npos, sniffer.GetLastError().find("symbolic link")) << sniffer.GetLastError();
  // The unchanged text shows that the refused start neither truncated the target nor wrote through
  // the link.
  EXPECT_EQ("keep", bsl_test::read_all(target));
  EXPECT_EQ(-1, sniffer.DumpBuf("x", 1));
  // The link gone, the capture starts with a private file.
  ASSERT_EQ(0, ::unlink(sniffer.GetPath().c_str()));
  ASSERT_EQ(0, sniffer.InitSnifferDump());
  EXPECT_TRUE(sniffer.GetLastError().empty());
  EXPECT_EQ(0, sniffer.DumpBuf("rec", 3));
  EXPECT_EQ(0, sniffer.StopSnifferDump());
  EXPECT_EQ("rec", bsl_test::read_all(sniffer.GetPath()));
}
TEST_F(BslSniffer, WritesAppendsAndRestarts) {
  bsl_test::ScopedEnv env("CONN_CAPTURE_DIR", dir_.path().c_str());
  Bsl_Sniffer sniffer("cap", true);
  const std::string path = sniffer.GetPath();

  EXPECT_FALSE(sniffer.IsOpen());
  EXPECT_EQ(-1, sniffer.DumpBuf("ab", 2));  // not started: nothing written
  EXPECT_EQ(0, sniffer.StopSnifferDump());   // stopping a stopped capture is harmless
  struct stat st;
  EXPECT_NE(0, ::stat(path.c_str(), &st));

  ASSERT_EQ(0, sniffer.InitSnifferDump());
  EXPECT_TRUE(sniffer.IsOpen());
  ASSERT_EQ(0, sniffer.InitSnifferDump());  // a second start keeps the open file
  // The explicit length (5 + 1 + 5 = 11) carries the zero byte along; without it the string would
  // end after "first".
  const std::string first("first\0bytes", 11);
  ASSERT_EQ(0, sniffer.DumpBuf(first.data(), first.size()));
  EXPECT_EQ(0, sniffer.DumpBuf(nullptr, 0));
  EXPECT_EQ(-1, sniffer.DumpBuf(nullptr, 4));
  ASSERT_EQ(0, sniffer.StopSnifferDump());
  EXPECT_FALSE(sniffer.IsOpen());
  EXPECT_EQ(first, bsl_test::read_all(path));
  EXPECT_EQ(-1, sniffer.DumpBuf("late", 4));  // after the stop

  // A restart follows the earlier capture.
  ASSERT_EQ(0, sniffer.InitSnifferDump());
  ASSERT_EQ(0, sniffer.DumpBuf("second", 6));
  ASSERT_EQ(0, sniffer.StopSnifferDump());
  EXPECT_EQ(first + "second", bsl_test::read_all(path));

  // So does a new writer for the same file; its destructor closes (and
  // flushes) the file.
  {
    Bsl_Sniffer again("cap", true);
    ASSERT_EQ(path, again.GetPath());
    ASSERT_EQ(0, again.InitSnifferDump());
    ASSERT_EQ(0, again.DumpBuf("third", 5));
  }
  EXPECT_EQ(first + "secondthird", bsl_test::read_all(path));
}

// Gathered records reach the file at a record's end, so that a file read
// while the capture runs ends with a whole record; a piece too large to
// gather goes straight to the file, in its place.
TEST_F(BslSniffer, ARunningCaptureFileEndsWithAWholeRecord) {
  bsl_test::ScopedEnv env("CONN_CAPTURE_DIR", dir_.path().c_str());
  Bsl_Sniffer sniffer("cap", false);
  ASSERT_EQ(0, sniffer.InitSnifferDump());
  std::string expected;
  bool grew = false;
  for (int i = 0; i < 600; ++i) {
    const std::string head(56, static_cast<char>('A' + i % 26)), data(45, static_cast<char>('a' + i % 26));
    ASSERT_EQ(0, sniffer.DumpBuf(head.data(), head.size()));
    ASSERT_EQ(0, sniffer.DumpBuf(data.data(), data.size()));
    ASSERT_EQ(0, sniffer.EndRecord());
    expected += head + data;
    const std::string now = bsl_test::read_all(sniffer.GetPath());
    // A record is 56 + 45 = 101 bytes, so a file of whole records has a multiple of 101 bytes. One
    // record and a lone head, 157 bytes, would leave 56 and fail.
    ASSERT_EQ(0u, now.size() % 101) << "a record cut at " << now.size() << " after record " << i;
    ASSERT_EQ(expected.substr(0, now.size()), now);
    // An empty file passes both checks above, since 0 % 101 is 0, so growth during the loop is
    // noted separately.
    grew = grew || !now.empty();
  }
  EXPECT_TRUE(grew) << "nothing was written while the capture ran";
  const std::string large(70000, 'L');
  ASSERT_EQ(0, sniffer.DumpBuf("head", 4));
  // The four bytes of "head" may still be gathered here; they must go out before the large piece
  // or the file's order would change.
  ASSERT_EQ(0, sniffer.DumpBuf(large.data(), large.size()));
  ASSERT_EQ(0, sniffer.EndRecord());
  ASSERT_EQ(0, sniffer.DumpBuf("tail", 4));
  ASSERT_EQ(0, sniffer.StopSnifferDump());
  EXPECT_EQ(expected + "head" + large + "tail", bsl_test::read_all(sniffer.GetPath()));
}

TEST_F(BslSniffer, UnwritableDirectoryFailsToStart) {
  // The missing parent directories are not created, so the start fails and leaves the writer
  // closed.
  bsl_test::ScopedEnv env("CONN_CAPTURE_DIR", dir_.file("no/such/dir").c_str());
  Bsl_Sniffer sniffer("cap", false);
  EXPECT_EQ(-1, sniffer.InitSnifferDump());
  EXPECT_FALSE(sniffer.IsOpen());
  EXPECT_EQ(-1, sniffer.DumpBuf("x", 1));
}

}  // namespace
