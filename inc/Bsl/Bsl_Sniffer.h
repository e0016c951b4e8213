// Writer of the traffic capture file. InitSnifferDump opens (appending)
//   $CONN_CAPTURE_DIR/<name>_<pid>.cap
// where CONN_CAPTURE_DIR defaults to $TMPDIR, then /tmp. DumpBuf appends
// raw bytes; StopSnifferDump closes the file. A later InitSnifferDump
// appends to the same file, so a restarted capture follows the earlier one.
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

private:
  std::string path_;
  FILE* file_ = nullptr;
};

#endif
