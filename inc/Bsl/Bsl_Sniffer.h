// Writer of the traffic capture file. InitSnifferDump opens (appending)
//   $CONN_CAPTURE_DIR/<name>_<pid>.cap
// or, without CONN_CAPTURE_DIR, the same name in the user's private
// directory conn-capture-<uid> (mode 0700, made when missing) under $TMPDIR,
// then /tmp. The file holds every value sent, so it is opened with the
// rules of Bsl_PrivateFile: created 0600, a symbolic link not followed, an
// existing file used only when it is a regular file of this user that
// nobody else can reach; the cause of a refusal is in GetLastError. DumpBuf
// appends raw bytes (gathered, and written at the end of a record once
// 16 kB are gathered, or by Flush and StopSnifferDump);
// StopSnifferDump closes the file. A later InitSnifferDump appends to the
// same file, so a restarted capture follows the earlier one.
// Whole records: the caller calls EndRecord after the last byte of each
// record. When a write fails (disk full, file size limit, I/O error) the
// file is cut back to the end of the last whole record written, every
// later DumpBuf of this capture fails at once without writing, and
// GetLastError names the cause; the next InitSnifferDump after a stop
// tries again. So the file always ends with a whole record, also while
// the capture runs (but for the time a record of 16 kB or more is being
// written).
// Not thread-safe on its own: the caller serialises (Conn_Sniffer does).
#ifndef BSL_SNIFFER_H
#define BSL_SNIFFER_H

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
  int EndRecord();
  // Writes the buffered bytes out: 0, or -1 when a write failed.
  int Flush();
  int StopSnifferDump();
  bool IsOpen() const { return fd_ >= 0; }
  // True once a write of the running capture failed.
  bool WriteFailed() const { return writeFailed_; }
  // The file the capture is written to.
  const std::string& GetPath() const { return path_; }
  // True when the file goes into the user's private directory (no
  // CONN_CAPTURE_DIR).
  bool InPrivateDirectory() const { return privateDir_; }
  // Why the last InitSnifferDump or write failed (empty after a successful
  // start).
  const std::string& GetLastError() const { return error_; }

private:
  std::string dir_;
  std::string path_;
  std::string error_;
  bool privateDir_ = false;
  int fd_ = -1;
  std::string buffer_;              // bytes not yet written; they follow written_
  unsigned long long written_ = 0;  // file size: every byte before it is written
  unsigned long long wholeEnd_ = 0; // end of the last whole record, buffered or not
  unsigned long long safeEnd_ = 0;  // end of the last whole record written (<= written_)
  bool writeFailed_ = false;

  bool write_all(const void* bytes, unsigned long long length);
  void write_failed(int err);
};

#endif
