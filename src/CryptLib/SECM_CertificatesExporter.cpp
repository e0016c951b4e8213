// Certificate-store exporter on Linux. See
// inc/Conn/Conn_CertStoreExporter.h.
#include "Conn/Conn_CertStoreExporter.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "Bsl/Bsl_LogFile.h"

#define SECM_SRC "src/CryptLib/SECM_CertificatesExporter"
#define SECM_MODULE 197
#define SECM_LOG(level, function, ...) BSL_LOG(SECM_SRC, function, level, SECM_MODULE, __VA_ARGS__)

namespace {

// Deleters for the smart pointers below, so OpenSSL objects are released on each early return.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
typedef std::unique_ptr<BIO, BioFree> BioPtr;
typedef std::unique_ptr<X509, X509Free> X509Ptr;

// OpenSSL's PEM text of one certificate; "" on failure. A certificate the
// store holds with trust settings of its own ("TRUSTED CERTIFICATE": the
// purposes it is trusted or rejected for) keeps them: written as a plain
// certificate, one rejected for server authentication would become a trust
// anchor for every purpose.
std::string pem_of(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) return std::string();
  int written = X509_trusted(cert) ? PEM_write_bio_X509_AUX(out.get(), cert) : PEM_write_bio_X509(out.get(), cert);
  if (written != 1) return std::string();
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied into a string before `out`
  // frees it.
  long n = BIO_get_mem_data(out.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// The names OpenSSL looks certificates up by in a hashed directory:
// 8 hexadecimal digits, '.', a decimal number (CRLs are ".r<n>").
bool is_hashed_name(const char* name) {
  size_t n = std::strlen(name);
  // The shortest name accepted has 10 characters, such as "5ed36f99.0". The length test also makes
  // `name[8]` valid to read. A CRL name like "5ed36f99.r0" fails later, at the 'r'.
  if (n < 10 || name[8] != '.') return false;
  for (int i = 0; i < 8; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  for (size_t i = 9; i < n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// Gives "/a" for "/a/b.pem", "/" for "/b.pem" and "." for a bare "b.pem", so the result can always
// be passed to stat.
std::string directory_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A reader of `file` when it is a regular file (a symbolic link to one
// included), else null: a pipe or device under a store's name would block
// the export or never end. Opened without blocking, checked, then read.
BIO* open_regular(const std::string& file) {
  // Without O_NONBLOCK, opening a pipe that has no writer would hang here, before fstat could
  // reject it. The flag is cleared again once the file proves regular.
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return nullptr;
  }
  FILE* f = ::fdopen(fd, "r");
  if (!f) {
    ::close(fd);
    return nullptr;
  }
  // Ownership moves up step by step: the FILE takes over the descriptor, then BIO_CLOSE makes the
  // BIO close the FILE. Each failure path closes just what is held at that point.
  BIO* b = BIO_new_fp(f, BIO_CLOSE);
  if (!b) std::fclose(f);
  return b;
}

// Reads every certificate of one PEM file, counting them from `number`.
void read_pem_file(const std::string& file, std::list<std::string>& certificates, int& number, int& exported,
                   int& failed) {
  const char* fn = "SECM_CertificatesExporter::ExportCertificates";
  BioPtr in(open_regular(file));
  // A file that cannot be opened or is not regular is skipped without counting as a failed
  // certificate.
  if (!in) {
    ERR_clear_error();
    return;
  }
  for (;;) {
    // The code below judges the read by the last queued error, so errors left from earlier calls
    // must go first.
    ERR_clear_error();
    const long before = BIO_tell(in.get());
    // The AUX reader accepts both plain and "TRUSTED CERTIFICATE" blocks and keeps the trust
    // settings that `pem_of` writes back.
    X509Ptr cert(PEM_read_bio_X509_AUX(in.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      unsigned long e = ERR_peek_last_error();
      // Finding no further BEGIN line is how OpenSSL reports the normal end of a PEM file, so it
      // is not counted as a failure.
      bool end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      if (e == 0 || end) return;
      // Damaged blocks are numbered too: if the second of three is unreadable, the log speaks of
      // #1, #2 failed and #3, with two exported.
      ++number;
      SECM_LOG(7, fn, "Decoding certificate #%d failed.", number);
      ++failed;
      // The damaged block has been read past: the certificates after it
      // are read too. Stop at the end, or if the reader did not move on.
      if (BIO_eof(in.get()) || BIO_tell(in.get()) <= before) return;
      continue;
    }
    ++number;
    SECM_LOG(7, fn, "Getting certificate #%d context succeded.", number);
    std::string pem = pem_of(cert.get());
    if (pem.empty()) {
      SECM_LOG(7, fn, "Decoding certificate #%d failed.", number);
      ++failed;
    } else {
      SECM_LOG(7, fn, "Decoding certificate #%d succeded.", number);
      certificates.push_back(pem);
      ++exported;
    }
  }
}

// Empty parts are dropped: "/a::/b:" gives "/a" and "/b".
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ':') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

}  // namespace

std::string SECM_CertificatesExporter::DefaultCertificateFile() {
  // OpenSSL names the environment variable and supplies the built-in path. A variable set to an
  // empty string counts as unset.
  const char* v = std::getenv(X509_get_default_cert_file_env());
  return (v && *v) ? std::string(v) : std::string(X509_get_default_cert_file());
}

std::string SECM_CertificatesExporter::DefaultCertificateDirectory() {
  const char* v = std::getenv(X509_get_default_cert_dir_env());
  return (v && *v) ? std::string(v) : std::string(X509_get_default_cert_dir());
}

std::string SECM_CertificatesExporter::KestrelRoot() {
  const char* v = std::getenv("KESTREL_ROOT");
  std::string root = v ? v : "";
  // Removes one trailing separator, so "/opt/k/" becomes "/opt/k" and ExportFilePath adds its own.
  // A lone "/" becomes empty, which CreateCertifcatesFileWrapper handles like an unset variable.
  if (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.pop_back();
  return root;
}

std::string SECM_CertificatesExporter::ExportFilePath() { return KestrelRoot() + "/all_trusted_ca.pem"; }

// True when the directory belongs to the effective user or root and neither group nor others may
// write to it. Otherwise another account could exchange the files in it. The sticky bit makes no
// difference: a directory with mode 1777 is refused.
bool SECM_CertificatesExporter::IsPrivateDirectory(const std::string& directory) {
  struct stat st;
  if (directory.empty() || ::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string SECM_CertificatesExporter::CreateTemporaryFile(const std::string& prefix, const std::string& suffix) {
  std::string pattern = prefix + "XXXXXX" + suffix;
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemps overwrites the six X characters in place, hence the writable, zero-terminated copy,
  // and needs the suffix length to find them. The file exists once this succeeds, so removing it
  // is the caller's task.
  int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return std::string();
  ::close(fd);
  return std::string(name.data());
}

bool SECM_CertificatesExporter::WriteFileAtomically(const std::string& path, const std::string& content) {
  std::string dir = directory_of(path);
  if (!IsPrivateDirectory(dir)) return false;
  // The temporary file sits beside the target because rename replaces a file in one step only
  // within the same file system. Readers see either the old content or the complete new one.
  std::string temp = CreateTemporaryFile(path + ".", ".tmp");
  if (temp.empty()) return false;
  bool ok = false;
  if (FILE* f = std::fopen(temp.c_str(), "wb")) {
    ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    // Each call stands before `&& ok`, so it runs even after an earlier failure. With the operands
    // swapped, a failed write would skip fclose and leak the stream.
    ok = (std::fflush(f) == 0) && ok;
    // mkstemps creates the file with mode 0600; 0644 lets other accounts read the finished bundle.
    ok = (::fchmod(::fileno(f), 0644) == 0) && ok;
    ok = (std::fclose(f) == 0) && ok;
  }
  if (ok) ok = std::rename(temp.c_str(), path.c_str()) == 0;
  // On failure the previous target is left as it was and just the temporary file goes.
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

// Appends to `certificates` without clearing it, so several stores can be collected in one list.
// The result is true once at least one certificate came out, even if others failed: three exported
// and one damaged still gives true.
bool SECM_CertificatesExporter::ExportCertificates(const char* location, bool isDirectory,
                                                   std::list<std::string>& certificates) {
  const char* fn = "SECM_CertificatesExporter::ExportCertificates";
  SECM_LOG(7, fn, "~In~");
  std::string where = location ? location : "";
  int number = 0, exported = 0, failed = 0;
  bool opened = false;
  if (isDirectory) {
    if (DIR* d = where.empty() ? nullptr : ::opendir(where.c_str())) {
      opened = true;
      SECM_LOG(7, fn, "Openning %s store succeded.", where.c_str());
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d))
        if (is_hashed_name(e->d_name)) names.push_back(e->d_name);
      ::closedir(d);
      // readdir returns names in no particular order; sorting makes the exported order repeatable.
      // It is a text sort, so "5ed36f99.10" comes before "5ed36f99.2".
      std::sort(names.begin(), names.end());
      for (const auto& n : names) read_pem_file(where + "/" + n, certificates, number, exported, failed);
    }
  } else {
    struct stat st;
    // The type is checked before the probe because BIO_new_file would block on a pipe.
    if (!where.empty() && ::stat(where.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // Opened just to learn whether the file is readable, since `read_pem_file` does not report
      // that. A readable store without certificates is thus logged as opened and finished.
      BioPtr probe(BIO_new_file(where.c_str(), "r"));
      if (probe) {
        opened = true;
        probe.reset();
        SECM_LOG(7, fn, "Openning %s store succeded.", where.c_str());
        read_pem_file(where, certificates, number, exported, failed);
      }
    }
    // Removes what a failed probe left in the thread's error queue, where later OpenSSL calls
    // could mistake it for their own error.
    ERR_clear_error();
  }
  if (!opened) {
    SECM_LOG(6, fn, "Openning %s store failed.", where.c_str());
    return false;
  }
  SECM_LOG(6, fn, "Finished exporting %s store. Exported %d certificates.", where.c_str(), exported);
  if (exported == 0 || failed > 0) SECM_LOG(6, fn, "Failed to export %d certificates.", failed);
  SECM_LOG(7, fn, "~Out~");
  return exported > 0;
}

bool SECM_CertificatesExporter::ExportSystemCertificates(Store store, std::list<std::string>& certificates) {
  if (store == DEFAULT_FILE) return ExportCertificates(DefaultCertificateFile().c_str(), false, certificates);
  bool any = false;
  for (const auto& dir : split_list(DefaultCertificateDirectory()))
    any = ExportCertificates(dir.c_str(), true, certificates) || any;
  return any;
}

// Collects both default stores, drops duplicates and replaces the file at `path`. The directory
// and target are checked before the stores are read, and nothing is written unless at least one
// certificate was found.
bool SECM_CertificatesExporter::CreateCertifcatesFile(const char* path) {
  const char* fn = "SECM_CertificatesExporter::CreateCertifcatesFile";
  SECM_LOG(7, fn, "~In~");
  std::string target = path ? path : "";
  std::string dir = directory_of(target);
  if (target.empty() || !IsPrivateDirectory(dir)) {
    SECM_LOG(4, fn,
             "The directory %s is missing or can be written by other users. Will not create certificates file. "
             "Certifcate validation operations might not work.",
             dir.c_str());
    return false;
  }
  struct stat st;
  // lstat looks at a symbolic link itself. A link at the target, even one to a directory,
  // therefore passes the test below and is later replaced by the rename, with what it points to
  // left alone.
  bool exists = ::lstat(target.c_str(), &st) == 0;
  if (exists) {
    SECM_LOG(7, fn, "The file %s already exsits.", target.c_str());
    if (S_ISDIR(st.st_mode)) {
      // rename cannot replace it: leave it as it is.
      SECM_LOG(4, fn,
               "Failed to remove the file %s . Will not create updated certificates file. Certifcate validation "
               "operations might not work.",
               target.c_str());
      return false;
    }
  }
  std::list<std::string> all;
  bool fileOk = ExportSystemCertificates(DEFAULT_FILE, all);
  bool dirOk = ExportSystemCertificates(DEFAULT_DIRECTORY, all);
  // The bundle and the hashed directory usually hold the same certificates.
  std::set<std::string> seen;
  std::string content;
  int written = 0;
  for (const auto& pem : all) {
    // Duplicates are recognised by their PEM text and the first one stays. A certificate held both
    // plain and with trust settings has two different texts, so both forms are written.
    if (!seen.insert(pem).second) continue;
    content += pem;
    ++written;
    SECM_LOG(7, fn, "Writing certificate #%d succeded.", written);
  }
  if (written == 0) {
    SECM_LOG(4, fn, "Failed to write all certifications to file. Certifcate validation operations might not work.");
    // No export now: an old export must not stand in for it.
    if (exists && ::unlink(target.c_str()) == 0) SECM_LOG(7, fn, "Removed the file %s .", target.c_str());
    SECM_LOG(7, fn, "~Out~");
    return false;
  }
  if (!WriteFileAtomically(target, content)) {
    SECM_LOG(4, fn, "Failed to open output certifications file. Will not create updated certificates file %s .",
             target.c_str());
    return false;
  }
  SECM_LOG(7, fn, "Opened output certifications file.");
  SECM_LOG(7, fn, "%d certificates were written to file.", written);
  SECM_LOG(7, fn, "~Out~");
  // Reached with `written` above zero, which means at least one of the two stores exported
  // something, so the result here is true.
  return fileOk || dirOk;
}

bool SECM_CertificatesExporter::CreateCertifcatesFileWrapper() {
  // Checked first because ExportFilePath would otherwise yield "/all_trusted_ca.pem" in the root
  // directory.
  if (KestrelRoot().empty()) {
    SECM_LOG(4, "SECM_CertificatesExporter::CreateCertifcatesFileWrapper",
             "KESTREL_ROOT is not set. Something went wrong during creation of certificates file. Certifcate "
             "validation operations might not work.");
    return false;
  }
  bool ok = CreateCertifcatesFile(ExportFilePath().c_str());
  if (!ok) {
    SECM_LOG(4, "SECM_CertificatesExporter::CreateCertifcatesFileWrapper",
             "Something went wrong during creation of certificates file. Certifcate validation operations might not "
             "work.");
  }
  return ok;
}

// Writes the first file and then the second to `output`. Both inputs must open before anything is
// written, and failures are reported through the log and the stream's state, as there is no return
// value.
void SECM_CertificatesExporter::ConcatenateCertifications(const char* pacsFile, const char* windowsFile,
                                                          std::ostream& output) {
  const char* fn = "SECM_CertificatesExporter::ConcatenateCertifications";
  std::ifstream first(pacsFile ? pacsFile : "", std::ios::in | std::ios::binary);
  std::ifstream second(windowsFile ? windowsFile : "", std::ios::in | std::ios::binary);
  if (!output.good() || !first.is_open() || !second.is_open()) {
    SECM_LOG(4, fn, "Failed to open one of the certifications files.");
    return;
  }
  std::ostringstream a, b;
  // Read through a string stream because inserting an empty file's buffer sets failbit on the
  // receiving stream. Here that hits `a`, whose text is then simply empty, and not `output`, where
  // it would block the second part.
  a << first.rdbuf();
  b << second.rdbuf();
  std::string pacs = a.str();
  std::string system = b.str();

  SECM_LOG(7, fn, "Writing PACS certificate(s) to output file.");
  output.write(pacs.data(), static_cast<std::streamsize>(pacs.size()));
  // "-----END CERTIFICATE-----" and the next BEGIN line must not share a line.
  if (!pacs.empty() && pacs.back() != '\n') output.put('\n');
  if (output.good()) SECM_LOG(7, fn, "Finished writing PACS certificate(s) to output file.");
  else SECM_LOG(4, fn, "Failed to write PACS certificate(s) to output file.");

  SECM_LOG(7, fn, "Writing system store certificates to output file.");
  output.write(system.data(), static_cast<std::streamsize>(system.size()));
  // Flushed before the check, so that an error in passing on buffered data, such as a full disk,
  // shows in `good()`.
  output.flush();
  if (output.good()) SECM_LOG(7, fn, "Finished writing system store certificates to output file.");
  else SECM_LOG(4, fn, "Failed to write system store certificates to output file.");
}
