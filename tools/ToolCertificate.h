// A throwaway self-signed certificate for 127.0.0.1 and localhost, for the
// demonstration tools (conn-echo, conn-pingd --self-signed), with the key
// file readable by its owner only; and the readable description of a
// certificate that conn-ping --certificate prints.
#ifndef CONN_TOOL_CERTIFICATE_H
#define CONN_TOOL_CERTIFICATE_H

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <ctime>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "Bsl/Bsl_PrivateFile.h"

namespace conn_tools {

// The certificate goes to `certFile`; the key to `keyFile`, opened as a
// private file (Bsl_PrivateFile::OpenForRewrite: created 0600; a symbolic
// link, another user's file or one others can read is refused, never
// followed or widened). False, with the cause in `error` when given.
inline bool make_certificate(const std::string& certFile, const std::string& keyFile,
                             std::string* error = nullptr) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) {
    EVP_PKEY_free(key);
    X509_free(cert);
    return false;
  }
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(getpid()));
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto ext : {std::make_pair(NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"),
                   std::make_pair(NID_basic_constraints, "critical,CA:TRUE")}) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, ext.first, ext.second);
    if (e) {
      X509_add_ext(cert, e, -1);
      X509_EXTENSION_free(e);
    }
  }
  std::string why;
  bool ok = X509_sign(cert, key, EVP_sha256()) > 0;
  if (!ok) why = "cannot sign the certificate";
  // The key first: nothing is written when its file cannot be private.
  int kfd = ok ? Bsl_PrivateFile::OpenForRewrite(keyFile, why) : -1;
  FILE* k = kfd >= 0 ? ::fdopen(kfd, "w") : nullptr;
  if (!k && kfd >= 0) ::close(kfd);
  ok = ok && k;
  if (ok && !PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr)) {
    ok = false;
    why = "cannot write the key " + keyFile;
  }
  if (k && std::fclose(k) != 0 && ok) {
    ok = false;
    why = "cannot write the key " + keyFile;
  }
  FILE* c = ok ? std::fopen(certFile.c_str(), "w") : nullptr;
  if (ok && (!c || !PEM_write_X509(c, cert))) {
    ok = false;
    why = "cannot write the certificate " + certFile;
  }
  if (c && std::fclose(c) != 0 && ok) {
    ok = false;
    why = "cannot write the certificate " + certFile;
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok && error) *error = why;
  return ok;
}

// What a person checks in a certificate.
struct CertificateInfo {
  bool ok = false;   // false: the text holds no PEM certificate
  std::string subject, issuer, notBefore, notAfter, sha256;
  std::vector<std::string> names;   // subject alternative names, "DNS:..." / "IP:..."
};

inline std::string name_text(X509_NAME* name) {
  BIO* b = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(b, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// "2026-12-25 00:00:00 UTC"
inline std::string time_text(const ASN1_TIME* t) {
  struct tm tmv {};
  if (!t || ASN1_TIME_to_tm(t, &tmv) != 1) return std::string();
  char b[64];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S UTC", &tmv);
  return b;
}

inline CertificateInfo describe_certificate(const std::string& pem) {
  CertificateInfo info;
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(b);
  if (!cert) return info;
  info.ok = true;
  info.subject = name_text(X509_get_subject_name(cert));
  info.issuer = name_text(X509_get_issuer_name(cert));
  info.notBefore = time_text(X509_get0_notBefore(cert));
  info.notAfter = time_text(X509_get0_notAfter(cert));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLength = 0;
  if (X509_digest(cert, EVP_sha256(), md, &mdLength) == 1) {
    char hex[4];
    for (unsigned int i = 0; i < mdLength; ++i) {
      std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", md[i]);
      info.sha256 += hex;
    }
  }
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      info.names.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                                static_cast<size_t>(ASN1_STRING_length(g->d.dNSName))));
    } else if (g->type == GEN_IPADD) {
      const unsigned char* a = ASN1_STRING_get0_data(g->d.iPAddress);
      int n = ASN1_STRING_length(g->d.iPAddress);
      char text[64] = "";
      if (n == 4) std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
      else if (n == 16) inet_ntop(AF_INET6, a, text, sizeof text);
      info.names.push_back(std::string("IP:") + text);
    }
  }
  GENERAL_NAMES_free(names);
  X509_free(cert);
  return info;
}

}  // namespace conn_tools

#endif
