#pragma once
// A mutex, its scoped lock and a condition variable that clang's thread-safety analysis
// understands: a member declared QV_GUARDED_BY(mu_) may be touched only while mu_ is held, and
// a function declared QV_REQUIRES(mu_) only called so. The clang tree builds with
// -Werror=thread-safety, so a locking rule stated here is checked, not just documented; GCC
// ignores the attributes.
//
// A predicate given to CondVar runs with the mutex held, but the analysis looks at a lambda on
// its own: such a lambda starts with `mu_.assert_held();`.

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION(x)
#endif

#define QV_CAPABILITY(x) QV_THREAD_ANNOTATION(capability(x))
#define QV_SCOPED_CAPABILITY QV_THREAD_ANNOTATION(scoped_lockable)
#define QV_GUARDED_BY(x) QV_THREAD_ANNOTATION(guarded_by(x))
#define QV_PT_GUARDED_BY(x) QV_THREAD_ANNOTATION(pt_guarded_by(x))
#define QV_REQUIRES(...) QV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QV_EXCLUDES(...) QV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QV_ACQUIRE(...) QV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QV_RELEASE(...) QV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QV_TRY_ACQUIRE(...) QV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QV_ASSERT_CAPABILITY(x) QV_THREAD_ANNOTATION(assert_capability(x))
#define QV_RETURN_CAPABILITY(x) QV_THREAD_ANNOTATION(lock_returned(x))
// Switches the analysis off for one function, saying why: QV_NO_THREAD_SAFETY_ANALYSIS("...").
// scripts/check-locking refuses it on a function that touches no guarded member and no lock.
#define QV_NO_THREAD_SAFETY_ANALYSIS(reason) QV_THREAD_ANNOTATION(no_thread_safety_analysis)
// A member of a class holding a Mutex that the mutex does not guard, saying why (written only
// before the threads start, one thread's own): scripts/check-locking refuses any other member
// that is not QV_GUARDED_BY, const, a reference, atomic or a lock itself.
#if defined(__clang__)
#define QV_UNGUARDED(reason) __attribute__((annotate("qv_unguarded: " reason)))
#else
#define QV_UNGUARDED(reason)
#endif

namespace quorvane::core {

class CondVar;

// std::mutex as a capability. Not recursive.
class QV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() QV_ACQUIRE() { mutex_.lock(); }
  void unlock() QV_RELEASE() { mutex_.unlock(); }
  bool try_lock() QV_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // Tells the analysis that the calling thread holds the mutex (it is not checked at run time).
  void assert_held() const QV_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds a Mutex from construction to destruction; unlock() and lock() let a scope give it up for
// a while (a callback run outside the lock).
class QV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) QV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() QV_RELEASE() {
    if (locked_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() QV_RELEASE() {
    mutex_.unlock();
    locked_ = false;
  }
  void lock() QV_ACQUIRE() {
    mutex_.lock();
    locked_ = true;
  }

 private:
  friend class CondVar;
  Mutex& mutex_;
  bool locked_ = true;
};

// std::condition_variable over a MutexLock: each wait gives up the lock's mutex while it sleeps
// and holds it again when it returns, as the standard one does.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(MutexLock& lock) {
    Adopted held(lock);
    cv_.wait(held.lock);
  }
  template <class Predicate>
  void wait(MutexLock& lock, Predicate done) {
    Adopted held(lock);
    cv_.wait(held.lock, std::move(done));
  }
  // False when the time ran out with `done` still false.
  template <class Rep, class Period, class Predicate>
  bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& time, Predicate done) {
    Adopted held(lock);
    return cv_.wait_for(held.lock, time, std::move(done));
  }
  template <class Clock, class Duration, class Predicate>
  bool wait_until(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                  Predicate done) {
    Adopted held(lock);
    return cv_.wait_until(held.lock, deadline, std::move(done));
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(MutexLock& lock,
                            const std::chrono::time_point<Clock, Duration>& deadline) {
    Adopted held(lock);
    return cv_.wait_until(held.lock, deadline);
  }

 private:
  // The standard wait takes a unique_lock: lend it the held mutex for the wait, and take it back
  // without unlocking.
  struct Adopted {
    explicit Adopted(MutexLock& l) : lock(l.mutex_.mutex_, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    std::unique_lock<std::mutex> lock;
  };
  std::condition_variable cv_;
};

}  // namespace quorvane::core
