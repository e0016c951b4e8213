#include "Bsl/Bsl_LogFile.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Bsl/Bsl_PrivateFile.h"
#include "Bsl/Bsl_Settings.h"
#include "Bsl/Bsl_System.h"

namespace {

// The parameters stored by StoreParams and not yet taken by Log, newest on
// top. An argument of a pending message may log itself: its StoreParams and
// Log pair run inside the outer pair and take the top entry, leaving the
// outer one for the outer Log. A StoreParams never followed by its Log only
// occupies a slot; when the stack is full the oldest entry is dropped.
struct PendingParams {
  static const int kDepth = 16;
  Bsl_LogFile::Params stack[kDepth];
  int depth = 0;

  void push(const Bsl_LogFile::Params& p) {
    if (depth == kDepth) {
      for (int i = 1; i < kDepth; ++i) stack[i - 1] = stack[i];
      --depth;
    }
    stack[depth++] = p;
  }
  bool pop(Bsl_LogFile::Params& p) {
    if (depth == 0) return false;
    p = stack[--depth];
    return true;
  }
};

thread_local PendingParams t_pending;

const char* cut_file(const char* file) {
  // Logs name sources from the top of the tree ("src/Conn/Conn_Streamer").
  const char* p = std::strstr(file, "src/");
  return p ? p : file;
}

int clamp_level(int level) { return level < 0 ? 0 : (level > 7 ? 7 : level); }

// A log level as written in a setting: a whole number 0 to 7.
bool parse_level(const char* text, int& level) {
  if (!text) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  if (end == text || !end || *end != '\0' || errno != 0 || v < 0 || v > 7) return false;
  level = static_cast<int>(v);
  return true;
}

// Appends `text` with its control bytes escaped: a newline or a carriage
// return from a peer's or a file's text must not start a forged line, nor
// an escape sequence reach the terminal that shows the log. A tab stays;
// the C1 controls of UTF-8 (U+0080 to U+009F, CSI among them) appear as
// \u00NN.
void append_escaped(std::string& out, const char* text, size_t length) {
  static const char hex[] = "0123456789abcdef";
  size_t plain = 0;   // start of the run of bytes copied as they are
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0xc2 && i + 1 < length && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
      out.append(text + plain, i - plain);
      out += "\\u00";
      out += hex[c1 >> 4];
      out += hex[c1 & 15];
      plain = i + 2;
      ++i;
      continue;
    }
    if ((c >= 0x20 && c != 0x7f) || c == '\t') continue;
    out.append(text + plain, i - plain);
    plain = i + 1;
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  out.append(text + plain, length - plain);
}

// Writes as much of `data` as the descriptor takes; the count written
// (short, with errno set, when a write failed).
size_t write_fully(int fd, const char* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(fd, data + done, length - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n == 0) errno = EIO;
      break;
    }
  }
  return done;
}

// Whether a write to `fd` can raise SIGPIPE.
bool is_pipe(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// Writes to a pipe or socket with SIGPIPE held back in this thread: a
// reader that went away makes the write fail with EPIPE instead of ending
// the process. A SIGPIPE the write raised is taken before the mask is
// restored; one that was pending already is left for its owner.
size_t write_to_pipe(int fd, const char* data, size_t length) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigset_t before;
  sigpending(&before);
  size_t done = write_fully(fd, data, length);
  if (done < length && errno == EPIPE && !sigismember(&before, SIGPIPE)) {
    int err = errno;
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
    errno = err;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return done;
}

// The log's file: a character device or a pipe with a reader as it is (they
// keep nothing), anything else as a private file of this user. A log that
// an earlier version made readable by others is made private and kept
// (`narrowed` says so), so that a service goes on writing where its
// operators look.
int open_output(const std::string& path, std::string& error, std::string& narrowed) {
  // The process's own outputs by their usual names (links into /proc): the
  // descriptor itself, not whatever a link at the name points to.
  if (path == "/dev/stdout" || path == "/dev/stderr") {
    int fd = ::fcntl(path == "/dev/stdout" ? 1 : 2, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) error = "cannot use " + path + ": " + std::strerror(errno);
    return fd;
  }
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      error = err == ENXIO ? path + " is a pipe without a reader: refused"
                           : "cannot open " + path + ": " + std::strerror(err);
      return -1;
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) || flags < 0 ||
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      error = path + " changed while it was opened: refused";
      ::close(fd);
      return -1;
    }
    return fd;
  }
  return Bsl_PrivateFile::OpenForAppendNarrowing(path, error, narrowed);
}

// A process started with standard input, output or error closed hands
// that number to the next file or socket it opens, and the log, which
// writes to descriptor 2, would write into it: into a key file, or to a
// peer over its connection. Such a closed descriptor is held on /dev/null
// instead, once while the library is loaded and again when the log is
// built.
bool hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int held = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
  return true;
}

const bool g_standardDescriptorsHeld = hold_standard_descriptors();

}  // namespace

std::atomic<Bsl_LogFile*> Bsl_LogFile::instance_{nullptr};

Bsl_LogFile& Bsl_LogFile::create() {
  // Built once (the local static is thread-safe) and never destroyed, so
  // threads that log while the process exits still find it.
  static Bsl_LogFile* instance = new Bsl_LogFile();
  instance_.store(instance, std::memory_order_release);
  return *instance;
}

Bsl_LogFile::Bsl_LogFile() {
  (void)g_standardDescriptorsHeld;
  hold_standard_descriptors();
  for (auto& s : slots_) s.store(0, std::memory_order_relaxed);
  outName_ = "standard error";
  toPipe_ = is_pipe(fd_);
  std::string refused;
  if (const char* path = std::getenv("CONN_LOG_FILE")) {
    if (*path && !SetOutputFile(path, refused)) refused = "CONN_LOG_FILE: " + refused + "; the log goes to standard error";
  }
  // The settings file is read while the log is being built: its warnings
  // (and those of the values read here) are written by the log itself.
  Bsl_GeneralSettingsINI settings;
  for (const std::string& w : settings.GetWarnings()) warn_setting(w);
  RWCString v;
  int level = 0;
  if (settings.GetValue("log_level", v)) {
    if (parse_level(v.data(), level)) SetDefaultLogLevel(level);
    else
      warn_setting(settings.Where("log_level") + ": log_level \"" + v.str() +
                   "\" is not a log level (0 to 7), the default " + std::to_string(GetDefaultLogLevel()) +
                   " is used");
  }
  if (settings.GetValue("log_levels", v)) parse_levels(v.data(), settings.Where("log_levels") + ": log_levels");
  ReloadConfiguration();
  if (!refused.empty()) warn_setting(refused);
}

void Bsl_LogFile::ReloadConfiguration() {
  int level = 0;
  if (const char* d = std::getenv("CONN_LOG_LEVEL")) {
    if (parse_level(d, level)) SetDefaultLogLevel(level);
    else
      warn_setting(std::string("CONN_LOG_LEVEL: \"") + d + "\" is not a log level (0 to 7), the level " +
                   std::to_string(GetDefaultLogLevel()) + " is kept");
  }
  if (const char* l = std::getenv("CONN_LOG_LEVELS")) parse_levels(l, "CONN_LOG_LEVELS");
}

void Bsl_LogFile::warn_setting(const std::string& text) {
  if (Bsl_INI::AlreadyWarned(text)) return;
  if (StoreParams("src/Bsl/Bsl_LogFile", "Bsl_LogFile::Bsl_LogFile", __LINE__, 3, 554, 1))
    Log("settings: %s", text.c_str());
}

void Bsl_LogFile::parse_levels(const char* text, const std::string& where) {
  Bsl_StringParse items(text, ",; ");
  for (size_t i = 0; i < items.entries(); ++i) {
    RWCString item = items.GetAsString(i);
    const char* eq = std::strchr(item.data(), '=');
    if (!eq) eq = std::strchr(item.data(), ':');
    char* end = nullptr;
    errno = 0;
    long id = eq ? std::strtol(item.data(), &end, 10) : 0;
    int level = 0;
    // An id beyond an int would wrap onto another id (2^32 + 554 onto 554).
    bool idOk = errno == 0 && id >= INT_MIN && id <= INT_MAX;
    if (!eq || end != eq || end == item.data() || !idOk || !parse_level(eq + 1, level)) {
      warn_setting(where + ": \"" + item.str() + "\" is not ID=LEVEL (a level 0 to 7), ignored");
      continue;
    }
    SetLogLevel(static_cast<int>(id), level);
  }
}

int Bsl_LogFile::GetLogLevel(int id) const {
  int used = used_.load(std::memory_order_acquire);
  for (int i = 0; i < used; ++i) {
    unsigned long long v = slots_[i].load(std::memory_order_relaxed);
    if (static_cast<int>(v >> 32) == id) {
      int level = static_cast<int>(v & 0xffffffffu);
      if (level) return level - 1;
      break;
    }
  }
  return defaultLevel_.load(std::memory_order_relaxed);
}

void Bsl_LogFile::SetLogLevel(int id, int level) {
  bool full = false;
  {
    std::lock_guard<std::mutex> g(m_);
    unsigned long long packed = (static_cast<unsigned long long>(static_cast<unsigned>(id)) << 32) |
                                static_cast<unsigned>(clamp_level(level) + 1);
    int used = used_.load(std::memory_order_relaxed);
    int cleared = -1;
    for (int i = 0; i < used; ++i) {
      const unsigned long long slot = slots_[i].load();
      if (static_cast<int>(slot >> 32) == id) {
        slots_[i].store(packed, std::memory_order_relaxed);
        recompute_max();
        return;
      }
      if (cleared < 0 && (slot & 0xFFFFFFFFu) == 0) cleared = i;
    }
    // A slot whose level was cleared is taken by the next id, so that ids
    // set and cleared over a long run do not use up the table.
    if (cleared >= 0) {
      slots_[cleared].store(packed, std::memory_order_relaxed);
    } else if (used < kSlots) {
      slots_[used].store(packed, std::memory_order_relaxed);
      used_.store(used + 1, std::memory_order_release);
    } else {
      full = true;
    }
    recompute_max();
  }
  if (full)
    warn_setting("no room for a log level of id " + std::to_string(id) + " (" + std::to_string(kSlots) +
                 " ids have one): the default level applies to it");
}

void Bsl_LogFile::ClearLogLevel(int id) {
  std::lock_guard<std::mutex> g(m_);
  int used = used_.load(std::memory_order_relaxed);
  for (int i = 0; i < used; ++i) {
    if (static_cast<int>(slots_[i].load() >> 32) == id)
      slots_[i].store(static_cast<unsigned long long>(static_cast<unsigned>(id)) << 32);
  }
  recompute_max();
}

void Bsl_LogFile::SetDefaultLogLevel(int level) {
  std::lock_guard<std::mutex> g(m_);
  defaultLevel_.store(clamp_level(level), std::memory_order_relaxed);
  recompute_max();
}

void Bsl_LogFile::recompute_max() {
  int max = defaultLevel_.load(std::memory_order_relaxed);
  int used = used_.load(std::memory_order_relaxed);
  for (int i = 0; i < used; ++i) {
    int level = static_cast<int>(slots_[i].load() & 0xffffffffu);
    if (level && level - 1 > max) max = level - 1;
  }
  maxLevel_.store(max, std::memory_order_relaxed);
}

bool Bsl_LogFile::store_params(const char* file, const char* function, int line, int level, int module, int) {
  if (level > GetLogLevel(module)) return false;
  Params p;
  p.file = file ? file : "";
  p.function = function ? function : "";
  p.line = line;
  p.level = level;
  p.module = module;
  p.pending = true;
  t_pending.push(p);
  return true;
}

void Bsl_LogFile::Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VLog(format, args);
  va_end(args);
}

void Bsl_LogFile::VLog(const char* format, va_list args) {
  // Take the stored parameters first: formatting may call code that logs.
  Params p;
  if (!t_pending.pop(p)) return;
  char stack[1024];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(stack, sizeof stack, format ? format : "", copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof stack) {
    write_line(p, stack, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(&big[0], big.size(), format, args);
  write_line(p, big.data(), static_cast<size_t>(n));
}

void Bsl_LogFile::OSLog(const char* format, ...) {
  int err = errno;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format ? format : "", args);
  va_end(args);
  size_t len = std::strlen(text);
  while (len && text[len - 1] == '\n') text[--len] = '\0';
  Log("%s: %s (%d)", text, Bsl_System::GetErrorMessage(err).data(), err);
}

void Bsl_LogFile::OSErrLog(int code, const char* prefix) {
  Log("%s: %s (%d)", prefix ? prefix : "", Bsl_System::GetErrorMessage(code).data(), code);
}

void Bsl_LogFile::write_line(const Params& p, const char* text, size_t length) {
  while (length && text[length - 1] == '\n') --length;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char head[256];
  int h = std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%u] L%d %d %s %s:%d ",
                        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                        static_cast<int>(tv.tv_usec / 1000), Bsl_System::GetThreadId(), p.level, p.module,
                        cut_file(p.file), p.function, p.line);
  if (h < 0) return;
  if (static_cast<size_t>(h) >= sizeof head) h = sizeof head - 1;
  // The whole line in one buffer and one write: a line is never torn by
  // another thread's or process's line, whatever its length.
  thread_local std::string line;
  line.clear();
  line.append(head, static_cast<size_t>(h));
  append_escaped(line, text, length);
  line += '\n';

  std::lock_guard<std::mutex> g(m_);
  std::string note;
  if (torn_) note += '\n';   // ends the piece of a line cut short
  if (lost_) {
    note.append(head, static_cast<size_t>(h));
    note += "log: " + std::to_string(lost_) + " earlier message" + (lost_ == 1 ? " was" : "s were") +
            " not written (" + Bsl_System::GetErrorMessage(lostError_).str() + ")\n";
  }
  const std::string& out = note.empty() ? line : (note += line);
  size_t written = toPipe_ ? write_to_pipe(fd_, out.data(), out.size()) : write_fully(fd_, out.data(), out.size());
  if (written == out.size()) {
    lost_ = 0;
    lostError_ = 0;
    torn_ = false;
    return;
  }
  int err = errno;
  // A write cut short leaves the file inside a line: the next begins on a
  // line of its own. A note that went out whole has reported the earlier loss.
  if (written > 0) torn_ = out[written - 1] != '\n';
  size_t noteLength = out.size() - line.size();
  if (noteLength > 0 && written >= noteLength) lost_ = 0;
  if (lost_++ == 0) {
    lostError_ = err;
    // Once per failure, where someone may see it.
    if (ownsOut_) {
      std::string report = "log: cannot write to " + outName_ + ": " + Bsl_System::GetErrorMessage(err).str() +
                           "; messages are lost until it can be written again\n";
      write_to_pipe(2, report.data(), report.size());
    }
  }
}

bool Bsl_LogFile::SetOutputFile(const char* path) {
  std::string error;
  return SetOutputFile(path, error);
}

bool Bsl_LogFile::SetOutputFile(const char* path, std::string& error) {
  error.clear();
  int fd = 2;
  bool owns = false;
  std::string narrowed;
  if (path && *path) {
    fd = open_output(path, error, narrowed);
    if (fd < 0) return false;
    owns = true;
  }
  {
    std::lock_guard<std::mutex> g(m_);
    if (ownsOut_) ::close(fd_);
    fd_ = fd;
    ownsOut_ = owns;
    toPipe_ = is_pipe(fd);
    outName_ = owns ? path : "standard error";
    lost_ = 0;
    lostError_ = 0;
    torn_ = false;
  }
  if (!narrowed.empty() && StoreParams("src/Bsl/Bsl_LogFile", "Bsl_LogFile::SetOutputFile", __LINE__, 3, 554, 1))
    Log("log file: %s", narrowed.c_str());
  return true;
}

Bsl_Legend* Bsl_Legend::GetInstance() {
  static Bsl_Legend* instance = new Bsl_Legend();
  return instance;
}

bool Bsl_Legend::Register(const char* text) {
  if (!text || !*text) return false;
  std::lock_guard<std::mutex> g(m_);
  return texts_.emplace(text, static_cast<int>(texts_.size())).second;
}

bool Bsl_Legend::IsRegistered(const char* text) {
  if (!text) return false;
  std::lock_guard<std::mutex> g(m_);
  return texts_.count(text) != 0;
}
