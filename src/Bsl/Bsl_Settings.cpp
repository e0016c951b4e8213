#include "Bsl/Bsl_Settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

namespace {

// Bounds on what a hand-edited settings file can cost: a file this large is
// not a settings file (a log or an image named by mistake), a line this long
// is no setting, and a file full of faults reports its first few.
const size_t kMaxFileBytes = 1 << 20;
const size_t kMaxLineBytes = 4096;
const size_t kMaxWarnings = 20;
const size_t kQuoted = 80;

// A faulty line as quoted in a warning: at most kQuoted bytes of it.
std::string quoted(const std::string& line) {
  return line.size() <= kQuoted ? line : line.substr(0, kQuoted) + "...";
}

// The whole file, when it is a regular file of at most kMaxFileBytes; else
// false with the reason. Opened without blocking: a pipe or a device at the
// path would otherwise hold the process at its start.
bool read_settings_file(const std::string& path, std::string& text, std::string& why, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    why = std::string("cannot be read: ") + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    why = "is not a regular file: not read, the defaults are used";
    return false;
  }
  if (static_cast<unsigned long long>(st.st_size) > kMaxFileBytes) {
    ::close(fd);
    why = "is larger than " + std::to_string(kMaxFileBytes) + " bytes: not read, the defaults are used";
    return false;
  }
  text.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::string("cannot be read: ") + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxFileBytes) {   // grew while being read
      why = "is larger than " + std::to_string(kMaxFileBytes) + " bytes: not read, the defaults are used";
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

}  // namespace

bool Bsl_INI::Load(const char* path) {
  std::lock_guard<std::mutex> g(m_);
  values_.clear();
  lines_.clear();
  warnings_.clear();
  init_.store(false, std::memory_order_release);
  path_ = path ? path : "";
  if (!path) return false;
  std::string text, why;
  bool missing = false;
  if (!read_settings_file(path_, text, why, missing)) {
    // A missing file means defaults, as documented; anything else that
    // stops the file from being read is named.
    if (!missing) warnings_.push_back(path_ + ": " + why);
    return false;
  }
  // A byte-order mark, as some editors write at the start of a text file.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  std::string section;
  std::map<std::string, int> setAt;   // the line that set each key as written in its section
  size_t faults = 0;
  int number = 0;
  auto warn = [&](const std::string& what) {
    if (++faults <= kMaxWarnings) warnings_.push_back(path_ + ":" + std::to_string(number) + ": " + what);
  };
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    at = nl + 1;
    ++number;
    if (line.size() > kMaxLineBytes) {
      warn("a line longer than " + std::to_string(kMaxLineBytes) + " bytes, ignored");
      continue;
    }
    if (line.find('\0') != std::string::npos) {
      warn("not text (a NUL byte), ignored");
      continue;
    }
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      size_t close = t.find(']');
      if (close == std::string::npos || !trim(t.substr(close + 1)).empty()) {
        warn("not a section header, ignored: " + quoted(t));
        continue;
      }
      section = trim(t.substr(1, close - 1));
      continue;
    }
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      warn("not a setting (no '='), ignored: " + quoted(t));
      continue;
    }
    std::string key = trim(t.substr(0, eq));
    std::string value = trim(t.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (key.empty()) {
      warn("a setting without a key, ignored: " + quoted(t));
      continue;
    }
    // An unknown key is kept (a caller may read a key of its own), but a
    // misspelt setting shows.
    if (!known_.empty() && std::find(known_.begin(), known_.end(), key) == known_.end())
      warn("unknown setting \"" + quoted(key) + "\"");
    // The same key twice in one section: the later line wins, and the
    // earlier one, perhaps the one the operator edited, shows.
    const std::string full = section.empty() ? key : section + "." + key;
    auto earlier = setAt.find(full);
    if (earlier != setAt.end())
      warn("\"" + quoted(full) + "\" is set again; this line wins over line " + std::to_string(earlier->second));
    setAt[full] = number;
    values_[key] = value;
    lines_[key] = number;
    if (!section.empty()) {
      values_[section + "." + key] = value;
      lines_[section + "." + key] = number;
    }
  }
  if (faults > kMaxWarnings)
    warnings_.push_back(path_ + ": " + std::to_string(faults - kMaxWarnings) + " more faulty lines not shown");
  init_.store(true, std::memory_order_release);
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
