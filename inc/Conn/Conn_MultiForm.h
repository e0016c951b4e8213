// A form over a multi-socket connection: the output form writes to the
// socket its strategy picks (Conn_MultiAppWriter), the input form reads
// one socket like any form.
#ifndef CONN_MULTIFORM_H
#define CONN_MULTIFORM_H

#include <vector>

#include "Conn/Conn_Form.h"
#include "Conn/Conn_MultiAppWriter.h"

namespace Conn {

class Conn_MultiForm : public Conn_Form {
public:
  // Output: a multi writer; the stream argument only selects this constructor.
  Conn_MultiForm(Conn_Session* main, const std::vector<Conn_Session*>& parts, Conn_oHandleStream* out,
                 const char* commandId, Conn_RequestStrategy* strategy, int& status);
  // Input: a multi reader over `session`; the stream and text are not used.
  Conn_MultiForm(Conn_Session* session, Conn_iHandleStream* in, const char* commandId, Conn_RequestStrategy* strategy,
                 int& status);
  ~Conn_MultiForm() override {}

  Conn_MultiAppWriter* GetMultiWriter() { return static_cast<Conn_MultiAppWriter*>(writer); }

private:
  Conn_RequestStrategy* strategy;
};

}  // namespace Conn

#endif
