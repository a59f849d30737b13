#include "connectors/redis/redis_link.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

namespace quorvane::connectors::redis {

namespace {

timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// hiredis texts can hold line breaks (server errors rarely do); callers want one line.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

std::string context_error(const redisContext* ctx) {
  if (ctx == nullptr) return "cannot allocate a Redis connection";
  std::string text = ctx->errstr;
  if (text.empty()) text = "connection error";
  return one_line(std::move(text));
}

}  // namespace

std::chrono::milliseconds RedisBackoff::delay_after(int failed_attempts) const {
  double delay = static_cast<double>(first.count());
  for (int i = 1; i < failed_attempts && delay < static_cast<double>(max.count()); ++i)
    delay *= static_cast<double>(factor);
  delay = std::min(delay, static_cast<double>(max.count()));
  if (jitter) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    delay += delay * std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  }
  return std::chrono::milliseconds(static_cast<int64_t>(delay));
}

RedisLink::RedisLink(redisContext* ctx) : ctx_(ctx), fd_(ctx->fd) {}

RedisLink::~RedisLink() {
  {
    std::lock_guard lock(fd_mutex_);
    fd_ = -1;
  }
  redisFree(ctx_);
}

std::expected<std::unique_ptr<RedisLink>, LinkOpenError> RedisLink::open(
    const RedisEndpoint& endpoint, std::chrono::milliseconds connect_timeout,
    std::optional<std::chrono::milliseconds> command_timeout) {
  redisContext* ctx =
      redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, to_timeval(connect_timeout));
  if (ctx == nullptr || ctx->err != 0) {
    LinkOpenError e{context_error(ctx), true};
    if (ctx != nullptr) redisFree(ctx);
    return std::unexpected(std::move(e));
  }
  std::unique_ptr<RedisLink> link(new RedisLink(ctx));
  // The connect time-out also bounds the hand-shake; the command time-out is set after it.
  if (redisSetTimeout(ctx, to_timeval(connect_timeout)) != REDIS_OK)
    return std::unexpected(LinkOpenError{context_error(ctx), true});
  auto step = [&](std::vector<std::string> words) -> std::expected<void, LinkOpenError> {
    auto reply = link->command(words);
    if (!reply) return std::unexpected(LinkOpenError{reply.error(), true});
    if (reply->kind == RedisValue::Kind::Error)
      return std::unexpected(LinkOpenError{one_line(reply->text), false});
    return {};
  };
  if (endpoint.password && !endpoint.password->empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (endpoint.username && !endpoint.username->empty()) auth.push_back(*endpoint.username);
    auth.push_back(*endpoint.password);
    if (auto ok = step(std::move(auth)); !ok) return std::unexpected(ok.error());
  }
  if (endpoint.database != 0) {
    if (auto ok = step({"SELECT", std::to_string(endpoint.database)}); !ok)
      return std::unexpected(ok.error());
  }
  timeval none{};
  if (redisSetTimeout(ctx, command_timeout ? to_timeval(*command_timeout) : none) != REDIS_OK)
    return std::unexpected(LinkOpenError{context_error(ctx), true});
  return link;
}

std::expected<RedisValue, std::string> RedisLink::command(const std::vector<std::string>& words) {
  if (broken_) return std::unexpected(context_error(ctx_));
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(words.size());
  lens.reserve(words.size());
  for (const auto& w : words) {
    argv.push_back(w.data());
    lens.push_back(w.size());
  }
  auto* reply = static_cast<redisReply*>(
      redisCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data()));
  if (reply == nullptr) {
    broken_ = true;
    return std::unexpected(context_error(ctx_));
  }
  auto value = from_hiredis(*reply);
  freeReplyObject(reply);
  return value;
}

std::expected<RedisValue, std::string> RedisLink::call(const std::vector<std::string>& words) {
  auto value = command(words);
  if (!value) return value;
  if (auto e = first_error(*value)) return std::unexpected(one_line(*e));
  return value;
}

void RedisLink::interrupt() {
  std::lock_guard lock(fd_mutex_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool RedisLink::peer_closed() const {
  pollfd p{ctx_->fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
  char byte;
  // Readable while idle: either the end of the stream or data nobody asked for; both mean
  // the link is no longer in step with the server.
  return ::recv(ctx_->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
}

RedisManager::RedisManager(RedisEndpoint endpoint, RedisTimeouts timeouts, RedisBackoff backoff)
    : endpoint_(std::move(endpoint)), timeouts_(timeouts), backoff_(backoff) {}

uint64_t RedisManager::next_op_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

std::expected<void, std::string> RedisManager::connect_first() {
  std::lock_guard lock(mutex_);
  for (int attempt = 1;; ++attempt) {
    auto link = RedisLink::open(endpoint_, timeouts_.connect, timeouts_.command);
    if (link) {
      link_ = std::move(*link);
      return {};
    }
    // A refusal by the server (credentials, database number) answers the same every time.
    if (!link.error().retryable || attempt > backoff_.retries)
      return std::unexpected(std::move(link.error().text));
    std::this_thread::sleep_for(backoff_.delay_after(attempt));
  }
}

std::expected<void, std::string> RedisManager::ensure_link() {
  if (link_ && !link_->broken() && !link_->peer_closed()) return {};
  drop_link();
  auto now = std::chrono::steady_clock::now();
  if (failed_reopens_ > 0 && now < next_attempt_) return std::unexpected(last_error_);
  auto link = RedisLink::open(endpoint_, timeouts_.connect, timeouts_.command);
  if (!link) {
    ++failed_reopens_;
    last_error_ = link.error().text;
    next_attempt_ = std::chrono::steady_clock::now() + backoff_.delay_after(failed_reopens_);
    return std::unexpected(last_error_);
  }
  failed_reopens_ = 0;
  link_ = std::move(*link);
  return {};
}

void RedisManager::set_active(uint64_t op_id) {
  std::lock_guard lock(active_mutex_);
  active_op_ = op_id;
  active_link_ = op_id == 0 ? nullptr : link_.get();
}

void RedisManager::drop_link() {
  std::unique_ptr<RedisLink> old;
  {
    std::lock_guard lock(active_mutex_);
    old = std::move(link_);
    active_link_ = nullptr;
  }
}

void RedisManager::interrupt(uint64_t op_id) {
  std::lock_guard lock(active_mutex_);
  if (op_id != 0 && active_op_ == op_id && active_link_ != nullptr) active_link_->interrupt();
}

std::expected<std::unique_ptr<RedisLink>, LinkOpenError> RedisManager::open_run_link() const {
  return RedisLink::open(endpoint_, timeouts_.connect, std::nullopt);
}

}  // namespace quorvane::connectors::redis
