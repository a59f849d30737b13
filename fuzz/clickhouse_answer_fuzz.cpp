// libFuzzer target of the reader of ClickHouse answers (JSONCompact bodies, "Ok.", exceptions
// after partial rows, other formats). The first byte picks how rows are read (values or cells,
// and the row cap); the rest is the body. Properties:
// - a body it reads as JSONCompact holds, where nlohmann's parser reads the same body, the
//   same strings and numbers: every column name and type, every value of every row (a number
//   by its own lexeme, an array or object by its compact text) and the row count;
// - and the other way: a body nlohmann reads as a JSONCompact answer (an object with "meta",
//   its columns' names and types, "data" of rows and an unsigned "rows", each once, no
//   "exception") is read as one, as values and as cells alike; one with an "exception" is an
//   error;
// - the cells of the rows, as the grid receives them in a result's answer, are the values
//   nlohmann read, by their column's type: a Float column's number is the same double to the
//   last bit, an integer column's the same integer, a text the same text;
// - the outcome is the same whether the body arrives at once or in pieces split anywhere;
// - the rows kept as cells never exceed the cap, and the rows past it are counted.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "connectors/clickhouse/response.h"
#include "fuzz_support.h"
#include "json/json_out.h"

namespace {

namespace ch = quorvane::connectors::clickhouse;
using ch::JsonCompactResponse;
using ch::ResponseReader;
using ch::RowReading;
using quorvane::connectors::QueryResult;
using quorvane::connectors::ResultRows;
using quorvane::fuzz::fail;
using Oracle = nlohmann::json;

std::string describe(const quorvane::connectors::ConnectorResult<ch::HttpOutcome>& outcome) {
  if (!outcome)
    return fmt::format("error {}: {}", static_cast<int>(outcome.error().kind()),
                       outcome.error().text());
  std::string out = fmt::format("unshown {}", outcome->unshown);
  if (!outcome->response) return out;
  const auto& r = *outcome->response;
  for (const auto& m : r.meta) out += fmt::format("|meta {} {}", m.name, m.type);
  for (const auto& row : r.data) {
    out += "|row";
    for (const auto& v : row)
      out += fmt::format(" {}:{}:{}", static_cast<int>(v.kind), v.boolean, v.text);
  }
  quorvane::json::JsonOut cells;
  r.cells.write_json(cells);
  return out + fmt::format("|cells {}|over {}|rows {}", cells.take(), r.rows_over_cap, r.rows);
}

// A value as the reader kept it against the same value as nlohmann read it.
bool same_value(const ch::ChValue& ours, const Oracle& theirs) {
  using K = ch::ChValue::Kind;
  switch (ours.kind) {
    case K::Null:
      return theirs.is_null();
    case K::Bool:
      return theirs.is_boolean() && theirs.get<bool>() == ours.boolean;
    case K::String:
      return theirs.is_string() && theirs.get_ref<const std::string&>() == ours.text;
    case K::Number:
    case K::Compound: {
      const Oracle again = Oracle::parse(ours.text, nullptr, false);
      return !again.is_discarded() && again == theirs &&
             (ours.kind == K::Number) == theirs.is_number();
    }
  }
  return false;
}

// nlohmann's reading of a body, with what only its parse events show: a key of the root or a
// column's "name" or "type" given twice (nlohmann keeps the last, the reader refuses the body),
// whether "meta" came before "data" (only then are rows read as cells), and the nesting.
struct Reference {
  Oracle doc;
  bool twice = false;
  bool meta_first = false;
  size_t depth = 0;
};

Reference reference(std::string_view body) {
  struct Frame {
    std::string path;  // "" for the root, "meta", "meta/#" for a column, …
    bool object = false;
    std::set<std::string> keys;
    std::string key;
  };
  Reference ref;
  std::vector<Frame> frames;
  bool seen_meta = false, seen_data = false;
  auto cb = [&](int, nlohmann::detail::parse_event_t event, Oracle& parsed) {
    using E = nlohmann::detail::parse_event_t;
    if (event == E::object_start || event == E::array_start) {
      std::string path;
      if (!frames.empty())
        path = (frames.size() == 1 ? "" : frames.back().path + "/") +
               (frames.back().object ? frames.back().key : "#");
      frames.push_back({path, event == E::object_start, {}, {}});
      ref.depth = std::max(ref.depth, frames.size());
    } else if (event == E::object_end || event == E::array_end) {
      frames.pop_back();
    } else if (event == E::key && !frames.empty()) {
      Frame& f = frames.back();
      f.key = parsed.get<std::string>();
      const bool watched = frames.size() == 1
                               ? (f.key == "meta" || f.key == "data" || f.key == "rows")
                               : f.path == "meta/#" && (f.key == "name" || f.key == "type");
      if (watched && !f.keys.insert(f.key).second) ref.twice = true;
      if (frames.size() == 1 && f.key == "meta" && !seen_data) seen_meta = true;
      if (frames.size() == 1 && f.key == "data") {
        seen_data = true;
        ref.meta_first = seen_meta;
      }
    }
    return true;
  };
  ref.doc = Oracle::parse(body, cb, false);
  return ref;
}

// Whether nlohmann reads the body as a JSONCompact answer.
bool is_jsoncompact(const Reference& ref) {
  const Oracle& doc = ref.doc;
  if (ref.twice || !doc.is_object() || doc.contains("exception")) return false;
  const auto meta = doc.find("meta");
  const auto data = doc.find("data");
  const auto rows = doc.find("rows");
  if (meta == doc.end() || !meta->is_array() || data == doc.end() || !data->is_array() ||
      rows == doc.end() || !rows->is_number_unsigned())
    return false;
  for (const Oracle& m : *meta)
    if (!m.is_object() || !m.contains("name") || !m["name"].is_string() || !m.contains("type") ||
        !m["type"].is_string())
      return false;
  for (const Oracle& row : *data)
    if (!row.is_array()) return false;
  return true;
}

// The columns and the row count of an answer, against nlohmann's reading of it.
void check_header(std::string_view body, const JsonCompactResponse& r, const Oracle& doc) {
  const auto meta = doc.find("meta");
  const auto rows = doc.find("rows");
  if (meta == doc.end() || !meta->is_array() || meta->size() != r.meta.size())
    fail("columns other than nlohmann reads", body);
  for (size_t i = 0; i < r.meta.size(); ++i) {
    const Oracle& m = (*meta)[i];
    if (!m.is_object() || !m.contains("name") || !m.contains("type") ||
        m["name"] != r.meta[i].name || m["type"] != r.meta[i].type)
      fail("a column name or type other than nlohmann reads", body);
  }
  if (rows == doc.end() || !rows->is_number_unsigned() || rows->get<uint64_t>() != r.rows)
    fail("a row count other than nlohmann reads", body);
}

// The strings and numbers of a body read as values, against nlohmann's reading of it.
void check_values(std::string_view body, const JsonCompactResponse& r, const Oracle& doc) {
  check_header(body, r, doc);
  const auto data = doc.find("data");
  if (data == doc.end() || !data->is_array() || data->size() != r.data.size())
    fail("rows other than nlohmann reads", body);
  for (size_t i = 0; i < r.data.size(); ++i) {
    const Oracle& row = (*data)[i];
    if (!row.is_array() || row.size() != r.data[i].size())
      fail("a row other than nlohmann reads", body);
    for (size_t k = 0; k < row.size(); ++k)
      if (!same_value(r.data[i][k], row[k])) fail("a value other than nlohmann reads", body);
  }
}

// ---- The cells, by their column's type -------------------------------------------------------

enum class Column { Integer, Float, PlainFloat, Bool, Decimal, Text, Array, Other };

Column column_of(std::string_view type) {
  const bool nullable = type.starts_with("Nullable(") && type.ends_with(")") && type.size() > 9;
  if (nullable) type = type.substr(9, type.size() - 10);
  if (type == "Float32" || type == "Float64") return nullable ? Column::Float : Column::PlainFloat;
  const std::string_view unsigned_ = type.starts_with("U") ? type.substr(1) : type;
  for (std::string_view bits : {"8", "16", "32", "64", "128", "256"})
    if (unsigned_.starts_with("Int") && unsigned_.substr(3) == bits) return Column::Integer;
  if (type == "Bool") return Column::Bool;
  if (type.starts_with("Decimal") && type.size() >= 7) return Column::Decimal;
  if (type == "String" || type.starts_with("FixedString") || type.starts_with("Date"))
    return Column::Text;
  if (type.starts_with("Array")) return Column::Array;
  return Column::Other;
}

// The digits of an integer's text (one "+" or "-", then digits; the "+" and leading zeros
// dropped, "-0" as "0"), or none.
std::optional<std::string> integer_text(std::string_view s) {
  bool negative = false;
  if (s.starts_with('+')) {
    s.remove_prefix(1);
  } else if (s.starts_with('-')) {
    negative = true;
    s.remove_prefix(1);
  }
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  s.remove_prefix(std::min(s.find_first_not_of('0'), s.size() - 1));
  return (negative && s != "0" ? "-" : "") + std::string(s);
}

bool fits_int64(const std::string& digits) {
  const std::string_view magnitude = std::string_view(digits).substr(digits.starts_with('-'));
  const std::string_view bound =
      digits.starts_with('-') ? "9223372036854775808" : "9223372036854775807";
  return magnitude.size() < bound.size() ||
         (magnitude.size() == bound.size() && magnitude <= bound);
}

// One optional sign, then digits with an optional fraction, then an optional exponent.
bool decimal_text(std::string_view s) {
  size_t i = 0, digits = 0;
  auto run = [&] {
    size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++n;
    return n;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  digits += run();
  if (i < s.size() && s[i] == '.') {
    ++i;
    digits += run();
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (run() == 0) return false;
  }
  return i == s.size();
}

// What a Float column makes of a text: the double of a decimal number, or of inf, infinity or
// nan in any case with one optional sign; none for any other text, and for a number beyond a
// double's range either way (which ClickHouse never writes), where `either` is set.
std::optional<double> float_text(const std::string& s, bool& either) {
  either = false;
  std::string body = s.substr(!s.empty() && (s[0] == '+' || s[0] == '-'));
  for (char& c : body) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool word = body == "inf" || body == "infinity" || body == "nan";
  if (!word && !decimal_text(s)) return std::nullopt;
  errno = 0;
  const double d = std::strtod(s.c_str(), nullptr);
  either = errno == ERANGE;
  return d;
}

// A Float cell holding `d`, to the last bit (but the sign of a zero, which nlohmann reads as
// the integer 0): NaN and the infinities are written as null.
bool float_cell(const Oracle& cell, double d) {
  if (cell.value("t", "") != "Float" || !cell.contains("v")) return false;
  const Oracle& v = cell["v"];
  if (!std::isfinite(d)) return v.is_null();
  return v.is_number() && v.get<double>() == d;
}

bool text_cell(const Oracle& cell, std::string_view kind, std::string_view text) {
  return cell.value("t", "") == kind && cell.contains("v") && cell["v"].is_string() &&
         cell["v"].get_ref<const std::string&>() == text;
}

bool int_cell(const Oracle& cell, const std::string& digits) {
  if (cell.value("t", "") != "Int" || !cell.contains("v")) return false;
  const Oracle& v = cell["v"];
  if (v.is_string()) return integer_text(v.get_ref<const std::string&>()) == digits;
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>()) == digits;
  return v.is_number_integer() && std::to_string(v.get<int64_t>()) == digits;
}

// Whether `cell` is what the grid must show for the value `v` of a column of type `type`:
// `text` is the value's lexeme for a number (held to nlohmann's reading of it beforehand), its
// text for a string.
bool expected_cell(const Oracle& cell, const Oracle& v, const std::string& text, Column column) {
  if (v.is_null())
    return column == Column::PlainFloat ? float_cell(cell, std::numeric_limits<double>::quiet_NaN())
                                        : cell == Oracle{{"t", "Null"}};
  const bool textual = v.is_number() || v.is_string();
  bool either = false;
  switch (column) {
    case Column::Integer:
      if (!textual) break;
      if (auto digits = integer_text(text)) return int_cell(cell, *digits);
      return text_cell(cell, "Text", text);
    case Column::Float:
    case Column::PlainFloat:
      if (!textual) break;
      if (auto d = float_text(text, either))
        return float_cell(cell, *d) || (either && text_cell(cell, "Text", text));
      return text_cell(cell, "Text", text);
    case Column::Bool:
      if (v.is_boolean()) return cell == Oracle{{"t", "Bool"}, {"v", v}};
      return true;  // a number as a boolean is the server's, not checked here
    case Column::Decimal:
      if (textual) return text_cell(cell, "Decimal", text);
      break;
    case Column::Text:
      if (textual) return text_cell(cell, "Text", text);
      break;
    case Column::Array:
      return cell == Oracle{{"t", "Json"}, {"v", v}};
    case Column::Other:
      if (v.is_string()) return text_cell(cell, "Text", text);
      if (v.is_boolean()) return cell == Oracle{{"t", "Bool"}, {"v", v}};
      if (!v.is_number()) return cell == Oracle{{"t", "Json"}, {"v", v}};
      if (auto digits = integer_text(text)) {
        if (fits_int64(*digits)) return int_cell(cell, *digits);
        if (!text.starts_with('-')) return text_cell(cell, "Decimal", text);
      }
      if (auto d = float_text(text, either))
        return float_cell(cell, *d) || (either && text_cell(cell, "Text", text));
      return text_cell(cell, "Text", text);
  }
  // A value of another kind than its column's (true, an array): its JSON text.
  const Oracle& t = cell.value("v", Oracle());
  return cell.value("t", "") == "Text" && t.is_string() &&
         Oracle::parse(t.get<std::string>(), nullptr, false) == v;
}

// The rows read as cells, written as a result's answer writes them for the grid, against the
// values nlohmann read.
void check_cells(std::string_view body, JsonCompactResponse& r, const JsonCompactResponse& values,
                 const Oracle& doc, uint32_t cap) {
  check_header(body, r, doc);
  const auto found = doc.find("data");
  if (found == doc.end() || !found->is_array()) fail("rows nlohmann does not read", body);
  const Oracle& data = *found;
  const uint64_t kept = cap == 0 ? data.size() : std::min<uint64_t>(cap, data.size());
  if (r.cells.size() != kept || r.rows_over_cap != data.size() - kept || !r.data.empty())
    fail("rows as cells other than nlohmann reads, or past the cap", body);
  std::vector<Column> columns;
  for (const auto& m : r.meta) columns.push_back(column_of(m.type));
  QueryResult result;
  result.rows = ResultRows(std::move(r.cells));
  quorvane::json::JsonOut out;
  write_json(out, result);
  const Oracle answer = Oracle::parse(out.take(), nullptr, false);
  if (answer.is_discarded() || !answer.contains("rows") || answer["rows"].size() != kept)
    fail("a result's answer that is not JSON, or not of its rows", body);
  for (size_t i = 0; i < kept; ++i) {
    const Oracle& row = answer["rows"][i];
    if (row.size() != data[i].size()) fail("a row of cells other than nlohmann reads", body);
    for (size_t k = 0; k < row.size(); ++k)
      if (!expected_cell(row[k], data[i][k], values.data[i][k].text,
                         k < columns.size() ? columns[k] : Column::Text))
        fail(fmt::format("a cell other than its value: {} for {}", row[k].dump(), data[i][k].dump())
                 .c_str(),
             body);
  }
}

void check_against_oracle(std::string_view body, uint32_t cap) {
  // nlohmann's lexer ends its input at a NUL byte, which JSON has nowhere.
  if (body.find('\0') != std::string_view::npos) return;
  const Reference ref = reference(body);
  // Not JSON to nlohmann (invalid UTF-8, which the reader repairs; a number beyond a double),
  // or nested deeper than the reader goes.
  if (ref.doc.is_discarded() || !ref.doc.is_object() || ref.depth > 250) return;
  ResponseReader values(RowReading{false, 0});
  values.feed(body);
  auto as_values = values.finish();
  ResponseReader cells(RowReading{true, cap});
  cells.feed(body);
  auto as_cells = cells.finish();
  if (ref.doc.contains("exception")) {
    if (as_values || as_cells) fail("an answer with an exception that is no error", body);
    return;
  }
  const bool compact = is_jsoncompact(ref);
  for (const auto* outcome : {&as_values, &as_cells})
    if (compact && !(*outcome && (*outcome)->response))
      fail("a JSONCompact answer nlohmann reads is refused", body);
  if (as_values && as_values->response) check_values(body, *as_values->response, ref.doc);
  if (as_cells && as_cells->response) {
    // Rows come as cells only after the columns they belong to.
    if (ref.meta_first && as_values && as_values->response)
      check_cells(body, *as_cells->response, *as_values->response, ref.doc, cap);
    else
      check_values(body, *as_cells->response, ref.doc);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ch::RowReading reading{(data[0] & 1) != 0, static_cast<uint32_t>(data[0] >> 1) % 4};
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  ch::ResponseReader whole(reading);
  whole.feed(body);
  const auto at_once = whole.finish();
  const std::string expected = describe(at_once);

  ch::ResponseReader split(reading);
  for (auto piece : quorvane::fuzz::pieces_of(body, 4096)) split.feed(piece);
  if (describe(split.finish()) != expected) fail("an answer read in pieces differs", body);

  if (at_once && at_once->response) {
    const auto& r = *at_once->response;
    if (reading.max_rows != 0 && reading.cells && r.cells.size() > reading.max_rows)
      fail("more rows kept than the cap", body);
  }
  check_against_oracle(body, reading.max_rows);
  return 0;
}
