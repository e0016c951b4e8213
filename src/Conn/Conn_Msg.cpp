// Opens a message exchange on a stream by writing or reading a command id of fixed length, then
// puts a Conn_Streamer on the same stream. A message works in one direction: either its input or
// its output stream is null. The outcome of the id exchange is kept in `valid` and reported to the
// sniffer if there is one. Two static readers fetch an id without building a message, and small
// message types add typed reads and writes on top.
#define CONN_SRC "src/Conn/Conn_Msg"
#include "Conn/Conn_Msg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Conn/Conn_Connector.h"
#include "Conn/Conn_Log.h"
#include "Conn/Conn_Sniffer.h"
#include "Conn/Conn_iHandleStream.h"
#include "Conn/Conn_oHandleStream.h"

namespace {

// The result is narrowed to short for the sniffer: the 65535 of a failed read arrives as -1, the
// same value as an id that differs.
void record(Conn_Sniffer* sniffer, buf_op op, const char* text, int result) {
  if (!sniffer) return;
  unsigned long long length = std::strlen(text);
  unsigned int zero = 0;
  short rc = static_cast<short>(result);
  sniffer->Dump(0, op, SNIFF_PROTOCOL, text, length, zero, zero, zero, rc);
}

}  // namespace

// The id goes out before the streamer is created, so it precedes whatever the streamer sends. The
// streamer exists even when the id could not be written, so `valid` is what tells success.
Conn_Msg::Conn_Msg(Conn_oStream* out_, const char* id, Conn_Sniffer* sniffer, char endianity_)
    : streamer(nullptr), in(nullptr), out(out_), endianity(endianity_), valid(false), tooLong(false) {
  std::memset(commandId, 0, sizeof commandId);
  if (id) {
    // strncpy fills the rest of the field with zeros, which gives short ids their fixed length on
    // the wire. A longer id is only marked here and then refused by WriteCommandID.
    std::strncpy(commandId, id, kIdLength);
    tooLong = std::strlen(id) > static_cast<size_t>(kIdLength);
  }
  int rc = WriteCommandID();
  streamer = new Conn_Streamer(out, sniffer, endianity);
  valid = rc == 0;
  char text[512];
  std::snprintf(text, sizeof text,
                valid ? "Established Outgoing Conn Session. Protocol ID is <%s>."
                      : "Failed to Establish Outgoing Conn Session. Failed to write command ID <%s>.",
                id ? id : "");
  record(sniffer, SNIFF_WRITE, text, rc);
}

// Three outcomes: the id could not be read, it differs from the expected one, or it matches. Only
// the match makes the message valid, yet the streamer is created in each case.
Conn_Msg::Conn_Msg(Conn_iStream* in_, const char* id, Conn_Sniffer* sniffer, char endianity_)
    : streamer(nullptr), in(in_), out(nullptr), endianity(endianity_), valid(false), tooLong(false) {
  std::memset(commandId, 0, sizeof commandId);
  const char* expected = id ? id : "";
  char text[512];
  int result;
  if (ReadCommandID() != 0) {
    CONN_LOG(4, "Conn_Msg::Conn_Msg", "Problem reading Protocol ID, expecting %s", expected);
    std::snprintf(text, sizeof text,
                  "Failed to Establish Incoming Conn Session. Failed to read command ID (expected <%s>).", expected);
    result = 65535;
  } else if (std::strncmp(commandId, expected, kIdLength) != 0) {
    CONN_LOG(4, "Conn_Msg::Conn_Msg", "Protocol ID read (%.*s) is different from requested protocol (%s)", kIdLength,
             commandId, expected);
    std::snprintf(text, sizeof text,
                  "Established Incoming Conn Session, but there were errors. Received Protocol ID <%s> is different "
                  "then expected one <%s>.",
                  commandId, expected);
    result = -1;
  } else {
    std::snprintf(text, sizeof text, "Established Incoming Conn Session. Protocol ID is <%s>.", expected);
    result = 0;
  }
  streamer = new Conn_Streamer(in, sniffer, endianity);
  valid = result == 0;
  record(sniffer, SNIFF_READ, text, result);
}

// Reads no id and is valid from the start, for a stream whose id was consumed before or is not
// wanted.
Conn_Msg::Conn_Msg(Conn_iStream* in_, Conn_Sniffer* sniffer, char endianity_)
    : streamer(nullptr), in(in_), out(nullptr), endianity(endianity_), valid(true), tooLong(false) {
  std::memset(commandId, 0, sizeof commandId);
  streamer = new Conn_Streamer(in, sniffer, endianity);
  record(sniffer, SNIFF_READ, "Established Incoming Conn Session", 0);
}

Conn_Msg::~Conn_Msg() { delete streamer; }

int Conn_Msg::ReadCommandID() {
  // Cleared first, so that a failed read with errno still 0 can be told as the end of the input
  // from an operating system error.
  errno = 0;
  if (!in || in->Read(commandId, kIdLength) != 0) {
    // Saved at once, because the calls that follow may change errno.
    int e = errno;
    commandId[kIdLength] = '\0';
    if (e == 0) {
      CONN_LOG(5, "Conn_Msg::ReadCommandID", "EOF while reading CmdID");
    } else if (Bsl_LogFile::Instance().StoreParams(CONN_SRC, "Conn_Msg::ReadCommandID", __LINE__, 3, CONN_MODULE, 1)) {
      Bsl_LogFile::Instance().OSErrLog(e, "Error reading CmdID");
    }
    return -1;
  }
  // The wire carries no terminator; this one lets the id be printed and compared as text.
  commandId[kIdLength] = '\0';
  return 0;
}

int Conn_Msg::WriteCommandID() {
  if (tooLong) {
    CONN_LOG(3, "Conn_Msg::WriteCommandID", "Wrong length of command");
    return -1;
  }
  char bytes[kIdLength];
  std::memcpy(bytes, commandId, kIdLength);   // already zero-padded
  if (!out || out->Write(bytes, kIdLength, CONN_DATA_DONT_OWN, nullptr) != 0) {
    if (Bsl_LogFile::Instance().StoreParams(CONN_SRC, "Conn_Msg::WriteCommandID", __LINE__, 3, CONN_MODULE, 1))
      Bsl_LogFile::Instance().OSErrLog(errno, "Error writing CmdID");
    return -1;
  }
  return 0;
}

// On success the caller gets a malloc block of exactly kIdLength bytes without a terminating zero,
// and releases it with free. On failure *id is null.
int Conn_Msg::ReadCommandID(ACE_HANDLE handle, char** id) {
  if (!id) return -1;
  *id = nullptr;
  char* block = static_cast<char*>(std::malloc(kIdLength));
  if (!block) return -1;
  // The temporary stream owns a socket object on `handle`, never the handle.
  ACE_SOCK_Stream* socket = new ACE_SOCK_Stream(handle);
  int rc;
  {
    Conn_iHandleStreamT<ACE_SOCK_Stream> stream(socket, true);
    stream.ReadNothingAhead();   // the bytes after the id belong to whoever reads the handle next
    rc = stream.Read(block, kIdLength);
    // This must come before the end of the block, where the stream deletes the socket object.
    socket->set_handle(ACE_INVALID_HANDLE);   // deleting the socket object leaves the handle open
  }
  if (rc != 0) {
    std::free(block);
    return rc;
  }
  *id = block;
  return 0;
}

// Same contract for the block as the overload for a handle. Here the connector's own stream is
// read and stays with the connector, so read-ahead needs no switching off.
int Conn_Msg::ReadCommandID(Conn_Connector* connector, char** id) {
  if (!id) return -1;
  *id = nullptr;
  Conn_iHandleStream* in = connector ? connector->GetInputStream() : nullptr;
  if (!in) return -1;
  char* block = static_cast<char*>(std::malloc(kIdLength));
  if (!block) return -1;
  int rc = in->Read(block, kIdLength);
  if (rc != 0) {
    std::free(block);
    return rc;
  }
  *id = block;
  return 0;
}

Conn_RCmdAbort::Conn_RCmdAbort(Conn_iHandleStream* in_, Conn_Sniffer* sniffer)
    : Conn_Msg(static_cast<Conn_iStream*>(in_), "ABORT___", sniffer, 'L') {}

Conn_RCmdAbort::Conn_RCmdAbort(Conn_oHandleStream* out_, Conn_Sniffer* sniffer)
    : Conn_Msg(static_cast<Conn_oStream*>(out_), "ABORT___", sniffer, 'L') {}

// The value is null until the read sets it, also when the message has no reader and -1 is
// returned.
int Conn_StringMsg::ReadMsg(unsigned int name, char*& value) {
  value = nullptr;
  Conn_AppReader* r = GetReader();
  return r ? r->ReadStringValue(name, &value, nullptr) : -1;
}

// The ownership argument has no effect: the value is written as CONN_DATA_DONT_OWN and stays the
// caller's to release.
int Conn_StringMsg::WriteMsg(unsigned int name, char* value, CONN_DATA_OWNERSHIP) {
  Conn_AppWriter* w = GetWriter();
  return w ? w->WriteStringValue(name, value, CONN_DATA_DONT_OWN, 0) : -1;
}

int Conn_IntMsg::ReadMsg(unsigned int name, int& value) {
  Conn_AppReader* r = GetReader();
  return r ? r->ReadIntValue(name, value) : -1;
}

// A negative value travels as its unsigned pattern: -1 is written as 4294967295.
int Conn_IntMsg::WriteMsg(unsigned int name, int value) {
  Conn_AppWriter* w = GetWriter();
  return w ? w->WriteLongValue(name, static_cast<unsigned int>(value), 0) : -1;
}
