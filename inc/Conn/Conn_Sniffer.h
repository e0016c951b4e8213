// Traffic capture. While the logging library reports level 7 for the id
// 7480000, every record handed to Dump is appended to the process-wide
// capture file (see Bsl_Sniffer for its location); when the level drops,
// the next record stops the capture, and a later one starts it again.
//
// Capture file, in the writing machine's byte order:
//   banner: u32 0x61626364, u32 n = 23, "Conn Sniffer ver 2.1.0\0"
//   records: a 56-byte header, then `length` data bytes when the record
//   has data (never for element headers):
//     0 u32 session   4 u32 message   8 u32 thread id (Linux tid)
//    12 u32 seconds (Unix time)  16 u16 milliseconds  18 i16 result
//    20 u32 op (0 read, 1 write)  24 u32 content  28 u32 zero
//    32 u64 length   40 u32 element  44 u32 type  48 u32 flags  52 u32 zero
// A restarted capture appends a new banner and its records. The data of
// the two secret elements (security token, encrypted key) is written as
// zeros of its length.
// When a write of the file fails (disk full, size limit), the file keeps
// its whole records, the cause is logged once, and later records are
// dropped until the capture is switched off and on again.
#ifndef CONN_SNIFFER_H
#define CONN_SNIFFER_H

#include <atomic>
#include <memory>

#include "Bsl/Bsl_LogFile.h"

class Bsl_Sniffer;

enum buf_op { SNIFF_READ = 0, SNIFF_WRITE = 1 };

enum buf_content {
  SNIFF_ELEMENT_HEADER = 1,
  SNIFF_COMPRESSED_LENGTH = 2,
  SNIFF_CONNECTION = 3,
  SNIFF_PROTOCOL = 4,
  SNIFF_SECURED_CONNECTION = 5,
  SNIFF_ELEMENT_DATA = 6
};

class Conn_Sniffer {
public:
  // The log id whose level 7 switches the capture on.
  static const int kCaptureLogId = 7480000;
  static const unsigned int kBannerMarker = 0x61626364;
  static const unsigned int kRecordSize = 56;

  Conn_Sniffer();
  Conn_Sniffer(const Conn_Sniffer& o) : session(o.session), message(o.message.load(std::memory_order_relaxed)) {}
  Conn_Sniffer& operator=(const Conn_Sniffer& o) {
    session = o.session;
    message.store(o.message.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }

  // A new session number (1, 2, ...), atomically.
  static unsigned int GetNextSession();
  // Stamps `session` on later records; 0 takes the last number handed out.
  void SetSession(unsigned int session);
  unsigned int GetSession() const { return session; }
  // Atomic: a session's forms are written on one thread while another
  // thread reads its answers, and each form needs a number of its own.
  unsigned int GetNextMessage() { return message.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Levels stop at 7, so "on at 7" is "set to 7".
  static bool IsSnifferOn() { return Bsl_LogFile::Instance().IsLevelOn(kCaptureLogId, 7); }

  // The one entry for every record: writes it while the capture is on,
  // stops a running capture when it is off.
  void Dump(unsigned int message, const buf_op& op, const buf_content& content, const void* data,
            const unsigned long long& length, const unsigned int& element, const unsigned int& type,
            const unsigned int& flags, const short& result) {
    if (IsSnifferOn()) {
      if (m_not_initialized.load(std::memory_order_acquire)) start();
      dump(message, op, content, data, length, element, type, flags, result);
    } else if (!m_not_initialized.load(std::memory_order_acquire)) {
      stop();
    }
  }

  // The file the capture is written to.
  static const char* GetCapturePath();
  // The security token (1970002) and the encrypted key (5740021): their
  // data records hold zeros of the same length.
  static bool IsSecretElement(unsigned int element) { return element == 1970002 || element == 5740021; }

private:
  static void start();
  static void stop();
  void dump(unsigned int message, const buf_op& op, const buf_content& content, const void* data,
            const unsigned long long& length, const unsigned int& element, const unsigned int& type,
            const unsigned int& flags, const short& result);

  unsigned int session;
  std::atomic<unsigned int> message;

  static std::atomic<int> m_session_iterator;
  static std::atomic<bool> m_not_initialized;
};

#endif
