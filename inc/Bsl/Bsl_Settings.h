// Settings files in INI syntax:
//   # comment            ; comment
//   [section]
//   key = value
// A key is looked up as written ("key") and, inside a section, also as
// "section.key". Later lines win.
//
// Bsl_GeneralSettingsINI reads the general settings file named by the
// environment variable CONN_GENERAL_SETTINGS, default
// /etc/conn/general_settings.ini. Bsl_CfgINI::Instance() reads the
// configuration file named by CONN_CONFIG_FILE, default /etc/conn/conn.ini.
// A missing file leaves the settings empty (IsInit() false), so every
// value is its default.
//
// Faults do not stop a load: a line that is neither a comment, a section
// nor "key = value" is ignored; a key that is not one of the file's
// settings (for the two files above) is kept, as a caller may read keys of
// its own. Each gives one warning naming the file and the line, which the
// log writes once per process (LogWarnings).
// The same key twice in one section gives a warning naming both lines (the
// later wins). A file that is not a regular file (a directory, a pipe, a
// device) or is larger than 1 MiB is not read, and a line longer than 4096
// bytes or holding a NUL byte is ignored, each with a warning; a UTF-8
// byte-order mark at the start is skipped. A file with many faults reports
// its first 20 and how many more there were.
// Callers that parse a value warn the same way when it does not parse
// (Where() gives "FILE:LINE" of a key) and use the default.
#ifndef BSL_SETTINGS_H
#define BSL_SETTINGS_H

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Bsl/Bsl_RWTypes.h"

class Bsl_INI {
public:
  Bsl_INI() = default;
  explicit Bsl_INI(const char* path) { Load(path); }
  virtual ~Bsl_INI() = default;

  // Reads the file; false when it cannot be read.
  bool Load(const char* path);
  // Safe while another thread reloads (Bsl_CfgINI is read from any thread).
  bool IsInit() const { return init_.load(std::memory_order_acquire); }
  // The value of `key`, or `defaultValue` when absent.
  RWCString GetValue(const char* key, const char* defaultValue) const;
  // Stores the value of `key` in `value`; false (value untouched) when absent.
  bool GetValue(const char* key, RWCString& value) const;
  // Sets a value in memory (for tests and programs that configure themselves).
  void SetValue(const char* key, const char* value);

  // The file last loaded, and "FILE:LINE" of the line that set `key` (the
  // file alone for a key set in memory or absent).
  const std::string& GetPath() const { return path_; }
  std::string Where(const char* key) const;
  // The warnings of the last load, each "FILE:LINE: what".
  std::vector<std::string> GetWarnings() const;
  // Writes each warning to the process's log (level 3, module 554), each
  // distinct text once per process however often the file is read.
  void LogWarnings() const;
  // true, and nothing logged, when `text` was logged before; else records
  // it. The log file uses it for the warnings it writes itself.
  static bool AlreadyWarned(const std::string& text);

protected:
  // The file's settings (empty: any key); others are kept and warned about.
  void SetKnownKeys(std::vector<std::string> keys) { known_ = std::move(keys); }

  mutable std::mutex m_;
  std::map<std::string, std::string> values_;
  std::map<std::string, int> lines_;
  std::vector<std::string> warnings_;
  std::vector<std::string> known_;
  std::string path_;
  std::atomic<bool> init_{false};
};

class Bsl_GeneralSettingsINI : public Bsl_INI {
public:
  Bsl_GeneralSettingsINI();
  // The path in use: CONN_GENERAL_SETTINGS or the default.
  static std::string Path();
  // The settings of the general settings file; a new one is added here.
  static const std::vector<std::string>& KnownKeys();
};

class Bsl_CfgINI : public Bsl_INI {
public:
  static Bsl_CfgINI* Instance();
  static std::string Path();
  // Re-reads the file (after the environment or the file changed).
  bool Reload();
  // The settings of the configuration file; a new one is added here.
  static const std::vector<std::string>& KnownKeys();

private:
  Bsl_CfgINI();
};

#endif
