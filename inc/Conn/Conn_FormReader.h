// Form reader: random access by element number to the forms (layout in
// Conn_FormWriter.h) arriving on a session's input stream.
//
// Reading is lazy: a request reads from the stream only until the wanted
// element arrives; everything read on the way is kept in the form's section
// tree (Conn_FormContainer), so a later request for it is answered from
// memory. Requests are answered within the current section; ReadSection
// enters a sub-section, ExitSection leaves it. One reader reads one form
// after the other; ResetReader skips the rest of the current form.
//
// Bounds on what a peer can make the reader do: every payload length is
// checked (Conn_Limits::CheckReadLength: the process-wide maximum element
// length and what the host can address) before anything is allocated;
// large payloads are received in growing chunks, so memory follows the
// bytes that actually arrive; a compressed payload must inflate to exactly
// its announced length; sections nest at most
// Conn_FormSection::kMaxSectionDepth deep. Every failure returns -1 (or
// null with CONN_READ_ERROR) and sets the session's Conn_Error.
//
// A form is complete only when its end element was read. After a stream
// failure (cut short, closed, reset, timed out, or a payload refused for
// its length before it was read) the position in the stream is unknown:
// elements already in the tree may still be returned, but everything that
// needs the stream, deciding that an element is missing included, fails
// with the stream's error every time, and no further form is read. An
// element refused for its type or length (its payload skipped, so the
// stream is still in step) stops the form: every later read of that form
// fails with that error, ReadFormToEnd consumes the rest of the form and
// fails, and the session's next form reads normally. Unknown numbers and
// types are read as blocks; types 20 and 21 are skipped.
#ifndef CONN_FORMREADER_H
#define CONN_FORMREADER_H

#include <cwchar>

#include "Bsl/Bsl_RWTypes.h"
#include "Conn/Conn_FormContainer.h"
#include "Conn/Conn_Session.h"

enum Conn_ReadStatus {
  CONN_READ_OK = 0,          // the element was found
  CONN_READ_NOT_FOUND = 1,   // the element is not in the current section of this form
  CONN_READ_ERROR = -1       // reading failed; the cause is in the session's Conn_Error
};

class Conn_iMemoryStream;

class Conn_FormReader {
public:
  // Prepares the session (BeforeSetReader) and registers (SetReader).
  // `status` non-zero: the reader is finalised and not registered.
  Conn_FormReader(Conn_Session* session, int& status);
  // OnDisconnect(); the tree is destroyed with everything it holds.
  virtual ~Conn_FormReader();
  Conn_FormReader(const Conn_FormReader&) = delete;
  Conn_FormReader& operator=(const Conn_FormReader&) = delete;

  // Reads a started form to its end (unless the session saw end of file),
  // unregisters and finalises. Idempotent.
  void OnDisconnect();
  // For a session that goes away before its reader: ends the reader
  // (OnDisconnect) and lets go of the session and its streams, so that
  // nothing later touches them (reads fail, GetConnSession is null).
  void ForgetSession();
  // Skips the rest of the current form and prepares for the next one.
  void ResetReader() { reset(true); }
  // For a caller that consumed the start element itself.
  void SetGotStartMessage() {
    gotStart = true;
    regate();
  }
  Conn_Session* GetConnSession() { return session; }
  Conn_FormContainer* GetFormContainer() { return &container; }
  void SetTimeOut(long seconds, long microseconds);
  void UnsetTimeOut();
  bool IsFinalised() const { return finalised; }
  bool IsGotEnd() const { return gotEnd; }
  bool IsGotStart() const { return gotStart; }
  int GetElementsRead() const { return elementsRead; }

  // Typed reads: the next element of `name` in the current section. 0 on
  // success; -1 with CONN_ERR_NOT_FOUND when it is not there, or with the
  // cause of the failure. Numeric reads take a basic element's value at
  // their width; an element of another kind fails with CONN_ERR_TYPE_MISMATCH.
  int ReadCharValue(unsigned int name, char& value);
  int ReadBoolValue(unsigned int name, bool& value);
  int ReadIntValue(unsigned int name, int& value);
  int ReadLongValue(unsigned int name, long& value);
  int ReadU32Value(unsigned int name, unsigned int& value);
  int ReadInt64Value(unsigned int name, unsigned long long& value);
  // A NUL-terminated malloc string the caller frees; `length` (optional)
  // receives its byte count without the NUL.
  int ReadStringValue(unsigned int name, char** text, unsigned int* length);
  int ReadStringValue(unsigned int name, RWCString& text);
  // A new zero-terminated wchar_t string (malloc) the caller frees;
  // `units` (optional) receives its character count.
  int ReadWideStringValue(unsigned int name, wchar_t** text, unsigned int* units);
  // The payload as a malloc block the caller frees (null for an empty one).
  int ReadBinaryValue(unsigned int name, void** data, unsigned long long& length);
  // The payload into the caller's buffer, which is never released; a payload
  // longer than `bufferSize` fails with CONN_ERR_BUFFER_TOO_SMALL (the
  // payload is skipped, the reader stays usable).
  int ReadBinaryValueIntoBuff(unsigned int name, void* buffer, unsigned long long& length,
                              unsigned long long bufferSize);

  // Reads with a default: a missing element (and only a missing one) gives
  // the default and 0; CONN_ERR_NONE is restored except where noted.
  int ReadCharValueWithDefault(unsigned int name, char& value, char defaultValue);
  int ReadInt64ValueWithDefault(unsigned int name, unsigned long long& value, unsigned long long defaultValue);
  int ReadU32ValueWithDefault(unsigned int name, unsigned int& value, unsigned int defaultValue);
  int ReadIntValueWithDefault(unsigned int name, int& value, int defaultValue);
  int ReadLongValueWithDefault(unsigned int name, long& value, long defaultValue);
  // Stores the default first; a missing element returns -1 and leaves
  // CONN_ERR_NOT_FOUND (the value keeps the default).
  int ReadBoolValueWithDefault(unsigned int name, bool& value, bool defaultValue);
  int ReadStringValueWithDefault(unsigned int name, RWCString& text, char const* defaultValue);
  // The default as a new malloc copy; CONN_ERR_NOT_FOUND stays set.
  int ReadStringValueWithDefault(unsigned int name, char** text, char const* defaultValue, unsigned int* length);
  int ReadWideStringValueWithDefault(unsigned int name, wchar_t** text, wchar_t const* defaultValue,
                                     unsigned int* units);

  // Enters the next not yet entered sub-section `section` of the current section.
  int ReadSection(unsigned int section);
  // Reads to the end of the current section and returns to its parent.
  int ExitSection();
  // Reads every remaining element of the form into the tree: 0 only when
  // the end element was read and nothing was refused (a stopped form's
  // rest is consumed and -1 returned).
  int ReadAllFormToContainer();
  int ReadFormToEnd() { return ReadAllFormToContainer(); }
  // Reads and discards the rest of the current form, refused elements
  // included; 0 at once when no form has started, -1 when the stream
  // failed or the form was stopped.
  int ConsumeForm();

protected:
  // The next element of `name` in the current section, from the tree or
  // the stream. With a caller buffer the payload lands in it.
  virtual Conn_Element* read_element(unsigned int name, Conn_OwnerTake take, Conn_ReadStatus& status, void* buffer,
                                     unsigned long long bufferSize);
  // Reads exactly one item from the stream: `element` is the element it
  // produced, or null for form and section items. 0 or -1.
  int read_next_element(Conn_Element*& element, unsigned int wanted, void* buffer, unsigned long long bufferSize);
  void reset(bool consume);
  Conn_ReadStatus internal_read_long_value(unsigned int name, unsigned int& value);

  Conn_FormContainer container;
  Conn_FormSection* currentSection;
  Conn_Session* session;
  Conn_iStream* in;
  int peerEndianity;
  long peerHeaderLength;
  bool gotStart;
  bool gotEnd;
  bool finalised;
  int elementsRead;
  unsigned int snifferMessage;

private:
  // One item as read from the stream, before it becomes an element: a
  // typed read that wants it right away takes its value or block without
  // an element being built.
  enum ItemKind {
    ITEM_NONE,       // a form or section item, or one that is dropped
    ITEM_BASIC,      // types 12, 13, 14: `value`
    ITEM_EMPTY,      // no payload, no data
    ITEM_STRING,     // malloc block of `length` bytes and a NUL
    ITEM_WIDE,       // malloc block of `length` bytes of host-order units and a zero unit
    ITEM_ASSIGNED,   // the caller's buffer holds the payload
    ITEM_BLOCK       // malloc block of `length` bytes
  };
  struct Item {
    unsigned long long length;
    unsigned long long value;
    void* data;
    unsigned int name;
    unsigned int type;
    unsigned int flags;
    ItemKind kind;
  };
  // read_next_element without the element: 0 or -1, as it.
  int read_item(Item& item, unsigned int wanted, void* buffer, unsigned long long bufferSize);
  // The common item (a number or a plain string whole in a memory input,
  // no traces or capture) decoded in one go: 1 with `item` filled, -1 when
  // refused, 0 when it is not the common case and nothing was consumed.
  int fast_item(Item& item);
  int read_item_general(Item& item, unsigned int wanted, void* buffer, unsigned long long bufferSize);
  // The element read_next_element builds from `item` (null for ITEM_NONE).
  static Conn_Element* make_element(const Item& item);
  // Releases what a taken item holds.
  static void release_item(Item& item);
  // The next element of `name` in the current section, taken by the caller
  // (read_element with CONN_OWNER_TAKE_ELEMENT): either `element`, or, when
  // it arrives from the stream while wanted, `item` (element stays null).
  // False when nothing was found; `status` as for read_element.
  bool take_element(unsigned int name, Conn_ReadStatus& status, Conn_Element*& element, Item& item);
  // `length` bytes of input: in place in a memory input, else read into
  // `scratch`. Null on failure, with the stream's code in `rc` when given.
  const unsigned char* view_input(unsigned long long length, unsigned char* scratch, int* rc = nullptr);

  void set_error(Conn_Error e) {
    if (session) session->SetError(e);
  }
  // A basic element's value, of any basic type, taken by the general path.
  Conn_ReadStatus read_basic(unsigned int name, unsigned long long& value);
  template <class T>
  bool take_fixed(unsigned int name, unsigned int type, T& value);
  int read_char_general(unsigned int name, char& value);
  int read_u32_general(unsigned int name, unsigned int& value);
  int read_int64_general(unsigned int name, unsigned long long& value);
  Conn_ReadStatus read_string(unsigned int name, char** text, unsigned int* length);
  // Without the in-place case.
  Conn_ReadStatus read_string_general(unsigned int name, char** text, unsigned int* length);
  Conn_ReadStatus read_wide(unsigned int name, wchar_t** text, unsigned int* units);
  // Payload helpers: each failure marks the stream out of step.
  int read_payload(void* into, unsigned long long length, const unsigned char* from);
  void* read_payload_block(unsigned long long length, size_t extra, const unsigned char* from);
  int skip_payload(unsigned long long length);
  void sniff_data(const void* data, unsigned long long length, unsigned int name, unsigned int type,
                  unsigned int flags, int result);

  bool registered;   // SetReader(this) succeeded
  bool broken;       // the stream position is unknown: no further stream reads
  // The error every later stream read of a broken reader reports.
  Conn_Error brokenError;
  // Not CONN_ERR_NONE once an element was refused for its type or length
  // (the stream is still in step): the form is stopped with this error,
  // its later reads fail with it and its rest is only consumed.
  Conn_Error stopError;
  bool draining;     // consuming the rest of a stopped form: refusals skip on
  bool sniffing;     // capture on for the current form
  bool detailLog;    // level 5 and above on for the current form: per-element traces
  // Typed reads may take items straight from the stream: read_element is
  // this class's own (decided on the first typed read; -1 not yet).
  signed char directTake;
  // The input when it is a plain memory stream, read in place; else null.
  Conn_iMemoryStream* memoryIn;
  // memoryIn while the common item may be decoded in place: this library's
  // own reader (directTake), a started, unbroken form, no traces or
  // capture, the usual header size. Else null.
  Conn_iMemoryStream* fastIn;
  // fastIn when, in addition, host and peer are little-endian, so that
  // typed reads may take an element straight off the input.
  Conn_iMemoryStream* fastTyped;
  // Recomputes fastIn and fastTyped: called after every change of the
  // state they depend on.
  void regate();
  void set_broken() {
    broken = true;
    fastIn = fastTyped = nullptr;
  }
  // Stops the form with `e` (the first refusal's error is kept): -1.
  int stop_form(Conn_Error e);
  // The failure of a read the stopped or broken reader cannot answer: true
  // with the session's error set to the recorded one.
  bool refuse_stopped();
  // Reads and discards the rest of the form, whatever it holds: 0 when its
  // end was read, -1 when the stream failed.
  int drain_form();
  // The next item when it is element `name` of `type`, not compressed, of
  // `fixed` bytes (0: any length within the maximum element length), whole
  // in the memory input, in the current section, which keeps no elements
  // read ahead: its header, with `length` set; nothing is consumed. Null
  // otherwise, and the general path reads (or refuses) it.
  const unsigned char* peek_typed(unsigned int name, unsigned int type, unsigned int fixed,
                                  unsigned long long& length);
  // Opens the in-place path when it waited only for the form's start (read
  // in place here when it is next) or for the reader's kind: true when it
  // was closed and now is open.
  bool open_typed();
  // Moves past the item peek_typed returned.
  void take_typed(unsigned long long length);
  // A start or end element next in the memory input, read in place: 1 when
  // it was, 0 when not (nothing consumed).
  int fast_form_item(unsigned int type);
  void refresh_log_flags();
};

#endif
