#define CONN_SRC "src/Conn/Conn_Service"
#include "Conn/Conn_Service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>

#include <ace/INET_Addr.h>

#include "Bsl/Bsl_Settings.h"
#include "Bsl/Bsl_System.h"
#include "Conn/Conn_AcceptedSession.h"
#include "Conn/Conn_ConnectMsg.h"
#include "Conn/Conn_Log.h"
#include "Conn/Conn_Pipe.h"
#include "Conn/Conn_SSL_Acceptor.h"
#include "Conn/Conn_SSL_HandleStream.h"
#include "Conn/Conn_SessionHeaderMsg.h"
#include "Conn/Conn_TokenManagerHook.h"

struct Conn_Service::Listener {
  Conn_Sock_Acceptor acceptor;
  bool secured = false;
};

namespace {

struct FreeText {
  void operator()(char* p) const { std::free(p); }
};

// The address of an accepted peer as text (IPv4-mapped IPv6 as IPv4).
std::string peer_text(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN + 1] = "";
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, text, sizeof text);
  } else if (ss.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
    else inet_ntop(AF_INET6, &a, text, sizeof text);
  }
  return text;
}

// The kernel's bound of listen backlogs, for the log (0 when unknown).
int system_max_backlog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int v = 0;
  return (in >> v) ? v : 0;
}

const char* const kBoundText[] = {
    "too many connections in their handshake",
    "too many connections in their handshake from this address",
    "all session slots are taken",
    "no resources for a connection (descriptors or threads)",
    "the handshake did not complete in time",
};
// Failed joins from one address logged in full per second, and the number
// after which its joins are refused unchecked for the rest of the second.
const int kJoinFailuresLogged = 5;
const int kJoinFailuresAllowed = 16;

// A text the peer chose (a service name), for the log: control bytes are
// shown escaped, so that the text cannot end the line and forge lines of
// its own, and a long text is cut.
std::string loggable(const std::string& text) {
  const size_t kShown = 200;
  std::string out;
  for (size_t i = 0; i < text.size() && i < kShown; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (text.size() > kShown) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

bool same_text(const RWCString& a, const RWCString& b) { return a.str() == b.str(); }

// The connection token as it travels in the session header.
bool same_connection_token(const Bsl_TNLToken& a, const Bsl_TNLToken& b) {
  return same_text(a.GetTargetGridName(), b.GetTargetGridName()) && a.GetLineSpeed() == b.GetLineSpeed() &&
         a.GetSecurityType() == b.GetSecurityType() && same_text(a.GetDefaultGridName(), b.GetDefaultGridName()) &&
         same_text(a.GetSourceGridName(), b.GetSourceGridName()) && same_text(a.GetSourceIP(), b.GetSourceIP()) &&
         same_text(a.GetRequestedService(), b.GetRequestedService()) && a.GetSessionID() == b.GetSessionID() &&
         a.ShouldRaiseSessionLogs() == b.ShouldRaiseSessionLogs() && a.GetProperties() == b.GetProperties() &&
         same_text(a.GetEncryptedKey(), b.GetEncryptedKey());
}

// The peer shut its side of the socket down (what it sent before may
// still be unread).
bool peer_closed(ACE_HANDLE h) {
  if (h == ACE_INVALID_HANDLE) return false;
  pollfd p{h, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// What a joined part socket's session does with the control descriptor
// its connection's thread left to it (see ServedSession).
struct PartControl {
  std::function<void()> release;
  void release_now() {
    std::function<void()> f = std::move(release);
    release = nullptr;
    if (f) f();
  }
};

// A session the service accepted. A joined part's control descriptor stays
// among the live sockets while the main connection's handler runs, so that
// Stop also ends a handler's wait on a part; the session gives it up when
// it is disconnected (or deleted), so that a part the handler disconnects
// is closed at once as any socket would be.
template <class Stream>
class ServedSession : public Conn_AcceptedSessionT<Stream>, public PartControl {
public:
  explicit ServedSession(Stream* stream) : Conn_AcceptedSessionT<Stream>(stream) {}
  ~ServedSession() override { release_now(); }

protected:
  int disconnect() override {
    int rc = Conn_AcceptedSessionT<Stream>::disconnect();
    release_now();
    return rc;
  }
};

// The service whose connection the calling thread serves, if any.
thread_local const Conn_Service* t_serving = nullptr;

// Errors accept hands over from a connection that failed while it was
// queued (the kernel passes its pending network error on): only that
// connection is lost.
bool failed_in_queue(int e) {
  switch (e) {
    case ENETDOWN: case EPROTO: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
    case EOPNOTSUPP: case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Listen, Start and Stop of every service take turns under one lock, held
// only for their short steps; a Stop waits for connections outside it.
// The services with a Stop under way are kept here, so that a second
// Stop (an operator's request beside a signal's, say) waits for the first
// instead of joining the same threads, and a Listen or Start meanwhile is
// refused instead of adding what the Stop is taking down. Never
// destroyed, so that a service destroyed at the process's exit finds it.
struct Lifecycle {
  std::mutex lock;
  std::condition_variable stopped;
  std::set<const Conn_Service*> stopsUnderWay;
  bool stop_under_way(const Conn_Service* s) const { return stopsUnderWay.count(s) != 0; }
};
Lifecycle& lifecycle() {
  static Lifecycle* l = new Lifecycle();
  return *l;
}

// Keep-alive on an established connection. A service only reads while it
// waits for the next request, so a workstation switched off or restarted
// without closing would leave its handler waiting for ever, holding a
// thread and a session slot; the probes find such a peer. The first goes
// out after "keep_alive_time" milliseconds of silence (the setting the
// connectors use; 25000 when not set, 0 turns keep-alive off), then one a
// second until the system's count of probes is unanswered.
void keep_alive(Conn_RealSession& session) {
  unsigned long ms = 25000;
  RWCString value;
  Bsl_CfgINI* cfg = Bsl_CfgINI::Instance();
  if (cfg && cfg->IsInit() && cfg->GetValue("keep_alive_time", value)) ms = std::strtoul(value.data(), nullptr, 10);
  session.SetTcpKeepAlive(ms, 1000);
}

long long monotonic_second() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// What a connection's thread starts with.
struct Conn_Service::ThreadStart {
  Conn_Service* service;
  int fd;
  int control;
  bool secured;
  Clock::time_point deadline;
};

Conn_Service::Conn_Service() : Conn_Service(Options()) {}

Conn_Service::Conn_Service(const Options& o) : options(o) {}

Conn_Service::~Conn_Service() { Stop(); }

void Conn_Service::RegisterHandler(const std::string& service, Conn_ServiceHandler handler) {
  handlers[service] = std::move(handler);
}

int Conn_Service::SetCertificate(const char* chainFile, const char* keyFile) {
  std::unique_ptr<Conn_SSL_Acceptor> a(new Conn_SSL_Acceptor());
  if (a->set_certificate(chainFile, keyFile) != 0) {
    CONN_LOG(3, "Conn_Service::SetCertificate", "Conn_Service: the certificate or private key cannot be used");
    return -1;
  }
  tls = std::move(a);
  return 0;
}

int Conn_Service::SetKeyLogFile(const char* path) {
  if (!tls || !tls->context()) {
    CONN_LOG(3, "Conn_Service::SetKeyLogFile", "Conn_Service: no TLS certificate set, no key log");
    return -1;
  }
  return tls->context()->set_key_log_file(path);
}

int Conn_Service::open_listener(const char* address, int port, bool secured) {
  Lifecycle& lc = lifecycle();
  std::lock_guard<std::mutex> life(lc.lock);
  if (lc.stop_under_way(this)) {
    CONN_LOG(3, "Conn_Service::Listen", "Conn_Service: cannot listen on <%s> port %d: the service is stopping",
             address ? address : "", port);
    return -1;
  }
  // Accepting threads are started by Start for the listeners there are
  // then: a later listener would take connections nobody accepts.
  if (started) {
    CONN_LOG(3, "Conn_Service::Listen",
             "Conn_Service: cannot listen on <%s> port %d: the service is started (listen before Start, or Stop first)",
             address ? address : "", port);
    return -1;
  }
  // A port outside 0..65535 would be cut to 16 bits: another port than
  // the one asked for, or one the system picks.
  if (port < 0 || port > 65535) {
    CONN_LOG(3, "Conn_Service::Listen", "Conn_Service: cannot listen on <%s> port %d: not a port number (0 to 65535)",
             address ? address : "", port);
    errno = EINVAL;   // for callers that show the system's text
    return -1;
  }
  std::unique_ptr<Listener> l(new Listener());
  l->secured = secured;
  ACE_INET_Addr local;
  if (local.set(static_cast<u_short>(port), address) != 0) {
    CONN_LOG(3, "Conn_Service::Listen", "Conn_Service: cannot resolve the address <%s>", address ? address : "");
    return -1;
  }
  // Asked for above the kernel's bound, a backlog is clamped to it
  // (net.core.somaxconn): the default asks for the largest there is.
  backlog = options.listenBacklog > 0 ? options.listenBacklog : INT_MAX;
  if (l->acceptor.open(local, 1, local.get_type(), backlog, 0) != 0) {
    if (Bsl_LogFile::Instance().StoreParams(CONN_SRC, "Conn_Service::Listen", __LINE__, 3, CONN_MODULE, 1))
      Bsl_LogFile::Instance().OSLog("Conn_Service: cannot listen on <%s> port %d", address ? address : "", port);
    return -1;
  }
  ACE_INET_Addr bound;
  l->acceptor.get_local_addr(bound);
  (secured ? securedPort : plainPort) = bound.get_port_number();
  // The accepting thread drains the queue without ever blocking in accept.
  int flags = ::fcntl(l->acceptor.get_handle(), F_GETFL);
  if (flags != -1) ::fcntl(l->acceptor.get_handle(), F_SETFL, flags | O_NONBLOCK);
  int systemMax = system_max_backlog();
  CONN_LOG(5, "Conn_Service::Listen", "Conn_Service listening on <%s> port %d%s, backlog %d", address ? address : "",
           bound.get_port_number(), secured ? " (TLS)" : "",
           options.listenBacklog > 0 ? (systemMax > 0 && options.listenBacklog > systemMax ? systemMax : options.listenBacklog)
                                     : systemMax);
  listeners.push_back(std::move(l));
  return 0;
}

int Conn_Service::Listen(const char* address, int port) { return open_listener(address, port, false); }

int Conn_Service::ListenSecured(const char* address, int port) {
  if (!tls) {
    CONN_LOG(3, "Conn_Service::ListenSecured", "Conn_Service: no certificate, cannot accept TLS connections");
    return -1;
  }
  return open_listener(address, port, true);
}

int Conn_Service::Start() {
  Lifecycle& lc = lifecycle();
  std::lock_guard<std::mutex> life(lc.lock);
  if (lc.stop_under_way(this)) {
    CONN_LOG(3, "Conn_Service::Start", "Conn_Service: cannot start: the service is stopping");
    return -1;
  }
  if (started || listeners.empty()) return -1;
  started = true;
  stopping = false;
  try {
    deadlineThread = std::thread([this] { deadline_loop(); });
    for (auto& l : listeners) acceptThreads.emplace_back([this, p = l.get()] { accept_loop(p); });
  } catch (const std::system_error& e) {
    // No thread to be had (the system's or the process's limit): the
    // threads started go again and the listeners stay, for a later Start.
    CONN_LOG(2, "Conn_Service::Start", "Conn_Service: cannot start, no thread for accepting or the handshake "
             "deadlines: %s", e.what());
    stopping = true;
    for (auto& t : acceptThreads) t.join();
    acceptThreads.clear();
    {
      std::lock_guard<std::mutex> g(m);
      deadlineWake.notify_all();
    }
    if (deadlineThread.joinable()) deadlineThread.join();
    started = false;
    return -1;
  }
  return 0;
}

void Conn_Service::Stop() {
  const bool fromHandler = t_serving == this;
  Lifecycle& lc = lifecycle();
  {
    std::unique_lock<std::mutex> life(lc.lock);
    if (lc.stop_under_way(this)) {
      // The Stop under way ends this handler's connection too, and waits
      // for it: a handler must not wait for that Stop in turn.
      if (fromHandler) return;
      lc.stopped.wait(life, [this, &lc] { return !lc.stop_under_way(this); });
      // Then a pass of its own, so that this caller too returns only when
      // every connection has ended (the first Stop may have been a
      // handler's, which does not wait for its own).
    }
    lc.stopsUnderWay.insert(this);
    stopping = true;
  }
  for (auto& t : acceptThreads)
    if (t.joinable()) t.join();
  acceptThreads.clear();
  {
    std::lock_guard<std::mutex> g(m);
    deadlineWake.notify_all();
  }
  if (deadlineThread.joinable()) deadlineThread.join();
  for (auto& l : listeners) l->acceptor.close();
  listeners.clear();
  {
    std::unique_lock<std::mutex> g(m);
    partArrived.notify_all();   // main sockets waiting for their parts go on
    // Live connections are shut down so that their reads end at once.
    for (int fd : liveSockets) ::shutdown(fd, SHUT_RDWR);
    // A handler that stops its own service does not wait for itself: its
    // connection (shut down above) ends when it returns.
    const int self = fromHandler ? 1 : 0;
    idle.wait(g, [this, self] { return active.load() <= self; });
  }
  std::lock_guard<std::mutex> life(lc.lock);
  started = false;
  lc.stopsUnderWay.erase(this);
  lc.stopped.notify_all();
}

void Conn_Service::accept_loop(Listener* l) {
  static const char* F = "Conn_Service::accept_loop";
  ACE_HANDLE lfd = l->acceptor.get_handle();
  // A run of failed accept calls (out of descriptors or memory can last
  // for hours): one line when it starts, a reminder a minute, one line
  // when accepting works again.
  long long failures = 0;
  Clock::time_point failingSince, reminded;
  while (!stopping.load()) {
    pollfd p{lfd, POLLIN, 0};
    int rc = ::poll(&p, 1, 100);
    if (rc <= 0) continue;
    // Everything queued, in a bounded batch so that Stop is seen.
    for (int k = 0; k < 1024 && !stopping.load(); ++k) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        int e = errno;
        if (e == EINTR || e == ECONNABORTED) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) break;
        if (failed_in_queue(e)) {
          // That connection is lost; the service can accept the next.
          ++acceptErrors;
          CONN_LOG(6, F, "Conn_Service: a queued connection failed before its accept: %s (errno %d)",
                   Bsl_System::GetErrorMessage(e).data(), e);
          continue;
        }
        ++acceptErrors;
        Clock::time_point now = Clock::now();
        if (failures++ == 0) {
          failingSince = reminded = now;
          CONN_LOG(3, F, "Conn_Service: cannot accept connections: %s (errno %d); they wait in the queue until "
                   "it can", Bsl_System::GetErrorMessage(e).data(), e);
        } else if (now - reminded >= std::chrono::minutes(1)) {
          reminded = now;
          CONN_LOG(3, F, "Conn_Service: still cannot accept connections: %s (errno %d), %lld failed accept calls",
                   Bsl_System::GetErrorMessage(e).data(), e, failures);
        }
        // Out of descriptors or memory: the queue stays until some are free.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        break;
      }
      if (failures > 0) {
        long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - failingSince).count();
        CONN_LOG(3, F, "Conn_Service: accepting connections again after %lld failed accept calls in %lld ms",
                 failures, ms);
        failures = 0;
      }
      ++accepted;
      admit(fd, peer_text(ss), l->secured);
    }
  }
}

void Conn_Service::admit(int fd, const std::string& peer, bool secured) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.handshakeTimeoutMs);
  int control = -1;
  {
    std::lock_guard<std::mutex> g(m);
    Bound bound = kBounds;
    if (stopping.load()) {
      ++refused;
      ::close(fd);
      return;
    }
    if (static_cast<int>(handshakes.size()) >= options.maxHandshakes) {
      bound = kHandshakeBound;
    } else {
      auto it = perPeer.find(peer);
      if (it != perPeer.end() && it->second >= options.maxHandshakesPerPeer) bound = kPeerBound;
    }
    // A second descriptor of the socket lets Stop and the deadline shut it
    // down whatever the connection's thread has closed meanwhile.
    if (bound == kBounds && (control = ::fcntl(fd, F_DUPFD_CLOEXEC, 0)) < 0) bound = kResources;
    if (bound != kBounds) {
      note_refusal(bound, peer);   // counted before the peer can see the close
      ::close(fd);
      return;
    }
    Handshake& h = handshakes[control];
    h.peer = peer;
    h.deadline = deadline;
    ++perPeer[peer];
    ++handshaking;
    ++active;
    liveSockets.insert(control);
  }
  // The connection's own thread, with a small stack.
  ThreadStart* start = new ThreadStart{this, fd, control, secured, deadline};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (options.threadStackBytes > 0) {
    size_t bytes = options.threadStackBytes < static_cast<size_t>(PTHREAD_STACK_MIN) ? static_cast<size_t>(PTHREAD_STACK_MIN) : options.threadStackBytes;
    pthread_attr_setstacksize(&attr, bytes);
  }
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &Conn_Service::thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    note_refusal(kResources, peer);
    ::close(fd);
    leave(control);
  }
}

void* Conn_Service::thread_main(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  t_serving = start->service;
  start->service->serve(start->fd, start->control, start->secured, start->deadline);
  t_serving = nullptr;
  return nullptr;
}

void Conn_Service::deadline_loop() {
  std::unique_lock<std::mutex> g(m);
  while (!stopping.load()) {
    deadlineWake.wait_for(g, std::chrono::milliseconds(50));
    Clock::time_point now = Clock::now();
    for (auto& entry : handshakes) {
      Handshake& h = entry.second;
      if (h.expired || now < h.deadline) continue;
      // Reads and the TLS handshake of that connection end at once.
      h.expired = true;
      note_refusal(kDeadline, h.peer);
      ::shutdown(entry.first, SHUT_RDWR);
    }
  }
}

bool Conn_Service::enter_session(int control, const std::string& peer, bool countsAsSession) {
  std::lock_guard<std::mutex> g(m);
  auto it = handshakes.find(control);
  if (it == handshakes.end() || it->second.expired) return false;   // counted by the deadline
  if (countsAsSession && established.load() >= options.maxConnections) {
    note_refusal(kSessionBound, peer);
    return false;
  }
  if (--perPeer[it->second.peer] <= 0) perPeer.erase(it->second.peer);
  handshakes.erase(it);
  --handshaking;
  if (countsAsSession) ++established;
  if (options.idleTimeoutMs > 0) {
    // Sends that make no progress this long fail (the socket streams
    // honour the socket's send time-out).
    timeval tv{options.idleTimeoutMs / 1000, (options.idleTimeoutMs % 1000) * 1000};
    ::setsockopt(control, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  return true;
}

void Conn_Service::leave(int control, bool countsAsSession, bool handedOver) {
  std::lock_guard<std::mutex> g(m);
  auto it = handshakes.find(control);
  if (it != handshakes.end()) {
    // The connection's own reads and TLS handshake wait only until the
    // deadline, so they usually end it before the deadline thread sees it:
    // counted here then.
    if (!it->second.expired && Clock::now() >= it->second.deadline) note_refusal(kDeadline, it->second.peer);
    if (--perPeer[it->second.peer] <= 0) perPeer.erase(it->second.peer);
    handshakes.erase(it);
    --handshaking;
  } else if (countsAsSession) {
    --established;
  }
  if (!handedOver) {
    liveSockets.erase(control);
    ::close(control);
  }
  --active;
  idle.notify_all();
}

void Conn_Service::release_control(int control) {
  std::lock_guard<std::mutex> g(m);
  liveSockets.erase(control);
  ::close(control);
}

void Conn_Service::note_refusal(Bound bound, const std::string& peer) {
  if (bound < kBounds) {
    ++refusedBy[bound];
    // Connections refused after their thread started are counted in
    // `refused` when that thread ends.
    if (bound != kSessionBound && bound != kDeadline) ++refused;
  }
  Clock::time_point now = Clock::now();
  long long count = 0;
  {
    std::lock_guard<std::mutex> g(logLock);
    ++unlogged[bound];
    if (lastLog[bound] != Clock::time_point() && now - lastLog[bound] < std::chrono::seconds(1)) return;
    lastLog[bound] = now;
    count = unlogged[bound];
    unlogged[bound] = 0;
  }
  CONN_LOG(4, "Conn_Service::accept_loop", "Conn_Service: connection from %s closed: %s (%lld such since the last report)",
           peer.empty() ? "[unknown]" : peer.c_str(), kBoundText[bound], count);
}

void Conn_Service::serve(int fd, int control, bool secured, Clock::time_point deadline) {
  static const char* F = "Conn_Service::serve";
  Conn_ServiceConnection connection;
  connection.secured = secured;
  std::unique_ptr<Conn_RealSession> session;
  bool joined = false;   // a part socket handed to its main connection
  if (secured) {
    Conn_SSL_Stream* s = tls->make_stream();
    if (tls->handshake(*s, fd, deadline, nullptr, 0) != 0) {
      CONN_LOG(4, F, "Conn_Service: TLS handshake failed, connection dropped");
      delete s;   // closed by the failed handshake
    } else {
      session.reset(new ServedSession<Conn_SSL_Stream>(s));
    }
  } else {
    session.reset(new ServedSession<ACE_SOCK_Stream>(new ACE_SOCK_Stream(fd)));
  }
  if (session && read_start(*session, connection, deadline) != 0) {
    session->DisConnect();
    session.reset();
  }
  if (session && connection.directSecured) {
    // The same socket continues over TLS.
    Conn_AcceptedSession* plain = static_cast<Conn_AcceptedSession*>(session.get());
    ACE_HANDLE h = plain->ReleaseHandle();
    // The client's first TLS bytes may have come with its connect message:
    // what the plain stream read ahead goes to OpenSSL before the socket.
    std::string ahead = plain->TakeReadAhead();
    session.reset();
    Conn_SSL_Stream* s = tls->make_stream();
    if (tls->handshake(*s, h, deadline, ahead.data(), ahead.size()) != 0) {
      CONN_LOG(4, F, "Conn_Service: TLS handshake after CONNSSL_ failed, connection dropped");
      delete s;
    } else {
      session.reset(new ServedSession<Conn_SSL_Stream>(s));
      connection.secured = true;
    }
  }
  if (session) {
    const Conn_ServiceHandler* handler = finish_handshake(*session, connection, control, deadline);
    std::vector<std::unique_ptr<Conn_RealSession>> parts;
    if (handler && connection.multiSocket && connection.socketNumber > 0) {
      // A part socket: its main connection's handler serves it. On success
      // the main connection owns the session, and the session the control
      // descriptor.
      joined = join_part(session, connection, control);
      handler = nullptr;
    } else if (handler && connection.multiSocket && !start_multi(*session, connection, parts)) {
      handler = nullptr;
    }
    if (handler) {
      ++served;
      // An exception the handler lets out ends this connection, not the
      // process (it would leave the connection's thread and terminate
      // every other session with it).
      try {
        (*handler)(*session, connection);
      } catch (const std::exception& e) {
        CONN_LOG(2, F, "Conn_Service: the handler of <%s> for %s ended with an exception (%s), connection closed",
                 loggable(connection.serviceName).c_str(), connection.peerIP.c_str(), loggable(e.what()).c_str());
      } catch (...) {
        CONN_LOG(2, F, "Conn_Service: the handler of <%s> for %s ended with an exception, connection closed",
                 loggable(connection.serviceName).c_str(), connection.peerIP.c_str());
      }
    } else if (session) {
      ++refused;
    }
    for (auto& p : parts) p->DisConnect();
    if (session) session->DisConnect();
  } else {
    ++refused;
  }
  session.reset();
  leave(control, !connection.partReserved, joined);
}

void Conn_Service::set_handshake_timeout(Conn_RealSession& session) {
  if (Conn_iHandleStream* in = session.GetInputStream())
    in->SetTimeOut(options.handshakeTimeoutMs / 1000, (options.handshakeTimeoutMs % 1000) * 1000);
}

void Conn_Service::set_handshake_timeout(Conn_RealSession& session, Clock::time_point deadline) {
  // Each read waits at most for the time left; the deadline thread closes
  // the socket when it is over, whatever a read is waiting for.
  // Rounded up, so that a read that runs out ends at the deadline, not
  // just before it.
  long long us = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  long long ms = (us + 999) / 1000;
  if (ms < 1) ms = 1;
  if (Conn_iHandleStream* in = session.GetInputStream())
    in->SetTimeOut(static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000));
}

int Conn_Service::read_start(Conn_RealSession& session, Conn_ServiceConnection& connection,
                             Clock::time_point deadline) {
  static const char* F = "Conn_Service::read_start";
  const char* peer = session.GetPeerIP() ? session.GetPeerIP() : "[unknown]";
  connection.peerIP = peer;
  set_handshake_timeout(session, deadline);
  // A plain listener also takes the direct secured start.
  const char* alternative = connection.secured ? nullptr : "CONNSSL_";
  if (session.EstablishConnSession(0, "CONNECT_", alternative) != 0) {
    CONN_LOG(4, F, "Conn_Service: no valid protocol exchange from %s, connection dropped", peer);
    return -1;
  }
  connection.directSecured = std::strncmp(session.GetPeerProtocolId(), "CONNSSL_", 8) == 0;
  if (connection.directSecured && !tls) {
    CONN_LOG(3, F, "Conn_Service: %s asks for a direct secured connection but the service has no certificate, "
             "connection refused", peer);
    return -1;
  }
  int status = -1;
  char* name = nullptr;
  unsigned int sock = 0, pid = 0, total = 0;
  {
    Conn_ConnectMsg msg(&session, CONN_INPUT, name, sock, pid, total, status);
  }
  std::unique_ptr<char, FreeText> service(name);
  if (status != 0 || !service) {
    CONN_LOG(4, F, "Conn_Service: no valid connect message from %s, connection dropped", peer);
    return -1;
  }
  connection.serviceName = service.get();
  connection.socketNumber = sock;
  connection.joinId = pid;
  connection.totalSockets = total;
  return 0;
}

const Conn_ServiceHandler* Conn_Service::finish_handshake(Conn_RealSession& session,
                                                          Conn_ServiceConnection& connection, int control,
                                                          Clock::time_point deadline) {
  static const char* F = "Conn_Service::handshake";
  const char* peer = connection.peerIP.c_str();
  Conn_iHandleStream* in = session.GetInputStream();
  if (!in) return nullptr;
  set_handshake_timeout(session, deadline);
  if (session.EstablishConnSession(0, "CONNECT_") != 0) {
    CONN_LOG(4, F, "Conn_Service: no second protocol exchange from %s, connection dropped", peer);
    return nullptr;
  }
  {
    int status = -1;
    Bsl_Version* conn = nullptr;
    Bsl_Version* general = nullptr;
    bool multi = false;
    Conn_SessionHeaderMsg header(&session, CONN_INPUT, conn, general, multi, status);
    connection.multiSocket = multi;
    session.SetPeerVersions(general, conn);
    Bsl_TNLToken* token = nullptr;
    if (status == 0) status = header.ReadToken(token);
    session.SetToken(token);
    if (status != 0) {
      CONN_LOG(4, F, "Conn_Service: no valid session header from %s, connection dropped", peer);
      return nullptr;
    }
  }
  if (Conn_TokenManagerHook::IsHookInitialized()) {
    std::string text = connection.serviceName;
    bool valid = false;
    try {
      valid = session.IsSecurityTokenValid(text);
    } catch (...) {
      // The application's token manager threw on what the client sent: the
      // client is refused, the service goes on. The exception's text is
      // not logged, it may quote the token.
      CONN_LOG(3, F, "Conn_Service: the security token check of %s failed with an exception, connection refused",
               peer);
      return nullptr;
    }
    if (!valid) {
      CONN_LOG(3, F, "Conn_Service: the security token of %s for <%s> is not valid, connection refused", peer,
               loggable(connection.serviceName).c_str());
      return nullptr;
    }
  }
  auto it = handlers.find(connection.serviceName);
  if (it == handlers.end()) {
    CONN_LOG(3, F, "Conn_Service: unknown service <%s> requested by %s, connection refused",
             loggable(connection.serviceName).c_str(), peer);
    return nullptr;
  }
  // A part socket is checked against its main connection before it is
  // answered, so that a refused part fails its client's connect.
  if (connection.multiSocket && connection.socketNumber > 0 && !reserve_part(session, connection, deadline))
    return nullptr;
  // The connection takes a session slot before it is answered, so that a
  // client is never told it is connected and then dropped for the bound; a
  // part socket rides on its main connection's slot.
  if (!enter_session(control, connection.peerIP, !connection.partReserved)) return nullptr;
  keep_alive(session);
  // The answer: our protocol exchange and session header.
  int status = session.EstablishConnSession(1, "CONNECT_");
  if (status == 0) {
    Conn_SessionHeaderMsg header(&session, CONN_OUTPUT, &Conn_RealSession::GetMyConnVersion(),
                                 &Conn_RealSession::GetMyGeneralVersion(), false, status);
    if (status == 0) status = header.FlushFormAndEndForm();
  }
  if (status != 0) {
    CONN_LOG(4, F, "Conn_Service: cannot answer %s, connection dropped", peer);
    return nullptr;
  }
  in->UnsetTimeOut();
  CONN_LOG(6, F, "Conn_Service: %s connected to <%s>%s", peer, connection.serviceName.c_str(),
           connection.directSecured ? " (direct secured)" : (connection.secured ? " over TLS" : ""));
  return &it->second;
}

bool Conn_Service::start_multi(Conn_RealSession& session, Conn_ServiceConnection& connection,
                               std::vector<std::unique_ptr<Conn_RealSession>>& parts) {
  static const char* F = "Conn_Service::start_multi";
  const char* peer = connection.peerIP.c_str();
  // Parts may arrive as soon as the client has the join id, before its
  // count is read here: they wait for the count (reserve_part), then in the
  // pending entry.
  Pending p;
  p.service = connection.serviceName;
  p.peerIP = connection.peerIP;
  p.secured = connection.secured;
  p.directSecured = connection.directSecured;
  if (session.GetToken()) p.token.reset(new Bsl_TNLToken(*session.GetToken()));
  unsigned int joinId = 0;
  {
    std::lock_guard<std::mutex> g(m);
    joinId = new_join_id();
    if (joinId != 0) pending[joinId] = &p;
  }
  if (joinId == 0) {
    CONN_LOG(2, F, "Conn_Service: the system's random source failed, multi-socket connection of %s dropped", peer);
    return false;
  }
  struct Unregister {
    Conn_Service* self;
    unsigned int id;
    Pending* entry;
    ~Unregister() {
      std::lock_guard<std::mutex> g(self->m);
      // Taken out already when the parts were collected (and the id may
      // name another connection since).
      auto it = self->pending.find(id);
      if (it != self->pending.end() && it->second == entry) self->pending.erase(it);
      self->partArrived.notify_all();   // parts waiting for its count are refused
    }
  } unregister{this, joinId, &p};

  int status = -1;
  {
    Conn_ConnectMsg answer(&session, CONN_OUTPUT, connection.serviceName.c_str(), 0, joinId, 1, status);
  }
  char* name = nullptr;
  unsigned int sock = 0, id = 0, total = 0;
  if (status == 0) {
    set_handshake_timeout(session);
    Conn_ConnectMsg count(&session, CONN_INPUT, name, sock, id, total, status);
    if (session.GetInputStream()) session.GetInputStream()->UnsetTimeOut();
  }
  std::unique_ptr<char, FreeText> hold(name);
  if (status != 0 || !name || connection.serviceName != name || id != joinId) {
    CONN_LOG(4, F, "Conn_Service: no valid socket count from %s, connection dropped", peer);
    return false;
  }
  if (total > options.maxSockets) {
    CONN_LOG(3, F, "Conn_Service: %s asks for %u sockets, more than the %u allowed, connection refused", peer, total,
             options.maxSockets);
    return false;
  }
  total = total ? total : 1;
  connection.totalSockets = total;
  connection.joinId = joinId;
  std::unique_lock<std::mutex> g(m);
  p.total = total;
  partArrived.notify_all();   // parts waiting for the count go on (none joined before it)
  // The wait ends early when the client gives up (it closes the main
  // socket after one of its parts was refused).
  ACE_HANDLE mainHandle = Conn_VoidToHandle(session.getACEHandle());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.handshakeTimeoutMs);
  while (p.parts.size() + 1 < total && !stopping.load() && std::chrono::steady_clock::now() < deadline &&
         !peer_closed(mainHandle))
    partArrived.wait_until(g, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
  // No part joins from here on (a reserved one that comes later is
  // dropped by join_part), so none is left behind in the entry.
  pending.erase(joinId);
  for (auto& part : p.parts) parts.push_back(std::move(part.second));
  p.parts.clear();
  if (parts.size() + 1 < total) {
    // The slots left expire with the handshake time-out; the handler could
    // not read what the client spreads over every socket.
    CONN_LOG(4, F, "Conn_Service: %zu of %u part sockets of %s arrived in time, connection dropped", parts.size(),
             total - 1, peer);
    g.unlock();   // a part's disconnect gives up its control descriptor under the lock
    for (auto& part : parts) part->DisConnect();
    parts.clear();
    return false;
  }
  for (auto& part : parts) connection.parts.push_back(part.get());
  return true;
}

unsigned int Conn_Service::new_join_id() {
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned int id = 0;
    ssize_t n = ::getrandom(&id, sizeof id, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof id)) return 0;
    if (id != 0 && !pending.count(id)) return id;
  }
  return 0;
}

bool Conn_Service::joins_blocked(const std::string& peer) {
  auto it = joinFailures.find(peer);
  return it != joinFailures.end() && it->second.second == monotonic_second() &&
         it->second.count >= kJoinFailuresAllowed;
}

void Conn_Service::failed_join(const std::string& peer, const char* why, unsigned int socketNumber) {
  static const char* F = "Conn_Service::join_part";
  long long now = monotonic_second();
  // Entries of past seconds are forgotten, so the table stays small.
  for (auto it = joinFailures.begin(); it != joinFailures.end();)
    it = it->second.second != now ? joinFailures.erase(it) : std::next(it);
  JoinFailures& f = joinFailures[peer];
  f.second = now;
  ++f.count;
  if (f.count <= kJoinFailuresLogged)
    CONN_LOG(4, F, "Conn_Service: part socket %u from %s refused: %s", socketNumber, peer.c_str(), why);
  else if (f.count == kJoinFailuresLogged + 1)
    CONN_LOG(4, F, "Conn_Service: more part sockets from %s refused this second, not logged one by one", peer.c_str());
}

bool Conn_Service::reserve_part(Conn_RealSession& part, Conn_ServiceConnection& connection,
                                Clock::time_point deadline) {
  std::unique_lock<std::mutex> g(m);
  const std::string& peer = connection.peerIP;
  unsigned int k = connection.socketNumber;
  if (joins_blocked(peer)) {
    failed_join(peer, "too many failed joins from this address", k);
    return false;
  }
  auto it = pending.find(connection.joinId);
  if (connection.joinId == 0 || it == pending.end()) {
    failed_join(peer, "it names an unknown connection", k);
    return false;
  }
  // The client sends its socket count before it connects any part, but the
  // main socket's thread may not have read it yet: a part waits for it
  // (until its own handshake's deadline: past it the part could not be
  // answered anyway), so that its own count is checked against the
  // connection's. Otherwise a part naming the right join id with another
  // count would take a socket number first and the real part be refused.
  if (it->second->total == 0) {
    while (it != pending.end() && it->second->total == 0 && !stopping.load() &&
           std::chrono::steady_clock::now() < deadline) {
      partArrived.wait_until(g, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
      it = pending.find(connection.joinId);
    }
    if (it == pending.end() || it->second->total == 0) {
      failed_join(peer, "its connection's socket count did not come", k);
      return false;
    }
  }
  Pending& p = *it->second;
  const char* why = nullptr;
  if (p.service != connection.serviceName) {
    why = "it names another service than its connection";
  } else if (p.secured != connection.secured || p.directSecured != connection.directSecured) {
    why = "its session is not secured as its connection's main socket";
  } else if (p.peerIP != peer) {
    why = "it comes from another address than its connection's main socket";
  } else if (!p.token || !part.GetToken() || !same_connection_token(*p.token, *part.GetToken())) {
    why = "its connection token differs from its connection's";
  } else if (p.token->GetSecurityBuffer() &&
             (!part.GetToken()->GetSecurityBuffer() ||
              *part.GetToken()->GetSecurityBuffer() != *p.token->GetSecurityBuffer())) {
    why = "its security token differs from its connection's";
  } else if (k == 0 || p.reserved.count(k) ||
             !(p.total == 0 ? k < connection.totalSockets : (k < p.total && connection.totalSockets == p.total))) {
    why = "its socket number does not fit its connection";
  }
  if (why) {
    failed_join(peer, why, k);
    return false;
  }
  p.reserved.insert(k);
  connection.partReserved = true;
  return true;
}

bool Conn_Service::join_part(std::unique_ptr<Conn_RealSession>& part, const Conn_ServiceConnection& connection,
                             int control) {
  static const char* F = "Conn_Service::join_part";
  std::lock_guard<std::mutex> g(m);
  auto it = pending.find(connection.joinId);
  unsigned int k = connection.socketNumber;
  // Checked by reserve_part; here the connection may have given up meanwhile.
  if (!connection.partReserved || it == pending.end() || !it->second->reserved.count(k) ||
      (it->second->total != 0 && (k >= it->second->total || connection.totalSockets != it->second->total))) {
    CONN_LOG(4, F, "Conn_Service: part socket %u of %s came too late for its connection, dropped", k,
             connection.peerIP.c_str());
    return false;
  }
  PartControl* pc = dynamic_cast<PartControl*>(part.get());
  if (!pc) return false;   // every session the service accepted is one
  pc->release = [this, control] { release_control(control); };
  it->second->parts[k].reset(part.release());
  partArrived.notify_all();
  return true;
}
