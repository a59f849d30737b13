#pragma once
// The threads of the SSH layer (one I/O thread per connection, one accept thread per tunnel).
// Each registers here, so that a process-wide shutdown can stop and join all of them, and so
// that finished ones are joined without anyone waiting for them. Thread-safe.

#include <atomic>
#include <memory>
#include <thread>

namespace quorvane::ssh::detail {

class Worker {
 public:
  virtual ~Worker() = default;
  // Asks the thread to end soon; must not block.
  virtual void request_stop() = 0;

  std::thread thread;
  std::atomic<bool> finished{false};  // set by the thread as its last action
};

// Joins finished workers, then keeps `worker` until its thread has finished and is joined.
void register_worker(std::shared_ptr<Worker> worker);
// Stops and joins every registered worker (also those registered while this runs).
void stop_all_workers();
int live_workers();

}  // namespace quorvane::ssh::detail
