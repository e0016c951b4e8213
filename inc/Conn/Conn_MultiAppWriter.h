// Writing and reading forms over a multi-socket connection.
//
// A request strategy picks the socket each form goes to (index 0 is the
// main session, index k the part session with socket number k); a multi
// writer is bound to that socket for its whole life. A large binary value
// can be split over all sockets: socket 0 carries the first piece, part k
// the next, the last piece takes the remainder. A socket other than the
// chosen one carries only its piece: no start element and no end element
// (the form's start and end go on the chosen socket alone); the receiver
// reads it with Conn_PieceReader. A socket that carried nothing sends
// nothing.
#ifndef CONN_MULTIAPPWRITER_H
#define CONN_MULTIAPPWRITER_H

#include <memory>
#include <stdexcept>
#include <vector>

#include "Conn/Conn_App.h"

namespace Conn {

class Conn_RequestStrategy {
public:
  // `highestIndex`: the highest socket index the strategy hands out.
  explicit Conn_RequestStrategy(unsigned int highestIndex) : mainSocket(0), highestIndex_(highestIndex) {}
  virtual ~Conn_RequestStrategy() = default;
  virtual unsigned int SocketIndexToUse(unsigned int) = 0;
  unsigned int MainSocket(unsigned int) const { return mainSocket; }
  unsigned int HighestIndex() const { return highestIndex_; }

protected:
  unsigned int mainSocket;
  unsigned int highestIndex_;
};

// 0, 1, ..., highest, 0, 1, ...: construct it with the number of part
// sockets. Not locked: forms of several threads sharing one are serialised
// by the caller.
class Conn_DefaultBalancedStrategy : public Conn_RequestStrategy {
public:
  explicit Conn_DefaultBalancedStrategy(unsigned int highestIndex) : Conn_RequestStrategy(highestIndex) {}
  unsigned int SocketIndexToUse(unsigned int) override {
    unsigned int r = next;
    next = r + 1 > highestIndex_ ? restart : r + 1;
    return r;
  }

private:
  unsigned int restart = 0;
  unsigned int next = 0;
};

// Every form on the main socket.
class Conn_DefaultMainSocketStrategy : public Conn_RequestStrategy {
public:
  Conn_DefaultMainSocketStrategy() : Conn_RequestStrategy(1) {}
  unsigned int SocketIndexToUse(unsigned int) override { return mainSocket; }
};

class Conn_MultiAppWriter : public Conn_AppWriter {
public:
  // Writes the start element on the chosen socket only; `status` is its result.
  Conn_MultiAppWriter(Conn_Session* main, const std::vector<Conn_Session*>& parts, Conn_RequestStrategy* strategy,
                      int& status);
  ~Conn_MultiAppWriter() override;

  // The writer of the chosen socket. Throws std::out_of_range ("Conn_MultiAppWriter
  // encountered a strategy exception.") when the strategy chose a socket
  // the connection does not have.
  Conn_AppWriter& GetWriterToUse();
  unsigned int GetSocketToUse() const { return socketToUse; }
  // One binary value in pieces over all sockets. Each socket that carries
  // a piece is flushed with the form (all sockets at once, one thread each); a block given with CONN_DATA_OWN is
  // released once, after every piece went out. 0, or the first failure.
  int WriteBinaryValueSplitToSockets(unsigned int element, void* data, unsigned long long size, unsigned int type,
                                     unsigned int flags, CONN_DATA_OWNERSHIP ownership);

protected:
  int write_element_from_data(unsigned int name, void* data, unsigned long long length, unsigned int type,
                              unsigned int flags, CONN_DATA_OWNERSHIP ownership) override;
  int InternalFlush() override;
  int InternalFlushNonBlocked(bool& done, int* error) override;

private:
  // Flushes every socket that has something to send, in parallel.
  int flush_all();

  unsigned int socketToUse;
  std::vector<std::unique_ptr<Conn_AppWriter>> partWriters;
  std::vector<bool> carried;   // socket k carried a piece (index k, 0 the main socket)
  Conn_RequestStrategy* strategy;
};

// A multi-socket form is read from one socket like any form. Senders of
// earlier releases put a stray end element after each piece of a split
// value; one such end element found before a form's start is skipped.
class Conn_MultiAppReader : public Conn_AppReader {
public:
  Conn_MultiAppReader(Conn_Session* session, Conn_RequestStrategy* strategy, int& status)
      : Conn_AppReader(session, status), strategy_(strategy) {}
  ~Conn_MultiAppReader() override {}

protected:
  Conn_Element* read_element(unsigned int name, Conn_OwnerTake take, Conn_ReadStatus& status, void* buffer,
                             unsigned long long bufferSize) override;

private:
  // Reads the form's start, skipping one stray end element before it.
  int read_start();
  bool startRead = false;
  std::vector<std::unique_ptr<Conn_AppReader>> partReaders;   // stays empty
  Conn_RequestStrategy* strategy_;
};

// Reads the piece of a split value that a socket other than the form's own
// carries: one element, outside any form. Senders of earlier releases
// followed each piece with a stray end element; a piece reader skips one
// such end element found before its piece, so that consecutive pieces
// from either kind of sender read alike. Nothing after the piece is read.
//
//   Conn_PieceReader r(partSession, st);
//   r.ReadPiece(Conn_ElementConn_PingBandwidthBigData, &block, length);
class Conn_PieceReader : public Conn_AppReader {
public:
  Conn_PieceReader(Conn_Session* session, int& status);
  // Leaves the stream just after the piece.
  ~Conn_PieceReader() override;

  // The piece of `element` as a malloc block the caller frees, or into
  // the caller's buffer (as ReadBinaryValue / ReadBinaryValueIntoBuff).
  // 0, or -1 with the cause in the session's error (CONN_ERR_NOT_FOUND:
  // the next element on the socket is another one).
  int ReadPiece(unsigned int element, void** data, unsigned long long& length);
  int ReadPieceIntoBuff(unsigned int element, void* buffer, unsigned long long& length,
                        unsigned long long bufferSize);

private:
  template <class Read>
  int read_piece(Read read);
};

}  // namespace Conn

#endif
