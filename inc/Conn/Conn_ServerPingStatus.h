// What the ping client knows about one server: who it is, when it was last
// pinged and with what result, how long it took to answer, and the figures
// of the latency and bandwidth tests. Callers hand one to a ping operation
// and read it through the getters afterwards; Conn_PingClient writes the
// fields directly and keeps a copy of every server's last record, so a
// record carries the server's history from one operation to the next.
//
// Units: m_reply_time and m_upload_reply_time in seconds, the three latency
// figures in milliseconds (max and min -1.0 and avg 0.0 when no round ran),
// data sizes in bytes.
#ifndef CONN_SERVERPINGSTATUS_H
#define CONN_SERVERPINGSTATUS_H

#include <cstdio>

#include <ace/Date_Time.h>

#include "Bsl/Bsl_RWTypes.h"
#include "Bsl/Bsl_TNLToken.h"
#include "Bsl/Bsl_Version.h"

// The result of every ping operation and the last result of a server.
enum Conn_PingResult {
  PING_SUCCEEDED = 0,         // the exchange completed
  PING_CONNECT_FAILED = 1,    // could not connect to the ping service
  PING_SEND_FAILED = 2,       // the request could not be created or sent
  PING_RESPONSE_FAILED = 3,   // the response could not be read completely
  PING_GENERAL_ERROR = 4,     // no connector or another failure; nothing completed yet
  PING_UNDEFINED_ERROR = 5    // never produced by the client
};

class Conn_ServerPingStatus {
  friend class Conn_PingClient;

public:
  // Default token and versions, empty texts, both times and the server time
  // now, last status PING_GENERAL_ERROR, every figure 0.
  Conn_ServerPingStatus();
  Conn_ServerPingStatus(const Conn_ServerPingStatus&) = default;
  Conn_ServerPingStatus& operator=(const Conn_ServerPingStatus&) = default;
  // The move forms copy: a record handed on (to the client's table, to a
  // caller) still reads what it held, as callers of the copying forms
  // have always seen.
  Conn_ServerPingStatus(Conn_ServerPingStatus&& other)
      : Conn_ServerPingStatus(static_cast<const Conn_ServerPingStatus&>(other)) {}
  Conn_ServerPingStatus& operator=(Conn_ServerPingStatus&& other) {
    return *this = static_cast<const Conn_ServerPingStatus&>(other);
  }

  Bsl_TNLToken GetServerToken() const { return m_server_token; }
  Conn_PingResult GetLastPingStatus() const { return m_last_status; }
  RWTime GetLastPingTime() const { return m_last_ping_time; }
  RWTime GetLastSuccessfulPingTime() const { return m_last_successful_ping_time; }
  double GetReplyTime() const { return m_reply_time; }
  double GetUploadReplyTime() const { return m_upload_reply_time; }
  double GetAvgReplyTime() const { return m_avg_reply_time; }
  double GetMaxReplyTime() const { return m_max_reply_time; }
  double GetMinReplyTime() const { return m_min_reply_time; }
  unsigned int GetDataSize() const { return m_data_size; }
  unsigned int GetUploadDataSize() const { return m_upload_data_size; }
  Bsl_Version GetServerConnVersion() const { return m_conn_version; }
  Bsl_Version GetServerGeneralVersion() const { return m_general_version; }
  RWCString GetServerNodeName() const { return m_node_name; }
  RWCString GetServerIP() const { return m_ip; }
  RWCString GetServerGridName() const { return m_grid_name; }
  RWCString GetServerIssuer() const { return m_issuer; }
  RWCString GetServerFirAE() const { return m_fir_ae; }
  ACE_Date_Time GetServerTime() const { return m_server_time; }
  RWCString GetServerCertificate() const { return m_certificate; }

  // The optional identity fields of the plain ping. A field the server did
  // not send reads "Not available"; IsFieldAbsent tells that case from a
  // server that sent that text. A later ping that receives the field clears
  // its mark.
  enum Field {
    FIELD_GRID_NAME = 0x1,
    FIELD_NODE_NAME = 0x2,
    FIELD_IP = 0x4,
    FIELD_FIR_AE = 0x8,
    FIELD_ISSUER = 0x10,
    FIELD_CERTIFICATE = 0x20
  };
  bool IsFieldAbsent(Field field) const { return (m_absent_fields & field) != 0; }
  // The session's Conn_Error (Conn_Session.h) when the last plain ping could
  // not read its response (result 3), else 0: CONN_ERR_EOF when the server
  // closed the connection without answering, CONN_ERR_CMD_ID_MISMATCH when
  // it answered with another form than a ping response.
  int GetResponseError() const { return m_response_error; }

  // The text of a result; any value outside 0..5 gives "Undefined error code".
  static const char* PingResultAsString(Conn_PingResult result);
  // A short report of `result` (not m_last_status) and the server's
  // identity, written to `file`.
  void PrintPingResults(FILE* file, Conn_PingResult result);

private:
  Bsl_TNLToken m_server_token;
  RWCString m_server_name;
  int m_server_port;
  Conn_PingResult m_last_status;
  RWTime m_last_ping_time;
  RWTime m_last_successful_ping_time;
  double m_reply_time;
  double m_upload_reply_time;
  double m_avg_reply_time;
  double m_max_reply_time;
  double m_min_reply_time;
  unsigned int m_data_size;
  unsigned int m_upload_data_size;
  Bsl_Version m_conn_version;
  Bsl_Version m_general_version;
  RWCString m_node_name;
  RWCString m_ip;
  RWCString m_grid_name;
  RWCString m_issuer;
  RWCString m_fir_ae;
  ACE_Date_Time m_server_time;
  RWCString m_certificate;
  unsigned int m_absent_fields;
  int m_response_error;
};

#endif
