// Sends and receives a form with a fixed command name that carries two version strings, a
// multi-socket flag and, through a separate call, a token. The constructors do the version
// exchange at once, writing or reading according to the stream type they are given, and report
// through status. WriteToken and ReadToken then work on the same form and use one element order,
// so a change to either needs the matching change in the other. When a read fails, the Conn_Error
// kept in the session supplies the log text and decides whether an absent token element is
// tolerated.
#define CONN_SRC "src/Conn/Conn_SessionHeaderMsg"
#include "Conn/Conn_SessionHeaderMsg.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "Conn/Conn_Log.h"
#include "Conn/Conn_Session.h"

namespace {

// The writing and the reading constructors both pass this name to Conn_Form, so the two sides must
// keep it identical.
const char* kCommand = "CONN_SESSION_HDR";

const char* error_text(Conn_Error e) {
  switch (e) {
    case CONN_ERR_NONE: return "no error recorded";
    case CONN_ERR_CMD_ID_MISMATCH: return "another command identifier than expected";
    case CONN_ERR_CMD_VERSION_MISMATCH: return "the command's version differs";
    case CONN_ERR_CMD_ID_MISSING: return "the form carries no command identifier";
    case CONN_ERR_NOT_FOUND: return "the element is not in the form";
    case CONN_ERR_READ: return "a header or payload could not be read or is malformed";
    case CONN_ERR_SECTION_END: return "section items do not nest";
    case CONN_ERR_EOF: return "the peer closed the stream before a form started";
    case CONN_ERR_TYPE_MISMATCH: return "an element's type contradicts the dictionary or the read";
    case CONN_ERR_BUFFER_TOO_SMALL: return "an element does not fit the buffer";
  }
  // Reached by a value outside the cases above, such as a new Conn_Error that has no text here
  // yet.
  return "unknown error";
}

// The system error when the failure set one; otherwise the session's
// Conn_Error (a form failure sets no system error, and errno's text for 0
// would read "Success").
void log_error(const char* function, const char* prefix, const Conn_Session* session = nullptr) {
  // Copied before anything else, because the logging calls below may change errno.
  const int code = errno;
  if (!Bsl_LogFile::Instance().StoreParams(CONN_SRC, function, __LINE__, 3, CONN_MODULE, 1)) return;
  if (code != 0) {
    Bsl_LogFile::Instance().OSErrLog(code, prefix);
    return;
  }
  // The write paths pass no session, so with errno at 0 they log "no system error" and the number
  // of CONN_ERR_NONE.
  const Conn_Error e = session ? session->GetError() : CONN_ERR_NONE;
  Bsl_LogFile::Instance().Log("%s: %s (%d)", prefix ? prefix : "", session ? error_text(e) : "no system error",
                              static_cast<int>(e));
}

// Accepts a null reader because a failed form may not have one; log_error copes with the null
// session that results.
Conn_Session* session_of(Conn_AppReader* r) { return r ? r->GetConnSession() : nullptr; }

struct FreeText {
  void operator()(char* p) const { std::free(p); }
};
typedef std::unique_ptr<char, FreeText> Text;

std::string version_text(const Bsl_Version* v) {
  if (!v) return std::string("0.0.0.0");
  // Takes over the array from ToString and releases it with delete[] once the text is copied into
  // the result.
  std::unique_ptr<char[]> t(v->ToString());
  return std::string(t.get());
}

}  // namespace

// ==== writing ====

Conn_SessionHeaderMsg::Conn_SessionHeaderMsg(Conn_Session* session, Conn_oHandleStream* stream,
                                             Bsl_Version* connVersion, Bsl_Version* generalVersion,
                                             bool isMultiSocket, int& status)
    : Conn_Form(session, stream, kCommand, status) {
  write_header(connVersion, generalVersion, isMultiSocket, status);
}

Conn_SessionHeaderMsg::Conn_SessionHeaderMsg(Conn_Session* session, Conn_oHandleStream* stream,
                                             Bsl_Version* connVersion, Bsl_Version* generalVersion, int& status)
    : Conn_Form(session, stream, kCommand, status) {
  // The flag is sent as false rather than left out, so both writing constructors produce the same
  // set of elements.
  write_header(connVersion, generalVersion, false, status);
}

// Writes the elements in the order read_header asks for them. A string that fails ends the work
// with its code in status, and a missing writer gives -1.
void Conn_SessionHeaderMsg::write_header(Bsl_Version* connVersion, Bsl_Version* generalVersion, bool isMultiSocket,
                                         int& status) {
  static const char* F = "Conn_SessionHeaderMsg::Conn_SessionHeaderMsg";
  if (status != 0) log_error(F, "writing in Ctor");
  Conn_AppWriter* w = GetWriter();
  if (!w) {
    status = -1;
    return;
  }
  std::string conn = version_text(connVersion);
  status = w->WriteStringValue(Conn_ElementConn_Conn_Version, conn.c_str(), CONN_DATA_DONT_OWN, 0);
  if (status != 0) {
    log_error(F, "writing conn version");
    return;
  }
  std::string general = version_text(generalVersion);
  status = w->WriteStringValue(Conn_ElementConn_General_Version, general.c_str(), CONN_DATA_DONT_OWN, 0);
  if (status != 0) {
    log_error(F, "writing general version");
    return;
  }
  w->WriteBoolValue(Conn_ElementConn_IsMultiSocket, isMultiSocket, 0);
}

// Returns 0 when every element was accepted and -1 at the first failure; the elements written
// before it stay in the form. The security token and the encrypted key are optional, the others
// are always written.
int Conn_SessionHeaderMsg::WriteToken(Bsl_TNLToken* token) {
  static const char* F = "Conn_SessionHeaderMsg::WriteToken";
  CONN_LOG(7, F, "WriteToken");
  Conn_AppWriter* w = GetWriter();
  if (!w || !token) return -1;
  // Named locals keep the texts alive across the writes below, which are told that they do not own
  // them.
  RWCString tgn = token->GetTargetGridName(), dgn = token->GetDefaultGridName(), sgn = token->GetSourceGridName(),
            sip = token->GetSourceIP(), svc = token->GetRequestedService();
  int rc = w->WriteStringValue(Conn_ElementTNL_Token_TargetGridName, tgn, CONN_DATA_DONT_OWN, 0);
  // log_error returns nothing, so the comma expression supplies the -1 that is returned.
  if (rc != 0) return log_error(F, "writing tgn"), -1;
  rc = w->WriteLongValue(Conn_ElementTNL_Token_Speed, static_cast<unsigned>(token->GetLineSpeed()), 0);
  if (rc != 0) return log_error(F, "writing speed"), -1;
  rc = w->WriteLongValue(Conn_ElementTNL_Token_Security, static_cast<unsigned>(token->GetSecurityType()), 0);
  if (rc != 0) return log_error(F, "writing security"), -1;
  rc = w->WriteStringValue(Conn_ElementTNL_Token_DefaultGridName, dgn, CONN_DATA_DONT_OWN, 0);
  if (rc != 0) return log_error(F, "writing default gn"), -1;
  rc = w->WriteStringValue(Conn_ElementTNL_Token_SourceGridName, sgn, CONN_DATA_DONT_OWN, 0);
  if (rc != 0) return log_error(F, "writing source gn"), -1;
  rc = w->WriteStringValue(Conn_ElementTNL_Token_SourceIP, sip, CONN_DATA_DONT_OWN, 0);
  if (rc != 0) return log_error(F, "writing source ip"), -1;
  rc = w->WriteStringValue(Conn_ElementTNL_Token_RequestedService, svc, CONN_DATA_DONT_OWN, 0);
  if (rc != 0) return log_error(F, "writing requested service"), -1;
  // A session id of -1 is passed as 4294967295 where unsigned has 32 bits; the cast to int in
  // ReadToken turns it back into -1.
  rc = w->WriteLongValue(Conn_ElementTNL_Token_SessionID, static_cast<unsigned>(token->GetSessionID()), 0);
  if (rc != 0) return log_error(F, "writing session id"), -1;
  // Keep these to 1 and 0: ReadToken raises the logs for exactly 1 and ignores other values.
  rc = w->WriteLongValue(Conn_ElementTNL_Token_RaiseLogs, token->ShouldRaiseSessionLogs() ? 1u : 0u, 0);
  if (rc != 0) return log_error(F, "writing raise session log"), -1;
  rc = w->WriteLongValue(Conn_ElementTNL_Token_AdditionalProperties, token->GetProperties(), 0);
  if (rc != 0) return log_error(F, "writing additional properties"), -1;
  // With no buffer the element is omitted, and ReadToken treats its absence as a null buffer. The
  // explicit length lets the bytes include zeros.
  Bsl_TNLToken::SecurityBuffer buffer = token->GetSecurityBuffer();
  if (buffer) {
    // The buffer stays valid in the token until the form is flushed.
    rc = w->WriteStringValueWithLength(Conn_ElementSECM_SecurityToken, const_cast<char*>(buffer->data()),
                                       static_cast<unsigned>(buffer->size()), CONN_DATA_ASSIGN, 0);
    if (rc != 0) return log_error(F, "writing security token"), -1;
  }
  // ReadToken tests the same property before asking for the key, so the properties must be written
  // whenever the key is.
  if (token->IsPropertySet(Bsl_TNLToken::Token_Prop_DeIdentify)) {
    RWCString key = token->GetEncryptedKey();
    rc = w->WriteStringValue(Conn_ElementTNL_Token_EncryptedKey, key, CONN_DATA_DONT_OWN, 0);
    if (rc != 0) return log_error(F, "writing encrypted key"), -1;
  }
  return 0;
}

// ==== reading ====

Conn_SessionHeaderMsg::Conn_SessionHeaderMsg(Conn_Session* session, Conn_iHandleStream* stream,
                                             Bsl_Version*& connVersion, Bsl_Version*& generalVersion,
                                             bool& isMultiSocket, int& status)
    : Conn_Form(session, stream, kCommand, status) {
  read_header(connVersion, generalVersion, &isMultiSocket, status);
}

Conn_SessionHeaderMsg::Conn_SessionHeaderMsg(Conn_Session* session, Conn_iHandleStream* stream,
                                             Bsl_Version*& connVersion, Bsl_Version*& generalVersion, int& status)
    : Conn_Form(session, stream, kCommand, status) {
  // The null pointer tells read_header that this caller does not want the multi-socket flag.
  read_header(connVersion, generalVersion, nullptr, status);
}

void Conn_SessionHeaderMsg::read_header(Bsl_Version*& connVersion, Bsl_Version*& generalVersion,
                                        bool* isMultiSocket, int& status) {
  static const char* F = "Conn_SessionHeaderMsg::Conn_SessionHeaderMsg";
  // Cleared first so that an early return never leaves old pointers. If only the second read
  // fails, connVersion is already set while generalVersion is null; whatever is set belongs to the
  // caller.
  connVersion = nullptr;
  generalVersion = nullptr;
  if (status != 0) {
    log_error(F, "Read in Ctor", session_of(GetReader()));
    return;
  }
  Conn_AppReader* r = GetReader();
  if (!r) {
    status = -1;
    return;
  }
  char* raw = nullptr;
  status = r->ReadStringValue(Conn_ElementConn_Conn_Version, &raw, nullptr);
  if (status != 0) {
    log_error(F, "read conn version", session_of(r));
    return;
  }
  connVersion = new Bsl_Version(raw);
  // The reader returns the text in a malloc block that is this method's to free once the version
  // has been built from it.
  std::free(raw);
  // Drops the freed pointer before the variable is used for the second read.
  raw = nullptr;
  status = r->ReadStringValue(Conn_ElementConn_General_Version, &raw, nullptr);
  if (status != 0) {
    log_error(F, "read general version", session_of(r));
    return;
  }
  generalVersion = new Bsl_Version(raw);
  std::free(raw);
  // The flag is optional: if the version test or the read fails, status stays 0 and the caller's
  // isMultiSocket keeps the value it had, so callers should set it beforehand. The null test comes
  // last, so the element is read even for a caller that does not want it.
  bool multi = false;
  if (Bsl_Version() >= *generalVersion && r->ReadBoolValue(Conn_ElementConn_IsMultiSocket, multi) == 0 &&
      isMultiSocket)
    *isMultiSocket = multi;
}

// The token is created before anything can fail, so the caller gets an object to delete even when
// -1 is returned. After a failure it holds just the fields read up to that point. The elements up
// to the requested service are mandatory.
int Conn_SessionHeaderMsg::ReadToken(Bsl_TNLToken*& token) {
  static const char* F = "Conn_SessionHeaderMsg::ReadToken";
  token = new Bsl_TNLToken();
  Conn_AppReader* r = GetReader();
  if (!r) return -1;
  // May be null. The optional elements below then count as failures too, since nothing can confirm
  // that they were merely not found.
  Conn_Session* session = r->GetConnSession();
  RWCString text;
  long value = 0;
  if (r->ReadStringValue(Conn_ElementTNL_Token_TargetGridName, text) != 0) return log_error(F, "read tgn", session), -1;
  token->SetTargetGridName(text);
  if (r->ReadLongValue(Conn_ElementTNL_Token_Speed, value) != 0) return log_error(F, "read speed", session), -1;
  token->SetLineSpeed(static_cast<Bsl_TNLToken::LINE_SPEED>(value));
  if (r->ReadLongValue(Conn_ElementTNL_Token_Security, value) != 0) return log_error(F, "read security", session), -1;
  token->SetSecurityType(static_cast<Bsl_TNLToken::SEC_TYPE>(value));
  if (r->ReadStringValue(Conn_ElementTNL_Token_DefaultGridName, text) != 0) return log_error(F, "read default gn", session), -1;
  token->SetDefaultGridName(text);
  if (r->ReadStringValue(Conn_ElementTNL_Token_SourceGridName, text) != 0) return log_error(F, "read source gn", session), -1;
  token->SetSourceGridName(text);
  if (r->ReadStringValue(Conn_ElementTNL_Token_SourceIP, text) != 0) return log_error(F, "read source ip", session), -1;
  token->SetSourceIP(text);
  if (r->ReadStringValue(Conn_ElementTNL_Token_RequestedService, text) != 0)
    return log_error(F, "read requested service", session), -1;
  token->SetRequestedService(text);

  // The rest may be missing (an older peer): only "not found" is tolerated.
  auto missing = [&](int rc) { return rc != 0 && session && session->GetError() == CONN_ERR_NOT_FOUND; };
  int rc = r->ReadLongValue(Conn_ElementTNL_Token_SessionID, value);
  // An absent id is stored as -1, which keeps it distinct from an id of 0 that was really sent.
  if (rc == 0) token->SetSessionID(static_cast<int>(value));
  else if (missing(rc)) token->SetSessionID(-1);
  else return log_error(F, "read session id", session), -1;

  rc = r->ReadLongValue(Conn_ElementTNL_Token_RaiseLogs, value);
  if (rc == 0) {
    // Any other value leaves the setting that the new token started with.
    if (value == 1) token->RaiseSessionLogs();
  } else if (!missing(rc)) {
    return log_error(F, "read raise logs", session), -1;
  }

  rc = r->ReadLongValue(Conn_ElementTNL_Token_AdditionalProperties, value);
  if (rc == 0) {
    token->SetProperties(static_cast<unsigned>(value));
  } else if (missing(rc)) {
    // A peer that does not send the element gets the property value 1, and the test for the
    // encrypted key further down works on that value.
    token->SetProperties(1);
    CONN_LOG(6, F, "Addtitional_Token_Properties not found in token - probably old pre-12.2 client");
  } else {
    return log_error(F, "", session), -1;
  }

  rc = r->ReadStringValue(Conn_ElementSECM_SecurityToken, text);
  if (rc == 0) {
    // The shared string is a copy of its own, because text is used again for the encrypted key.
    token->SetSecurityBuffer(std::make_shared<const std::string>(text.str()));
  } else if (missing(rc)) {
    CONN_LOG(7, F, "Secm security token did not arrive");
    token->SetSecurityBuffer(nullptr);
  } else {
    return log_error(F, "read secm buffer", session), -1;
  }

  // Has to follow SetProperties above, which decides whether a key is expected at all.
  if (token->IsPropertySet(Bsl_TNLToken::Token_Prop_DeIdentify)) {
    rc = r->ReadStringValue(Conn_ElementTNL_Token_EncryptedKey, text);
    if (rc == 0) {
      token->SetEncryptedKey(text);
    } else if (missing(rc)) {
      CONN_LOG(7, F, "Encrypted key for secure loading did not arrive");
      token->SetEncryptedKey(RWCString());
    } else {
      return log_error(F, "read encrypted key", session), -1;
    }
  }
  // A tolerated absence leaves CONN_ERR_NOT_FOUND in the session; it is cleared so that later code
  // does not take it for a failure of this read.
  if (session) session->SetError(CONN_ERR_NONE);
  return 0;
}
