/*
 * Checks how settings files are found, parsed, overridden in memory, refused and reloaded, and
 * which warnings they give. The fixture writes the same sample file to a temporary directory
 * before each test, and many tests then overwrite it or point an environment variable at it.
 * Warnings are compared as whole lists, so their order, wording and line numbers all count. The
 * object behind Bsl_CfgINI::Instance() outlives a single test, so a test that uses it has to call
 * Reload before it can rely on a value.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Bsl/Bsl_Settings.h"
#include "BslTestUtil.h"

namespace {

const char* kIni =
    "# comment\n"
    "; another comment\n"
    "top = 1\n"
    "  spaced   =   padded value  \r\n"
    "quoted = \"with spaces \"\n"
    "url = host=a;port=b\n"
    "no equals sign here\n"
    " = no key\n"
    "empty =\n"
    "[ net ]\n"
    "port = 14002\n"
    "top = 2\n"
    "[log]\n"
    "port = 9\n";

// gtest makes a new fixture object for each test, so a test may rewrite the file at path_ without
// affecting the next one.
class BslSettings : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_.file("settings.ini");
    bsl_test::write_all(path_, kIni);
  }
  bsl_test::TempDir dir_;
  std::string path_;
};

TEST_F(BslSettings, ParsesKeysSectionsAndValues) {
  Bsl_INI ini(path_.c_str());
  ASSERT_TRUE(ini.IsInit());
  // A key inside a section answers to its full name and to its bare name. So "port" gives 9 from
  // [log], the last section to set it, while "net.port" keeps 14002. Only the first '=' splits a
  // line, a ';' inside a value starts no comment, and quotes keep the trailing blank that trimming
  // would remove.
  struct Case {
    const char* key;
    const char* value;  // null: absent
  } cases[] = {
      {"spaced", "padded value"}, {"quoted", "with spaces "}, {"url", "host=a;port=b"},
      {"empty", ""},              {"net.port", "14002"},      {"log.port", "9"},
      {"net.top", "2"},           {"top", "2"},               {"port", "9"},   // later lines win
      {"# comment", nullptr},     {"no equals sign here", nullptr}, {"", nullptr},
      {"net", nullptr},           {"log.top", nullptr},
  };
  for (const Case& c : cases) {
    // The preset text shows that a failed lookup leaves the output alone. It also separates an
    // absent key from "empty", which is found and has an empty value.
    RWCString v("untouched");
    bool found = ini.GetValue(c.key, v);
    EXPECT_EQ(c.value != nullptr, found) << c.key;
    EXPECT_EQ(RWCString(c.value ? c.value : "untouched"), v) << c.key;
    EXPECT_EQ(RWCString(c.value ? c.value : "fallback"), ini.GetValue(c.key, "fallback")) << c.key;
  }
  RWCString v;
  EXPECT_FALSE(ini.GetValue(nullptr, v));
}

TEST_F(BslSettings, MissingFileMeansDefaults) {
  Bsl_INI ini(dir_.file("absent.ini").c_str());
  EXPECT_FALSE(ini.IsInit());
  EXPECT_EQ(RWCString("7"), ini.GetValue("top", "7"));

  // Loading another file forgets the earlier one.
  Bsl_INI reloaded(path_.c_str());
  ASSERT_TRUE(reloaded.IsInit());
  // A failed load must not leave the old values behind: "top" falls back to the caller's default
  // afterwards.
  EXPECT_FALSE(reloaded.Load(dir_.file("absent.ini").c_str()));
  EXPECT_FALSE(reloaded.IsInit());
  EXPECT_EQ(RWCString("none"), reloaded.GetValue("top", "none"));
  EXPECT_FALSE(reloaded.Load(nullptr));
}

TEST_F(BslSettings, SetValueOverridesInMemory) {
  Bsl_INI ini(path_.c_str());
  ini.SetValue("spaced", "3");
  // A null value is stored as empty text, so the key exists from then on and the lookup succeeds.
  ini.SetValue("fresh", nullptr);
  EXPECT_EQ(RWCString("3"), ini.GetValue("spaced", ""));
  RWCString v("x");
  EXPECT_TRUE(ini.GetValue("fresh", v));
  EXPECT_EQ(RWCString(""), v);
  EXPECT_EQ(RWCString("padded value"), Bsl_INI(path_.c_str()).GetValue("spaced", "")) << "the file was changed";
}

TEST_F(BslSettings, GeneralSettingsFileComesFromTheEnvironment) {
  {
    bsl_test::ScopedEnv env("CONN_GENERAL_SETTINGS", path_.c_str());
    EXPECT_EQ(path_, Bsl_GeneralSettingsINI::Path());
    Bsl_GeneralSettingsINI general;
    EXPECT_TRUE(general.IsInit());
    EXPECT_EQ(RWCString("14002"), general.GetValue("net.port", ""));
  }
  {
    // An empty variable counts as not set, so the built-in path applies.
    bsl_test::ScopedEnv env("CONN_GENERAL_SETTINGS", "");
    EXPECT_EQ("/etc/conn/general_settings.ini", Bsl_GeneralSettingsINI::Path());
  }
  bsl_test::ScopedEnv env("CONN_GENERAL_SETTINGS", dir_.file("absent.ini").c_str());
  Bsl_GeneralSettingsINI missing;
  EXPECT_FALSE(missing.IsInit());
}

TEST_F(BslSettings, ConfigurationReloadsFromTheEnvironment) {
  Bsl_CfgINI* cfg = Bsl_CfgINI::Instance();
  ASSERT_EQ(cfg, Bsl_CfgINI::Instance());
  {
    bsl_test::ScopedEnv env("CONN_CONFIG_FILE", path_.c_str());
    EXPECT_EQ(path_, Bsl_CfgINI::Path());
    ASSERT_TRUE(cfg->Reload());
    EXPECT_EQ(RWCString("9"), cfg->GetValue("log.port", ""));

    // The same path now holds other text; after Reload the new port must replace the 9 read
    // before.
    bsl_test::write_all(path_, "[log]\nport = 10\n");
    ASSERT_TRUE(cfg->Reload());
    EXPECT_EQ(RWCString("10"), cfg->GetValue("log.port", ""));
  }
  bsl_test::ScopedEnv env("CONN_CONFIG_FILE", nullptr);
  EXPECT_EQ("/etc/conn/conn.ini", Bsl_CfgINI::Path());
  bsl_test::ScopedEnv gone("CONN_CONFIG_FILE", dir_.file("absent.ini").c_str());
  EXPECT_FALSE(cfg->Reload());
  // The failed reload has dropped the 10 loaded above, so the default comes back.
  EXPECT_EQ(RWCString("d"), cfg->GetValue("log.port", "d"));
}

// Each faulty line gives one warning naming the file and the line; the
// good lines around it still count.
TEST_F(BslSettings, FaultyLinesAndUnknownKeysAreWarnedAboutByLine) {
  Bsl_INI any(path_.c_str());
  EXPECT_EQ((std::vector<std::string>{path_ + ":7: not a setting (no '='), ignored: no equals sign here",
                                      path_ + ":8: a setting without a key, ignored: = no key"}),
            any.GetWarnings());
  // Where names the line that won, so 12 and not 3 for "top"; for an absent key it gives the path
  // without a line.
  EXPECT_EQ(path_ + ":12", any.Where("top"));
  EXPECT_EQ(path_ + ":11", any.Where("net.port"));
  EXPECT_EQ(path_, any.Where("absent"));

  bsl_test::write_all(path_, "log_level = 4\n[broken\nlog_levle = 5\nmin_ssl_version = TLSv1.2\n");
  bsl_test::ScopedEnv env("CONN_GENERAL_SETTINGS", path_.c_str());
  Bsl_GeneralSettingsINI general;
  EXPECT_EQ((std::vector<std::string>{path_ + ":2: not a section header, ignored: [broken",
                                      path_ + ":3: unknown setting \"log_levle\""}),
            general.GetWarnings());
  EXPECT_EQ(RWCString("4"), general.GetValue("log_level", ""));
  EXPECT_EQ(RWCString("TLSv1.2"), general.GetValue("min_ssl_version", ""));
  EXPECT_EQ(RWCString("5"), general.GetValue("log_levle", "")) << "kept: a caller may read keys of its own";
  // A warning is logged once per process, however often the file is read.
  EXPECT_FALSE(Bsl_INI::AlreadyWarned("a text never warned before"));
  EXPECT_TRUE(Bsl_INI::AlreadyWarned("a text never warned before"));
}

// Files as a careless operator leaves them: every good line still counts,
// every fault names the file and the line, and nothing unbounded is kept.
TEST_F(BslSettings, HandEditedFilesKeepTheirGoodLines) {
  struct Case {
    const char* name;
    // A std::string, because the binary case holds a NUL that would end a C text. Its length is
    // given by hand: 9 + 8 + 10 bytes for the three lines make 27, and an edit to the literal must
    // change that number.
    std::string text;
    // A null value means that the key must be absent. The line that is too long is such a case: it
    // is dropped whole, not cut to 4096 bytes.
    std::vector<std::pair<const char*, const char*>> values;
    std::vector<std::string> warnings;   // after "FILE"
  } cases[] = {
      {"crlf, a mark, no final newline", "\xEF\xBB\xBFlog_level = 5\r\n[net]\r\nport = 7", {{"log_level", "5"}, {"net.port", "7"}}, {}},
      {"a key twice", "a = 1\nb = 2\n\na = 3\n[s]\na = 4\n", {{"a", "4"}, {"s.a", "4"}, {"b", "2"}},
       {":4: \"a\" is set again; this line wins over line 1"}},
      {"binary", std::string("good = 1\n\x89PNG\x1a\x00\x01\n\x1b[2Jx = y\n", 27),
       {{"good", "1"}, {"\x1b[2Jx", "y"}}, {":2: not text (a NUL byte), ignored"}},
      {"an over-long line", "k = " + std::string(5000, 'v') + "\nafter = 1\n", {{"after", "1"}, {"k", nullptr}},
       {":1: a line longer than 4096 bytes, ignored"}},
      {"a long fault is quoted short", std::string(200, 'z') + "\n", {},
       {":1: not a setting (no '='), ignored: " + std::string(80, 'z') + "..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bsl_test::write_all(path_, c.text);
    Bsl_INI ini(path_.c_str());
    EXPECT_TRUE(ini.IsInit());
    for (const auto& kv : c.values) {
      RWCString v("absent");
      EXPECT_EQ(kv.second != nullptr, ini.GetValue(kv.first, v)) << kv.first;
      if (kv.second) {
        EXPECT_EQ(RWCString(kv.second), v) << kv.first;
      }
    }
    std::vector<std::string> expected;
    // The temporary path is known only at run time, so it is put in front here.
    for (const std::string& w : c.warnings) expected.push_back(path_ + w);
    EXPECT_EQ(expected, ini.GetWarnings());
  }

  // A file of faults reports its first twenty and the count of the rest.
  std::string junk;
  for (int i = 0; i < 5000; ++i) junk += "junk\n";
  bsl_test::write_all(path_, junk + "last = 1\n");
  Bsl_INI many(path_.c_str());
  EXPECT_EQ(RWCString("1"), many.GetValue("last", ""));
  std::vector<std::string> w = many.GetWarnings();
  ASSERT_EQ(21u, w.size());
  EXPECT_EQ(path_ + ":20: not a setting (no '='), ignored: junk", w[19]);
  EXPECT_EQ(path_ + ": 4980 more faulty lines not shown", w[20]);
}

// What is not a settings file is not read, with a warning naming it, and
// the defaults hold; the next file is read as usual. A pipe at the path
// does not hold the process at its start.
TEST_F(BslSettings, WhatIsNoSettingsFileIsNotRead) {
  const std::string fifo = dir_.file("fifo.ini");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string huge = dir_.file("huge.ini");
  // The filler is 2097152 bytes, twice the limit. The valid first line is there to catch partial
  // reading: it would give 7 where the default 3 is expected.
  bsl_test::write_all(huge, "log_level = 7\n" + std::string(2 << 20, '#'));
  const std::string locked = dir_.file("locked.ini");
  bsl_test::write_all(locked, "log_level = 7\n");
  // Mode 0 keeps out every user but root, for whom the case below has no warning and is skipped.
  ASSERT_EQ(0, chmod(locked.c_str(), 0));
  struct Case {
    std::string path, warning;
  } cases[] = {
      {fifo, fifo + ": is not a regular file: not read, the defaults are used"},
      {dir_.path(), dir_.path() + ": is not a regular file: not read, the defaults are used"},
      {"/dev/zero", "/dev/zero: is not a regular file: not read, the defaults are used"},
      {huge, huge + ": is larger than 1048576 bytes: not read, the defaults are used"},
      {locked, geteuid() == 0 ? "" : locked + ": cannot be read: " + std::strerror(EACCES)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.warning.empty()) continue;   // root reads any file
    Bsl_INI ini;
    EXPECT_FALSE(ini.Load(c.path.c_str()));
    EXPECT_FALSE(ini.IsInit());
    EXPECT_EQ(RWCString("3"), ini.GetValue("log_level", "3"));
    EXPECT_EQ(std::vector<std::string>{c.warning}, ini.GetWarnings());
    // The same object is used again, so a refusal must leave nothing that hinders the next load.
    ASSERT_TRUE(ini.Load(path_.c_str()));
    EXPECT_EQ(RWCString("14002"), ini.GetValue("net.port", ""));
  }
}

// The configuration file is read from any thread while another reloads it:
// every reader sees one file's value or the other's, never a torn one.
TEST_F(BslSettings, ReadersAndAReloadRunTogether) {
  const std::string second = dir_.file("second.ini");
  bsl_test::write_all(second, "[log]\nport = 10\n");
  Bsl_CfgINI* cfg = Bsl_CfgINI::Instance();
  std::atomic<bool> stop{false};
  // Counts wrong observations from all three readers, hence atomic.
  std::atomic<int> odd{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        RWCString v = cfg->GetValue("log.port", "absent");
        // "absent" is allowed because the readers may start before the first reload, when the
        // shared object holds whatever an earlier test left.
        if (v != RWCString("9") && v != RWCString("10") && v != RWCString("absent")) ++odd;
        // A loaded file holds the key; a file still loading shows nothing yet.
        if (cfg->IsInit() && cfg->Where("log.port").empty()) ++odd;
        // 21 is the most one file can give: twenty faults and the line with the count of the rest.
        if (cfg->GetWarnings().size() > 21) ++odd;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    // Even rounds load the file with port 9, odd rounds the one with port 10, so the value changes
    // with each reload.
    bsl_test::ScopedEnv env("CONN_CONFIG_FILE", (i % 2 ? second : path_).c_str());
    cfg->Reload();
  }
  // The readers hold references to local variables, so they must be stopped and joined before the
  // test ends and before the count is read.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(0, odd.load());
  bsl_test::ScopedEnv env("CONN_CONFIG_FILE", second.c_str());
  ASSERT_TRUE(cfg->Reload());
  EXPECT_EQ(RWCString("10"), cfg->GetValue("log.port", ""));
}

}  // namespace
