// Logging from the library's templates and inline code, which live in
// public headers and so cannot use the library's internal log macro. Each
// message names its source as the library's log lines do
// ("src/Conn/Conn_HandleStream") and goes out under module 554.
#ifndef CONN_TEMPLATELOG_H
#define CONN_TEMPLATELOG_H

namespace conn_log {

// The source of a message: its cut file name as written at the call, and
// the line of the call, taken where the name converts to a Where (so
// every existing call `write("src/Conn/...", ...)` logs its own line).
struct Where {
  Where(const char* source_, int line_ = __builtin_LINE()) : source(source_), line(line_) {}
  const char* source;
  int line;
};

void write(Where where, int level, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// "<prefix>: <system text of error> (error)".
void write_os(Where where, int level, const char* function, int error, const char* prefix);
// Whether a message of `level` would be written.
bool on(int level);

}  // namespace conn_log

#endif
