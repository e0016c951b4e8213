/*
 * A readers-writer lock whose holds may nest. One mutex guards the shared counts, while a
 * per-thread map keyed by the lock's address tells how many read holds the calling thread has.
 * Waiting readers and writers share one condition variable and test their own condition again
 * after each wake.
 */
#include "Bsl/Bsl_Threading.h"

#include <map>

namespace {
// Read holds of the calling thread, per lock.
thread_local std::map<const void*, int> t_reads;
}

int& RecursiveReadersWritersLock::my_reads() { return t_reads[this]; }

int RecursiveReadersWritersLock::ReadLock() {
  std::unique_lock<std::mutex> g(m_);
  int& mine = my_reads();
  std::thread::id self = std::this_thread::get_id();
  // Re-entry (or the writer reading) never waits.
  if (mine == 0 && !(writeDepth_ > 0 && writer_ == self))
    cv_.wait(g, [&] { return writeDepth_ == 0 && waitingWriters_ == 0; });
  ++mine;
  ++readers_;
  return 0;
}

int RecursiveReadersWritersLock::ReadRelease() {
  std::lock_guard<std::mutex> g(m_);
  int& mine = my_reads();
  if (mine == 0) return -1;
  --mine;
  --readers_;
  // The reference `mine` dangles once the entry is erased, so only readers_ may be consulted
  // below.
  if (mine == 0) t_reads.erase(this);
  if (readers_ == 0) cv_.notify_all();
  return 0;
}

int RecursiveReadersWritersLock::WriteLock() {
  std::unique_lock<std::mutex> g(m_);
  std::thread::id self = std::this_thread::get_id();
  if (writeDepth_ > 0 && writer_ == self) {
    ++writeDepth_;
    return 0;
  }
  auto it = t_reads.find(this);
  if (it != t_reads.end() && it->second > 0) return -1;  // upgrade refused, see header
  // Counted while still waiting: new readers then hold back, and a steady stream of them cannot
  // starve the writer.
  ++waitingWriters_;
  cv_.wait(g, [&] { return writeDepth_ == 0 && readers_ == 0; });
  --waitingWriters_;
  writer_ = self;
  writeDepth_ = 1;
  return 0;
}

int RecursiveReadersWritersLock::WriteRelease() {
  std::lock_guard<std::mutex> g(m_);
  if (writeDepth_ == 0 || writer_ != std::this_thread::get_id()) return -1;
  if (--writeDepth_ == 0) {
    writer_ = std::thread::id();
    cv_.notify_all();
  }
  return 0;
}
