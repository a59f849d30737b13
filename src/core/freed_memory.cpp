#include "core/freed_memory.h"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <thread>

#include "core/mutex.h"

namespace quorvane {

namespace {

constexpr auto kQuiet = std::chrono::seconds(1);

// One heap for all threads, set before main starts any: of the heaps glibc keeps for threads,
// malloc_trim cannot give back the free end, so what a worker thread's answer freed would stay
// with the process. (glibc's small per-thread caches keep allocation from contending.)
[[maybe_unused]] const bool kOneHeap = mallopt(M_ARENA_MAX, 1) == 1;

// One thread for the process, started with the first large answer; it ends with the process
// without waiting for anything.
class Releaser {
 public:
  void soon() {
    {
      core::MutexLock lock(mutex_);
      due_ = std::chrono::steady_clock::now() + kQuiet;
      pending_ = true;
      if (!thread_.joinable())
        thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
    }
    wake_.notify_one();
  }

 private:
  void run(const std::stop_token& stop) {
    core::MutexLock lock(mutex_);
    while (!stop.stop_requested()) {
      if (!pending_) {
        wake_.wait(lock, stop, [this] {
          mutex_.assert_held();
          return pending_;
        });
        continue;
      }
      // A later answer moves the moment on.
      if (wake_.wait_until(lock, stop, due_, [] { return false; })) continue;
      if (std::chrono::steady_clock::now() < due_) continue;
      pending_ = false;
      lock.unlock();
      malloc_trim(0);
      lock.lock();
    }
  }

  core::Mutex mutex_;
  std::condition_variable_any wake_;
  std::chrono::steady_clock::time_point due_ QV_GUARDED_BY(mutex_){};
  bool pending_ QV_GUARDED_BY(mutex_) = false;
  std::jthread thread_ QV_GUARDED_BY(mutex_);  // its start; it is joined when the process ends
};

}  // namespace

void release_freed_memory_soon() {
  static Releaser releaser;
  releaser.soon();
}

}  // namespace quorvane
