#include "Bsl/Bsl_Sniffer.h"

#include <cstdlib>
#include <unistd.h>

#include "Bsl/Bsl_PrivateFile.h"

Bsl_Sniffer::Bsl_Sniffer(const char* name, bool perProcess) {
  const char* dir = std::getenv("CONN_CAPTURE_DIR");
  if (dir && *dir) {
    dir_ = dir;
  } else {
    // A shared directory holds a private one of the user: the capture
    // holds every value sent, decrypted.
    const char* shared = std::getenv("TMPDIR");
    if (!shared || !*shared) shared = "/tmp";
    dir_ = Bsl_PrivateFile::UserDirectory(shared, "conn-capture");
    privateDir_ = true;
  }
  path_ = dir_ + "/" + (name && *name ? name : "Conn_Sniffer");
  if (perProcess) path_ += "_" + std::to_string(getpid());
  path_ += ".cap";
}

Bsl_Sniffer::~Bsl_Sniffer() { StopSnifferDump(); }

int Bsl_Sniffer::InitSnifferDump() {
  if (file_) return 0;
  error_.clear();
  if (privateDir_ && Bsl_PrivateFile::MakePrivateDirectory(dir_, error_) != 0) return -1;
  int fd = Bsl_PrivateFile::OpenForAppend(path_, error_);
  if (fd < 0) return -1;
  file_ = ::fdopen(fd, "ab");
  if (!file_) {
    ::close(fd);
    error_ = "cannot open a stream on " + path_;
    return -1;
  }
  return 0;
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
