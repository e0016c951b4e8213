// TLS server side: a listening socket that accepts TLS connections with
// the server's own certificate and key, and optionally asks clients for
// certificates. Used by the services and by the tests.
//
// The acceptor owns an independent server-mode Conn_SSL_Context (never the
// process client context): SSLv23_server, the cipher lists of
// SslConfiguration, TLS 1.2 as the lowest protocol and no upper bound, no
// client verification until request_client_certificates asks for it. The
// streams it accepts must be made from that context (make_stream, or
// Conn_SSL_Stream(acceptor.context())).
//
//   Conn_SSL_Acceptor acceptor;
//   if (acceptor.set_certificate(chainPem, keyPem) != 0) ...;      // logged
//   if (acceptor.open(ACE_INET_Addr(port, "127.0.0.1")) != 0) ...;
//   std::unique_ptr<Conn_SSL_Stream> s(acceptor.make_stream());
//   if (acceptor.accept(*s) == 0) { s->recv_n(...); s->send_n(...); s->close(); }
#ifndef CONN_SSL_ACCEPTOR_H
#define CONN_SSL_ACCEPTOR_H

#include <memory>

#include <ace/SSL/SSL_SOCK_Acceptor.h>

#include "Conn/Conn_SSL.h"
#include "Conn/Conn_SSL_Handshake.h"

class Conn_SSL_Acceptor : public ACE_SSL_SOCK_Acceptor {
public:
  Conn_SSL_Acceptor();
  ~Conn_SSL_Acceptor();
  Conn_SSL_Acceptor(const Conn_SSL_Acceptor&) = delete;
  Conn_SSL_Acceptor& operator=(const Conn_SSL_Acceptor&) = delete;

  // The server's certificate chain (PEM, leaf first) and private key (PEM),
  // checked against each other. 0, or -1 (logged, the context is invalid and
  // open refuses).
  int set_certificate(const char* certificateChainFile, const char* privateKeyFile);
  // Asks every client for a certificate and verifies it against the
  // authorities of `caFile` (PEM); `required` refuses clients that send
  // none. 0, or -1 when `caFile` could not be loaded (nothing changed).
  int request_client_certificates(const char* caFile, bool required);

  // Listens on `local` (port 0: the system picks one; read it back with
  // get_local_addr). Refuses (-1) without a valid certificate and key.
  int open(const ACE_Addr& local, int reuse_addr = 1, int protocol_family = PF_UNSPEC,
           int backlog = ACE_DEFAULT_BACKLOG, int protocol = 0, int ipv6_only = 0);
  // Accepts one connection and runs the TLS server handshake on it.
  // `timeout` (null: block) bounds both. The stream must be made from this
  // acceptor's context. 0, or -1 with the stream closed.
  int accept(Conn_SSL_Stream& stream, ACE_Addr* remote = 0, ACE_Time_Value* timeout = 0, bool restart = true,
             bool reset_new_handle = false) const;

  // Runs the TLS server handshake on `handle`, a socket accepted before
  // (plain), for example one whose connection started in the clear. The
  // stream takes over the handle. `timeout` (null: block) bounds the
  // handshake. 0, or -1 with the stream closed.
  int handshake(Conn_SSL_Stream& stream, ACE_HANDLE handle, ACE_Time_Value* timeout) const;
  // The same, ending at `deadline` (monotonic clock), with the bytes of the
  // handshake already read from the socket (`readAhead`, may be null).
  int handshake(Conn_SSL_Stream& stream, ACE_HANDLE handle, Conn_SSL_Handshake::Clock::time_point deadline,
                const void* readAhead, size_t readAheadSize) const;
  // A new stream for accept, on this acceptor's context; the caller owns it
  // and deletes it before the acceptor.
  Conn_SSL_Stream* make_stream() const;
  // The acceptor's server-mode context (protocol bounds, ciphers, ...).
  Conn_SSL_Context* context() const { return context_.get(); }
  bool isValid() const { return context_->isValid() && hasCertificate_; }

private:
  // The server handshake on the stream's socket (Conn_SSL_Handshake, which
  // waits with poll: any descriptor number works). Failure: logged, the
  // stream closed.
  int drive_handshake(Conn_SSL_Stream& stream, Conn_SSL_Handshake::Clock::time_point deadline, const char* fn,
                      const void* readAhead = nullptr, size_t readAheadSize = 0) const;

  std::unique_ptr<Conn_SSL_Context> context_;
  bool hasCertificate_;
};

#endif
