// Replays the inputs kept in tests/fuzz/regressions/<target>/ (each one an
// input a fuzz target once failed on) through that target's entry point,
// compiled into the tests. An input that fails again crashes its test
// under the sanitizer build, or trips the target's own checks.
//
// A new finding becomes a regression test by copying the fuzzer's
// artifact file into the target's directory.
#ifndef CONN_FUZZ_REPLAY_H
#define CONN_FUZZ_REPLAY_H

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Bsl/Bsl_LogFile.h"
#include "Conn/Conn_Limits.h"

namespace fuzz_replay {

// The inputs kept for `target`, sorted by name.
inline std::vector<std::string> inputs_of(const char* target) {
  std::string here = __FILE__;
  std::string dir = here.substr(0, here.rfind('/')) + "/regressions/" + target;
  std::vector<std::string> files;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
    ::closedir(d);
  }
  std::sort(files.begin(), files.end());
  return files;
}

inline std::string bytes_of(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The targets quieten the log and lower the maximum element length for
// their process; the tests that share a process get them back.
struct RestoreSettings {
  unsigned long long maxElement = Conn_Limits::GetMaxElementLength();
  int defaultLevel = Bsl_LogFile::Instance().GetDefaultLogLevel();
  ~RestoreSettings() {
    Conn_Limits::SetMaxElementLength(maxElement);
    Bsl_LogFile::Instance().SetDefaultLogLevel(defaultLevel);
    Bsl_LogFile::Instance().ClearLogLevel(554);
  }
};

}  // namespace fuzz_replay

// One test per target: every kept input, and an empty one.
#define CONN_FUZZ_REPLAY_TEST(target, entry)                                                   \
  TEST(FuzzRegressions, target) {                                                              \
    fuzz_replay::RestoreSettings restore;                                                      \
    std::vector<std::string> files = fuzz_replay::inputs_of(#target);                          \
    EXPECT_EQ(0, entry(nullptr, 0));                                                           \
    for (const std::string& f : files) {                                                       \
      SCOPED_TRACE(f);                                                                         \
      std::string bytes = fuzz_replay::bytes_of(f);                                            \
      EXPECT_EQ(0, entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));       \
    }                                                                                          \
  }

#endif
