/*
 * Implements both pools over a State held by shared_ptr, so threads still running after a
 * destructor's grace keep a valid mutex, queue and counters. TaskPool starts a fixed set of
 * workers in its constructor; they take jobs in FIFO order until `stopping` is set and the queue
 * is empty. BlockingPool starts no threads up front: post() starts a detached thread when no idle
 * thread can take the job and the bound allows it, and each thread ends after `keep_alive` idle
 * or, at shutdown, once the queue is drained. Both pools run jobs with the lock released.
 */
#include "runtime/thread_pool.h"

#include <deque>
#include <thread>
#include <vector>

#include "core/mutex.h"

namespace quorvane::runtime {

namespace {

// Waits on `cv` until `done` or the grace has passed; kWaitForAll waits without bound.
template <class Pred>
bool wait_within(core::CondVar& cv, core::MutexLock& lock, std::chrono::milliseconds grace,
                 Pred done) {
  // The maximum value means no bound, so it is waited for without a deadline rather than passed to
  // wait_for.
  if (grace == kWaitForAll) {
    cv.wait(lock, done);
    return true;
  }
  // Returns the predicate's value, false when the grace ran out first.
  return cv.wait_for(lock, grace, done);
}

}  // namespace

struct TaskPool::State {
  mutable core::Mutex mutex;
  core::CondVar changed;
  core::CondVar exited;
  std::deque<std::function<void()>> jobs QV_GUARDED_BY(mutex);
  bool stopping QV_GUARDED_BY(mutex) = false;
  // Set to the worker count before any thread starts, so the destructor's wait is right even if a
  // worker has not begun yet.
  size_t running QV_GUARDED_BY(mutex) = 0;  // workers that have not returned yet
  std::chrono::milliseconds grace QV_UNGUARDED("written only by the constructor"){};
  std::vector<std::thread> workers QV_UNGUARDED("written only by the constructor and destructor");
};

TaskPool::TaskPool(size_t workers, std::chrono::milliseconds shutdown_grace)
    : state_(std::make_shared<State>()) {
  // hardware_concurrency() may report 0; taking the max gives at least 2, while 8 hardware threads
  // give 8 workers.
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  state_->grace = shutdown_grace;
  {
    core::MutexLock lock(state_->mutex);
    state_->running = workers;
  }
  for (size_t i = 0; i < workers; ++i) {
    state_->workers.emplace_back([s = state_] {
      core::MutexLock lock(s->mutex);
      for (;;) {
        s->changed.wait(lock, [&] {
          s->mutex.assert_held();
          return s->stopping || !s->jobs.empty();
        });
        // The queue is empty here only when stopping, so jobs queued before destruction still run
        // before the worker exits.
        if (s->jobs.empty()) break;
        auto job = std::move(s->jobs.front());
        s->jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // captures die outside the lock: their destructors may post
        lock.lock();
      }
      --s->running;
      s->exited.notify_all();
    });
  }
}

TaskPool::~TaskPool() {
  core::MutexLock lock(state_->mutex);
  state_->stopping = true;
  state_->changed.notify_all();
  // A worker destroying its own pool cannot wait for itself.
  size_t own = 0;
  // Either 0 or 1: 1 when a job running on a worker destroys the pool.
  for (auto& t : state_->workers) own += t.get_id() == std::this_thread::get_id() ? 1 : 0;
  const bool others_ended = wait_within(state_->exited, lock, state_->grace, [&] {
    state_->mutex.assert_held();
    return state_->running == own;
  });
  lock.unlock();
  for (auto& t : state_->workers) {
    // Joins only when every other worker has ended; after the grace, all workers are detached and
    // finish on their own.
    if (others_ended && t.get_id() != std::this_thread::get_id())
      t.join();
    else
      t.detach();
  }
}

bool TaskPool::post(std::function<void()> job) {
  {
    core::MutexLock lock(state_->mutex);
    if (state_->stopping) return false;
    state_->jobs.push_back(std::move(job));
  }
  // One waiting worker is enough for one job; the notify comes after the lock is released.
  state_->changed.notify_one();
  return true;
}

size_t TaskPool::size() const {
  // The vector is written only by the constructor and destructor, so it is read without the lock.
  return state_->workers.size();
}

struct BlockingPool::State {
  mutable core::Mutex mutex;
  core::CondVar changed;
  core::CondVar exited;
  std::deque<std::function<void()>> jobs QV_GUARDED_BY(mutex);
  size_t threads QV_GUARDED_BY(mutex) = 0;
  size_t idle QV_GUARDED_BY(mutex) = 0;
  bool stopping QV_GUARDED_BY(mutex) = false;
  std::chrono::milliseconds keep_alive QV_UNGUARDED("written only by the constructor");
  size_t max_threads QV_UNGUARDED("written only by the constructor") = 0;
  std::chrono::milliseconds grace QV_UNGUARDED("written only by the constructor"){};
};

BlockingPool::BlockingPool(std::chrono::milliseconds keep_alive, size_t max_threads,
                           std::chrono::milliseconds shutdown_grace)
    : state_(std::make_shared<State>()) {
  state_->keep_alive = keep_alive;
  state_->max_threads = max_threads;
  state_->grace = shutdown_grace;
}

BlockingPool::~BlockingPool() {
  core::MutexLock lock(state_->mutex);
  state_->stopping = true;
  state_->changed.notify_all();
  // Threads still busy after the grace own the state and end when their jobs do.
  wait_within(state_->exited, lock, state_->grace, [&] {
    state_->mutex.assert_held();
    return state_->threads == 0;
  });
}

bool BlockingPool::post(std::function<void()> job) {
  core::MutexLock lock(state_->mutex);
  if (state_->stopping) return false;
  state_->jobs.push_back(std::move(job));
  // No new thread while each queued job can go to an idle thread: 2 idle with the queue now at 2
  // only notifies, while 3 would start a thread. At the bound, the job waits until a busy thread
  // frees up.
  if (state_->jobs.size() <= state_->idle ||
      (state_->max_threads != 0 && state_->threads >= state_->max_threads)) {
    state_->changed.notify_one();
    return true;
  }
  // Counted under the lock before the thread exists, so concurrent posts and the destructor see
  // it.
  ++state_->threads;
  // Detached: the thread owns the state through its shared_ptr, and the destructor waits for
  // the count of threads to reach zero.
  std::thread([s = state_] {
    core::MutexLock lock(s->mutex);
    for (;;) {
      // Queued jobs run before `stopping` is checked, so shutdown drains the queue first.
      if (!s->jobs.empty()) {
        auto job = std::move(s->jobs.front());
        s->jobs.pop_front();
        lock.unlock();
        job();
        job = nullptr;  // captures die outside the lock
        lock.lock();
        continue;
      }
      if (s->stopping) break;
      ++s->idle;
      // Counted as idle while waiting so post() can hand it a job; a timeout with nothing to do
      // returns false.
      bool woken = s->changed.wait_for(lock, s->keep_alive, [&] {
        s->mutex.assert_held();
        return s->stopping || !s->jobs.empty();
      });
      --s->idle;
      // A thread woken by `stopping` with an empty queue loops once more and leaves at the
      // stopping check.
      if (!woken) break;
    }
    --s->threads;
    s->exited.notify_all();
  }).detach();
  return true;
}

size_t BlockingPool::threads() const {
  core::MutexLock lock(state_->mutex);
  return state_->threads;
}

BlockingPool& shared_blocking_pool() {
  // Never destroyed, so jobs a guard abandoned can outlive static destruction.
  static auto* pool = new BlockingPool();
  return *pool;
}

}  // namespace quorvane::runtime
