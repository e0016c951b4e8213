// The session header: the form "CONN_SESSION_HDR" each side sends once
// before the first request (client) or reply (service) of a connection.
//
//   5540016 conn version (string)        always
//   5540015 general version (string)     always
//   5540041 is multi-socket (char)       always (written by this library)
//   5740002..5740008 the token's grid names, speed, security, source,
//                    requested service    client header
//   5740018 session id, 5740019 raise logs, 5740020 properties
//                                         client header (missing from old peers)
//   1970002 security token               only when the token holds one
//   5740021 encrypted key                only with property 8
// The security token and the encrypted key are secrets: the traffic
// capture records that they were there and how long they were, never what
// they held.
#ifndef CONN_SESSIONHEADERMSG_H
#define CONN_SESSIONHEADERMSG_H

#include "Bsl/Bsl_TNLToken.h"
#include "Bsl/Bsl_Version.h"
#include "Conn/Conn_Form.h"

class Conn_SessionHeaderMsg : public Conn_Form {
public:
  // Writing: elements 5540016, 5540015 and 5540041.
  Conn_SessionHeaderMsg(Conn_Session* session, Conn_oHandleStream* stream, Bsl_Version* connVersion,
                        Bsl_Version* generalVersion, bool isMultiSocket, int& status);
  Conn_SessionHeaderMsg(Conn_Session* session, Conn_oHandleStream* stream, Bsl_Version* connVersion,
                        Bsl_Version* generalVersion, int& status);
  // Reading: creates the two versions (the caller owns them; null when not read).
  Conn_SessionHeaderMsg(Conn_Session* session, Conn_iHandleStream* stream, Bsl_Version*& connVersion,
                        Bsl_Version*& generalVersion, bool& isMultiSocket, int& status);
  Conn_SessionHeaderMsg(Conn_Session* session, Conn_iHandleStream* stream, Bsl_Version*& connVersion,
                        Bsl_Version*& generalVersion, int& status);
  ~Conn_SessionHeaderMsg() override {}

  // Writes the token's elements; 0 or -1.
  int WriteToken(Bsl_TNLToken* token);
  // Reads the token's elements into a new token, handed to the caller at
  // once (also when reading fails); 0 or -1. Elements newer peers added
  // may be missing: session id -1, raise logs 0, properties 1, no
  // security token, no encrypted key.
  int ReadToken(Bsl_TNLToken*& token);

private:
  void read_header(Bsl_Version*& connVersion, Bsl_Version*& generalVersion, bool* isMultiSocket, int& status);
  void write_header(Bsl_Version* connVersion, Bsl_Version* generalVersion, bool isMultiSocket, int& status);
};

#endif
