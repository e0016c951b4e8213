#include "Conn/Conn_Helper.h"

#include <poll.h>

#include "Conn/Conn_Connector.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_Pipe.h"
#include "Conn/Conn_iHandleStream.h"

#define CONN_SRC "src/Conn/Conn_Helper"
#include "Conn/Conn_Log.h"

namespace {
const char* const kWriteGuard = "Error while writing data to server";

// Whether a connection that no reader reads holds input nobody asked for:
// bytes read ahead, or (plain sockets only: a TLS socket also carries the
// protocol's own records) bytes or the peer's end waiting on the socket.
// Before a request on a kept connection (a transaction) that is a reply
// too many or too late, which the request's reply must never be. The
// service's answer to the connect, not read yet, is not such input.
bool unrequested_input(Conn_Connector* c) {
  if (!c || !c->IsConnected() || c->GetReader() || c->IsServiceAnswerPending()) return false;
  if (c->ReadAheadCarried() != 0) return true;
  conn_handle_stream::ReadAhead* ahead = conn_handle_stream::read_ahead_of(c->GetInputStream());
  if (ahead && ahead->buffered() != 0) return true;
  if (c->isSecured()) return false;
  ACE_HANDLE h = Conn_VoidToHandle(c->getACEHandle());
  if (h == ACE_INVALID_HANDLE) return false;
  pollfd p{h, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}
}  // namespace

int Conn_Helper::module() const { return params ? params->GetMethodId() / 10000 : CONN_MODULE; }

Conn_Helper::Conn_Helper(const char* name_, Conn_SyncConnector* sync_, Conn_Connector** connector_,
                         ConnHelper_Params* params_, bool sendHeader, bool useLogGuard)
    : writer(nullptr),
      reader(nullptr),
      outMsg(nullptr),
      inMsg(nullptr),
      params(params_),
      connector(connector_),
      valid(false),
      name(name_ ? name_ : ""),
      logGuard(nullptr),
      sync(sync_),
      requestSent(false) {
  static const char* F = "Conn_Helper::Conn_Helper";
  Conn_Connector* c = connector ? *connector : nullptr;
  if (c && params) {
    CONN_LOG_M(module(), 7, F, "%s: setting the security manager session id\n", name);
    c->SetSecmSessionID(params->GetUserInfo().GetSecmID().data());
  }
  if (sendHeader && sync && unrequested_input(c)) {
    CONN_LOG_M(module(), 3, F,
               "%s: the server sent data nobody asked for before this request, the connection is dropped\n", name);
    sync->DropConnection();
  }
  wrapper.Init(sync);
  if (!sendHeader) return;
  CONN_LOG_M(module(), 7, F, "%s: Starting Connection, cmd id <%s>\n", name, params ? params->GetCommandId() : "");
  if (wrapper.IsConnected() != 1 || !c || !params) {
    CONN_LOG_M(module(), 3, F,
               "%s: failed to connect to server. Note: this is most likely NOT a conn problem, its either faulty "
               "configuration, network issues, or the requested service had an error.\n",
               name);
    return;
  }
  int st = -1;
  outMsg = new Conn_Form(c, CONN_OUTPUT, params->GetCommandId(), st);
  if (st != 0) {
    CONN_LOG_M(module(), 3, F, "%s: failed to send form header\n", name);
    return;
  }
  writer = outMsg->GetWriter();
  valid = true;
  if (useLogGuard) logGuard = kWriteGuard;
  CONN_LOG_M(module(), 7, F, "%s: before write method params to socket\n", name);
}

void Conn_Helper::drop_connection() {
  // The form must not be ended as if it were whole.
  if (writer) writer->AvoidSendingEndMessage();
  if (sync) sync->DropConnection();
  else if (connector && *connector && (*connector)->IsConnected()) (*connector)->DisConnect();
}

Conn_Helper::~Conn_Helper() {
  static const char* F = "Conn_Helper::~Conn_Helper";
  CONN_LOG(7, F, "In Conn_Helper destructor.\n");
  if (logGuard) CONN_LOG_M(module(), 3, F, "%s: %s\n", name, logGuard);
  if (outMsg && !requestSent) drop_connection();
  delete outMsg;
  delete inMsg;
}

int Conn_Helper::GetResponseHeaders(long seconds, long microseconds) {
  static const char* F = "Conn_Helper::GetResponseHeaders";
  if (!valid) {
    CONN_LOG(3, F, "GetResponseHeaders() - Conn Helper is invalid\n");
    return -1;
  }
  if (inMsg) {
    CONN_LOG(3, F, "GetResponseHeaders shouldn't be called more then once!");
    valid = false;
    return -1;
  }
  CONN_LOG_M(module(), 7, F, "%s: Getting servers response <%s>\n", name, params->GetResponseCommandId());
  Conn_Connector* c = connector ? *connector : nullptr;
  if (!c || outMsg->FlushFormAndEndForm() != 0) {
    CONN_LOG(3, F, "GetResponseHeaders: Failed flushing form\n");
    valid = false;
    return -1;
  }
  requestSent = true;
  FreeLogGuard();
  Conn_iHandleStream* in = c->GetInputStream();
  if ((seconds != 0 || microseconds != 0) && in) in->SetTimeOut(seconds, microseconds);
  int st = -1;
  inMsg = new Conn_Form(c, CONN_INPUT, params->GetResponseCommandId(), st);
  if (st == 0) {
    reader = inMsg->GetReader();
    if (in) in->UnsetTimeOut();
    return 0;
  }
  CONN_LOG(3, F, "GetResponseHeaders: failed in conn form construction\n");
  c->LogTokenDetails();
  valid = false;
  // Whatever the response left on the socket must not reach the next exchange.
  delete inMsg;
  inMsg = nullptr;
  if (sync) sync->DropConnection();
  else if (c->IsConnected()) c->DisConnect();
  return -1;
}
