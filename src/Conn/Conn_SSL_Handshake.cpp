// The TLS handshake driver. See inc/Conn/Conn_SSL_Handshake.h.
#define CONN_SRC "src/Conn/Conn_SSL_Handshake"
#include "Conn/Conn_SSL_Handshake.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/err.h>

namespace {

// ===========================================================================
// The read-ahead filter: serves the bytes handed over first, then reads
// from the BIO behind it. Writes and controls go straight through.
// ===========================================================================

struct ReadAhead {
  std::string bytes;
  size_t pos = 0;
  size_t left() const { return bytes.size() - pos; }
};

int ra_create(BIO* b) {
  BIO_set_data(b, nullptr);
  // BIO_read and BIO_write refuse a BIO that is not marked initialised. The data pointer stays
  // null until set_read_ahead attaches the buffer.
  BIO_set_init(b, 1);
  return 1;
}

int ra_destroy(BIO* b) {
  delete static_cast<ReadAhead*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

int ra_read(BIO* b, char* out, int n) {
  BIO_clear_retry_flags(b);
  ReadAhead* ra = static_cast<ReadAhead*>(BIO_get_data(b));
  // One read never mixes the two sources: with 5 bytes left and n = 16 it returns 5, and the next
  // read goes to the socket.
  if (ra && ra->left() > 0 && n > 0) {
    size_t k = ra->left() < static_cast<size_t>(n) ? ra->left() : static_cast<size_t>(n);
    std::memcpy(out, ra->bytes.data() + ra->pos, k);
    ra->pos += k;
    if (ra->left() == 0) {   // nothing more to keep
      ra->bytes = std::string();
      ra->pos = 0;
    }
    return static_cast<int>(k);
  }
  BIO* next = BIO_next(b);
  if (!next) return 0;
  int r = BIO_read(next, out, n);
  // SSL_get_error reads the retry flags of the outermost BIO. Without this copy a socket that has
  // no data yet would look like a failed read instead of SSL_ERROR_WANT_READ.
  BIO_copy_next_retry(b);
  return r;
}

int ra_write(BIO* b, const char* in, int n) {
  BIO_clear_retry_flags(b);
  BIO* next = BIO_next(b);
  if (!next) return 0;
  int r = BIO_write(next, in, n);
  BIO_copy_next_retry(b);
  return r;
}

long ra_ctrl(BIO* b, int cmd, long num, void* ptr) {
  BIO* next = BIO_next(b);
  ReadAhead* ra = static_cast<ReadAhead*>(BIO_get_data(b));
  if (cmd == BIO_CTRL_PENDING) {
    // Bytes held here count as pending too: 5 left and 3 behind give 8. An error from the next
    // BIO, below zero, counts as none.
    long behind = next ? BIO_ctrl(next, cmd, num, ptr) : 0;
    return static_cast<long>(ra ? ra->left() : 0) + (behind > 0 ? behind : 0);
  }
  if (cmd == BIO_CTRL_DUP) return 0;   // never duplicated
  return next ? BIO_ctrl(next, cmd, num, ptr) : 0;
}

BIO_METHOD* read_ahead_method() {
  static BIO_METHOD* method = nullptr;
  static std::once_flag once;
  // Built once for the process and never freed, because live filters point to it. If BIO_meth_new
  // fails, method stays null and set_read_ahead cannot install a filter from then on.
  std::call_once(once, [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "conn read-ahead");
    if (!m) return;
    BIO_meth_set_create(m, ra_create);
    BIO_meth_set_destroy(m, ra_destroy);
    BIO_meth_set_read(m, ra_read);
    BIO_meth_set_write(m, ra_write);
    BIO_meth_set_ctrl(m, ra_ctrl);
    method = m;
  });
  return method;
}

// Sets or clears O_NONBLOCK for the life of the object, then restores it.
class NonBlocking {
public:
  explicit NonBlocking(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
    if (flags_ != -1 && !(flags_ & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~NonBlocking() {
    if (flags_ != -1 && !(flags_ & O_NONBLOCK)) {
      // drive sets errno before this destructor runs on its return, so the restore must not change
      // it.
      int saved = errno;
      ::fcntl(fd_, F_SETFL, flags_);
      errno = saved;
    }
  }
  bool ok() const { return flags_ != -1; }

private:
  int fd_;
  int flags_;
};

}  // namespace

// ===========================================================================
// Conn_SSL_Handshake
// ===========================================================================

Conn_SSL_Handshake::Conn_SSL_Handshake(SSL* ssl, int fd, Side side)
    : ssl_(ssl), fd_(fd), side_(side), lastError_(SSL_ERROR_NONE), lastErrno_(0) {
  // SSL_set_fd installs new BIOs and would drop a read-ahead filter, so it is skipped when the
  // descriptor already matches.
  if (ssl_ && fd_ >= 0 && SSL_get_rfd(ssl_) != fd_) SSL_set_fd(ssl_, fd_);
}

int Conn_SSL_Handshake::set_read_ahead(const void* data, size_t size) {
  if (!ssl_ || size == 0) return 0;
  // The bytes come first in the TLS stream, so they can only be put in front before the handshake
  // starts.
  if (!data || !SSL_in_before(ssl_)) return -1;
  BIO* sock = SSL_get_rbio(ssl_);
  BIO_METHOD* method = read_ahead_method();
  // The reference counting below holds only for one socket BIO shared by both sides. A second call
  // also ends here, since the first left the filter on the read side.
  if (!sock || !method || SSL_get_wbio(ssl_) != sock) return -1;
  BIO* filter = BIO_new(method);
  if (!filter) return -1;
  ReadAhead* ra = new ReadAhead();
  ra->bytes.assign(static_cast<const char*>(data), size);
  BIO_set_data(filter, ra);
  // The SSL object holds two references to the socket BIO (read and write
  // side). It gives both up below and takes two new ones: the filter's
  // chain for reading, the socket BIO itself for writing.
  BIO_up_ref(sock);
  BIO_up_ref(sock);
  BIO_push(filter, sock);
  // The socket BIO's references go from 2 to 4 above and back to 2 here.
  SSL_set_bio(ssl_, filter, sock);
  return 0;
}

Conn_SSL_Handshake::Clock::time_point Conn_SSL_Handshake::deadline_after(const ACE_Time_Value* timeout) {
  // No timeout means no deadline, and max() is the mark that drive tests for. A negative timeout
  // becomes a deadline of now, which still allows one handshake step.
  if (!timeout) return Clock::time_point::max();
  long long us = static_cast<long long>(timeout->sec()) * 1000000LL + timeout->usec();
  if (us < 0) us = 0;
  return Clock::now() + std::chrono::microseconds(us);
}

int Conn_SSL_Handshake::run(Clock::time_point deadline) {
  failure_ = Conn_SSL_Failure();
  int result = drive(deadline);
  if (result != 0) {
    int saved = errno;
    record_failure();
    errno = saved;
  }
  return result;
}

// Alternates handshake steps with poll until done, failed or out of time. lastError_ and
// lastErrno_ carry the cause to record_failure.
int Conn_SSL_Handshake::drive(Clock::time_point deadline) {
  lastError_ = SSL_ERROR_NONE;
  lastErrno_ = 0;
  if (!ssl_ || fd_ < 0) {
    lastErrno_ = errno = EINVAL;
    return -1;
  }
  if (SSL_is_init_finished(ssl_)) return 0;
  // On a blocking socket SSL_do_handshake could wait in a read past the deadline.
  NonBlocking nb(fd_);
  if (!nb.ok()) {
    lastErrno_ = errno;
    return -1;
  }
  // Setting the role resets the handshake state, so a handshake already under way is left as it
  // is.
  if (SSL_in_before(ssl_)) {
    if (side_ == SERVER) SSL_set_accept_state(ssl_);
    else SSL_set_connect_state(ssl_);
  }
  for (;;) {
    // Cleared so that SSL_ERROR_SYSCALL with errno still 0 can be read as the peer's close,
    // reported as ECONNRESET below.
    errno = 0;
    int r = SSL_do_handshake(ssl_);
    if (r == 1) return 0;
    int e = SSL_get_error(ssl_, r);
    int sysError = errno;
    short events = 0;
    if (e == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      lastError_ = e;
      if (e == SSL_ERROR_SYSCALL) {
        if (sysError == EINTR) continue;
        lastErrno_ = sysError ? sysError : ECONNRESET;
      } else if (e == SSL_ERROR_ZERO_RETURN) {
        lastErrno_ = ECONNRESET;
      } else if (e == SSL_ERROR_SSL &&
                 ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        lastErrno_ = ECONNRESET;
      } else {
        lastErrno_ = EPROTO;
      }
      errno = lastErrno_;
      return -1;
    }
    for (;;) {
      Clock::time_point now = Clock::now();
      int waitMs = -1;
      if (deadline != Clock::time_point::max()) {
        if (now >= deadline) {
          lastError_ = e;
          lastErrno_ = errno = ETIMEDOUT;
          return -1;
        }
        // The 1 rounds up: 0.4 ms left would give 0, and poll would return at once in a busy loop
        // until the deadline. A wait cut to INT_MAX just goes round again.
        long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        waitMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
      }
      pollfd p{fd_, events, 0};
      int rc = ::poll(&p, 1, waitMs);
      if (rc > 0) break;   // ready, or an error OpenSSL will report
      if (rc < 0 && errno != EINTR) {
        lastError_ = SSL_ERROR_SYSCALL;
        lastErrno_ = errno;
        return -1;
      }
    }
  }
}

void Conn_SSL_Handshake::close_after_failure(ACE_SSL_SOCK_Stream& stream) {
  int saved = errno;
  if (stream.ssl()) SSL_clear(stream.ssl());
  stream.peer().close();
  stream.set_handle(ACE_INVALID_HANDLE);
  ERR_clear_error();
  errno = saved;
}

void Conn_SSL_Handshake::record_failure() {
  Conn_SSL_Failure& f = failure_;
  f = Conn_SSL_Failure();
  f.sysError = lastErrno_;
  // The whole queue: a received alert is often not the last entry.
  for (unsigned long code; (code = ERR_get_error()) != 0;) {
    // Later entries overwrite sslError and sslReason, while alert keeps its value when a later
    // entry is no alert.
    f.sslError = code;
    // OpenSSL reports a received alert as the offset plus its number: reason 1048 less 1000 is
    // alert 48.
    int reason = ERR_GET_REASON(code);
    if (ERR_GET_LIB(code) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256)
      f.alert = reason - SSL_AD_REASON_OFFSET;
    if (const char* text = ERR_reason_error_string(code)) f.sslReason = text;
  }
  if (f.alert >= 0) f.alertText = SSL_alert_desc_string_long(f.alert);
  long verify = ssl_ ? SSL_get_verify_result(ssl_) : X509_V_OK;
  if (verify != X509_V_OK) {
    f.verifyResult = verify;
    f.verifyText = X509_verify_cert_error_string(verify);
  }
  // The order decides: a refused certificate also leaves an SSL error, and would show as PROTOCOL
  // if that were tested first.
  if (lastErrno_ == ETIMEDOUT) f.kind = Conn_SSL_Failure::TIMEOUT;
  else if (f.verifyResult != X509_V_OK) f.kind = Conn_SSL_Failure::VERIFY;
  else if (f.alert >= 0) f.kind = Conn_SSL_Failure::PEER_ALERT;
  else if (lastErrno_ == ECONNRESET) f.kind = Conn_SSL_Failure::CLOSED;
  else if (lastError_ == SSL_ERROR_SSL || lastErrno_ == EPROTO) f.kind = Conn_SSL_Failure::PROTOCOL;
  else f.kind = Conn_SSL_Failure::SYSTEM;
  // The details are in the record now; the queue must not leak into the
  // next operation of this thread.
  ERR_clear_error();
}

std::string Conn_SSL_Handshake::failure_text() const { return failure_.text(); }

// ===========================================================================
// Conn_SSL_Failure
// ===========================================================================

namespace {
// Per thread, so connections on different threads do not overwrite each other's record. run does
// not write it; only set_last_in_thread does.
thread_local Conn_SSL_Failure t_lastFailure;
}

std::string Conn_SSL_Failure::text() const {
  switch (kind) {
    case NONE: return "no failure";
    case TIMEOUT: return "the handshake did not complete in time";
    case CLOSED: return "the peer closed the connection during the handshake (not a TLS port?)";
    case VERIFY: return "certificate verify failed: " + verifyText;
    case PEER_ALERT: return "the peer refused the handshake: " + alertText;
    case PROTOCOL: return "handshake failed: " + (sslReason.empty() ? std::string("TLS protocol error") : sslReason);
    case SYSTEM: break;
  }
  if (sysError) {
    char buf[128];
    // This strerror_r returns the text, which need not be in buf, so the returned pointer is used.
    return strerror_r(sysError, buf, sizeof buf);
  }
  return "TLS handshake failed";
}

Conn_SSL_Failure Conn_SSL_Failure::last_in_thread() { return t_lastFailure; }
void Conn_SSL_Failure::set_last_in_thread(const Conn_SSL_Failure& failure) { t_lastFailure = failure; }
