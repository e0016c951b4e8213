#include "Bsl/Bsl_System.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

// The wall-clock source set for tests; null means the real clock.
std::atomic<Bsl_Clock::Source> g_wall_clock{nullptr};

}  // namespace

RWTime::RWTime() {
  Bsl_Clock::Source source = g_wall_clock.load(std::memory_order_acquire);
  sec_ = static_cast<unsigned long>(source ? source().seconds : static_cast<long long>(::time(nullptr)));
}

const double Bsl_Clock::kDayLength = 86400.0;

Bsl_WallTime Bsl_Clock::Now() {
  if (Source source = g_wall_clock.load(std::memory_order_acquire)) return source();
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return Bsl_WallTime{static_cast<long long>(tv.tv_sec), static_cast<long>(tv.tv_usec)};
}

void Bsl_Clock::SetWallClockSource(Source source) { g_wall_clock.store(source, std::memory_order_release); }

double Bsl_Clock::SecondsSinceMidnight(const Bsl_WallTime& t) {
  time_t seconds = static_cast<time_t>(t.seconds);
  struct tm local;
  if (!localtime_r(&seconds, &local)) return 0.0;
  return local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + (t.microseconds / 1000) / 1000.0;
}

bool Bsl_System::IsFileExist(const char* path) {
  struct stat st;
  return path && ::stat(path, &st) == 0;
}

RWCString Bsl_System::GetErrorMessage(int code) {
  char buf[256];
  buf[0] = '\0';
  // System error numbers stay below 4096; a larger value is an OpenSSL
  // error code that the TLS layer left in errno, which strerror only calls
  // "Unknown error".
  if (code >= 4096) {
    static const bool texts = OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    (void)texts;
    ERR_error_string_n(static_cast<unsigned long>(code), buf, sizeof buf);
    return RWCString(buf);
  }
  // GNU strerror_r returns the text, which may or may not be `buf`.
  const char* text = strerror_r(code, buf, sizeof buf);
  return RWCString(text ? text : "unknown error");
}

int Bsl_System::GetLastError() { return errno; }

namespace {
// Counts the forks of the process: the thread that forks goes on in the
// child under another id, so an id it kept from before is read again.
std::atomic<unsigned> g_forks{0};
const int g_fork_watch = pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
}  // namespace

unsigned int Bsl_System::GetThreadId() {
  struct Cached {
    unsigned forks;
    unsigned tid;
  };
  thread_local Cached cached{0, static_cast<unsigned int>(::syscall(SYS_gettid))};
  const unsigned forks = g_forks.load(std::memory_order_relaxed);
  if (cached.forks != forks) cached = Cached{forks, static_cast<unsigned int>(::syscall(SYS_gettid))};
  return cached.tid;
}

bool Bsl_SocketWrapper::EnableSIOFastPath(int) { return false; }

uint64_t Bsl_Timer::getCurrentTime() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t Bsl_Timer::getCurrentTimeMicro() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

Bsl_StringParse::Bsl_StringParse(const char* text, const char* separators) {
  if (!text) return;
  const char* seps = separators ? separators : "";
  std::string cur;
  for (const char* p = text; *p; ++p) {
    if (std::strchr(seps, *p)) {
      if (!cur.empty()) items_.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  if (!cur.empty()) items_.push_back(cur);
}
