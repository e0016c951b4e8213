// The "connssl" connector: a client connection that starts in plain TCP,
// announces itself with the protocol id "CONNSSL_" and the connect message,
// then turns the same socket into TLS before the service session proper:
//   plain:  "CONNSSL_" exchange, connect message (CMD_CONN, service)
//   TLS handshake on the same socket
//   TLS:    "CONNECT_" exchange, session header with the token
// The command given to Connect is never sent.
#ifndef CONN_DIRECTSECUREDCONNECTOR_H
#define CONN_DIRECTSECUREDCONNECTOR_H

#include "Conn/Conn_ConnectorSecured.h"

class Conn_DirectSecuredConnector : public Conn_ConnectorT<Conn_SSL_Stream, Conn_SSL_Connector> {
  typedef Conn_ConnectorT<Conn_SSL_Stream, Conn_SSL_Connector> Base;

public:
  explicit Conn_DirectSecuredConnector(const Bsl_TNLToken& token);
  ~Conn_DirectSecuredConnector() override;

  // The streams of the plain start-up, over the TLS stream's socket.
  Conn_oHandleStream* NewPrivateBufferedOutputStream() override;
  Conn_oHandleStream* NewPrivateBlockingOutputStream() override;
  Conn_iHandleStream* NewPrivateInputStream() override;
  // 1: plain streams over the socket (before the handshake); 0: the TLS
  // streams (the plain stream is dropped).
  int SetPrivateStreams(int isPrivate) override;
  // The plain start-up, the TLS handshake and the secured service start.
  int PostConnect(const char* service, const char* command) override;
  // Succeeds without traffic.
  int Validate() override { return 0; }

protected:
  // TCP connect only, with the retry policy; the handshake follows in PostConnect.
  int connect() override;

private:
  void drop_plain();

  ACE_SOCK_Stream* plainStream;
};

#endif
