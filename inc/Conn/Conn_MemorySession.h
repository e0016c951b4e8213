// A session over memory instead of a socket: forms are encoded into a
// growing buffer and decoded from a byte range, with no peer. For storing
// forms, for testing services and for measuring the encoders.
//
//   Conn_MemorySession s;
//   { int st; Conn_Form f(&s, CONN_OUTPUT, "SYNC_REQUEST", st); ... }
//   s.LoopOutputToInput();             // what was written becomes the input
//   { int st; Conn_Form f(&s, CONN_INPUT, "SYNC_REQUEST", st); ... }
//
// The peer's byte order ('L' unless set) and header size (12 unless set)
// are those of the bytes given as input. Like every session it is used by
// one thread at a time and never deletes its reader or writer; destroying
// it first ends a registered reader and writer (OnDisconnect), which then
// no longer touch it.
#ifndef CONN_MEMORYSESSION_H
#define CONN_MEMORYSESSION_H

#include "Bsl/Bsl_Version.h"
#include "Conn/Conn_Session.h"
#include "Conn/Conn_iHandleStream.h"
#include "Conn/Conn_oHandleStream.h"

// Input over a byte range. A read that asks for more bytes than are left
// fails, consumes nothing, and from then on FoundEOF() reports 1.
class Conn_iMemoryStream : public Conn_iHandleStream {
public:
  Conn_iMemoryStream() = default;
  ~Conn_iMemoryStream() override;
  // Replaces the input. CONN_DATA_DONT_OWN copies `data`; CONN_DATA_OWN
  // adopts the malloc block; CONN_DATA_ASSIGN reads it in place (it must
  // stay valid while it is read). -1 (and no input) when a copy cannot be
  // made or would be of a null block.
  int SetData(const void* data, unsigned long long length, CONN_DATA_OWNERSHIP ownership);
  // Memory is not network traffic: not counted in the socket byte totals.
  int Read(void* buffer, unsigned long long length) override { return read(buffer, length); }
  int FoundEOF() override { return eof ? 1 : 0; }
  // Memory cannot time out: both only log at level 7.
  void SetTimeOut(long seconds, long microseconds) override;
  void UnsetTimeOut() override;
  unsigned long long Remaining() const { return size - pos; }

protected:
  int read(void* buffer, unsigned long long length) override;

private:
  friend class Conn_MemorySession;
  friend class Conn_FormReader;   // reads headers and payloads in place
  void release();

  const unsigned char* bytes = nullptr;
  unsigned long long size = 0;
  unsigned long long pos = 0;
  unsigned char* owned = nullptr;      // malloc block behind `bytes`, when owned
  unsigned long long ownedCapacity = 0;
  bool eof = false;
};

// Output into a growing malloc buffer that keeps its storage across Clear.
// Every block is copied when written (CONN_DATA_OWN blocks are then freed),
// so no pointer of the caller is kept.
class Conn_oMemoryStream : public Conn_oHandleStream {
public:
  Conn_oMemoryStream() = default;
  ~Conn_oMemoryStream() override;
  // Memory is not network traffic: not counted in the socket byte totals.
  int Write(void* data, unsigned long long length, CONN_DATA_OWNERSHIP ownership, void* freePointer) override {
    return write(data, length, ownership, freePointer);
  }
  int Flush() override {
    ++flushes;
    return 0;
  }
  void SetSendPacketSize(int) override {}
  void SetBlocking(bool) override {}
  void SetFlushThreshold(int) override {}

  const char* Data() const { return reinterpret_cast<const char*>(data); }
  unsigned long long Size() const { return size; }
  // Flushes so far (for callers that check when a form was pushed out).
  unsigned long long FlushCount() const { return flushes; }
  // Forgets the bytes, keeps the storage.
  void Clear() { size = 0; }
  // Makes writes fail (-1) while `fail` is set, as a broken connection would.
  void SetFailWrites(bool fail) { failWrites = fail; }

protected:
  int write(void* data, unsigned long long length, CONN_DATA_OWNERSHIP ownership, void* freePointer) override;

private:
  friend class Conn_MemorySession;
  friend class Conn_FormWriter;   // encodes small elements in place (room / commit)
  bool reserve(unsigned long long more);
  // Room for `n` more bytes at the end, grown when needed; null while
  // writes fail or when it cannot grow (Write then reports the failure).
  unsigned char* room(size_t n) {
    if (failWrites || (n > capacity - size && !reserve(n))) return nullptr;
    return data + size;
  }
  // room(n) without growing.
  unsigned char* room_in_place(size_t n) { return !failWrites && n <= capacity - size ? data + size : nullptr; }
  // The `n` bytes written into room(n) become part of the output.
  void commit(size_t n) { size += n; }

  unsigned char* data = nullptr;
  unsigned long long size = 0;
  unsigned long long capacity = 0;
  unsigned long long flushes = 0;
  bool failWrites = false;
};

class Conn_MemorySession : public Conn_Session {
public:
  Conn_MemorySession();
  // DisConnect(), then the streams.
  ~Conn_MemorySession() override;

  // The bytes the reader will read (see Conn_iMemoryStream::SetData).
  int SetInput(const void* data, unsigned long long length, CONN_DATA_OWNERSHIP ownership);
  // Hands everything written so far to the input, without copying, and
  // empties the output (which reuses the input's former storage).
  void LoopOutputToInput();
  const char* GetOutputData() const { return output.Data(); }
  unsigned long long GetOutputLength() const { return output.Size(); }
  // The output as a new malloc block the caller frees (null when empty);
  // the output is emptied.
  void TakeOutput(char** data, unsigned long long& length);
  void ClearOutput() { output.Clear(); }
  Conn_iMemoryStream& Input() { return input; }
  Conn_oMemoryStream& Output() { return output; }

  void SetPeerEndianity(char e) { peerEndianity = e; }
  void SetPeerHeaderLength(long length) { peerHeaderLength = length; }
  // Makes IsEndOfFileFound() report a closed peer, whatever the input holds.
  void SetEndOfFile(bool closed) { endOfFile = closed; }

  Conn_oHandleStream* GetOutputStream() override { return &output; }
  Conn_iHandleStream* GetInputStream() override { return &input; }
  int isMyHandle(void* handle) override { return handle == this ? 1 : 0; }
  // Ends a registered reader and writer, which then no longer touch the
  // session; the session stays usable.
  int DisConnect() override;
  int IsConnected() override { return connected ? 1 : 0; }
  int ReactorRegisterHandler(ACE_Reactor*, ACE_Event_Handler*, unsigned long) override { return -1; }
  int ReactorRemoveHandler(ACE_Reactor*, unsigned long) override { return -1; }
  Bsl_TNLToken* GetToken() override { return nullptr; }
  char GetPeerEndianity() override { return peerEndianity; }
  long GetPeerHeaderLength() override { return peerHeaderLength; }
  Bsl_Version* GetPeerGeneralVersion() override { return &generalVersion; }
  Bsl_Version* GetPeerConnVersion() override { return &connVersion; }
  Bsl_Version* GetPeerServiceVersion() override { return &serviceVersion; }
  char GetMyEndianity() override { return 'L'; }
  int BeforeSetReader() override { return 0; }
  // -1 (logged, the registered one kept) when another reader is registered.
  int SetReader(Conn_FormReader* reader) override;
  Conn_FormReader* GetReader() override { return reader; }
  int SetWriter(Conn_FormWriter* writer) override;
  Conn_FormWriter* GetWriter() override { return writer; }
  bool IsEndOfFileFound() override { return endOfFile || input.FoundEOF() == 1; }
  void* getACEHandle() override { return nullptr; }

private:
  Conn_iMemoryStream input;
  Conn_oMemoryStream output;
  Conn_FormReader* reader;
  Conn_FormWriter* writer;
  char peerEndianity;
  long peerHeaderLength;
  bool endOfFile;
  bool connected;
  Bsl_Version generalVersion;
  Bsl_Version connVersion;
  Bsl_Version serviceVersion;
};

#endif
