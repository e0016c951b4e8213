// The server side of the ping service "PING_SERVICE": a handler for the
// service framework (Conn_Service) that answers the ping client's requests
// (forms "PING_REQ" in, "PING_RES" out) for request types 1 to 9:
//   1 identity: versions, grid name, host name, IP, FIR AE, issuer and,
//     when asked, the certificate text;
//   2, 3 the published string and binary data;
//   4, 9 download: InitData, then a payload sized from the expected
//     bandwidth (an eighth of it, in bytes: one second at that rate);
//   5 latency: ready, N raw rounds of 4 bytes echoed, the server time
//     "day/month/year hour:minute:second.millisecond";
//   6 download then latency in one response;
//   7 wait: ready, then the connection is held until the client ends the
//     request or the maximum wait expires (the connection is then closed);
//   8 transaction: upload, download and latency sub-tests on one
//     connection until the client sends sub-test 0.
//   10 multi-socket download: on a connection with joined part sockets,
//     InitData on the main socket, then the payload split over all
//     sockets: the main response carries its share and every part socket
//     a "PING_RES" form of its own with one share, all sent at once. The
//     socket count the client names must be that of the connection (and
//     at most maxSockets), else the request is refused.
//
// Bounds on what a client can make the service do (Limits): a download is
// answered with at most maxDownloadBytes, over all sockets of a
// multi-socket download together (the payload is one shared
// zero-filled block, so concurrent downloads cost no memory each); an
// upload above maxUploadBytes (or beyond maxUploadBytesInFlight for all
// connections together), more latency rounds than maxLatencyRounds,
// and an unknown request type are refused with a log line and the
// connection is closed; a wait lasts at most maxWaitMs; every read waits at
// most idleTimeoutMs for the client, and a send to a client that takes
// nothing for idleTimeoutMs fails and ends the connection. Concurrent
// connections, handshakes and their deadline are bounded by the service
// framework (Conn_Service::Options).
#ifndef CONN_PINGSERVICE_H
#define CONN_PINGSERVICE_H

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Conn/Conn_Service.h"

class Conn_Form;

class Conn_PingService {
public:
  struct Identity {
    std::string gridName;
    std::string hostName;     // default: this machine's host name
    std::string hostIP;       // default: the first address of the host name, else 127.0.0.1
    std::string firAE;
    std::string issuer;
    std::string certificate;  // sent when the client asks for it
    std::string stringData;   // request type 2
    std::string binaryData;   // request type 3 (bytes)
  };
  struct Limits {
    unsigned int maxDownloadBytes = 64u * 1024 * 1024;
    unsigned int maxUploadBytes = 52441300;
    // Upload buffers of all connections together; an upload that would
    // pass it is refused.
    unsigned long long maxUploadBytesInFlight = 256ull * 1024 * 1024;
    unsigned int maxLatencyRounds = 10000;
    int maxWaitMs = 10 * 60 * 1000;
    int idleTimeoutMs = 60 * 1000;
    // Sockets of a multi-socket download.
    unsigned int maxSockets = 64;
  };
  // Counters for monitoring and tests.
  struct Counters {
    std::atomic<long long> requests{0};
    std::atomic<long long> refused{0};
    std::atomic<long long> bytesSent{0};
  };

  Conn_PingService();
  Conn_PingService(const Identity& identity, const Limits& limits);

  // Reads "key = value" lines (grid_name, host_name, host_ip, fir_ae,
  // issuer, certificate_file, string_data, binary_data_file,
  // max_download_bytes, max_upload_bytes, max_latency_rounds, max_wait_ms,
  // idle_timeout_ms, max_sockets); unknown keys and '#' lines are ignored. 0, or -1 with
  // `error` set when the file or a value cannot be read.
  int LoadSettings(const char* path, std::string& error);

  Identity& GetIdentity() { return identity; }
  Limits& GetLimits() { return limits; }
  const Counters& GetCounters() const { return counters; }

  // Registers the handler for "PING_SERVICE" with `service`; this object
  // must outlive the service's Stop().
  void Register(Conn_Service& service);
  // Serves one connection until the client disconnects.
  void Serve(Conn_RealSession& session, const Conn_ServiceConnection& connection);

  // The default host name and address of this machine.
  static std::string LocalHostName();
  static std::string LocalHostIP(const std::string& hostName);

private:
  // Each answers one request whose type was read from `request`; false
  // ends the connection.
  bool identity_reply(Conn_RealSession& s, Conn_Form& request);
  bool data_reply(Conn_RealSession& s, Conn_Form& request, bool binary);
  bool download(Conn_RealSession& s, Conn_Form& request, Conn_Form* response, bool endRequest);
  bool latency(Conn_RealSession& s, Conn_Form& response, unsigned int rounds, const char* peer);
  bool wait(Conn_RealSession& s, Conn_Form& request);
  bool multi_download(Conn_RealSession& s, Conn_Form& request, const Conn_ServiceConnection& connection,
                      const char* peer);
  // The shared zero-filled payload block, or null.
  const char* payload();
  bool transaction(Conn_RealSession& s, Conn_Form& request, const char* peer);
  bool upload(Conn_RealSession& s, Conn_Form& request, Conn_Form& response, const char* peer);
  void set_idle_timeout(Conn_RealSession& s);
  unsigned int download_size(unsigned int expected, const char* peer);
  bool refuse(const char* peer, const char* what, unsigned long long value, unsigned long long bound);

  Identity identity;
  Limits limits;
  Counters counters;
  std::atomic<unsigned long long> uploadInFlight{0};
  // The download payload: one zero-filled block shared by all connections,
  // made on the first download.
  std::once_flag zerosOnce;
  std::unique_ptr<char, void (*)(void*)> zeros{nullptr, std::free};
  size_t zerosSize = 0;   // bytes of `zeros` that a download may send
};

#endif
