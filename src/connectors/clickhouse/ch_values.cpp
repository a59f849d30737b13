#include "connectors/clickhouse/ch_values.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace quorvane::connectors::clickhouse {

namespace {

std::optional<int64_t> read_int64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

std::optional<double> read_double(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (ieq(body, "inf") || ieq(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  if (ieq(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return negative ? -v : v;
}

bool all_digits(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A compound value or a number, as the Json cell of its own text.
CellValue compound_cell(const ChValue& v) {
  if (auto cell = CellValue::json_text(v.text)) return std::move(*cell);
  return CellValue::text(v.text);
}

}  // namespace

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
  if (v.kind == ChValue::Kind::Null) return {};
  return raw_string_form(v);
}

CellValue generic_value_to_cell(const ChValue& v) {
  switch (v.kind) {
    case ChValue::Kind::Null:
      return CellValue::null();
    case ChValue::Kind::Bool:
      return CellValue::boolean(v.boolean);
    case ChValue::Kind::String:
      return CellValue::text(v.text);
    case ChValue::Kind::Compound:
      return compound_cell(v);
    case ChValue::Kind::Number:
      break;
  }
  if (auto i = read_int64(v.text)) return CellValue::integer(*i);
  if (all_digits(v.text)) return CellValue::decimal(v.text);
  if (auto d = read_double(v.text)) return CellValue::floating(*d);
  return CellValue::text(v.text);
}

CellValue ch_value_to_cell(const ChValue& v, std::string_view type) {
  if (v.kind == ChValue::Kind::Null) return CellValue::null();
  if (is_nullable_type(type)) type = type.substr(9, type.size() - 10);
  static constexpr std::string_view kIntegers[] = {"Int8",   "Int16",  "Int32",   "Int64",
                                                   "Int128", "Int256", "UInt8",   "UInt16",
                                                   "UInt32", "UInt64", "UInt128", "UInt256"};
  for (std::string_view t : kIntegers) {
    if (type != t) continue;
    auto s = json_number_str(v);
    if (s)
      if (auto i = read_int64(*s)) return CellValue::integer(*i);
    return CellValue::text(raw_string_form(v));
  }
  if (type == "Float32" || type == "Float64") {
    auto s = json_number_str(v);
    if (s)
      if (auto d = read_double(*s)) return CellValue::floating(*d);
    return CellValue::text(raw_string_form(v));
  }
  if (type == "Bool") {
    if (v.kind == ChValue::Kind::Bool) return CellValue::boolean(v.boolean);
    if (v.kind == ChValue::Kind::Number && all_digits(v.text) && v.text.front() != '-')
      return CellValue::boolean(v.text.find_first_not_of('0') != std::string::npos);
    return generic_value_to_cell(v);
  }
  if (type.size() >= 7 && type.starts_with("Decimal")) {
    if (auto s = json_number_str(v)) return CellValue::decimal(std::move(*s));
    return CellValue::text(raw_string_form(v));
  }
  if (type == "String" || type.starts_with("FixedString") || type.starts_with("Date"))
    return CellValue::text(raw_string_form(v));
  if (type.starts_with("Array")) {
    switch (v.kind) {
      case ChValue::Kind::String:
        return CellValue::json(Json(v.text));
      case ChValue::Kind::Bool:
        return CellValue::json(Json(v.boolean));
      default:
        return compound_cell(v);
    }
  }
  return generic_value_to_cell(v);
}

}  // namespace quorvane::connectors::clickhouse
