// Starts a session with no error recorded, and answers two queries with fixed values after logging
// that they should not be called.
#define CONN_SRC "src/Conn/Conn_Session"
#include "Conn/Conn_Session.h"

#include "Conn/Conn_Log.h"

Conn_Session::Conn_Session() : error(CONN_ERR_NONE) {}

Conn_Session::~Conn_Session() {}

unsigned int Conn_Session::hasMoreData() {
  CONN_LOG(3, "Conn_Session::hasMoreData", "SHuld not be called");
  return 0xFFFFFFFFu;
}

bool Conn_Session::isSecured() {
  CONN_LOG(3, "Conn_Session::isSecured", "Should not be called");
  return false;
}
