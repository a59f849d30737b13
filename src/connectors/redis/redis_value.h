#pragma once
// Replies of a Redis server, of every RESP2 and RESP3 kind, and how they become cells, JSON
// values and a one-column result. The connection reads RESP2 only; the RESP3 kinds exist so
// the mapping is complete and can be tested on hand-built replies. Pure; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/result_types.h"
#include "json/json.h"

namespace quorvane::connectors::redis {

struct RedisPair;

struct RedisValue {
  enum class Kind {
    Nil,
    Int,
    Bulk,
    Status,
    Okay,
    Double,
    Boolean,
    Verbatim,
    BigNumber,
    Array,
    Set,
    Map,
    Attribute,
    Push,
    Error
  };
  Kind kind = Kind::Nil;
  int64_t integer = 0;
  double number = 0;
  bool boolean = false;
  // Bulk: the bytes; Status, Verbatim: the text; BigNumber: the digits with an optional "-";
  // Push: the push kind; Error: the server's error line.
  std::string text;
  // Array, Set, Push: the elements; Attribute: exactly one, the attributed reply.
  std::vector<RedisValue> items;
  // Map, Attribute: the (key, value) pairs in reply order.
  std::vector<RedisPair> pairs;

  static RedisValue nil();
  static RedisValue of_int(int64_t v);
  static RedisValue bulk(std::string bytes);
  static RedisValue status(std::string text);
  static RedisValue okay();
  static RedisValue of_double(double v);
  static RedisValue of_bool(bool v);
  static RedisValue verbatim(std::string text);
  static RedisValue big_number(std::string digits);
  static RedisValue array(std::vector<RedisValue> items);
  static RedisValue set(std::vector<RedisValue> items);
  static RedisValue map(std::vector<RedisPair> pairs);
  static RedisValue attribute(RedisValue data, std::vector<RedisPair> attrs);
  static RedisValue push(std::string kind, std::vector<RedisValue> items);
  static RedisValue error(std::string text);
};

// A (key, value) of a map or attribute reply. Its own type rather than std::pair: a pair of
// the still incomplete RedisValue inside RedisValue does not compile with every library.
struct RedisPair {
  RedisValue key;
  RedisValue value;
};

// The text of the first server error in `value` (itself or any element, depth first).
std::optional<std::string> first_error(const RedisValue& value);

// Text when `raw` is UTF-8, else Bytes.
CellValue bytes_to_cell(std::string_view raw);

// A sorted-set score: a Float when the bytes are a number (decimal with optional sign,
// fraction and exponent, or inf, infinity and nan in any case), else bytes_to_cell.
CellValue score_to_cell(std::string_view raw);

CellValue redis_value_to_cell(const RedisValue& value);
quorvane::Json redis_value_to_json(const RedisValue& value);
std::string redis_value_to_json_key(const RedisValue& value);

// One column "result" (type "reply"): an array or set spread over rows, anything else one row.
// rowsAffected only for a mutating command with an integer reply (negative counts as 0).
QueryResult value_to_query_result(const RedisValue& value, bool mutating, uint64_t duration_ms);

// One top-level reply, or one element of a top-level array, as a reader hands it on: a
// scalar of kind Nil, Int, Bulk, Status or Okay with its integer or bytes, or else `value`
// (read whole: a nested array, or any other kind of hand-built reply).
struct ReplyItem {
  RedisValue::Kind kind = RedisValue::Kind::Nil;
  int64_t integer = 0;
  std::string_view bytes;
  const RedisValue* value = nullptr;
};

// Takes a reply apart as it is read, so that nothing but what is kept is ever held.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // The reply is an array of `count` elements; item() follows for each one keep() wants.
  virtual void array(uint64_t count) = 0;
  virtual bool keep(uint64_t index) const = 0;
  // The reply itself when it is no array, else one kept element. A failure (the item is not
  // what the sink can take) fails the command; the rest of the reply is still read.
  virtual std::expected<void, std::string> item(const ReplyItem& item) = 0;
};

// Builds the one-column result of value_to_query_result straight from the reply: cells go to
// packed rows as they arrive, elements past `max_rows` (0: no cap) are only counted.
class ResultSink : public ReplySink {
 public:
  // The rows go straight into `answer` when there is one.
  explicit ResultSink(uint32_t max_rows, std::shared_ptr<json::AnswerBuffer> answer = nullptr)
      : max_rows_(max_rows), rows_(std::move(answer)) {}
  void array(uint64_t count) override;
  bool keep(uint64_t index) const override { return max_rows_ == 0 || index < max_rows_; }
  std::expected<void, std::string> item(const ReplyItem& item) override;
  // The result; rowCount counts every element, `truncated` says some were not kept.
  QueryResult finish(bool mutating, uint64_t duration_ms);

 private:
  uint32_t max_rows_;
  bool reserved_ = false;
  PackedRows rows_;
  std::optional<uint64_t> count_;   // set for an array reply
  std::optional<int64_t> integer_;  // the reply itself was an integer
};

// Hands `value` to `sink` as a reader would have: an array or set element by element.
std::expected<void, std::string> feed(const RedisValue& value, ReplySink& sink);

// The cell of bytes_to_cell, straight into packed rows.
void pack_bytes(PackedRows& rows, std::string_view raw);
// The cell of score_to_cell, straight into packed rows.
void pack_score(PackedRows& rows, std::string_view raw);

}  // namespace quorvane::connectors::redis
