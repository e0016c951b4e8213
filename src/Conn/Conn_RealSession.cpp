// Base of a connection session: it creates the input and output streams on first use, exchanges
// the session header with the peer and checks the peer's security token. The two streams are
// cached and replaced as a whole when the private-stream setting changes or the session is reset.
// Before they are deleted there, the registered reader and writer are told to let go of the
// session, and input that was received but not read moves to carried, from where the next input
// stream or TakeReadAhead gets it. EstablishConnSession records what the peer sent, and Reset puts
// most of the state back to its starting values so that the object can serve again.
#define CONN_SRC "src/Conn/Conn_RealSession"
#include "Conn/Conn_RealSession.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <ace/Reactor.h>

#include "Bsl/Bsl_Settings.h"
#include "Bsl/Context_Interface.h"
#include "Conn/Conn_TokenManagerHook.h"
#include "Conn/Conn_FormReader.h"
#include "Conn/Conn_FormWriter.h"
#include "Conn/Conn_Interface.h"
#include "Conn/Conn_Log.h"
#include "Conn/Conn_Msg.h"
#include "Conn/Conn_Pipe.h"
#include "Conn/Conn_iHandleStream.h"
#include "Conn/Conn_oHandleStream.h"

// The object is created on the first call and never deleted, so the reference stays good even
// while other statics are destroyed at exit. It is shared: a change made through the reference is
// seen by every caller.
Bsl_Version& Conn_RealSession::GetMyConnVersion() {
  static Bsl_Version* v = new Bsl_Version(1, 0, 0, 0);
  return *v;
}

Bsl_Version& Conn_RealSession::GetMyGeneralVersion() {
  static Bsl_Version* v = new Bsl_Version();
  return *v;
}

// A blank peerEndianity and a peerHeaderLength of -1 mean that no header has been read yet. Reset
// restores the same two values, so keep both places in step.
Conn_RealSession::Conn_RealSession()
    : token(nullptr), peerGeneralVersion(nullptr), peerConnVersion(nullptr), peerServiceVersion(nullptr),
      peerIP(nullptr), inputStream(nullptr), outputStream(nullptr), privateStreams(0), peerEndianity(' '),
      peerHeaderLength(-1), reader(nullptr), writer(nullptr), oStreamType(CONN_OSTREAM_BUFFERED) {}

Conn_RealSession::~Conn_RealSession() {
  // Subclasses close their transport in their own destructors, after
  // calling Reset() themselves while it is still open.
  Reset();
  // Reset leaves the token alone so that it survives a reuse of the session; the destructor is
  // where its ownership ends.
  delete token;
}

// Creates the stream on the first call and hands out the same one until it is dropped. The stream
// type and privateStreams are read only at creation, so the setters that change them must remove
// the existing stream first. The result is null for an unknown type or when the factory method
// gives no stream, and then the next call tries again.
Conn_oHandleStream* Conn_RealSession::GetOutputStream() {
  if (outputStream) return outputStream;
  switch (oStreamType) {
    case CONN_OSTREAM_BLOCKING:
      if (privateStreams) {
        CONN_LOG(7, "Conn_RealSession::GetOutputStream", "Using Private Streams in BlockingOutputStream");
        outputStream = NewPrivateBlockingOutputStream();
      } else {
        outputStream = NewBlockingOutputStream();
      }
      break;
    case CONN_OSTREAM_BUFFERED:
      if (privateStreams) {
        CONN_LOG(7, "Conn_RealSession::GetOutputStream", "Using Private Streams in BufferedOutputStream");
        outputStream = NewPrivateBufferedOutputStream();
      } else {
        outputStream = NewBufferedOutputStream();
      }
      break;
    default:
      CONN_LOG(1, "Conn_RealSession::GetOutputStream", "ILLEGAL TYPE");
      return nullptr;
  }
  return outputStream;
}

// Works as GetOutputStream does, but a new stream must also take over the bytes in carried before
// anyone reads from it; otherwise the reader would start in the middle of the peer's data.
Conn_iHandleStream* Conn_RealSession::GetInputStream() {
  CONN_LOG(7, "Conn_RealSession::GetInputStream", "GetInputStream");
  if (!inputStream) {
    if (privateStreams) {
      CONN_LOG(7, "Conn_RealSession::GetInputStream", "Using Private Streams");
      inputStream = NewPrivateInputStream();
    } else {
      inputStream = NewInputStream();
    }
    if (inputStream && !carried.empty()) {
      // The bytes a dropped stream had read ahead come first.
      conn_handle_stream::ReadAhead* a = conn_handle_stream::window_of(inputStream);
      // carried is cleared only once the new stream has accepted the bytes. If it cannot, the
      // stream is deleted and null returned, while the bytes stay in carried for a later attempt.
      if (a && a->prepend(carried.data(), carried.size()) == 0) {
        carried.clear();
      } else {
        CONN_LOG(3, "Conn_RealSession::GetInputStream",
                 "The new input stream cannot take the %zu bytes read ahead by the previous one", carried.size());
        delete inputStream;
        inputStream = nullptr;
      }
    }
  }
  return inputStream;
}

// The swap leaves carried empty, so the bytes are handed out once and a later input stream does
// not deliver them a second time.
std::string Conn_RealSession::TakeReadAhead() {
  std::string bytes;
  bytes.swap(carried);
  return bytes;
}

// The forms are ended before the transport goes down, while the streams they use still exist. The
// streams themselves are not deleted here; that is left to drop_streams.
int Conn_RealSession::DisConnect() {
  CONN_LOG(7, "Conn_RealSession::DisConnect", "DisConnect");
  release_forms();
  return disconnect();
}

void Conn_RealSession::release_forms() {
  // The registered reader and writer end their forms (OnDisconnect) and
  // let go of this session and its streams for good: the streams are
  // about to be deleted, and a form may outlive the session itself.
  if (Conn_FormReader* r = reader) r->ForgetSession();
  if (Conn_FormWriter* w = writer) w->ForgetSession();
  reader = nullptr;
  writer = nullptr;
}

// A missing handle or reactor is an error here, since no events would arrive. ReactorRemoveHandler
// returns 0 in the same situation, because there is nothing to remove.
int Conn_RealSession::ReactorRegisterHandler(ACE_Reactor* reactor, ACE_Event_Handler* handler, unsigned long mask) {
  ACE_HANDLE h = Conn_VoidToHandle(getACEHandle());
  if (h == ACE_INVALID_HANDLE || !reactor) return -1;
  return reactor->register_handler(h, handler, mask);
}

int Conn_RealSession::ReactorRemoveHandler(ACE_Reactor* reactor, unsigned long mask) {
  ACE_HANDLE h = Conn_VoidToHandle(getACEHandle());
  if (h == ACE_INVALID_HANDLE || !reactor) return 0;
  return reactor->remove_handler(h, mask);
}

// Null is accepted at any time and unregisters the reader. A second reader is refused with -1
// while one is set, even if it is the same pointer, so a change needs SetReader(nullptr) in
// between. The session does not own the reader and never deletes it. SetWriter follows the same
// rules.
int Conn_RealSession::SetReader(Conn_FormReader* r) {
  if (reader && r) {
    CONN_LOG(3, "Conn_RealSession::SetReader", "Setting reader when there is one already");
    return -1;
  }
  reader = r;
  return 0;
}

int Conn_RealSession::SetWriter(Conn_FormWriter* w) {
  if (writer && w) {
    CONN_LOG(3, "Conn_RealSession::SetWriter", "Setting writer when there is one already");
    return -1;
  }
  writer = w;
  return 0;
}

// Does not create a stream just to ask: without one the answer is false. Only a FoundEOF result of
// exactly 1 counts as the end.
bool Conn_RealSession::IsEndOfFileFound() {
  if (!inputStream) {
    CONN_LOG(7, "Conn_RealSession::IsEndOfFileFound", "IsEndOFFileFound: no input stream returning false");
    return false;
  }
  if (inputStream->FoundEOF() == 1) {
    CONN_LOG(6, "Conn_RealSession::IsEndOfFileFound", "IsEndOFFileFound: Found EOF");
    return true;
  }
  return false;
}

// This and the next two methods give null, so a session type that turns private streams on has to
// supply its own; otherwise GetOutputStream and GetInputStream return null.
Conn_oHandleStream* Conn_RealSession::NewPrivateBufferedOutputStream() {
  CONN_LOG(3, "Conn_RealSession::NewPrivateBufferedOutputStream", "NOT GOOD");
  return nullptr;
}

Conn_oHandleStream* Conn_RealSession::NewPrivateBlockingOutputStream() {
  CONN_LOG(3, "Conn_RealSession::NewPrivateBlockingOutputStream", "NOT GOOD");
  return nullptr;
}

Conn_iHandleStream* Conn_RealSession::NewPrivateInputStream() {
  CONN_LOG(3, "Conn_RealSession::NewPrivateInputStream", "NOT GOOD");
  return nullptr;
}

void Conn_RealSession::drop_streams() {
  // A registered reader or writer holds the stream pointers: let them end
  // their forms and let go before the streams go.
  release_forms();
  delete outputStream;   // a buffered stream sends what it still holds
  outputStream = nullptr;
  // This has to come before the input stream is deleted, as the unread bytes live in its buffer.
  // They are appended to carried, behind anything already waiting there, which keeps them in the
  // order received. Moving pos to end then marks them as consumed in the old buffer.
  if (conn_handle_stream::ReadAhead* a = conn_handle_stream::read_ahead_of(inputStream)) {
    // Bytes received but not read are the connection's next bytes: kept
    // for the next stream (or whoever continues the connection).
    if (a->buffered()) {
      carried.append(reinterpret_cast<const char*>(a->buf + a->pos), a->buffered());
      a->pos = a->end;
      a->release();
    }
  }
  delete inputStream;
  inputStream = nullptr;
}

// The new setting takes effect on the next GetInputStream or GetOutputStream, which build streams
// of the other kind. The values are compared as plain integers, so going from 1 to 2 also drops
// the streams although both mean private.
int Conn_RealSession::SetPrivateStreams(int isPrivate) {
  CONN_LOG(7, "Conn_RealSession::SetPrivateStreams", "SetPrivateStreams for %d", isPrivate);
  if (isPrivate == privateStreams) {
    CONN_LOG(5, "Conn_RealSession::SetPrivateStreams", "Private is equal to private member");
    return 0;
  }
  // Flushing comes before anything is changed: if it fails, the streams, the registered forms and
  // the setting all stay as they were and the caller gets -1.
  if (outputStream && outputStream->Flush() != 0) {
    if (Bsl_LogFile::Instance().StoreParams(CONN_SRC, "Conn_RealSession::SetPrivateStreams", __LINE__, 3, CONN_MODULE,
                                            1))
      Bsl_LogFile::Instance().OSErrLog(errno, "Flushing old ostream");
    return -1;
  }
  drop_streams();
  privateStreams = isPrivate;
  return 0;
}

// Takes ownership of the token and deletes the previous one. The equality test keeps a token that
// is set again from being deleted while still in use; null just removes it.
void Conn_RealSession::SetToken(Bsl_TNLToken* t) {
  if (t == token) return;
  delete token;
  token = t;
}

int Conn_RealSession::ReactorRegisterMultipleHandler(std::vector<ACE_Reactor*>&, ACE_Event_Handler*, unsigned long) {
  CONN_LOG(2, "Conn_RealSession::ReactorRegisterMultipleHandler",
           "Multiple sockets initialized but got to RealSession! Shouldv'e been to MultiConnector");
  return -1;
}

int Conn_RealSession::ReactorRemoveMultipleHandlers(std::vector<ACE_Reactor*>&, unsigned long) {
  CONN_LOG(2, "Conn_RealSession::ReactorRemoveMultipleHandlers",
           "Multiple sockets initialized but got to RealSession! Shouldv'e been to MultiConnector");
  return -1;
}

void Conn_RealSession::LogTokenDetails() {
  if (token) CONN_LOG(4, "Conn_RealSession::LogTokenDetails", "Connection token : \n %s", token->Serialize().data());
}

int Conn_RealSession::EstablishConnSession(int direction, const char* protocolId) {
  return EstablishConnSession(direction, protocolId, nullptr);
}

// Direction 1 sends our header, any other value reads the peer's. Both ways build a Conn_Msg on
// the stream for the protocol id and then transfer the header length as a long. A failure raises
// the matching error event, but the step is still passed to the sniffer with its result code
// before rc is returned. The alternative id matters only when reading.
int Conn_RealSession::EstablishConnSession(int direction, const char* protocolId, const char* alternativeId) {
  static const char* F = "Conn_RealSession::EstablishConnSession";
  int rc;
  char text[64];
  if (direction == 1) {
    CONN_LOG(6, F, "EstablishConnSession for <%s>", "Out Stream");
    Conn_oHandleStream* out = GetOutputStream();
    if (!out) {
      rc = -1;
    } else {
      Conn_Msg msg(static_cast<Conn_oStream*>(out), protocolId, &sniffer, 'L');
      rc = msg.IsValid() ? msg.GetStreamer()->WriteLong(kMyHeaderLength) : -1;
    }
    if (rc != 0) {
      CONN_LOG(3, F, "WriteSessionHeader: error writing element header len");
      Conn_Interface::GetInterface()->RaiseEvent_OnWriteError();
    }
    std::snprintf(text, sizeof text, "Wrote header length of %d bytes", static_cast<int>(kMyHeaderLength));
    unsigned long long len = std::strlen(text);
    unsigned int zero = 0;
    short r = static_cast<short>(rc);
    sniffer.Dump(0, SNIFF_WRITE, SNIFF_PROTOCOL, text, len, zero, zero, zero, r);
    return rc;
  }
  CONN_LOG(6, F, "EstablishConnSession for <%s>", "In Stream");
  Conn_iHandleStream* in = GetInputStream();
  if (!in) {
    rc = -1;
  } else {
    Conn_Msg msg(static_cast<Conn_iStream*>(in), protocolId, &sniffer, 'L');
    // The id is copied before it is judged, so peerProtocolId shows what the peer sent even when
    // it is refused. The eight bytes carry no terminator of their own, hence the ninth.
    std::memcpy(peerProtocolId, msg.GetCommandId(), 8);
    peerProtocolId[8] = '\0';
    // An id other than protocolId is still accepted if it equals alternativeId over kIdLength
    // characters, which lets one call serve two protocols.
    bool accepted = msg.IsValid() ||
                    (alternativeId && std::strncmp(msg.GetCommandId(), alternativeId, Conn_Msg::kIdLength) == 0);
    if (accepted) {
      long length = -1;
      rc = msg.GetStreamer()->ReadLong(length);
      if (rc == 0) {
        // Both fields change only after a successful read, so after a failure they keep their
        // earlier values. With a 64-bit long, a field of FF FF FF FE arrives as -2 and is stored
        // as 4294967294.
        peerEndianity = msg.GetStreamer()->GetEndianity();
        // The field is an unsigned 4-byte size: ReadLong sign-extends it.
        peerHeaderLength = static_cast<long>(static_cast<uint32_t>(length));
      }
    } else {
      rc = -1;
    }
  }
  if (rc != 0) {
    CONN_LOG(3, F, "EstablishConnection: error reading element header len");
    Conn_Interface::GetInterface()->RaiseEvent_OnReadError();
  }
  std::snprintf(text, sizeof text, "Read header length of %d bytes", static_cast<int>(kMyHeaderLength));
  unsigned long long len = std::strlen(text);
  unsigned int zero = 0;
  short r = static_cast<short>(rc);
  sniffer.Dump(0, SNIFF_READ, SNIFF_PROTOCOL, text, len, zero, zero, zero, r);
  return rc;
}

// Only the output stream is replaced; the input stream and a registered reader are untouched. The
// stream of the new type is created by the next GetOutputStream. The method returns nothing, so a
// refused change shows only in the log.
void Conn_RealSession::SetoStreamType(Conn_oStream_Type type) {
  CONN_LOG(6, "Conn_RealSession::SetoStreamType", "SetoStreamType with %d", static_cast<int>(type));
  if (type == oStreamType) {
    CONN_LOG(7, "Conn_RealSession::SetoStreamType", "Same ostream type, doing nothing");
    return;
  }
  if (writer) {
    // A library must not end its host: refuse the change instead.
    CONN_LOG(1, "Conn_RealSession::SetoStreamType", "Cannot Change stream type with active writer");
    return;
  }
  // With no writer registered, no form is still using the stream, so release_forms is not needed
  // here.
  delete outputStream;
  outputStream = nullptr;
  oStreamType = type;
}

// Takes ownership of both objects. A pointer equal to the one already held is kept rather than
// deleted, so one version can be replaced while the other is passed in again.
void Conn_RealSession::SetPeerVersions(Bsl_Version* general, Bsl_Version* conn) {
  if (general != peerGeneralVersion) delete peerGeneralVersion;
  if (conn != peerConnVersion) delete peerConnVersion;
  peerGeneralVersion = general;
  peerConnVersion = conn;
}

// The session keeps its own copy. It comes from strdup, which is why it is released with free and
// not delete, here and in Reset.
void Conn_RealSession::SetPeerIP(const char* ip) {
  std::free(peerIP);
  peerIP = ip ? strdup(ip) : nullptr;
}

// Also runs from the destructor. The token, the private-stream setting and peerProtocolId are
// kept, and unread input ends up in carried through drop_streams.
void Conn_RealSession::Reset() {
  CONN_LOG(6, "Conn_RealSession::Reset", "Reset");
  std::free(peerIP);
  peerIP = nullptr;
  delete peerGeneralVersion;
  delete peerConnVersion;
  delete peerServiceVersion;
  peerGeneralVersion = peerConnVersion = peerServiceVersion = nullptr;
  drop_streams();
  peerEndianity = ' ';
  peerHeaderLength = -1;
  oStreamType = CONN_OSTREAM_BUFFERED;
}

// Both values are in milliseconds. If either is zero the socket is left as it is and the call
// still succeeds.
int Conn_RealSession::SetTcpKeepAliveImpl(unsigned long time, unsigned long interval) {
  static const char* F = "Conn_RealSession::SetTcpKeepAliveImpl";
  if (time == 0 || interval == 0) {
    CONN_LOG(5, F, "SetTcpKeepAliveImpl: Keep alive will not be enabled");
    return 0;
  }
  CONN_LOG(5, F, "SetTcpKeepAliveImpl: KA time %lu, KA interval %lu ", time, interval);
  ACE_HANDLE h = Conn_VoidToHandle(getACEHandle());
  // Linux counts whole seconds: round up, never below 1 nor above the
  // largest the system takes.
  int idle = static_cast<int>(std::min<unsigned long>((time + 999) / 1000, 32767));
  // For example, an interval of 250 gives (250 + 999) / 1000 = 1 second, 1500 gives 2, and
  // anything above 32767000 is held at 32767.
  int intvl = static_cast<int>(std::min<unsigned long>((interval + 999) / 1000, 32767));
  if (idle < 1) idle = 1;
  if (intvl < 1) intvl = 1;
  int on = 1;
  // The options are set in order and the first failure stops the chain, so after -1 keep-alive may
  // already be on with the system's own timings.
  if (h == ACE_INVALID_HANDLE || setsockopt(h, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(h, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      setsockopt(h, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl) != 0) {
    CONN_LOG(3, F, "SetTcpKeepAliveImpl failed error <%ld>", static_cast<long>(errno));
    return -1;
  }
  return 0;
}

// The configuration can change the idle time only; the interval stays at 250. A keep_alive_time of
// 0, or text that strtoul cannot read as a number, gives 0 and so turns keep-alive off, with 0 as
// the result.
int Conn_RealSession::SetTcpKeepAliveDefaultValImpl() {
  Bsl_CfgINI* cfg = Bsl_CfgINI::Instance();
  if (cfg && cfg->IsInit()) {
    unsigned long time = 25000;
    RWCString value;
    if (cfg->GetValue("keep_alive_time", value)) time = std::strtoul(value.data(), nullptr, 10);
    return SetTcpKeepAliveImpl(time, 250);
  }
  CONN_LOG(4, "Conn_RealSession::SetTcpKeepAliveDefaultValImpl",
           "SetTcpKeepAliveDefaultValImpl: ini file is not valid using default value");
  return SetTcpKeepAliveImpl(25000, 250);
}

// Leaves its verdict in the context rather than returning it. Without an initialised hook the
// context stays as Clear left it, with no status set. If the manager or the peer address is
// missing, SEC_TOKEN_REQUIRED is recorded at once. Otherwise status is built up step by step and
// stored by the last line.
void Conn_RealSession::verify_security_token(std::string& text) {
  static const char* F = "Conn_RealSession::verify_security_token";
  Context_Interface* ctx = Context_ContextFactory::getCTX(nullptr);
  ctx->Clear();   // never answer with the verdict of an earlier request
  if (!Conn_TokenManagerHook::IsHookInitialized()) {
    CONN_LOG(4, F, "Could not get an instance of TokenManager, the hook is not initialized");
    return;
  }
  std::unique_ptr<TokenManagerInterface> manager = Conn_TokenManagerHook::GetTokenManager();
  if (!manager) {
    CONN_LOG(4, F, "Could not get an instance of TokenManager, hook returned NULL");
    ctx->SetSecurityVerificationStatus(Context_Interface::SEC_TOKEN_REQUIRED, 1);   // fail closed
    return;
  }
  const char* peer = GetPeerIP();
  if (!peer) {
    CONN_LOG(3, F, "The peer address of the connection is unknown, the security token cannot be checked");
    ctx->SetSecurityVerificationStatus(Context_Interface::SEC_TOKEN_REQUIRED, 1);
    return;
  }
  TokenVerificationRequest request;
  request.peerIP = peer;
  // Without a token the source fields are empty strings and the manager is still asked, as it
  // decides whether a token is needed at all.
  request.sourceIP = token ? token->GetSourceIP().str() : std::string();
  request.text = text;
  request.sourceGridName = token ? token->GetSourceGridName().str() : std::string();
  request.peerGeneralVersion = GetPeerGeneralVersion();
  int status = 0;
  if (!manager->IsTokenRequired(request)) {
    CONN_LOG(6, F, "Security token is not required by configuration, skip test");
  } else {
    CONN_LOG(6, F, "Security token is required by configuration");
    status = Context_Interface::SEC_TOKEN_REQUIRED;
    // A missing token and a token without a security buffer are treated alike: the status stays
    // SEC_TOKEN_REQUIRED and ValidateToken is not called.
    Bsl_TNLToken::SecurityBuffer buffer = token ? token->GetSecurityBuffer() : Bsl_TNLToken::SecurityBuffer();
    if (!buffer) {
      CONN_LOG(4, F,
               "Security token is required by configuration but was not received from client, connection will be "
               "terminated. Note: this is a problem with SECM, not CONN.");
    } else {
      CONN_LOG(7, F, "Security token was received from client");
      // Stays 5 if validation gives no result, and becomes 7 once there is one.
      status = 5;
      std::unique_ptr<TokenValidationResult> result(manager->ValidateToken(*buffer));
      if (!result) {
        CONN_LOG(4, F,
                 "Security token from client is not valid, connection will be terminated. Note: this is a problem "
                 "with SECM, not CONN.");
      } else {
        std::string user = result->GetUserName(), group = result->GetGroup(),
                    server = result->GetRequestingServerNodeName(), domain = result->GetHostingDomain();
        CONN_LOG(7, F, "Security token from client is valid: user name:%s, group:%s, server:%s, hosting domain:%s",
                 user.c_str(), group.c_str(), server.c_str(), domain.c_str());
        status = 7;
        if (!user.empty()) {
          ctx->SetUser(user, 1);
          // A plain assignment is enough because 15 includes the bits of 7. Group and domain add
          // 16 and 32: a user with both ends at 63, a valid token with only a group at 7 | 16 =
          // 23. The server name does not affect the status.
          status = 15;
        }
        if (!group.empty()) {
          ctx->SetGroup(group, 1);
          status |= 16;
        }
        if (!server.empty()) ctx->SetRequestingServerNodeName(server, 1);
        if (!domain.empty()) {
          ctx->SetUserHostingDomain(domain, 1);
          status |= 32;
        }
      }
    }
  }
  ctx->SetSecurityVerificationStatus(status, 1);
}

// The verdict travels through the context: verify_security_token clears and fills it, and it must
// be read right afterwards, before another request replaces it.
bool Conn_RealSession::IsSecurityTokenValid(std::string& text) {
  verify_security_token(text);
  return Context_ContextFactory::getCTX(nullptr)->IsSecurityInOrder();
}
