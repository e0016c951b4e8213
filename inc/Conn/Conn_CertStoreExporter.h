// Certificate-store exporter, on Linux.
//
// Gathers the certificates the system trusts and writes them as one PEM
// file, so that the TLS context can verify servers against them together
// with the system's own trusted list (Conn_SSL_Context::SetValidationMode).
// The Windows "CA" and "ROOT" stores become OpenSSL's two
// default locations, read in this order:
//   1. the default certificate file: $SSL_CERT_FILE, else OpenSSL's
//      built-in file (Debian: /usr/lib/ssl/cert.pem, a link to
//      /etc/ssl/certs/ca-certificates.crt), a PEM bundle;
//   2. the default certificate directory: $SSL_CERT_DIR (a ':'-separated
//      list), else OpenSSL's built-in directory (Debian: /usr/lib/ssl/certs,
//      i.e. /etc/ssl/certs), whose hashed names (8 hex digits, '.', a
//      number) are the certificates OpenSSL looks up.
// A certificate found in both is written once. Each certificate is written
// in OpenSSL's PEM form ("-----BEGIN CERTIFICATE-----", Base64 in 64-column
// lines, the end line, a line break); one that the store holds with trust
// settings of its own ("-----BEGIN TRUSTED CERTIFICATE-----": the purposes
// it is trusted or rejected for) is written in that form, settings and all.
// Nothing but certificates is written: other blocks of a store (a private
// key left in a bundle) are skipped.
//
// Files are never written in place: the text goes to a fresh temporary
// file (mkstemp) in the target's directory and is renamed over the target,
// so no reader ever sees a partial file. The target directory must be one
// that only its owner (this user or root) can write; any other is refused,
// since anyone who can write it could swap a trust anchor in.
//
// Every message is logged under module code 197; certificate contents are
// never logged.
#ifndef CONN_CERTSTOREEXPORTER_H
#define CONN_CERTSTOREEXPORTER_H

#include <list>
#include <ostream>
#include <string>

class SECM_CertificatesExporter {
public:
  // The two system stores, in the order they are exported.
  enum Store { DEFAULT_FILE = 0, DEFAULT_DIRECTORY = 1 };

  // Appends the PEM text of every certificate of one store to
  // `certificates`. False when the store cannot be opened or nothing of it
  // could be exported (an empty store included); true otherwise.
  static bool ExportSystemCertificates(Store store, std::list<std::string>& certificates);
  // The same for one explicit location: a PEM bundle, or (isDirectory) the
  // hashed certificate files of a directory.
  static bool ExportCertificates(const char* location, bool isDirectory, std::list<std::string>& certificates);

  // (Re)creates the export file `path` from both stores. True when the file
  // was written with at least one certificate. When nothing could be
  // exported, an old file is removed and the result is false; when the old
  // file cannot be replaced (for example a directory of that name) it is left
  // untouched and the result is false.
  static bool CreateCertifcatesFile(const char* path);
  // CreateCertifcatesFile on the standard name, ExportFilePath().
  static bool CreateCertifcatesFileWrapper();

  // Writes `pacsFile` and then `windowsFile` into `output`, with a line
  // break between them when the first does not end with one. Nothing is
  // written when either file cannot be opened or `output` is not good.
  static void ConcatenateCertifications(const char* pacsFile, const char* windowsFile, std::ostream& output);

  // --- Linux helpers -------------------------------------------------------

  // $KESTREL_ROOT without one trailing '/' or '\' ("" when unset).
  static std::string KestrelRoot();
  // KestrelRoot() + "/all_trusted_ca.pem".
  static std::string ExportFilePath();
  // The locations of the two stores, as described above.
  static std::string DefaultCertificateFile();
  static std::string DefaultCertificateDirectory();
  // True when `directory` is a directory owned by this user or root that no
  // one else can write.
  static bool IsPrivateDirectory(const std::string& directory);
  // Writes `content` to `path` through a temporary file in the same
  // directory (which must be private) and a rename. False on any failure,
  // with `path` untouched.
  static bool WriteFileAtomically(const std::string& path, const std::string& content);
  // A new empty file named `prefix` + random characters + `suffix`, created
  // exclusively with mode 0600; its name, or "" on failure.
  static std::string CreateTemporaryFile(const std::string& prefix, const std::string& suffix);
};

#endif
