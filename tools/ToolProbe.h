// Finding out why a connection failed at the TCP level: after the library
// reports a failed connect (and no failed TLS handshake,
// Conn_SSL_Failure), the tools connect once more themselves and name the
// cause (connection refused, ...); and what went wrong with a response.
#ifndef CONN_TOOL_PROBE_H
#define CONN_TOOL_PROBE_H

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Conn/Conn_Session.h"


namespace conn_tools {

// The system's text for an error number, starting in lower case
// ("connection refused").
inline std::string error_text(int error) {
  std::string s = std::strerror(error);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// A TCP connection to `host`:`port` within `timeoutMs`: the connected
// socket, or -1 with `error` set (ETIMEDOUT when the time ran out).
inline int tcp_connect(const std::string& host, int port, int timeoutMs, int& error) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  error = 0;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) {
    error = EHOSTUNREACH;
    return -1;
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = errno;
    freeaddrinfo(res);
    return -1;
  }
  int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, timeoutMs);
    while (n < 0 && errno == EINTR);
    if (n == 0) {
      error = ETIMEDOUT;
    } else if (n < 0) {
      error = errno;
    } else {
      socklen_t len = sizeof error;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    }
  } else if (rc != 0) {
    error = errno;
  }
  if (error != 0) {
    ::close(fd);
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// What went wrong with a ping response, from the session's error;
// `tlsHint` is how the caller's user asks for TLS ("--tls").
inline std::string response_problem(int e, const char* tlsHint) {
  switch (e) {
    case CONN_ERR_CMD_ID_MISMATCH: return "it answered with another form than a ping response";
    case CONN_ERR_CMD_VERSION_MISMATCH: return "its response has another command version";
    case CONN_ERR_CMD_ID_MISSING: return "its response has no command identifier";
    case CONN_ERR_NOT_FOUND: return "its response lacks the versions";
    case CONN_ERR_SECTION_END: return "its response's sections do not nest";
    case CONN_ERR_EOF: return "it closed the connection without answering (no PING_SERVICE there?)";
    case CONN_ERR_TYPE_MISMATCH: return "its response has an element of the wrong type";
  }
  return std::string("the response could not be read or is malformed (a TLS port? try ") + tlsHint + ")";
}

}  // namespace conn_tools

#endif
