// Writer of the traffic capture file. InitSnifferDump opens (appending)
//   $CONN_CAPTURE_DIR/<name>_<pid>.cap
// or, without CONN_CAPTURE_DIR, the same name in the user's private
// directory conn-capture-<uid> (mode 0700, made when missing) under $TMPDIR,
// then /tmp. The file holds every value sent, so it is opened with the
// rules of Bsl_PrivateFile: created 0600, a symbolic link not followed, an
// existing file used only when it is a regular file of this user that
// nobody else can reach; the cause of a refusal is in GetLastError. DumpBuf
// appends raw bytes; StopSnifferDump closes the file. A later
// InitSnifferDump appends to the same file, so a restarted capture follows
// the earlier one.
// Not thread-safe on its own: the caller serialises (Conn_Sniffer does).
#ifndef BSL_SNIFFER_H
#define BSL_SNIFFER_H

#include <cstdio>
#include <string>

class Bsl_Sniffer {
public:
  // `perProcess` true adds the process id to the file name.
  Bsl_Sniffer(const char* name, bool perProcess);
  ~Bsl_Sniffer();
  Bsl_Sniffer(const Bsl_Sniffer&) = delete;
  Bsl_Sniffer& operator=(const Bsl_Sniffer&) = delete;

  int InitSnifferDump();
  int DumpBuf(const void* bytes, unsigned long long length);
  int StopSnifferDump();
  bool IsOpen() const { return file_ != nullptr; }
  // The file the capture is written to.
  const std::string& GetPath() const { return path_; }
  // True when the file goes into the user's private directory (no
  // CONN_CAPTURE_DIR).
  bool InPrivateDirectory() const { return privateDir_; }
  // Why the last InitSnifferDump failed (empty after a success).
  const std::string& GetLastError() const { return error_; }

private:
  std::string dir_;
  std::string path_;
  std::string error_;
  bool privateDir_ = false;
  FILE* file_ = nullptr;
};

#endif
