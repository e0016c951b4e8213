#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "Bsl/Bsl_Threading.h"

namespace {

using namespace std::chrono_literals;

// Generous: only a deadlock comes near it.
const auto kLimit = 30s;

// Runs `fn` on its own thread. A thread that finished is joined; one that
// is stuck (the fault under test) is detached so the test can report it,
// which is why the lock is shared with the thread rather than borrowed.
class Worker {
public:
  explicit Worker(std::function<int()> fn) {
    auto promise = std::make_shared<std::promise<int>>();
    result_ = promise->get_future();
    thread_ = std::thread([promise, fn] { promise->set_value(fn()); });
  }
  ~Worker() {
    if (!thread_.joinable()) return;
    if (result_.valid() && result_.wait_for(kLimit) == std::future_status::ready) thread_.join();
    else thread_.detach();
  }
  // True when the work ended within the limit; its result in `value`.
  bool finish(int& value) {
    if (result_.wait_for(kLimit) != std::future_status::ready) return false;
    value = result_.get();
    thread_.join();
    return true;
  }
  bool done_yet() { return result_.wait_for(0s) == std::future_status::ready; }

private:
  std::future<int> result_;
  std::thread thread_;
};

// A one-shot signal between threads.
struct Gate {
  std::promise<void> p;
  std::shared_future<void> f = p.get_future().share();
  void open() { p.set_value(); }
  bool wait() const { return f.wait_for(kLimit) == std::future_status::ready; }
};

using Lock = std::shared_ptr<RecursiveReadersWritersLock>;
Lock make_lock() { return std::make_shared<RecursiveReadersWritersLock>(); }

TEST(BslReadersWritersLock, ReadLockIsReentrant) {
  Lock lock = make_lock();
  Worker w([lock] {
    int rc = 0;
    for (int i = 0; i < 3; ++i) rc |= lock->ReadLock();
    for (int i = 0; i < 3; ++i) rc |= lock->ReadRelease();
    return rc == 0 && lock->ReadRelease() == -1 ? 0 : 1;  // one release too many
  });
  int value = -1;
  ASSERT_TRUE(w.finish(value)) << "re-entrant read deadlocked";
  EXPECT_EQ(0, value);
}

TEST(BslReadersWritersLock, WriterMayLockAgainAndRead) {
  Lock lock = make_lock();
  Worker w([lock] {
    if (lock->WriteLock() || lock->WriteLock()) return 1;
    if (lock->ReadLock() || lock->ReadLock()) return 2;
    if (lock->ReadRelease() || lock->ReadRelease()) return 3;
    if (lock->WriteRelease() || lock->WriteRelease()) return 4;
    if (lock->WriteRelease() != -1) return 5;
    return 0;
  });
  int value = -1;
  ASSERT_TRUE(w.finish(value)) << "write re-entry or read by the writer deadlocked";
  EXPECT_EQ(0, value);

  // The lock is free again for another thread's writer.
  Worker other([lock] { return lock->WriteLock() == 0 && lock->WriteRelease() == 0 ? 0 : 1; });
  ASSERT_TRUE(other.finish(value));
  EXPECT_EQ(0, value);
}

TEST(BslReadersWritersLock, WriterReleasingWriteFirstKeepsItsRead) {
  Lock lock = make_lock();
  Gate released, checked;
  Worker holder([lock, &released, &checked] {
    if (lock->WriteLock() || lock->ReadLock() || lock->WriteRelease()) return 1;
    released.open();
    checked.wait();
    return lock->ReadRelease();
  });
  ASSERT_TRUE(released.wait());
  // Still a reader, so other readers enter.
  Worker reader([lock] { return lock->ReadLock() == 0 && lock->ReadRelease() == 0 ? 0 : 1; });
  int value = -1;
  ASSERT_TRUE(reader.finish(value));
  EXPECT_EQ(0, value);
  checked.open();
  ASSERT_TRUE(holder.finish(value));
  EXPECT_EQ(0, value);
}

TEST(BslReadersWritersLock, ReadHolderAskingToWriteIsRefusedAtOnce) {
  Lock lock = make_lock();
  Worker w([lock] {
    if (lock->ReadLock() || lock->ReadLock()) return 1;
    if (lock->WriteLock() != -1) return 2;  // would deadlock if it waited
    if (lock->ReadRelease()) return 3;
    if (lock->WriteLock() != -1) return 4;  // still one read held
    if (lock->ReadRelease()) return 5;
    if (lock->WriteLock() != 0) return 6;   // all reads gone: granted
    return lock->WriteRelease() == 0 ? 0 : 7;
  });
  int value = -1;
  ASSERT_TRUE(w.finish(value)) << "the read holder's WriteLock waited";
  EXPECT_EQ(0, value);
}

TEST(BslReadersWritersLock, TwoReadersAskingToWriteDoNotDeadlock) {
  Lock lock = make_lock();
  Gate bothRead;
  std::atomic<int> reading{0};
  auto upgrader = [lock, &reading, &bothRead] {
    if (lock->ReadLock()) return 1;
    if (++reading == 2) bothRead.open();
    bothRead.wait();
    int rc = lock->WriteLock();
    lock->ReadRelease();
    return rc;
  };
  Worker a(upgrader), b(upgrader);
  int va = 0, vb = 0;
  ASSERT_TRUE(a.finish(va));
  ASSERT_TRUE(b.finish(vb));
  EXPECT_EQ(-1, va);
  EXPECT_EQ(-1, vb);
}

TEST(BslReadersWritersLock, ReleaseByAThreadThatDoesNotHoldFails) {
  Lock lock = make_lock();
  EXPECT_EQ(-1, lock->ReadRelease());
  EXPECT_EQ(-1, lock->WriteRelease());

  Gate holding, checked;
  Worker reader([lock, &holding, &checked] {
    if (lock->ReadLock()) return 1;
    holding.open();
    checked.wait();
    return lock->ReadRelease();
  });
  ASSERT_TRUE(holding.wait());
  EXPECT_EQ(-1, lock->ReadRelease());   // another thread's read
  EXPECT_EQ(-1, lock->WriteRelease());
  checked.open();
  int value = -1;
  ASSERT_TRUE(reader.finish(value));
  EXPECT_EQ(0, value);

  Gate writing, checked2;
  Worker writer([lock, &writing, &checked2] {
    if (lock->WriteLock()) return 1;
    writing.open();
    checked2.wait();
    return lock->WriteRelease();
  });
  ASSERT_TRUE(writing.wait());
  EXPECT_EQ(-1, lock->WriteRelease());  // another thread's write
  EXPECT_EQ(-1, lock->ReadRelease());
  checked2.open();
  ASSERT_TRUE(writer.finish(value));
  EXPECT_EQ(0, value);
}

TEST(BslReadersWritersLock, WriterExcludesReadersUntilReleased) {
  Lock lock = make_lock();
  ASSERT_EQ(0, lock->WriteLock());
  std::atomic<bool> inside{false};
  Worker reader([lock, &inside] {
    if (lock->ReadLock()) return 1;
    inside = true;
    return lock->ReadRelease();
  });
  // A pause gives a faulty lock the chance to let the reader in.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(inside.load());
  EXPECT_FALSE(reader.done_yet());
  ASSERT_EQ(0, lock->WriteRelease());
  int value = -1;
  ASSERT_TRUE(reader.finish(value));
  EXPECT_EQ(0, value);
  EXPECT_TRUE(inside.load());
}

TEST(BslReadersWritersLock, ReaderExcludesWritersAndReentersWhileOneWaits) {
  Lock lock = make_lock();
  Gate holding, reenter;
  Worker reader([lock, &holding, &reenter] {
    if (lock->ReadLock()) return 1;
    holding.open();
    reenter.wait();
    // A writer is (most likely) waiting now; the holder's own re-entry must
    // not queue behind it, or both would wait for ever.
    if (lock->ReadLock()) return 2;
    if (lock->ReadRelease()) return 3;
    return lock->ReadRelease();
  });
  ASSERT_TRUE(holding.wait());
  std::atomic<bool> wrote{false};
  Worker writer([lock, &wrote] {
    if (lock->WriteLock()) return 1;
    wrote = true;
    return lock->WriteRelease();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(wrote.load());
  reenter.open();
  int value = -1;
  ASSERT_TRUE(reader.finish(value)) << "re-entrant read behind a waiting writer deadlocked";
  EXPECT_EQ(0, value);
  ASSERT_TRUE(writer.finish(value));
  EXPECT_EQ(0, value);
  EXPECT_TRUE(wrote.load());
}

// Many threads: readers (some nesting reads) and writers (some reading or
// re-locking inside); no reader ever sees a writer inside, no two writers
// meet, and everyone finishes.
TEST(BslReadersWritersLock, ReadersAndWritersNeverOverlapUnderLoad) {
  Lock lock = make_lock();
  auto readers = std::make_shared<std::atomic<int>>(0);
  auto writers = std::make_shared<std::atomic<int>>(0);
  auto faults = std::make_shared<std::atomic<int>>(0);
  const int kRounds = 2000;
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back(new Worker([=] {
      for (int i = 0; i < kRounds; ++i) {
        if (lock->ReadLock()) return 1;
        ++*readers;
        if (*writers != 0) ++*faults;
        if (i % 3 == 0) {
          if (lock->ReadLock()) return 1;
          if (*writers != 0) ++*faults;
          lock->ReadRelease();
        }
        --*readers;
        if (lock->ReadRelease()) return 2;
      }
      return 0;
    }));
  }
  for (int t = 0; t < 2; ++t) {
    workers.emplace_back(new Worker([=] {
      for (int i = 0; i < kRounds; ++i) {
        if (lock->WriteLock()) return 1;
        if (++*writers != 1 || *readers != 0) ++*faults;
        if (i % 2 == 0) {
          if (lock->ReadLock() || lock->WriteLock()) return 1;
          if (*writers != 1 || *readers != 0) ++*faults;
          lock->WriteRelease();
          lock->ReadRelease();
        }
        --*writers;
        if (lock->WriteRelease()) return 2;
      }
      return 0;
    }));
  }
  for (auto& w : workers) {
    int value = -1;
    ASSERT_TRUE(w->finish(value)) << "a thread did not finish";
    EXPECT_EQ(0, value);
  }
  EXPECT_EQ(0, faults->load());
}

TEST(BslMutex, RecursiveLockAndGuardRelease) {
  auto m = std::make_shared<Mutex>();
  {
    ThreadAPI_LockGuard outer(*m);
    ThreadAPI_LockGuard inner(*m);  // the holder may lock again
    Worker other([m] { return m->TryLock() ? 1 : 0; });
    int value = -1;
    ASSERT_TRUE(other.finish(value));
    EXPECT_EQ(0, value) << "another thread got a held mutex";
  }
  // Both guards released it.
  Worker other([m] {
    if (!m->TryLock()) return 1;
    m->Unlock();
    return 0;
  });
  int value = -1;
  ASSERT_TRUE(other.finish(value));
  EXPECT_EQ(0, value);

  // An adopting guard releases a lock taken by hand.
  m->Lock();
  { ThreadAPI_LockGuard adopt(*m, false); }
  Worker after([m] {
    if (!m->TryLock()) return 1;
    m->Unlock();
    return 0;
  });
  ASSERT_TRUE(after.finish(value));
  EXPECT_EQ(0, value);
}

}  // namespace
