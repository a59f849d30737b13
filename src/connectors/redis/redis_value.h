#pragma once
// Replies of a Redis server, of every RESP2 and RESP3 kind, and how they become cells, JSON
// values and a one-column result. hiredis 0.14 reads only RESP2; the RESP3 kinds exist so the
// mapping is complete and can be tested on hand-built replies. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/result_types.h"
#include "json/json.h"

struct redisReply;

namespace quorvane::connectors::redis {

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
  std::vector<std::pair<RedisValue, RedisValue>> pairs;

  static RedisValue nil() { return {}; }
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
  static RedisValue map(std::vector<std::pair<RedisValue, RedisValue>> pairs);
  static RedisValue attribute(RedisValue data,
                              std::vector<std::pair<RedisValue, RedisValue>> attrs);
  static RedisValue push(std::string kind, std::vector<RedisValue> items);
  static RedisValue error(std::string text);
};

// The reply hiredis read; a status "OK" becomes Okay.
RedisValue from_hiredis(const redisReply& reply);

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

}  // namespace quorvane::connectors::redis
