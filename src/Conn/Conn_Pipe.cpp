#define CONN_SRC "src/Conn/Conn_Pipe"
#include "Conn/Conn_Pipe.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <ace/INET_Addr.h>
#include <ace/Log_Msg.h>
#include <ace/OS_NS_sys_socket.h>
#include <ace/SOCK_Connector.h>
#include <ace/Sock_Connect.h>

#include "Bsl/Bsl_System.h"
#include "Conn/Conn_Log.h"

namespace {
// The library's sockets stay in this process: a program it starts must not
// hold a pipe's write end (its reader would never see the end) nor a
// listening socket (its port would stay taken after close).
void close_on_exec(ACE_HANDLE h) {
  int flags = ::fcntl(h, F_GETFD);
  if (flags != -1) ::fcntl(h, F_SETFD, flags | FD_CLOEXEC);
}
}  // namespace

// ==== Conn_Sock_Acceptor ====

Conn_Sock_Acceptor::Conn_Sock_Acceptor(const ACE_Addr& local, int reuseAddr, int protocolFamily, int backlog,
                                       int protocol, bool dualSocket)
    : m_dual_socket(dualSocket) {
  CONN_LOG(7, "Conn_Sock_Acceptor::Conn_Sock_Acceptor", "Conn_Sock_Acceptor, AF_INET %d, dual socket is %d\n",
           protocolFamily, dualSocket ? 1 : 0);
  if (open(local, reuseAddr, protocolFamily, backlog, protocol) == -1)
    ACE_ERROR((LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("ACE_SOCK_Acceptor")));
}

int Conn_Sock_Acceptor::open(const ACE_Addr& local, int reuseAddr, int protocolFamily, int backlog, int protocol) {
  int family;
  if (local.get_type() == ACE_Addr::sap_any.get_type() && local.get_size() == ACE_Addr::sap_any.get_size())
    family = protocolFamily != 0 ? protocolFamily : (ACE::ipv6_enabled() ? AF_INET6 : AF_INET);
  else
    family = local.get_type();
  CONN_LOG(7, "Conn_Sock_Acceptor::open", "Conn_Sock_Acceptor::open, AF_INET %d, dual socket is %d\n", family,
           m_dual_socket ? 1 : 0);
  // Opening again replaces the listening socket: the old one would stay
  // bound and listening with nobody to accept its clients, its descriptor
  // lost.
  if (get_handle() != ACE_INVALID_HANDLE) {
    CONN_LOG(5, "Conn_Sock_Acceptor::open", "Conn_Sock_Acceptor::open, closing the socket of the earlier open\n");
    close();
  }
  if (ACE_SOCK::open(SOCK_STREAM | SOCK_CLOEXEC, family, protocol, reuseAddr) == -1) {
    CONN_LOG(3, "Conn_Sock_Acceptor::open", "Conn_Sock_Acceptor::open, Failed opening socket\n");
    return -1;
  }
  if (family == AF_INET6 && m_dual_socket) {
    CONN_LOG(7, "Conn_Sock_Acceptor::open", "Conn_Sock_Acceptor::open, Setting dual socket\n");
    int off = 0;
    if (ACE_OS::setsockopt(get_handle(), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off),
                           sizeof off) == -1)
      CONN_LOG(3, "Conn_Sock_Acceptor::open", "Conn_Sock_Acceptor::open, Failed Setting dual socket\n");
  }
  CONN_LOG(7, "Conn_Sock_Acceptor::open", "Calling enable fast path on socket %d\n", static_cast<int>(get_handle()));
  Bsl_SocketWrapper::EnableSIOFastPath(get_handle());
  return shared_open(local, family, backlog, family == AF_INET6 && !m_dual_socket ? 1 : 0);
}

// ==== Conn_Pipe ====

Conn_Pipe::Conn_Pipe(void* handles[2]) {
  if (open(handles) == -1) ACE_ERROR((LM_ERROR, ACE_TEXT("%p\n"), ACE_TEXT("ACE_Pipe::ACE_Pipe")));
}

int Conn_Pipe::open(int bufferSize) {
  ACE_INET_Addr any(static_cast<u_short>(0), "localhost", AF_UNSPEC);
  Conn_Sock_Acceptor acceptor;
  if (acceptor.open(any, 0, 0, 0x7fffffff, 0) == -1) {
    acceptor.close();
    return -1;
  }
  ACE_INET_Addr bound;
  if (acceptor.get_local_addr(bound) == -1) {
    acceptor.close();
    return -1;
  }
  ACE_INET_Addr target(bound.get_port_number(), "localhost", bound.get_type());
  ACE_SOCK_Stream writer, reader;
  ACE_SOCK_Connector connector;
  // The write end is opened here, kept from started programs, and the
  // connector uses it as it is.
  if (writer.open(SOCK_STREAM | SOCK_CLOEXEC, target.get_type(), 0, 0) == -1 ||
      connector.connect(writer, target) == -1) {
    writer.close();
    acceptor.close();
    return -1;
  }
  // Another local process may connect to the listening port first: accept
  // only the connection whose peer is our own connecting socket.
  ACE_INET_Addr mine;
  if (writer.get_local_addr(mine) == -1) {
    writer.close();
    acceptor.close();
    return -1;
  }
  bool ours = false;
  for (int attempt = 0; attempt < 16 && !ours; ++attempt) {
    ACE_INET_Addr peer;
    ACE_Time_Value limit(5);
    if (acceptor.accept(reader, &peer, &limit, true) == -1) break;
    if (peer == mine) {
      ours = true;
      close_on_exec(reader.get_handle());
    } else {
      CONN_LOG(4, "Conn_Pipe::open", "Conn_Pipe::open, refused a connection that is not the pipe's own\n");
      reader.close();
    }
  }
  acceptor.close();
  if (!ours) {
    writer.close();
    return -1;
  }
  read_ = reader.get_handle();
  write_ = writer.get_handle();
  int one = 1;
  int size = bufferSize;
  if (ACE_OS::setsockopt(write_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) == -1 ||
      (ACE_OS::setsockopt(read_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size) == -1 &&
       errno != ENOTSUP) ||
      (ACE_OS::setsockopt(write_, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size) == -1 &&
       errno != ENOTSUP)) {
    close();
    return -1;
  }
  return 0;
}

int Conn_Pipe::open(void* handles[2]) {
  if (open(65535) == -1) return -1;
  handles[0] = read_handle();
  handles[1] = write_handle();
  return 0;
}

int Conn_Pipe::close() {
  int rc = 0;
  if (read_ != ACE_INVALID_HANDLE && ACE_OS::closesocket(read_) == -1) rc = -1;
  if (write_ != ACE_INVALID_HANDLE && ACE_OS::closesocket(write_) == -1) rc = -1;
  read_ = write_ = ACE_INVALID_HANDLE;
  return rc;
}

int Conn_Pipe::close_write() {
  if (write_ == ACE_INVALID_HANDLE) return 0;
  if (ACE_OS::closesocket(write_) == -1) return -1;
  write_ = ACE_INVALID_HANDLE;
  return 0;
}

long long Conn_Pipe::recv_n(char* buffer, unsigned long long length, int flags, ACE_Time_Value* timeout,
                            unsigned long long* transferred) const {
  ACE_SOCK_Stream s(read_);
  size_t moved = 0;
  // A time-out below zero has already run out: waited for as it is, it
  // would turn into a wait without end.
  ACE_Time_Value expired(ACE_Time_Value::zero);
  if (timeout && *timeout < ACE_Time_Value::zero) timeout = &expired;
  ssize_t rc = s.recv_n(buffer, static_cast<size_t>(length), flags, timeout, &moved);
  s.set_handle(ACE_INVALID_HANDLE);   // the pipe keeps its handle
  if (transferred) *transferred = moved;
  return rc;
}
