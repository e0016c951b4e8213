// The cipher lists the TLS layer offers.
#ifndef BSL_SSLCONFIGURATION_H
#define BSL_SSLCONFIGURATION_H

class SslConfiguration {
public:
  // OpenSSL cipher list for TLS 1.2: ECDHE key exchange with AES-GCM or
  // ChaCha20-Poly1305 only (forward secrecy, authenticated encryption).
  static const char* GetAllCiphers();
  // The standard TLS 1.3 suites.
  static const char* GetAllCiphersTls1_3();
};

#endif
