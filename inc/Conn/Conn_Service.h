// The service side of the system's connections: a small framework that
// accepts plain and TLS connections, runs the service half of the
// connection handshake and hands each connection to the handler of the
// service it names.
//
// For each connection, on its own thread:
//   1. (TLS listener) the TLS server handshake;
//   2. the client's protocol exchange "CONNECT_" (or, on a plain listener,
//      "CONNSSL_": a direct secured start);
//   3. the connect message naming the service; after "CONNSSL_" the TLS
//      server handshake follows on the same socket (refused when the
//      service has no certificate);
//   4. the second protocol exchange and the client's session header with
//      its connection token;
//   5. with a token manager registered (Conn_TokenManagerHook), the check
//      of the client's security token: a connection whose token is required
//      and not valid is refused;
//   6. the answer: protocol exchange "CONNECT_" and the service's session
//      header, flushed;
//   7. the handler registered for the service name, which reads request
//      forms and writes reply forms until the client disconnects.
// Multi-socket connections: on the main socket the service answers with a
// multi-socket connect message carrying a join id (in the "service process
// id" field: 32 random bits from the system's cryptographic source, never
// 0, unique among the pending connections) and reads the client's socket
// count (above `maxSockets`: refused). A part connection joins only when
// it names that join id, a free socket number below the count and the same
// service, runs over the same kind of session as the main socket (plain,
// TLS, or direct secured), comes from the main socket's peer address and
// carries the same connection token (and the same security token when the
// main socket carried one); this is checked before the part is answered,
// so a refused part's client sees its connect fail. Failed joins are
// logged (at most a few lines a second per address) and, past a few a
// second from one address, refused without a look. The handler runs once,
// for the main socket, with the parts in socket order; a connection whose
// parts did not all join within the handshake time-out is dropped (its
// handler could not read what the client spreads over the sockets). A
// multi-socket connection counts once against `maxConnections`: a part
// stops counting once it has been accepted for its connection.
// Unknown service names are refused with a log line. Every handshake read
// is bounded by a time-out, so a client that stalls or sends garbage is
// dropped without disturbing others. At most `maxConnections` are served
// at once; Stop() ends the listeners, shuts the live connections down and
// waits for their threads.
//
//   Conn_Service svc;
//   svc.RegisterHandler("ECHO_SERVICE", [](Conn_RealSession& s, const Conn_ServiceConnection& c) { ... });
//   svc.Listen("127.0.0.1", 0);
//   svc.Start();
//   ... svc.GetPort() ...
//   svc.Stop();
#ifndef CONN_SERVICE_H
#define CONN_SERVICE_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Conn/Conn_RealSession.h"

class Conn_SSL_Acceptor;

// What the handler learns about its connection.
struct Conn_ServiceConnection {
  std::string serviceName;   // from the connect message
  std::string peerIP;        // the client's address
  bool secured = false;      // the connection runs over TLS
  bool directSecured = false;   // started in plain with "CONNSSL_", then TLS
  // Multi-socket connections: the handler runs for the main socket and
  // finds the joined part sessions here, in socket order (socket k at
  // index k-1). They stay valid until the handler returns.
  bool multiSocket = false;
  std::vector<Conn_RealSession*> parts;
  // From the connect message (parts): socket number, join id, total.
  unsigned int socketNumber = 0, joinId = 0, totalSockets = 0;
  // A part socket accepted for its main connection (the service's own
  // book-keeping: it no longer counts against the connection bound).
  bool partReserved = false;
};

typedef std::function<void(Conn_RealSession& session, const Conn_ServiceConnection& connection)> Conn_ServiceHandler;

class Conn_Service {
public:
  struct Options {
    int maxConnections = 64;          // served at once; more are refused
    int handshakeTimeoutMs = 10000;   // bound of each handshake step
    unsigned int maxSockets = 64;     // sockets of one multi-socket connection
  };

  Conn_Service();
  explicit Conn_Service(const Options& options);
  // Stop().
  ~Conn_Service();
  Conn_Service(const Conn_Service&) = delete;
  Conn_Service& operator=(const Conn_Service&) = delete;

  // The handler of `service` (replaces an earlier one). Register before Start.
  void RegisterHandler(const std::string& service, Conn_ServiceHandler handler);
  // The service's TLS certificate chain and private key (PEM files); needed
  // for ListenSecured. 0, or -1 when they cannot be loaded.
  int SetCertificate(const char* chainFile, const char* keyFile);
  // Listens for plain (Listen) or TLS (ListenSecured) connections on
  // `address` ("127.0.0.1", "::", ...) and `port` (0: the system picks one,
  // see GetPort / GetSecuredPort). 0, or -1.
  int Listen(const char* address, int port);
  int ListenSecured(const char* address, int port);
  int GetPort() const { return plainPort; }
  int GetSecuredPort() const { return securedPort; }
  // Starts accepting (one thread per listener, one per connection).
  int Start();
  // Stops accepting, shuts live connections down and waits for them.
  void Stop();

  // Counters for monitoring and tests.
  long long GetAccepted() const { return accepted.load(); }
  long long GetRefused() const { return refused.load(); }
  long long GetServed() const { return served.load(); }
  int GetActive() const { return active.load(); }

private:
  struct Listener;
  void accept_loop(Listener* listener);
  void serve(int fd, int control, bool secured);
  // The start of a connection: protocol exchange and connect message.
  // 0, or -1 to drop it.
  int read_start(Conn_RealSession& session, Conn_ServiceConnection& connection);
  // The rest of the handshake; the handler to call, or null.
  const Conn_ServiceHandler* finish_handshake(Conn_RealSession& session, Conn_ServiceConnection& connection);
  void set_handshake_timeout(Conn_RealSession& session);
  // The main socket's side of the multi-socket start; false to drop it.
  bool start_multi(Conn_RealSession& session, Conn_ServiceConnection& connection,
                   std::vector<std::unique_ptr<Conn_RealSession>>& parts);
  // Checks a part socket against its main connection before it is
  // answered and takes its socket number; false when it is refused.
  bool reserve_part(Conn_RealSession& part, Conn_ServiceConnection& connection);
  // Hands a part session to its main connection; false when it is dropped.
  bool join_part(std::unique_ptr<Conn_RealSession>& part, const Conn_ServiceConnection& connection);
  // A fresh join id (random, never 0, not pending); 0 when the system's
  // random source fails. Called with m held.
  unsigned int new_join_id();
  // Counts a failed join from `peer` and logs `why` unless that address
  // already failed often this second. Called with m held.
  void failed_join(const std::string& peer, const char* why, unsigned int socketNumber);
  // True when `peer` failed too many joins this second. Called with m held.
  bool joins_blocked(const std::string& peer);

  struct Pending {
    std::string service;
    unsigned int total = 0;   // 0 until the client's count arrived
    // What a part must share with the main socket.
    std::string peerIP;
    bool secured = false, directSecured = false;
    std::unique_ptr<Bsl_TNLToken> token;
    std::set<unsigned int> reserved;   // socket numbers accepted, joined or not
    std::map<unsigned int, std::unique_ptr<Conn_RealSession>> parts;   // by socket number
  };
  std::map<unsigned int, Pending*> pending;   // by join id, guarded by m
  std::condition_variable partArrived;
  struct JoinFailures {
    long long second = 0;   // monotonic second of the count
    int count = 0;
  };
  std::map<std::string, JoinFailures> joinFailures;   // by peer address, guarded by m
  // Part sockets accepted for their connection and still on their own
  // thread: they are not counted against maxConnections (guarded by m).
  int uncountedParts = 0;
  int open_listener(const char* address, int port, bool secured);

  Options options;
  std::map<std::string, Conn_ServiceHandler> handlers;
  std::unique_ptr<Conn_SSL_Acceptor> tls;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::vector<std::thread> acceptThreads;
  std::atomic<bool> stopping{false};
  bool started = false;
  int plainPort = 0;
  int securedPort = 0;

  std::mutex m;
  std::condition_variable idle;
  std::set<int> liveSockets;
  std::atomic<int> active{0};
  std::atomic<long long> accepted{0}, refused{0}, served{0};
};

#endif
