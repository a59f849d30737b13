/*
 * Runs each SSH connection on its own I/O thread, built on libssh. Connection::start spawns the
 * thread, which connects over TCP (retrying servers that drop new connections), checks the host
 * key against known_hosts itself, authenticates, and then reports through a promise. Other threads
 * hand channel requests (Chan) to post(), which queues them under mu_ and wakes the thread through
 * an eventfd. The loop moves each Chan from Opening through Requesting to Running, then either
 * bridges bytes between a local socket and the channel or collects a command's output. SshSession
 * holds the Connection through a Handle whose destructor releases it; the loop ends once released
 * with no channels left, on stop, on loss, or on keep-alive silence.
 */
#include "ssh/session.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive, which a client sends as well
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <mutex>

#include "core/log.h"
#include "core/mutex.h"
#include "core/redact.h"
#include "metadata/validation.h"
#include "ssh/elevate.h"
#include "ssh/key_file.h"
#include "ssh/known_hosts.h"
#include "ssh/workers.h"
#include "text/base64.h"
#include "text/unicode_text.h"

namespace quorvane::ssh {
namespace {

// It bounds the whole TCP connect, across all resolved addresses through one deadline, and is also
// passed to libssh in seconds as its timeout.
constexpr auto kConnectTimeout = std::chrono::seconds(30);
// A server over its MaxStartups limit drops a new connection before its banner: so many
// attempts, waiting twice as long before each (with jitter), about 1.5 s in all.
constexpr int kConnectAttempts = 5;
// Attempts 2 to 5 wait a base of 100, 200, 400 and 800 ms, and jittered adds up to as much again
// to each.
constexpr auto kFirstRetryWait = std::chrono::milliseconds(100);
// A handshake that failed later than this was no such refusal (a silent or slow server).
constexpr auto kRefusalWindow = std::chrono::seconds(5);
// The size of a stack buffer in step_command and step_bridge, and the most taken from one side in
// one read.
constexpr size_t kChunk = 32 * 1024;           // per read, per direction
constexpr int kIdleWakeMs = 100;               // longest wait of a connection's loop
constexpr size_t kStderrKept = 1024;           // of a relay's standard error, for the log
// Output past 1 MiB is still read from the channel, so the command is not stalled, but it is
// dropped.
constexpr size_t kCommandOutputCap = 1 << 20;  // of each stream of run_to_completion

// Returned both when every candidate failed and when the server hung up partway through the list.
constexpr std::string_view kAutoAuthFailed =
    "SSH auto-auth failed: no identity offered by the running agent worked, and none of the "
    "default key files (~/.ssh/id_ed25519, id_ecdsa, id_rsa) worked either. Pick Password or "
    "Private key and specify one explicitly.";

// Text that came from the network or from libssh, made safe for JSON.
std::string net_text(const char* s) {
  // A null pointer becomes an empty text.
  return text::to_valid_utf8(s ? s : "");
}

// libssh's last error, or a plain statement that there is none: a message never ends empty.
std::string error_reason(ssh_session session) {
  std::string why = net_text(session ? ssh_get_error(session) : nullptr);
  return why.empty() ? std::string("the SSH server gave no reason") : why;
}

AppError connection_error(std::string_view message) {
  return AppError(ErrorCode::Connection, message);
}

// Only messages at warning level or more severe are logged, with secrets redacted and the text
// made valid UTF-8.
void route_libssh_log(int priority, const char* function, const char* buffer, void*) {
  static auto logger = log::get("ssh.libssh");
  // libssh is given /dev/null for its own known_hosts reading (the check is ours), and says
  // so on every connection.
  const std::string_view text = buffer ? buffer : "";
  if (text.find("'/dev/null'") != std::string_view::npos ||
      text.find("file /dev/null is not a regular file") != std::string_view::npos) {
    return;
  }
  if (priority <= SSH_LOG_WARN) {
    logger->warn("{}: {}", function ? function : "", redact_secrets(net_text(buffer)));
  }
}

// Runs once per process, before the first session is created, so that libssh is initialised and
// its logging is routed before any use.
void init_libssh_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    ssh_init();
    ssh_set_log_callback(route_libssh_log);
    ssh_set_log_level(SSH_LOG_WARN);
  });
}

// Refuses every passphrase prompt, so that an encrypted key without a passphrase fails
// instead of asking on a terminal.
int refuse_prompt(const char*, char*, size_t, int, int, void*) {
  return -1;
}

// Carries a host-key rejection from host_key_accepted to connect_error, which then reports an Auth
// error with that text instead of a connection error.
struct RejectionSlot {
  core::Mutex mu;
  std::optional<std::string> text QV_GUARDED_BY(mu);
};

AppError connect_error(std::string_view client_error, RejectionSlot& slot, std::string_view host,
                       uint16_t port) {
  std::optional<std::string> rejected;
  {
    // The swap empties the slot, so a rejection text is reported only once.
    core::MutexLock lock(slot.mu);
    rejected.swap(slot.text);
  }
  if (rejected) return AppError(ErrorCode::Auth, *rejected);
  return connection_error(
      fmt::format("Could not reach SSH host {}:{}: {}", host, port, client_error));
}

// A TCP connection to host:port, trying the resolver's addresses in order.
std::expected<net::UniqueFd, std::string> tcp_connect(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    // A name that does not resolve gets the same text as a resolved list that yields no socket.
    return std::unexpected(rc == EAI_NONAME || rc == EAI_NODATA
                               ? std::string("could not resolve to any address")
                               : std::string(gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, freeaddrinfo);
  std::string last = "could not resolve to any address";
  // One deadline is shared by every address: if the first address uses 25 s, the second has only 5
  // s left.
  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  for (addrinfo* a = list; a; a = a->ai_next) {
    net::UniqueFd fd(
        socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd) {
      last = std::strerror(errno);
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = std::strerror(errno);
        continue;
      }
      pollfd p{fd.get(), POLLOUT, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // When no time is left, the attempt counts as timed out without polling.
      int rc = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (rc == 0) {
        last = "connection timed out";
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      // A failed poll gives errno; otherwise SO_ERROR holds the outcome of the asynchronous
      // connect.
      if (rc < 0)
        err = errno;
      else if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
      if (err != 0) {
        last = std::strerror(err);
        continue;
      }
    }
    int flags = fcntl(fd.get(), F_GETFL);
    fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    // A tunnel carries small requests (a cancel, a query) that must not wait for an ACK.
    const int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  // Only the error of the last address tried is reported.
  return std::unexpected(last);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and one that is not valid UTF-8 are both treated as absent.
  if (!v || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool holds_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

constexpr std::string_view kNulInHost = "A NUL byte isn't valid in a host name.";
constexpr std::string_view kNulInPath = "A NUL byte isn't valid in a Unix socket path.";

// Texts that libssh and the resolver take as C strings: a NUL would cut them silently, and a
// control character in a login name reaches the server's log as a line of its own.
std::optional<AppError> refuse_bad_login_text(const metadata::SshTunnelConfig& config,
                                              const std::optional<Secret>& secret) {
  if (holds_nul(config.host)) {
    return AppError(ErrorCode::InvalidInput, "A NUL byte isn't valid in an SSH host name.");
  }
  if (config.username && metadata::has_control_character(*config.username)) {
    return AppError(ErrorCode::InvalidInput, metadata::kSshUsernameControlCharacters);
  }
  if (secret && holds_nul(secret->text())) {
    return AppError(ErrorCode::InvalidInput,
                    "A NUL byte isn't valid in an SSH password or key passphrase.");
  }
  if (const auto* key = std::get_if<metadata::SshAuthMethod::PrivateKey>(&config.auth.value);
      key && holds_nul(key->path)) {
    return AppError(ErrorCode::InvalidInput, "A NUL byte isn't valid in an SSH key path.");
  }
  return std::nullopt;
}

// Up to twice `base`, so that connections refused together do not retry together.
std::chrono::milliseconds jittered(std::chrono::milliseconds base) {
  // Seeded per thread from the clock, and ORed with 1 so the state is never zero, which would stay
  // zero under xorshift.
  thread_local uint64_t state =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) |
      1;  // xorshift
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  // The modulus is base+1, so the result lies in [base, 2*base]; for base 400 ms, between 400 and
  // 800 ms.
  return base + std::chrono::milliseconds(state % static_cast<uint64_t>(base.count() + 1));
}

}  // namespace

std::expected<std::string, AppError> resolve_username(const std::optional<std::string>& username) {
  // A name of only whitespace counts as not given. A name that is given is returned untrimmed.
  if (username && !text::trim(*username).empty()) return *username;
  if (auto u = env_text("USER")) return *u;
  if (auto u = env_text("USERNAME")) return *u;
  return std::unexpected(
      AppError(ErrorCode::Auth,
               "No SSH username was given, and the local OS username could not be determined."));
}

namespace detail {

// Tcp and Streamlocal bridge a direct forward, Relay bridges the stream of a command run on the
// host, and Command only collects a command's output and exit status.
enum class ChanKind { Tcp, Streamlocal, Relay, Command };

// One channel and its bridge. Owned by the I/O thread once posted.
struct Chan {
  ChanKind kind = ChanKind::Tcp;
  std::string host;
  uint16_t port = 0;
  std::string path;
  std::string command;
  // For the bridged kinds, the caller's end of the local stream. It is handed back through on_open
  // only when the open was refused.
  net::UniqueFd local;           // bridged kinds
  SshSession::OpenDone on_open;  // bridged kinds
  std::function<void(std::expected<RemoteCommandResult, AppError>, bool refused)>
      on_done;  // Command

  // Forwards go from Opening straight to Running; session channels (Relay, Command) pass through
  // Requesting to run their command first.
  enum class Phase { Opening, Requesting, Running } phase = Phase::Opening;
  ssh_channel ch = nullptr;
  // The callbacks' userdata points at this Chan. This holds only because every Chan lives behind a
  // unique_ptr whose address never changes while it is listed.
  ssh_channel_callbacks_struct cbs{};
  bool remote_closed = false;  // the server closed the channel

  // bridge
  std::string to_local, to_remote;
  // remote_eof: the server's stream ended. local_shut: the local write side was shut. local_eof:
  // the local side stopped sending. eof_sent: end-of-file went to the server.
  bool remote_eof = false, local_shut = false, local_eof = false, eof_sent = false;
  std::string stderr_kept;
  bool got_data = false;  // the server sent data on the stream
  // Relay: told when the relay ends having sent nothing but standard error (socat could not
  // reach the socket, sudo refused).
  std::function<void(AppError)> on_relay_error;
  // command
  RemoteCommandResult result;
  bool has_status = false;
  // Set in post() and cleared in release_channel, so session_channels_ is decremented exactly once
  // per counted channel.
  bool counted = false;  // in the connection's count of session channels

  bool is_session() const { return kind == ChanKind::Relay || kind == ChanKind::Command; }
};

class Connection final : public Worker, public std::enable_shared_from_this<Connection> {
 public:
  // The eventfd counts wakes; being non-blocking, a drain on an empty counter returns at once.
  Connection() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  std::optional<AppError> start(const metadata::SshTunnelConfig& config,
                                const std::optional<Secret>& secret,
                                const std::optional<KeepAlive>& keepalive) {
    keepalive_ = keepalive;
    std::promise<std::optional<AppError>> ready;
    auto result = ready.get_future();
    auto self = shared_from_this();
    // The thread holds its own shared_ptr, so the Connection outlives every handle until run
    // returns.
    thread = std::thread([self, config, secret, ready = std::move(ready)]() mutable {
      self->run(config, secret, std::move(ready));
    });
    register_worker(self);
    // Blocks the caller until establish has succeeded or failed on the I/O thread.
    return result.get();
  }

  // Hands a channel request to the I/O thread; when the connection has ended, fails it here.
  void post(std::unique_ptr<Chan> c) {
    if (c->is_session()) {
      // Counted at post time, so session_channels includes channels still queued.
      session_channels_.fetch_add(1);
      c->counted = true;
    }
    {
      core::MutexLock lock(mu_);
      // ended_ is set under this same lock when finish_session takes the queue, so each request is
      // either taken into that queue or failed here, never lost.
      if (!ended_) {
        queue_.push_back(std::move(c));
        wake();
        return;
      }
    }
    // Failed outside the lock, because the callback may post again.
    fail(*c, connection_error("could not open a channel: the SSH connection is closed"), false);
  }

  void release() {
    core::MutexLock lock(mu_);
    released_ = true;
    wake();
  }

  void request_stop() override {
    core::MutexLock lock(mu_);
    stop_ = true;
    wake();
  }

  int session_channels() const { return session_channels_.load(); }
  bool alive() const { return alive_.load(); }

  // Runs `f` with the cause once the established connection ends; at once, here, when it has.
  void on_end(std::function<void(const std::string&)> f) {
    std::string cause;
    {
      core::MutexLock lock(mu_);
      if (!ended_) {
        on_end_ = std::move(f);
        return;
      }
      cause = end_cause_;
    }
    f(cause);
  }

  ~Connection() override {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

 private:
  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  void run(const metadata::SshTunnelConfig& config, std::optional<Secret> secret,
           std::promise<std::optional<AppError>> ready) {
    endpoint_ = fmt::format("{}:{}", config.host, config.port);
    auto error = establish(config, secret);
    // The message and its hint are rebuilt with the secret's text masked; the error code is kept.
    if (error && secret) {
      // A server may quote what it was sent: the texts it gave never show the secret.
      const std::string_view known[] = {secret->text()};
      AppError masked(error->code(), redact_secrets(error->message(), known));
      if (const auto& hint = error->hint()) masked = masked.with_hint(*hint);
      error = std::move(masked);
    }
    // The Secret is wiped now, so no copy of it lives on for the whole session.
    secret.reset();
    if (error) {
      // Also run on failure, to free the session and socket and to fail anything posted meanwhile.
      finish_session("the SSH connection could not be opened");
      ready.set_value(std::move(error));
    } else {
      ready.set_value(std::nullopt);
      finish_session(loop());
    }
    finished.store(true);
  }

  void finish_session(const std::string& cause) {
    // Cleared first, so is_alive reads false before any end notice or channel failure is
    // delivered.
    alive_.store(false);
    std::deque<std::unique_ptr<Chan>> pending;
    std::function<void(const std::string&)> notify;
    {
      core::MutexLock lock(mu_);
      ended_ = true;
      end_cause_ = cause;
      pending.swap(queue_);
      notify = std::move(on_end_);
      on_end_ = nullptr;
    }
    // The watchers learn of the end before the channels still open fail, so that those
    // failures are read in its light.
    if (notify) notify(cause);
    for (auto& c : pending)
      fail(*c, connection_error("could not open a channel: the SSH connection is closed"), false);
    for (auto& c : chans_) {
      if (c->kind == ChanKind::Command) {
        fail(*c, connection_error("the SSH channel closed before the remote command finished"),
             false);
      } else {
        fail(*c, connection_error("could not open a channel: the SSH connection is closed"), false);
      }
    }
    chans_.clear();
    // Not ssh_disconnect: after it libssh leaves the descriptor it was given open, while in
    // every other case it closes it itself.
    if (session_) {
      // Freeing the session also closes libssh's duplicate descriptor; tcp_ is reset after it.
      ssh_free(session_);
      session_ = nullptr;
    }
    tcp_.reset();
  }

  std::optional<AppError> establish(const metadata::SshTunnelConfig& config,
                                    const std::optional<Secret>& secret) {
    init_libssh_once();
    if (auto bad = refuse_bad_login_text(config, secret)) return bad;
    RejectionSlot slot;
    const std::string& host = config.host;
    const uint16_t port = config.port;

    // With no known_hosts file, an empty list of entries is what the host key is judged against.
    std::expected<std::vector<KnownHostEntry>, std::string> entries = std::vector<KnownHostEntry>{};
    if (auto known_file = default_known_hosts_file()) {
      entries = read_known_hosts(*known_file, known_hosts_name(host, port));
    }
    // When known_hosts could not be read, no preference is set and libssh keeps its default
    // host-key algorithms.
    const std::string algorithms =
        entries ? preferred_host_key_algorithms(*entries) : std::string();

    for (int attempt = 1;; ++attempt) {
      auto sock = tcp_connect(host, port);
      if (!sock) return connect_error(sock.error(), slot, host, port);
      session_ = ssh_new();
      if (!session_) return connect_error("could not create an SSH session", slot, host, port);
      bool no = false;
      long timeout = kConnectTimeout.count();
      unsigned int uport = port;
      // libssh is told not to read the user's ssh configuration; only the options set here apply.
      ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
      ssh_options_set(session_, SSH_OPTIONS_HOST, host.c_str());
      ssh_options_set(session_, SSH_OPTIONS_PORT, &uport);
      ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
      // The host key is checked here, against the file read above; libssh reads no file of
      // its own (it would open a FIFO or an endless file without a bound).
      ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
      ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
      if (!algorithms.empty()) ssh_options_set(session_, SSH_OPTIONS_HOSTKEYS, algorithms.c_str());
      tcp_ = std::move(*sock);
      // libssh closes the descriptor it is given when it sees fit (on a failed handshake, in
      // ssh_free): it gets a duplicate of its own, so that ours is closed exactly once, here,
      // and never a number another thread has reused meanwhile.
      socket_t fd = ::dup(tcp_.get());
      if (fd < 0) return connect_error(std::strerror(errno), slot, host, port);
      // dup does not carry FD_CLOEXEC over, so it is set again on the duplicate.
      fcntl(fd, F_SETFD, FD_CLOEXEC);
      ssh_options_set(session_, SSH_OPTIONS_FD, &fd);
      const auto started = std::chrono::steady_clock::now();
      if (ssh_connect(session_) == SSH_OK) break;
      const std::string why = net_text(ssh_get_error(session_));
      // A refusal is recognised by the missing server banner together with a failure within
      // kRefusalWindow; anything else fails at once.
      const bool dropped = ssh_get_serverbanner(session_) == nullptr &&
                           std::chrono::steady_clock::now() - started < kRefusalWindow;
      ssh_free(session_);
      session_ = nullptr;
      tcp_.reset();
      if (!dropped) return connect_error(why, slot, host, port);
      if (attempt == kConnectAttempts) {
        return connect_error("the SSH server refused new connections (MaxStartups?)", slot, host,
                             port);
      }
      // After attempt 3 the base wait is 100 ms shifted by 2, that is 400 ms, jittered to between
      // 400 and 800 ms.
      if (!pause(jittered(kFirstRetryWait * (1 << (attempt - 1))))) {
        return connect_error("the connection attempt was stopped", slot, host, port);
      }
    }
    // The host key is checked after the handshake and before any credential is sent.
    if (!host_key_accepted(entries, host, port, slot)) {
      return connect_error("host key rejected", slot, host, port);
    }

    auto user = resolve_username(config.username);
    if (!user) return user.error();
    // A name taken from the environment is checked the same way as one from the config.
    if (metadata::has_control_character(*user)) {
      return AppError(ErrorCode::InvalidInput, metadata::kSshUsernameControlCharacters);
    }
    return authenticate(config, secret, *user);
  }

  // Waits `d` unless the process stops first; false when it does.
  bool pause(std::chrono::milliseconds d) {
    // Wakes from post or release only make it poll again; request_stop makes it return false at
    // the next check.
    const auto until = std::chrono::steady_clock::now() + d;
    while (true) {
      {
        core::MutexLock lock(mu_);
        if (stop_) return false;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      pollfd p{wake_fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
        uint64_t n;
        [[maybe_unused]] auto r = ::read(wake_fd_, &n, sizeof n);
      }
    }
  }

  bool host_key_accepted(const std::expected<std::vector<KnownHostEntry>, std::string>& entries,
                         const std::string& host, uint16_t port, RejectionSlot& slot) {
    // Stores the text so that connect_error turns the failure into an Auth error carrying it.
    auto reject = [&](std::string text) {
      core::MutexLock lock(slot.mu);
      slot.text = std::move(text);
      return false;
    };
    if (!entries) return reject(unreadable_known_hosts_text(entries.error()));
    ssh_key offered = nullptr;
    if (ssh_get_server_publickey(session_, &offered) != SSH_OK) {
      return reject(no_entry_text(host, port, "(unavailable)"));
    }
    std::string b64;
    char* exported = nullptr;
    // If the export fails, b64 stays empty and is judged as it is.
    if (ssh_pki_export_pubkey_base64(offered, &exported) == SSH_OK) {
      b64 = exported;
      ssh_string_free_char(exported);
    }
    ssh_key_free(offered);
    const HostKeyVerdict verdict = judge_host_key(*entries, b64);
    if (verdict == HostKeyVerdict::Trusted) return true;
    // The fingerprint is of the decoded key blob; a text that fails to decode gives the
    // fingerprint of empty input.
    const std::string fp = sha256_fingerprint(text::base64_decode(b64).value_or(""));
    switch (verdict) {
      case HostKeyVerdict::Revoked:
        return reject(revoked_text(host, port, fp));
      case HostKeyVerdict::Changed:
        return reject(mismatch_text(host, port, fp));
      default:
        return reject(no_entry_text(host, port, fp));
    }
  }

  std::optional<AppError> map_auth(int rc, std::string_view method) {
    if (rc == SSH_AUTH_SUCCESS) return std::nullopt;
    // SSH_AUTH_ERROR carries libssh's reason; any other non-success (denied, partial) is reported
    // as a rejection of the named method.
    if (rc == SSH_AUTH_ERROR) {
      return AppError(ErrorCode::Auth, fmt::format("SSH authentication failed: {}",
                                                   net_text(ssh_get_error(session_))));
    }
    return AppError(ErrorCode::Auth,
                    fmt::format("SSH {} authentication was rejected by the server.", method));
  }

  std::optional<AppError> authenticate(const metadata::SshTunnelConfig& config,
                                       const std::optional<Secret>& secret,
                                       const std::string& user) {
    const auto& auth = config.auth.value;
    if (std::holds_alternative<metadata::SshAuthMethod::Password>(auth)) {
      if (!secret) return AppError(ErrorCode::Auth, "SSH password was not provided.");
      // The secret serves as the password here and as the key passphrase in the private-key
      // branch.
      return map_auth(ssh_userauth_password(session_, user.c_str(), secret->text().c_str()),
                      "password");
    }
    if (const auto* key_auth = std::get_if<metadata::SshAuthMethod::PrivateKey>(&auth)) {
      auto load_failed = [&](std::string_view why) {
        return AppError(ErrorCode::Auth, fmt::format("Could not load SSH private key '{}': {}",
                                                     key_auth->path, why));
      };
      auto text = read_private_key_file(key_auth->path);
      if (!text) return load_failed(text.error());
      ssh_key key = nullptr;
      // refuse_prompt ensures that a missing or wrong passphrase fails here instead of blocking on
      // a prompt.
      if (ssh_pki_import_privkey_base64(text->text().c_str(),
                                        secret ? secret->text().c_str() : nullptr, refuse_prompt,
                                        nullptr, &key) != SSH_OK) {
        return load_failed(
            "the file is not a private key this client can read, or the passphrase is wrong or "
            "missing");
      }
      int rc = ssh_userauth_publickey(session_, user.c_str(), key);
      ssh_key_free(key);
      return map_auth(rc, "key");
    }
    return authenticate_auto(user);
  }

  // Stops at the first attempt after which the server has hung up (its MaxAuthTries).
  std::optional<AppError> authenticate_auto(const std::string& user) {
    // The agent is tried only when SSH_AUTH_SOCK is set and valid UTF-8.
    if (env_text("SSH_AUTH_SOCK")) {
      if (ssh_userauth_agent(session_, user.c_str()) == SSH_AUTH_SUCCESS) return std::nullopt;
      if (!ssh_is_connected(session_)) return AppError(ErrorCode::Auth, kAutoAuthFailed);
    }
    auto home = env_text("HOME");
    if (!home) home = env_text("USERPROFILE");
    if (home) {
      // Tried in this order. A key that cannot be read or imported is skipped, while a key the
      // server rejects moves on to the next only if the connection is still up.
      for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
        const std::string path = *home + "/.ssh/" + name;
        auto text = read_private_key_file(path);
        if (!text) {
          static auto logger = log::get("ssh.session");
          logger->debug("default key {} not used: {}", path, text.error());
          continue;
        }
        ssh_key key = nullptr;
        if (ssh_pki_import_privkey_base64(text->text().c_str(), nullptr, refuse_prompt, nullptr,
                                          &key) != SSH_OK) {
          continue;
        }
        int rc = ssh_userauth_publickey(session_, user.c_str(), key);
        ssh_key_free(key);
        if (rc == SSH_AUTH_SUCCESS) return std::nullopt;
        if (!ssh_is_connected(session_)) break;
      }
    }
    return AppError(ErrorCode::Auth, kAutoAuthFailed);
  }

  // ---- the event loop ----

  // Runs until the connection is released or ends; answers why it ended.
  std::string loop() {
    // Non-blocking, so the loop can service every channel without one call waiting on the server.
    ssh_set_blocking(session_, 0);
    ssh_event event = ssh_event_new();
    ssh_event_add_session(event, session_);
    std::vector<pollfd> fds;
    std::string cause;
    // What the server sent and what went to it, in whole packets, for the keep-alives.
    ssh_counter_struct& packets = packets_;
    // libssh updates packets_ as packets pass, so comparing in_packets between turns shows whether
    // the server spoke.
    ssh_set_counters(session_, nullptr, &packets);
    uint64_t seen = packets.in_packets;
    auto heard = std::chrono::steady_clock::now();  // the latest packet from the server
    auto asked = heard;                             // the latest keep-alive
    // True when the server has been silent too long; sends a keep-alive when one is due.
    auto silent_too_long = [&] {
      if (!keepalive_) return false;
      const auto now = std::chrono::steady_clock::now();
      if (packets.in_packets != seen) {
        seen = packets.in_packets;
        heard = now;
      }
      // For an interval of 15 s and a count of 3: a keep-alive goes out after 15 s of silence,
      // another every 15 s after that, and the connection is given up at 45 s.
      if (now - heard >= keepalive_->interval * keepalive_->count) return true;
      if (now - heard >= keepalive_->interval && now - asked >= keepalive_->interval) {
        // A request that wants a reply, which any server sends (OpenSSH a refusal). libssh
        // sends nothing while its previous one is still open, and the call after a reply only
        // takes that reply in: a second call then sends.
        const uint64_t sent = packets.out_packets;
        ssh_send_keepalive(session_);
        // An unchanged out_packets means the first call only took in the previous reply, so a
        // second call sends.
        if (packets.out_packets == sent) ssh_send_keepalive(session_);
        asked = now;
      }
      return false;
    };
    auto lost = [&] {
      std::string why = net_text(ssh_get_error(session_));
      cause = fmt::format("the SSH connection to {} ended: {}", endpoint_,
                          why.empty() ? std::string("the server closed it") : why);
    };
    while (true) {
      std::deque<std::unique_ptr<Chan>> incoming;
      bool released = false, stop = false;
      {
        core::MutexLock lock(mu_);
        incoming.swap(queue_);
        released = released_;
        stop = stop_;
      }
      // A stop wins over everything else, even with channels still open.
      if (stop) {
        cause = fmt::format("the SSH connection to {} was closed", endpoint_);
        break;
      }
      // New channels are begun before polling, so their open request goes out in this same turn.
      for (auto& c : incoming) begin(std::move(c));
      ssh_event_dopoll(event, 0);
      if (!ssh_is_connected(session_)) {
        lost();
        break;
      }
      // Reading one channel may pull in data for another: go round until nothing moves.
      for (bool moved = true; moved;) {
        moved = false;
        for (auto it = chans_.begin(); it != chans_.end();) {
          bool done = false;
          moved |= step(**it, done);
          if (done) {
            it = chans_.erase(it);
          } else {
            ++it;
          }
        }
      }
      if (!ssh_is_connected(session_)) {
        lost();
        break;
      }
      // A released connection stays up until its last channel has ended.
      if (released && chans_.empty()) {
        cause = fmt::format("the SSH connection to {} was closed", endpoint_);
        break;
      }
      if (silent_too_long()) {
        cause = fmt::format(
            "the SSH connection to {} ended: the SSH server stopped answering (nothing for {:g} "
            "seconds)",
            endpoint_,
            // NOLINTNEXTLINE(bugprone-unchecked-optional-access): silent only with keep-alives on
            std::chrono::duration<double>(keepalive_->interval * keepalive_->count).count());
        break;
      }

      fds.clear();
      fds.push_back({wake_fd_, POLLIN, 0});
      short ssh_events = POLLIN;
      // POLLOUT is asked for only while libssh has unsent data, or the poll would return at once
      // on every turn.
      if (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) ssh_events |= POLLOUT;
      fds.push_back({ssh_get_fd(session_), ssh_events, 0});
      for (auto& c : chans_) {
        if (!c->local || c->phase != Chan::Phase::Running) continue;
        short ev = 0;
        // The local side is read only once the previous chunk has left and the server's window is
        // open, which keeps at most one chunk buffered per direction.
        if (!c->local_eof && c->to_remote.empty() && ssh_channel_window_size(c->ch) > 0) {
          ev |= POLLIN;
        }
        if (!c->to_local.empty()) ev |= POLLOUT;
        if (ev) fds.push_back({c->local.get(), ev, 0});
      }
      // Bounded: libssh may already hold a received packet in its own buffer, which no poll of
      // the socket reports; waiting for the socket alone could then stall a channel for good.
      if (poll(fds.data(), fds.size(), kIdleWakeMs) < 0 && errno != EINTR) {
        cause = fmt::format("the SSH connection to {} ended: {}", endpoint_, std::strerror(errno));
        break;
      }
      // Drains the counter, so that earlier wakes do not end later polls early.
      if (fds[0].revents & POLLIN) {
        uint64_t n;
        [[maybe_unused]] auto r = ::read(wake_fd_, &n, sizeof n);
      }
    }
    ssh_event_remove_session(event, session_);
    ssh_event_free(event);
    return cause;
  }

  // The callbacks only set flags and fields; step and step_command act on them on the next turn.
  static void on_close(ssh_session, ssh_channel, void* user) {
    static_cast<Chan*>(user)->remote_closed = true;
  }
  static void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
    auto* c = static_cast<Chan*>(user);
    c->result.exit_status = static_cast<uint32_t>(status);
    c->has_status = true;
  }

  void begin(std::unique_ptr<Chan> c) {
    // A channel that cannot even be allocated fails at once and is never listed.
    c->ch = ssh_channel_new(session_);
    if (!c->ch) {
      fail(*c,
           connection_error(fmt::format("could not open a channel: {}", error_reason(session_))),
           false);
      return;
    }
    c->cbs.userdata = c.get();
    c->cbs.channel_close_function = on_close;
    c->cbs.channel_exit_status_function = on_exit_status;
    ssh_callbacks_init(&c->cbs);
    ssh_set_channel_callbacks(c->ch, &c->cbs);
    chans_.push_back(std::move(c));
  }

  // Ends a channel that has not succeeded: reports `error` and releases everything.
  void fail(Chan& c, AppError error, bool refused) {
    // The local end closes only after the failure was handed on: whoever watches the forward
    // knows the cause by the time its client sees the connection drop.
    net::UniqueFd local = std::move(c.local);
    // Released before the callback runs, so the callback never sees a live libssh channel.
    release_channel(c);
    if (c.on_open) {
      auto done = std::move(c.on_open);
      c.on_open = nullptr;
      done(ChannelOpenFailure{std::move(error), refused,
                              refused ? std::move(local) : net::UniqueFd()});
    } else if (c.on_done) {
      auto done = std::move(c.on_done);
      c.on_done = nullptr;
      done(std::unexpected(std::move(error)), refused);
    }
  }

  // Safe to call twice: ch, local and counted are all cleared.
  void release_channel(Chan& c) {
    if (c.ch) {
      ssh_remove_channel_callbacks(c.ch, &c.cbs);
      // Closing sends end-of-file first: only for a channel the server confirmed, or it hangs up.
      if (session_ && ssh_is_connected(session_) && ssh_channel_is_open(c.ch)) {
        ssh_channel_close(c.ch);
      }
      ssh_channel_free(c.ch);
      c.ch = nullptr;
    }
    c.local.reset();
    if (c.counted) {
      session_channels_.fetch_sub(1);
      c.counted = false;
    }
  }

  std::string open_error_text(const Chan& c) const {
    const std::string why = error_reason(session_);
    switch (c.kind) {
      case ChanKind::Tcp:
        return fmt::format("could not open a channel to {}:{}: {}", c.host, c.port, why);
      case ChanKind::Streamlocal:
        return fmt::format("could not open a channel to socket {}: {}", c.path, why);
      default:
        return fmt::format("could not open a channel: {}", why);
    }
  }

  // Moves the channel on as far as it can go now; true when anything changed.
  bool step(Chan& c, bool& done) {
    if (c.phase == Chan::Phase::Opening) {
      int rc = SSH_ERROR;
      switch (c.kind) {
        case ChanKind::Tcp:
          rc = ssh_channel_open_forward(c.ch, c.host.c_str(), c.port, "127.0.0.1", 0);
          break;
        case ChanKind::Streamlocal:
          rc = ssh_channel_open_forward_unix(c.ch, c.path.c_str(), "127.0.0.1", 0);
          break;
        default:
          rc = ssh_channel_open_session(c.ch);
      }
      // SSH_AGAIN means the server has not answered yet; the channel stays in Opening and counts
      // as no change.
      if (rc == SSH_AGAIN) return false;
      if (rc != SSH_OK) {
        // Refused means the server declined a session channel while the connection itself stayed
        // up.
        bool refused = c.is_session() && ssh_is_connected(session_);
        fail(c, connection_error(open_error_text(c)), refused);
        done = true;
        return true;
      }
      c.phase = c.is_session() ? Chan::Phase::Requesting : Chan::Phase::Running;
      if (c.phase == Chan::Phase::Running) opened(c);
      return true;
    }
    if (c.phase == Chan::Phase::Requesting) {
      int rc = ssh_channel_request_exec(c.ch, c.command.c_str());
      if (rc == SSH_AGAIN) return false;
      if (rc != SSH_OK) {
        const std::string why = error_reason(session_);
        fail(c,
             connection_error(c.kind == ChanKind::Relay
                                  ? fmt::format("could not start the peer-auth relay: {}", why)
                                  : fmt::format("could not run a remote command: {}", why)),
             false);
        done = true;
        return true;
      }
      c.phase = Chan::Phase::Running;
      if (c.kind == ChanKind::Relay) opened(c);
      return true;
    }
    return c.kind == ChanKind::Command ? step_command(c, done) : step_bridge(c, done);
  }

  void opened(Chan& c) {
    if (c.on_open) {
      auto done = std::move(c.on_open);
      c.on_open = nullptr;
      done(std::nullopt);
    }
  }

  bool step_command(Chan& c, bool& done) {
    bool moved = false;
    char buf[kChunk];
    bool eof[2] = {false, false};
    // Both streams are read until empty on every turn, so that neither one's window stays closed.
    for (int is_err = 0; is_err < 2; ++is_err) {
      std::string& sink = is_err ? c.result.standard_error : c.result.standard_output;
      while (true) {
        int n = ssh_channel_read_nonblocking(c.ch, buf, sizeof buf, is_err);
        if (n > 0) {
          if (sink.size() < kCommandOutputCap) {
            sink.append(buf, std::min<size_t>(n, kCommandOutputCap - sink.size()));
          }
          moved = true;
          continue;
        }
        // A read error counts as the end of that stream, so a broken channel still finishes.
        eof[is_err] = (n == SSH_EOF) || (n == SSH_ERROR);
        break;
      }
    }
    // Done only once the channel is closed (or the connection gone) and both streams are
    // exhausted, so no late output is lost.
    if ((c.remote_closed || !ssh_is_connected(session_)) && eof[0] && eof[1]) {
      auto finish = std::move(c.on_done);
      c.on_done = nullptr;
      // Without an exit-status message, the result is reported as an error even if output arrived.
      const bool ok = c.has_status;
      RemoteCommandResult result = std::move(c.result);
      release_channel(c);
      if (ok) {
        finish(std::move(result), false);
      } else {
        finish(std::unexpected(
                   connection_error("the SSH channel closed before the remote command finished")),
               false);
      }
      done = true;
      return true;
    }
    return moved;
  }

  bool step_bridge(Chan& c, bool& done) {
    bool moved = false;
    char buf[kChunk];
    // A relay that said nothing but its standard error failed; told before the local side
    // sees the end, so that whoever watches knows why by then.
    auto report_relay = [&] {
      // Reports only for a Relay with kept standard error, and at most once, because both fields
      // are cleared afterwards.
      if (c.kind != ChanKind::Relay || c.stderr_kept.empty()) return;
      const std::string said = redact_secrets(text::to_valid_utf8(c.stderr_kept));
      static auto logger = log::get("ssh.relay");
      logger->debug("relay standard error: {}", said);
      if (!c.got_data && c.on_relay_error) {
        c.on_relay_error(connection_error(
            fmt::format("the peer-auth relay on the SSH host failed: {}", text::trim(said))));
      }
      c.on_relay_error = nullptr;
      c.stderr_kept.clear();
    };
    auto end = [&] {
      report_relay();
      release_channel(c);
      done = true;
      return true;
    };
    // server -> local
    while (true) {
      // The buffered chunk is flushed before more is read, so to_local never holds more than one
      // chunk.
      if (!c.to_local.empty()) {
        ssize_t n = ::send(c.local.get(), c.to_local.data(), c.to_local.size(),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          c.to_local.erase(0, static_cast<size_t>(n));
          moved = true;
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        // Zero bytes sent or any other error means the local peer is gone, and the channel ends.
        return end();  // the local side is gone
      }
      if (c.remote_eof) break;
      int n = ssh_channel_read_nonblocking(c.ch, buf, sizeof buf, 0);
      if (n > 0) {
        // to_local is empty at this point, so assign replaces nothing that was pending.
        c.to_local.assign(buf, static_cast<size_t>(n));
        c.got_data = true;
        moved = true;
        continue;
      }
      if (n == SSH_EOF) {
        c.remote_eof = true;
        moved = true;
      } else if (n == SSH_ERROR) {
        return end();
      }
      break;
    }
    // Standard error never reaches the stream; a little is kept for the log.
    while (true) {
      // Standard error is drained even past kStderrKept, so it cannot fill the window and stall
      // the main stream.
      int n = ssh_channel_read_nonblocking(c.ch, buf, sizeof buf, 1);
      if (n <= 0) break;
      if (c.stderr_kept.size() < kStderrKept) {
        c.stderr_kept.append(buf, std::min<size_t>(n, kStderrKept - c.stderr_kept.size()));
      }
      moved = true;
    }
    // The local side sees end-of-stream only after everything the server sent has been delivered.
    if (c.remote_eof && c.to_local.empty() && !c.local_shut) {
      report_relay();
      ::shutdown(c.local.get(), SHUT_WR);
      c.local_shut = true;
      moved = true;
    }
    // local -> server, never more than the window allows, so a write never waits
    while (!c.remote_closed) {
      uint32_t window = ssh_channel_window_size(c.ch);
      if (!c.to_remote.empty()) {
        // With data waiting and no window, the channel waits for the server to grant more.
        if (window == 0) break;
        int n =
            ssh_channel_write(c.ch, c.to_remote.data(),
                              static_cast<uint32_t>(std::min<size_t>(c.to_remote.size(), window)));
        if (n == SSH_ERROR) return end();
        if (n <= 0) break;
        c.to_remote.erase(0, static_cast<size_t>(n));
        moved = true;
        continue;
      }
      if (c.local_eof || window == 0) break;
      // The read is capped by the window, so the whole chunk can later be written to the channel.
      ssize_t n = ::recv(c.local.get(), buf, std::min<size_t>(sizeof buf, window), MSG_DONTWAIT);
      if (n > 0) {
        c.to_remote.assign(buf, static_cast<size_t>(n));
        moved = true;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      if (n < 0) return end();
      // recv returning 0 means the local client closed its sending side.
      c.local_eof = true;
      moved = true;
    }
    // End-of-file is sent only after the last local bytes have left.
    if (c.local_eof && c.to_remote.empty() && !c.eof_sent && !c.remote_closed) {
      ssh_channel_send_eof(c.ch);
      c.eof_sent = true;
      moved = true;
    }
    // Ends when both directions are closed, or when the server closed the channel and everything
    // it sent has been delivered.
    if ((c.eof_sent && c.local_shut) || (c.remote_closed && c.remote_eof && c.to_local.empty())) {
      return end();
    }
    return moved;
  }

  int wake_fd_ QV_UNGUARDED("set before the I/O thread starts");
  std::optional<KeepAlive> keepalive_ QV_UNGUARDED("set before the I/O thread starts");
  // libssh counts into it until the session is freed (its last packets included).
  ssh_counter_struct packets_ QV_UNGUARDED("I/O thread only"){};
  std::string endpoint_ QV_UNGUARDED("I/O thread only");  // "host:port"
  ssh_session session_ QV_UNGUARDED("I/O thread only") = nullptr;
  // Declared after session_ and reset after ssh_free, so the original descriptor is closed only
  // after libssh has closed its duplicate.
  net::UniqueFd tcp_ QV_UNGUARDED("I/O thread only");  // outlives session_
  std::list<std::unique_ptr<Chan>> chans_ QV_UNGUARDED("I/O thread only");
  // Atomic, because session_channels() and alive() are read from any thread.
  std::atomic<int> session_channels_{0};
  std::atomic<bool> alive_{true};

  core::Mutex mu_;
  std::deque<std::unique_ptr<Chan>> queue_ QV_GUARDED_BY(mu_);
  bool released_ QV_GUARDED_BY(mu_) = false;
  bool stop_ QV_GUARDED_BY(mu_) = false;
  bool ended_ QV_GUARDED_BY(mu_) = false;
  std::string end_cause_ QV_GUARDED_BY(mu_);
  std::function<void(const std::string&)> on_end_ QV_GUARDED_BY(mu_);
};

}  // namespace detail

struct SshSession::Handle {
  std::shared_ptr<detail::Connection> conn;
  // Releasing lets the loop end once its channels have finished; the thread's own reference keeps
  // the Connection alive until then.
  ~Handle() { conn->release(); }
};

std::expected<SshSession, AppError> SshSession::connect(const metadata::SshTunnelConfig& config,
                                                        const std::optional<Secret>& secret,
                                                        const std::optional<KeepAlive>& keepalive) {
  auto conn = std::make_shared<detail::Connection>();
  if (auto error = conn->start(config, secret, keepalive)) {
    // Releases a connection that already ended, which only sets a flag.
    conn->release();
    return std::unexpected(std::move(*error));
  }
  auto handle = std::make_shared<Handle>();
  handle->conn = std::move(conn);
  return SshSession(std::move(handle));
}

int SshSession::session_channels() const {
  return handle_->conn->session_channels();
}
bool SshSession::is_alive() const {
  return handle_->conn->alive();
}
void SshSession::on_end(std::function<void(const std::string&)> f) const {
  handle_->conn->on_end(std::move(f));
}

namespace {

std::expected<std::pair<net::UniqueFd, net::UniqueFd>, AppError> stream_pair() {
  // One end goes back to the caller; the other is bridged to the channel by the I/O thread.
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return std::unexpected(AppError(ErrorCode::Internal, std::strerror(errno)));
  }
  return std::pair{net::UniqueFd(sv[0]), net::UniqueFd(sv[1])};
}

template <class Start>
std::expected<net::UniqueFd, AppError> open_blocking(Start start) {
  auto pair = stream_pair();
  if (!pair) return std::unexpected(pair.error());
  std::promise<std::optional<ChannelOpenFailure>> promise;
  auto future = promise.get_future();
  // The promise is captured by reference, which holds because future.get below waits for the
  // callback before this frame returns.
  start(std::move(pair->second), [&promise](std::optional<ChannelOpenFailure> failure) {
    promise.set_value(std::move(failure));
  });
  if (auto failure = future.get()) return std::unexpected(std::move(failure->error));
  return std::move(pair->first);
}

void set_nonblocking(int fd) {
  // The local end is read and written with non-blocking calls by the I/O loop only.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

void SshSession::open_tcpip_async(std::string host, uint16_t port, net::UniqueFd local,
                                  OpenDone done) const {
  // Refused before posting, since libssh takes the host as a C string.
  if (holds_nul(host))
    return done(ChannelOpenFailure{AppError(ErrorCode::InvalidInput, kNulInHost)});
  auto c = std::make_unique<detail::Chan>();
  c->kind = detail::ChanKind::Tcp;
  c->host = std::move(host);
  c->port = port;
  set_nonblocking(local.get());
  c->local = std::move(local);
  c->on_open = std::move(done);
  handle_->conn->post(std::move(c));
}

void SshSession::open_unix_socket_async(std::string path, net::UniqueFd local,
                                        OpenDone done) const {
  if (holds_nul(path))
    return done(ChannelOpenFailure{AppError(ErrorCode::InvalidInput, kNulInPath)});
  auto c = std::make_unique<detail::Chan>();
  c->kind = detail::ChanKind::Streamlocal;
  c->path = std::move(path);
  set_nonblocking(local.get());
  c->local = std::move(local);
  c->on_open = std::move(done);
  handle_->conn->post(std::move(c));
}

void SshSession::open_unix_socket_as_async(
    const std::string& path, const std::string& os_user, net::UniqueFd local, OpenDone done,
    const std::function<void(AppError)>& on_relay_error) const {
  // Bad input is refused before anything is sent.
  auto probe = elevate_command(os_user, kSocatProbe);
  if (!probe) return done(ChannelOpenFailure{probe.error(), false});
  // The relay command is built once with a placeholder name only to check the path, before
  // anything is sent.
  if (auto check = relay_command("socat", path); !check) {
    return done(ChannelOpenFailure{check.error(), false});
  }
  auto c = std::make_unique<detail::Chan>();
  c->kind = detail::ChanKind::Command;
  // A Command channel runs the probe; its standard output is expected to be the path of socat on
  // the host.
  c->command = *probe;
  set_nonblocking(local.get());
  auto conn = handle_->conn;
  // Held through shared_ptr, because std::function requires a copyable callable and UniqueFd is
  // move-only.
  auto shared_local = std::make_shared<net::UniqueFd>(std::move(local));
  auto shared_done = std::make_shared<OpenDone>(std::move(done));
  c->on_done = [conn, path, os_user, shared_local, shared_done, on_relay_error](
                   std::expected<RemoteCommandResult, AppError> probe_result, bool refused) {
    auto& finish = *shared_done;
    if (!probe_result) {
      // A refused probe channel hands the local end back, as a refused forward does.
      net::UniqueFd back = refused ? std::move(*shared_local) : net::UniqueFd();
      return finish(ChannelOpenFailure{probe_result.error(), refused, std::move(back)});
    }
    // A non-zero exit means switching user failed; its standard error, trimmed, is added to the
    // message.
    if (probe_result->exit_status != 0) {
      auto err = std::string(text::trim(text::to_valid_utf8(probe_result->standard_error)));
      return finish(ChannelOpenFailure{
          AppError(ErrorCode::Auth,
                   fmt::format("Could not switch to OS user '{}' for peer authentication{}. This "
                               "needs either root or passwordless sudo rights (`sudo -n`) to "
                               "become '{}' on the SSH host.",
                               os_user, err.empty() ? "" : ": " + err, os_user)),
          false});
    }
    // An exit of zero with empty output is taken to mean that socat was not found.
    auto socat = std::string(text::trim(text::to_valid_utf8(probe_result->standard_output)));
    if (socat.empty()) {
      return finish(ChannelOpenFailure{
          AppError(ErrorCode::Auth,
                   fmt::format("`socat` was not found on the SSH host for user '{}'. Install it "
                               "there (e.g. `apt install socat` or `yum install socat`) to use "
                               "peer authentication with an OS user other than the SSH login.",
                               os_user)),
          false});
    }
    auto relay = relay_command(socat, path);
    if (!relay) return finish(ChannelOpenFailure{relay.error(), false});
    auto wrapped = elevate_command(os_user, *relay);
    if (!wrapped) return finish(ChannelOpenFailure{wrapped.error(), false});
    auto r = std::make_unique<detail::Chan>();
    r->kind = detail::ChanKind::Relay;
    r->command = std::move(*wrapped);
    // Posted from the thread that ran this callback, usually the I/O thread; the relay is begun on
    // a later turn of the loop.
    r->local = std::move(*shared_local);
    r->on_open = std::move(finish);
    r->on_relay_error = on_relay_error;
    conn->post(std::move(r));
  };
  handle_->conn->post(std::move(c));
}

std::expected<net::UniqueFd, AppError> SshSession::open_tcpip(std::string_view host,
                                                              uint16_t port) const {
  // Blocks until the forward has opened or failed, then returns the caller's end of the pair.
  return open_blocking([&](net::UniqueFd local, OpenDone done) {
    open_tcpip_async(std::string(host), port, std::move(local), std::move(done));
  });
}

std::expected<net::UniqueFd, AppError> SshSession::open_unix_socket(std::string_view path) const {
  return open_blocking([&](net::UniqueFd local, OpenDone done) {
    open_unix_socket_async(std::string(path), std::move(local), std::move(done));
  });
}

std::expected<net::UniqueFd, AppError> SshSession::open_unix_socket_as(
    std::string_view path, std::string_view os_user) const {
  return open_blocking([&](net::UniqueFd local, OpenDone done) {
    open_unix_socket_as_async(std::string(path), std::string(os_user), std::move(local),
                              std::move(done));
  });
}

std::expected<RemoteCommandResult, AppError> SshSession::run_to_completion(
    std::string_view command) const {
  if (holds_nul(command)) {
    return std::unexpected(
        AppError(ErrorCode::InvalidInput, "A NUL byte isn't valid in a remote command."));
  }
  std::promise<std::expected<RemoteCommandResult, AppError>> promise;
  auto future = promise.get_future();
  auto c = std::make_unique<detail::Chan>();
  c->kind = detail::ChanKind::Command;
  c->command = std::string(command);
  // The refused flag is ignored; the result is passed on as it came.
  c->on_done = [&promise](std::expected<RemoteCommandResult, AppError> r, bool) {
    promise.set_value(std::move(r));
  };
  handle_->conn->post(std::move(c));
  // Blocks until step_command or fail delivers the result on the I/O thread.
  return future.get();
}

void shutdown_all_sessions() {
  detail::stop_all_workers();
}
int live_session_threads() {
  return detail::live_workers();
}

}  // namespace quorvane::ssh
