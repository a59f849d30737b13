/*
 * Builds RedisValue replies and turns them into cells, JSON values and a one-column query result.
 * Conversion is recursive: composite kinds (array, set, map, attribute, push) become JSON through
 * redis_value_to_json, scalars become typed cells, and bytes that are not valid UTF-8 become Bytes
 * cells, or base64 text in JSON. ResultSink takes a reply element by element, from feed() for a
 * value already in memory or from a stream reader, and packs one row per kept item while still
 * counting the elements it skips. finish() moves the packed rows out, so it comes last and once.
 */
#include "connectors/redis/redis_value.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "text/ascii.h"
#include "text/base64.h"
#include "text/unicode_text.h"

namespace quorvane::connectors::redis {

namespace {

RedisValue with_text(RedisValue::Kind kind, std::string text) {
  RedisValue r;
  r.kind = kind;
  r.text = std::move(text);
  return r;
}

RedisValue with_items(RedisValue::Kind kind, std::vector<RedisValue> items) {
  RedisValue r;
  r.kind = kind;
  r.items = std::move(items);
  return r;
}

}  // namespace

// Default construction gives kind Nil with zero numbers and empty text, items and pairs.
RedisValue RedisValue::nil() {
  return {};
}
RedisValue RedisValue::of_int(int64_t v) {
  RedisValue r;
  r.kind = Kind::Int;
  r.integer = v;
  return r;
}
RedisValue RedisValue::bulk(std::string bytes) {
  return with_text(Kind::Bulk, std::move(bytes));
}
RedisValue RedisValue::status(std::string text) {
  return with_text(Kind::Status, std::move(text));
}
RedisValue RedisValue::okay() {
  RedisValue r;
  r.kind = Kind::Okay;
  return r;
}
RedisValue RedisValue::of_double(double v) {
  RedisValue r;
  r.kind = Kind::Double;
  r.number = v;
  return r;
}
RedisValue RedisValue::of_bool(bool v) {
  RedisValue r;
  r.kind = Kind::Boolean;
  r.boolean = v;
  return r;
}
RedisValue RedisValue::verbatim(std::string text) {
  return with_text(Kind::Verbatim, std::move(text));
}
RedisValue RedisValue::big_number(std::string digits) {
  return with_text(Kind::BigNumber, std::move(digits));
}
RedisValue RedisValue::array(std::vector<RedisValue> items) {
  return with_items(Kind::Array, std::move(items));
}
RedisValue RedisValue::set(std::vector<RedisValue> items) {
  return with_items(Kind::Set, std::move(items));
}
RedisValue RedisValue::map(std::vector<RedisPair> pairs) {
  RedisValue r;
  r.kind = Kind::Map;
  r.pairs = std::move(pairs);
  return r;
}
// The attributed reply is the single element of items; redis_value_to_json reads it with
// items.front().
RedisValue RedisValue::attribute(RedisValue data, std::vector<RedisPair> attrs) {
  RedisValue r;
  r.kind = Kind::Attribute;
  r.items.push_back(std::move(data));
  r.pairs = std::move(attrs);
  return r;
}
// The push kind goes into text, so a Push uses both text and items.
RedisValue RedisValue::push(std::string kind, std::vector<RedisValue> items) {
  RedisValue r;
  r.kind = Kind::Push;
  r.text = std::move(kind);
  r.items = std::move(items);
  return r;
}
RedisValue RedisValue::error(std::string text) {
  return with_text(Kind::Error, std::move(text));
}

// Depth first: the value itself, then items in order, then each pair's key before its value. For
// example, [bulk, error "E1", [error "E2"]] gives "E1"; a reply with no Error gives nullopt.
std::optional<std::string> first_error(const RedisValue& value) {
  if (value.kind == RedisValue::Kind::Error) return value.text;
  for (const auto& item : value.items)
    if (auto e = first_error(item)) return e;
  for (const auto& [k, v] : value.pairs) {
    if (auto e = first_error(k)) return e;
    if (auto e = first_error(v)) return e;
  }
  return std::nullopt;
}

CellValue bytes_to_cell(std::string_view raw) {
  if (text::is_valid_utf8(raw)) return CellValue::text(std::string(raw));
  return CellValue::bytes(raw);
}

namespace {

quorvane::Json pairs_to_json(const std::vector<RedisPair>& pairs) {
  auto object = quorvane::Json::object();
  // operator[] keeps a repeated key at its first position and takes the later value.
  for (const auto& [k, v] : pairs) object[redis_value_to_json_key(k)] = redis_value_to_json(v);
  return object;
}

quorvane::Json items_to_json(const std::vector<RedisValue>& items) {
  auto array = quorvane::Json::array();
  for (const auto& item : items) array.push_back(redis_value_to_json(item));
  return array;
}

}  // namespace

quorvane::Json redis_value_to_json(const RedisValue& value) {
  using Kind = RedisValue::Kind;
  switch (value.kind) {
    case Kind::Nil:
      return nullptr;
    case Kind::Int:
      return value.integer;
    case Kind::Bulk:
      // Bytes that are not UTF-8 still become a JSON string, base64-encoded.
      if (text::is_valid_utf8(value.text)) return value.text;
      return text::base64_encode(value.text);
    case Kind::Status:
    case Kind::Verbatim:
    case Kind::BigNumber:
    case Kind::Error:
      return value.text;
    case Kind::Okay:
      return "OK";
    case Kind::Double:
      // JSON has no NaN or infinity, so those become null here; redis_value_to_cell keeps them as
      // a Float.
      if (!std::isfinite(value.number)) return nullptr;
      return value.number;
    case Kind::Boolean:
      return value.boolean;
    case Kind::Array:
    case Kind::Set:
      return items_to_json(value.items);
    case Kind::Map:
      return pairs_to_json(value.pairs);
    // Gives {"data": ..., "attributes": {...}}; data is null if items is empty.
    case Kind::Attribute: {
      auto object = quorvane::Json::object();
      object["data"] =
          value.items.empty() ? quorvane::Json(nullptr) : redis_value_to_json(value.items.front());
      object["attributes"] = pairs_to_json(value.pairs);
      return object;
    }
    case Kind::Push: {
      auto object = quorvane::Json::object();
      object["kind"] = value.text;
      object["data"] = items_to_json(value.items);
      return object;
    }
  }
  // Reached only for a kind value outside the enumerators.
  return nullptr;
}

// A value whose JSON is a string is used as is; anything else is its JSON text, e.g. Int 5 gives
// "5", Nil gives "null", [1,2] gives "[1,2]".
std::string redis_value_to_json_key(const RedisValue& value) {
  auto json = redis_value_to_json(value);
  if (json.is_string()) return json.get<std::string>();
  return json.dump();
}

CellValue redis_value_to_cell(const RedisValue& value) {
  using Kind = RedisValue::Kind;
  switch (value.kind) {
    case Kind::Nil:
      return CellValue::null();
    case Kind::Int:
      return CellValue::integer(value.integer);
    case Kind::Bulk:
      return bytes_to_cell(value.text);
    case Kind::Status:
    case Kind::Verbatim:
    case Kind::BigNumber:
    case Kind::Error:
      return CellValue::text(value.text);
    case Kind::Okay:
      return CellValue::text("OK");
    case Kind::Double:
      return CellValue::floating(value.number);
    case Kind::Boolean:
      return CellValue::boolean(value.boolean);
    case Kind::Array:
    case Kind::Set:
    case Kind::Map:
    case Kind::Attribute:
    case Kind::Push:
      // Every composite kind becomes one JSON cell rather than being spread over rows.
      return CellValue::json(redis_value_to_json(value));
  }
  return CellValue::null();
}

namespace {

// Score bytes as a number: decimal with optional sign, fraction and exponent, or inf,
// infinity and nan in any case.
std::optional<double> parse_score(const std::string& s) {
  // The empty check comes first because body.front() below needs at least one byte.
  if (s.empty() || !text::is_valid_utf8(s)) return std::nullopt;
  std::string_view body = s;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // Lowercasing is only for the word comparisons; the digit scan below reads body as it is.
  const std::string lower = text::to_ascii_lower(body);
  // The sign applies to the infinities only: "-Inf" gives -HUGE_VAL, while "-nan" gives NaN.
  if (lower == "inf" || lower == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  if (lower == "nan") return std::nan("");
  // digits counts integer and fraction digits together, so ".5" and "5." pass and "." alone fails.
  size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  // An exponent needs at least one digit: "1e" and "1e+" fail, "1e+3" passes.
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // Any byte left over fails the score, e.g. "1.5x", " 1" or "0x1A" (stopped at 'x'), so strtod
  // only sees text that matched the grammar above.
  if (i != body.size()) return std::nullopt;
  // strtod reads the whole string, sign included; a value out of range such as "1e999" becomes
  // HUGE_VAL by the standard.
  return std::strtod(s.c_str(), nullptr);
}

}  // namespace

CellValue score_to_cell(std::string_view raw) {
  std::string s(raw);
  if (auto score = parse_score(s)) return CellValue::floating(*score);
  return bytes_to_cell(raw);
}

void pack_bytes(PackedRows& rows, std::string_view raw) {
  // The same Text-or-Bytes rule as bytes_to_cell, written without building a CellValue.
  rows.text(text::is_valid_utf8(raw) ? CellValue::Kind::Text : CellValue::Kind::Bytes, raw);
}

void pack_score(PackedRows& rows, std::string_view raw) {
  if (auto score = parse_score(std::string(raw))) return rows.floating(*score);
  pack_bytes(rows, raw);
}

void ResultSink::array(uint64_t count) {
  // A set count_ marks the reply as an array: finish() then reports this count and may set
  // truncated, and integer replies stop counting as rows affected.
  count_ = count;
}

std::expected<void, std::string> ResultSink::item(const ReplyItem& item) {
  using Kind = RedisValue::Kind;
  if (item.value) {
    // A value read whole, such as a nested array, becomes one cell, JSON for the composite kinds.
    rows_.add(redis_value_to_cell(*item.value));
  } else {
    switch (item.kind) {
      case Kind::Nil:
        rows_.null();
        break;
      case Kind::Int:
        // Only an integer that is the whole reply is recorded; integers inside an array never set
        // rows affected.
        if (!count_) integer_ = item.integer;
        rows_.integer(item.integer);
        break;
      case Kind::Bulk:
        pack_bytes(rows_, item.bytes);
        break;
      case Kind::Okay:
        rows_.text(CellValue::Kind::Text, "OK");
        break;
      // Status items, and any other kind given without a value, become text from their bytes.
      default:
        rows_.text(CellValue::Kind::Text, item.bytes);
        break;
    }
  }
  rows_.end_row();
  // Room for the rest once the first elements tell their size, so that the rows are not
  // copied from buffer to ever larger buffer (each copy leaving the old one behind).
  constexpr size_t kSample = 64;
  // Reservation happens once, when the 64th row of an array reply has been packed; shorter replies
  // never reserve.
  if (!reserved_ && count_ && rows_.size() == kSample) {
    reserved_ = true;
    const uint64_t expected = max_rows_ == 0 ? *count_ : std::min<uint64_t>(*count_, max_rows_);
    // The count is the server's word, not yet its bytes: a reply that announces more than it
    // sends must not make us hold memory it never fills.
    constexpr uint64_t kMostReserved = uint64_t{256} << 20;
    // The sample's bytes per row times the expected rows, plus an eighth and 4096, capped at 256
    // MiB. For example, 6400 bytes over 64 rows with a count of 100000 and no cap: 100 * 100000 *
    // 9 / 8 + 4096 = 11,254,096 bytes.
    rows_.reserve(std::min(rows_.bytes() / kSample * expected * 9 / 8 + 4096, kMostReserved));
  }
  return {};
}

QueryResult ResultSink::finish(bool mutating, uint64_t duration_ms) {
  QueryResult r;
  r.columns.push_back({"result", "reply", std::nullopt});
  // Read before rows_ is moved out below.
  const uint64_t kept = rows_.size();
  // For an array, every element the server announced, kept or not; for any other reply, the kept
  // rows, which is one.
  r.row_count = count_.value_or(kept);
  // E.g. a count of 1000 with max_rows 100 keeps 100 rows and is truncated; a scalar reply is
  // never truncated.
  r.truncated = count_ && *count_ > kept;
  r.rows = ResultRows(std::move(rows_));
  if (mutating && integer_)
    r.rows_affected = static_cast<uint64_t>(std::max<int64_t>(*integer_, 0));
  r.duration_ms = duration_ms;
  return r;
}

namespace {

// Scalar kinds carry their integer or bytes, the bytes being a view into v.text, so v must outlive
// the item; other kinds pass a pointer to v.
ReplyItem item_of(const RedisValue& v) {
  using Kind = RedisValue::Kind;
  switch (v.kind) {
    case Kind::Nil:
    case Kind::Okay:
      return {v.kind, 0, {}, nullptr};
    case Kind::Int:
      return {v.kind, v.integer, {}, nullptr};
    case Kind::Bulk:
    case Kind::Status:
      return {v.kind, 0, v.text, nullptr};
    default:
      return {v.kind, 0, {}, &v};
  }
}

}  // namespace

std::expected<void, std::string> feed(const RedisValue& value, ReplySink& sink) {
  // Anything but an array or set is one item, with no array() call before it.
  if (value.kind != RedisValue::Kind::Array && value.kind != RedisValue::Kind::Set)
    return sink.item(item_of(value));
  sink.array(value.items.size());
  std::expected<void, std::string> outcome;
  for (size_t i = 0; i < value.items.size(); ++i) {
    // Skipped elements are still part of the count already given to array().
    if (!sink.keep(i)) continue;
    auto fed = sink.item(item_of(value.items[i]));
    // The first failure is kept and later elements are still fed, as a reader reads the whole
    // reply.
    if (!fed && outcome) outcome = std::move(fed);
  }
  return outcome;
}

QueryResult value_to_query_result(const RedisValue& value, bool mutating, uint64_t duration_ms) {
  ResultSink sink(0);
  (void)feed(value, sink);
  return sink.finish(mutating, duration_ms);
}

}  // namespace quorvane::connectors::redis
