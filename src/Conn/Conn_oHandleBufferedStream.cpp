#define CONN_SRC "src/Conn/Conn_oHandleBufferedStream"
#include "Conn/Conn_oHandleBufferedStream.h"
#include "Conn/Conn_SSL_HandleStream.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

#include "Conn/Conn_Log.h"

namespace {

// One send of the entries; never raises SIGPIPE. A single entry (a small
// form, usually) goes by send(), which the kernel takes a few percent faster
// than sendmsg() with its message header and table to copy in.
long long send_once(int fd, iovec* entries, int count) {
  msghdr m{};
  m.msg_iov = entries;
  m.msg_iovlen = static_cast<size_t>(count);
  for (;;) {
    ssize_t n = count == 1 ? ::send(fd, entries[0].iov_base, entries[0].iov_len, MSG_NOSIGNAL)
                           : ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

int Conn_GatherSend<ACE_SOCK_Stream>::send_all(ACE_SOCK_Stream* s, iovec* entries, int count,
                                               unsigned long long total) {
  CONN_LOG(6, "write_io_external", "write_iovecs");
  if (total == 0) return 0;
  const int fd = s->get_handle();
  int n = count < 64 ? count : 64;
  conn_handle_stream::SendWait wait(fd);
  // The common case: one send takes everything, straight from the table.
  long long sent = send_once(fd, entries, n);
  if (sent >= 0 && static_cast<unsigned long long>(sent) == total) return 0;
  // The rest from a copy: the table keeps its entries for the accounting
  // above. A table longer than the copy goes through it in windows.
  iovec local[64];
  for (int i = 0; i < n; ++i) local[i] = entries[i];
  iovec* cur = local;
  int next = n;   // the first entry of the table not yet in the window
  unsigned long long left = total;
  for (;;) {
    if (sent < 0) {
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait.again()) {
        sent = send_once(fd, cur, n);
        continue;
      }
      if (Bsl_LogFile::Instance().StoreParams(CONN_SRC, "write_io_external", __LINE__, 3, CONN_MODULE, 1))
        Bsl_LogFile::Instance().OSErrLog(errno, "Writing to socket");
      return -1;
    }
    left -= static_cast<unsigned long long>(sent);
    wait.progress();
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
    if (left == 0) break;
    if (n == 0) {
      if (next == count) break;
      n = count - next < 64 ? count - next : 64;
      for (int i = 0; i < n; ++i) local[i] = entries[next + i];
      next += n;
      cur = local;
    }
    sent = send_once(fd, cur, n);
  }
  if (left == 0) return 0;
  // The entries hold fewer bytes than the caller counted.
  conn_log::write(CONN_SRC, 3, "write_io_external", "write_iovecs: the entries hold %llu bytes less than the %llu to send",
                  left, total);
  errno = EINVAL;
  return -1;
}

long long Conn_GatherSend<ACE_SOCK_Stream>::send_some(ACE_SOCK_Stream* s, iovec* entries, int count,
                                                      unsigned long long) {
  CONN_LOG(6, "write_io_external_noblock", "write_io_external_noblock");
  return send_once(s->get_handle(), entries, count);
}

template class Conn_oHandleBufferedStream<ACE_SOCK_Stream>;

// ==== TLS ====

namespace {

// The largest piece handed to one TLS call (its length is an int).
const size_t kMaxPiece = 1u << 30;

// Sends all `n` bytes, waiting whenever a non-blocking connection is full.
int send_block(Conn_SSL_Stream* s, const char* data, size_t n) {
  conn_handle_stream::SendWait wait(s->get_handle());
  while (n > 0) {
    size_t piece = n < kMaxPiece ? n : kMaxPiece;
    ssize_t sent = s->send(data, piece, 0);
    if (sent > 0) {
      data += sent;
      n -= static_cast<size_t>(sent);
      wait.progress();
      continue;
    }
    if (sent < 0 && (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR) && wait.again()) continue;
    return -1;
  }
  return 0;
}

void log_failure() {
  if (Bsl_LogFile::Instance().StoreParams(CONN_SRC, "write_io_external", __LINE__, 3, CONN_MODULE, 1))
    Bsl_LogFile::Instance().OSErrLog(errno, "Writing to socket");
}

}  // namespace

int Conn_GatherSend<Conn_SSL_Stream>::send_all(Conn_SSL_Stream* s, iovec* entries, int count,
                                               unsigned long long total) {
  CONN_LOG(7, "write_io_external", "write_iovecs Conn_SSL_Stream");
  if (total > 5242880ull) CONN_LOG(3, "write_io_external", "write_iovecs: size of buffer exceeded 5M ! ");
  // One entry (a small form's one pool buffer) goes out from its own
  // memory. Else small entries are coalesced; an entry at least as large
  // as the scratch buffer goes out from its own memory.
  if (count == 1) {
    if (send_block(s, static_cast<const char*>(entries[0].iov_base), entries[0].iov_len) == 0) return 0;
    log_failure();
    return -1;
  }
  std::vector<char> scratch;
  scratch.reserve(total < kScratch ? static_cast<size_t>(total) : kScratch);
  for (int i = 0; i < count; ++i) {
    const char* base = static_cast<const char*>(entries[i].iov_base);
    size_t len = entries[i].iov_len;
    if (len >= kScratch) {
      if ((!scratch.empty() && send_block(s, scratch.data(), scratch.size()) != 0) || send_block(s, base, len) != 0) {
        log_failure();
        return -1;
      }
      scratch.clear();
      continue;
    }
    if (scratch.size() + len > kScratch) {
      if (send_block(s, scratch.data(), scratch.size()) != 0) {
        log_failure();
        return -1;
      }
      scratch.clear();
    }
    scratch.insert(scratch.end(), base, base + len);
  }
  if (!scratch.empty() && send_block(s, scratch.data(), scratch.size()) != 0) {
    log_failure();
    return -1;
  }
  return 0;
}

long long Conn_GatherSend<Conn_SSL_Stream>::send_some(Conn_SSL_Stream* s, iovec* entries, int count,
                                                       unsigned long long) {
  CONN_LOG(7, "write_io_external_noblock", "write_io_external_noblock Conn_SSL_Stream");
  // Entry by entry, as far as the connection takes them now. A TLS write
  // that would block must be repeated with the same bytes: the table keeps
  // them unchanged until then.
  long long sent = 0;
  for (int i = 0; i < count; ++i) {
    const char* base = static_cast<const char*>(entries[i].iov_base);
    size_t len = entries[i].iov_len;
    size_t piece = len < kMaxPiece ? len : kMaxPiece;
    ssize_t n = s->send(base, piece, 0);
    if (n < 0) {
      if (sent > 0) return sent;
      // OpenSSL's "bad write retry" means the same condition as would-block.
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) == SSL_R_BAD_WRITE_RETRY) {
        ERR_clear_error();
        errno = EAGAIN;
      }
      return -1;
    }
    sent += n;
    if (static_cast<size_t>(n) < len) break;
  }
  return sent;
}

int write_io_external(iovec* entries, int count, int total, Conn_SSL_Stream* stream) {
  return Conn_GatherSend<Conn_SSL_Stream>::send_all(stream, entries, count, static_cast<unsigned long long>(total));
}

int write_io_external(iovec* entries, int count, int total, ACE_SOCK_Stream* stream) {
  return Conn_GatherSend<ACE_SOCK_Stream>::send_all(stream, entries, count, static_cast<unsigned long long>(total));
}

int write_io_external_noblock(iovec* entries, int count, int total, Conn_SSL_Stream* stream) {
  return static_cast<int>(
      Conn_GatherSend<Conn_SSL_Stream>::send_some(stream, entries, count, static_cast<unsigned long long>(total)));
}

int write_io_external_noblock(iovec* entries, int count, int total, ACE_SOCK_Stream* stream) {
  return static_cast<int>(
      Conn_GatherSend<ACE_SOCK_Stream>::send_some(stream, entries, count, static_cast<unsigned long long>(total)));
}

template class Conn_oHandleBufferedStream<Conn_SSL_Stream>;
