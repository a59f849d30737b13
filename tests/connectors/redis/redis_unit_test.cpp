#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <cmath>
#include <limits>

#include "connectors/redis/redis_connector.h"
#include "connectors/redis/redis_link.h"
#include "connectors/redis/redis_value.h"
#include "safety/risk_redis.h"

namespace quorvane::connectors::redis {
namespace {

using V = RedisValue;

TEST(RedisUrl, BuildConnectionUrl) {
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> user, password;
    std::string out;
  };
  const Case cases[] = {
      {"user and password", "redis://h:6379/2", "qv", "pw", "redis://qv:pw@h:6379/2"},
      {"no user", "redis://h:6379/2", std::nullopt, "pw", "redis://:pw@h:6379/2"},
      {"empty user", "redis://h:6379", "", "pw", "redis://:pw@h:6379"},
      {"@ : / in the password", "redis://h:1", "u", "a@b:c/d", "redis://u:a%40b%3Ac%2Fd@h:1"},
      {"unreserved kept, space and utf-8 encoded", "redis://h", "a-b._~", "x y\xc3\xa9",
       "redis://a-b._~:x%20y%C3%A9@h"},
      {"empty password", "redis://h:1", "u", "", "redis://h:1"},
      {"no password: user unused", "redis://h:1", "u", std::nullopt, "redis://h:1"},
      {"no ://", "h:6379", "u", "pw", "h:6379"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_connection_url(c.url, c.user, c.password), c.out) << c.name;
}

TEST(RedisUrl, ParseEndpoint) {
  auto e = parse_redis_url("redis://qv:p%40ss@127.0.0.1:7001/5");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->host, "127.0.0.1");
  EXPECT_EQ(e->port, 7001);
  EXPECT_EQ(e->username, "qv");
  EXPECT_EQ(e->password, "p@ss");
  EXPECT_EQ(e->database, 5);
  auto v6 = parse_redis_url("redis://[::1]");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 6379);
  EXPECT_EQ(v6->database, 0);
}

// A rediss:// URL is refused before any socket exists; no error text holds the credentials.
TEST(RedisUrl, TlsSchemeRefusedAndErrorsHoldNoCredentials) {
  struct Case {
    const char* url;
    const char* text;
  };
  const Case cases[] = {
      {"rediss://qv:secret@127.0.0.1:6380/0", kTlsUnsupported},
      {"redis://qv:secret@127.0.0.1:6379/x", "invalid database number in the Redis URL: x"},
      {"redis://qv:secret@h1:1,h2:2", "invalid Redis URL"},
      {"http://qv:secret@h:1", "unsupported Redis URL scheme: http"},
  };
  for (const auto& c : cases) {
    auto e = parse_redis_url(c.url);
    ASSERT_FALSE(e) << c.url;
    EXPECT_EQ(e.error().kind(), ConnectorError::Kind::Connection) << c.url;
    EXPECT_EQ(e.error().text(), c.text) << c.url;
    EXPECT_EQ(e.error().text().find("secret"), std::string::npos) << c.url;
  }
}

// The reader the connector sends by: an open quote takes the rest of the text into its command.
TEST(RedisReader, Messages) {
  auto error_of = [](const std::string& text) {
    auto lines = safety::read_redis_commands(text);
    return lines.empty() || !lines.back().error ? std::string() : *lines.back().error;
  };
  EXPECT_EQ(error_of(R"(GET "a;b)"), R"(unterminated quote in command: GET "a;b)");
  EXPECT_EQ(error_of("GET it's\nDEL k"), "unterminated quote in command: GET it's\nDEL k");
  EXPECT_TRUE(safety::read_redis_commands("\xc2\xa0").empty());
  EXPECT_EQ(safety::read_redis_commands(R"(SET k "")").at(0).words,
            (std::vector<std::string>{"SET", "k", ""}));
}

// Bytes a server sent, read from the other end of a socket pair.
class Wire {
 public:
  explicit Wire(const std::string& bytes) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    writer_ = std::thread([this, bytes] {
      size_t off = 0;
      while (off < bytes.size()) {
        ssize_t n = ::send(fds_[1], bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::shutdown(fds_[1], SHUT_WR);
    });
  }
  ~Wire() {
    writer_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  std::thread writer_;
};

std::string bulk(const std::string& s) {
  return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
}

// A reply taken apart as it arrives gives the result of the whole reply read first, and rows
// past the cap are counted, not kept.
TEST(RespStream, StreamedResultIsTheWholeReplysResult) {
  std::string big = "*3000\r\n";
  for (int i = 0; i < 3000; ++i) big += bulk("element-" + std::to_string(i));
  struct Case {
    const char* name;
    std::string bytes;
    bool mutating;
  };
  const Case cases[] = {
      {"bulks, binary and empty",
       "*4\r\n" + bulk("a") + bulk(std::string("\xff\x00", 2)) + bulk("") + "$-1\r\n", false},
      {"integers and statuses", "*3\r\n:7\r\n+QUEUED\r\n+OK\r\n", false},
      {"nested arrays", "*2\r\n*2\r\n:1\r\n" + bulk("\xfe") + "*0\r\n", false},
      {"a mutating integer", ":-3\r\n", true},
      {"a status", "+OK\r\n", false},
      {"a nil array", "*-1\r\n", false},
      {"a long string in pieces", bulk(std::string(300000, 'x')), false},
      {"many elements", big, false},
  };
  for (const auto& c : cases) {
    Wire whole(c.bytes), streamed(c.bytes);
    RespStream tree_reader(whole.fd()), stream_reader(streamed.fd());
    auto value = tree_reader.read_value();
    ASSERT_TRUE(value) << c.name << ": " << value.error().text;
    ResultSink sink(0);
    auto read = stream_reader.read_into(sink);
    ASSERT_TRUE(read) << c.name << ": " << read.error().text;
    auto expected = value_to_query_result(*value, c.mutating, 1);
    auto got = sink.finish(c.mutating, 1);
    EXPECT_EQ(got.rows.list(), expected.rows.list()) << c.name;
    EXPECT_EQ(got.row_count, expected.row_count) << c.name;
    EXPECT_EQ(got.rows_affected, expected.rows_affected) << c.name;
  }
  Wire capped(big);
  RespStream reader(capped.fd());
  ResultSink sink(500);
  ASSERT_TRUE(reader.read_into(sink));
  auto r = sink.finish(false, 1);
  EXPECT_EQ(r.rows.size(), 500u);
  EXPECT_EQ(r.row_count, 3000u);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.rows[499][0], CellValue::text("element-499"));
}

// A reply that announces far more elements than it sends holds no memory for the ones it
// never sends: the stream ends, the run fails, and nothing huge was asked of the allocator
// (which would abort under AddressSanitizer).
TEST(RespStream, AnAnnouncedCountReservesNoMoreThanItsBound) {
  std::string bytes = "*4000000000000000\r\n";
  for (int i = 0; i < 100; ++i) bytes += "$7\r\nelement\r\n";
  Wire wire(bytes);
  RespStream reader(wire.fd());
  ResultSink sink(0);
  auto read = reader.read_into(sink);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().link_lost);
}

// An error anywhere fails the command once the whole reply is read, so the stream stays in
// step; bytes that are no reply lose the link.
TEST(RespStream, ErrorsAndBadBytes) {
  Wire wire("*3\r\n:1\r\n-ERR inner\r\n:3\r\n+NEXT\r\n");
  RespStream reader(wire.fd());
  ResultSink sink(0);
  auto failed = reader.read_into(sink);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "ERR inner");
  EXPECT_FALSE(failed.error().link_lost);
  auto next = reader.read_value();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->text, "NEXT");
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case bad[] = {
      {"unknown type", "!oops\r\n"},
      {"no CR", ":1\n"},
      {"bad length", "$x\r\n"},
      {"cut short", "$10\r\nabc"},
  };
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "*1\r\n";
  deep += ":1\r\n";
  std::vector<Case> cases(std::begin(bad), std::end(bad));
  cases.push_back({"nested too deep", deep});
  for (const auto& c : cases) {
    Wire w(c.bytes);
    RespStream r(w.fd());
    auto v = r.read_value();
    ASSERT_FALSE(v) << c.name;
    EXPECT_TRUE(v.error().link_lost) << c.name;
  }
}

TEST(RedisValues, Cells) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    RedisValue in;
    CellValue cell;
  };
  const Case cases[] = {
      {"nil", V::nil(), CellValue::null()},
      {"integer", V::of_int(-7), CellValue::integer(-7)},
      {"utf-8 bulk", V::bulk("h\xc3\xa9"), CellValue::text("h\xc3\xa9")},
      {"binary bulk", V::bulk(std::string("\xff\x00", 2)),
       CellValue::bytes(std::string("\xff\x00", 2))},
      {"empty bulk", V::bulk(""), CellValue::text("")},
      {"status", V::status("QUEUED"), CellValue::text("QUEUED")},
      {"okay", V::okay(), CellValue::text("OK")},
      {"double", V::of_double(1.5), CellValue::floating(1.5)},
      {"infinite double", V::of_double(inf), CellValue::floating(inf)},
      {"boolean", V::of_bool(true), CellValue::boolean(true)},
      {"verbatim", V::verbatim("text"), CellValue::text("text")},
      {"big number", V::big_number("-123456789012345678901234567890"),
       CellValue::text("-123456789012345678901234567890")},
      {"nested array with binary",
       V::array({V::of_int(1), V::array({V::bulk("\xff")}), V::of_double(inf)}),
       CellValue::json(Json::parse(R"([1,["/w=="],null])"))},
      {"set", V::set({V::bulk("a")}), CellValue::json(Json::parse(R"(["a"])"))},
      {"map with integer, nil and array keys",
       V::map({{V::of_int(7), V::bulk("x")},
               {V::nil(), V::of_bool(false)},
               {V::array({V::of_int(1), V::of_int(2)}), V::okay()}}),
       CellValue::json(Json::parse(R"({"7":"x","null":false,"[1,2]":"OK"})"))},
      {"map with repeated key",
       V::map({{V::bulk("a"), V::of_int(1)},
               {V::bulk("b"), V::of_int(2)},
               {V::bulk("a"), V::of_int(3)}}),
       CellValue::json(Json::parse(R"({"a":3,"b":2})"))},
      {"attribute", V::attribute(V::of_int(1), {{V::bulk("ttl"), V::of_int(5)}}),
       CellValue::json(Json::parse(R"({"data":1,"attributes":{"ttl":5}})"))},
      {"push", V::push("message", {V::bulk("ch"), V::bulk("hi")}),
       CellValue::json(Json::parse(R"({"kind":"message","data":["ch","hi"]})"))},
  };
  for (const auto& c : cases) EXPECT_EQ(redis_value_to_cell(c.in), c.cell) << c.name;
  // Key order is part of the JSON text.
  EXPECT_EQ(redis_value_to_cell(V::attribute(V::nil(), {})).as_json().dump(),
            R"({"data":null,"attributes":{}})");
}

TEST(RedisValues, ErrorsInsideReplies) {
  EXPECT_EQ(first_error(V::array({V::of_int(1), V::array({V::error("ERR inner")})})), "ERR inner");
  EXPECT_EQ(first_error(V::map({{V::bulk("k"), V::error("ERR v")}})), "ERR v");
  EXPECT_EQ(first_error(V::array({V::bulk("x")})), std::nullopt);
}

TEST(RedisValues, QueryResult) {
  struct Case {
    const char* name;
    RedisValue in;
    bool mutating;
    size_t rows;
    std::optional<uint64_t> affected;
  };
  const Case cases[] = {
      {"mutating integer", V::of_int(2), true, 1, 2},
      {"mutating negative integer", V::of_int(-3), true, 1, 0},
      {"reading integer", V::of_int(5), false, 1, std::nullopt},
      {"mutating okay", V::okay(), true, 1, std::nullopt},
      {"array spread", V::array({V::bulk("a"), V::bulk("b"), V::nil()}), false, 3, std::nullopt},
      {"set spread", V::set({V::bulk("a")}), false, 1, std::nullopt},
      {"empty array", V::array({}), false, 0, std::nullopt},
      {"map one row", V::map({{V::bulk("a"), V::of_int(1)}}), false, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = value_to_query_result(c.in, c.mutating, 4);
    ASSERT_EQ(r.columns.size(), 1u) << c.name;
    EXPECT_EQ(r.columns[0].name, "result");
    EXPECT_EQ(r.columns[0].data_type, "reply");
    EXPECT_EQ(r.rows.size(), c.rows) << c.name;
    EXPECT_EQ(r.row_count, c.rows) << c.name;
    EXPECT_EQ(r.rows_affected, c.affected) << c.name;
    EXPECT_EQ(r.duration_ms, 4u);
    EXPECT_FALSE(r.truncated);
  }
}

TEST(RedisValues, Scores) {
  struct Case {
    const char* in;
    std::optional<double> number;  // nullopt: stays text
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"1.5", 1.5},         {"-2", -2},         {"+3e2", 300},          {".5", 0.5},
      {"inf", inf},         {"-INF", -inf},     {"Infinity", inf},      {"abc", std::nullopt},
      {"1e", std::nullopt}, {"", std::nullopt}, {"1.5x", std::nullopt}, {" 1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto cell = score_to_cell(c.in);
    if (c.number) {
      ASSERT_EQ(cell.kind(), CellValue::Kind::Float) << c.in;
      EXPECT_EQ(cell.as_float(), *c.number) << c.in;
    } else {
      EXPECT_EQ(cell, CellValue::text(c.in)) << c.in;
    }
  }
  auto nan = score_to_cell("NaN");
  ASSERT_EQ(nan.kind(), CellValue::Kind::Float);
  EXPECT_TRUE(std::isnan(nan.as_float()));
}

}  // namespace
}  // namespace quorvane::connectors::redis
