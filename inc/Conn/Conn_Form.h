// One message on a session: an output form writes the start and command
// identifier when built and the end element when destroyed; an input form
// checks the command identifier when built and skips what was not read
// when destroyed, so the next form on the session starts cleanly.
//
//   Conn_Form request(session, CONN_OUTPUT, "SYNC_REQUEST", status);
//   request.GetWriter()->WriteLongValue(...);
//   // destruction: end element, flush
//   Conn_Form reply(session, CONN_INPUT, "SYNC_RESPONSE", status);
//   reply.GetReader()->ReadStringValue(...);
//
// A form whose `status` is not 0 must not be used for reading or writing,
// but must still be destroyed.
#ifndef CONN_FORM_H
#define CONN_FORM_H

#include "Conn/Conn_App.h"

class Conn_iHandleStream;
class Conn_oHandleStream;

// Stream arguments that only select the input or the output constructor.
extern Conn_iHandleStream* const CONN_INPUT;
extern Conn_oHandleStream* const CONN_OUTPUT;

class Conn_Form {
public:
  // No reader, no writer: a base for messages that set their parts.
  Conn_Form();
  // An input form over the caller's reader (not deleted by the form).
  explicit Conn_Form(Conn_AppReader* reader);
  // Input form: the session's registered reader, or a new one the form
  // owns; `commandId` (when not null) must be the form's command. Throws
  // std::invalid_argument for a null session.
  Conn_Form(Conn_Session* session, Conn_iHandleStream* in, char const* commandId, int& status);
  // Output form: a new writer that has written the start and, when
  // `commandId` is not null, the command identifier.
  Conn_Form(Conn_Session* session, Conn_oHandleStream* out, char const* commandId, int& status);
  // Input: deletes an owned reader (which skips the rest of the form and
  // unregisters), else resets the reader. Output: deletes the writer,
  // which ends the form.
  virtual ~Conn_Form();
  Conn_Form(const Conn_Form&) = delete;
  Conn_Form& operator=(const Conn_Form&) = delete;

  Conn_AppReader* GetReader();
  Conn_AppWriter* GetWriter();
  int FlushForm();
  int FlushFormAndEndForm();
  void SetAutoFlushFlag(bool flag);

protected:
  Conn_AppReader* reader;
  Conn_AppWriter* writer;
  bool autoFlush;
  bool ownsReader;

private:
  // The reader or writer the session constructors make lives inside the
  // form instead of on the heap (a form is usually a local): `reader` or
  // `writer` then points here, and the destructor ends it in place.
  // Readers and writers that subclasses assign stay theirs (heap, deleted).
  union Own {
    Own() {}
    ~Own() {}
    Conn_AppReader reader;
    Conn_AppWriter writer;
  } own;

  template <class Part>
  void destroy(Part* part);
};

#endif
