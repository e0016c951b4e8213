#define CONN_SRC "src/Conn/Conn_MultiForm"
#include "Conn/Conn_MultiForm.h"

#include <cstdlib>
#include <functional>
#include <thread>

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
  // The bulk of a split value goes out on every socket at once; what
  // follows (the end elements) is small.
  if (!finalised) flush_all();
  // The end element goes only on the socket that carried the start; the
  // others carried at most a piece of a split value, which stands alone.
  if (socketToUse != 0) AvoidSendingEndMessage();
  for (size_t k = 0; k < partWriters.size(); ++k)
    if (socketToUse != k + 1) partWriters[k]->AvoidSendingEndMessage();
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

int Conn_MultiAppWriter::flush_all() {
  // Every socket with something to send is flushed on its own thread, so
  // the sockets (and their encryption) work in parallel.
  std::vector<std::function<int()>> jobs;
  if (socketToUse == 0 || carried[0]) jobs.push_back([this] { return Conn_FormWriter::InternalFlush(); });
  for (size_t k = 0; k < partWriters.size(); ++k)
    if (socketToUse == k + 1 || carried[k + 1]) jobs.push_back([w = partWriters[k].get()] { return w->FlushCurrentData(); });
  if (jobs.empty()) return 0;
  std::vector<int> results(jobs.size(), 0);
  std::vector<std::thread> threads;
  for (size_t i = 1; i < jobs.size(); ++i) threads.emplace_back([&, i] { results[i] = jobs[i](); });
  results[0] = jobs[0]();
  for (auto& t : threads) t.join();
  for (int r : results)
    if (r != 0) return -1;
  return 0;
}

int Conn_MultiAppWriter::InternalFlush() {
  CONN_LOG(7, "Conn_MultiAppWriter::InternalFlush", "Internal flushing... socket %d", socketToUse);
  return flush_all();
}

int Conn_MultiAppWriter::InternalFlushNonBlocked(bool& done, int* error) {
  CONN_LOG(7, "Conn_MultiAppWriter::InternalFlushNonBlocked", "Internal flushing... socket %d", socketToUse);
  int rc = socketToUse == 0 ? Conn_FormWriter::InternalFlushNonBlocked(done, error)
                            : GetWriterToUse().NonBlockFlushCurrentData(done, error);
  // Pieces of a split value on the other sockets are sent in full.
  for (size_t k = 0; k < partWriters.size(); ++k)
    if (carried[k + 1] && socketToUse != k + 1 && partWriters[k]->FlushCurrentData() != 0) rc = -1;
  if (carried[0] && socketToUse != 0 && Conn_FormWriter::InternalFlush() != 0) rc = -1;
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
  // Each socket writes (and, being large, sends) its piece on its own
  // thread, so the sockets work in parallel. The first piece goes on the
  // main socket itself, whichever socket the form chose.
  std::vector<int> results(partWriters.size() + 1, 0);
  std::vector<std::thread> threads;
  unsigned long long at = piece;
  for (size_t k = 0; k < partWriters.size(); ++k) {
    unsigned long long len = k + 1 == partWriters.size() ? size - at : piece;
    CONN_LOG(7, "Conn_MultiAppWriter::WriteBinaryValueSplitToSockets", "Writing part %zu, length: %llu", k, len);
    carried[k + 1] = true;
    Conn_AppWriter* w = partWriters[k].get();
    char* start = base + at;
    threads.emplace_back([&results, k, w, element, start, len, each, flags] {
      results[k + 1] = w->WriteBinaryValue(element, start, len, each, flags);
    });
    at += len;
  }
  carried[0] = true;
  results[0] = Conn_FormWriter::write_element_from_data(element, base, piece, CONN_ELEMENTTYPE_BINARY, flags, each);
  for (auto& t : threads) t.join();
  int rc = 0;
  for (int r : results)
    if (r != 0 && rc == 0) rc = r;
  if (ownership == CONN_DATA_OWN) {
    // Send everything now, so that the block can go.
    if (InternalFlush() != 0 && rc == 0) rc = -1;
    std::free(data);
  }
  return rc;
}

// ==== Conn_MultiAppReader ====

Conn_Element* Conn_MultiAppReader::read_element(unsigned int name, Conn_OwnerTake take, Conn_ReadStatus& status,
                                                void* buffer, unsigned long long bufferSize) {
  if (!startRead && !gotStart && !finalised && in && peerHeaderLength == 12) {
    startRead = true;
    if (read_start() != 0) {
      status = CONN_READ_ERROR;
      return nullptr;
    }
  }
  return Conn_AppReader::read_element(name, take, status, buffer, bufferSize);
}

int Conn_MultiAppReader::read_start() {
  static const char* F = "Conn_MultiAppReader::read_start";
  const char order = static_cast<char>(peerEndianity);
  for (int i = 0; i < 2; ++i) {
    unsigned char h[12];
    if (in->Read(h, sizeof h) != 0) {
      if (session) session->SetError(in->FoundEOF() ? CONN_ERR_EOF : CONN_ERR_READ);
      finalised = true;   // the position in the stream is lost
      return -1;
    }
    ++elementsRead;
    unsigned int length = conn_order::get32(h, order);
    unsigned int element = conn_order::get32(h + 4, order);
    unsigned int type = conn_order::get16(h + 8, order);
    if (length == 0 && element == Conn_ElementConn_Start_Message && type == CONN_ELEMENTTYPE_START_MESSAGE) {
      SetGotStartMessage();
      return 0;
    }
    if (i == 0 && length == 0 && element == Conn_ElementConn_End_Message && type == CONN_ELEMENTTYPE_END_MESSAGE) {
      CONN_LOG(6, F, "Skipped the end element an earlier sender put after a piece of a split value");
      continue;
    }
    CONN_LOG(3, F, "element <%u> type <%u> length <%u> before the form's start", element, type, length);
    if (session) session->SetError(CONN_ERR_READ);
    finalised = true;
    return -1;
  }
  return -1;
}

// ==== Conn_PieceReader ====

Conn_PieceReader::Conn_PieceReader(Conn_Session* session_, int& status) : Conn_AppReader(session_, status) {}

Conn_PieceReader::~Conn_PieceReader() {
  // The piece is not followed by an end element: the form reader must not
  // read on to look for one.
  if (gotStart) gotEnd = true;
}

template <class Read>
int Conn_PieceReader::read_piece(Read read) {
  if (finalised) return -1;
  SetGotStartMessage();
  int rc = read();
  if (rc != 0 && gotEnd && elementsRead == 1) {
    // Only an end element came: the stray one an earlier sender put after
    // its previous piece. The piece follows it.
    CONN_LOG(7, "Conn_PieceReader::ReadPiece", "Skipped the end element after the previous piece");
    reset(false);
    SetGotStartMessage();
    rc = read();
  }
  return rc;
}

int Conn_PieceReader::ReadPiece(unsigned int element, void** data, unsigned long long& length) {
  return read_piece([&] { return ReadBinaryValue(element, data, length); });
}

int Conn_PieceReader::ReadPieceIntoBuff(unsigned int element, void* buffer, unsigned long long& length,
                                        unsigned long long bufferSize) {
  return read_piece([&] { return ReadBinaryValueIntoBuff(element, buffer, length, bufferSize); });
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
