// Logging inside the library: every message goes through the process-wide
// log file under the library's module code. Each source defines CONN_SRC,
// its path from the top of the tree without extension, before including.
#ifndef CONN_LOG_INTERNAL_H
#define CONN_LOG_INTERNAL_H

#include "Bsl/Bsl_LogFile.h"

#define CONN_MODULE 554

#define CONN_LOG(level, function, ...) BSL_LOG(CONN_SRC, function, level, CONN_MODULE, __VA_ARGS__)
#define CONN_LOG_M(module, level, function, ...) BSL_LOG(CONN_SRC, function, level, module, __VA_ARGS__)
// True when a message of `level` would be written: guards costly arguments.
#define CONN_LOG_ON(level) (Bsl_LogFile::Instance().IsLevelOn(CONN_MODULE, (level)))

namespace conn_log {
// Sends ACE's own log lines (ACE_Log_Msg) to this log instead of standard
// error, unless the application configured ACE's logging itself. Done
// once, when the library is loaded (src/Conn/Conn_AceLog.cpp).
void route_ace_log();
}  // namespace conn_log

#endif
