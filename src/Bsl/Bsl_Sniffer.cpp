#include "Bsl/Bsl_Sniffer.h"

#include <cstdlib>
#include <unistd.h>

Bsl_Sniffer::Bsl_Sniffer(const char* name, bool perProcess) {
  const char* dir = std::getenv("CONN_CAPTURE_DIR");
  if (!dir || !*dir) dir = std::getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  path_ = std::string(dir) + "/" + (name && *name ? name : "Conn_Sniffer");
  if (perProcess) path_ += "_" + std::to_string(getpid());
  path_ += ".cap";
}

Bsl_Sniffer::~Bsl_Sniffer() { StopSnifferDump(); }

int Bsl_Sniffer::InitSnifferDump() {
  if (file_) return 0;
  file_ = std::fopen(path_.c_str(), "ab");
  return file_ ? 0 : -1;
}

int Bsl_Sniffer::DumpBuf(const void* bytes, unsigned long long length) {
  if (!file_) return -1;
  if (length == 0) return 0;
  if (!bytes) return -1;
  return std::fwrite(bytes, 1, length, file_) == length ? 0 : -1;
}

int Bsl_Sniffer::StopSnifferDump() {
  if (!file_) return 0;
  int rc = std::fclose(file_);
  file_ = nullptr;
  return rc == 0 ? 0 : -1;
}
