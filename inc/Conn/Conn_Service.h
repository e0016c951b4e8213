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
// passes the handshake bounds like any connection, then takes no session
// slot of its own.
// Unknown service names are refused with a log line.
//
// Bounds, so that no peer (silent, slow or hostile) can lock others out:
//   - the whole handshake (TLS handshake, protocol exchange, connect
//     message, session header, token check, answer) ends within
//     `handshakeTimeoutMs` of the accept, however the peer spaces its bytes;
//     a connection still in it then is closed;
//   - at most `maxHandshakes` connections are in their handshake at once,
//     at most `maxHandshakesPerPeer` of them from one peer address; they
//     never take the slots of established sessions;
//   - at most `maxConnections` established sessions are served at once;
//   - a send that makes no progress for `idleTimeoutMs` fails, which ends
//     the session and frees the connection;
//   - an established connection has TCP keep-alive, so that a peer gone
//     without a word (switched off, restarted) ends its session: the first
//     probe after "keep_alive_time" ms of silence (the configuration's
//     setting; 25000 when unset, 0 turns it off), then one a second;
//   - a connection refused by any bound is closed at once and counted; the
//     log gets at most one line per second and bound, with the count.
// The listening sockets ask for the system's largest backlog unless
// `listenBacklog` says otherwise, and the accepting thread only accepts:
// everything else runs on the connection's own thread (with a stack of
// `threadStackBytes`). Stop() ends the listeners, shuts the live
// connections down and waits for their threads.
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
#include <chrono>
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
    int maxConnections = 1024;        // established sessions served at once; more are refused
    int handshakeTimeoutMs = 10000;   // the whole handshake, from the accept
    unsigned int maxSockets = 64;     // sockets of one multi-socket connection
    int maxHandshakes = 4096;         // connections in their handshake at once
    int maxHandshakesPerPeer = 64;    // of them from one peer address
    int idleTimeoutMs = 60000;        // a send without progress this long fails (0: no bound)
    int listenBacklog = 0;            // 0 or less: the system's maximum (net.core.somaxconn)
    size_t threadStackBytes = 512 * 1024;   // each connection's thread (0: the system's default)
  };

  Conn_Service();
  explicit Conn_Service(const Options& options);
  // Stop().
  ~Conn_Service();
  Conn_Service(const Conn_Service&) = delete;
  Conn_Service& operator=(const Conn_Service&) = delete;

  // The handler of `service` (replaces an earlier one). Register before Start.
  // An exception the handler lets out closes that connection (logged at
  // level 2); the service goes on.
  void RegisterHandler(const std::string& service, Conn_ServiceHandler handler);
  // The service's TLS certificate chain and private key (PEM files); needed
  // for ListenSecured. 0, or -1 when they cannot be loaded.
  int SetCertificate(const char* chainFile, const char* keyFile);
  // Appends the secrets of the service's TLS connections to `path` (the
  // NSS key log format, Conn_SSL_Context::set_key_log_file), for
  // decrypting recorded traffic; null or empty stops it. Only this call
  // turns it on: the service never takes a key log from the environment.
  // After SetCertificate. 0, or -1.
  int SetKeyLogFile(const char* path);
  // Listens for plain (Listen) or TLS (ListenSecured) connections on
  // `address` ("127.0.0.1", "::", ...) and `port` (0: the system picks one,
  // see GetPort / GetSecuredPort). Called before Start (or after Stop):
  // while the service is started it fails. 0, or -1.
  int Listen(const char* address, int port);
  int ListenSecured(const char* address, int port);
  int GetPort() const { return plainPort; }
  int GetSecuredPort() const { return securedPort; }
  // Starts accepting (one thread per listener, one per connection). 0, or
  // -1 (nothing to listen on, started already, a Stop under way, or no
  // thread to be had: the listeners stay for a later Start).
  int Start();
  // Stops accepting, shuts live connections down and waits for them. A
  // handler may call it: it then waits for every connection but the
  // caller's own, which ends when that handler returns (a handler must not
  // destroy the service). Several threads may call it at once: the calls
  // take turns and each returns once the service is stopped, except that a
  // handler's call returns at once while another Stop is under way (that
  // one waits for the handler). Listen and Start fail while a Stop is
  // under way.
  void Stop();

  // Counters for monitoring and tests. GetRefused counts every connection
  // that was not served (bounds, failed handshakes, unknown services); the
  // ones below say which bound refused it.
  long long GetAccepted() const { return accepted.load(); }
  long long GetRefused() const { return refused.load(); }
  long long GetServed() const { return served.load(); }
  int GetActive() const { return active.load(); }
  int GetHandshaking() const { return handshaking.load(); }
  int GetEstablished() const { return established.load(); }
  long long GetRefusedHandshakes() const { return refusedBy[kHandshakeBound].load(); }
  long long GetRefusedPerPeer() const { return refusedBy[kPeerBound].load(); }
  long long GetRefusedSessions() const { return refusedBy[kSessionBound].load(); }
  long long GetRefusedResources() const { return refusedBy[kResources].load(); }
  long long GetHandshakeTimeouts() const { return refusedBy[kDeadline].load(); }
  // Accept calls that failed (descriptor limit, memory, ...).
  long long GetAcceptErrors() const { return acceptErrors.load(); }
  // The backlog the listening sockets were opened with.
  int GetListenBacklog() const { return backlog; }
  const Options& GetOptions() const { return options; }

private:
  typedef std::chrono::steady_clock Clock;
  struct Listener;
  struct ThreadStart;
  // Why a connection was refused or dropped by a bound.
  enum Bound { kHandshakeBound, kPeerBound, kSessionBound, kResources, kDeadline, kBounds };
  // A connection in its handshake, by its control descriptor.
  struct Handshake {
    std::string peer;
    Clock::time_point deadline;
    bool expired = false;
  };
  void accept_loop(Listener* listener);
  // Takes an accepted socket in, or refuses it.
  void admit(int fd, const std::string& peer, bool secured);
  static void* thread_main(void* start);
  // Closes the sockets whose handshake passed its deadline.
  void deadline_loop();
  void serve(int fd, int control, bool secured, Clock::time_point deadline);
  // The start of a connection: protocol exchange and connect message.
  // 0, or -1 to drop it.
  int read_start(Conn_RealSession& session, Conn_ServiceConnection& connection, Clock::time_point deadline);
  // The rest of the handshake; the handler to call, or null. On success the
  // connection holds a session slot.
  const Conn_ServiceHandler* finish_handshake(Conn_RealSession& session, Conn_ServiceConnection& connection,
                                              int control, Clock::time_point deadline);
  // Moves a connection from its handshake to the established sessions;
  // false (counted, logged) when no slot is free or its deadline passed. A
  // part socket of a multi-socket connection (countsAsSession false) takes
  // no slot of its own.
  bool enter_session(int control, const std::string& peer, bool countsAsSession);
  // The end of a connection's thread: its slot (if it took one) is freed.
  // A part socket that joined its connection (handedOver) leaves its
  // control descriptor to its session, which releases it when it is
  // disconnected or deleted.
  void leave(int control, bool countsAsSession = true, bool handedOver = false);
  // Takes a joined part's control descriptor off the live sockets and
  // closes it.
  void release_control(int control);
  // Counts a refusal and logs it, at most once a second per bound.
  void note_refusal(Bound bound, const std::string& peer);
  void set_handshake_timeout(Conn_RealSession& session);
  void set_handshake_timeout(Conn_RealSession& session, Clock::time_point deadline);
  // The main socket's side of the multi-socket start; false to drop it.
  bool start_multi(Conn_RealSession& session, Conn_ServiceConnection& connection,
                   std::vector<std::unique_ptr<Conn_RealSession>>& parts);
  // Checks a part socket against its main connection before it is
  // answered and takes its socket number; false when it is refused. It
  // waits for the connection's socket count until the part's `deadline`.
  bool reserve_part(Conn_RealSession& part, Conn_ServiceConnection& connection, Clock::time_point deadline);
  // Hands a part session and its control descriptor to its main
  // connection; false when it is dropped.
  bool join_part(std::unique_ptr<Conn_RealSession>& part, const Conn_ServiceConnection& connection, int control);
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

  // Guarded by m.
  std::map<int, Handshake> handshakes;     // by control descriptor
  std::map<std::string, int> perPeer;      // handshakes by peer address
  std::thread deadlineThread;
  std::condition_variable deadlineWake;
  std::atomic<int> handshaking{0}, established{0};
  std::atomic<long long> refusedBy[kBounds] = {};
  std::atomic<long long> acceptErrors{0};
  // The rate limit of the refusal log lines, guarded by logLock.
  std::mutex logLock;
  Clock::time_point lastLog[kBounds + 1] = {};
  long long unlogged[kBounds + 1] = {};
  int backlog = 0;
};

#endif
