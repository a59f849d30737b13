/*
 * Finds the local uid that owns the other end of an accepted IPv4 loopback TCP connection. The
 * public function reads both socket addresses and first asks the kernel's inet_diag over netlink
 * for the peer socket's owner. When that yields nothing, it scans /proc/net/tcp for the row whose
 * local and remote addresses are those of the peer socket. Both lookups swap the accepted socket's
 * two addresses, because they search for the other end's socket.
 */
#include "ssh/peer_uid.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "net/unique_fd.h"

namespace quorvane::ssh {
namespace {

// The peer socket has the accepted socket's addresses the other way round.
std::optional<uid_t> via_sock_diag(const sockaddr_in& local, const sockaddr_in& peer) {
  // A fresh netlink socket for each query; UniqueFd closes it on every return path.
  net::UniqueFd nl(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return std::nullopt;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // Every TCP state bit is set, so the peer socket matches whatever state it is in.
  msg.req.idiag_states = ~0u;
  // Ports and addresses are copied in network byte order as getpeername and getsockname returned
  // them, which is the order inet_diag compares them in.
  msg.req.id.idiag_sport = peer.sin_port;
  msg.req.id.idiag_dport = local.sin_port;
  std::memcpy(msg.req.id.idiag_src, &peer.sin_addr, 4);
  std::memcpy(msg.req.id.idiag_dst, &local.sin_addr, 4);
  // No cookie is known, so the kernel matches on the four-tuple alone.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // A zeroed sockaddr_nl has nl_pid 0, which addresses the kernel.
  if (sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return std::nullopt;
  }
  // Aligned so the cast to nlmsghdr is valid. Only one recv is read, and the answer is expected
  // within it.
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = recv(nl.get(), buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // NLMSG_ERROR and the like
    auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
    // Only the ports are compared again here; the addresses are taken as matched by the kernel's
    // lookup.
    if (d->id.idiag_sport == peer.sin_port && d->id.idiag_dport == local.sin_port) {
      return d->idiag_uid;
    }
  }
  return std::nullopt;
}

// "0100007F:1F90" as /proc/net/tcp writes an IPv4 address and port.
std::string proc_address(const sockaddr_in& a) {
  char text[32];
  // The address is printed as the integer s_addr holds in memory, and the port in host order,
  // which is the layout /proc/net/tcp uses on the host it runs on.
  std::snprintf(text, sizeof text, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
  return text;
}

std::optional<uid_t> via_proc(const sockaddr_in& local, const sockaddr_in& peer) {
  std::ifstream in("/proc/net/tcp");
  // The peer socket's row lists the peer as local and this end as remote, so the two addresses are
  // swapped here.
  const std::string want_local = proc_address(peer), want_remote = proc_address(local);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, l, r, state, queues, timer, retr;
    long uid = -1;
    // The uid is the eighth whitespace-separated field. A line that does not parse that far is
    // skipped rather than ending the scan.
    if (!(fields >> slot >> l >> r >> state >> queues >> timer >> retr >> uid)) continue;
    if (l == want_local && r == want_remote) return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

}  // namespace

// An IPv6 or Unix socket returns nullopt at once, because both lookups handle only AF_INET.
std::optional<uid_t> loopback_peer_uid(int fd) {
  sockaddr_in local{}, peer{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      local.sin_family != AF_INET) {
    return std::nullopt;
  }
  len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
  // inet_diag is tried first; /proc is read only when it gives no answer.
  if (auto uid = via_sock_diag(local, peer)) return uid;
  return via_proc(local, peer);
}

}  // namespace quorvane::ssh
