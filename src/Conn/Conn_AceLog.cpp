// ACE's own log lines ("ACE_SSL (pid|tid) error code: ...", the reactor's
// complaints) go through the library's log, with its levels and its output
// file, instead of straight to standard error.
//
// ACE_Log_Msg keeps its output flags and its backend per process: the
// bridge below becomes the backend (the CUSTOM flag) and standard error is
// switched off. An application that has set up ACE's logging itself (a
// backend of its own, or flags other than ACE's default of standard error
// alone) is left alone.
#define CONN_SRC "src/Conn/Conn_AceLog"
#include <cstring>
#include <string>

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Backend.h>
#include <ace/Log_Priority.h>
#include <ace/Log_Record.h>

#include "Conn/Conn_Log.h"

namespace {

// The library's level of an ACE priority (1 critical ... 7 trace).
int level_of(unsigned long priority) {
  switch (priority) {
    case LM_EMERGENCY:
    case LM_ALERT:
    case LM_CRITICAL: return 1;
    case LM_ERROR: return 3;
    case LM_WARNING: return 4;
    case LM_STARTUP:
    case LM_NOTICE:
    case LM_SHUTDOWN: return 5;
    case LM_INFO: return 6;
    default: return 7;   // LM_DEBUG, LM_TRACE
  }
}

class AceLogBridge : public ACE_Log_Msg_Backend {
public:
  int open(const ACE_TCHAR*) override { return 0; }
  int reset() override { return 0; }
  int close() override { return 0; }
  ssize_t log(ACE_Log_Record& record) override {
    const char* data = record.msg_data();
    if (!data) return 0;
    size_t n = std::strlen(data);
    while (n > 0 && (data[n - 1] == '\n' || data[n - 1] == '\r')) --n;
    if (n == 0) return 0;
    std::string line(data, n);
    CONN_LOG(level_of(record.type()), "ACE", "%s", line.c_str());
    return static_cast<ssize_t>(n);
  }
};

}  // namespace

namespace conn_log {

// Installs the bridge once; called while the library is loaded, before any
// thread of the application exists.
void route_ace_log() {
  static bool done = false;
  if (done) return;
  done = true;
  if (ACE_Log_Msg::msg_backend() != nullptr) return;
  ACE_Log_Msg* msg = ACE_Log_Msg::instance();
  if (!msg || msg->flags() != ACE_Log_Msg::STDERR) return;
  // Never destroyed: ACE may log while the process ends, after the
  // library's static objects are gone.
  static AceLogBridge* bridge = new AceLogBridge();
  ACE_Log_Msg::msg_backend(bridge);
  msg->set_flags(ACE_Log_Msg::CUSTOM);
  msg->clr_flags(ACE_Log_Msg::STDERR);
}

}  // namespace conn_log
