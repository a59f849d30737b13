/*
 * Turns a cancellation token into something poll() can wait on, and builds the probe's
 * blocking-style I/O on top of non-blocking descriptors. CancelWaker owns an eventfd that the
 * token's callback makes readable, and wait_ready polls a descriptor together with that eventfd.
 * ProbeIo's read and write loops check the token before each system call and, on EAGAIN, wait
 * through wait_ready.
 */
#include "discovery/probe_io.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quorvane::discovery {

std::optional<CancelWaker> CancelWaker::make(const runtime::CancellationToken& token) {
  net::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return std::nullopt;
  CancelWaker w(std::move(fd), token);
  const int raw = w.fd_.get();
  // The registration is reset before the descriptor closes, so `raw` stays valid for it.
  w.registration_ = token.on_cancel([raw] {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(raw, &one, sizeof one);
  });
  return w;
}

CancelWaker::~CancelWaker() {
  registration_.reset();
}

bool wait_ready(int fd, WaitFor what, const CancelWaker& waker) {
  pollfd fds[2] = {{fd, static_cast<short>(what == WaitFor::Read ? POLLIN : POLLOUT), 0},
                   {waker.fd(), POLLIN, 0}};
  for (;;) {
    // A token already cancelled returns before polling; with no timeout, poll ends only on the
    // descriptor, the eventfd or a signal.
    if (waker.token().is_cancelled()) return false;
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The eventfd is checked first, so cancellation wins when both are ready; any revents,
    // including error or hang-up, counts as ready.
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

std::expected<size_t, IoError> ProbeIo::read_some(std::span<uint8_t> buf) {
  for (;;) {
    if (waker_.token().is_cancelled()) return std::unexpected(IoError::Cancelled);
    const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoError::Failed);
    if (!wait_ready(fd_.get(), WaitFor::Read, waker_)) {
      // wait_ready fails both on cancellation and on a poll error; the token tells them apart.
      return std::unexpected(waker_.token().is_cancelled() ? IoError::Cancelled : IoError::Failed);
    }
  }
}

std::expected<void, IoError> ProbeIo::read_exact(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = read_some(buf.subspan(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(IoError::EndOfStream);
    got += *n;
  }
  return {};
}

std::expected<void, IoError> ProbeIo::write_all(std::span<const uint8_t> buf) {
  size_t sent = 0;
  while (sent < buf.size()) {
    if (waker_.token().is_cancelled()) return std::unexpected(IoError::Cancelled);
    // send() keeps a peer that already closed from raising SIGPIPE; a bridged channel may be a
    // descriptor that is not a socket, which only write() takes.
    ssize_t n = ::send(fd_.get(), buf.data() + sent, buf.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd_.get(), buf.data() + sent, buf.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    // A write that moves no bytes while bytes remain would loop without end, so it counts as
    // failure.
    if (n == 0) return std::unexpected(IoError::Failed);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(IoError::Failed);
    if (!wait_ready(fd_.get(), WaitFor::Write, waker_)) {
      return std::unexpected(waker_.token().is_cancelled() ? IoError::Cancelled : IoError::Failed);
    }
  }
  return {};
}

}  // namespace quorvane::discovery
