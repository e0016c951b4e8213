// Socket streams, buffered output and the accepted-socket session over TLS
// (Conn_SSL_Stream). The plain instantiations are in Conn_iHandleStream.h,
// Conn_oHandleStream.h, Conn_oHandleBufferedStream.h and
// Conn_AcceptedSession.h.
//
// A buffered TLS flush goes out in bounded pieces: small entries are
// coalesced into a scratch buffer of at most 64 KiB, large entries are
// written straight from their memory in pieces that fit one TLS call, so a
// flush never needs a copy of itself. The peer sees the same bytes.
#ifndef CONN_SSL_HANDLESTREAM_H
#define CONN_SSL_HANDLESTREAM_H

#include <cerrno>

#include "Conn/Conn_AcceptedSession.h"
#include "Conn/Conn_SSL.h"
#include "Conn/Conn_iHandleStream.h"
#include "Conn/Conn_oHandleBufferedStream.h"
#include "Conn/Conn_oHandleStream.h"

template <>
struct Conn_HandleStreamNames<Conn_SSL_Stream> {
  static constexpr const char* read = "Conn_iHandleStreamT<class Conn_SSL_Stream>::read";
  static constexpr const char* atomicRead = "Conn_iHandleStreamT<class Conn_SSL_Stream>::AtomicRead";
  static constexpr const char* write = "Conn_oHandleStreamT<class Conn_SSL_Stream>::write";
  static constexpr const char* setSendPacketSize = "Conn_oHandleStreamT<class Conn_SSL_Stream>::SetSendPacketSize";
  static constexpr const char* setBlocking = "Conn_oHandleStreamT<class Conn_SSL_Stream>::SetBlocking";
};

namespace conn_handle_stream {
// One TLS receive as recv_some describes: SSL_read of up to `n` bytes with
// read-ahead on the SSL object; a wait only when OpenSSL holds nothing
// (SSL_has_pending), since poll() does not see the bytes it holds.
ssize_t recv_tls(Conn_SSL_Stream* s, void* buf, size_t n, const ACE_Time_Value* timeout);
// All `n` bytes through recv_tls, as recv_n describes: `n`, 0 when the
// peer closed first, -1 on an error or time-out; `bytes` receives what was
// placed. It waits for the socket whatever the socket's mode (ACE's own
// loop fails with EWOULDBLOCK on a non-blocking socket).
ssize_t recv_n_tls(Conn_SSL_Stream* s, void* buf, size_t n, const ACE_Time_Value* timeout, size_t* bytes);
}  // namespace conn_handle_stream

template <>
struct Conn_StreamRecv<Conn_SSL_Stream> {
  static constexpr bool kReadAhead = true;
  static ssize_t recv_n(Conn_SSL_Stream* s, void* buf, size_t n, const ACE_Time_Value* timeout, size_t* bytes) {
    return conn_handle_stream::recv_n_tls(s, buf, n, timeout, bytes);
  }
  static ssize_t recv_some(Conn_SSL_Stream* s, void* buf, size_t n, const ACE_Time_Value* timeout) {
    return conn_handle_stream::recv_tls(s, buf, n, timeout);
  }
};

// Blocking sends of whole blocks (ACE's own loop would spin on a socket
// whose send time-out expired).
template <>
struct Conn_StreamSend<Conn_SSL_Stream> {
  static ssize_t send_n(Conn_SSL_Stream* s, const void* data, size_t length) {
    size_t done = 0;
    conn_handle_stream::SendWait wait(s->get_handle());
    while (done < length) {
      ssize_t n = s->send(static_cast<const char*>(data) + done, length - done, 0);
      if (n > 0) {
        done += static_cast<size_t>(n);
        wait.progress();
        continue;
      }
      if (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN || errno == EINTR) && wait.again()) continue;
      break;
    }
    return done > 0 ? static_cast<ssize_t>(done) : -1;
  }
};

template <>
struct Conn_GatherSend<Conn_SSL_Stream> {
  // The scratch buffer that coalesces small entries.
  static const size_t kScratch = 64 * 1024;
  static int send_all(Conn_SSL_Stream* s, iovec* entries, int count, unsigned long long total);
  static long long send_some(Conn_SSL_Stream* s, iovec* entries, int count, unsigned long long total);
};

// The gather sends of the buffered streams under their customary names:
// 0 when all `total` bytes went out, else -1; the non-blocking one returns
// the bytes sent or -1.
int write_io_external(iovec* entries, int count, int total, Conn_SSL_Stream* stream);
int write_io_external(iovec* entries, int count, int total, ACE_SOCK_Stream* stream);
int write_io_external_noblock(iovec* entries, int count, int total, Conn_SSL_Stream* stream);
int write_io_external_noblock(iovec* entries, int count, int total, ACE_SOCK_Stream* stream);

typedef Conn_iHandleStreamT<Conn_SSL_Stream> Conn_iSSLStream;
typedef Conn_oHandleStreamT<Conn_SSL_Stream> Conn_oSSLStream;
typedef Conn_oHandleBufferedStream<Conn_SSL_Stream> Conn_oSSLBufferedStream;
// A service's session over an accepted TLS connection.
typedef Conn_AcceptedSessionT<Conn_SSL_Stream> Conn_SSL_AcceptedSession;

extern template class Conn_iHandleStreamT<Conn_SSL_Stream>;
extern template class Conn_oHandleStreamT<Conn_SSL_Stream>;
extern template class Conn_oHandleBufferedStream<Conn_SSL_Stream>;

#endif
