#include "Bsl/Bsl_Settings.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

#include "Bsl/Bsl_LogFile.h"

namespace {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}

}  // namespace

bool Bsl_INI::Load(const char* path) {
  std::lock_guard<std::mutex> g(m_);
  values_.clear();
  lines_.clear();
  warnings_.clear();
  init_ = false;
  path_ = path ? path : "";
  if (!path) return false;
  std::ifstream in(path);
  if (!in) return false;
  std::string line, section;
  int number = 0;
  auto warn = [&](const std::string& what) {
    warnings_.push_back(path_ + ":" + std::to_string(number) + ": " + what);
  };
  while (std::getline(in, line)) {
    ++number;
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      size_t close = t.find(']');
      if (close == std::string::npos || !trim(t.substr(close + 1)).empty()) {
        warn("not a section header, ignored: " + t);
        continue;
      }
      section = trim(t.substr(1, close - 1));
      continue;
    }
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      warn("not a setting (no '='), ignored: " + t);
      continue;
    }
    std::string key = trim(t.substr(0, eq));
    std::string value = trim(t.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (key.empty()) {
      warn("a setting without a key, ignored: " + t);
      continue;
    }
    // An unknown key is kept (a caller may read a key of its own), but a
    // misspelt setting shows.
    if (!known_.empty() && std::find(known_.begin(), known_.end(), key) == known_.end())
      warn("unknown setting \"" + key + "\"");
    values_[key] = value;
    lines_[key] = number;
    if (!section.empty()) {
      values_[section + "." + key] = value;
      lines_[section + "." + key] = number;
    }
  }
  init_ = true;
  return true;
}

std::string Bsl_INI::Where(const char* key) const {
  std::lock_guard<std::mutex> g(m_);
  auto it = key ? lines_.find(key) : lines_.end();
  return it == lines_.end() ? path_ : path_ + ":" + std::to_string(it->second);
}

std::vector<std::string> Bsl_INI::GetWarnings() const {
  std::lock_guard<std::mutex> g(m_);
  return warnings_;
}

bool Bsl_INI::AlreadyWarned(const std::string& text) {
  static std::mutex m;
  static std::set<std::string>* seen = new std::set<std::string>();
  std::lock_guard<std::mutex> g(m);
  return !seen->insert(text).second;
}

void Bsl_INI::LogWarnings() const {
  for (const std::string& w : GetWarnings()) {
    if (AlreadyWarned(w)) continue;
    if (Bsl_LogFile::Instance().StoreParams("src/Bsl/Bsl_Settings", "Bsl_INI::Load", __LINE__, 3, 554, 1))
      Bsl_LogFile::Instance().Log("settings: %s", w.c_str());
  }
}

RWCString Bsl_INI::GetValue(const char* key, const char* defaultValue) const {
  RWCString v;
  if (GetValue(key, v)) return v;
  return RWCString(defaultValue);
}

bool Bsl_INI::GetValue(const char* key, RWCString& value) const {
  if (!key) return false;
  std::lock_guard<std::mutex> g(m_);
  auto it = values_.find(key);
  if (it == values_.end()) return false;
  value = RWCString(it->second);
  return true;
}

void Bsl_INI::SetValue(const char* key, const char* value) {
  if (!key) return;
  std::lock_guard<std::mutex> g(m_);
  values_[key] = value ? value : "";
}

std::string Bsl_GeneralSettingsINI::Path() {
  return env_or("CONN_GENERAL_SETTINGS", "/etc/conn/general_settings.ini");
}

const std::vector<std::string>& Bsl_GeneralSettingsINI::KnownKeys() {
  static const std::vector<std::string> keys = {"log_level", "log_levels", "min_ssl_version",
                                                "max_client_ssl_version", "tls_key_log_file"};
  return keys;
}

// The log file reads this file while it is being built, so the warnings
// are written by the log file itself, not from here.
Bsl_GeneralSettingsINI::Bsl_GeneralSettingsINI() {
  SetKnownKeys(KnownKeys());
  Load(Path().c_str());
}

std::string Bsl_CfgINI::Path() { return env_or("CONN_CONFIG_FILE", "/etc/conn/conn.ini"); }

const std::vector<std::string>& Bsl_CfgINI::KnownKeys() {
  static const std::vector<std::string> keys = {"keep_alive_time", "verify_server_certificates"};
  return keys;
}

Bsl_CfgINI::Bsl_CfgINI() {
  SetKnownKeys(KnownKeys());
  Load(Path().c_str());
  LogWarnings();
}

Bsl_CfgINI* Bsl_CfgINI::Instance() {
  static Bsl_CfgINI* instance = new Bsl_CfgINI();
  return instance;
}

bool Bsl_CfgINI::Reload() {
  bool ok = Load(Path().c_str());
  LogWarnings();
  return ok;
}
