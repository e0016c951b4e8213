// A latch the test opens when it is done: a service handler waits for it
// at most `bound`, so that a broken client cannot hold the test run.
#ifndef CONN_TEST_LATCH_H
#define CONN_TEST_LATCH_H

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace conn_test {

class Latch {
public:
  void open() {
    std::lock_guard<std::mutex> g(m);
    opened = true;
    cv.notify_all();
  }
  void wait(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> g(m);
    cv.wait_for(g, bound, [this] { return opened; });
  }

private:
  std::mutex m;
  std::condition_variable cv;
  bool opened = false;
};

}  // namespace conn_test

#endif
