// The open rules of files that hold traffic or secrets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "Bsl/Bsl_PrivateFile.h"
#include "BslTestUtil.h"

namespace {

class PrivateFile : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  // Opens `path` for appending, writes `text`, closes; the error text, or
  // empty on success.
  std::string append(const std::string& path, const std::string& text) {
    std::string why;
    int fd = Bsl_PrivateFile::OpenForAppend(path, why);
    if (fd < 0) return why.empty() ? "failed without a cause" : why;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok ? std::string() : "write failed";
  }
  void plant(const std::string& path, const char* text, mode_t mode) {
    { std::ofstream(path) << text; }
    ASSERT_EQ(0, ::chmod(path.c_str(), mode));
  }
  bsl_test::TempDir dir_;
};

TEST_F(PrivateFile, ANewFileIsPrivateAndAnOwnPrivateFileIsAppendedTo) {
  ::umask(022);
  const std::string path = dir_.file("trace.cap");
  ASSERT_EQ("", append(path, "one"));
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ("", append(path, "two"));
  EXPECT_EQ("onetwo", bsl_test::read_all(path));
  // The descriptor does not leak into programs the process starts.
  std::string why;
  int fd = Bsl_PrivateFile::OpenForAppend(path, why);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  ::close(fd);
  // A rewrite empties it first.
  fd = Bsl_PrivateFile::OpenForRewrite(path, why);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(3, ::write(fd, "new", 3));
  ::close(fd);
  EXPECT_EQ("new", bsl_test::read_all(path));
}

TEST_F(PrivateFile, FilesOthersPreparedAreRefusedWithTheirCause) {
  const std::string target = dir_.file("target");
  plant(target, "precious", 0600);
  struct Case {
    const char* what;
    std::string path;
    std::function<void(const std::string&)> prepare;
    const char* cause;
  } cases[] = {
      {"a symbolic link", dir_.file("link.cap"),
       [&](const std::string& p) { ASSERT_EQ(0, ::symlink(target.c_str(), p.c_str())); }, "symbolic link"},
      {"a dangling symbolic link", dir_.file("dangling.cap"),
       [&](const std::string& p) { ASSERT_EQ(0, ::symlink(dir_.file("nothing").c_str(), p.c_str())); },
       "symbolic link"},
      {"a file others can read", dir_.file("loose.cap"), [&](const std::string& p) { plant(p, "x", 0644); },
       "mode 644"},
      {"a file the group can write", dir_.file("group.cap"), [&](const std::string& p) { plant(p, "x", 0620); },
       "mode 620"},
      {"another user's file", dir_.file("other.cap"),
       [&](const std::string& p) {
         plant(p, "x", 0600);
         // As root the file is given away; otherwise a file of another
         // user cannot be made here and the case is skipped below.
         if (::geteuid() == 0) {
           ASSERT_EQ(0, ::chown(p.c_str(), 12345, 12345));
         }
       },
       "belongs to user 12345"},
      {"a second name of a file", dir_.file("hard.cap"),
       [&](const std::string& p) { ASSERT_EQ(0, ::link(target.c_str(), p.c_str())); }, "hard links"},
      {"a directory", dir_.file("dir.cap"), [&](const std::string& p) { ASSERT_EQ(0, ::mkdir(p.c_str(), 0700)); },
       "cannot open"},
      {"a pipe", dir_.file("fifo.cap"), [&](const std::string& p) { ASSERT_EQ(0, ::mkfifo(p.c_str(), 0600)); },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.cause).find("12345") != std::string::npos && ::geteuid() != 0) continue;
    c.prepare(c.path);
    if (std::string(c.what) == "a pipe") {
      // Opening a pipe for writing would wait for a reader: O_NONBLOCK is
      // not ours to add, so only the check after fstat is shown, through
      // a reader that keeps the open from blocking.
      int reader = ::open(c.path.c_str(), O_RDONLY | O_NONBLOCK);
      ASSERT_GE(reader, 0);
      std::string why = append(c.path, "x");
      ::close(reader);
      EXPECT_NE(std::string::npos, why.find(c.cause)) << why;
      continue;
    }
    std::string why = append(c.path, "secret");
    EXPECT_NE(std::string::npos, why.find(c.cause)) << why;
    EXPECT_NE(std::string::npos, why.find(c.path)) << why;
  }
  EXPECT_EQ("precious", bsl_test::read_all(target));
  EXPECT_FALSE(::access(dir_.file("nothing").c_str(), F_OK) == 0);   // the dangling link made nothing
}

TEST_F(PrivateFile, PrivateDirectories) {
  const std::string d = Bsl_PrivateFile::UserDirectory(dir_.path(), "conn-capture");
  EXPECT_EQ(dir_.path() + "/conn-capture-" + std::to_string(::geteuid()), d);
  std::string why;
  ASSERT_EQ(0, Bsl_PrivateFile::MakePrivateDirectory(d, why)) << why;
  struct stat st;
  ASSERT_EQ(0, ::stat(d.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  EXPECT_EQ(0, Bsl_PrivateFile::MakePrivateDirectory(d, why)) << why;   // already there: accepted
  ASSERT_EQ(0, ::chmod(d.c_str(), 0777));
  EXPECT_EQ(-1, Bsl_PrivateFile::MakePrivateDirectory(d, why));
  EXPECT_NE(std::string::npos, why.find("mode 777")) << why;
  // A link planted at the name is not taken for the directory.
  const std::string planted = dir_.file("planted");
  ASSERT_EQ(0, ::mkdir(dir_.file("elsewhere").c_str(), 0700));
  ASSERT_EQ(0, ::symlink(dir_.file("elsewhere").c_str(), planted.c_str()));
  EXPECT_EQ(-1, Bsl_PrivateFile::MakePrivateDirectory(planted, why));
  EXPECT_NE(std::string::npos, why.find("symbolic link")) << why;
  EXPECT_EQ(-1, Bsl_PrivateFile::MakePrivateDirectory(dir_.file("no/parent"), why));
  EXPECT_NE(std::string::npos, why.find("cannot make")) << why;
}

}  // namespace
