// Holds process-wide timing settings and small helpers for tracing, error texts and waiting on a
// handle, and instantiates the connector template for plain sockets and for TLS. Both settings are
// atomics in milliseconds, so threads can read and change them without a lock.
#define CONN_SRC "src/Conn/Conn_ConnectorT"
#include "Conn/Conn_ConnectorT.h"

#include <atomic>
#include <cstdarg>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "Conn/Conn_ConnectorSecured.h"
#include "Conn/Conn_Log.h"

namespace conn_connector {

namespace {
std::atomic<int> g_pause{2000};
std::atomic<int> g_tlsHandshake{30000};
}

void sniff(Conn_Sniffer& sniffer, const char* text, int result) {
  // The record holds the text with its terminating zero.
  unsigned long long length = std::strlen(text) + 1;
  unsigned int zero = 0;
  short rc = static_cast<short>(result);
  sniffer.Dump(0, SNIFF_WRITE, SNIFF_CONNECTION, text, length, zero, zero, zero, rc);
}

std::string error_text(int error) {
  // errno values are small positive numbers; OpenSSL packs its library and
  // reason into larger ones.
  if (error > 0 && error < 4096) return Bsl_System::GetErrorMessage(error).data();
  // Going through unsigned int keeps a negative error from filling the upper half of a 64-bit
  // long.
  unsigned long code = static_cast<unsigned long>(static_cast<unsigned int>(error));
  // Zero, or a number such as 5000 that has no library part, falls through to the plain numeric
  // text.
  if (error != 0 && ERR_GET_LIB(code) != 0) {
    // The texts are loaded once per process (idempotent).
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string("TLS: ") + text;
  }
  return "error " + std::to_string(error);
}

int retry_pause_ms() { return g_pause.load(); }
void set_retry_pause_ms(int ms) { g_pause.store(ms < 0 ? 0 : ms); }
int tls_handshake_timeout_ms() { return g_tlsHandshake.load(); }
// At least 1 ms is kept, so 0 or -5 is stored as 1, while the retry pause may be 0.
void set_tls_handshake_timeout_ms(int ms) { g_tlsHandshake.store(ms < 1 ? 1 : ms); }

int wait_readable(ACE_HANDLE fd, int timeoutMs) {
  if (fd == ACE_INVALID_HANDLE) {
    errno = EBADF;
    return -1;
  }
  pollfd p{fd, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Recomputed on each pass, so signals do not stretch the wait: interrupted after 400 of 1000
    // ms, the next poll gets about 600. A negative rest is passed as 0, since poll would wait
    // without limit on it.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    int rc = ::poll(&p, 1, left < 0 ? 0 : left);
    // A hang-up or error counts as readable, so the caller's next read can report it.
    if (rc > 0) return (p.revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace conn_connector

// These two instantiations are the types the factory registers, alone and inside
// Conn_MultiConnector.
template class Conn_ConnectorT<ACE_SOCK_Stream, ACE_SOCK_Connector>;
template class Conn_ConnectorT<Conn_SSL_Stream, Conn_SSL_Connector>;
