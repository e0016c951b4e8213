// The process's own open descriptors and threads, and a bounded poll, for
// tests that check what a failure or a Stop leaves behind.
#ifndef CONN_TEST_PROCESS_COUNTS_H
#define CONN_TEST_PROCESS_COUNTS_H

#include <dirent.h>

#include <chrono>
#include <functional>
#include <thread>

namespace conn_test {

// Entries of a directory, without "." and "..".
inline int count_entries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Open descriptors, less the one that reads the list.
inline int open_descriptors() { return count_entries("/proc/self/fd") - 1; }
inline int thread_count() { return count_entries("/proc/self/task"); }

// Polls `done` every 10 ms for at most `ms`; its last answer.
inline bool wait_for(const std::function<bool()>& done, int ms) {
  std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace conn_test

#endif
