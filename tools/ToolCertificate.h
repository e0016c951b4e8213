// A throwaway self-signed certificate for 127.0.0.1 and localhost, for the
// demonstration tools (conn-echo, conn-pingd --self-signed). The key file
// is readable by its owner only.
#ifndef CONN_TOOL_CERTIFICATE_H
#define CONN_TOOL_CERTIFICATE_H

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

namespace conn_tools {

inline bool make_certificate(const std::string& certFile, const std::string& keyFile) {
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
  bool ok = X509_sign(cert, key, EVP_sha256()) > 0;
  FILE* c = std::fopen(certFile.c_str(), "w");
  int kfd = ::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  FILE* k = kfd >= 0 ? ::fdopen(kfd, "w") : nullptr;
  if (!k && kfd >= 0) ::close(kfd);
  ok = ok && c && k && PEM_write_X509(c, cert) && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  if (c) std::fclose(c);
  if (k) std::fclose(k);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace conn_tools

#endif
