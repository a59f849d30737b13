/*
 * Keeps every registered worker in one process-wide list guarded by a mutex. register_worker first
 * sweeps out the workers whose finished flag is set and joins them, so finished threads are reaped
 * by the next registration. stop_all_workers empties the list again and again, asking all to stop
 * before joining any, and live_workers counts the entries not yet finished.
 */
#include "ssh/workers.h"

#include <list>
#include <vector>

#include "core/mutex.h"

namespace quorvane::ssh::detail {
namespace {

struct Registry {
  core::Mutex mu;
  std::list<std::shared_ptr<Worker>> workers QV_GUARDED_BY(mu);
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every static destructor that may stop threads
  return *r;
}

std::vector<std::shared_ptr<Worker>> take_finished() {
  auto& r = registry();
  std::vector<std::shared_ptr<Worker>> done;
  core::MutexLock lock(r.mu);
  for (auto it = r.workers.begin(); it != r.workers.end();) {
    if ((*it)->finished.load()) {
      done.push_back(std::move(*it));
      it = r.workers.erase(it);
    } else {
      ++it;
    }
  }
  return done;
}

}  // namespace

void register_worker(std::shared_ptr<Worker> worker) {
  // Joined outside the lock: a worker's last references may go with it.
  for (auto& w : take_finished()) {
    if (w->thread.joinable()) w->thread.join();
  }
  auto& r = registry();
  core::MutexLock lock(r.mu);
  r.workers.push_back(std::move(worker));
}

void stop_all_workers() {
  auto& r = registry();
  while (true) {
    std::list<std::shared_ptr<Worker>> all;
    {
      core::MutexLock lock(r.mu);
      // Swapping the list out under the lock lets request_stop and join run unlocked, so a
      // stopping worker that calls register_worker does not block on the mutex; the outer loop
      // then picks up what it added.
      all.swap(r.workers);
    }
    if (all.empty()) return;
    // Every worker is asked first, so their threads wind down side by side instead of one after
    // another.
    for (auto& w : all) w->request_stop();
    for (auto& w : all) {
      if (w->thread.joinable()) w->thread.join();
    }
  }
}

int live_workers() {
  auto& r = registry();
  core::MutexLock lock(r.mu);
  int n = 0;
  for (auto& w : r.workers) n += w->finished.load() ? 0 : 1;
  return n;
}

}  // namespace quorvane::ssh::detail
