#include "discovery/probe.h"

#include <algorithm>
#include <memory>

#include "core/log.h"
#include "core/mutex.h"
#include "discovery/sniff.h"

namespace quorvane::discovery {

std::optional<DiscoveredService> probe_one(const std::string& host, EngineKind engine,
                                           uint16_t port, const SharedSshChannelOpener& ssh,
                                           const ProbeContext& ctx) {
  auto io = open(host, port, ssh, ctx);
  if (!io) {
    log::get("discovery")
        ->debug("{} port {} not opened: {}", engine_kind_text(engine), port, io.error());
    return std::nullopt;
  }
  auto detail = sniff(*io, engine, host);
  // An exchange cut short by the caller's limit says nothing about the port.
  if (ctx.cancel.is_cancelled()) return std::nullopt;
  if (detail) return DiscoveredService{engine, port, std::move(*detail), true};
  return DiscoveredService{engine, port, std::string(kPortIsOpen), false};
}

bool host_is_probeable(std::string_view host) {
  if (host.empty()) return false;
  return std::none_of(host.begin(), host.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F;
  });
}

std::vector<DiscoveredService> discover(const std::string& host, const SharedSshChannelOpener& ssh,
                                        const BlockingSpawn& spawn) {
  if (!host_is_probeable(host)) return {};

  // The probes report into it and the caller decides, under the same lock, when later reports
  // no longer count.
  struct Collector {
    core::Mutex m;
    core::CondVar cv;
    size_t running QV_GUARDED_BY(m) = 0;
    bool expired QV_GUARDED_BY(m) = false;
    std::vector<DiscoveredService> found QV_GUARDED_BY(m);
  };
  auto collector = std::make_shared<Collector>();
  runtime::CancellationToken cancel;
  const ProbeContext ctx{spawn, cancel};
  const auto deadline = std::chrono::steady_clock::now() + kProbeLimit;

  for (const auto& row : kProbeTable) {
    {
      core::MutexLock lock(collector->m);
      ++collector->running;
    }
    auto job = [collector, ctx, host, ssh = SharedSshChannelOpener(ssh), row]() mutable {
      std::optional<DiscoveredService> found;
      try {
        found = probe_one(host, row.engine, row.port, ssh, ctx);
      } catch (const std::exception& e) {
        log::get("discovery")->warn("probe of port {} failed: {}", row.port, e.what());
      } catch (...) {
        log::get("discovery")->warn("probe of port {} failed", row.port);
      }
      // The pool destroys this job only after it returns, which can be after the caller has
      // gone on: the session must be let go before the caller is told the probe is done.
      ssh.reset();
      core::MutexLock lock(collector->m);
      if (found && !collector->expired) collector->found.push_back(std::move(*found));
      --collector->running;
      collector->cv.notify_all();
    };
    bool posted = false;
    try {
      posted = spawn(std::move(job));
    } catch (...) {  // NOLINT(bugprone-empty-catch): a throw posted nothing, as below
    }
    if (!posted) {
      core::MutexLock lock(collector->m);
      --collector->running;
    }
  }

  core::MutexLock lock(collector->m);
  if (!collector->cv.wait_until(lock, deadline, [&] {
        collector->m.assert_held();
        return collector->running == 0;
      })) {
    collector->expired = true;
    lock.unlock();
    cancel.cancel();
    lock.lock();
    // Every wait of a probe ends on the token, so this is short; it keeps the promise that no
    // stream outlives the call.
    collector->cv.wait(lock, [&] {
      collector->m.assert_held();
      return collector->running == 0;
    });
  }
  auto found = std::move(collector->found);
  lock.unlock();
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.port < b.port; });
  return found;
}

}  // namespace quorvane::discovery
