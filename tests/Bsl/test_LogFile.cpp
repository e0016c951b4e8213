#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Bsl/Bsl_LogFile.h"
#include "Bsl/Bsl_System.h"
#include "BslTestUtil.h"

namespace {

const int kModule = 554;
const int kCapture = 7480000;

// Every test writes to its own file and leaves the process-wide log as it
// found it: standard error, default level 3, no level per id.
class BslLogFile : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_.file("log.txt");
    ASSERT_TRUE(log().SetOutputFile(path_.c_str()));
    log().SetDefaultLogLevel(3);
    // Levels the environment may have configured at first use.
    for (int id : {kModule, kCapture, 555, -5, 12345, 77}) log().ClearLogLevel(id);
  }
  void TearDown() override {
    log().SetOutputFile(nullptr);
    for (int id : touched_) log().ClearLogLevel(id);
    log().SetDefaultLogLevel(3);
  }

  static Bsl_LogFile& log() { return Bsl_LogFile::Instance(); }
  void set_level(int id, int level) {
    touched_.push_back(id);
    log().SetLogLevel(id, level);
  }
  std::vector<std::string> lines() const { return bsl_test::lines_of(bsl_test::read_all(path_)); }

  bsl_test::TempDir dir_;
  std::string path_;
  std::vector<int> touched_;
};

TEST_F(BslLogFile, LevelPerIdOverridesTheDefaultUntilCleared) {
  EXPECT_EQ(3, log().GetLogLevel(kModule));
  EXPECT_EQ(3, log().GetLogLevel(kCapture));

  set_level(kModule, 6);
  set_level(kCapture, 7);
  set_level(-5, 1);
  EXPECT_EQ(6, log().GetLogLevel(kModule));
  EXPECT_EQ(7, log().GetLogLevel(kCapture));
  EXPECT_EQ(1, log().GetLogLevel(-5));
  EXPECT_EQ(3, log().GetLogLevel(555));

  // A later setting replaces the earlier one; levels are clamped to 0..7.
  set_level(kModule, 2);
  EXPECT_EQ(2, log().GetLogLevel(kModule));
  set_level(kModule, 99);
  EXPECT_EQ(7, log().GetLogLevel(kModule));
  set_level(kModule, -4);
  EXPECT_EQ(0, log().GetLogLevel(kModule));

  // The default moves ids without a level of their own, not the others.
  log().SetDefaultLogLevel(5);
  EXPECT_EQ(5, log().GetLogLevel(555));
  EXPECT_EQ(7, log().GetLogLevel(kCapture));

  log().ClearLogLevel(kCapture);
  EXPECT_EQ(5, log().GetLogLevel(kCapture));
  set_level(kCapture, 4);  // a cleared id can be set again
  EXPECT_EQ(4, log().GetLogLevel(kCapture));
}

// The levels per id live in a fixed table: a cleared id gives its room to
// the next one (a long-running service sets and clears many), and an id
// that finds no room is warned about instead of being dropped in silence.
TEST_F(BslLogFile, ClearedLevelsGiveTheirRoomAndAFullTableIsWarnedAbout) {
  for (int i = 0; i < 300; ++i) {
    log().SetLogLevel(100000 + i, 6);
    ASSERT_EQ(6, log().GetLogLevel(100000 + i)) << "id " << i << " of a run of set and cleared ids";
    log().ClearLogLevel(100000 + i);
  }
  int refused = -1;
  for (int i = 0; i <= 200 && refused < 0; ++i) {
    set_level(200000 + i, 6);
    if (log().GetLogLevel(200000 + i) != 6) refused = 200000 + i;
  }
  ASSERT_GE(refused, 0) << "the table has a bound";
  EXPECT_EQ(3, log().GetLogLevel(refused)) << "the default applies";
  const std::string text = bsl_test::read_all(path_);
  EXPECT_NE(std::string::npos, text.find("no room for a log level of id " + std::to_string(refused))) << text;
}

TEST_F(BslLogFile, StoreParamsFollowsTheLevelOfTheModule) {
  set_level(kModule, 6);
  struct Case {
    int level, module;
    bool written;
  } cases[] = {
      {6, kModule, true}, {7, kModule, false}, {1, kModule, true},
      {3, 555, true},     {4, 555, false},
  };
  for (const Case& c : cases) {
    bool stored = log().StoreParams("src/Bsl/test", "Fn", 1, c.level, c.module, 1);
    EXPECT_EQ(c.written, stored) << "level " << c.level << " module " << c.module;
    if (stored) log().Log("level %d module %d", c.level, c.module);
  }
  // Clearing the only high level lowers the fast refusal too.
  log().ClearLogLevel(kModule);
  EXPECT_FALSE(log().StoreParams("src/Bsl/test", "Fn", 1, 6, kModule, 1));

  std::vector<std::string> got = lines();
  ASSERT_EQ(3u, got.size());
  EXPECT_NE(std::string::npos, got[0].find("level 6 module 554"));
  EXPECT_NE(std::string::npos, got[1].find("level 1 module 554"));
  EXPECT_NE(std::string::npos, got[2].find("level 3 module 555"));
}

TEST_F(BslLogFile, EnvironmentLevelsAreReadOnReload) {
  touched_ = {kModule, kCapture, 12345, 77};
  {
    bsl_test::ScopedEnv def("CONN_LOG_LEVEL", "4");
    bsl_test::ScopedEnv per("CONN_LOG_LEVELS", "554=7, 7480000:6;12345=2,junk,77=");
    log().ReloadConfiguration();
  }
  EXPECT_EQ(4, log().GetDefaultLogLevel());
  EXPECT_EQ(7, log().GetLogLevel(kModule));
  EXPECT_EQ(6, log().GetLogLevel(kCapture));
  EXPECT_EQ(2, log().GetLogLevel(12345));
  // "77=" has no level: warned about, and 77 keeps the default.
  EXPECT_EQ(4, log().GetLogLevel(77));
  EXPECT_EQ(4, log().GetLogLevel(555));

  // Without the variables a reload keeps what is configured.
  bsl_test::ScopedEnv noDef("CONN_LOG_LEVEL", nullptr);
  bsl_test::ScopedEnv noPer("CONN_LOG_LEVELS", nullptr);
  log().ReloadConfiguration();
  EXPECT_EQ(7, log().GetLogLevel(kModule));
}

// Ids and levels out of range are refused with a warning, never wrapped
// onto another id or clamped into a level nobody asked for.
TEST_F(BslLogFile, OutOfRangeIdsAndLevelsInTheEnvironmentAreRefused) {
  touched_ = {kModule, 12345};
  set_level(kModule, 4);
  {
    bsl_test::ScopedEnv per("CONN_LOG_LEVELS", "4294967850=1,-4294966742=2,99999999999999999999=3,12345=8,12345=-1");
    bsl_test::ScopedEnv def("CONN_LOG_LEVEL", "9");
    log().ReloadConfiguration();
  }
  EXPECT_EQ(4, log().GetLogLevel(kModule)) << "2^32 + 554 is not 554";
  EXPECT_EQ(3, log().GetLogLevel(12345));
  EXPECT_EQ(3, log().GetDefaultLogLevel());
  std::string text = bsl_test::read_all(path_);
  for (const char* item : {"4294967850=1", "-4294966742=2", "99999999999999999999=3", "12345=8", "12345=-1"})
    EXPECT_NE(std::string::npos, text.find(std::string("CONN_LOG_LEVELS: \"") + item + "\" is not ID=LEVEL")) << item;
  EXPECT_NE(std::string::npos, text.find("CONN_LOG_LEVEL: \"9\" is not a log level (0 to 7)")) << text;
}

TEST_F(BslLogFile, MessageLandsInTheFileWithItsOrigin) {
  errno = 0;
  BSL_LOG("/build/tree/src/Bsl/Bsl_Example", "Bsl_Example::Run", 2, kModule, "hello %d %s\n", 42, "world");
  std::vector<std::string> got = lines();
  ASSERT_EQ(1u, got.size());  // the trailing newline does not make an empty line
  const std::string& line = got[0];
  EXPECT_NE(std::string::npos, line.find(" L2 554 "));
  EXPECT_NE(std::string::npos, line.find("src/Bsl/Bsl_Example Bsl_Example::Run:"));
  EXPECT_EQ(std::string::npos, line.find("/build/tree"));
  EXPECT_NE(std::string::npos, line.find("[" + std::to_string(Bsl_System::GetThreadId()) + "]"));
  EXPECT_EQ(line.size() - 14, line.find("hello 42 world"));
}

TEST_F(BslLogFile, LongMessageIsWrittenWhole) {
  std::string big(5000, 'x');
  big += "END";
  BSL_LOG("src/Bsl/test", "Big", 1, kModule, "<%s>", big.c_str());
  std::vector<std::string> got = lines();
  ASSERT_EQ(1u, got.size());
  EXPECT_NE(std::string::npos, got[0].find("<" + big + ">"));
}

TEST_F(BslLogFile, ErrorTextsFollowTheMessage) {
  errno = ENOENT;
  if (log().StoreParams("src/Bsl/test", "Open", 1, 3, kModule, 1)) log().OSLog("open %s\n", "/nowhere");
  if (log().StoreParams("src/Bsl/test", "Bind", 1, 3, kModule, 1)) log().OSErrLog(EACCES, "bind");
  std::vector<std::string> got = lines();
  ASSERT_EQ(2u, got.size());
  EXPECT_NE(std::string::npos,
            got[0].find("open /nowhere: " + Bsl_System::GetErrorMessage(ENOENT).str() + " (2)"));
  EXPECT_NE(std::string::npos,
            got[1].find("bind: " + Bsl_System::GetErrorMessage(EACCES).str() + " (" + std::to_string(EACCES) + ")"));
}

TEST_F(BslLogFile, FailedRedirectKeepsTheCurrentFile) {
  EXPECT_FALSE(log().SetOutputFile(dir_.file("missing/dir/log.txt").c_str()));
  BSL_LOG("src/Bsl/test", "Fn", 1, kModule, "still here");
  std::vector<std::string> got = lines();
  ASSERT_EQ(1u, got.size());
  EXPECT_NE(std::string::npos, got[0].find("still here"));

  // A second file is appended to, not truncated.
  std::string other = dir_.file("other.txt");
  bsl_test::write_all(other, "earlier\n");
  ASSERT_EQ(0, chmod(other.c_str(), 0600));   // a log file others can read is refused
  ASSERT_TRUE(log().SetOutputFile(other.c_str()));
  BSL_LOG("src/Bsl/test", "Fn", 1, kModule, "later");
  std::vector<std::string> second = bsl_test::lines_of(bsl_test::read_all(other));
  ASSERT_EQ(2u, second.size());
  EXPECT_EQ("earlier", second[0]);
  EXPECT_NE(std::string::npos, second[1].find("later"));
}

const char* logging_argument(const char* text) {
  BSL_LOG("src/Bsl/inner", "InnerFn", 2, kModule, "inner says %s", text);
  return text;
}

TEST_F(BslLogFile, ArgumentThatLogsKeepsTheOuterMessage) {
  BSL_LOG("src/Bsl/outer", "OuterFn", 1, kModule, "outer %s and %s", logging_argument("a"),
          logging_argument("b"));
  // An argument whose own message is filtered out disturbs nothing either.
  log().SetDefaultLogLevel(1);
  BSL_LOG("src/Bsl/outer", "QuietOuter", 1, kModule, "second %s", logging_argument("c"));

  std::vector<std::string> got = lines();
  ASSERT_EQ(4u, got.size());
  int inner = 0;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NE(std::string::npos, got[i].find(" L2 554 src/Bsl/inner InnerFn:")) << got[i];
    inner += got[i].find("inner says ") != std::string::npos;
  }
  EXPECT_EQ(2, inner);
  EXPECT_NE(std::string::npos, got[2].find(" L1 554 src/Bsl/outer OuterFn:")) << got[2];
  EXPECT_NE(std::string::npos, got[2].find("outer a and b")) << got[2];
  EXPECT_NE(std::string::npos, got[3].find(" L1 554 src/Bsl/outer QuietOuter:")) << got[3];
  EXPECT_NE(std::string::npos, got[3].find("second c")) << got[3];
}

TEST_F(BslLogFile, ConcurrentThreadsNeverMixTheirLines) {
  const int kThreads = 4, kMessages = 400;
  static const char* functions[kThreads] = {"Worker0", "Worker1", "Worker2", "Worker3"};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string pad(300, static_cast<char>('a' + t));
      for (int i = 0; i < kMessages; ++i) {
        // The parameters of one thread must not reach another's Log call.
        if (Bsl_LogFile::Instance().StoreParams("src/Bsl/worker", functions[t], t, 3, kModule, 1)) {
          std::this_thread::yield();
          Bsl_LogFile::Instance().Log("T%d #%d %s|", t, i, pad.c_str());
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  std::regex shape(R"(^\S+ \S+ \[\d+\] L3 554 src/Bsl/worker Worker(\d):(\d) T(\d) #(\d+) ([a-z]+)\|$)");
  std::vector<std::string> got = lines();
  ASSERT_EQ(static_cast<size_t>(kThreads * kMessages), got.size());
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : got) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    int t = std::stoi(m[3]);
    ASSERT_EQ(m[1], m[3]) << line;
    ASSERT_EQ(m[2], m[3]) << line;
    ASSERT_EQ(std::string(300, static_cast<char>('a' + t)), m[5].str()) << line;
    ASSERT_EQ(next[t]++, std::stoi(m[4])) << line;
  }
}

// Services that fork share their log file: each line is one write to the
// file, so long lines of two processes never interleave.
TEST_F(BslLogFile, ProcessesSharingTheFileNeverTearALine) {
  const int kLines = 150;
  const size_t kPad = 9000;   // longer than a stdio buffer
  auto write_lines = [&](char c) {
    std::string pad(kPad, c);
    for (int i = 0; i < kLines; ++i) BSL_LOG("src/Bsl/test", "Fork", 1, kModule, "%c%d %s|", c, i, pad.c_str());
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    write_lines('c');
    _exit(0);
  }
  write_lines('p');
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> got = lines();
  ASSERT_EQ(static_cast<size_t>(2 * kLines), got.size());
  std::regex head(R"(^\S+ \S+ \[\d+\] L1 554 src/Bsl/test Fork:\d+ ([cp])\d+$)");
  for (const std::string& line : got) {
    size_t pad = line.rfind(' ');
    ASSERT_NE(std::string::npos, pad) << line.substr(0, 200);
    std::smatch m;
    const std::string start = line.substr(0, pad);
    ASSERT_TRUE(std::regex_match(start, m, head)) << line.substr(0, 200);
    ASSERT_EQ(std::string(kPad, m[1].str()[0]) + "|", line.substr(pad + 1)) << line.substr(0, 200);
  }
}

// A log may hold patients' data and lives for months in a directory others
// may write to: nothing planted at its name redirects it, a refusal leaves
// the log where it was, and nobody else reads it (an old log others could
// read is made private).
TEST_F(BslLogFile, PlantedFilesAreRefusedAndAnExposedOneIsMadePrivate) {
  const std::string target = dir_.file("elsewhere.txt");
  bsl_test::write_all(target, "precious\n");
  ASSERT_EQ(0, chmod(target.c_str(), 0600));
  const std::string link = dir_.file("link.log");
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  const std::string open = dir_.file("open.log");
  bsl_test::write_all(open, "old\n");
  ASSERT_EQ(0, chmod(open.c_str(), 0644));
  const std::string hard = dir_.file("hard.log");
  ASSERT_EQ(0, ::link(target.c_str(), hard.c_str()));
  struct Case {
    std::string path, why;
  } cases[] = {
      {link, "is a symbolic link, which is not followed: refused"},
      {hard, "has other names (hard links): refused"},
      {dir_.path(), "cannot open"},
      {dir_.file("missing/dir/log.txt"), "cannot open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string why;
    EXPECT_FALSE(log().SetOutputFile(c.path.c_str(), why));
    EXPECT_NE(std::string::npos, why.find(c.path)) << why;
    EXPECT_NE(std::string::npos, why.find(c.why)) << why;
    BSL_LOG("src/Bsl/test", "Fn", 1, kModule, "after %s", c.path.c_str());
  }
  EXPECT_EQ("precious\n", bsl_test::read_all(target));
  ASSERT_EQ(std::size(cases), lines().size()) << "every message reached the log in use";

  // A log of this user that others could read (made before logs were
  // private) is made private and written on, with a line that says so.
  ASSERT_TRUE(log().SetOutputFile(open.c_str()));
  BSL_LOG("src/Bsl/test", "Fn", 1, kModule, "on the old log");
  struct stat was;
  ASSERT_EQ(0, stat(open.c_str(), &was));
  EXPECT_EQ(0600u, was.st_mode & 0777);
  std::vector<std::string> kept = bsl_test::lines_of(bsl_test::read_all(open));
  ASSERT_EQ(3u, kept.size());
  EXPECT_EQ("old", kept[0]);
  EXPECT_NE(std::string::npos, kept[1].find(open + " could be reached by other users (mode 644): it is 0600 now"))
      << kept[1];
  EXPECT_NE(std::string::npos, kept[2].find("on the old log"));

  // A new log is private; a device that keeps nothing is taken as it is.
  const std::string fresh = dir_.file("fresh.log");
  mode_t old = umask(0);
  bool made = log().SetOutputFile(fresh.c_str());
  umask(old);
  ASSERT_TRUE(made);
  BSL_LOG("src/Bsl/test", "Fn", 1, kModule, "private");
  struct stat st;
  ASSERT_EQ(0, stat(fresh.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_NE(std::string::npos, bsl_test::read_all(fresh).find("private"));
  EXPECT_TRUE(log().SetOutputFile("/dev/null"));
  BSL_LOG("src/Bsl/test", "Fn", 1, kModule, "gone");
  EXPECT_TRUE(log().SetOutputFile("/dev/stdout")) << "the process's own output, though its name is a link";
}

// Text from a peer or a settings file can hold line ends and terminal
// escape sequences: it stays on its own line and reaches no terminal raw.
TEST_F(BslLogFile, ControlBytesAreWrittenEscapedOnOneLine) {
  struct Case {
    std::string text, written;
  } cases[] = {
      {"peer\n2026-01-01 00:00:00.000 [1] L1 554 forged", "peer\\n2026-01-01 00:00:00.000 [1] L1 554 forged"},
      {"\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
      {"cr\rover", "cr\\rover"},
      {std::string("nul\0byte", 8).substr(0, 3) + "\x7f" + "\x01", "nul\\x7f\\x01"},
      {"tab\tand caf\xc3\xa9 stay", "tab\tand caf\xc3\xa9 stay"},
      {"c1 \xc2\x9b" "31m and \xc2\xa0", "c1 \\u009b31m and \xc2\xa0"},
  };
  for (const Case& c : cases) BSL_LOG("src/Bsl/test", "Peer", 1, kModule, "<%s>", c.text.c_str());
  std::vector<std::string> got = lines();
  ASSERT_EQ(std::size(cases), got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].size() - cases[i].written.size() - 2, got[i].find("<" + cases[i].written + ">")) << got[i];
  }
}

// A disk that fills up cuts a line short and loses messages: the log goes
// on once there is room, the next line starts on a line of its own, and it
// says how many messages were lost.
TEST_F(BslLogFile, FullDiskLosesMessagesButNoLaterLine) {
  BSL_LOG("src/Bsl/test", "Fn", 1, kModule, "before");
  const off_t before = static_cast<off_t>(bsl_test::read_all(path_).size());
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  struct sigaction ignore{}, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  struct rlimit small = saved;
  small.rlim_cur = static_cast<rlim_t>(before + 40);   // room for part of one more line
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  for (int i = 0; i < 3; ++i) BSL_LOG("src/Bsl/test", "Fn", 1, kModule, "lost %d", i);
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  BSL_LOG("src/Bsl/test", "Fn", 1, kModule, "after");

  std::vector<std::string> got = lines();
  ASSERT_EQ(4u, got.size()) << bsl_test::read_all(path_);
  EXPECT_NE(std::string::npos, got[0].find("before"));
  EXPECT_EQ(std::string::npos, got[1].find("lost 0")) << "the piece of the cut line: " << got[1];
  EXPECT_NE(std::string::npos, got[2].find("log: 3 earlier messages were not written (" +
                                           Bsl_System::GetErrorMessage(EFBIG).str() + ")"))
      << got[2];
  EXPECT_EQ(got[3].size() - 5, got[3].find("after")) << got[3];
}

// A log reader that went away (standard error on a closed pipe) does not
// end the process; the message is lost, nothing else.
TEST_F(BslLogFile, ClosedPipeOnStandardErrorDoesNotEndTheProcess) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGPIPE, SIG_DFL);
    int p[2];
    if (pipe(p) != 0) _exit(3);
    close(p[0]);
    dup2(p[1], 2);
    if (!log().SetOutputFile(nullptr)) _exit(4);
    BSL_LOG("src/Bsl/test", "Fn", 1, kModule, "nobody reads this");
    BSL_LOG("src/Bsl/test", "Fn", 1, kModule, "nor this");
    // Reaching here with SIGPIPE at its default action: no signal was left
    // pending for the restored mask to deliver.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (WIFEXITED(status)) {
    EXPECT_EQ(0, WEXITSTATUS(status));
  }
}

TEST(BslLegend, EachTextIsRegisteredOnce) {
  Bsl_Legend* legend = Bsl_Legend::GetInstance();
  ASSERT_EQ(legend, Bsl_Legend::GetInstance());
  // The legend is process-wide: a text of its own for every run of the test.
  static int run = 0;
  const std::string text = "BslLegend-test-text-" + std::to_string(++run);
  EXPECT_FALSE(legend->IsRegistered(text.c_str()));
  EXPECT_TRUE(legend->Register(text.c_str()));
  EXPECT_FALSE(legend->Register(text.c_str()));
  EXPECT_TRUE(legend->IsRegistered(text.c_str()));
  EXPECT_FALSE(legend->Register(""));
  EXPECT_FALSE(legend->Register(nullptr));
  EXPECT_FALSE(legend->IsRegistered(nullptr));
}

}  // namespace
