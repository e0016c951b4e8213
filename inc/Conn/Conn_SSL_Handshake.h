// A TLS handshake driven on a socket: OpenSSL's SSL_connect or SSL_accept
// in non-blocking mode, each pause waiting for the socket with poll()
// until one deadline on the monotonic clock. Any descriptor number works
// (no fd_set), and the deadline covers the whole handshake, not each read.
//
// Bytes that belong to the handshake but were already taken off the socket
// (read ahead by a plain stream before the connection switched to TLS) can
// be handed over first: the SSL object then reads them before the socket,
// through a small filter in front of the socket's read side.
//
//   Conn_SSL_Handshake h(ssl, fd, Conn_SSL_Handshake::SERVER);
//   h.set_read_ahead(bytes, n);                       // optional
//   if (h.run(Conn_SSL_Handshake::deadline_after(&timeout)) != 0) ... errno
//
// The socket's blocking mode is restored afterwards, whatever the result.
#ifndef CONN_SSL_HANDSHAKE_H
#define CONN_SSL_HANDSHAKE_H

#include <chrono>
#include <cstddef>
#include <string>

#include <ace/SSL/SSL_SOCK_Stream.h>
#include <ace/Time_Value.h>
#include <openssl/ssl.h>

// Why a TLS handshake failed, taken while OpenSSL still holds the details
// (its error queue is cleared once the failure is logged). Copies freely.
struct Conn_SSL_Failure {
  enum Kind {
    NONE = 0,       // no failure recorded
    TIMEOUT,        // the deadline passed
    CLOSED,         // the peer closed the connection (not a TLS port?)
    VERIFY,         // the peer's certificate was refused (verifyResult)
    PEER_ALERT,     // the peer refused the handshake with an alert (alert)
    PROTOCOL,       // this side refused the handshake (sslReason)
    SYSTEM          // a socket error (sysError)
  };
  Kind kind = NONE;
  // SSL_get_verify_result and X509_verify_cert_error_string's text.
  long verifyResult = 0;
  std::string verifyText;
  // The TLS alert description the peer sent (-1: none) and its name
  // ("protocol version", "handshake failure").
  int alert = -1;
  std::string alertText;
  // OpenSSL's last error code and the text of its reason.
  unsigned long sslError = 0;
  std::string sslReason;
  int sysError = 0;

  bool failed() const { return kind != NONE; }
  // Whether another attempt would fail the same way (certificate, alert,
  // protocol), unlike a time-out, a close or a socket error.
  bool deterministic() const { return kind == VERIFY || kind == PEER_ALERT || kind == PROTOCOL; }
  // One line for a person: "certificate verify failed: self-signed
  // certificate", "the peer refused the handshake: protocol version".
  std::string text() const;

  // The failure recorded by the last TLS client handshake of the calling
  // thread (cleared when a client connect starts). For a caller that goes
  // through layers that do not hand the connector out (the ping client).
  static Conn_SSL_Failure last_in_thread();
  static void set_last_in_thread(const Conn_SSL_Failure& failure);
};

class Conn_SSL_Handshake {
public:
  enum Side { CLIENT = 0, SERVER = 1 };
  typedef std::chrono::steady_clock Clock;

  // `ssl` (not owned) is attached to `fd` here unless it already reads from
  // that descriptor.
  Conn_SSL_Handshake(SSL* ssl, int fd, Side side);
  Conn_SSL_Handshake(const Conn_SSL_Handshake&) = delete;
  Conn_SSL_Handshake& operator=(const Conn_SSL_Handshake&) = delete;

  // Bytes read from the socket before the handshake started; TLS reads them
  // first. Call before run. 0, or -1 when OpenSSL cannot take them.
  int set_read_ahead(const void* data, size_t size);

  // Runs the handshake to its end or to `deadline`. 0 when it completed;
  // -1 with errno: ETIMEDOUT (deadline), ECONNRESET (the peer closed),
  // EPROTO (TLS refused it), or the socket's own error. A failure is
  // recorded in failure(), which takes OpenSSL's error queue over (the
  // queue is empty afterwards).
  int run(Clock::time_point deadline);
  // The deadline `timeout` from now (null: none).
  static Clock::time_point deadline_after(const ACE_Time_Value* timeout);

  // Closes the socket of a stream whose handshake failed and resets its SSL
  // object for another connection. No close_notify is sent (TLS refuses a
  // shutdown in the middle of a handshake). errno is kept.
  static void close_after_failure(ACE_SSL_SOCK_Stream& stream);

  // SSL_get_error of the last failed step (SSL_ERROR_NONE when none).
  int ssl_error() const { return lastError_; }
  // Text for the log: what ended the handshake.
  std::string failure_text() const;
  // What ended the handshake, in detail (kind NONE after a success).
  const Conn_SSL_Failure& failure() const { return failure_; }

private:
  SSL* ssl_;
  int fd_;
  Side side_;
  int lastError_;
  int lastErrno_;
  Conn_SSL_Failure failure_;

  int drive(Clock::time_point deadline);
  // Fills failure_ from errno, the verify result and OpenSSL's error queue.
  void record_failure();
};

#endif
