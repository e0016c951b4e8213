// Ties a form to a session through a reader for incoming data or a writer for outgoing data. The
// type of the stream argument picks the constructor, and its value is ignored. Parts the form
// makes are built inside its own storage, while a reader the session already has is borrowed and
// merely reset at the end. Apart from a null session for reading, which throws, failures come back
// in status, so callers must check it before using the form.
#define CONN_SRC "src/Conn/Conn_Form"
#include "Conn/Conn_Form.h"

#include <new>
#include <stdexcept>

#include "Conn/Conn_Log.h"

// A typed null: its pointer type selects the reading constructor, as CONN_OUTPUT selects the
// writing one.
Conn_iHandleStream* const CONN_INPUT = nullptr;
Conn_oHandleStream* const CONN_OUTPUT = nullptr;

Conn_Form::Conn_Form() : reader(nullptr), writer(nullptr), autoFlush(true), ownsReader(false) {}

// The reader stays the caller's: the destructor resets it but does not destroy it.
Conn_Form::Conn_Form(Conn_AppReader* reader_)
    : reader(reader_), writer(nullptr), autoFlush(true), ownsReader(false) {}

Conn_Form::Conn_Form(Conn_Session* session, Conn_iHandleStream* /*in*/, char const* commandId, int& status)
    : reader(nullptr), writer(nullptr), autoFlush(true), ownsReader(false) {
  if (!session) {
    CONN_LOG(3, "Conn_Form::Conn_Form",
             "Conn_Form CTOR received NULL as _conn_session pointer. This should not happen and most likely the "
             "calling app's fault.\n");
    throw std::invalid_argument(
        "Got nullptr as _conn_session, this is most likely the calling app's fault and not related to CONN.");
  }
  status = 0;
  Conn_FormReader* existing = session->GetReader();
  if (existing) {
    CONN_LOG(7, "Conn_Form::Conn_Form", "Conn_Form ctor when reader exist in session using it  \n");
    // If the cast fails, reader is null, so the destructor leaves the session's reader untouched.
    reader = dynamic_cast<Conn_AppReader*>(existing);
    if (!reader) {
      CONN_LOG(3, "Conn_Form::Conn_Form", "the session's reader reads no command identifiers\n");
      status = -1;
      return;
    }
  } else {
    reader = new (&own.reader) Conn_AppReader(session, status);
    ownsReader = true;
  }
  if (status != 0) {
    CONN_LOG(3, "Conn_Form::Conn_Form", "Conn_FormReader CTOR in Conn_Form failed\n");
  } else if (commandId) {
    status = reader->ReadAndValidateCommandId(commandId);
  }
}

Conn_Form::Conn_Form(Conn_Session* session, Conn_oHandleStream* /*out*/, char const* commandId, int& status)
    : reader(nullptr), writer(nullptr), autoFlush(true), ownsReader(false) {
  // The writer object exists even when status reports a failure, and the destructor still ends its
  // life.
  writer = new (&own.writer) Conn_AppWriter(session, status);
  if (status == 0 && commandId) {
    CONN_LOG(5, "Conn_Form::Conn_Form", "Conn_FormWriter command ID %s\n", commandId);
    status = writer->WriteCommandID(commandId);
  }
}

Conn_Form::~Conn_Form() {
  if (reader) {
    if (ownsReader) destroy(reader);
    else reader->ResetReader();
    reader = nullptr;
  }
  if (writer) {
    destroy(writer);
    writer = nullptr;
  }
}

template <class Part>
void Conn_Form::destroy(Part* part) {
  // The one this form made lives in `own`; any other is a heap object.
  if (static_cast<void*>(part) == &own.reader || static_cast<void*>(part) == &own.writer) {
    // Storage inside the form did not come from the heap, so only the destructor is run.
    part->~Part();
  } else {
    delete part;
  }
}

Conn_AppReader* Conn_Form::GetReader() {
  if (!reader) CONN_LOG(1, "Conn_Form::GetReader", "GetReader: form reader is NULL  \n");
  return reader;
}

Conn_AppWriter* Conn_Form::GetWriter() {
  if (!writer) CONN_LOG(1, "Conn_Form::GetWriter", "GetWriter: form writer is NULL  \n");
  return writer;
}

// Returns -1 when the form has no writer, as FlushFormAndEndForm does.
int Conn_Form::FlushForm() { return writer ? writer->FlushCurrentData() : -1; }

int Conn_Form::FlushFormAndEndForm() { return writer ? writer->WriteEndMessageAndFlush() : -1; }

void Conn_Form::SetAutoFlushFlag(bool flag) {
  // Kept even when there is no writer to pass it to.
  autoFlush = flag;
  if (writer) {
    writer->SetAutoFlushFlag(flag);
    CONN_LOG(7, "Conn_Form::SetAutoFlushFlag", "Auto Flush flag is set to <%s>\n", flag ? "TRUE" : "FALSE");
  }
}
