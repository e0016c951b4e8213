#define CONN_SRC "src/Conn/Conn_oHandleBufferedStream"
#include "Conn/Conn_oHandleBufferedStream.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

#include "Conn/Conn_Log.h"

namespace {

// Waits until `fd` can take more bytes; false on an error or a close.
bool wait_writable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    int rc = ::poll(&p, 1, -1);
    if (rc > 0) return (p.revents & (POLLERR | POLLNVAL)) == 0;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// One sendmsg of the entries; never raises SIGPIPE.
long long send_once(int fd, iovec* entries, int count) {
  msghdr m{};
  m.msg_iov = entries;
  m.msg_iovlen = static_cast<size_t>(count);
  for (;;) {
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

int Conn_GatherSend<ACE_SOCK_Stream>::send_all(ACE_SOCK_Stream* s, iovec* entries, int count,
                                               unsigned long long total) {
  CONN_LOG(6, "write_io_external", "write_iovecs");
  // Work on a copy: the table keeps its entries for the accounting above.
  iovec local[64];
  int n = count < 64 ? count : 64;
  for (int i = 0; i < n; ++i) local[i] = entries[i];
  iovec* cur = local;
  unsigned long long left = total;
  while (left > 0 && n > 0) {
    long long sent = send_once(s->get_handle(), cur, n);
    if (sent < 0) {
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_writable(s->get_handle())) continue;
      if (Bsl_LogFile::Instance().StoreParams(CONN_SRC, "write_io_external", __LINE__, 3, CONN_MODULE, 1))
        Bsl_LogFile::Instance().OSErrLog(errno, "Writing to socket");
      return -1;
    }
    left -= static_cast<unsigned long long>(sent);
    size_t rest = static_cast<size_t>(sent);
    while (n > 0 && rest >= cur->iov_len) {
      rest -= cur->iov_len;
      ++cur;
      --n;
    }
    if (n > 0 && rest) {
      cur->iov_base = static_cast<char*>(cur->iov_base) + rest;
      cur->iov_len -= rest;
    }
  }
  return left == 0 ? 0 : -1;
}

long long Conn_GatherSend<ACE_SOCK_Stream>::send_some(ACE_SOCK_Stream* s, iovec* entries, int count,
                                                      unsigned long long) {
  CONN_LOG(6, "write_io_external_noblock", "write_io_external_noblock");
  return send_once(s->get_handle(), entries, count);
}

template class Conn_oHandleBufferedStream<ACE_SOCK_Stream>;
