// Finding out why a connection failed: after the library reports a failed
// connect, the tools connect once more themselves, at the TCP level and,
// for TLS, with a handshake of their own under the same trust, and name
// the cause (connection refused, certificate verify failed: ...).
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

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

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

// A TLS handshake over `fd` that verifies the server's certificate for
// `host` against `caFile` (or, when empty, the system's trusted
// certificates). An empty string when it succeeds, else why not
// ("certificate verify failed: self-signed certificate"). The socket is
// not closed.
inline std::string tls_check(int fd, const std::string& host, const std::string& caFile, int timeoutMs) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return "cannot make a TLS context";
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (caFile.empty()) SSL_CTX_set_default_verify_paths(ctx);
  else if (SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) != 1) {
    SSL_CTX_free(ctx);
    return "cannot read the trusted certificates " + caFile;
  }
  SSL* ssl = SSL_new(ctx);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    SSL_set1_host(ssl, host.c_str());
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL_set_fd(ssl, fd);
  ERR_clear_error();
  std::string why;
  errno = 0;
  if (SSL_connect(ssl) != 1) {
    int error = errno;
    long verify = SSL_get_verify_result(ssl);
    unsigned long e = ERR_get_error();
    if (verify != X509_V_OK) {
      why = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    } else if (e != 0) {
      const char* reason = ERR_reason_error_string(e);
      why = std::string("handshake failed: ") + (reason ? reason : "unknown reason");
    } else if (error == EAGAIN || error == EWOULDBLOCK) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", timeoutMs / 1000.0);
      why = std::string("no TLS answer within ") + seconds + " s (not a TLS port?)";
    } else {
      why = "handshake failed: the connection closed (not a TLS port?)";
    }
  } else {
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return why;
}

}  // namespace conn_tools

#endif
