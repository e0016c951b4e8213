#include "Bsl/Bsl_Sniffer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "Bsl/Bsl_PrivateFile.h"

namespace {

// Bytes gathered before a write; a larger piece is written on its own.
const size_t kBufferSize = 16 * 1024;

}  // namespace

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
  if (fd_ >= 0) return 0;
  error_.clear();
  if (privateDir_ && Bsl_PrivateFile::MakePrivateDirectory(dir_, error_) != 0) return -1;
  int fd = Bsl_PrivateFile::OpenForAppend(path_, error_);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    error_ = "cannot examine " + path_ + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  fd_ = fd;
  buffer_.clear();
  buffer_.reserve(kBufferSize);
  written_ = wholeEnd_ = safeEnd_ = static_cast<unsigned long long>(st.st_size);
  writeFailed_ = false;
  return 0;
}

bool Bsl_Sniffer::write_all(const void* bytes, unsigned long long length) {
  const char* at = static_cast<const char*>(bytes);
  while (length > 0) {
    ssize_t n = ::write(fd_, at, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_failed(n < 0 ? errno : EIO);
      return false;
    }
    at += n;
    length -= static_cast<unsigned long long>(n);
    written_ += static_cast<unsigned long long>(n);
  }
  return true;
}

void Bsl_Sniffer::write_failed(int err) {
  writeFailed_ = true;
  error_ = "cannot write to " + path_ + ": " + std::strerror(err);
  buffer_.clear();
  // The part of a record that reached the file goes again, so that the
  // file ends with a whole record.
  if (written_ > safeEnd_ && ::ftruncate(fd_, static_cast<off_t>(safeEnd_)) == 0) written_ = safeEnd_;
  wholeEnd_ = written_;
}

int Bsl_Sniffer::Flush() {
  if (fd_ < 0 || writeFailed_) return -1;
  if (!buffer_.empty()) {
    if (!write_all(buffer_.data(), buffer_.size())) return -1;
    buffer_.clear();
  }
  safeEnd_ = wholeEnd_;
  return 0;
}

int Bsl_Sniffer::DumpBuf(const void* bytes, unsigned long long length) {
  if (fd_ < 0 || writeFailed_) return -1;
  if (length == 0) return 0;
  if (!bytes) return -1;
  if (length >= kBufferSize) {
    // A large piece goes straight to the file, after what was gathered.
    if (Flush() != 0) return -1;
    return write_all(bytes, length) ? 0 : -1;
  }
  buffer_.append(static_cast<const char*>(bytes), static_cast<size_t>(length));
  return 0;
}

int Bsl_Sniffer::EndRecord() {
  if (fd_ < 0 || writeFailed_) return -1;
  wholeEnd_ = written_ + buffer_.size();
  if (buffer_.empty()) safeEnd_ = wholeEnd_;
  // Written at the end of a record, so that a file read while the capture
  // runs ends with a whole record.
  return buffer_.size() >= kBufferSize ? Flush() : 0;
}

int Bsl_Sniffer::StopSnifferDump() {
  if (fd_ < 0) return 0;
  int rc = writeFailed_ || Flush() != 0 ? -1 : 0;
  if (::close(fd_) != 0 && rc == 0) {
    error_ = "cannot write to " + path_ + ": " + std::strerror(errno);
    rc = -1;
  }
  fd_ = -1;
  buffer_.clear();
  buffer_.shrink_to_fit();
  return rc;
}
