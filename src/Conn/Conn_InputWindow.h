// The form reader decodes its input through a window: a plain memory
// input hands out its bytes in place, and so do the socket and TLS streams
// from what they have read ahead (conn_handle_stream::ReadAhead, kept by
// the stream, never by the reader); any other stream is read exactly as far
// as an item needs. No virtual is added to the public stream classes.
#ifndef CONN_INPUTWINDOW_H
#define CONN_INPUTWINDOW_H

#include <atomic>
#include <cstddef>

namespace conn_window {

// At most this many bytes of a memory input are handed out in place at a
// time (0, the default: no limit). Items longer than it are assembled from
// several pieces, as when they arrive split; for tests that decode through
// small windows. Process-wide.
void set_piece_limit(size_t bytes);
extern std::atomic<size_t> g_pieceLimit;

}  // namespace conn_window

#endif
