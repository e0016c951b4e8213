// Form writer: one form (message) onto a session's output stream.
//
// Form layout on the wire (each item one element, Conn_FormElements.h; all
// integers in the writer's byte order, always 'L'):
//   5540001 start (type 1, no payload)           written by Conn_AppWriter
//   5540006 command identifier (type 15)          Conn_AppWriter::WriteCommandID
//   5540017 command version (type 13)             only for commands it knows
//   elements in the order written; sections bracketed by
//     5540003 (type 3, u32 section number) ... 5540004 (type 4, same number)
//   5540002 end (type 2, no payload)             WriteEndMessage or teardown
// An empty form is 24 bytes:
//   00 00 00 00 a1 88 54 00 01 00 00 00  00 00 00 00 a2 88 54 00 02 00 00 00
//
// Every element is checked against the dictionary (a number known with
// another type is refused). Payload memory follows the caller's
// CONN_DATA_OWNERSHIP: a block given with CONN_DATA_OWN is released by the
// writer or the stream exactly once, whether the write succeeds or not.
// Bit 0 of `flags` asks for compression (string, wide, binary and raw
// writes only): the payload becomes u32 uncompressed length + zlib bytes;
// when compression fails, or the payload does not fit the u32 length, the
// element goes out uncompressed with bit 0 cleared.
#ifndef CONN_FORMWRITER_H
#define CONN_FORMWRITER_H

#include <cstddef>
#include <cstdint>

#include "Bsl/Bsl_RWTypes.h"
#include "Conn/Conn_Stream.h"

class Conn_Session;
class Conn_oStream;
class Conn_oMemoryStream;
struct Conn_PoolRoom;

class Conn_FormWriter {
public:
  // Would-block codes of the non-blocking flush: Windows sockets, POSIX
  // sockets, and OpenSSL's packed "bad write retry".
  static constexpr int kWouldBlockWinsock = 10035;
  static constexpr int kWouldBlockPosix = 11;
  static constexpr int kWouldBlockSsl = 0x1409F07F;

  // Registers with `session` (OnNewWriter, SetWriter). When the session is
  // null or refuses (another writer is registered) the writer is finalised
  // at once: it writes nothing and never unregisters the other writer.
  explicit Conn_FormWriter(Conn_Session* session);
  // OnDisconnect().
  virtual ~Conn_FormWriter();
  Conn_FormWriter(const Conn_FormWriter&) = delete;
  Conn_FormWriter& operator=(const Conn_FormWriter&) = delete;

  // Ends the form (end element and flush) unless the session saw end of
  // file, then unregisters; afterwards every write is refused. Idempotent.
  void OnDisconnect();
  // For a session that goes away before its writer: ends the writer
  // (OnDisconnect) and lets go of the session and its stream.
  void ForgetSession();
  Conn_Session* GetConnSession() { return session; }
  void SetAutoFlushFlag(bool flag) { autoFlush = flag; }
  bool GetAutoFlushFlag() const { return autoFlush; }
  // No end element will ever be written by this writer.
  void AvoidSendingEndMessage();
  bool IsFinalised() const { return finalised; }

  // Typed writes: 0 on success, -1 or the stream's code on failure.
  // Fixed-size values are never compressed (bit 0 of flags is cleared).
  int WriteCharValue(unsigned int name, unsigned char value, unsigned int flags);
  int WriteBoolValue(unsigned int name, bool value, unsigned int flags);
  int WriteLongValue(unsigned int name, unsigned int value, unsigned int flags);
  int WriteInt64Value(unsigned int name, unsigned long long value, unsigned int flags);
  // The bytes up to the NUL; null text gives an element without payload.
  int WriteStringValue(unsigned int name, char const* text, CONN_DATA_OWNERSHIP ownership, unsigned int flags);
  // The string's bytes. They stay the string's: CONN_DATA_OWN is taken as a
  // copy, the string's buffer is never released.
  int WriteStringValue(unsigned int name, RWCString& text, CONN_DATA_OWNERSHIP ownership, unsigned int flags);
  int WriteStringValueWithLength(unsigned int name, char* text, unsigned int length, CONN_DATA_OWNERSHIP ownership,
                                 unsigned int flags);
  // Wide text goes out as UTF-16 units (surrogate pairs beyond U+FFFF).
  int WriteWideStringValue(unsigned int name, wchar_t* text, CONN_DATA_OWNERSHIP ownership, unsigned int flags);
  // `units` characters of `text`; 0 counts up to its zero.
  int WriteWideStringValueWithLength(unsigned int name, wchar_t* text, unsigned int units,
                                     CONN_DATA_OWNERSHIP ownership, unsigned int flags);
  int WriteBinaryValue(unsigned int name, void* data, unsigned long long length, CONN_DATA_OWNERSHIP ownership,
                       unsigned int flags);
  // Any type, unchanged (the dictionary check still applies).
  int WriteRawElementName(unsigned int name, void* data, unsigned long long length, unsigned int type,
                          unsigned int flags, CONN_DATA_OWNERSHIP ownership);
  int WriteSectionStartItem(unsigned int section, unsigned int flags);
  int WriteSectionEndItem(unsigned int section, unsigned int flags);

  // The end element once (returning at once if it fails), then a flush
  // when auto-flush is on.
  int WriteEndMessageAndFlush();
  // The end element, then one non-blocking flush; `done` tells whether
  // everything went out. A would-block result is logged and gives 0.
  int WriteEndMessageAndNonBlockFlush(bool& done);
  // As above, with up to `tries` flush attempts in all, sleeping
  // `sleepMilliseconds` before each repeated one, while the flush would
  // block or has not sent everything yet. Each attempt continues the
  // stream's pending bytes; the end element is written once.
  int WriteEndMessageAndNonBlockFlushWithRetry(bool& done, int tries, int sleepMilliseconds);
  // 0 when finalised or not started; -1 when the form was given up (its
  // output failed in its middle, or its session went before its end);
  // else the stream's Flush.
  int FlushCurrentData();
  int NonBlockFlushCurrentData(bool& done, int* error);

  // Marks the form started (its start element is on the stream).
  void SetStarted() { started = true; }
  bool IsStarted() const { return started; }

protected:
  // Checks, encodes (compressing when asked) and writes one element.
  virtual int write_element_from_data(unsigned int name, void* data, unsigned long long length, unsigned int type,
                                      unsigned int flags, CONN_DATA_OWNERSHIP ownership);
  virtual int InternalFlush();
  virtual int InternalFlushNonBlocked(bool& done, int* error);
  // The end element, once, for a started form that is not finalised.
  int WriteEndMessage();

  Conn_Session* session;
  Conn_oStream* out;
  bool started;
  bool endSent;
  char endianity;
  bool finalised;
  unsigned int snifferMessage;
  bool autoFlush;

private:
  void sniff(int content, const void* data, unsigned long long length, unsigned int name, unsigned int type,
             unsigned int flags, int result);
  static bool would_block(int error) {
    return error == kWouldBlockWinsock || error == kWouldBlockPosix || error == kWouldBlockSsl;
  }

  bool registered;   // SetWriter(this) succeeded; only then is SetWriter(null) ours to call
  // Detailed logging (level 5 and above) was on when the form started:
  // only then are the per-element traces formatted.
  bool detailLog;
  // The capture switch, read when the form starts, as the reader does.
  bool sniffing;
  bool traced;   // detailLog || sniffing
  // write_element_from_data is this class's own (decided on the first
  // write; -1 not yet): only then do the typed writes call the element
  // path directly instead of through the virtual.
  signed char directWrite;
  // The output's kind when it hands out room to encode into in place
  // (reserve/commit): a plain memory output or a buffered socket or TLS
  // stream of exactly that type; else every piece goes through Write.
  enum : unsigned char { kRoomNone, kRoomMemory, kRoomSocket, kRoomSsl };
  unsigned char roomKind;
  // The stream roomKind was decided for (a subclass may replace `out`).
  Conn_oStream* roomOut;
  // The common case, derived in derive_room() from the state above whenever
  // that state changes: roomOut when it is a plain memory output, this
  // class's own element path writes (directWrite > 0), the writer is not
  // finalised, neither traces nor captures, and the order is the host's
  // little-endian one; null otherwise. The element path tests it with one
  // load and then only needs the room compare; when null, it checks each
  // condition itself. A subclass (which may change the stream, the order or
  // `finalised` itself) never has it.
  Conn_oMemoryStream* inlineRoom;
  // The same for a buffered socket or TLS output: the room at the end of
  // its last pool buffer or in its spare one, under the same conditions
  // (the stream keeps it up to date; it is empty while there is none). Tested where inlineRoom
  // is null, so that the memory path pays nothing for it.
  Conn_PoolRoom* poolRoom;

  Conn_oMemoryStream* room_now() const;
  bool pool_now() const;
  Conn_PoolRoom* pool_room() const;
  static bool has_pool_room(const Conn_PoolRoom* r, size_t n);
  static bool fits_pool_room(const Conn_PoolRoom* r, const void* data, unsigned long long length, unsigned int flags);
  int pool_item(Conn_PoolRoom* r, unsigned int name, unsigned int type, unsigned int flags, const void* data,
                unsigned long long length);
  int put_in_pool(Conn_PoolRoom* r, unsigned int name, uint32_t typeFlags, const void* bytes, size_t n);
  static bool has_room(const Conn_oMemoryStream* m, size_t n);
  void derive_room();
  bool own_path();
  bool decide_own();
  // Room for `n` contiguous bytes at the end of the output, or null (the
  // bytes then go through Write); commit(n) adds them to the output.
  unsigned char* reserve(size_t n);
  int commit(size_t n);
  // The one element path: checks, then the small path or a large or
  // compressed payload. Releases a block handed over unless passed on.
  // `m` is inlineRoom (or room_now() where that is not kept).
  int element(unsigned int name, void* data, unsigned long long length, unsigned int type, unsigned int flags,
              CONN_DATA_OWNERSHIP ownership, Conn_oMemoryStream* m);
  class HandedBlock;
  // Type in the low 32 bits of `typeFlags`, flags above.
  int element_owned(unsigned int name, void* data, unsigned long long length, uint64_t typeFlags,
                    Conn_oMemoryStream* m);
  int element_body(unsigned int name, void* data, unsigned long long length, unsigned int type, unsigned int flags,
                   CONN_DATA_OWNERSHIP ownership, HandedBlock* held, Conn_oMemoryStream* m);
  // element_body past its small path into the output's room: element_rest,
  // out of line for a block not handed over (type in the low 32 bits of
  // `typeOwnership`, the ownership above).
  int element_slow(unsigned int name, void* data, unsigned long long length, uint64_t typeOwnership,
                   unsigned int flags);
  template <class Buffered>
  int put_pooled(Buffered* s, unsigned int name, uint32_t typeFlags, unsigned long long length, const void* bytes,
                 size_t n);
  int element_rest(unsigned int name, void* data, unsigned long long length, unsigned int type, unsigned int flags,
                   CONN_DATA_OWNERSHIP ownership, HandedBlock* held);
  int refuse(unsigned int name, unsigned int type, int reason, unsigned long long length);
  // The output failed under a started form: `rc`, after the form is given up.
  int lost(int rc);
  // A form given up by lost(): finalised while still the session's writer.
  bool given_up() const { return finalised && registered && started && !endSent; }
  // The element header (12 bytes, or 20 for a length of 0xFFFFFFFF or
  // more) announcing `length`, with the type in the low and the flags in
  // the high 16 bits of `typeFlags`, followed by the `n` <= kSmallPayload
  // bytes at `bytes`, as one piece of the output.
  int put_item(unsigned int name, uint32_t typeFlags, unsigned long long length, const void* bytes, size_t n);
  // Detailed logging and capture, as plain calls where the bytes go out.
  int put_traced(unsigned int name, unsigned int type, unsigned int flags, const void* data,
                 unsigned long long length);
  void trace_element(unsigned int name, unsigned int type, unsigned long long length);
  void trace_header(unsigned int name, unsigned int type, unsigned int flags, unsigned long long length);
  int put_large(unsigned int name, void* data, unsigned long long length, unsigned int type, unsigned int flags,
                CONN_DATA_OWNERSHIP ownership);
  int put_plain(unsigned int name, void* data, unsigned long long length, unsigned int type, unsigned int flags,
                CONN_DATA_OWNERSHIP ownership, HandedBlock* held);
  int put_compressed(unsigned int name, void* data, unsigned long long length, unsigned int type, unsigned int flags,
                     CONN_DATA_OWNERSHIP ownership, HandedBlock* held);
  template <class T>
  int write_fixed(unsigned int name, unsigned int type, T value, unsigned int flags);
  template <class T>
  int write_fixed_first(unsigned int name, unsigned int type, T value, unsigned int flags);
  template <class T>
  int write_fixed_own(unsigned int name, unsigned int type, T value, unsigned int flags, char e, Conn_oMemoryStream* m);
  template <class T>
  int write_fixed_pool(unsigned int name, unsigned int type, T value, unsigned int flags, Conn_PoolRoom* r);
  int write_fixed_virtual(unsigned int name, unsigned int type, unsigned long long value, unsigned int size,
                          unsigned int flags);
  int write_string(unsigned int name, const char* text, unsigned long long length, CONN_DATA_OWNERSHIP ownership,
                   unsigned int flags);
  int write_string_first(unsigned int name, const char* text, unsigned long long length,
                         CONN_DATA_OWNERSHIP ownership, unsigned int flags);
  static constexpr unsigned long long kSmallPayload = 244;
};

#endif
