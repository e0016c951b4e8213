// A pipe made of two connected loopback TCP sockets, so that both ends can
// be waited on like any socket; and the acceptor it listens with, which
// lets an IPv6 listening socket accept IPv4 connections too.
#ifndef CONN_PIPE_H
#define CONN_PIPE_H

#include <cstdint>

#include <ace/SOCK_Acceptor.h>
#include <ace/Time_Value.h>

class Conn_Sock_Acceptor : public ACE_SOCK_Acceptor {
public:
  Conn_Sock_Acceptor() = default;
  // Opens at once; a failure is written to ACE's error log.
  Conn_Sock_Acceptor(const ACE_Addr& local, int reuseAddr, int protocolFamily, int backlog, int protocol,
                     bool dualSocket);
  // Binds and listens. With the any-address the family is `protocolFamily`
  // when not 0, else IPv6 when the host has it; an IPv6 socket accepts IPv4
  // too unless dual socket is off. 0 on success, -1 on failure.
  int open(const ACE_Addr& local, int reuseAddr = 0, int protocolFamily = 0, int backlog = ACE_DEFAULT_BACKLOG,
           int protocol = 0);
  void SetDualSocket(bool dual) { m_dual_socket = dual; }

private:
  bool m_dual_socket = true;
};

// Socket handles travel as `void*` in the interface. On Linux a socket is
// an int descriptor: 0 is a valid descriptor and -1 (ACE_INVALID_HANDLE)
// is none.
inline void* Conn_HandleToVoid(ACE_HANDLE h) { return reinterpret_cast<void*>(static_cast<intptr_t>(h)); }
inline ACE_HANDLE Conn_VoidToHandle(void* h) { return static_cast<ACE_HANDLE>(reinterpret_cast<intptr_t>(h)); }

class Conn_Pipe {
public:
  Conn_Pipe() = default;
  Conn_Pipe(void* readHandle, void* writeHandle)
      : read_(Conn_VoidToHandle(readHandle)), write_(Conn_VoidToHandle(writeHandle)) {}
  // Opens with the default buffer size and stores the two ends in `handles`.
  explicit Conn_Pipe(void* handles[2]);
  // The pipe does not close its handles when destroyed: close() does.

  // Builds the pipe with `bufferSize` socket buffers; 0 or -1.
  int open(int bufferSize = 65535);
  // open(65535), then handles[0] = read end, handles[1] = write end.
  int open(void* handles[2]);
  void* read_handle() const { return Conn_HandleToVoid(read_); }
  void* write_handle() const { return Conn_HandleToVoid(write_); }
  ACE_HANDLE read_fd() const { return read_; }
  ACE_HANDLE write_fd() const { return write_; }
  // Closes both ends; 0, or -1 when a close failed.
  int close();
  // Closes the write end only (the reader then sees the end of the data);
  // 0 also when it is already closed.
  int close_write();
  // Reads exactly `length` bytes from the read end.
  long long recv_n(char* buffer, unsigned long long length, int flags, ACE_Time_Value* timeout = nullptr,
                   unsigned long long* transferred = nullptr) const;

private:
  ACE_HANDLE read_ = ACE_INVALID_HANDLE;
  ACE_HANDLE write_ = ACE_INVALID_HANDLE;
};

#endif
