/*
 * Turns ClickHouse JSON answer values into result cells and quotes literals for generated SQL. A
 * column's type is reduced once to a ChTypeClass. One template, convert, then chooses each value's
 * cell from its JSON kind, text and that class. Two sinks receive the choice: CellSink builds a
 * single CellValue for catalogue reads, and PackSink appends straight into PackedRows for query
 * results, so both paths give the same cells.
 */
#include "connectors/clickhouse/ch_values.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "text/ascii.h"

namespace quorvane::connectors::clickhouse {

namespace {

// Drops one leading '+', which from_chars does not accept; a second one ("++5") is refused. The
// whole text must parse: "12x" fails, and so does 9223372036854775808, which lies past int64.
std::optional<int64_t> read_int64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Handles the sign itself so that inf, infinity and nan are accepted in any ASCII case, e.g.
// "-Inf" gives negative infinity. A sign left after the first ("+-1") is refused. A finite value
// is parsed without its sign and then negated.
std::optional<double> read_double(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (text::equals_ascii_lower(body, "inf") || text::equals_ascii_lower(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  if (text::equals_ascii_lower(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return negative ? -v : v;
}

// An integer of any length: an optional "+" or "-", then digits. Its digits with the "-" kept.
std::optional<std::string_view> integer_digits(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  return s;
}

// Unlike integer_digits, a '+' is not taken: "+5" gives false.
bool all_digits(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The text of a value as the JSON shows it, for fallback Text cells; null and booleans have no
// text of their own.
std::string_view raw_form(ChValue::Kind kind, bool boolean, std::string_view text) {
  switch (kind) {
    case ChValue::Kind::Null:
      return "null";
    case ChValue::Kind::Bool:
      return boolean ? "true" : "false";
    default:
      return text;
  }
}

// The one conversion of a value into a cell, handed to `out`: a CellValue for the catalogue's
// few values, or straight into packed rows for a result's many.
template <class Sink>
void convert(ChValue::Kind kind, bool boolean, std::string_view text, ChTypeClass type, Sink& out) {
  using K = ChValue::Kind;
  // Only numbers and strings carry text worth parsing; a Bool or Compound in a numeric column
  // falls back to its raw form.
  const bool textual = kind == K::Number || kind == K::String;
  if (kind == K::Null) {
    // A column that is not Nullable has no NULL: without quoted denormals the server writes
    // NaN and the infinities as null.
    if (type == ChTypeClass::PlainFloat)
      return out.floating(std::numeric_limits<double>::quiet_NaN());
    return out.null();
  }
  switch (type) {
    case ChTypeClass::Integer:
      if (textual) {
        // "42" gives integer 42. "340282366920938463463374607431768211455" in a UInt128 column
        // overflows read_int64 but passes integer_digits, so it becomes an Int cell of its digits.
        if (auto i = read_int64(text)) return out.integer(*i);
        if (auto digits = integer_digits(text)) return out.text(CellValue::Kind::Int, *digits);
      }
      return out.text(CellValue::Kind::Text, raw_form(kind, boolean, text));
    case ChTypeClass::Float:
    case ChTypeClass::PlainFloat:
      if (textual)
        if (auto d = read_double(text)) return out.floating(*d);
      return out.text(CellValue::Kind::Text, raw_form(kind, boolean, text));
    case ChTypeClass::Bool:
      if (kind == K::Bool) return out.boolean(boolean);
      // A Bool column sent as a number: "0" or "000" gives false, while "1" or "10" gives true,
      // decided by any non-zero digit. A negative or non-digit text breaks out to the generic
      // rules below.
      if (kind == K::Number && all_digits(text) && text.front() != '-')
        return out.boolean(text.find_first_not_of('0') != std::string_view::npos);
      break;
    case ChTypeClass::Decimal:
      if (textual) return out.text(CellValue::Kind::Decimal, text);
      return out.text(CellValue::Kind::Text, raw_form(kind, boolean, text));
    case ChTypeClass::Text:
      return out.text(CellValue::Kind::Text, raw_form(kind, boolean, text));
    case ChTypeClass::Array:
      // Inside an Array column a string stays a JSON string and a bool a JSON bool; numbers and
      // compounds are taken as JSON text.
      if (kind == K::String) return out.json(Json(std::string(text)));
      if (kind == K::Bool) return out.json(Json(boolean));
      return out.compound(text);
    case ChTypeClass::Other:
      break;
  }
  // Generic rules by JSON kind, used for Other columns and for Bool columns whose value was
  // neither a boolean nor plain digits.
  switch (kind) {
    case K::Bool:
      return out.boolean(boolean);
    case K::String:
      return out.text(CellValue::Kind::Text, text);
    case K::Compound:
      return out.compound(text);
    default:
      break;
  }
  // Null has already returned at the top. Numbers try int64 first, then an all-digit text past
  // int64 as a Decimal cell, then a double; anything else stays text.
  if (auto i = read_int64(text)) return out.integer(*i);
  if (all_digits(text)) return out.text(CellValue::Kind::Decimal, text);
  if (auto d = read_double(text)) return out.floating(*d);
  out.text(CellValue::Kind::Text, text);
}

// Collects the one cell a convert call produces: it starts as null and each callback overwrites
// it.
struct CellSink {
  CellValue cell = CellValue::null();
  void null() { cell = CellValue::null(); }
  void boolean(bool b) { cell = CellValue::boolean(b); }
  void integer(int64_t v) { cell = CellValue::integer(v); }
  void floating(double v) { cell = CellValue::floating(v); }
  void text(CellValue::Kind kind, std::string_view s) {
    switch (kind) {
      case CellValue::Kind::Decimal:
        cell = CellValue::decimal(std::string(s));
        break;
      case CellValue::Kind::Int:
        cell = CellValue::integer_digits(std::string(s));
        break;
      default:
        cell = CellValue::text(std::string(s));
        break;
    }
  }
  void json(Json v) { cell = CellValue::json(std::move(v)); }
  // A compound value or a number, as the Json cell of its own text.
  void compound(std::string_view s) {
    // Falls back to a Text cell of the same string when json_text does not accept it.
    if (auto c = CellValue::json_text(s))
      cell = std::move(*c);
    else
      cell = CellValue::text(std::string(s));
  }
};

// Holds a reference to rows, so it must not outlive them; each callback appends one cell.
struct PackSink {
  PackedRows& rows;
  void null() { rows.null(); }
  void boolean(bool b) { rows.boolean(b); }
  void integer(int64_t v) { rows.integer(v); }
  void floating(double v) { rows.floating(v); }
  void text(CellValue::Kind kind, std::string_view s) { rows.text(kind, s); }
  void json(Json v) { rows.add(CellValue::json(std::move(v))); }
  // The answer's reader has checked the text and written it as valid UTF-8.
  void compound(std::string_view s) { rows.text(CellValue::Kind::Json, s); }
};

}  // namespace

// Example: it's becomes 'it''s', and a\b becomes 'a\\b'.
std::string quote_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += c;
    out += c;
  }
  out += '\'';
  return out;
}

bool is_nullable_type(std::string_view type) {
  // type_class strips the 9-byte prefix and the last byte only when this holds.
  return type.size() > 9 && type.starts_with("Nullable(") && type.ends_with(")");
}

std::optional<std::string> json_number_str(const ChValue& v) {
  if (v.kind == ChValue::Kind::Number || v.kind == ChValue::Kind::String) return v.text;
  return std::nullopt;
}

std::string raw_string_form(const ChValue& v) {
  switch (v.kind) {
    case ChValue::Kind::Null:
      return "null";
    case ChValue::Kind::Bool:
      return v.boolean ? "true" : "false";
    default:
      return v.text;
  }
}

std::string cell_str(const ChValue& v) {
  // Null gives the empty string here, unlike raw_string_form, which gives "null".
  if (v.kind == ChValue::Kind::Null) return {};
  return raw_string_form(v);
}

CellValue generic_value_to_cell(const ChValue& v) {
  CellSink out;
  convert(v.kind, v.boolean, v.text, ChTypeClass::Other, out);
  return std::move(out.cell);
}

// "Nullable(Float64)" is stripped to Float64 and classes as Float, while a bare "Float64" is
// PlainFloat. Prefix tests match "Decimal(18, 2)", "FixedString(16)", "DateTime64(3)" and
// "Array(UInt8)". A type whose outermost wrapper is not Nullable(…), such as
// LowCardinality(Nullable(String)), is not stripped and ends as Other.
ChTypeClass type_class(std::string_view type) {
  const bool nullable = is_nullable_type(type);
  if (nullable) type = type.substr(9, type.size() - 10);
  static constexpr std::string_view kIntegers[] = {"Int8",   "Int16",  "Int32",   "Int64",
                                                   "Int128", "Int256", "UInt8",   "UInt16",
                                                   "UInt32", "UInt64", "UInt128", "UInt256"};
  for (std::string_view t : kIntegers)
    if (type == t) return ChTypeClass::Integer;
  if (type == "Float32" || type == "Float64")
    return nullable ? ChTypeClass::Float : ChTypeClass::PlainFloat;
  if (type == "Bool") return ChTypeClass::Bool;
  if (type.size() >= 7 && type.starts_with("Decimal")) return ChTypeClass::Decimal;
  if (type == "String" || type.starts_with("FixedString") || type.starts_with("Date"))
    return ChTypeClass::Text;
  if (type.starts_with("Array")) return ChTypeClass::Array;
  return ChTypeClass::Other;
}

CellValue ch_value_to_cell(const ChValue& v, std::string_view type) {
  CellSink out;
  convert(v.kind, v.boolean, v.text, type_class(type), out);
  return std::move(out.cell);
}

// Makes the same choice as ch_value_to_cell, but takes the type class from the caller, who works
// it out once per column.
void pack_cell(PackedRows& rows, ChValue::Kind kind, bool boolean, std::string_view text,
               ChTypeClass type) {
  PackSink out{rows};
  convert(kind, boolean, text, type, out);
}

}  // namespace quorvane::connectors::clickhouse
