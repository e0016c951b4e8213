// A ping service of an older generation, for tests of what a client makes
// of absent fields: it answers each request with the two versions and
// nothing else.
#ifndef CONN_OLDER_PING_SERVICE_H
#define CONN_OLDER_PING_SERVICE_H

#include "Conn/Conn_ElementNames.h"
#include "Conn/Conn_Form.h"
#include "Conn/Conn_Service.h"

namespace conn_test {

// Writes the two versions into an open reply form.
inline void write_old_versions(Conn_Form& reply) {
  reply.GetWriter()->WriteStringValue(Conn_ElementConn_Conn_Version, "11.0.0.0", CONN_DATA_DONT_OWN, 0);
  reply.GetWriter()->WriteStringValue(Conn_ElementConn_General_Version, "11.0.1.2", CONN_DATA_DONT_OWN, 0);
}

// The service's handler: one request, the versions as its reply.
inline void versions_only(Conn_RealSession& s, const Conn_ServiceConnection&) {
  int st = -1;
  Conn_Form req(&s, CONN_INPUT, "PING_REQ", st);
  if (st != 0 || req.GetReader()->ReadFormToEnd() != 0) return;
  Conn_Form rep(&s, CONN_OUTPUT, "PING_RES", st);
  if (st != 0) return;
  write_old_versions(rep);
}

}  // namespace conn_test

#endif
