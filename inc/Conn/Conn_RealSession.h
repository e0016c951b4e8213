// A session over a socket connection.
//
// It hands out the input and output streams over the connection (created
// on first use by the stream factories its subclass provides), keeps the
// form reader and writer that currently use it, knows the peer's byte
// order, element-header length and versions, carries the connection token,
// and runs the protocol exchange that opens every connection:
//   8 bytes protocol id (zero-padded), 1 byte byte-order character ('L'),
//   4 bytes element-header length (12) in that byte order.
// The socket itself (connect, close, handle, options, stream factories) is
// left to subclasses: the client connectors and Conn_AcceptedSessionT.
#ifndef CONN_REALSESSION_H
#define CONN_REALSESSION_H

#include <string>
#include <vector>

#include "Bsl/Bsl_TNLToken.h"
#include "Bsl/Bsl_Version.h"
#include "Conn/Conn_Session.h"

class ACE_Reactor;
class ACE_Event_Handler;

enum Conn_oStream_Type : int {
  CONN_OSTREAM_BLOCKING = 1,   // unbuffered: each block is sent at once
  CONN_OSTREAM_BUFFERED = 2    // gathered and sent at flush (the default)
};

class Conn_RealSession : public Conn_Session {
public:
  static const long kMyHeaderLength = 12;

  Conn_RealSession();
  // Reset(), then deletes the token.
  ~Conn_RealSession() override;

  Conn_oHandleStream* GetOutputStream() override;
  Conn_iHandleStream* GetInputStream() override;
  int isMyHandle(void* handle) override { return getACEHandle() == handle ? 1 : 0; }
  // Ends the registered reader's and writer's forms, which then no longer
  // touch the session or its streams, then disconnect().
  int DisConnect() override;
  int IsConnected() override = 0;
  int ReactorRegisterHandler(ACE_Reactor* reactor, ACE_Event_Handler* handler, unsigned long mask) override;
  int ReactorRemoveHandler(ACE_Reactor* reactor, unsigned long mask) override;
  Bsl_TNLToken* GetToken() override { return token; }
  char GetPeerEndianity() override { return peerEndianity; }
  long GetPeerHeaderLength() override { return peerHeaderLength; }
  Bsl_Version* GetPeerGeneralVersion() override { return peerGeneralVersion; }
  Bsl_Version* GetPeerConnVersion() override { return peerConnVersion; }
  Bsl_Version* GetPeerServiceVersion() override { return peerServiceVersion; }
  char GetMyEndianity() override { return 'L'; }
  int BeforeSetReader() override { return 0; }
  // -1 (the registered one stays) when another is registered; null unregisters.
  int SetReader(Conn_FormReader* r) override;
  Conn_FormReader* GetReader() override { return reader; }
  int SetWriter(Conn_FormWriter* w) override;
  Conn_FormWriter* GetWriter() override { return writer; }
  void SetSecmSessionID(const char* id) override { secmSessionID = RWCString(id); }
  bool IsEndOfFileFound() override;
  // The bytes the input stream had received ahead of its reads when the
  // streams were dropped (Reset, a change of private streams): they are
  // the connection's next bytes, and the next input stream serves them
  // first. A caller that continues the connection over another transport
  // on the same socket takes them here (the TLS handshake reads them first).
  std::string TakeReadAhead();
  size_t ReadAheadCarried() const { return carried.size(); }
  void* getACEHandle() override = 0;

  // Stream factories of the subclass. The private ones serve a connection
  // whose traffic must not pass through the ordinary streams (a plain start
  // before a TLS switch); here they log "NOT GOOD" and return null.
  virtual Conn_oHandleStream* NewBlockingOutputStream() = 0;
  virtual Conn_oHandleStream* NewBufferedOutputStream() = 0;
  virtual Conn_oHandleStream* NewPrivateBufferedOutputStream();
  virtual Conn_oHandleStream* NewPrivateBlockingOutputStream();
  virtual Conn_iHandleStream* NewInputStream() = 0;
  virtual Conn_iHandleStream* NewPrivateInputStream();
  // Switches between the ordinary and the private streams: the current
  // output stream is flushed (-1 when that fails; nothing changes) and both
  // streams are dropped, after the registered reader and writer let go.
  virtual int SetPrivateStreams(int isPrivate);
  // Takes ownership of `token` (the previous one is deleted).
  virtual void SetToken(Bsl_TNLToken* t);
  // The peer's address as text, or null.
  virtual char* GetPeerIP() { return nullptr; }
  virtual int ReactorRegisterMultipleHandler(std::vector<ACE_Reactor*>& reactors, ACE_Event_Handler* handler,
                                             unsigned long mask);
  virtual int ReactorRemoveMultipleHandlers(std::vector<ACE_Reactor*>& reactors, unsigned long mask);
  virtual int SetSendBufSize(int size) = 0;
  virtual int SetRecvBufSize(int size) = 0;
  virtual int SetTCPNoDelay() = 0;
  virtual void SetBlocking(bool nonBlocking) = 0;
  // Milliseconds; 0 in either switches keep-alive off.
  virtual int SetTcpKeepAlive(unsigned long time, unsigned long interval) = 0;
  virtual int SetTcpKeepAliveDefaultVal() = 0;
  // Logs the token's readable text (never its security buffer or key).
  virtual void LogTokenDetails();

  // The protocol exchange: `direction` 1 writes (nothing is flushed), 0
  // reads and checks the peer's protocol id. 0 on success.
  int EstablishConnSession(int direction, const char* protocolId);
  // Reading only: accepts `protocolId` or `alternativeId` (a service that
  // takes both plain and direct secured starts); GetPeerProtocolId() then
  // tells which one came.
  int EstablishConnSession(int direction, const char* protocolId, const char* alternativeId);
  const char* GetPeerProtocolId() const { return peerProtocolId; }
  static Bsl_Version& GetMyConnVersion();
  static Bsl_Version& GetMyGeneralVersion();
  // Between forms only: under an active writer the change is refused
  // (logged at level 1) and the type stays.
  void SetoStreamType(Conn_oStream_Type type);
  Conn_oStream_Type GetoStreamType() const { return oStreamType; }
  // Takes ownership of the peer's versions (from its session header).
  void SetPeerVersions(Bsl_Version* general, Bsl_Version* conn);
  // The service side's check of the client's security token (carried in
  // the connection token from its session header); true when the thread's
  // request context is then in order. See verify_security_token.
  bool IsSecurityTokenValid(std::string& text);

protected:
  // Asks the registered token manager whether this connection needs a
  // token and whether the received one is valid, and writes the verdict
  // into the thread's request context (cleared first). Without a
  // registered factory the context stays cleared (no security configured);
  // when a factory yields no manager, or the peer address is unknown, the
  // verdict is "required, not valid".
  void verify_security_token(std::string& text);
  // Closes the socket and resets the session.
  virtual int disconnect() = 0;
  // Drops the streams (flushing a buffered one while the transport is
  // still open), the peer's versions and address: back to a connected
  // session without streams. Keeps token, registrations and error.
  void Reset();
  // Keep-alive on `handle` as the socket options allow on Linux: idle time
  // and interval in whole seconds, rounded up, at least 1.
  int SetTcpKeepAliveImpl(unsigned long time, unsigned long interval);
  int SetTcpKeepAliveDefaultValImpl();
  void SetPeerIP(const char* ip);
  void drop_streams();
  // The registered reader and writer end their forms and forget this
  // session (Conn_FormReader/Conn_FormWriter::ForgetSession).
  void release_forms();

  Bsl_TNLToken* token;
  Bsl_Version* peerGeneralVersion;
  Bsl_Version* peerConnVersion;
  Bsl_Version* peerServiceVersion;
  char* peerIP;
  Conn_iHandleStream* inputStream;
  Conn_oHandleStream* outputStream;
  int privateStreams;
  char peerEndianity;
  long peerHeaderLength;
  Conn_FormReader* reader;
  Conn_FormWriter* writer;
  Conn_oStream_Type oStreamType;
  char peerProtocolId[9] = {0};

private:
  std::string carried;   // read ahead by a dropped input stream, not yet served
};

#endif
