/*
 * Feeds the two cipher lists of SslConfiguration to a real OpenSSL context and checks their
 * content, the TLS 1.2 list name by name and the TLS 1.3 list for the suites it must hold.
 */
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <memory>
#include <sstream>
#include <string>

#include "Bsl/SslConfiguration.h"

namespace {

using Ctx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

TEST(BslSslConfiguration, Tls12ListIsForwardSecretAeadOnly) {
  Ctx ctx(SSL_CTX_new(TLS_method()), SSL_CTX_free);
  ASSERT_NE(nullptr, ctx);
  // OpenSSL accepts a list as long as one name in it is known, so success here does not vouch for
  // every name; the count at the end does.
  ASSERT_EQ(1, SSL_CTX_set_cipher_list(ctx.get(), SslConfiguration::GetAllCiphers()));

  std::istringstream names(SslConfiguration::GetAllCiphers());
  std::string name;
  int count = 0;
  while (std::getline(names, name, ':')) {
    ++count;
    EXPECT_EQ(0u, name.find("ECDHE-")) << name;
    EXPECT_TRUE(name.find("-GCM-") != std::string::npos || name.find("CHACHA20-POLY1305") != std::string::npos)
        << name;
  }
  EXPECT_GT(count, 0);
  // OpenSSL knows every name: none silently dropped.
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx.get());
  int tls12 = 0;  // the TLS 1.3 suites (TLS_*) are listed too
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
    if (std::string(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i))).find("TLS_") != 0) ++tls12;
  EXPECT_EQ(count, tls12);
}

TEST(BslSslConfiguration, Tls13ListHoldsTheStandardSuites) {
  Ctx ctx(SSL_CTX_new(TLS_method()), SSL_CTX_free);
  ASSERT_NE(nullptr, ctx);
  ASSERT_EQ(1, SSL_CTX_set_ciphersuites(ctx.get(), SslConfiguration::GetAllCiphersTls1_3()));
  std::string list = SslConfiguration::GetAllCiphersTls1_3();
  // Presence alone is checked: neither the order nor further suites matter here.
  for (const char* suite : {"TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256", "TLS_AES_128_GCM_SHA256"})
    EXPECT_NE(std::string::npos, list.find(suite)) << suite;
}

}  // namespace
