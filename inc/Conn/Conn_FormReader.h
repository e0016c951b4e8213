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

namespace conn_handle_stream {
struct ReadAhead;
}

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
  void SetGotStartMessage() { gotStart = true; }
  Conn_Session* GetConnSession() { return session; }
  // The form's tree: what was kept of the current form; the reader keeps
  // using it, for this form and the next.
  Conn_FormContainer* GetFormContainer();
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

  // The form's tree: everything read and kept.
  Conn_FormContainer container;
  // The section requests are answered within: the root after a reset.
  Conn_FormSection* currentSection;
  Conn_Session* session;
  Conn_iStream* in;
  int peerEndianity;
  long peerHeaderLength;
  bool gotStart;
  bool gotEnd;
  bool finalised;

private:
  // Zero exactly when window.typed is set. It follows the three flags
  // above, so that the typed reads' common case tests all four with one
  // load and compare (in_typed_form).
  unsigned char typedOff;

protected:
  int elementsRead;
  unsigned int snifferMessage;

private:
  // Where the reader stands, derived afresh at every entry point from
  // gotStart, gotEnd and finalised (which subclasses may set) and the
  // failure recorded by fail(): gotEnd means only that the end element
  // was read.
  enum Phase {
    PHASE_BEFORE,      // no form started: the next item must be a start
    PHASE_IN_FORM,     // items are read on demand
    PHASE_ENDED,       // the end element was read: answers come from the tree
    PHASE_STOPPED,     // an element was refused, the stream is in step: the rest is only consumed
    PHASE_LOST,        // the stream failed or went out of step: nothing more is read
    PHASE_FINALISED    // disconnected or never connected
  };
  Phase phase() const;
  // The one failure routine: sets the session's error to `e` and, for
  // PHASE_STOPPED and PHASE_LOST, records it as the reader's new phase
  // (the first cause is kept). Always -1.
  int fail(Conn_Error e, Phase to);
  // The answer of a read that the phase does not allow: -1.
  int refuse_read(Phase p);

  // The input as a window of bytes: a plain memory input hands out its
  // bytes in place, and so does a socket or TLS stream from the bytes it
  // has read ahead (the stream keeps them, never the reader); any other
  // stream is read exactly as far as asked.
  struct Window {
    Conn_iStream* in = nullptr;
    Conn_iMemoryStream* memory = nullptr;
    conn_handle_stream::ReadAhead* ahead = nullptr;   // the socket stream's read-ahead
    Conn_iMemoryStream* inPlace = nullptr;  // `memory` when its items may be decoded in place whole (configure_in_place)
    Conn_iMemoryStream* typed = nullptr;    // `inPlace` when the typed reads' common case applies (configure_in_place)
    bool held = false;          // the last view is in the memory input or the read-ahead, not yet consumed
    size_t piece = 0;           // at most this many bytes in place at a time (0: no limit)
    unsigned char scratch[24];
    // `n` (at most 24) contiguous bytes, valid until the next call; null
    // when the input fails (end of input, closed, reset, timed out).
    const unsigned char* view(size_t n);
    // Moves past the bytes of the last view.
    void consume(size_t n);
    // `n` payload bytes in place when the memory input (or the socket
    // stream's read-ahead) holds them all, else null (nothing consumed).
    const unsigned char* whole(unsigned long long n);
    // Copies the next `n` bytes out; 0 or -1.
    int copy(void* to, unsigned long long n);
    // Reads and drops the next `n` bytes in pieces; 0 or -1.
    int skip(unsigned long long n);
  };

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
    ITEM_BLOCK,      // malloc block of `length` bytes
    ITEM_TEXT        // a string assigned straight to the caller's RWCString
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
  // An item the window holds whole, as its header says.
  struct Whole {
    Conn_iMemoryStream* from;   // the memory input it is in, or
    conn_handle_stream::ReadAhead* ahead;   // the socket stream's read-ahead
    const unsigned char* payload;
    unsigned long long length;
    unsigned int name;
    unsigned int type;
    unsigned int flags;
  };
  // True when the next item is whole in the window and may be decoded
  // straight from it in phase `p`; nothing is consumed.
  template <unsigned int Want, bool Native>
  bool whole_item(Conn_iMemoryStream* m, Phase p, Whole& w, unsigned int name = 0);
  // The same for the bytes a socket or TLS stream has read ahead (no piece
  // limit, no traces or capture: their records follow the careful path).
  template <unsigned int Want>
  bool whole_item_ahead(Phase p, Whole& w, unsigned int name = 0);
  // whole_item over the bytes a memory input or a read-ahead holds.
  template <unsigned int Want, bool Native, class Input>
  bool whole_at(const Input* in, Phase p, Whole& w, unsigned int name);
  // Decides window.inPlace and window.typed for the form (and again once
  // the reader's kind is known).
  void configure_in_place();
  // What configure_in_place gives window.inPlace.
  Conn_iMemoryStream* in_place_input() const {
    return window.piece == 0 && peerHeaderLength == 12 ? window.memory : nullptr;
  }
  // Moves past the item whole_item gave (a memory input's), or whole_item
  // or whole_item_ahead gave.
  void took_whole(const Whole& w);
  void took_whole_any(const Whole& w);
  // The capture records and traces of an item taken whole (`data`: its payload as captured).
  void trace_whole(const Whole& w, const void* data);
  // True when the item whole_item gives is the element `name` a typed read
  // of this class's own wants.
  template <unsigned int Want>
  bool wanted_next(unsigned int name, Whole& w);
  // The same over a socket or TLS stream's read-ahead.
  template <unsigned int Want>
  bool wanted_ahead(unsigned int name, Whole& w);
  // The element header codec over the window: 0 or -1 (the stream's failure).
  int read_header(unsigned long long& length, unsigned int& name, unsigned int& type, unsigned int& flags);
  // Reads exactly one item; a wanted block lands in `buffer`, a wanted
  // string whole in a memory input in `text`, when given. 0 or -1.
  int read_item(Item& item, Phase p, unsigned int wanted, void* buffer, unsigned long long bufferSize,
                RWCString* text);
  // The item whole_item or whole_item_ahead gave, decoded.
  int take_whole_item(Item& item, const Whole& w, unsigned int wanted, void* buffer, unsigned long long bufferSize,
                      RWCString* text);
  // read_item past its common case (a number or a plain string whole in a
  // memory input): the same whole in a socket stream's read-ahead, else
  // read_item_careful: every other item, every refusal.
  int read_item_general(Item& item, unsigned int wanted, void* buffer, unsigned long long bufferSize,
                        RWCString* text);
  int read_item_careful(Item& item, unsigned int wanted, void* buffer, unsigned long long bufferSize,
                        RWCString* text);
  // read_item_careful's answer when a form's start could not be waited for.
  int start_lost(Item& item);
  // A form's start taken whole from a socket or TLS stream's read-ahead,
  // after a wait for it when needed; false when not taken.
  bool open_ahead();
  // Whether, in phase `p`, a form's start is waited for and taken on the
  // read-ahead path (open_ahead, read_item_general) instead of the careful one.
  bool start_ahead(Phase p) const;
  // The item readers, one per kind of payload; `from` is an inflated
  // payload, or null for the stream. 0 or -1.
  int read_number(Item& item, unsigned long long length, const unsigned char* from);
  int read_string_item(Item& item, unsigned long long length, const unsigned char* from, RWCString* text);
  int read_wide_item(Item& item, unsigned long long length, const unsigned char* from);
  int read_block_item(Item& item, unsigned long long length, const unsigned char* from, void* buffer,
                      unsigned long long bufferSize);
  // A payload block of `length` + `extra` bytes (chunked growth for long
  // ones, so memory follows the bytes that arrive); null on failure.
  void* read_payload_block(unsigned long long length, size_t extra, const unsigned char* from);
  // The element read_next_element builds from `item` (null for ITEM_NONE).
  static Conn_Element* make_element(const Item& item);
  // Releases what a taken item holds.
  static void release_item(Item& item);
  // The one lookup: the next element of `name` in the current section,
  // from the tree or the stream, as read_element describes. With `direct`
  // the wanted item, when it comes off the stream, is handed over in it
  // (the result is then null with `status` CONN_READ_OK).
  Conn_Element* find(unsigned int name, Conn_OwnerTake take, Conn_ReadStatus& status, void* buffer,
                     unsigned long long bufferSize, Item* direct, RWCString* text);
  // The typed reads' lookup: find when read_element is this class's own,
  // else the subclass's read_element. False when nothing was found.
  bool take(unsigned int name, Conn_ReadStatus& status, Conn_Element*& element, Item& item, RWCString* text);
  // Reads and discards the rest of the form, whatever it holds: 0 when its
  // end was read, -1 when the stream failed.
  int drain_form();
  // Takes the form's end when the typed reads' common case is on and it is
  // next, whole in the window; false (nothing done) otherwise.
  bool end_in_place();

  // window.typed and typedOff together.
  void set_typed(Conn_iMemoryStream* m) {
    window.typed = m;
    typedOff = m ? 0 : 1;
  }
  // gotStart, gotEnd, finalised and typedOff as one load.
  uint32_t phase_bytes() const;
  // gotStart && !gotEnd && !finalised && window.typed, in one test.
  bool in_typed_form() const;
  // Sets those four bytes with one store.
  void store_phase_bytes(uint32_t v);

  void set_error(Conn_Error e) {
    if (session) session->SetError(e);
  }
  // The typed reads: the wanted element next in the window is taken
  // straight from it, anything else goes through take (the *_general).
  // `Want`: the element type taken in place (any basic one the careful way).
  template <unsigned int Want>
  bool take_basic(unsigned int name, unsigned long long& value);
  template <unsigned int Want>
  Conn_ReadStatus read_basic(unsigned int name, unsigned long long& value);
  // Past take_basic: the wanted element whole in a socket or TLS stream's
  // read-ahead (wanted_ahead), else read_basic_general.
  template <unsigned int Want>
  Conn_ReadStatus read_basic_slow(unsigned int name, unsigned long long& value);
  // Decides the reader's kind and reads a form's start whole in the
  // window, as find would; true when the typed reads' common case may now apply.
  bool open_in_place();
  bool take_string(unsigned int name, char** text, unsigned int* length);
  bool take_text(unsigned int name, RWCString& text);
  int read_string_int(unsigned int name, char** text, unsigned int* length);
  int read_text_int(unsigned int name, RWCString& text);
  int read_char_general(unsigned int name, char& value);
  int read_u32_general(unsigned int name, unsigned int& value);
  int read_int64_general(unsigned int name, unsigned long long& value);
  Conn_ReadStatus read_basic_general(unsigned int name, unsigned long long& value);
  Conn_ReadStatus read_string(unsigned int name, char** text, unsigned int* length);
  Conn_ReadStatus read_string_general(unsigned int name, char** text, unsigned int* length);
  // Into the caller's string, which keeps its storage; unchanged on failure.
  Conn_ReadStatus read_text(unsigned int name, RWCString& text);
  Conn_ReadStatus read_text_general(unsigned int name, RWCString& text);
  Conn_ReadStatus read_wide(unsigned int name, wchar_t** text, unsigned int* units);
  void sniff_data(const void* data, unsigned long long length, unsigned int name, unsigned int type,
                  unsigned int flags, int result);
  void refresh_log_flags();

  Window window;
  bool registered;   // SetReader(this) succeeded
  bool broken;       // the stream position is unknown: no further stream reads
  Conn_Error brokenError;   // what every later read of a broken reader reports
  Conn_Error stopError;     // not CONN_ERR_NONE once an element stopped the form
  bool halted;       // broken, or the form stopped: what fail() recorded, in one place
  bool draining;     // consuming the rest of a stopped form: refusals skip on
  bool sniffing;     // capture on for the current form
  bool detailLog;    // level 5 and above on for the current form: per-element traces
  bool traced;       // sniffing or detailLog
  // open_ahead's wait for a form's start failed: the lookup of the read
  // that called it answers with start_lost, as the careful path would have
  // failed, without a second wait.
  bool startWaitFailed;
  // read_element is this class's own (decided on the first typed read;
  // -1 not yet): only then may typed reads take items without elements.
  signed char directTake;
  // GetFormContainer handed the tree out: a caller may fill it or hold it
  // across forms, so the reader always looks at it.
  bool treeShared;
  // Nothing was stored into the tree since it was last emptied (or made),
  // and it was never handed out: it holds nothing, no section is open, and
  // currentSection is the root, unless a subclass changed them itself.
  bool treeUntouched;
  // treeUntouched for a reader of this library's own kind, where no
  // subclass can change the tree or currentSection: a form read in order
  // looks nothing up and has nothing to empty.
  bool keptNothing;
  void check_kept_nothing() { keptNothing = directTake > 0 && treeUntouched; }
  // The tree, for a store into it.
  Conn_FormContainer& tree() {
    treeUntouched = keptNothing = false;
    return container;
  }
  // currentSection is the section the wire is filling (stored items land in it).
  bool at_filling() const { return keptNothing || currentSection == container.GetFillingSection(); }
  // No section is open on the wire (the form's end may come).
  bool filling_root() const { return keptNothing || container.GetFillingSection() == &container; }
};

#endif
