// The ping service's request handling: a client's whole transcript (the
// handshake, then request forms) read by the service over the library's
// socket streams, served by Conn_PingService::Serve as a service thread
// serves it. Limits are small, so every request kind runs quickly.
#include "Conn/Conn_PingService.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  conn_fuzz::quiet();
  static Conn_PingService* ping = [] {
    Conn_PingService::Identity id;
    id.gridName = "grid";
    id.hostName = "host";
    id.hostIP = "127.0.0.1";
    id.stringData = "string data";
    id.binaryData = std::string("\x01\x02\x03", 3);
    Conn_PingService::Limits limits;
    limits.maxDownloadBytes = 256 * 1024;
    limits.maxUploadBytes = 256 * 1024;
    limits.maxUploadBytesInFlight = 1024 * 1024;
    limits.maxLatencyRounds = 64;
    limits.maxWaitMs = 20;
    limits.idleTimeoutMs = 200;
    limits.maxSockets = 4;
    return new Conn_PingService(id, limits);
  }();
  conn_fuzz::PeerBytes peer(data, size);
  Conn_RealSession& session = peer.session();
  conn_fuzz::Handshake h;
  if (!conn_fuzz::service_handshake(session, h)) return 0;
  Conn_ServiceConnection connection;
  connection.serviceName = h.service;
  connection.peerIP = "127.0.0.1";
  connection.multiSocket = h.multiSocket;
  connection.socketNumber = h.socketNumber;
  connection.joinId = h.joinId;
  connection.totalSockets = h.totalSockets;
  ping->Serve(session, connection);
  return 0;
}
