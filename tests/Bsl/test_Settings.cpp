#include <gtest/gtest.h>

#include <string>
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
  EXPECT_FALSE(reloaded.Load(dir_.file("absent.ini").c_str()));
  EXPECT_FALSE(reloaded.IsInit());
  EXPECT_EQ(RWCString("none"), reloaded.GetValue("top", "none"));
  EXPECT_FALSE(reloaded.Load(nullptr));
}

TEST_F(BslSettings, SetValueOverridesInMemory) {
  Bsl_INI ini(path_.c_str());
  ini.SetValue("spaced", "3");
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

    bsl_test::write_all(path_, "[log]\nport = 10\n");
    ASSERT_TRUE(cfg->Reload());
    EXPECT_EQ(RWCString("10"), cfg->GetValue("log.port", ""));
  }
  bsl_test::ScopedEnv env("CONN_CONFIG_FILE", nullptr);
  EXPECT_EQ("/etc/conn/conn.ini", Bsl_CfgINI::Path());
  bsl_test::ScopedEnv gone("CONN_CONFIG_FILE", dir_.file("absent.ini").c_str());
  EXPECT_FALSE(cfg->Reload());
  EXPECT_EQ(RWCString("d"), cfg->GetValue("log.port", "d"));
}

// Each faulty line gives one warning naming the file and the line; the
// good lines around it still count.
TEST_F(BslSettings, FaultyLinesAndUnknownKeysAreWarnedAboutByLine) {
  Bsl_INI any(path_.c_str());
  EXPECT_EQ((std::vector<std::string>{path_ + ":7: not a setting (no '='), ignored: no equals sign here",
                                      path_ + ":8: a setting without a key, ignored: = no key"}),
            any.GetWarnings());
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

}  // namespace
