#define CONN_SRC "src/Conn/Conn_HandleStream"
#include "Conn/Conn_iHandleStream.h"
#include "Conn/Conn_oHandleStream.h"
#include "Conn/Conn_TypeKind.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <typeinfo>

#include "Conn/Conn_Interface.h"
#include "Conn/Conn_SSL_HandleStream.h"
#include "Conn/Conn_Log.h"

std::atomic<unsigned int> Conn_iHandleStream::m_Barrier{Conn_iHandleStream::kDefaultBarrier};
std::atomic<long long> Conn_iHandleStream::m_iTotalBytesRead{0};
std::atomic<long long> Conn_oHandleStream::m_iTotalBytesWritten{0};
std::atomic<long long> Conn_oHandleStream::m_iLowResBytesWritten{0};

namespace {

std::atomic<unsigned int> g_readAheadSize{Conn_iHandleStream::kDefaultReadAheadSize};

// Drained windows kept for the next fill of any stream, so that a request
// and its reply take no allocation while a stream that waits for its peer
// holds no window (its first receive goes to the stack). Process-wide and
// bounded; never destroyed, so streams that outlive static destruction
// can still give theirs back.
struct WindowPool {
  static constexpr size_t kKeep = 32;
  std::mutex lock;
  unsigned char* free[kKeep];
  size_t freeSize[kKeep];
  size_t count = 0;

  unsigned char* take(size_t size) {
    std::lock_guard<std::mutex> g(lock);
    for (size_t i = count; i-- > 0;) {
      if (freeSize[i] != size) continue;
      unsigned char* b = free[i];
      free[i] = free[count - 1];
      freeSize[i] = freeSize[count - 1];
      --count;
      return b;
    }
    return nullptr;
  }
  // False when the pool is full (the caller frees the block).
  bool give(unsigned char* b, size_t size) {
    std::lock_guard<std::mutex> g(lock);
    if (count == kKeep) return false;
    free[count] = b;
    freeSize[count] = size;
    ++count;
    return true;
  }
};
WindowPool& window_pool() {
  static WindowPool* pool = new WindowPool();
  return *pool;
}

// A time-out as poll() milliseconds, rounded up.
int poll_ms(const ACE_Time_Value* timeout) {
  if (!timeout) return -1;
  long long us = static_cast<long long>(timeout->sec()) * 1000000 + timeout->usec();
  if (us <= 0) return 0;
  long long ms = (us + 999) / 1000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits until `fd` is ready for `events`: 1, 0 (time-out, errno ETIME) or
// -1 (errno; EINTR included, the caller receives again).
int wait_fd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  int rc = ::poll(&p, 1, ms);
  if (rc == 0) errno = ETIME;
  return rc > 0 ? 1 : rc;
}

}  // namespace

void Conn_iHandleStream::SetReadAheadSize(unsigned int bytes) {
  g_readAheadSize.store(bytes == 0 ? 0 : std::max(bytes, 256u), std::memory_order_relaxed);
}

unsigned int Conn_iHandleStream::GetReadAheadSize() { return g_readAheadSize.load(std::memory_order_relaxed); }

namespace conn_handle_stream {

ssize_t recv_fd(int fd, void* buf, size_t n, const ACE_Time_Value* timeout) {
  const int ms = poll_ms(timeout);
  if (timeout && wait_fd(fd, POLLIN, ms) <= 0) return -1;
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, timeout ? MSG_DONTWAIT : 0);
    if (r >= 0) return r;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // A non-blocking socket, or readiness that went away.
    if (wait_fd(fd, POLLIN, ms) <= 0) return -1;
  }
}

ssize_t recv_tls(Conn_SSL_Stream* s, void* buf, size_t n, const ACE_Time_Value* timeout) {
  SSL* ssl = s->ssl();
  const int fd = s->get_handle();
  if (!ssl) {
    errno = EBADF;
    return -1;
  }
  if (!SSL_get_read_ahead(ssl)) SSL_set_read_ahead(ssl, 1);
  const int ms = poll_ms(timeout);
  // No wait first when OpenSSL holds bytes, or answers without the socket:
  // after the peer's close_notify (end of stream at once, however long the
  // peer keeps the socket open) and in a handshake or its failure.
  if (timeout && !SSL_has_pending(ssl) && !(SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) && !SSL_in_init(ssl) &&
      wait_fd(fd, POLLIN, ms) <= 0)
    return -1;
  // With a time-out the socket must not block inside SSL_read (a record
  // may arrive in pieces): non-blocking for the call, as it was before.
  int flags = -1;
  if (timeout) {
    flags = ::fcntl(fd, F_GETFL);
    if (flags != -1 && !(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) {
    } else {
      flags = -1;
    }
  }
  const int want = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
  ssize_t result;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_read(ssl, buf, want);
    if (r > 0) {
      result = r;
      break;
    }
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (wait_fd(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, ms) > 0 || errno == EINTR) continue;
      result = -1;
      break;
    }
    if (e == SSL_ERROR_ZERO_RETURN) {
      (void)SSL_shutdown(ssl);   // the peer's close_notify: answer it
      result = 0;
      break;
    }
    if (e == SSL_ERROR_SYSCALL) {
      int sys = errno;
      ERR_clear_error();
      if (sys == 0) {
        result = 0;   // closed without close_notify
      } else {
        errno = sys;
        result = -1;
      }
      break;
    }
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (e == SSL_ERROR_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      result = 0;   // the peer closed the socket without close_notify
    } else {
      errno = EPROTO;
      result = -1;
    }
    break;
  }
  if (flags != -1) {
    int keep = errno;
    ::fcntl(fd, F_SETFL, flags);
    errno = keep;
  }
  return result;
}

ssize_t recv_n_tls(Conn_SSL_Stream* s, void* buf, size_t n, const ACE_Time_Value* timeout, size_t* bytes) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = recv_tls(s, static_cast<char*>(buf) + done, n - done, timeout);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;   // a signal: the wait is taken again
    *bytes = done;
    return r;   // 0: the peer closed; -1: errno
  }
  *bytes = done;
  return static_cast<ssize_t>(n);
}

size_t ReadAhead::take(void* to, size_t n) {
  if (n > end - pos) n = end - pos;
  if (n == 0) return 0;
  std::memcpy(to, buf + pos, n);
  pos += n;
  if (pos == end) release();
  return n;
}

namespace {
// Hands a block that is not `small` back (to the pool when it is a window).
void drop_block(ReadAhead& a) {
  if (!a.buf || a.buf == a.small) return;
  if (a.size != a.cap || !window_pool().give(a.buf, a.size)) std::free(a.buf);
}
}  // namespace

bool ReadAhead::make_room(size_t n) {
  const size_t have = end - pos;
  if (buf && size - end >= n) return true;
  if (buf && have + n <= size) {
    std::memmove(buf, buf + pos, have);
    pos = 0;
    end = have;
    return true;
  }
  // A larger block: a window from the pool, or one of the size needed.
  const size_t want = std::max(cap, have + n);
  unsigned char* block = want == cap ? window_pool().take(want) : nullptr;
  if (!block) block = static_cast<unsigned char*>(std::malloc(want));
  if (!block) return false;
  if (have) std::memcpy(block, buf + pos, have);
  drop_block(*this);
  buf = block;
  size = want;
  pos = 0;
  end = have;
  return true;
}

bool ReadAhead::hold(size_t n) {
  if (!buf && cap != 0 && n <= kSmall) {
    buf = small;
    size = kSmall;
    pos = end = 0;
    return true;
  }
  return make_room(n);
}

int ReadAhead::prepend(const void* data, size_t n) {
  if (n == 0) return 0;
  const size_t have = end - pos;
  if (buf && pos >= n) {
    pos -= n;
    std::memcpy(buf + pos, data, n);
    return 0;
  }
  size_t want = std::max(cap, have + n);
  unsigned char* block = static_cast<unsigned char*>(std::malloc(want));
  if (!block) return -1;
  std::memcpy(block, data, n);
  if (have) std::memcpy(block + n, buf + pos, have);
  drop_block(*this);
  buf = block;
  size = want;
  pos = 0;
  end = have + n;
  return 0;
}

void ReadAhead::release() {
  if (!buf || pos != end) return;
  drop_block(*this);
  buf = nullptr;
  pos = end = size = 0;
}

ReadAhead::~ReadAhead() { drop_block(*this); }

ReadAhead* window_of(Conn_iStream* in) {
  if (!in) return nullptr;
  typedef Conn_iHandleStreamT<ACE_SOCK_Stream> Plain;
  typedef Conn_iHandleStreamT<Conn_SSL_Stream> Tls;
  switch (conn_type::index_of<Plain, Tls>(typeid(*in))) {
    case 0: return &static_cast<Plain*>(in)->ReadAheadWindow();
    case 1: return &static_cast<Tls*>(in)->ReadAheadWindow();
    default: return nullptr;
  }
}

ReadAhead* read_ahead_of(Conn_iStream* in) {
  ReadAhead* a = window_of(in);
  // A stream that reads nothing ahead may still hold bytes a dropped
  // stream had read ahead (given to it when it was made): those count too.
  return a && (a->cap != 0 || a->buffered() != 0) ? a : nullptr;
}

void report_speed(double milliseconds, unsigned long long length) {
  Conn_Interface::GetInterface()->UpdateConnectionSpeed(milliseconds, length);
}

bool SendWait::again() {
  int leftMs = -1;
  timeval tv{};
  socklen_t len = sizeof tv;
  if (::getsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, &len) == 0 && (tv.tv_sec > 0 || tv.tv_usec > 0)) {
    long long limit = static_cast<long long>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
    long long gone =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last_).count();
    // A few milliseconds of slack: the kernel's timer may end a blocking
    // send a little before the time-out measured here.
    if (gone + 5 >= limit) {
      errno = ETIMEDOUT;
      return false;
    }
    leftMs = static_cast<int>(std::min<long long>(limit - gone, INT_MAX));
  }
  int flags = ::fcntl(fd_, F_GETFL);
  // A blocking send waits by itself; it came back early (a signal).
  if (flags != -1 && !(flags & O_NONBLOCK)) return true;
  pollfd p{fd_, POLLOUT, 0};
  for (;;) {
    int rc = ::poll(&p, 1, leftMs);
    if (rc > 0) {
      if (!(p.revents & POLLNVAL)) return true;   // writable, or an error the send reports
      errno = EBADF;
      return false;
    }
    if (rc == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

}  // namespace conn_handle_stream

namespace conn_log {

void write(Where where, int level, const char* function, const char* format, ...) {
  Bsl_LogFile& lf = Bsl_LogFile::Instance();
  if (!lf.StoreParams(where.source, function, where.line, level, CONN_MODULE, 1)) return;
  va_list args;
  va_start(args, format);
  lf.VLog(format, args);
  va_end(args);
}

void write_os(Where where, int level, const char* function, int error, const char* prefix) {
  Bsl_LogFile& lf = Bsl_LogFile::Instance();
  if (lf.StoreParams(where.source, function, where.line, level, CONN_MODULE, 1)) lf.OSErrLog(error, prefix);
}

bool on(int level) { return CONN_LOG_ON(level); }

}  // namespace conn_log

template class Conn_iHandleStreamT<ACE_SOCK_Stream>;
template class Conn_oHandleStreamT<ACE_SOCK_Stream>;
template class Conn_iHandleStreamT<Conn_SSL_Stream>;
template class Conn_oHandleStreamT<Conn_SSL_Stream>;
template class Conn_AcceptedSessionT<ACE_SOCK_Stream>;
template class Conn_AcceptedSessionT<Conn_SSL_Stream>;
