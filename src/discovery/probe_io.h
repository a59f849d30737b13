#pragma once
// The byte stream a probe talks through, and the pieces that let a probe be abandoned at any
// wait: a probe's wait ends as soon as its cancellation token is cancelled.
//
// A ProbeIo owns one file descriptor: a TCP socket, or the plain descriptor an SSH channel is
// bridged to. Probes work through it without knowing which. One thread uses a ProbeIo at a
// time; the token may be cancelled from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "core/mutex.h"
#include "net/unique_fd.h"
#include "runtime/cancellation_token.h"

namespace quorvane::discovery {

// Posts a job to threads that may block (the blocking pool); false when the job was not taken.
using BlockingSpawn = std::function<bool(std::function<void()>)>;

// What every wait of one probe needs: where blocking calls go, and the token that abandons
// the probe.
struct ProbeContext {
  BlockingSpawn spawn;
  runtime::CancellationToken cancel;
};

// An eventfd that becomes readable when the token is cancelled, so that poll() on a socket
// can also wait for cancellation.
class CancelWaker {
 public:
  // nullopt when no eventfd could be made.
  static std::optional<CancelWaker> make(const runtime::CancellationToken& token);
  CancelWaker(CancelWaker&&) noexcept = default;
  CancelWaker& operator=(CancelWaker&&) noexcept = default;
  ~CancelWaker();
  int fd() const { return fd_.get(); }
  const runtime::CancellationToken& token() const { return token_; }

 private:
  CancelWaker(net::UniqueFd fd, runtime::CancellationToken token)
      : fd_(std::move(fd)), token_(std::move(token)) {}
  net::UniqueFd fd_;
  runtime::CancellationToken token_;
  runtime::CancellationToken::Registration registration_;  // reset before fd_ closes
};

enum class WaitFor { Read, Write };

// Waits until `fd` is ready for `what` (or has an error or hang-up pending); false when the
// token was cancelled first or poll itself failed.
bool wait_ready(int fd, WaitFor what, const CancelWaker& waker);

enum class IoError { Failed, EndOfStream, Cancelled };

class ProbeIo {
 public:
  // `fd` must be non-blocking.
  ProbeIo(net::UniqueFd fd, CancelWaker waker) : fd_(std::move(fd)), waker_(std::move(waker)) {}

  // One read of at most buf.size() bytes; 0 at the end of the stream.
  std::expected<size_t, IoError> read_some(std::span<uint8_t> buf);
  // Exactly buf.size() bytes; the end of the stream before that is EndOfStream.
  std::expected<void, IoError> read_exact(std::span<uint8_t> buf);
  // The whole buffer; a write that makes no progress is Failed.
  std::expected<void, IoError> write_all(std::span<const uint8_t> buf);

  int fd() const { return fd_.get(); }

 private:
  net::UniqueFd fd_;
  CancelWaker waker_;
};

// Runs `f` on ctx.spawn and waits for its value or for the token. When the token wins (or the
// job cannot be started, or `f` throws) the answer is nullopt, and a value that arrives later
// is destroyed by the job itself (so an abandoned descriptor still gets closed).
template <class T>
std::optional<T> run_abandonable(const ProbeContext& ctx, std::function<T()> f) {
  struct Slot {
    core::Mutex m;
    core::CondVar cv;
    bool done QV_GUARDED_BY(m) = false;
    std::optional<T> value QV_GUARDED_BY(m);
  };
  auto slot = std::make_shared<Slot>();
  const bool started = ctx.spawn([slot, f = std::move(f)] {
    std::optional<T> v;
    try {
      v.emplace(f());
    } catch (...) {  // NOLINT(bugprone-empty-catch): a probe that throws found nothing
    }
    core::MutexLock lock(slot->m);
    slot->value = std::move(v);
    slot->done = true;
    slot->cv.notify_all();
  });
  if (!started) return std::nullopt;
  auto wake = ctx.cancel.on_cancel([slot] {
    core::MutexLock lock(slot->m);
    slot->cv.notify_all();
  });
  core::MutexLock lock(slot->m);
  slot->cv.wait(lock, [&] {
    slot->m.assert_held();
    return slot->done || ctx.cancel.is_cancelled();
  });
  if (!slot->done) return std::nullopt;
  return std::move(slot->value);
}

}  // namespace quorvane::discovery
