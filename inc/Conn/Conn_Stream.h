// Byte streams under every encoder and decoder of the library.
//
// Conn_iStream and Conn_oStream are the two abstract interfaces: the memory
// streams, the socket streams and the TLS streams implement them, so the
// same encoder code writes to memory and to a connection. Every block of
// bytes handed to an output stream carries a CONN_DATA_OWNERSHIP that says
// who owns it after the call.
#ifndef CONN_STREAM_H
#define CONN_STREAM_H

// Who owns a block of bytes handed to a writer or stream.
enum CONN_DATA_OWNERSHIP {
  // The receiver takes the block and releases it with free(): the separate
  // free pointer when one is given, otherwise the data pointer. It does so
  // exactly once, whether the call succeeds or fails.
  CONN_DATA_OWN = 1,
  // The caller keeps the block and may reuse it when the call returns; a
  // receiver that needs the bytes later copies them.
  CONN_DATA_DONT_OWN = 2,
  // The caller keeps the block valid and unchanged until the next flush; the
  // receiver may keep the pointer and never releases it.
  CONN_DATA_ASSIGN = 3
};

// Releases a block handed over with CONN_DATA_OWN (the free pointer when
// given, else the data); does nothing for the other ownership values.
void Conn_ReleaseOwned(void* data, CONN_DATA_OWNERSHIP ownership, void* freePointer);

class Conn_iStream {
public:
  virtual ~Conn_iStream() {}
  // Fills exactly `length` bytes; 0 on success, non-zero on failure
  // (a short read is a failure).
  virtual int Read(void* buffer, unsigned long long length) { return read(buffer, length); }
  // 1 when the end of the data (or the peer's close) has been seen, else 0.
  virtual int FoundEOF() = 0;
  // Bounds later reads; streams that cannot time out only log.
  virtual void SetTimeOut(long seconds, long microseconds) = 0;
  virtual void UnsetTimeOut() = 0;

protected:
  virtual int read(void* buffer, unsigned long long length) = 0;
};

class Conn_oStream {
public:
  virtual ~Conn_oStream() {}
  // Consumes `length` bytes under `ownership`; 0 on success, non-zero on failure.
  virtual int Write(void* data, unsigned long long length, CONN_DATA_OWNERSHIP ownership, void* freePointer) {
    return write(data, length, ownership, freePointer);
  }
  // Pushes out what is buffered; here there is nothing to push.
  virtual int Flush() { return 0; }
  // Non-blocking flush: `done` tells whether everything went out.
  virtual int NonBlockFlush(bool& done, int* /*error*/) {
    done = true;
    return Flush();
  }

protected:
  virtual int write(void* data, unsigned long long length, CONN_DATA_OWNERSHIP ownership, void* freePointer) = 0;
};

#endif
