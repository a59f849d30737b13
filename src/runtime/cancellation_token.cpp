#include "runtime/cancellation_token.h"

#include <thread>
#include <vector>

#include "core/mutex.h"

namespace quorvane::runtime {

struct CancellationToken::State {
  core::Mutex mutex;
  core::CondVar cv;
  bool cancelled QV_GUARDED_BY(mutex) = false;
  uint64_t next_id QV_GUARDED_BY(mutex) = 1;
  std::list<std::pair<uint64_t, std::function<void()>>> callbacks QV_GUARDED_BY(mutex);
  // Callback running right now (so that unregistering waits for it) and its thread.
  uint64_t running_id QV_GUARDED_BY(mutex) = 0;
  std::thread::id running_thread QV_GUARDED_BY(mutex);
  core::CondVar callback_done;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  core::MutexLock lock(state_->mutex);
  if (state_->cancelled) return;
  state_->cancelled = true;
  state_->cv.notify_all();
  while (!state_->callbacks.empty()) {
    auto [id, fn] = std::move(state_->callbacks.front());
    state_->callbacks.pop_front();
    state_->running_id = id;
    state_->running_thread = std::this_thread::get_id();
    lock.unlock();
    fn();
    fn = nullptr;  // captures die outside the lock: they may hold a registration of this token
    lock.lock();
    state_->running_id = 0;
    state_->callback_done.notify_all();
  }
}

bool CancellationToken::is_cancelled() const {
  core::MutexLock lock(state_->mutex);
  return state_->cancelled;
}

bool CancellationToken::wait_until(std::chrono::steady_clock::time_point deadline) const {
  core::MutexLock lock(state_->mutex);
  state_->cv.wait_until(lock, deadline, [&] {
    state_->mutex.assert_held();
    return state_->cancelled;
  });
  return state_->cancelled;
}

void CancellationToken::wait() const {
  core::MutexLock lock(state_->mutex);
  state_->cv.wait(lock, [&] {
    state_->mutex.assert_held();
    return state_->cancelled;
  });
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> callback) const {
  Registration reg;
  {
    core::MutexLock lock(state_->mutex);
    if (!state_->cancelled) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace_back(reg.id_, std::move(callback));
      return reg;
    }
  }
  callback();
  return reg;
}

CancellationToken CancellationToken::child() const {
  CancellationToken c;
  // The parent keeps the child's state alive only through this callback; the child does not
  // keep the parent alive.
  auto child_state = std::weak_ptr<State>(c.state_);
  auto reg = on_cancel([child_state] {
    if (auto s = child_state.lock()) {
      CancellationToken t;
      t.state_ = s;
      t.cancel();
    }
  });
  // Keep the registration as long as the parent lives: dropping it here would unregister.
  if (reg.state_) {
    reg.state_ = nullptr;  // leave the callback registered for the parent's lifetime
    reg.id_ = 0;
  }
  return c;
}

CancellationToken::Registration& CancellationToken::Registration::operator=(
    Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancellationToken::Registration::~Registration() {
  reset();
}

void CancellationToken::Registration::reset() {
  if (!state_) return;
  core::MutexLock lock(state_->mutex);
  for (auto it = state_->callbacks.begin(); it != state_->callbacks.end(); ++it) {
    if (it->first == id_) {
      state_->callbacks.erase(it);
      break;
    }
  }
  // A callback running on another thread finishes before its registration is gone.
  if (state_->running_thread != std::this_thread::get_id())
    state_->callback_done.wait(lock, [&] {
      state_->mutex.assert_held();
      return state_->running_id != id_;
    });
  lock.unlock();
  state_.reset();
  id_ = 0;
}

}  // namespace quorvane::runtime
