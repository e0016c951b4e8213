#define CONN_SRC "src/Conn/Conn_ConnectorT"
#include "Conn/Conn_ConnectorT.h"

#include <atomic>
#include <cstdarg>

#include "Conn/Conn_ConnectorSecured.h"
#include "Conn/Conn_Log.h"

namespace conn_connector {

namespace {
std::atomic<int> g_pause{2000};
}

void sniff(Conn_Sniffer& sniffer, const char* text, int result) {
  // The record holds the text with its terminating zero.
  unsigned long long length = std::strlen(text) + 1;
  unsigned int zero = 0;
  short rc = static_cast<short>(result);
  sniffer.Dump(0, SNIFF_WRITE, SNIFF_CONNECTION, text, length, zero, zero, zero, rc);
}

int retry_pause_ms() { return g_pause.load(); }
void set_retry_pause_ms(int ms) { g_pause.store(ms < 0 ? 0 : ms); }

int wait_readable(ACE_HANDLE fd, int timeoutMs) {
  if (fd == ACE_INVALID_HANDLE) {
    errno = EBADF;
    return -1;
  }
  pollfd p{fd, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    int rc = ::poll(&p, 1, left < 0 ? 0 : left);
    if (rc > 0) return (p.revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace conn_connector

template class Conn_ConnectorT<ACE_SOCK_Stream, ACE_SOCK_Connector>;
template class Conn_ConnectorT<Conn_SSL_Stream, Conn_SSL_Connector>;
