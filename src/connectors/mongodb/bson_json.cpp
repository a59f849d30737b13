/*
 * Converts in both directions between JSON and BSON for the MongoDB connector. Argument text is
 * parsed strictly into a Json tree, with integers wider than 64 bits flagged, and then appended
 * member by member into a bson_t. Extended JSON wrappers ($oid, $date, ...) are handed to
 * libbson's own parser. In the other direction, value_to_json builds a Json tree from a BSON
 * iterator, and append_value_json writes the same shapes straight into a string. DocumentRows uses
 * append_value_json to lay documents out as result rows, adding one column for each key the first
 * time it is seen.
 */
#include "connectors/mongodb/bson_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <unordered_map>

#include "json/json_out.h"
#include "text/unicode_text.h"

namespace quorvane::connectors::mongodb {

namespace {

// JSON nesting beyond this is refused before the recursive walk could exhaust the stack;
// the server itself refuses documents nested deeper than 100 levels.
constexpr int kMaxDepth = 200;

// The DOM builder of nlohmann, except that an integer beyond 64 bits (which nlohmann would
// read as a double) is kept as a binary value holding its digits: JSON text never yields a
// binary value, so the marker cannot be confused with input.
class StrictSax : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  using Base::Base;
  // nlohmann calls this for an integer too wide for int64 or uint64, as well as for real floats. A
  // lexeme with no '.', 'e' or 'E' is such an integer. Example: "18446744073709551616" is stored
  // as binary digits, and append_value later reports it as out of range instead of rounding it.
  bool number_float(number_float_t value, const string_t& text) {
    if (text.find_first_of(".eE") == std::string::npos) {
      binary_t digits(std::vector<std::uint8_t>(text.begin(), text.end()));
      return Base::binary(digits);
    }
    return Base::number_float(value, text);
  }
};

std::string reader_text(const std::exception& e) {
  std::string_view what = e.what();
  // nlohmann prefixes "[json.exception.parse_error.101] ": the rest names problem and place.
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

ConnectorError not_object(const std::string& text) {
  return ConnectorError::invalid_input("expected a JSON object: " + text);
}

constexpr std::array<std::string_view, 16> kWrapperKeys = {
    "$oid",           "$symbol", "$numberInt", "$numberLong", "$numberDouble",
    "$numberDecimal", "$binary", "$code",      "$timestamp",  "$regularExpression",
    "$dbPointer",     "$date",   "$minKey",    "$maxKey",     "$undefined",
    "$uuid"};

// A single wrapper key anywhere in the object is enough. The whole object then goes to libbson,
// which decides whether the other keys are acceptable.
bool is_wrapper(const Json& object) {
  for (const auto& [key, _] : object.items())
    for (auto w : kWrapperKeys)
      if (key == w) return true;
  return false;
}

std::string_view json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::array:
      return "an array";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::null:
      return "null";
    default:
      return "a number";
  }
}

std::optional<std::string> append_value(bson_t* dst, std::string_view key, const Json& v,
                                        int depth);

// Members sit one level below their object, so depth grows by one per nesting. Keys are passed
// with their length, and a NUL byte is refused before the append.
std::optional<std::string> append_members(bson_t* dst, const Json& object, int depth) {
  for (const auto& [key, value] : object.items()) {
    if (key.find('\0') != std::string::npos) return "a key holds the NUL character";
    if (auto e = append_value(dst, key, value, depth + 1)) return e;
  }
  return std::nullopt;
}

// libbson reads the wrapper alone, as the one field of a small document.
std::optional<std::string> append_wrapper(bson_t* dst, std::string_view key, const Json& object) {
  // Invalid UTF-8 in the object is replaced while dumping, so libbson gets valid JSON text. Its
  // parse error message is returned as it stands.
  std::string text = Json{{"v", object}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  bson_error_t error{};
  bson_t parsed;
  if (!bson_init_from_json(&parsed, text.data(), static_cast<ssize_t>(text.size()), &error))
    return std::string(error.message);
  bson_iter_t it;
  std::optional<std::string> failure;
  // The parsed "v" field is copied under the caller's key. parsed is destroyed on both paths
  // before returning.
  if (!bson_iter_init_find(&it, &parsed, "v") ||
      !bson_append_iter(dst, key.data(), static_cast<int>(key.size()), &it))
    failure = "could not read the Extended JSON wrapper";
  bson_destroy(&parsed);
  return failure;
}

std::optional<std::string> append_value(bson_t* dst, std::string_view key, const Json& v,
                                        int depth) {
  // Example: top-level members are at depth 1, so a value at depth 201 is refused with "nesting
  // deeper than 200 levels". Values inside a wrapper are not counted, because libbson reads them.
  if (depth > kMaxDepth) return fmt::format("nesting deeper than {} levels", kMaxDepth);
  const char* k = key.data();
  const int klen = static_cast<int>(key.size());
  switch (v.type()) {
    case Json::value_t::null:
      bson_append_null(dst, k, klen);
      break;
    case Json::value_t::boolean:
      bson_append_bool(dst, k, klen, v.get<bool>());
      break;
    case Json::value_t::number_integer:
      bson_append_int64(dst, k, klen, v.get<int64_t>());
      break;
    // Values above INT64_MAX are refused instead of wrapping. Example: 9223372036854775808 gives
    // the out-of-range message.
    case Json::value_t::number_unsigned: {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return fmt::format("number {} is out of range for a 64-bit integer", u);
      bson_append_int64(dst, k, klen, static_cast<int64_t>(u));
      break;
    }
    case Json::value_t::number_float:
      bson_append_double(dst, k, klen, v.get<double>());
      break;
    // Only StrictSax produces a binary value, so this case is always an integer wider than 64
    // bits.
    case Json::value_t::binary: {
      const auto& digits = v.get_binary();
      return fmt::format("number {} is out of range for a 64-bit integer",
                         std::string(digits.begin(), digits.end()));
    }
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      bson_append_utf8(dst, k, klen, s.data(), static_cast<int>(s.size()));
      break;
    }
    case Json::value_t::array: {
      bson_t child;
      bson_append_array_begin(dst, k, klen, &child);
      uint32_t i = 0;
      for (const auto& element : v) {
        const char* index_key;
        char buf[16];
        // Array element keys are their decimal indexes "0", "1", ... as BSON arrays require.
        size_t n = bson_uint32_to_string(i++, &index_key, buf, sizeof buf);
        if (auto e = append_value(&child, std::string_view(index_key, n), element, depth + 1)) {
          // The child is closed before returning, so every begin on dst is matched by its end even
          // when an element fails.
          bson_append_array_end(dst, &child);
          return e;
        }
      }
      bson_append_array_end(dst, &child);
      break;
    }
    case Json::value_t::object: {
      if (is_wrapper(v)) return append_wrapper(dst, key, v);
      bson_t child;
      bson_append_document_begin(dst, k, klen, &child);
      auto e = append_members(&child, v, depth);
      // The child is closed first and the error checked afterwards, for the same pairing reason as
      // the array case.
      bson_append_document_end(dst, &child);
      if (e) return e;
      break;
    }
    case Json::value_t::discarded:
      return "the value could not be read";
  }
  return std::nullopt;
}

// Valid UTF-8 is copied byte for byte. Only invalid text goes through text::to_valid_utf8.
std::string lossless_or_valid(const char* s, uint32_t len) {
  std::string_view view(s, len);
  if (text::is_valid_utf8(view)) return std::string(view);
  return text::to_valid_utf8(view);
}

constexpr int64_t kLastDate = 253402300799999;  // 9999-12-31T23:59:59.999Z

// The text of a date in the years 1970 to 9999 as libbson's relaxed form writes it:
// "1970-01-01T00:00:00Z", "...00.123Z".
std::string date_text(int64_t ms) {
  // Division and modulo are exact here because date_text is only called for 0 through kLastDate.
  // Example: 1500 gives "1970-01-01T00:00:01.500Z", and 1000 gives "...00:00:01Z" with no
  // fraction.
  const time_t secs = static_cast<time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (ms % 1000 != 0) out += fmt::format(".{:03}", ms % 1000);
  out += 'Z';
  return out;
}

// Other dates in their canonical form.
Json date_json(int64_t ms) {
  // Example: -1 gives {"$date":{"$numberLong":"-1"}}, the canonical form that keeps negative and
  // far-future dates exact.
  if (ms < 0 || ms > kLastDate) return Json{{"$date", Json{{"$numberLong", std::to_string(ms)}}}};
  return Json{{"$date", date_text(ms)}};
}

// The rarer types through libbson's own relaxed writer, one value at a time.
Json via_libbson(const bson_iter_t* it) {
  // The value is copied into a one-field document "v", because libbson writes whole documents. The
  // field is then read back out of the parsed text.
  bson_t one = BSON_INITIALIZER;
  bson_append_iter(&one, "v", 1, it);
  size_t len = 0;
  char* text = bson_as_relaxed_extended_json(&one, &len);
  bson_destroy(&one);
  // If libbson writes nothing, the value becomes {"$unreadable": type name}. If the text does not
  // parse back or lacks "v", the result is JSON null.
  if (!text) return Json{{"$unreadable", bson_type_name(bson_iter_type(it))}};
  Json parsed = Json::parse(std::string_view(text, len), nullptr, false);
  bson_free(text);
  if (parsed.is_discarded() || !parsed.contains("v")) return nullptr;
  return std::move(parsed["v"]);
}

Json children_to_json(const bson_iter_t* parent, bool array) {
  bson_iter_t child;
  Json out = array ? Json::array() : Json::object();
  // A value that cannot be entered yields an empty array or object.
  if (!bson_iter_recurse(parent, &child)) return out;
  while (bson_iter_next(&child)) {
    if (array)
      out.push_back(value_to_json(&child));
    else
      out[lossless_or_valid(bson_iter_key(&child), bson_iter_key_len(&child))] =
          value_to_json(&child);
  }
  return out;
}

}  // namespace

ConnectorResult<Json> parse_json_arg(std::string_view text, std::string_view label) {
  Json out;
  // allow_exceptions is true, and sax_parse runs strictly, so trailing content after the value is
  // also a parse error. Every failure is caught here and reported with the caller's label.
  try {
    StrictSax sax(out, true);
    Json::sax_parse(text, &sax, Json::input_format_t::json, true);
  } catch (const Json::exception& e) {
    return std::unexpected(ConnectorError::invalid_input(
        fmt::format("could not parse {} as JSON: {}", label, reader_text(e))));
  }
  return out;
}

ConnectorResult<BsonPtr> json_to_document(const Json& value) {
  // Only a plain object can be a document. Example: "[1]" fails with "expected a JSON object: the
  // top-level value is an array".
  if (!value.is_object())
    return std::unexpected(not_object(fmt::format("the top-level value is {}", json_kind(value))));
  if (is_wrapper(value))
    return std::unexpected(not_object("the top-level value is an Extended JSON type wrapper"));
  BsonPtr doc(bson_new());
  // Member errors such as nesting depth, NUL keys or out-of-range numbers get the same "expected a
  // JSON object: " prefix.
  if (auto e = append_members(doc.get(), value, 0)) return std::unexpected(not_object(*e));
  return doc;
}

ConnectorResult<BsonPtr> parse_document_arg(std::string_view text, std::string_view label) {
  auto json = parse_json_arg(text, label);
  if (!json) return std::unexpected(std::move(json.error()));
  return json_to_document(*json);
}

ConnectorResult<std::vector<BsonPtr>> parse_document_array_arg(std::string_view text,
                                                               std::string_view label) {
  auto json = parse_json_arg(text, label);
  if (!json) return std::unexpected(std::move(json.error()));
  if (!json->is_array())
    return std::unexpected(
        ConnectorError::invalid_input(fmt::format("{} must be a JSON array", label)));
  std::vector<BsonPtr> docs;
  docs.reserve(json->size());
  // The first element that is not a usable document ends the loop, and its error is returned
  // without the element's position.
  for (const auto& element : *json) {
    auto doc = json_to_document(element);
    if (!doc) return std::unexpected(std::move(doc.error()));
    docs.push_back(std::move(*doc));
  }
  return docs;
}

Json value_to_json(const bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE: {
      double d = bson_iter_double(it);
      // Non-finite doubles have no JSON number form, so they become $numberDouble strings.
      if (std::isfinite(d)) return d;
      return Json{{"$numberDouble", std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity")}};
    }
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      return lossless_or_valid(s, len);
    }
    case BSON_TYPE_DOCUMENT:
      return children_to_json(it, false);
    case BSON_TYPE_ARRAY:
      return children_to_json(it, true);
    case BSON_TYPE_BOOL:
      return bson_iter_bool(it);
    case BSON_TYPE_NULL:
      return nullptr;
    case BSON_TYPE_INT32:
      return bson_iter_int32(it);
    case BSON_TYPE_INT64:
      return bson_iter_int64(it);
    case BSON_TYPE_OID: {
      // bson_oid_to_string writes 24 hex digits plus a terminator, so 25 bytes are enough.
      char hex[25];
      bson_oid_to_string(bson_iter_oid(it), hex);
      return Json{{"$oid", std::string(hex, 24)}};
    }
    case BSON_TYPE_DATE_TIME:
      return date_json(bson_iter_date_time(it));
    default:
      return via_libbson(it);
  }
}

Json document_to_json(const bson_t* doc) {
  Json out = Json::object();
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return out;
  while (bson_iter_next(&it))
    out[lossless_or_valid(bson_iter_key(&it), bson_iter_key_len(&it))] = value_to_json(&it);
  return out;
}

std::string_view bson_type_name(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE:
      return "double";
    case BSON_TYPE_UTF8:
      return "string";
    case BSON_TYPE_ARRAY:
      return "array";
    case BSON_TYPE_DOCUMENT:
      return "object";
    case BSON_TYPE_BOOL:
      return "bool";
    case BSON_TYPE_NULL:
      return "null";
    case BSON_TYPE_REGEX:
      return "regex";
    case BSON_TYPE_CODE:
      return "javascript";
    // Code with and without scope share one name.
    case BSON_TYPE_CODEWSCOPE:
      return "javascript";
    case BSON_TYPE_INT32:
      return "int";
    case BSON_TYPE_INT64:
      return "long";
    case BSON_TYPE_TIMESTAMP:
      return "timestamp";
    case BSON_TYPE_BINARY:
      return "binary";
    case BSON_TYPE_OID:
      return "objectId";
    case BSON_TYPE_DATE_TIME:
      return "date";
    case BSON_TYPE_SYMBOL:
      return "symbol";
    case BSON_TYPE_DECIMAL128:
      return "decimal128";
    case BSON_TYPE_UNDEFINED:
      return "undefined";
    case BSON_TYPE_MAXKEY:
      return "maxKey";
    case BSON_TYPE_MINKEY:
      return "minKey";
    case BSON_TYPE_DBPOINTER:
      return "dbPointer";
    default:
      return "unknown";
  }
}

namespace {

void append_key(std::string& out, const bson_iter_t* it) {
  const std::string_view key(bson_iter_key(it), bson_iter_key_len(it));
  json::append_json_string(out,
                           text::is_valid_utf8(key) ? std::string(key) : text::to_valid_utf8(key));
}

// Repaired keys and values are written in the order BSON holds them, with commas only between
// entries. A value that cannot be entered gives "[]" or "{}".
void append_children_json(std::string& out, const bson_iter_t* parent, bool array) {
  bson_iter_t child;
  out.push_back(array ? '[' : '{');
  if (bson_iter_recurse(parent, &child)) {
    bool first = true;
    while (bson_iter_next(&child)) {
      if (!first) out.push_back(',');
      first = false;
      if (!array) {
        append_key(out, &child);
        out.push_back(':');
      }
      append_value_json(out, &child);
    }
  }
  out.push_back(array ? ']' : '}');
}

}  // namespace

// Writes text straight into out for the common types, using the same shapes value_to_json gives.
// Every other type falls through to the tree dump at the end.
void append_value_json(std::string& out, const bson_iter_t* it) {
  char buf[64];
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOUBLE: {
      const double d = bson_iter_double(it);
      if (!std::isfinite(d)) {
        out += std::isnan(d) ? R"({"$numberDouble":"NaN"})"
                             : (d > 0 ? R"({"$numberDouble":"Infinity"})"
                                      : R"({"$numberDouble":"-Infinity"})");
        return;
      }
      // nlohmann's own shortest form ("3.0", "1e+20"), as the JSON values are written.
      char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
      out.append(buf, end);
      return;
    }
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      json::append_json_string(out, lossless_or_valid(s, len));
      return;
    }
    case BSON_TYPE_DOCUMENT:
      return append_children_json(out, it, false);
    case BSON_TYPE_ARRAY:
      return append_children_json(out, it, true);
    case BSON_TYPE_BOOL:
      out += bson_iter_bool(it) ? "true" : "false";
      return;
    case BSON_TYPE_NULL:
      out += "null";
      return;
    case BSON_TYPE_INT32: {
      auto r = std::to_chars(buf, buf + sizeof buf, bson_iter_int32(it));
      out.append(buf, r.ptr);
      return;
    }
    case BSON_TYPE_INT64: {
      auto r = std::to_chars(buf, buf + sizeof buf, bson_iter_int64(it));
      out.append(buf, r.ptr);
      return;
    }
    case BSON_TYPE_DATE_TIME: {
      const int64_t ms = bson_iter_date_time(it);
      // Dates outside the relaxed range break out to the fallback, which writes the canonical
      // $numberLong form.
      if (ms < 0 || ms > kLastDate) break;
      out += R"({"$date":")";
      out += date_text(ms);
      out += "\"}";
      return;
    }
    case BSON_TYPE_OID: {
      char hex[25];
      bson_oid_to_string(bson_iter_oid(it), hex);
      out += R"({"$oid":")";
      out.append(hex, 24);
      out += "\"}";
      return;
    }
    default:
      break;
  }
  // The fallback for the rarer types and out-of-range dates. Invalid UTF-8 is replaced while
  // dumping.
  out += value_to_json(it).dump(-1, ' ', false, Json::error_handler_t::replace);
}

size_t DocumentRows::column_of(std::string_view key) {
  // The raw key is looked up first. Failing that, its repaired form is looked up, so a key with
  // invalid UTF-8 that repairs to an existing name shares that column.
  auto found = index_.find(key);
  if (found != index_.end()) return found->second;
  std::string name = lossless_or_valid(key.data(), static_cast<uint32_t>(key.size()));
  found = index_.find(name);
  if (found != index_.end()) return found->second;
  const size_t column = columns_.size();
  index_.emplace(name, column);
  columns_.push_back(ResultColumn{std::move(name), "json", true});
  // A column that first appears after some rows exist makes those earlier rows short, so finish()
  // must pad them. Example: {a} then {a,b} puts b in column 1, and row 1 is later padded with
  // null.
  if (!rows_.empty()) ragged_ = true;
  return column;
}

void DocumentRows::add(const bson_t* doc) {
  // slots_ and present_ are members reused across documents. They are resized to the current
  // column count and present is cleared for each document.
  auto& value = slots_;
  auto& present = present_;
  value.resize(columns_.size());
  present.assign(columns_.size(), 0);
  bson_iter_t it;
  if (bson_iter_init(&it, doc)) {
    while (bson_iter_next(&it)) {
      const size_t c = column_of(std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)));
      // A key new in this document gets a column index past the buffers, so they grow to hold it.
      if (c >= value.size()) {
        value.resize(c + 1);
        present.resize(c + 1);
      }
      // A name met twice keeps its place and takes the later value, as a JSON object does.
      value[c].it = it;
      present[c] = 1;
    }
  }
  // Every column known so far gets one cell, in column order. Absent keys become null, so this
  // row's length equals the column count at this point.
  for (size_t c = 0; c < value.size(); ++c) {
    if (!present[c]) {
      rows_.null();
      continue;
    }
    // text_ is reused as a scratch buffer for each cell's JSON text.
    text_.clear();
    append_value_json(text_, &value[c].it);
    rows_.text(CellValue::Kind::Json, text_);
  }
  rows_.end_row();
}

void DocumentRows::finish(QueryResult& result) {
  // Only rows written before a later column appeared are short, and ragged_ records whether any
  // were.
  if (ragged_) rows_.pad_rows(columns_.size());
  // Columns and rows are moved out, so finish is the last call on this object.
  result.columns = std::move(columns_);
  result.rows = ResultRows(std::move(rows_));
}

DocumentTable documents_to_table(const std::vector<Json>& documents) {
  DocumentTable t;
  std::unordered_map<std::string, size_t> index;
  t.rows.reserve(documents.size());
  for (const auto& doc : documents) {
    // Each row starts as wide as the columns seen so far. A document that is not an object leaves
    // its row all null.
    std::vector<CellValue> row(t.columns.size(), CellValue::null());
    if (doc.is_object()) {
      for (const auto& [name, value] : doc.items()) {
        // New names get the next column and widen this row. Example: [{"a":1},{"b":2}] gives
        // columns a and b, with rows [1,null] and [null,2] after the final padding.
        auto [it, fresh] = index.try_emplace(name, t.columns.size());
        if (fresh) {
          t.columns.push_back(ResultColumn{name, "json", true});
          row.push_back(CellValue::null());
        }
        row[it->second] = CellValue::json(value);
      }
    }
    t.rows.push_back(std::move(row));
  }
  // Rows made before later columns appeared are padded with null to the full width.
  for (auto& row : t.rows) row.resize(t.columns.size(), CellValue::null());
  return t;
}

}  // namespace quorvane::connectors::mongodb
