#include "Bsl/Bsl_Settings.h"

#include <cstdlib>
#include <fstream>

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
  init_ = false;
  if (!path) return false;
  std::ifstream in(path);
  if (!in) return false;
  std::string line, section;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      size_t close = t.find(']');
      section = trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      continue;
    }
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(t.substr(0, eq));
    std::string value = trim(t.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (key.empty()) continue;
    values_[key] = value;
    if (!section.empty()) values_[section + "." + key] = value;
  }
  init_ = true;
  return true;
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

Bsl_GeneralSettingsINI::Bsl_GeneralSettingsINI() { Load(Path().c_str()); }

std::string Bsl_CfgINI::Path() { return env_or("CONN_CONFIG_FILE", "/etc/conn/conn.ini"); }

Bsl_CfgINI::Bsl_CfgINI() { Load(Path().c_str()); }

Bsl_CfgINI* Bsl_CfgINI::Instance() {
  static Bsl_CfgINI* instance = new Bsl_CfgINI();
  return instance;
}

bool Bsl_CfgINI::Reload() { return Load(Path().c_str()); }
