/*
 * Talks to one Redis server over RESP2, with a hand-written reader on the socket of a connection
 * made by hiredis. RespStream::Impl buffers bytes from the descriptor and parses replies, either
 * whole into a RedisValue or element by element into a ReplySink that can drop what it does not
 * keep. RedisLink connects, sends AUTH and SELECT when needed, then writes commands itself and
 * reads the replies through its stream. A failure that loses the link marks it broken, so later
 * sends fail at once. RedisManager keeps the shared link, reopens it with back-off after timed-out
 * attempts, and records the active operation so another thread can interrupt it.
 */
#include "connectors/redis/redis_link.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace quorvane::connectors::redis {

namespace {

// Splits milliseconds into seconds and microseconds: 2500 ms gives 2 s and 500000 µs.
timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// Server texts can hold line breaks (errors rarely do); callers want one line.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

// A null context means hiredis could not allocate one; otherwise its errstr is used, with a
// fallback when empty, flattened to one line.
std::string context_error(const redisContext* ctx) {
  if (ctx == nullptr) return "cannot allocate a Redis connection";
  std::string text = ctx->errstr;
  if (text.empty()) text = "connection error";
  return one_line(std::move(text));
}

std::string errno_text(int e) {
  return std::strerror(e);
}

// Every failure built here is marked link-lost, so RedisLink::failed flags the link broken.
LinkFailure lost(std::string text) {
  return {std::move(text), true};
}

LinkFailure protocol_error(std::string_view what) {
  return lost(fmt::format("Protocol error: {}", what));
}

// A socket time-out ends a blocking read with EAGAIN.
constexpr std::string_view kNoAnswer = "the server did not answer in time";

// Time-outs from hiredis's connect (strerror texts) and from this reader (kNoAnswer) are both
// recognised; open reports them as timed_out, and ensure_link backs off only on those.
bool timed_out_text(std::string_view text) {
  return text == errno_text(ETIMEDOUT) || text == errno_text(EAGAIN) || text == kNoAnswer;
}

}  // namespace

// ---- RESP2 reading ----

class RespStream::Impl {
 public:
  explicit Impl(int fd) : fd_(fd) {}

  // Parses the whole reply, recursing into arrays, then lets settle free an oversized buffer.
  std::expected<RedisValue, LinkFailure> read_value() {
    auto header = line();
    if (!header) return std::unexpected(std::move(header.error()));
    auto v = value_from(*header, 0);
    settle();
    return v;
  }

  std::expected<void, LinkFailure> read_into(ReplySink& sink);
  // Bytes received but not yet parsed; peer_closed treats any left between replies as a link out
  // of step.
  size_t buffered() const { return end_ - pos_; }

  // A buffer grown for one large string is not kept once the reply has been read.
  void settle() {
    // Frees only when nothing is unread and the buffer has grown past 512 KiB, so ordinary buffers
    // are reused.
    if (pos_ == end_ && cap_ > 4 * kReadSize) {
      buf_.reset();
      cap_ = pos_ = end_ = 0;
    }
  }

 private:
  // Nesting beyond this is no reply of a real server; a bound keeps the stack safe.
  static constexpr int kMaxDepth = 64;
  static constexpr size_t kReadSize = 128 * 1024;
  // The server's own limit for one string; a longer line or string is no reply.
  static constexpr int64_t kMaxBulk = int64_t{512} << 20;

  // At least `n` unread bytes in the buffer.
  std::expected<void, LinkFailure> need(size_t n) {
    if (end_ - pos_ >= n) return {};
    // Moves unread bytes to the front before growing or reading. Example: cap 128 KiB, pos 100
    // KiB, end 120 KiB, need 50 KiB: 20 KiB move down, nothing grows, and reads go on until 50 KiB
    // are held.
    if (pos_ > 0 && end_ > pos_) {
      std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    }
    end_ -= pos_;
    pos_ = 0;
    if (n > cap_) {
      // Grows to the largest of n, double the capacity and kReadSize: needing 300 KiB with 128 KiB
      // gives 300 KiB.
      const size_t cap = std::max({n, cap_ * 2, kReadSize});
      auto bigger = std::make_unique_for_overwrite<char[]>(cap);
      if (end_ > 0) std::memcpy(bigger.get(), buf_.get(), end_);
      buf_ = std::move(bigger);
      cap_ = cap;
    }
    // A recv may return less than asked; each one fills as much free room as it can, so later
    // requests may need no further read.
    while (end_ < n) {
      auto got = receive(buf_.get() + end_, cap_ - end_);
      if (!got) return std::unexpected(std::move(got.error()));
      end_ += *got;
    }
    return {};
  }

  // Retries on EINTR; 0 is an orderly close; EAGAIN or EWOULDBLOCK come from an expired socket
  // time-out. Each failure here loses the link.
  std::expected<size_t, LinkFailure> receive(char* into, size_t room) {
    for (;;) {
      const ssize_t got = ::recv(fd_, into, room, 0);
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) return std::unexpected(lost("Server closed the connection"));
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return std::unexpected(lost(std::string(kNoAnswer)));
      return std::unexpected(lost(errno_text(errno)));
    }
  }

  // The next line, without its CRLF; valid until the next read.
  std::expected<std::string_view, LinkFailure> line() {
    // scanned remembers how far the buffer was searched, so each pass only searches newly received
    // bytes.
    size_t scanned = 0;
    for (;;) {
      const char* start = buf_.get() + pos_;
      const size_t unread = end_ - pos_ - scanned;
      const auto* nl = unread == 0
                           ? nullptr
                           : static_cast<const char*>(std::memchr(start + scanned, '\n', unread));
      if (nl != nullptr) {
        const size_t len = static_cast<size_t>(nl - start);
        // A line needs at least one byte before its CRLF: a bare "\r\n" (len 1) or a lone "\n" is
        // rejected.
        if (len < 2 || start[len - 1] != '\r') return std::unexpected(protocol_error("bad line"));
        pos_ += len + 1;
        return std::string_view(start, len - 1);
      }
      scanned = end_ - pos_;
      if (scanned > static_cast<size_t>(kMaxBulk))
        return std::unexpected(protocol_error("line too long"));
      // Asks for one byte more than already searched; searching gives up past kMaxBulk bytes
      // without a newline.
      if (auto more = need(scanned + 1); !more) return std::unexpected(std::move(more.error()));
    }
  }

  static std::expected<int64_t, LinkFailure> number(std::string_view digits) {
    int64_t n = 0;
    // The whole text must be digits (from_chars takes a leading '-', so "-1" parses); "12a" or an
    // empty text is a protocol error.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size())
      return std::unexpected(protocol_error("bad number"));
    return n;
  }

  // The `n` bytes of a string and its CRLF, consumed; valid until the next read.
  std::expected<std::string_view, LinkFailure> bulk(int64_t n) {
    // Callers handle negative lengths first. need brings the whole string and its CRLF into the
    // buffer, so a 100 MiB string grows it past 100 MiB until settle frees it.
    if (n > kMaxBulk) return std::unexpected(protocol_error("string too long"));
    const auto len = static_cast<size_t>(n);
    if (auto ok = need(len + 2); !ok) return std::unexpected(std::move(ok.error()));
    const char* p = buf_.get() + pos_;
    if (p[len] != '\r' || p[len + 1] != '\n')
      return std::unexpected(protocol_error("bad string end"));
    pos_ += len + 2;
    return std::string_view(p, len);
  }

  // Reads past a string without holding it, then its CRLF, checked as bulk() checks it.
  std::expected<void, LinkFailure> skip_bulk(int64_t n) {
    // Consumes the string in chunks the size of the current buffer (kReadSize when none),
    // resetting to its start when empty, so a skipped string never grows the buffer.
    if (n > kMaxBulk) return std::unexpected(protocol_error("string too long"));
    auto left = static_cast<size_t>(n);
    while (left > 0) {
      if (pos_ == end_) {
        pos_ = end_ = 0;
        if (auto ok = need(std::min(left, cap_ > 0 ? cap_ : kReadSize)); !ok)
          return std::unexpected(std::move(ok.error()));
      }
      const size_t take = std::min(left, end_ - pos_);
      pos_ += take;
      left -= take;
    }
    if (auto ok = need(2); !ok) return std::unexpected(std::move(ok.error()));
    if (buf_[pos_] != '\r' || buf_[pos_ + 1] != '\n')
      return std::unexpected(protocol_error("bad string end"));
    pos_ += 2;
    return {};
  }

  // depth counts array nesting, so an array at depth 64 fails; "+OK" becomes okay(), other
  // statuses keep their text, and '$' or '*' with a negative count gives nil.
  std::expected<RedisValue, LinkFailure> value_from(std::string_view header, int depth) {
    if (header.empty()) return std::unexpected(protocol_error("empty line"));
    const char type = header[0];
    const std::string_view body = header.substr(1);
    switch (type) {
      case '+':
        return body == "OK" ? RedisValue::okay() : RedisValue::status(std::string(body));
      case '-':
        return RedisValue::error(std::string(body));
      case ':': {
        auto n = number(body);
        if (!n) return std::unexpected(std::move(n.error()));
        return RedisValue::of_int(*n);
      }
      case '$': {
        auto n = number(body);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n < 0) return RedisValue::nil();
        auto bytes = bulk(*n);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        return RedisValue::bulk(std::string(*bytes));
      }
      case '*': {
        auto n = number(body);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n < 0) return RedisValue::nil();
        if (depth >= kMaxDepth) return std::unexpected(protocol_error("nesting too deep"));
        std::vector<RedisValue> items;
        // The reservation is capped at 65536 so a huge declared count cannot force a large
        // allocation before any item arrives.
        items.reserve(static_cast<size_t>(std::min<int64_t>(*n, 1 << 16)));
        for (int64_t i = 0; i < *n; ++i) {
          auto header_i = line();
          if (!header_i) return std::unexpected(std::move(header_i.error()));
          auto item = value_from(*header_i, depth + 1);
          if (!item) return std::unexpected(std::move(item.error()));
          items.push_back(std::move(*item));
        }
        return RedisValue::array(std::move(items));
      }
      default:
        return std::unexpected(
            protocol_error(fmt::format("got \"{}\" as reply type byte", std::string(1, type))));
    }
  }

  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// A top-level array announces its length to sink.array, then each element is passed on or skipped
// as sink.keep decides; anything else is one kept item. Server errors and sink refusals are
// recorded and reading goes on to the reply's end, keeping the stream in step; the reply then
// fails without losing the link.
std::expected<void, LinkFailure> RespStream::Impl::read_into(ReplySink& sink) {
  using Kind = RedisValue::Kind;
  auto header = line();
  if (!header) return std::unexpected(std::move(header.error()));
  std::optional<std::string> failure;
  // Only the first failure is kept, whether an error from the server or a refusal of the sink.
  auto note = [&](std::expected<void, std::string> fed) {
    if (!fed && !failure) failure = std::move(fed.error());
  };
  // One scalar or nested value; `keep` false reads past it. A read failure loses the link.
  auto one = [&](std::string_view head, bool keep, int depth) -> std::expected<void, LinkFailure> {
    if (head.empty()) return std::unexpected(protocol_error("empty line"));
    const std::string_view body = head.substr(1);
    switch (head[0]) {
      case '$': {
        auto n = number(body);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n < 0) {
          if (keep) note(sink.item({Kind::Nil, 0, {}, nullptr}));
          return {};
        }
        if (!keep) return skip_bulk(*n);
        auto bytes = bulk(*n);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        // The bytes point into the read buffer and stay valid only until the next read.
        note(sink.item({Kind::Bulk, 0, *bytes, nullptr}));
        return {};
      }
      case ':': {
        auto n = number(body);
        if (!n) return std::unexpected(std::move(n.error()));
        if (keep) note(sink.item({Kind::Int, *n, {}, nullptr}));
        return {};
      }
      case '+':
        if (keep)
          note(body == "OK" ? sink.item({Kind::Okay, 0, {}, nullptr})
                            : sink.item({Kind::Status, 0, body, nullptr}));
        return {};
      case '-':
        if (!failure) failure = std::string(body);
        return {};
      // Nested arrays and unknown type bytes go to value_from: the array is built whole even when
      // not kept, and an unknown byte fails there.
      default: {
        auto v = value_from(head, depth);
        if (!v) return std::unexpected(std::move(v.error()));
        if (auto e = first_error(*v)) {
          if (!failure) failure = std::move(*e);
        } else if (keep) {
          note(sink.item({v->kind, 0, {}, &*v}));
        }
        return {};
      }
    }
  };
  if (!header->empty() && (*header)[0] == '*') {
    auto n = number(header->substr(1));
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n < 0) {
      note(sink.item({Kind::Nil, 0, {}, nullptr}));
    } else {
      sink.array(static_cast<uint64_t>(*n));
      for (int64_t i = 0; i < *n; ++i) {
        auto head = line();
        if (!head) return std::unexpected(std::move(head.error()));
        if (auto ok = one(*head, sink.keep(static_cast<uint64_t>(i)), 1); !ok) return ok;
      }
    }
  } else if (auto ok = one(*header, true, 0); !ok) {
    return ok;
  }
  // link_lost false: an error reply or a refused item leaves the link usable.
  if (failure) return std::unexpected(LinkFailure{one_line(std::move(*failure)), false});
  return {};
}

RespStream::RespStream(int fd) : impl_(std::make_unique<Impl>(fd)) {}
RespStream::~RespStream() = default;
std::expected<RedisValue, LinkFailure> RespStream::read_value() {
  return impl_->read_value();
}
std::expected<void, LinkFailure> RespStream::read_into(ReplySink& sink) {
  auto read = impl_->read_into(sink);
  impl_->settle();
  return read;
}
size_t RespStream::buffered() const {
  return impl_->buffered();
}

// ---- one connection ----

std::chrono::milliseconds RedisBackoff::delay_after(int failed_attempts) const {
  // Multiplies by factor once per failure after the first, stopping at max. Example: first 100,
  // factor 2, max 5000, three failures: 100, 200, 400 ms; jitter then adds up to as much again, so
  // at most 800.
  double delay = static_cast<double>(first.count());
  for (int i = 1; i < failed_attempts && delay < static_cast<double>(max.count()); ++i)
    delay *= static_cast<double>(factor);
  delay = std::min(delay, static_cast<double>(max.count()));
  if (jitter) {
    // One generator per thread, so concurrent callers need no lock.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    delay += delay * std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  }
  return std::chrono::milliseconds(static_cast<int64_t>(delay));
}

// The stream reads the descriptor hiredis connected; fd_ is a separate copy guarded by fd_mutex_
// for interrupt.
RedisLink::RedisLink(redisContext* ctx)
    : ctx_(ctx), stream_(std::make_unique<RespStream>(ctx->fd)), fd_(ctx->fd) {}

RedisLink::~RedisLink() {
  {
    // Cleared under the lock before redisFree closes the socket, so a concurrent interrupt never
    // shuts down a descriptor number the system may reuse.
    core::MutexLock lock(fd_mutex_);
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
    LinkOpenError e{context_error(ctx)};
    e.timed_out = timed_out_text(e.text);
    if (ctx != nullptr) redisFree(ctx);
    return std::unexpected(std::move(e));
  }
  // From here the RedisLink owns ctx, so each early return frees it through the destructor.
  std::unique_ptr<RedisLink> link(new RedisLink(ctx));
  // The connect time-out also bounds the hand-shake; the command time-out is set after it.
  if (redisSetTimeout(ctx, to_timeval(connect_timeout)) != REDIS_OK)
    return std::unexpected(LinkOpenError{context_error(ctx)});
  auto step = [&](const std::vector<std::string>& words) -> std::expected<void, LinkOpenError> {
    auto reply = link->call(words);
    if (reply) return {};
    LinkOpenError e{reply.error().text};
    // An error reply from the server is refused_by_server; only a lost link can count as a
    // time-out.
    e.refused_by_server = !reply.error().link_lost;
    e.timed_out = reply.error().link_lost && timed_out_text(e.text);
    return std::unexpected(std::move(e));
  };
  // AUTH is sent only with a non-empty password, with the user name only when it too is non-empty.
  if (endpoint.password && !endpoint.password->empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (endpoint.username && !endpoint.username->empty()) auth.push_back(*endpoint.username);
    auth.push_back(*endpoint.password);
    if (auto ok = step(auth); !ok) return std::unexpected(ok.error());
  }
  // Database 0 needs no SELECT.
  if (endpoint.database != 0) {
    if (auto ok = step({"SELECT", std::to_string(endpoint.database)}); !ok)
      return std::unexpected(ok.error());
  }
  // Without a command time-out a zero timeval is set, so reads wait without limit; open_run_link
  // opens links this way.
  if (!link->set_timeout(command_timeout))
    return std::unexpected(LinkOpenError{context_error(ctx)});
  return link;
}

LinkFailure RedisLink::failed(LinkFailure f) {
  // Only link-lost failures mark the link broken; server errors leave it usable.
  if (f.link_lost) broken_ = true;
  return f;
}

// Each word goes as an exact-length bulk string, so words may hold spaces or CRLF: {"GET","k"}
// becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
std::expected<void, LinkFailure> RedisLink::send(const std::vector<std::string>& words) {
  if (broken_) return std::unexpected(lost("the connection is closed"));
  out_.clear();
  out_ += fmt::format("*{}\r\n", words.size());
  for (const auto& w : words) {
    out_ += fmt::format("${}\r\n", w.size());
    out_ += w;
    out_ += "\r\n";
  }
  size_t off = 0;
  while (off < out_.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; a return of 0
    // is reported as EPIPE.
    const ssize_t n = ::send(ctx_->fd, out_.data() + off, out_.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return std::unexpected(failed(lost(errno_text(n < 0 ? errno : EPIPE))));
    }
  }
  // A large command's buffer is not kept for the life of the link.
  if (out_.capacity() > (1u << 20)) std::string().swap(out_);
  return {};
}

std::expected<RedisValue, LinkFailure> RedisLink::call(const std::vector<std::string>& words) {
  if (auto sent = send(words); !sent) return std::unexpected(std::move(sent.error()));
  auto value = stream_->read_value();
  if (!value) return std::unexpected(failed(std::move(value.error())));
  // A reply holding an error anywhere fails without losing the link.
  if (auto e = first_error(*value)) return std::unexpected(LinkFailure{one_line(*e), false});
  return value;
}

std::expected<void, LinkFailure> RedisLink::call_into(const std::vector<std::string>& words,
                                                      ReplySink& sink) {
  if (auto sent = send(words); !sent) return sent;
  auto read = stream_->read_into(sink);
  // failed marks the link broken only for lost links; an error reply passes through unchanged.
  if (!read) return std::unexpected(failed(std::move(read.error())));
  return read;
}

bool RedisLink::set_timeout(std::optional<std::chrono::milliseconds> timeout) {
  timeval none{};
  return redisSetTimeout(ctx_, timeout ? to_timeval(*timeout) : none) == REDIS_OK;
}

void RedisLink::interrupt() {
  core::MutexLock lock(fd_mutex_);
  // shutdown rather than close wakes a recv or send blocked on another thread while hiredis still
  // owns the descriptor.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Checks an idle link without waiting: nothing readable means it is still up; a hang-up or error
// flag, pending bytes or end of stream means it is not.
bool RedisLink::peer_closed() const {
  // Bytes nobody asked for: the link is no longer in step with the server.
  if (stream_->buffered() > 0) return true;
  pollfd p{ctx_->fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return true;
  char byte;
  // Readable while idle: the end of the stream, a reset, or data nobody asked for.
  const ssize_t n = ::recv(ctx_->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// ---- the shared link ----

RedisManager::RedisManager(RedisEndpoint endpoint, RedisTimeouts timeouts, RedisBackoff backoff)
    : endpoint_(std::move(endpoint)), timeouts_(timeouts), backoff_(backoff) {}

uint64_t RedisManager::next_op_id() {
  // Counter shared by the whole process, starting at 1 so that 0 can mean "no operation" to
  // set_active and interrupt.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

// The first connection is made under mutex_; a failure returns only the text and starts no
// back-off.
std::expected<void, std::string> RedisManager::connect_first() {
  core::MutexLock lock(mutex_);
  auto link = RedisLink::open(endpoint_, timeouts_.connect, timeouts_.command);
  if (!link) return std::unexpected(std::move(link.error().text));
  link_ = std::move(*link);
  return {};
}

ConnectorError RedisManager::lost(const ConnectorError& failure) {
  // Keeps the text and turns any other failure into a lost connection.
  if (failure.lost()) return failure;
  return ConnectorError::connection_lost(failure.text());
}

std::expected<void, ConnectorError> RedisManager::ensure_link() {
  // A broken link or one whose peer has gone is dropped and reopened.
  if (link_ && !link_->broken() && !link_->peer_closed()) return {};
  drop_link();
  // After timed-out opens, no new attempt is made before next_attempt_; the last error is reported
  // instead.
  if (timed_out_reopens_ > 0 && std::chrono::steady_clock::now() < next_attempt_)
    return std::unexpected(ConnectorError::connection_lost(last_error_));
  auto link = RedisLink::open(endpoint_, timeouts_.connect, timeouts_.command);
  if (!link) {
    last_error_ = link.error().text;
    if (link.error().timed_out) {
      ++timed_out_reopens_;
      next_attempt_ = std::chrono::steady_clock::now() + backoff_.delay_after(timed_out_reopens_);
    } else {
      // Only time-outs count toward back-off; another failure resets it, so the next call tries
      // again at once.
      timed_out_reopens_ = 0;
    }
    return std::unexpected(ConnectorError::connection_lost(last_error_));
  }
  timed_out_reopens_ = 0;
  link_ = std::move(*link);
  return {};
}

// Records the operation and the current link together under active_mutex_; 0 clears both.
void RedisManager::set_active(uint64_t op_id) {
  core::MutexLock lock(active_mutex_);
  active_op_ = op_id;
  active_link_ = op_id == 0 ? nullptr : link_.get();
}

// The link is taken out under active_mutex_, so interrupt cannot reach it, and destroyed when old
// goes out of scope, after the lock is released.
void RedisManager::drop_link() {
  std::unique_ptr<RedisLink> old;
  {
    core::MutexLock lock(active_mutex_);
    old = std::move(link_);
    active_link_ = nullptr;
  }
}

void RedisManager::interrupt(uint64_t op_id) {
  core::MutexLock lock(active_mutex_);
  // The id must match the active one, so a late cancel does not stop a later operation on the same
  // link.
  if (op_id != 0 && active_op_ == op_id && active_link_ != nullptr) active_link_->interrupt();
}

std::expected<std::unique_ptr<RedisLink>, LinkOpenError> RedisManager::open_run_link() const {
  // A connection of its own for each run, with no command time-out.
  return RedisLink::open(endpoint_, timeouts_.connect, std::nullopt);
}

}  // namespace quorvane::connectors::redis
