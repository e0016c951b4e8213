// The element records a traffic capture wrote while a test ran, as text
// without the fields that differ from run to run (session, message,
// thread, time): one line per record, its data in hex.
#ifndef CONN_TEST_CAPTURE_RECORDS_H
#define CONN_TEST_CAPTURE_RECORDS_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "Bsl/Bsl_LogFile.h"
#include "Conn/Conn_Sniffer.h"

namespace conn_test {

// Switches the capture on for its lifetime (into CONN_CAPTURE_DIR, or the
// test's temporary directory), and gives the records written since.
class CaptureOn {
public:
  CaptureOn() {
    if (!std::getenv("CONN_CAPTURE_DIR")) setenv("CONN_CAPTURE_DIR", ::testing::TempDir().c_str(), 1);
    Conn_Sniffer probe;
    path_ = Conn_Sniffer::GetCapturePath();
    offset_ = bytes().size();
    Bsl_LogFile::Instance().SetLogLevel(Conn_Sniffer::kCaptureLogId, 7);
  }
  ~CaptureOn() {
    stop();
    std::remove(path_.c_str());
  }
  CaptureOn(const CaptureOn&) = delete;
  CaptureOn& operator=(const CaptureOn&) = delete;

  // The element records (headers, compressed lengths, data) since the
  // last call, for reads or writes (`op`).
  std::string elements(unsigned op) {
    stop();   // the capture file is complete once closed
    const std::string all = bytes();
    Bsl_LogFile::Instance().SetLogLevel(Conn_Sniffer::kCaptureLogId, 7);   // the next record starts it again
    const std::string s = all.size() > offset_ ? all.substr(offset_) : std::string();
    offset_ = all.size();
    std::string out;
    size_t at = 0;
    auto u32 = [&](size_t p) {
      unsigned v;
      std::memcpy(&v, s.data() + p, 4);
      return v;
    };
    while (at + 8 <= s.size()) {
      if (u32(at) == Conn_Sniffer::kBannerMarker) {
        at += 8 + u32(at + 4);
        continue;
      }
      if (s.size() - at < Conn_Sniffer::kRecordSize) return out + "truncated record\n";
      short result;
      unsigned long long length;
      std::memcpy(&result, s.data() + at + 18, 2);
      std::memcpy(&length, s.data() + at + 32, 8);
      const unsigned recordOp = u32(at + 20), content = u32(at + 24);
      char line[160];
      std::snprintf(line, sizeof line, "content=%u result=%d length=%llu element=%u type=%u flags=%u", content, result,
                    length, u32(at + 40), u32(at + 44), u32(at + 48));
      at += Conn_Sniffer::kRecordSize;
      std::string data;
      if (content != SNIFF_ELEMENT_HEADER) {
        if (s.size() - at < length) return out + "truncated data\n";
        for (size_t i = 0; i < length; ++i) {
          char h[4];
          std::snprintf(h, sizeof h, "%02x", static_cast<unsigned char>(s[at + i]));
          data += h;
        }
        at += static_cast<size_t>(length);
      }
      if (recordOp == op && content != SNIFF_CONNECTION && content != SNIFF_PROTOCOL &&
          content != SNIFF_SECURED_CONNECTION)
        out += std::string(line) + (data.empty() ? "" : " data=" + data) + "\n";
    }
    return out;
  }

private:
  static void stop() {
    Bsl_LogFile::Instance().ClearLogLevel(Conn_Sniffer::kCaptureLogId);
    Conn_Sniffer s;
    buf_op op = SNIFF_WRITE;
    buf_content c = SNIFF_PROTOCOL;
    unsigned long long n = 0;
    unsigned int zero = 0;
    short r = 0;
    s.Dump(0, op, c, nullptr, n, zero, zero, zero, r);   // a record while off stops the running capture
  }
  std::string bytes() const {
    std::ifstream f(path_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string path_;
  size_t offset_ = 0;
};

}  // namespace conn_test

#endif
