// Threading primitives: Mutex, the scoped ThreadAPI_LockGuard and a
// re-entrant readers-writers lock.
#ifndef BSL_THREADING_H
#define BSL_THREADING_H

#include <condition_variable>
#include <mutex>
#include <thread>

class Mutex_Base {
public:
  virtual ~Mutex_Base() = default;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
};

// Recursive mutex: the holding thread may lock it again.
class Mutex : public Mutex_Base {
public:
  void Lock() override { m_.lock(); }
  void Unlock() override { m_.unlock(); }
  bool TryLock() { return m_.try_lock(); }

private:
  std::recursive_mutex m_;
};

// Holds `mutex` for the guard's scope. With `lock` false the guard adopts
// a lock the caller already holds and only releases it.
class ThreadAPI_LockGuard {
public:
  explicit ThreadAPI_LockGuard(Mutex_Base& mutex, bool lock = true) : m_(mutex) { if (lock) m_.Lock(); }
  ~ThreadAPI_LockGuard() { m_.Unlock(); }
  ThreadAPI_LockGuard(const ThreadAPI_LockGuard&) = delete;
  ThreadAPI_LockGuard& operator=(const ThreadAPI_LockGuard&) = delete;

private:
  Mutex_Base& m_;
};

// Readers-writers lock, re-entrant for the holding thread:
// - a thread may take the read lock any number of times while it holds a
//   read or the write lock;
// - the write holder may take the write lock again;
// - a thread that holds only read locks and asks for the write lock is
//   refused at once (WriteLock returns -1): upgrading in place would
//   deadlock as soon as two readers tried it, so the caller must release
//   its read locks first.
// Writers are preferred: new readers wait while a writer waits.
// Every Lock returns 0 on success, -1 on refusal; every Release returns 0,
// or -1 when the calling thread does not hold that lock.
class RecursiveReadersWritersLock {
public:
  int ReadLock();
  int ReadRelease();
  int WriteLock();
  int WriteRelease();

private:
  int& my_reads();

  std::mutex m_;
  std::condition_variable cv_;
  int readers_ = 0;            // read holds of all threads
  int writeDepth_ = 0;         // write holds of the writer
  int waitingWriters_ = 0;
  std::thread::id writer_;
};

#endif
