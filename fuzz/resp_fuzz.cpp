// libFuzzer target of the RESP2 reader of Redis replies (RespStream), fed through a socket as
// a server would send it. The first byte picks the row cap of the sink; the rest is the stream.
// Properties:
// - every reply it reads is the reply hiredis's own reader reads from the same bytes, in the
//   same place of the stream (so a line it accepts is a line the protocol has), up to where
//   hiredis refuses a number RespStream takes;
// - and the other way: where hiredis reads a whole reply whose bytes are RESP as written
//   (hiredis takes more: a line feed alone inside a simple string, any two bytes after a bulk
//   string), RespStream reads it too;
// - the replies read whole are the same whether the bytes arrive at once or in pieces, and so
//   are the replies taken apart into a result sink;
// - a reply taken apart as it is read gives the result of the same reply read whole and then
//   handed to the sink, or fails with its first server error in one line; either way the
//   stream stays in step, so the replies after it are the same.
#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "connectors/redis/redis_link.h"
#include "fuzz_support.h"
#include "json/json_out.h"

namespace {

namespace redis = quorvane::connectors::redis;
using quorvane::fuzz::fail;

std::string describe(const redis::RedisValue& v) {
  std::string out = fmt::format("{}:{}:{}[", static_cast<int>(v.kind), v.integer, v.text);
  for (const auto& item : v.items) out += describe(item) + ",";
  return out + "]";
}

std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

// A socket that hands the reader `pieces` one message at a time, then the end of the stream.
class Feed {
 public:
  explicit Feed(const std::vector<std::string_view>& pieces) {
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_) != 0) fail("socketpair", {});
    for (auto piece : pieces)
      if (::send(fds_[1], piece.data(), piece.size(), 0) != static_cast<ssize_t>(piece.size()))
        fail("send", piece);
    ::shutdown(fds_[1], SHUT_WR);
  }
  ~Feed() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

// Every reply up to the first that loses the link, each as a text, read whole.
std::vector<std::string> read_values(const std::vector<std::string_view>& pieces) {
  Feed feed(pieces);
  redis::RespStream stream(feed.fd());
  std::vector<std::string> out;
  for (;;) {
    auto v = stream.read_value();
    if (!v) {
      out.push_back("lost: " + v.error().text);
      return out;
    }
    out.push_back(describe(*v));
  }
}

// What hiredis read of a reply, and whether its bytes are the reply's RESP as written: a simple
// string or error without CR or LF, every length and integer in its shortest digits, a CRLF
// after each line and bulk string; a nil as "$-1" or "*-1".
struct TheirReply {
  std::string text;
  bool strict = false;
};

bool strictly(const redisReply* reply, std::string_view& bytes) {
  auto take = [&](std::string_view s) {
    if (!bytes.starts_with(s)) return false;
    bytes.remove_prefix(s.size());
    return true;
  };
  const std::string_view str(reply->str ? reply->str : "", reply->str ? reply->len : 0);
  switch (reply->type) {
    case REDIS_REPLY_STRING:
      return take(fmt::format("${}\r\n", str.size())) && take(str) && take("\r\n");
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      return str.find_first_of("\r\n") == std::string_view::npos &&
             take(reply->type == REDIS_REPLY_STATUS ? "+" : "-") && take(str) && take("\r\n");
    case REDIS_REPLY_INTEGER:
      return take(fmt::format(":{}\r\n", reply->integer));
    case REDIS_REPLY_NIL:
      return take("$-1\r\n") || take("*-1\r\n");
    case REDIS_REPLY_ARRAY:
      if (!take(fmt::format("*{}\r\n", reply->elements))) return false;
      for (size_t i = 0; i < reply->elements; ++i)
        if (!strictly(reply->element[i], bytes)) return false;
      return true;
    default:
      return false;
  }
}

// The same bytes through hiredis: each whole reply as describe() writes ours, until the bytes
// end inside a reply or hiredis refuses them. `stricter` is set when it refused a number, a
// length or a nesting that RespStream reads (a leading zero or "-0", a negative length other
// than -1, more than 7 levels): RESP leaves those to the reader, and the comparison ends there.
// A reply type it does not know ends the comparison for neither. An array count beyond the
// bytes' length also ends it (hiredis would allocate the count at once).
std::vector<TheirReply> hiredis_values(std::string_view bytes, bool& stricter) {
  stricter = false;
  for (size_t i = bytes.find('*'); i != std::string_view::npos; i = bytes.find('*', i + 1)) {
    uint64_t count = 0;
    for (size_t k = i + 1; k < bytes.size() && bytes[k] >= '0' && bytes[k] <= '9'; ++k) {
      count = count * 10 + static_cast<uint64_t>(bytes[k] - '0');
      if (count > bytes.size()) {
        bytes = bytes.substr(0, i);
        stricter = true;
        break;
      }
    }
  }
  struct Reader {
    redisReader* r = redisReaderCreate();
    ~Reader() { redisReaderFree(r); }
  } reader;
  std::vector<TheirReply> out;
  if (redisReaderFeed(reader.r, bytes.data(), bytes.size()) != REDIS_OK) return out;
  auto convert = [](auto& self, const redisReply* reply) -> redis::RedisValue {
    switch (reply->type) {
      case REDIS_REPLY_STRING:
        return redis::RedisValue::bulk(std::string(reply->str, reply->len));
      case REDIS_REPLY_STATUS: {
        const std::string text(reply->str, reply->len);
        return text == "OK" ? redis::RedisValue::okay() : redis::RedisValue::status(text);
      }
      case REDIS_REPLY_ERROR:
        return redis::RedisValue::error(std::string(reply->str, reply->len));
      case REDIS_REPLY_INTEGER:
        return redis::RedisValue::of_int(reply->integer);
      case REDIS_REPLY_ARRAY: {
        std::vector<redis::RedisValue> items;
        for (size_t i = 0; i < reply->elements; ++i) items.push_back(self(self, reply->element[i]));
        return redis::RedisValue::array(std::move(items));
      }
      default:
        return redis::RedisValue::nil();
    }
  };
  size_t read = 0;  // bytes of the replies before
  for (;;) {
    void* reply = nullptr;
    const size_t unread = reader.r->len - reader.r->pos;
    if (redisReaderGetReply(reader.r, &reply) != REDIS_OK) {
      stricter = stricter || !std::string_view(reader.r->errstr).starts_with("Protocol error");
      return out;
    }
    if (reply == nullptr) return out;
    const auto* r = static_cast<const redisReply*>(reply);
    const size_t used = unread - (reader.r->len - reader.r->pos);
    std::string_view own = bytes.substr(read, used);
    const bool strict = strictly(r, own) && own.empty();
    out.push_back({describe(convert(convert, r)), strict});
    read += used;
    freeReplyObject(reply);
  }
}

std::string finished(redis::ResultSink& sink) {
  return quorvane::json::to_json_text(sink.finish(false, 0));
}

// The same, taken apart into result sinks of `cap` rows.
std::vector<std::string> read_results(const std::vector<std::string_view>& pieces, uint32_t cap) {
  Feed feed(pieces);
  redis::RespStream stream(feed.fd());
  std::vector<std::string> out;
  for (;;) {
    redis::ResultSink sink(cap);
    auto read = stream.read_into(sink);
    if (!read && read.error().link_lost) {
      out.push_back("lost: " + read.error().text);
      return out;
    }
    out.push_back(read ? finished(sink) : "error: " + read.error().text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t cap = data[0] % 4;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string_view> whole;
  if (!input.empty()) whole.push_back(input);
  const auto pieces = quorvane::fuzz::pieces_of(input, 48);

  const auto values = read_values(whole);
  if (read_values(pieces) != values) fail("replies read in pieces differ", input);

  bool stricter = false;
  const auto theirs = hiredis_values(input, stricter);
  // The last of ours is the failure that ended the stream.
  for (size_t i = 0; i + 1 < values.size(); ++i) {
    if (i >= theirs.size()) {
      if (stricter) break;
      fail("a reply hiredis does not read from these bytes", input);
    }
    if (theirs[i].text != values[i]) fail("a reply other than hiredis reads", input);
  }
  if (theirs.size() >= values.size() && theirs[values.size() - 1].strict)
    fail("a reply hiredis reads is refused", input);
  const auto results = read_results(whole, cap);
  if (read_results(pieces, cap) != results) fail("results read in pieces differ", input);

  // The same replies, read whole and then handed to a sink.
  std::vector<std::string> expected;
  {
    Feed feed(whole);
    redis::RespStream stream(feed.fd());
    for (;;) {
      auto v = stream.read_value();
      if (!v) {
        expected.push_back("lost: " + v.error().text);
        break;
      }
      if (auto e = redis::first_error(*v)) {
        expected.push_back("error: " + one_line(*e));
        continue;
      }
      redis::ResultSink sink(cap);
      auto fed = redis::feed(*v, sink);
      expected.push_back(fed ? finished(sink) : "error: " + fed.error());
    }
  }
  if (results != expected) fail("a reply taken apart differs from the reply read whole", input);
  return 0;
}
