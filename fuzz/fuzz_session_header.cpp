// The session header and token exchange, both sides, over the library's
// own socket streams. Service side (first byte even): the client's whole
// start as the service reads it (protocol exchange, connect message,
// second exchange, session header with the multi-socket flag and the
// connection token), then the service's answer. Client side (odd): the
// service's answer as a connector reads it (protocol exchange and session
// header), then a reply form.
#include "Conn/Conn_Form.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  conn_fuzz::quiet();
  if (size < 1) return 0;
  conn_fuzz::PeerBytes peer(data + 1, size - 1);
  Conn_RealSession& session = peer.session();
  if ((data[0] & 1) == 0) {
    conn_fuzz::Handshake h;
    conn_fuzz::service_handshake(session, h);
    return 0;
  }
  if (session.EstablishConnSession(0, "CONNECT_") != 0) return 0;
  int status = -1;
  {
    Bsl_Version* conn = nullptr;
    Bsl_Version* general = nullptr;
    Conn_SessionHeaderMsg header(&session, CONN_INPUT, conn, general, status);
    session.SetPeerVersions(general, conn);
  }
  if (status != 0) return 0;
  Conn_Form reply(&session, CONN_INPUT, "PING_RES", status);
  if (status == 0) {
    unsigned v = 0;
    reply.GetReader()->ReadU32Value(Conn_ElementConn_PingRequestType, v);
  }
  return 0;
}
