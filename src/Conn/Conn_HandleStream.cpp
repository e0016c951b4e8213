#define CONN_SRC "src/Conn/Conn_HandleStream"
#include "Conn/Conn_iHandleStream.h"
#include "Conn/Conn_oHandleStream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <climits>
#include <cstdarg>

#include "Conn/Conn_Interface.h"
#include "Conn/Conn_SSL_HandleStream.h"
#include "Conn/Conn_Log.h"

std::atomic<unsigned int> Conn_iHandleStream::m_Barrier{Conn_iHandleStream::kDefaultBarrier};
std::atomic<long long> Conn_iHandleStream::m_iTotalBytesRead{0};
std::atomic<long long> Conn_oHandleStream::m_iTotalBytesWritten{0};
std::atomic<long long> Conn_oHandleStream::m_iLowResBytesWritten{0};

namespace conn_handle_stream {

void report_speed(double milliseconds, unsigned long long length) {
  Conn_Interface::GetInterface()->UpdateConnectionSpeed(milliseconds, length);
}

bool wait_to_send(int fd) {
  int waitMs = -1;
  timeval tv{};
  socklen_t len = sizeof tv;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len) == 0 && (tv.tv_sec > 0 || tv.tv_usec > 0)) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1 && !(flags & O_NONBLOCK)) {
      errno = ETIMEDOUT;   // the blocking send waited the whole time-out
      return false;
    }
    long long ms = static_cast<long long>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
    waitMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    int rc = ::poll(&p, 1, waitMs);
    if (rc > 0) {
      if (!(p.revents & POLLNVAL)) return true;   // writable, or an error the send reports
      errno = EBADF;
      return false;
    }
    if (rc == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

}  // namespace conn_handle_stream

namespace conn_log {

void write(Where where, int level, const char* function, const char* format, ...) {
  Bsl_LogFile& lf = Bsl_LogFile::Instance();
  if (!lf.StoreParams(where.source, function, where.line, level, CONN_MODULE, 1)) return;
  va_list args;
  va_start(args, format);
  lf.VLog(format, args);
  va_end(args);
}

void write_os(Where where, int level, const char* function, int error, const char* prefix) {
  Bsl_LogFile& lf = Bsl_LogFile::Instance();
  if (lf.StoreParams(where.source, function, where.line, level, CONN_MODULE, 1)) lf.OSErrLog(error, prefix);
}

bool on(int level) { return CONN_LOG_ON(level); }

}  // namespace conn_log

template class Conn_iHandleStreamT<ACE_SOCK_Stream>;
template class Conn_oHandleStreamT<ACE_SOCK_Stream>;
template class Conn_iHandleStreamT<Conn_SSL_Stream>;
template class Conn_oHandleStreamT<Conn_SSL_Stream>;
template class Conn_AcceptedSessionT<ACE_SOCK_Stream>;
template class Conn_AcceptedSessionT<Conn_SSL_Stream>;
