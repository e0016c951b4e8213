// The abstract session that forms, writers and readers work against.
//
// A session hands out its input and output streams, knows its peer's byte
// order, element-header size and versions, and carries the connection
// token. It holds three things every session has: its traffic sniffer, its
// security-manager session id and the cause of the last failed read
// (Conn_Error). A session holds at most one reader and one writer at a
// time; they register and unregister themselves and the session never
// deletes them. A session, its streams, reader and writer are used by one
// thread at a time; no locks are taken here. Another thread may end a
// blocked read or write of the owner by shutting the socket down
// (shutdown(2) on getACEHandle()): the owner's call then fails and the
// owner disconnects. It must never disconnect or delete the session
// itself while the owner is inside a call.
#ifndef CONN_SESSION_H
#define CONN_SESSION_H

#include "Bsl/Bsl_RWTypes.h"
#include "Conn/Conn_Sniffer.h"

class ACE_Reactor;
class ACE_Event_Handler;
class Bsl_TNLToken;
class Bsl_Version;
class Conn_iHandleStream;
class Conn_oHandleStream;
class Conn_FormReader;
class Conn_FormWriter;

// Cause of the last failed read on a session.
enum Conn_Error {
  CONN_ERR_NONE = 0,
  CONN_ERR_CMD_ID_MISMATCH = 1,       // another command identifier than expected
  CONN_ERR_CMD_VERSION_MISMATCH = 2,  // the command's version differs from ours
  CONN_ERR_CMD_ID_MISSING = 3,        // the form carries no command identifier
  CONN_ERR_NOT_FOUND = 4,             // the element or section is not in the form
  CONN_ERR_READ = 5,                  // a header or payload could not be read or is malformed
  CONN_ERR_SECTION_END = 6,           // section items do not nest
  CONN_ERR_EOF = 7,                   // the peer closed the stream before a form started
  CONN_ERR_TYPE_MISMATCH = 8,         // an element's type contradicts the dictionary or the read
  CONN_ERR_BUFFER_TOO_SMALL = 9       // an element does not fit the caller's buffer
};

class Conn_Session {
public:
  Conn_Session();
  virtual ~Conn_Session();
  Conn_Session(const Conn_Session&) = delete;
  Conn_Session& operator=(const Conn_Session&) = delete;

  // Streams owned by the session; null when it has none.
  virtual Conn_oHandleStream* GetOutputStream() = 0;
  virtual Conn_iHandleStream* GetInputStream() = 0;
  virtual int isMyHandle(void* handle) = 0;
  // Not offered by every session: logs at level 3 and returns 0xFFFFFFFF.
  virtual unsigned int hasMoreData();
  // Not offered by every session: logs at level 3 and returns false.
  virtual bool isSecured();
  virtual int DisConnect() = 0;
  virtual int IsConnected() = 0;
  virtual int ReactorRegisterHandler(ACE_Reactor* reactor, ACE_Event_Handler* handler, unsigned long mask) = 0;
  virtual int ReactorRemoveHandler(ACE_Reactor* reactor, unsigned long mask) = 0;
  // The connection token (owned by the session), or null.
  virtual Bsl_TNLToken* GetToken() = 0;
  virtual RWCString GetTargetGridName() { return RWCString(); }
  // The byte-order character the peer announced ('L' little-endian).
  virtual char GetPeerEndianity() = 0;
  // The element-header size the peer announced.
  virtual long GetPeerHeaderLength() = 0;
  virtual Bsl_Version* GetPeerGeneralVersion() = 0;
  virtual Bsl_Version* GetPeerConnVersion() = 0;
  virtual Bsl_Version* GetPeerServiceVersion() = 0;
  // This side's byte-order character: always 'L'.
  virtual char GetMyEndianity() = 0;
  // Called by a reader before it attaches; 0 means ready.
  virtual int BeforeSetReader() = 0;
  // Attaches `reader` (null detaches); -1 when another reader is attached.
  virtual int SetReader(Conn_FormReader* reader) = 0;
  virtual Conn_FormReader* GetReader() = 0;
  // Called by a writer before it attaches; 0 means ready.
  virtual int OnNewWriter() { return 0; }
  // Attaches `writer` (null detaches); -1 when another writer is attached.
  virtual int SetWriter(Conn_FormWriter* writer) = 0;
  virtual Conn_FormWriter* GetWriter() = 0;
  virtual void SetSecmSessionID(const char* id) { secmSessionID = RWCString(id); }
  // Whether the peer has closed the input stream.
  virtual bool IsEndOfFileFound() = 0;
  virtual void* getACEHandle() = 0;

  Conn_Error GetError() const { return error; }
  void SetError(Conn_Error e) { error = e; }
  const char* GetSecmSessionID() const { return secmSessionID.data(); }
  // Numbers the forms of this session for the traffic capture.
  Conn_Sniffer& GetSniffer() { return sniffer; }

protected:
  Conn_Sniffer sniffer;
  RWCString secmSessionID;
  Conn_Error error;
};

#endif
