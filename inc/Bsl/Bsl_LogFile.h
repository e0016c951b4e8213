// Process-wide logging. A message is written with the pair
//   if (Bsl_LogFile::Instance().StoreParams(file, function, line, level, module, 1))
//       Bsl_LogFile::Instance().Log(format, ...);
// StoreParams keeps its parameters per thread, so two threads never mix
// their messages and an argument that logs itself does not disturb the
// caller's pending message. No lock is held between the two calls.
//
// Levels: 1 critical, 2 fatal, 3 error, 4 warning, 5 information, 6 debug,
// 7 detailed trace. A message is written when its level is at most the
// level configured for its module code. Levels come from, in order:
//   - SetLogLevel(id, level) / SetDefaultLogLevel(level) at run time;
//   - the environment: CONN_LOG_LEVEL (default level) and CONN_LOG_LEVELS
//     ("554=7,7480000=7": level per id), read at first use and again by
//     ReloadConfiguration();
//   - the general settings keys "log_level" and "log_levels" (same syntax).
// The default level is 3. Output goes to standard error, or to the file
// named by CONN_LOG_FILE (appended) or SetOutputFile.
//
// A log may hold patients' data: a log file is created 0600, a symbolic
// link at its name is not followed, and an existing file is used only when
// it is a regular file of this user with one name and no group or other
// access (a character device such as /dev/null, a pipe with a reader, and
// the process's own /dev/stdout and /dev/stderr are taken as they are).
// Each line is one write, so lines of threads and processes sharing the
// file never interleave. Control bytes of a message are written escaped
// ("\n", "\x1b"), so that a text from a peer or a file can neither forge a
// line nor reach a terminal raw. When writes fail (a full disk), the loss
// is reported once on standard error, and the first line written again
// says how many messages were lost. A log reader that went away (a closed
// pipe on standard error) never ends the process: SIGPIPE is held back for
// the write. A standard descriptor (0, 1 or 2) the process was started
// without is held on /dev/null when the library is loaded, so that no file
// or socket opened later takes number 2 and receives the log.
#ifndef BSL_LOGFILE_H
#define BSL_LOGFILE_H

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

class Bsl_LogFile {
public:
  // Built on first use and never destroyed. Inline: every log call and
  // level check starts here.
  static Bsl_LogFile& Instance() {
    Bsl_LogFile* p = instance_.load(std::memory_order_acquire);
    return p ? *p : create();
  }

  // Decides whether a message of `level` for `module` is written and, when
  // it is, stores the parameters for this thread's next Log call.
  bool StoreParams(const char* file, const char* function, int line, int level, int module, int count) {
    // A level above every configured one is refused inline with one relaxed load.
    if (level > maxLevel_.load(std::memory_order_relaxed)) return false;
    return store_params(file, function, line, level, module, count);
  }
  // Writes the stored message with a printf-style format.
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void VLog(const char* format, va_list args);
  // Writes the message followed by the text of the current errno.
  void OSLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Writes "<prefix>: <text of code> (code)".
  void OSErrLog(int code, const char* prefix);

  // The configured level for an id (module code or any other id such as the
  // capture switch 7480000); the default level when none is configured.
  int GetLogLevel(int id) const;
  // Whether messages of `level` for `id` are written: refused inline when
  // no id is configured that high.
  bool IsLevelOn(int id, int level) const {
    return level <= maxLevel_.load(std::memory_order_relaxed) && GetLogLevel(id) >= level;
  }
  void SetLogLevel(int id, int level);
  void ClearLogLevel(int id);
  void SetDefaultLogLevel(int level);
  int GetDefaultLogLevel() const { return defaultLevel_.load(std::memory_order_relaxed); }
  // Re-reads the environment variables.
  void ReloadConfiguration();
  // Output to a file (appended); null or "" returns to standard error.
  // false, with the output unchanged, when the file cannot be used.
  bool SetOutputFile(const char* path);
  // The same, with the cause of a refusal in `error`.
  bool SetOutputFile(const char* path, std::string& error);

  // Per-thread stored parameters.
  struct Params {
    const char* file = "";
    const char* function = "";
    int line = 0;
    int level = 0;
    int module = 0;
    bool pending = false;
  };

private:
  static std::atomic<Bsl_LogFile*> instance_;
  static Bsl_LogFile& create();
  bool store_params(const char* file, const char* function, int line, int level, int module, int count);
  Bsl_LogFile();
  // "ID=LEVEL" items; a malformed one is warned about, naming `where`.
  void parse_levels(const char* text, const std::string& where);
  // A settings warning, written once per process.
  void warn_setting(const std::string& text);
  void recompute_max();
  void write_line(const Params& p, const char* text, size_t length);

  mutable std::mutex m_;          // guards configuration changes and output
  // Levels per id, readable without a lock: each used slot packs
  // (id << 32 | level + 1); a level part of 0 means "not configured".
  static const int kSlots = 128;
  std::atomic<unsigned long long> slots_[kSlots];
  std::atomic<int> used_{0};
  std::atomic<int> defaultLevel_{3};
  std::atomic<int> maxLevel_{3};   // highest level of any id: the fast refusal
  int fd_ = 2;                     // the output: standard error or an owned file
  bool ownsOut_ = false;
  std::string outName_;            // the output's name, for the report of a failed write
  unsigned long lost_ = 0;         // messages not written since the last line that was
  int lostError_ = 0;              // the errno of the first of them
  bool torn_ = false;              // a line was cut short: the next starts on a line of its own
  bool toPipe_ = false;            // the output is a pipe or socket: a write may raise SIGPIPE
};

// Records the text of an enumeration for log readers.
class Bsl_Legend {
public:
  static Bsl_Legend* GetInstance();
  // Accepts each distinct text once; returns false for an empty or known text.
  bool Register(const char* text);
  bool IsRegistered(const char* text);

private:
  std::mutex m_;
  std::map<std::string, int> texts_;
};

// Logs one message through the process-wide log file.
#define BSL_LOG(src, function, level, module, ...)                                   \
  do {                                                                               \
    if (Bsl_LogFile::Instance().StoreParams(src, function, __LINE__, level, module, 1)) \
      Bsl_LogFile::Instance().Log(__VA_ARGS__);                                      \
  } while (0)

#endif
