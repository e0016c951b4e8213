// Builds and parses the message that names the service a connection is for, optionally with the
// numbers that tie one socket to a group of sockets. The work happens inside the constructors: two
// write a form and flush it, two read one and fill the caller's variables. The result comes back
// through the status reference, with 0 for success. The multi-socket writer and reader handle
// their fields in the same order, so they have to change together.
#define CONN_SRC "src/Conn/Conn_ConnectMsg"
#include "Conn/Conn_ConnectMsg.h"

#include <cstdlib>

#include "Conn/Conn_Log.h"
#include "Conn/Conn_Session.h"

Conn_ConnectMsg::Conn_ConnectMsg(Conn_Session* session, Conn_oHandleStream* stream, const char* service, int& status)
    : Conn_StringMsg(session, stream, kRegular, status) {
  CONN_LOG(6, "Conn_ConnectMsg::Conn_ConnectMsg", "Conn_ConnectMsg for <%s>", service ? service : "");
  if (status != 0) return;
  status = GetWriter()->WriteStringValue(Conn_ElementConn_Service_Id, service, CONN_DATA_DONT_OWN, 0);
  if (status == 0) status = FlushForm();
}

Conn_ConnectMsg::Conn_ConnectMsg(Conn_Session* session, Conn_oHandleStream* stream, const char* service,
                                 unsigned int socketNumber, unsigned int serviceProcessId, unsigned int totalSockets,
                                 int& status)
    : Conn_StringMsg(session, stream, kMultiSocket, status) {
  static const char* F = "Conn_ConnectMsg::Conn_ConnectMsg";
  CONN_LOG(6, F, "Conn_ConnectMsg for <%s>, socket num %d, service process ID %d", service ? service : "",
           socketNumber, serviceProcessId);
  multiSocket = true;
  if (status != 0) return;
  Conn_AppWriter* w = GetWriter();
  CONN_LOG(7, F, "Writing service id");
  status = w->WriteStringValue(Conn_ElementConn_Service_Id, service, CONN_DATA_DONT_OWN, 0);
  // From here each write runs only if the one before returned 0, so the first failure skips the
  // remaining fields and the flush.
  if (status == 0) {
    status = w->WriteBoolValue(Conn_ElementConn_IsMultiSocket, true, 0);
    CONN_LOG(7, F, "Writing multi socket status: %d, multisocket: %d", status, 1);
  }
  if (status == 0) {
    status = w->WriteLongValue(Conn_ElementConn_SocketNumber, socketNumber, 0);
    CONN_LOG(7, F, "Writing sockNumber status: %d, socketNum: %d", status, socketNumber);
  }
  if (status == 0) {
    status = w->WriteLongValue(Conn_ElementConn_ServiceProcessID, serviceProcessId, 0);
    CONN_LOG(7, F, "Writing pid status: %d, pid: %d", status, serviceProcessId);
  }
  if (status == 0) status = w->WriteLongValue(Conn_ElementConn_TotalNumberOfSockets, totalSockets, 0);
  CONN_LOG(7, F, "Status: %d", status);
  if (status == 0) status = FlushForm();
}

Conn_ConnectMsg::Conn_ConnectMsg(Conn_Session* session, Conn_iHandleStream* stream, char*& service, int& status)
    : Conn_StringMsg(session, stream, kRegular, status) {
  // Cleared before the status check, so an early return leaves the caller with null and not an old
  // pointer.
  service = nullptr;
  CONN_LOG(6, "Conn_ConnectMsg::Conn_ConnectMsg", "Conn_ConnectMsg");
  if (status != 0) return;
  status = ReadMsg(Conn_ElementConn_Service_Id, service);
  // A read that succeeds but yields no string counts as a failure, so status 0 guarantees a
  // non-null service.
  if (status == 0 && !service) status = -1;
  if (status == 0) CONN_LOG(6, "Conn_ConnectMsg::Conn_ConnectMsg", "Conn_ConnectMsg received <%s>", service);
}

// The base gets no command id because this constructor accepts both kinds of message and checks
// the id itself.
Conn_ConnectMsg::Conn_ConnectMsg(Conn_Session* session, Conn_iHandleStream* stream, char*& service,
                                 unsigned int& socketNumber, unsigned int& serviceProcessId,
                                 unsigned int& totalSockets, int& status)
    : Conn_StringMsg(session, stream, nullptr, status) {
  static const char* F = "Conn_ConnectMsg::Conn_ConnectMsg";
  service = nullptr;
  CONN_LOG(6, F, "Conn_ConnectMsg Reading");
  if (status != 0) return;
  Conn_AppReader* r = GetReader();
  multiSocket = r->ReadAndValidateCommandId(kMultiSocket) == 0;
  // A mismatch error means an id was there but was not kMultiSocket; the message is then read as a
  // regular one.
  if (!multiSocket && session->GetError() != CONN_ERR_CMD_ID_MISMATCH) {
    // No command identifier at all, or the stream ended: not a connect message.
    status = -1;
    return;
  }
  status = ReadMsg(Conn_ElementConn_Service_Id, service);
  if (status != 0 || !service) {
    CONN_LOG(3, F, "Conn_ConnectMsg carries no service name");
    // Passing null to free is harmless, so one path covers both a failed read and a missing name.
    std::free(service);
    service = nullptr;
    status = -1;
    return;
  }
  if (!multiSocket) {
    CONN_LOG(7, F, "Found regular connect message - not multisocket");
    socketNumber = 0;
    serviceProcessId = 0;
    status = 0;
    return;
  }
  bool flag = false;
  unsigned int sock = 0, pid = 0, total = 0;
  // Failures accumulate by OR: -1 | 0 stays -1, so a later good read cannot hide an earlier bad
  // one. The flag's value is not used, since the command id has already decided multiSocket.
  status |= r->ReadBoolValue(Conn_ElementConn_IsMultiSocket, flag);
  if (status == -1) CONN_LOG(3, F, "Failed reading Conn_ElementConn_IsMultiSocket.");
  status |= r->ReadU32Value(Conn_ElementConn_SocketNumber, sock);
  if (status == -1) CONN_LOG(3, F, "Failed reading Conn_ElementConn_SocketNumber.");
  status |= r->ReadU32Value(Conn_ElementConn_ServiceProcessID, pid);
  if (status == -1) CONN_LOG(3, F, "Failed reading Conn_ElementConn_ServiceProcessID.");
  status |= r->ReadU32Value(Conn_ElementConn_TotalNumberOfSockets, total);
  if (status == -1) CONN_LOG(3, F, "Failed reading Conn_ElementConn_TotalNumberOfSockets.");
  // The outputs are assigned even after a failed read, so a caller must check status before using
  // them.
  socketNumber = sock;
  serviceProcessId = pid;
  totalSockets = total;
  CONN_LOG(7, F, "procid %d, sock num %d, total socks: %d", pid, sock, total);
}
