#define CONN_SRC "src/Conn/Conn_MultiForm"
#include "Conn/Conn_MultiForm.h"

#include <cstdlib>

#include "Conn/Conn_Log.h"
#include "Conn/Conn_Session.h"

namespace Conn {

// ==== Conn_MultiAppWriter ====

Conn_MultiAppWriter::Conn_MultiAppWriter(Conn_Session* main, const std::vector<Conn_Session*>& parts,
                                         Conn_RequestStrategy* strategy_, int& status)
    : Conn_AppWriter(main, false, status), socketToUse(0), carried(parts.size() + 1, false), strategy(strategy_) {
  socketToUse = strategy ? strategy->SocketIndexToUse(0) : 0;
  CONN_LOG(7, "Conn_MultiAppWriter::Conn_MultiAppWriter", "Socket to use is %d", socketToUse);
  int startStatus = status;
  if (socketToUse == 0 && status == 0) {
    started = false;
    startStatus = Conn_FormWriter::write_element_from_data(Conn_ElementConn_Start_Message, nullptr, 0,
                                                           CONN_ELEMENTTYPE_START_MESSAGE, 0, CONN_DATA_DONT_OWN);
    if (startStatus == 0) started = true;
  }
  for (size_t k = 0; k < parts.size(); ++k) {
    int st = 0;
    bool chosen = socketToUse == k + 1;
    partWriters.emplace_back(new Conn_AppWriter(parts[k], chosen, st));
    if (chosen) startStatus = st;   // the start element's result, wherever it went
  }
  status = startStatus;
}

Conn_MultiAppWriter::~Conn_MultiAppWriter() {
  // The end element goes on the socket that carried the start, and on the
  // others only after a piece of a split value.
  if (socketToUse != 0 && !carried[0]) AvoidSendingEndMessage();
  for (size_t k = 0; k < partWriters.size(); ++k)
    if (socketToUse != k + 1 && !carried[k + 1]) partWriters[k]->AvoidSendingEndMessage();
  partWriters.clear();
}

Conn_AppWriter& Conn_MultiAppWriter::GetWriterToUse() {
  if (socketToUse == 0) return *this;
  size_t index = socketToUse - 1;
  if (index >= partWriters.size()) {
    CONN_LOG(3, "Conn_MultiAppWriter::GetWriterToUse", "Index %zu out of bounds - strategy error!", index);
    throw std::out_of_range("Conn_MultiAppWriter encountered a strategy exception.");
  }
  return *partWriters[index];
}

int Conn_MultiAppWriter::write_element_from_data(unsigned int name, void* data, unsigned long long length,
                                                 unsigned int type, unsigned int flags,
                                                 CONN_DATA_OWNERSHIP ownership) {
  if (socketToUse == 0) {
    CONN_LOG(7, "Conn_MultiAppWriter::write_element_from_data", "Using main socket to send element number %d", name);
    return Conn_FormWriter::write_element_from_data(name, data, length, type, flags, ownership);
  }
  Conn_AppWriter& w = GetWriterToUse();
  return w.WriteRawElementName(name, data, length, type, flags, ownership);
}

int Conn_MultiAppWriter::flush_pieces() {
  int rc = 0;
  if (carried[0] && socketToUse != 0 && Conn_FormWriter::InternalFlush() != 0) rc = -1;
  for (size_t k = 0; k < partWriters.size(); ++k)
    if (carried[k + 1] && socketToUse != k + 1 && partWriters[k]->FlushCurrentData() != 0) rc = -1;
  return rc;
}

int Conn_MultiAppWriter::InternalFlush() {
  CONN_LOG(7, "Conn_MultiAppWriter::InternalFlush", "Internal flushing... socket %d", socketToUse);
  int rc = socketToUse == 0 ? Conn_FormWriter::InternalFlush() : GetWriterToUse().FlushCurrentData();
  if (flush_pieces() != 0) rc = -1;
  return rc;
}

int Conn_MultiAppWriter::InternalFlushNonBlocked(bool& done, int* error) {
  CONN_LOG(7, "Conn_MultiAppWriter::InternalFlushNonBlocked", "Internal flushing... socket %d", socketToUse);
  int rc = socketToUse == 0 ? Conn_FormWriter::InternalFlushNonBlocked(done, error)
                            : GetWriterToUse().NonBlockFlushCurrentData(done, error);
  if (flush_pieces() != 0) rc = -1;
  return rc;
}

int Conn_MultiAppWriter::WriteBinaryValueSplitToSockets(unsigned int element, void* data, unsigned long long size,
                                                         unsigned int type, unsigned int flags,
                                                         CONN_DATA_OWNERSHIP ownership) {
  (void)type;
  const unsigned long long sockets = partWriters.size() + 1;
  const unsigned long long piece = size / sockets;
  // The pieces are parts of one block: a block handed over is kept until
  // every piece went out and released once.
  CONN_DATA_OWNERSHIP each = ownership == CONN_DATA_OWN ? CONN_DATA_ASSIGN : ownership;
  char* base = static_cast<char*>(data);
  // The first piece on the main socket itself, whichever socket the form chose.
  int rc = Conn_FormWriter::write_element_from_data(element, base, piece, CONN_ELEMENTTYPE_BINARY, flags, each);
  carried[0] = true;
  unsigned long long at = piece;
  for (size_t k = 0; rc == 0 && k < partWriters.size(); ++k) {
    unsigned long long len = k + 1 == partWriters.size() ? size - at : piece;
    CONN_LOG(7, "Conn_MultiAppWriter::WriteBinaryValueSplitToSockets", "Writing part %zu, length: %llu", k, len);
    rc = partWriters[k]->WriteBinaryValue(element, base + at, len, each, flags);
    carried[k + 1] = true;
    at += len;
  }
  if (ownership == CONN_DATA_OWN) {
    // Send everything now, so that the block can go.
    if (InternalFlush() != 0 && rc == 0) rc = -1;
    std::free(data);
  }
  return rc;
}

// ==== Conn_MultiForm ====

Conn_MultiForm::Conn_MultiForm(Conn_Session* main, const std::vector<Conn_Session*>& parts, Conn_oHandleStream*,
                               const char* commandId, Conn_RequestStrategy* strategy_, int& status)
    : Conn_Form(), strategy(strategy_) {
  CONN_LOG(7, "Conn_MultiForm::Conn_MultiForm", "Init Multiform OUTPUT, this %p", static_cast<void*>(this));
  Conn_MultiAppWriter* w = new Conn_MultiAppWriter(main, parts, strategy, status);
  writer = w;
  if (status == 0 && commandId) {
    CONN_LOG(5, "Conn_MultiForm::Conn_MultiForm", "Conn_FormWriter command ID %s", commandId);
    status = w->WriteCommandID(commandId);
  }
}

Conn_MultiForm::Conn_MultiForm(Conn_Session* session, Conn_iHandleStream*, const char*,
                               Conn_RequestStrategy* strategy_, int& status)
    : Conn_Form(), strategy(strategy_) {
  CONN_LOG(7, "Conn_MultiForm::Conn_MultiForm", "Init Multiform INPUT, this %p", static_cast<void*>(this));
  reader = new Conn_MultiAppReader(session, strategy, status);
  ownsReader = true;
}

}  // namespace Conn
