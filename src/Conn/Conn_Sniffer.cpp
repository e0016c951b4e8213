#define CONN_SRC "src/Conn/Conn_Sniffer"
#include "Conn/Conn_Sniffer.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <mutex>
#include <sys/time.h>

#include "Bsl/Bsl_RWTypes.h"
#include "Bsl/Bsl_Sniffer.h"
#include "Bsl/Bsl_System.h"
#include "Bsl/Bsl_Threading.h"
#include "Conn/Conn_Log.h"

std::atomic<int> Conn_Sniffer::m_session_iterator{0};
std::atomic<bool> Conn_Sniffer::m_not_initialized{true};

namespace {

const char kBanner[] = "Conn Sniffer ver 2.1.0";   // 22 characters and the zero byte

// The capture writer and its lock: created once, on first use, and never
// destroyed, so records made while the process exits are safe.
struct CaptureState {
  Mutex mutex;
  Bsl_Sniffer writer{"Conn_Sniffer", true};
  // Guarded by mutex: the last failed start, and whether the path of the
  // private directory was logged.
  bool failed = false;
  std::chrono::steady_clock::time_point lastAttempt;
  std::string lastError;
  bool pathLogged = false;
  // Guarded by mutex: a failed write of the running capture was logged.
  bool writeFailureLogged = false;
};

// After a failed write the capture keeps its file (cut back to the last
// whole record) and writes nothing more until it is switched off and on;
// the cause is logged once.
void check_write(CaptureState& s, int rc) {
  if (rc == 0 || s.writeFailureLogged) return;
  s.writeFailureLogged = true;
  CONN_LOG(3, "Conn_Sniffer::dump",
           "capture suspended: %s; the file keeps the records before, and later records are dropped until the "
           "capture is switched off and on again\n",
           s.writer.GetLastError().c_str());
}

CaptureState& state() {
  static CaptureState* s = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    CONN_LOG(7, "Conn_Sniffer::Conn_Sniffer", "Creating Conn Sniffer instance\n");
    s = new CaptureState();
    // The records still buffered reach the file when the process exits.
    std::atexit([] {
      ThreadAPI_LockGuard guard(s->mutex);
      s->writer.Flush();
    });
  });
  return *s;
}

template <class T>
void put(unsigned char* at, T value) {
  std::memcpy(at, &value, sizeof value);   // host byte order, as the file says
}

}  // namespace

Conn_Sniffer::Conn_Sniffer() : session(99999), message(0) { state(); }

unsigned int Conn_Sniffer::GetNextSession() {
  return static_cast<unsigned int>(m_session_iterator.fetch_add(1) + 1);
}

void Conn_Sniffer::SetSession(unsigned int s) {
  session = s ? s : static_cast<unsigned int>(m_session_iterator.load());
}

const char* Conn_Sniffer::GetCapturePath() { return state().writer.GetPath().c_str(); }

void Conn_Sniffer::start() {
  CaptureState& s = state();
  ThreadAPI_LockGuard guard(s.mutex);
  if (!m_not_initialized.load()) return;
  // A refused file is tried again at most once a second, and the same
  // cause is logged once.
  const auto now = std::chrono::steady_clock::now();
  if (s.failed && now - s.lastAttempt < std::chrono::seconds(1)) return;
  s.lastAttempt = now;
  if (s.writer.InitSnifferDump() != 0) {
    if (!s.failed || s.writer.GetLastError() != s.lastError)
      CONN_LOG(3, "Conn_Sniffer::start", "capture not started: %s\n", s.writer.GetLastError().c_str());
    s.failed = true;
    s.lastError = s.writer.GetLastError();
    return;   // stays stopped; a later record tries again
  }
  s.failed = false;
  if (s.writer.InPrivateDirectory() && !s.pathLogged) {
    s.pathLogged = true;
    CONN_LOG(5, "Conn_Sniffer::start", "the capture is written to %s (a directory only this user can reach)\n",
             s.writer.GetPath().c_str());
  }
  s.writeFailureLogged = false;
  unsigned int marker = kBannerMarker;
  unsigned int n = sizeof kBanner;
  int rc = s.writer.DumpBuf(&marker, 4);
  if (rc == 0) rc = s.writer.DumpBuf(&n, 4);
  if (rc == 0) rc = s.writer.DumpBuf(kBanner, n);
  if (s.writer.EndRecord() != 0 && rc == 0) rc = -1;
  check_write(s, rc);
  m_not_initialized.store(false, std::memory_order_release);
}

void Conn_Sniffer::stop() {
  CaptureState& s = state();
  ThreadAPI_LockGuard guard(s.mutex);
  if (m_not_initialized.load()) return;
  check_write(s, s.writer.StopSnifferDump());
  m_not_initialized.store(true, std::memory_order_release);
}

void Conn_Sniffer::dump(unsigned int msg, const buf_op& op, const buf_content& content, const void* data,
                        const unsigned long long& length, const unsigned int& element, const unsigned int& type,
                        const unsigned int& flags, const short& result) {
  unsigned char h[kRecordSize];
  std::memset(h, 0, sizeof h);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  put<unsigned int>(h + 0, session);
  put<unsigned int>(h + 4, msg);
  put<unsigned int>(h + 8, Bsl_System::GetThreadId());
  put<unsigned int>(h + 12, static_cast<unsigned int>(tv.tv_sec));
  put<unsigned short>(h + 16, static_cast<unsigned short>(tv.tv_usec / 1000));
  put<short>(h + 18, result);
  put<unsigned int>(h + 20, static_cast<unsigned int>(op));
  put<unsigned int>(h + 24, static_cast<unsigned int>(content));
  put<unsigned long long>(h + 32, length);
  put<unsigned int>(h + 40, element);
  put<unsigned int>(h + 44, type);
  put<unsigned int>(h + 48, flags);

  CaptureState& s = state();
  ThreadAPI_LockGuard guard(s.mutex);
  // Another thread may have stopped the capture since the caller checked.
  if (m_not_initialized.load() || s.writer.WriteFailed()) return;
  int rc = s.writer.DumpBuf(h, sizeof h);
  if (rc == 0 && data && length) {
    if (IsSecretElement(element)) {
      // Secrets never reach the capture: the record keeps its length, the
      // bytes are zeros.
      static const unsigned char zeros[4096] = {};
      for (unsigned long long left = length; left > 0 && rc == 0;) {
        unsigned long long n = left < sizeof zeros ? left : sizeof zeros;
        rc = s.writer.DumpBuf(zeros, n);
        left -= n;
      }
    } else {
      rc = s.writer.DumpBuf(data, length);
    }
  }
  if (s.writer.EndRecord() != 0 && rc == 0) rc = -1;
  check_write(s, rc);
}
