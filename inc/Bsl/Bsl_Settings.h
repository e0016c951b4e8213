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
#ifndef BSL_SETTINGS_H
#define BSL_SETTINGS_H

#include <map>
#include <mutex>
#include <string>

#include "Bsl/Bsl_RWTypes.h"

class Bsl_INI {
public:
  Bsl_INI() = default;
  explicit Bsl_INI(const char* path) { Load(path); }
  virtual ~Bsl_INI() = default;

  // Reads the file; false when it cannot be read.
  bool Load(const char* path);
  bool IsInit() const { return init_; }
  // The value of `key`, or `defaultValue` when absent.
  RWCString GetValue(const char* key, const char* defaultValue) const;
  // Stores the value of `key` in `value`; false (value untouched) when absent.
  bool GetValue(const char* key, RWCString& value) const;
  // Sets a value in memory (for tests and programs that configure themselves).
  void SetValue(const char* key, const char* value);

protected:
  mutable std::mutex m_;
  std::map<std::string, std::string> values_;
  bool init_ = false;
};

class Bsl_GeneralSettingsINI : public Bsl_INI {
public:
  Bsl_GeneralSettingsINI();
  // The path in use: CONN_GENERAL_SETTINGS or the default.
  static std::string Path();
};

class Bsl_CfgINI : public Bsl_INI {
public:
  static Bsl_CfgINI* Instance();
  static std::string Path();
  // Re-reads the file (after the environment or the file changed).
  bool Reload();

private:
  Bsl_CfgINI();
};

#endif
