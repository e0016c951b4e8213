// Protocol messages: the 8-byte protocol identifier (padded with zero bytes;
// an identifier of exactly 8 characters has no terminator on the wire)
// followed by the byte-order header of Conn_Streamer. One opens every
// connection and every service session ("CONNECT_", "CONNSSL_");
// Conn_RCmdAbort is "ABORT___".
#ifndef CONN_MSG_H
#define CONN_MSG_H

#include <ace/Basic_Types.h>

#include "Conn/Conn_Form.h"
#include "Conn/Conn_Streamer.h"

class Conn_Connector;
class Conn_Sniffer;
class Conn_iHandleStream;
class Conn_oHandleStream;

class Conn_Msg {
public:
  static const int kIdLength = 8;

  // Writes the identifier, then the byte-order header. An identifier longer
  // than 8 characters is refused (invalid); the header is written anyway.
  Conn_Msg(Conn_oStream* out, const char* commandId, Conn_Sniffer* sniffer, char endianity);
  // Reads 8 bytes and compares them with `commandId`, then reads the peer's
  // byte-order header (also after a mismatch, so the stream stays aligned).
  Conn_Msg(Conn_iStream* in, const char* commandId, Conn_Sniffer* sniffer, char endianity);
  // Reads only the peer's byte-order header; always valid.
  Conn_Msg(Conn_iStream* in, Conn_Sniffer* sniffer, char endianity);
  virtual ~Conn_Msg();
  Conn_Msg(const Conn_Msg&) = delete;
  Conn_Msg& operator=(const Conn_Msg&) = delete;

  bool IsValid() const { return valid; }
  // The streamer over the message's stream, for the primitives that follow.
  Conn_Streamer* GetStreamer() const { return streamer; }
  // The identifier written, or the 8 bytes read (zero-terminated).
  const char* GetCommandId() const { return commandId; }

  int ReadCommandID();
  int WriteCommandID();
  // Reads 8 raw bytes from a bare connected socket into a new block
  // (`*commandId`, not terminated, released by the caller with free).
  static int ReadCommandID(ACE_HANDLE handle, char** commandId);
  // The same through a connector's input stream (which stays the session's).
  static int ReadCommandID(Conn_Connector* connector, char** commandId);

protected:
  Conn_Streamer* streamer;
  Conn_iStream* in;
  Conn_oStream* out;
  char endianity;
  bool valid;
  char commandId[kIdLength + 1];
  bool tooLong;
};

class Conn_RCmdAbort : public Conn_Msg {
public:
  Conn_RCmdAbort(Conn_iHandleStream* in, Conn_Sniffer* sniffer);
  Conn_RCmdAbort(Conn_oHandleStream* out, Conn_Sniffer* sniffer);
  ~Conn_RCmdAbort() override {}
  // Writes the 8 identifier bytes once more.
  virtual int WriteMsg() { return WriteCommandID(); }
};

// A form carrying one text element (the base of the connect message).
class Conn_StringMsg : public Conn_Form {
public:
  explicit Conn_StringMsg(Conn_AppReader* reader) : Conn_Form(reader) {}
  // Reading: expects `command` (null: no check).
  Conn_StringMsg(Conn_Session* session, Conn_iHandleStream* stream, const char* command, int& status)
      : Conn_Form(session, stream, command, status) {}
  Conn_StringMsg(Conn_Session* session, Conn_oHandleStream* stream, const char* command, int& status)
      : Conn_Form(session, stream, command, status) {}
  ~Conn_StringMsg() override {}
  // `value` receives a new text the caller releases with free.
  int ReadMsg(unsigned int name, char*& value);
  // The text is copied whatever `ownership` says: the caller keeps it.
  int WriteMsg(unsigned int name, char* value, CONN_DATA_OWNERSHIP ownership);
};

// A form carrying one 32-bit integer element (type 13).
class Conn_IntMsg : public Conn_Form {
public:
  explicit Conn_IntMsg(Conn_AppReader* reader) : Conn_Form(reader) {}
  Conn_IntMsg(Conn_Session* session, Conn_iHandleStream* stream, const char* command, int& status)
      : Conn_Form(session, stream, command, status) {}
  Conn_IntMsg(Conn_Session* session, Conn_oHandleStream* stream, const char* command, int& status)
      : Conn_Form(session, stream, command, status) {}
  ~Conn_IntMsg() override {}
  int ReadMsg(unsigned int name, int& value);
  int WriteMsg(unsigned int name, int value);
};

#endif
