#pragma once
// A cancellation token: a shared flag that many holders observe and one of them sets.
// Copies share the same state. Cancelling wakes every waiter and runs every registered
// callback exactly once, on the cancelling thread. Thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>

namespace quorvane::runtime {

class CancellationToken {
  struct State;

 public:
  // Unregisters its callback when destroyed (after a running callback has finished).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void reset();

   private:
    friend class CancellationToken;
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };

  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;

  // Blocks until the token is cancelled or `deadline` passes; returns is_cancelled().
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  // Blocks until the token is cancelled.
  void wait() const;

  // Runs `callback` once when the token is cancelled; at once (on this thread) when it already
  // is. Callbacks must not block for long: cancel() runs them inline.
  [[nodiscard]] Registration on_cancel(std::function<void()> callback) const;

  // A token that is cancelled when this one is (and may also be cancelled on its own).
  CancellationToken child() const;

  bool same_as(const CancellationToken& other) const { return state_ == other.state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvane::runtime
