#include "ssh/session.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <netdb.h>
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
#include "core/redact.h"
#include "ssh/elevate.h"
#include "ssh/known_hosts.h"
#include "ssh/workers.h"
#include "text/unicode_text.h"

namespace quorvane::ssh {
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr size_t kChunk = 32 * 1024;           // per read, per direction
constexpr int kIdleWakeMs = 100;               // longest wait of a connection's loop
constexpr size_t kStderrKept = 1024;           // of a relay's standard error, for the log
constexpr size_t kCommandOutputCap = 1 << 20;  // of each stream of run_to_completion

constexpr std::string_view kAutoAuthFailed =
    "SSH auto-auth failed: no identity offered by the running agent worked, and none of the "
    "default key files (~/.ssh/id_ed25519, id_ecdsa, id_rsa) worked either. Pick Password or "
    "Private key and specify one explicitly.";

// Text that came from the network or from libssh, made safe for JSON.
std::string net_text(const char* s) {
  return text::to_valid_utf8(s ? s : "");
}

AppError connection_error(std::string_view message) {
  return AppError(ErrorCode::Connection, message);
}

void route_libssh_log(int priority, const char* function, const char* buffer, void*) {
  static auto logger = log::get("ssh.libssh");
  if (priority <= SSH_LOG_WARN) {
    logger->warn("{}: {}", function ? function : "", redact_secrets(net_text(buffer)));
  }
}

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

struct RejectionSlot {
  std::mutex mu;
  std::optional<std::string> text;  // guarded by mu
};

AppError connect_error(std::string client_error, RejectionSlot& slot, std::string_view host,
                       uint16_t port) {
  std::optional<std::string> rejected;
  {
    std::lock_guard lock(slot.mu);
    rejected.swap(slot.text);
  }
  if (rejected) return AppError(ErrorCode::Auth, *rejected);
  return connection_error(
      fmt::format("Could not reach SSH host {}:{}: {}", host, port, client_error));
}

// A TCP connection to host:port, trying the resolver's addresses in order.
std::expected<UniqueFd, std::string> tcp_connect(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return std::unexpected(rc == EAI_NONAME || rc == EAI_NODATA
                               ? std::string("could not resolve to any address")
                               : std::string(gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, freeaddrinfo);
  std::string last = "could not resolve to any address";
  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  for (addrinfo* a = list; a; a = a->ai_next) {
    UniqueFd fd(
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
      int rc = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
      if (rc == 0) {
        last = "connection timed out";
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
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
    return fd;
  }
  return std::unexpected(last);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::expected<std::string, AppError> resolve_username(const std::optional<std::string>& username) {
  if (username && !text::trim(*username).empty()) return *username;
  if (auto u = env_text("USER")) return *u;
  if (auto u = env_text("USERNAME")) return *u;
  return std::unexpected(
      AppError(ErrorCode::Auth,
               "No SSH username was given, and the local OS username could not be determined."));
}

namespace detail {

enum class ChanKind { Tcp, Streamlocal, Relay, Command };

// One channel and its bridge. Owned by the I/O thread once posted.
struct Chan {
  ChanKind kind = ChanKind::Tcp;
  std::string host;
  uint16_t port = 0;
  std::string path;
  std::string command;
  UniqueFd local;                // bridged kinds
  SshSession::OpenDone on_open;  // bridged kinds
  std::function<void(std::expected<RemoteCommandResult, AppError>, bool refused)>
      on_done;  // Command

  enum class Phase { Opening, Requesting, Running } phase = Phase::Opening;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cbs{};
  bool remote_closed = false;  // the server closed the channel

  // bridge
  std::string to_local, to_remote;
  bool remote_eof = false, local_shut = false, local_eof = false, eof_sent = false;
  std::string stderr_kept;
  // command
  RemoteCommandResult result;
  bool has_status = false;
  bool counted = false;  // in the connection's count of session channels

  bool is_session() const { return kind == ChanKind::Relay || kind == ChanKind::Command; }
};

class Connection final : public Worker, public std::enable_shared_from_this<Connection> {
 public:
  Connection() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  std::optional<AppError> start(const metadata::SshTunnelConfig& config,
                                const std::optional<Secret>& secret) {
    std::promise<std::optional<AppError>> ready;
    auto result = ready.get_future();
    auto self = shared_from_this();
    thread = std::thread([self, config, secret, ready = std::move(ready)]() mutable {
      self->run(config, secret, std::move(ready));
    });
    register_worker(self);
    return result.get();
  }

  // Hands a channel request to the I/O thread; when the connection has ended, fails it here.
  void post(std::unique_ptr<Chan> c) {
    if (c->is_session()) {
      session_channels_.fetch_add(1);
      c->counted = true;
    }
    {
      std::lock_guard lock(mu_);
      if (!ended_) {
        queue_.push_back(std::move(c));
        wake();
        return;
      }
    }
    fail(*c, connection_error("could not open a channel: the SSH connection is closed"), false);
  }

  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    wake();
  }

  void request_stop() override {
    std::lock_guard lock(mu_);
    stop_ = true;
    wake();
  }

  int session_channels() const { return session_channels_.load(); }
  bool alive() const { return alive_.load(); }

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
    auto error = establish(config, secret);
    secret.reset();
    if (error) {
      finish_session();
      ready.set_value(std::move(error));
    } else {
      ready.set_value(std::nullopt);
      loop();
      finish_session();
    }
    finished.store(true);
  }

  void finish_session() {
    alive_.store(false);
    std::deque<std::unique_ptr<Chan>> pending;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      pending.swap(queue_);
    }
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
    if (session_) {
      ssh_disconnect(session_);
      ssh_free(session_);
      session_ = nullptr;
    }
    tcp_.reset();
  }

  std::optional<AppError> establish(const metadata::SshTunnelConfig& config,
                                    const std::optional<Secret>& secret) {
    init_libssh_once();
    RejectionSlot slot;
    const std::string& host = config.host;
    const uint16_t port = config.port;

    auto known_file = default_known_hosts_file();
    std::vector<RecordedKey> recorded;
    if (known_file) {
      if (auto keys = read_known_keys(*known_file, known_hosts_name(host, port))) recorded = *keys;
    }

    auto sock = tcp_connect(host, port);
    if (!sock) return connect_error(sock.error(), slot, host, port);

    session_ = ssh_new();
    if (!session_) return connect_error("could not create an SSH session", slot, host, port);
    bool no = false;
    long timeout = kConnectTimeout.count();
    unsigned int uport = port;
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session_, SSH_OPTIONS_HOST, host.c_str());
    ssh_options_set(session_, SSH_OPTIONS_PORT, &uport);
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
    if (known_file) ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, known_file->c_str());
    ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    if (auto algs = preferred_host_key_algorithms(recorded); !algs.empty()) {
      ssh_options_set(session_, SSH_OPTIONS_HOSTKEYS, algs.c_str());
    }
    tcp_ = std::move(*sock);
    socket_t fd = tcp_.get();
    ssh_options_set(session_, SSH_OPTIONS_FD, &fd);  // libssh uses it but leaves closing to us
    if (ssh_connect(session_) != SSH_OK) {
      return connect_error(net_text(ssh_get_error(session_)), slot, host, port);
    }
    if (!host_key_accepted(recorded, host, port, slot)) {
      return connect_error("host key rejected", slot, host, port);
    }

    auto user = resolve_username(config.username);
    if (!user) return user.error();
    return authenticate(config, secret, *user);
  }

  bool host_key_accepted(const std::vector<RecordedKey>& recorded, const std::string& host,
                         uint16_t port, RejectionSlot& slot) {
    ssh_key offered = nullptr;
    if (ssh_get_server_publickey(session_, &offered) != SSH_OK) {
      std::lock_guard lock(slot.mu);
      slot.text = no_entry_text(host, port, "(unavailable)");
      return false;
    }
    std::string blob;
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(offered, &b64) == SSH_OK) {
      blob = decode_base64(b64).value_or("");
      ssh_string_free_char(b64);
    }
    bool parsed_all = true, equal = false;
    for (const auto& r : recorded) {
      ssh_key k = nullptr;
      if (ssh_pki_import_pubkey_base64(r.base64.c_str(), ssh_key_type_from_name(r.type.c_str()),
                                       &k) != SSH_OK) {
        parsed_all = false;
        break;
      }
      if (ssh_key_cmp(k, offered, SSH_KEY_CMP_PUBLIC) == 0) equal = true;
      ssh_key_free(k);
    }
    ssh_key_free(offered);
    if (!parsed_all) equal = false;
    if (equal) return true;
    const std::string fp = sha256_fingerprint(blob);
    std::lock_guard lock(slot.mu);
    slot.text = (recorded.empty() || !parsed_all) ? no_entry_text(host, port, fp)
                                                  : mismatch_text(host, port, fp);
    return false;
  }

  std::optional<AppError> map_auth(int rc, std::string_view method) {
    if (rc == SSH_AUTH_SUCCESS) return std::nullopt;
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
      return map_auth(ssh_userauth_password(session_, user.c_str(), secret->text().c_str()),
                      "password");
    }
    if (const auto* key_auth = std::get_if<metadata::SshAuthMethod::PrivateKey>(&auth)) {
      ssh_key key = nullptr;
      int rc = ssh_pki_import_privkey_file(key_auth->path.c_str(),
                                           secret ? secret->text().c_str() : nullptr, refuse_prompt,
                                           nullptr, &key);
      if (rc != SSH_OK) {
        std::error_code ec;
        std::string why = std::filesystem::exists(key_auth->path, ec)
                              ? "the file is not a private key this client can read, or the "
                                "passphrase is wrong or missing"
                              : "no such file";
        return AppError(ErrorCode::Auth, fmt::format("Could not load SSH private key '{}': {}",
                                                     key_auth->path, why));
      }
      rc = ssh_userauth_publickey(session_, user.c_str(), key);
      ssh_key_free(key);
      return map_auth(rc, "key");
    }
    return authenticate_auto(user);
  }

  // Stops at the first attempt after which the server has hung up (its MaxAuthTries).
  std::optional<AppError> authenticate_auto(const std::string& user) {
    if (env_text("SSH_AUTH_SOCK")) {
      if (ssh_userauth_agent(session_, user.c_str()) == SSH_AUTH_SUCCESS) return std::nullopt;
      if (!ssh_is_connected(session_)) return AppError(ErrorCode::Auth, kAutoAuthFailed);
    }
    auto home = env_text("HOME");
    if (!home) home = env_text("USERPROFILE");
    if (home) {
      for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
        const std::string path = *home + "/.ssh/" + name;
        ssh_key key = nullptr;
        if (ssh_pki_import_privkey_file(path.c_str(), nullptr, refuse_prompt, nullptr, &key) !=
            SSH_OK) {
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

  void loop() {
    ssh_set_blocking(session_, 0);
    ssh_event event = ssh_event_new();
    ssh_event_add_session(event, session_);
    std::vector<pollfd> fds;
    while (true) {
      std::deque<std::unique_ptr<Chan>> incoming;
      bool released = false, stop = false;
      {
        std::lock_guard lock(mu_);
        incoming.swap(queue_);
        released = released_;
        stop = stop_;
      }
      if (stop) break;
      for (auto& c : incoming) begin(std::move(c));
      ssh_event_dopoll(event, 0);
      if (!ssh_is_connected(session_)) break;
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
      if (!ssh_is_connected(session_)) break;
      if (released && chans_.empty()) break;

      fds.clear();
      fds.push_back({wake_fd_, POLLIN, 0});
      short ssh_events = POLLIN;
      if (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) ssh_events |= POLLOUT;
      fds.push_back({ssh_get_fd(session_), ssh_events, 0});
      for (auto& c : chans_) {
        if (!c->local || c->phase != Chan::Phase::Running) continue;
        short ev = 0;
        if (!c->local_eof && c->to_remote.empty() && ssh_channel_window_size(c->ch) > 0) {
          ev |= POLLIN;
        }
        if (!c->to_local.empty()) ev |= POLLOUT;
        if (ev) fds.push_back({c->local.get(), ev, 0});
      }
      // Bounded: libssh may already hold a received packet in its own buffer, which no poll of
      // the socket reports; waiting for the socket alone could then stall a channel for good.
      if (poll(fds.data(), fds.size(), kIdleWakeMs) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        uint64_t n;
        [[maybe_unused]] auto r = ::read(wake_fd_, &n, sizeof n);
      }
    }
    ssh_event_remove_session(event, session_);
    ssh_event_free(event);
  }

  static void on_close(ssh_session, ssh_channel, void* user) {
    static_cast<Chan*>(user)->remote_closed = true;
  }
  static void on_exit_status(ssh_session, ssh_channel, int status, void* user) {
    auto* c = static_cast<Chan*>(user);
    c->result.exit_status = static_cast<uint32_t>(status);
    c->has_status = true;
  }

  void begin(std::unique_ptr<Chan> c) {
    c->ch = ssh_channel_new(session_);
    if (!c->ch) {
      fail(*c,
           connection_error(
               fmt::format("could not open a channel: {}", net_text(ssh_get_error(session_)))),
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
    UniqueFd local = refused ? std::move(c.local) : UniqueFd();
    release_channel(c);
    if (c.on_open) {
      auto done = std::move(c.on_open);
      c.on_open = nullptr;
      done(ChannelOpenFailure{std::move(error), refused, std::move(local)});
    } else if (c.on_done) {
      auto done = std::move(c.on_done);
      c.on_done = nullptr;
      done(std::unexpected(std::move(error)), refused);
    }
  }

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
    const std::string why = net_text(ssh_get_error(session_));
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
      if (rc == SSH_AGAIN) return false;
      if (rc != SSH_OK) {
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
        const std::string why = net_text(ssh_get_error(session_));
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
        eof[is_err] = (n == SSH_EOF) || (n == SSH_ERROR);
        break;
      }
    }
    if ((c.remote_closed || !ssh_is_connected(session_)) && eof[0] && eof[1]) {
      auto finish = std::move(c.on_done);
      c.on_done = nullptr;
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
    auto end = [&] {
      if (c.kind == ChanKind::Relay && !c.stderr_kept.empty()) {
        static auto logger = log::get("ssh.relay");
        logger->debug("relay standard error: {}",
                      redact_secrets(text::to_valid_utf8(c.stderr_kept)));
      }
      release_channel(c);
      done = true;
      return true;
    };
    // server -> local
    while (true) {
      if (!c.to_local.empty()) {
        ssize_t n = ::send(c.local.get(), c.to_local.data(), c.to_local.size(),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          c.to_local.erase(0, static_cast<size_t>(n));
          moved = true;
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        return end();  // the local side is gone
      }
      if (c.remote_eof) break;
      int n = ssh_channel_read_nonblocking(c.ch, buf, sizeof buf, 0);
      if (n > 0) {
        c.to_local.assign(buf, static_cast<size_t>(n));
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
      int n = ssh_channel_read_nonblocking(c.ch, buf, sizeof buf, 1);
      if (n <= 0) break;
      if (c.stderr_kept.size() < kStderrKept) {
        c.stderr_kept.append(buf, std::min<size_t>(n, kStderrKept - c.stderr_kept.size()));
      }
      moved = true;
    }
    if (c.remote_eof && c.to_local.empty() && !c.local_shut) {
      ::shutdown(c.local.get(), SHUT_WR);
      c.local_shut = true;
      moved = true;
    }
    // local -> server, never more than the window allows, so a write never waits
    while (!c.remote_closed) {
      uint32_t window = ssh_channel_window_size(c.ch);
      if (!c.to_remote.empty()) {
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
      ssize_t n = ::recv(c.local.get(), buf, std::min<size_t>(sizeof buf, window), MSG_DONTWAIT);
      if (n > 0) {
        c.to_remote.assign(buf, static_cast<size_t>(n));
        moved = true;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      if (n < 0) return end();
      c.local_eof = true;
      moved = true;
    }
    if (c.local_eof && c.to_remote.empty() && !c.eof_sent && !c.remote_closed) {
      ssh_channel_send_eof(c.ch);
      c.eof_sent = true;
      moved = true;
    }
    if ((c.eof_sent && c.local_shut) || (c.remote_closed && c.remote_eof && c.to_local.empty())) {
      return end();
    }
    return moved;
  }

  int wake_fd_;
  ssh_session session_ = nullptr;           // I/O thread only
  UniqueFd tcp_;                            // I/O thread only; outlives session_
  std::list<std::unique_ptr<Chan>> chans_;  // I/O thread only
  std::atomic<int> session_channels_{0};
  std::atomic<bool> alive_{true};

  std::mutex mu_;
  std::deque<std::unique_ptr<Chan>> queue_;  // guarded by mu_
  bool released_ = false;                    // guarded by mu_
  bool stop_ = false;                        // guarded by mu_
  bool ended_ = false;                       // guarded by mu_
};

}  // namespace detail

struct SshSession::Handle {
  std::shared_ptr<detail::Connection> conn;
  ~Handle() { conn->release(); }
};

std::expected<SshSession, AppError> SshSession::connect(const metadata::SshTunnelConfig& config,
                                                        const std::optional<Secret>& secret) {
  auto conn = std::make_shared<detail::Connection>();
  if (auto error = conn->start(config, secret)) {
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

namespace {

std::expected<std::pair<UniqueFd, UniqueFd>, AppError> stream_pair() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return std::unexpected(AppError(ErrorCode::Internal, std::strerror(errno)));
  }
  return std::pair{UniqueFd(sv[0]), UniqueFd(sv[1])};
}

template <class Start>
std::expected<UniqueFd, AppError> open_blocking(Start start) {
  auto pair = stream_pair();
  if (!pair) return std::unexpected(pair.error());
  std::promise<std::optional<ChannelOpenFailure>> promise;
  auto future = promise.get_future();
  start(std::move(pair->second), [&promise](std::optional<ChannelOpenFailure> failure) {
    promise.set_value(std::move(failure));
  });
  if (auto failure = future.get()) return std::unexpected(std::move(failure->error));
  return std::move(pair->first);
}

void set_nonblocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

void SshSession::open_tcpip_async(std::string host, uint16_t port, UniqueFd local,
                                  OpenDone done) const {
  auto c = std::make_unique<detail::Chan>();
  c->kind = detail::ChanKind::Tcp;
  c->host = std::move(host);
  c->port = port;
  set_nonblocking(local.get());
  c->local = std::move(local);
  c->on_open = std::move(done);
  handle_->conn->post(std::move(c));
}

void SshSession::open_unix_socket_async(std::string path, UniqueFd local, OpenDone done) const {
  auto c = std::make_unique<detail::Chan>();
  c->kind = detail::ChanKind::Streamlocal;
  c->path = std::move(path);
  set_nonblocking(local.get());
  c->local = std::move(local);
  c->on_open = std::move(done);
  handle_->conn->post(std::move(c));
}

void SshSession::open_unix_socket_as_async(std::string path, std::string os_user, UniqueFd local,
                                           OpenDone done) const {
  // Bad input is refused before anything is sent.
  auto probe = elevate_command(os_user, kSocatProbe);
  if (!probe) return done(ChannelOpenFailure{probe.error(), false});
  if (auto check = relay_command("socat", path); !check) {
    return done(ChannelOpenFailure{check.error(), false});
  }
  auto c = std::make_unique<detail::Chan>();
  c->kind = detail::ChanKind::Command;
  c->command = *probe;
  set_nonblocking(local.get());
  auto conn = handle_->conn;
  auto shared_local = std::make_shared<UniqueFd>(std::move(local));
  auto shared_done = std::make_shared<OpenDone>(std::move(done));
  c->on_done = [conn, path, os_user, shared_local, shared_done](
                   std::expected<RemoteCommandResult, AppError> probe_result, bool refused) {
    auto& finish = *shared_done;
    if (!probe_result) {
      UniqueFd back = refused ? std::move(*shared_local) : UniqueFd();
      return finish(ChannelOpenFailure{probe_result.error(), refused, std::move(back)});
    }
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
    r->local = std::move(*shared_local);
    r->on_open = std::move(finish);
    conn->post(std::move(r));
  };
  handle_->conn->post(std::move(c));
}

std::expected<UniqueFd, AppError> SshSession::open_tcpip(std::string_view host,
                                                         uint16_t port) const {
  return open_blocking([&](UniqueFd local, OpenDone done) {
    open_tcpip_async(std::string(host), port, std::move(local), std::move(done));
  });
}

std::expected<UniqueFd, AppError> SshSession::open_unix_socket(std::string_view path) const {
  return open_blocking([&](UniqueFd local, OpenDone done) {
    open_unix_socket_async(std::string(path), std::move(local), std::move(done));
  });
}

std::expected<UniqueFd, AppError> SshSession::open_unix_socket_as(std::string_view path,
                                                                  std::string_view os_user) const {
  return open_blocking([&](UniqueFd local, OpenDone done) {
    open_unix_socket_as_async(std::string(path), std::string(os_user), std::move(local),
                              std::move(done));
  });
}

std::expected<RemoteCommandResult, AppError> SshSession::run_to_completion(
    std::string_view command) const {
  std::promise<std::expected<RemoteCommandResult, AppError>> promise;
  auto future = promise.get_future();
  auto c = std::make_unique<detail::Chan>();
  c->kind = detail::ChanKind::Command;
  c->command = std::string(command);
  c->on_done = [&promise](std::expected<RemoteCommandResult, AppError> r, bool) {
    promise.set_value(std::move(r));
  };
  handle_->conn->post(std::move(c));
  return future.get();
}

void shutdown_all_sessions() {
  detail::stop_all_workers();
}
int live_session_threads() {
  return detail::live_workers();
}

}  // namespace quorvane::ssh
