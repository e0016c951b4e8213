// The connect message: the form a client sends right after the protocol
// exchange to name the service it wants.
//   regular:       "CMD_CONN"    5540018 service name (string)
//   multi-socket:  "CMD_CONN_MS" 5540018 service name, 5540041 1 (char),
//                  5540042 socket number, 5540043 service process id,
//                  5540044 total number of sockets (32-bit each)
#ifndef CONN_CONNECTMSG_H
#define CONN_CONNECTMSG_H

#include "Conn/Conn_Msg.h"

class Conn_ConnectMsg : public Conn_StringMsg {
public:
  static constexpr const char* kRegular = "CMD_CONN";
  static constexpr const char* kMultiSocket = "CMD_CONN_MS";

  // Writes a regular connect message (flushed); `status` 0 on success.
  Conn_ConnectMsg(Conn_Session* session, Conn_oHandleStream* stream, const char* service, int& status);
  // Writes a multi-socket connect message (flushed).
  Conn_ConnectMsg(Conn_Session* session, Conn_oHandleStream* stream, const char* service, unsigned int socketNumber,
                  unsigned int serviceProcessId, unsigned int totalSockets, int& status);
  // Reads a regular connect message; `service` receives a malloc text the
  // caller frees (null on failure).
  Conn_ConnectMsg(Conn_Session* session, Conn_iHandleStream* stream, char*& service, int& status);
  // Reads either kind. A regular message gives socket number and process id
  // 0 and leaves `totalSockets` as it was. A missing service name, a read
  // that hit the end of the stream or a malformed multi-socket part is a
  // failure (`status` non-zero, `service` null).
  Conn_ConnectMsg(Conn_Session* session, Conn_iHandleStream* stream, char*& service, unsigned int& socketNumber,
                  unsigned int& serviceProcessId, unsigned int& totalSockets, int& status);
  ~Conn_ConnectMsg() override {}

  // Whether the message read was the multi-socket kind.
  bool IsMultiSocketMessage() const { return multiSocket; }

private:
  bool multiSocket = false;
};

#endif
