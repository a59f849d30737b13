/*
 * Opens the non-blocking stream a probe talks through: it either asks the SSH channel opener for a
 * bridged descriptor, or resolves the host and tries each address with a non-blocking connect.
 * Resolution and the channel open go through run_abandonable. The TCP connects wait through
 * wait_ready on one CancelWaker, which is made first and then moves into the ProbeIo, so
 * cancelling the token also ends every later wait of the probe.
 */
#include "discovery/open.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace quorvane::discovery {
namespace {

struct Address {
  int family = 0;
  sockaddr_storage addr{};
  socklen_t len = 0;
};

using Resolved = std::expected<std::vector<Address>, std::string>;

// Answers every stream address the resolver gives, in its order, or the resolver's message;
// AI_NUMERICSERV keeps the decimal port from being looked up as a service name.
Resolved resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return std::unexpected(std::string(::gai_strerror(rc)));
  std::vector<Address> out;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    // An address too long for sockaddr_storage could not be copied whole, so it is skipped.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    a.family = ai->ai_family;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.push_back(a);
  }
  ::freeaddrinfo(list);
  return out;
}

std::expected<net::UniqueFd, std::string> connect_one(const Address& a, const CancelWaker& waker) {
  net::UniqueFd fd(::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(std::string(std::strerror(errno)));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0) return fd;
  // A non-blocking connect normally answers EINPROGRESS; writability then marks its end, and
  // SO_ERROR tells whether it succeeded.
  if (errno != EINPROGRESS) return std::unexpected(std::string(std::strerror(errno)));
  if (!wait_ready(fd.get(), WaitFor::Write, waker))
    return std::unexpected(std::string("abandoned"));
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return std::unexpected(std::string(std::strerror(err)));
  return fd;
}

}  // namespace

std::expected<ProbeIo, std::string> open(const std::string& host, uint16_t port,
                                         const SharedSshChannelOpener& ssh,
                                         const ProbeContext& ctx) {
  auto waker = CancelWaker::make(ctx.cancel);
  if (!waker) return std::unexpected(std::string("no event descriptor"));

  if (ssh) {
    auto channel = run_abandonable<std::expected<net::UniqueFd, std::string>>(
        ctx, [ssh, host, port] { return (*ssh)(host, port); });
    if (!channel) return std::unexpected(std::string("abandoned"));
    if (!*channel) return std::unexpected(std::move(channel->error()));
    net::UniqueFd fd = std::move(**channel);
    // The channel descriptor is switched to non-blocking because ProbeIo's reads and writes rely
    // on EAGAIN to wait through the waker.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      return std::unexpected(std::string(std::strerror(errno)));
    }
    return ProbeIo(std::move(fd), std::move(*waker));
  }

  auto resolved = run_abandonable<Resolved>(ctx, [host, port] { return resolve(host, port); });
  if (!resolved) return std::unexpected(std::string("abandoned"));
  if (!*resolved) return std::unexpected(std::move(resolved->error()));
  if ((*resolved)->empty()) return std::unexpected(std::string("no address"));
  std::string last;
  // Tries the addresses in turn and keeps only the last error, so the text reports why the final
  // address tried failed; a cancel stops the loop after the current try.
  for (const auto& a : **resolved) {
    auto fd = connect_one(a, *waker);
    if (fd) return ProbeIo(std::move(*fd), std::move(*waker));
    last = std::move(fd.error());
    if (ctx.cancel.is_cancelled()) break;
  }
  return std::unexpected(fmt::format("could not connect: {}", last));
}

}  // namespace quorvane::discovery
