/*
 * Turns the text form of server values into result cells. A column's type name comes from the
 * fixed OID table or from elsewhere, and cell_rule_for maps that name to a rule. pack_pg_text
 * writes the common kinds straight into packed rows. Anything it cannot take goes through
 * pg_text_to_cell, which builds a CellValue; a value that cannot be read under its rule becomes a
 * placeholder naming the type. Dates and times are parsed in the ISO DateStyle layout and
 * rewritten in a fixed form, with timestamptz shifted to UTC.
 */
#include "connectors/postgres/postgres_values.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "json/json_out.h"
#include "text/ascii.h"
#include "text/civil_date.h"
#include "text/hex.h"
#include "text/unicode_text.h"

namespace quorvane::connectors::postgres {

namespace {

struct BuiltinType {
  PgOid oid;
  std::string_view name;
};

// The fixed built-in types and their arrays (pg_type.dat); other OIDs are catalogue lookups.
constexpr BuiltinType kBuiltins[] = {
    {16, "BOOL"},          {17, "BYTEA"},         {18, "\"CHAR\""},      {19, "NAME"},
    {20, "INT8"},          {21, "INT2"},          {23, "INT4"},          {25, "TEXT"},
    {26, "OID"},           {114, "JSON"},         {600, "POINT"},        {601, "LSEG"},
    {602, "PATH"},         {603, "BOX"},          {604, "POLYGON"},      {628, "LINE"},
    {650, "CIDR"},         {700, "FLOAT4"},       {701, "FLOAT8"},       {705, "UNKNOWN"},
    {718, "CIRCLE"},       {774, "MACADDR8"},     {829, "MACADDR"},      {869, "INET"},
    {1042, "CHAR"},        {1043, "VARCHAR"},     {1082, "DATE"},        {1083, "TIME"},
    {1114, "TIMESTAMP"},   {1184, "TIMESTAMPTZ"}, {1186, "INTERVAL"},    {1266, "TIMETZ"},
    {1560, "BIT"},         {1562, "VARBIT"},      {1700, "NUMERIC"},     {2249, "RECORD"},
    {2950, "UUID"},        {3802, "JSONB"},       {3904, "INT4RANGE"},   {3906, "NUMRANGE"},
    {3908, "TSRANGE"},     {3910, "TSTZRANGE"},   {3912, "DATERANGE"},   {3926, "INT8RANGE"},
    {4072, "JSONPATH"},    {790, "MONEY"},        {2278, "VOID"},        {1000, "BOOL[]"},
    {1001, "BYTEA[]"},     {1002, "\"CHAR\"[]"},  {1003, "NAME[]"},      {1016, "INT8[]"},
    {1005, "INT2[]"},      {1007, "INT4[]"},      {1009, "TEXT[]"},      {1028, "OID[]"},
    {199, "JSON[]"},       {1017, "POINT[]"},     {1018, "LSEG[]"},      {1019, "PATH[]"},
    {1020, "BOX[]"},       {1027, "POLYGON[]"},   {629, "LINE[]"},       {651, "CIDR[]"},
    {1021, "FLOAT4[]"},    {1022, "FLOAT8[]"},    {719, "CIRCLE[]"},     {775, "MACADDR8[]"},
    {1040, "MACADDR[]"},   {1041, "INET[]"},      {1014, "CHAR[]"},      {1015, "VARCHAR[]"},
    {1182, "DATE[]"},      {1183, "TIME[]"},      {1115, "TIMESTAMP[]"}, {1185, "TIMESTAMPTZ[]"},
    {1187, "INTERVAL[]"},  {1270, "TIMETZ[]"},    {1561, "BIT[]"},       {1563, "VARBIT[]"},
    {1231, "NUMERIC[]"},   {2287, "RECORD[]"},    {2951, "UUID[]"},      {3807, "JSONB[]"},
    {3905, "INT4RANGE[]"}, {3907, "NUMRANGE[]"},  {3909, "TSRANGE[]"},   {3911, "TSTZRANGE[]"},
    {3913, "DATERANGE[]"}, {3927, "INT8RANGE[]"}, {4073, "JSONPATH[]"},  {791, "MONEY[]"},
};

// Succeeds only when the whole text is consumed and the value is not negative: "12a" and "-1"
// fail, and an empty text or an overflowing number fails too.
bool parse_uint(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

// Astronomical years count 1 BC as year 0, so BC dates need no gap when days are counted.
struct Date {
  int64_t year = 0;  // astronomical
  int64_t month = 0;
  int64_t day = 0;
};
struct Time {
  int64_t hour = 0, minute = 0, second = 0, micros = 0;
};

// "YYYY-MM-DD" (ISO DateStyle; the year may have more than four digits).
bool parse_date(std::string_view& s, Date& d) {
  // The first dash must come after at least four year digits, and "-MM-DD" must fit after it: for
  // "2024-03-05", dash1 is 4, so the size must be at least 10 and s[7] must be '-'.
  const size_t dash1 = s.find('-');
  if (dash1 == std::string_view::npos || dash1 < 4) return false;
  if (s.size() < dash1 + 6 || s[dash1 + 3] != '-') return false;
  if (!parse_uint(s.substr(0, dash1), d.year) || !parse_uint(s.substr(dash1 + 1, 2), d.month) ||
      !parse_uint(s.substr(dash1 + 4, 2), d.day))
    return false;
  // Only the ranges 1–12 and 1–31 are checked here.
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31) return false;
  // Leaves `s` at whatever follows the day, such as " BC" or " HH:MM:SS", so callers can keep
  // parsing.
  s.remove_prefix(dash1 + 6);
  return true;
}

// "HH:MM:SS[.ffffff]".
bool parse_time(std::string_view& s, Time& t) {
  if (s.size() < 8 || s[2] != ':' || s[5] != ':') return false;
  if (!parse_uint(s.substr(0, 2), t.hour) || !parse_uint(s.substr(3, 2), t.minute) ||
      !parse_uint(s.substr(6, 2), t.second))
    return false;
  s.remove_prefix(8);
  t.micros = 0;
  // Fraction digits past the sixth are read but dropped. Fewer digits are scaled up: ".5" gives 5,
  // then ×10⁵ = 500000 µs. A bare "." fails.
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    int digits = 0;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      if (digits < 6) t.micros = t.micros * 10 + (s[0] - '0');
      ++digits;
      s.remove_prefix(1);
    }
    if (digits == 0) return false;
    for (; digits < 6; ++digits) t.micros *= 10;
  }
  return true;
}

// A trailing " BC" turns the year astronomical: 44 BC is year -43.
bool take_era(std::string_view& s, Date& d) {
  // Any trailing text other than exactly " BC" stays in `s` and makes the result false, so callers
  // reject leftovers through this check.
  if (s == " BC") {
    d.year = 1 - d.year;
    s = {};
  }
  return s.empty();
}

// `v` (≥ 0) in at least `width` digits, zero-padded: the date and time texts of every cell,
// written without a formatting library.
void append_padded(std::string& out, int64_t v, int width) {
  // Digits are collected least significant first, then written in reverse. The do/while writes "0"
  // for v = 0, and 24 places hold any int64 value.
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n < width) buf[n++] = '0';
  while (n > 0) out.push_back(buf[--n]);
}

void append_date(std::string& out, const Date& d) {
  // A sign is written only outside 0–9999: year -43 gives "-0043", 12345 gives "+12345", and year
  // 0 (1 BC) gives "0000".
  if (d.year < 0 || d.year > 9999) out.push_back(d.year < 0 ? '-' : '+');
  append_padded(out, d.year < 0 ? -d.year : d.year, 4);
  out.push_back('-');
  append_padded(out, d.month, 2);
  out.push_back('-');
  append_padded(out, d.day, 2);
}

void append_time(std::string& out, const Time& t) {
  append_padded(out, t.hour, 2);
  out.push_back(':');
  append_padded(out, t.minute, 2);
  out.push_back(':');
  append_padded(out, t.second, 2);
  // Whole seconds carry no fraction. Whole milliseconds take three digits (500000 → ".500"), and
  // anything else takes six (1500 → ".001500").
  if (t.micros == 0) return;
  out.push_back('.');
  if (t.micros % 1000 == 0)
    append_padded(out, t.micros / 1000, 3);
  else
    append_padded(out, t.micros, 6);
}

// Each formatter appends its text to `out` (a buffer the caller reuses) and says whether the
// value could be read.
bool format_date(std::string_view s, std::string& out) {
  Date d;
  // A date alone, optionally followed by " BC", and nothing more.
  if (!parse_date(s, d) || !take_era(s, d)) return false;
  append_date(out, d);
  return true;
}

bool format_time(std::string_view s, std::string& out) {
  Time t;
  // Any text after the seconds (a zone, for example) makes the value unreadable.
  if (!parse_time(s, t) || !s.empty()) return false;
  append_time(out, t);
  return true;
}

bool format_timestamp(std::string_view s, std::string& out) {
  Date d;
  Time t;
  // Date, one space, time, optional " BC". The output keeps the space separator.
  if (!parse_date(s, d) || s.empty() || s[0] != ' ') return false;
  s.remove_prefix(1);
  if (!parse_time(s, t) || !take_era(s, d)) return false;
  append_date(out, d);
  out.push_back(' ');
  append_time(out, t);
  return true;
}

// "YYYY-MM-DD HH:MM:SS[.f]+HH[:MM[:SS]][ BC]" in the session's zone, written in UTC.
bool format_timestamptz(std::string_view s, std::string& out) {
  Date d;
  Time t;
  if (!parse_date(s, d) || s.empty() || s[0] != ' ') return false;
  s.remove_prefix(1);
  // The offset is up to three two-digit parts (hours, minutes, seconds), joined by ':'. The loop
  // stops at the first part without a colon after it: "+05:30" gives 5×3600 + 30×60 = 19800 s.
  if (!parse_time(s, t) || s.empty() || (s[0] != '+' && s[0] != '-')) return false;
  const int sign = s[0] == '-' ? -1 : 1;
  s.remove_prefix(1);
  int64_t offset = 0;
  for (int part = 0; part < 3; ++part) {
    int64_t v = 0;
    if (s.size() < 2 || !parse_uint(s.substr(0, 2), v)) return false;
    offset += v * (part == 0 ? 3600 : part == 1 ? 60 : 1);
    s.remove_prefix(2);
    if (s.empty() || s[0] != ':') break;
    s.remove_prefix(1);
  }
  if (!take_era(s, d)) return false;
  // Subtracting the signed offset turns local seconds into UTC: 10:00 at +05:30 becomes 04:30. The
  // microseconds pass through unchanged, since offsets are whole seconds.
  int64_t secs = text::days_from_civil(d.year, d.month, d.day) * 86400 + t.hour * 3600 +
                 t.minute * 60 + t.second - sign * offset;
  // Floor division, so times before the epoch land on the earlier day: secs = -1 gives days = -((1
  // + 86399) / 86400) = -1 and rest = 86399, which is 23:59:59.
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rest = secs - days * 86400;
  const text::CivilDate civil = text::civil_from_days(days);
  const Date u{civil.year, civil.month, civil.day};
  // `rest` is always in [0, 86400), so the hour is 0–23.
  Time ut{rest / 3600, rest / 60 % 60, rest % 60, t.micros};
  append_date(out, u);
  // Unlike a plain timestamp, the UTC result uses ISO 8601's 'T' separator and an explicit
  // "+00:00".
  out.push_back('T');
  append_time(out, ut);
  out.append("+00:00");
  return true;
}

// A text-valued rule's text appended to `out`; false when the value cannot be read so.
bool format_text_rule(std::string_view s, PgCellRule rule, std::string& out) {
  // Only the date, time and UUID rules are text-valued; every other rule returns false.
  switch (rule) {
    case PgCellRule::Date:
      return format_date(s, out);
    case PgCellRule::Time:
      return format_time(s, out);
    case PgCellRule::Timestamp:
      return format_timestamp(s, out);
    case PgCellRule::TimestampTz:
      return format_timestamptz(s, out);
    case PgCellRule::Uuid:
      // Only the length is checked. Uppercase hex letters are lowered and every other character is
      // copied as it is.
      if (s.size() != 36) return false;
      for (char c : s) out.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
      return true;
    default:
      return false;
  }
}

// Both bytea_output forms: hex ("\x0a1b") and escape ("ab\\\001"), appended to `out`.
bool decode_bytea(std::string_view s, std::string& out) {
  // Hex form: an odd number of digits, or any non-hex character, fails. `out` may then hold
  // partial bytes, so callers give it a cleared or fresh buffer.
  if (s.size() >= 2 && s[0] == '\\' && s[1] == 'x') {
    s.remove_prefix(2);
    if (s.size() % 2 != 0) return false;
    const size_t start = out.size();
    out.resize(start + s.size() / 2);
    char* w = out.data() + start;
    for (size_t i = 0; i < s.size(); i += 2) {
      const int hi = text::hex_digit_value(s[i]), lo = text::hex_digit_value(s[i + 1]);
      if (hi < 0 || lo < 0) return false;
      *w++ = static_cast<char>(hi * 16 + lo);
    }
    return true;
  }
  out.reserve(out.size() + s.size());
  // Escape form: "\\\\" gives one backslash, and "\\" plus three octal digits, the first 0–3,
  // gives one byte ("\\001" → 1, "\\377" → 255). Any other backslash fails.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
    } else if (i + 1 < s.size() && s[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
    } else if (i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
               s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

// Accepts an optional '-', then digits with at most one '.', and at least one digit: "5.", ".5"
// and "-0.25" pass. "NaN", "Infinity", "1e5" and "." fail.
bool is_exact_decimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  bool digits = false, dot = false;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9')
      digits = true;
    else if (s[i] == '.' && !dot)
      dot = true;
    else
      return false;
  }
  return digits;
}

}  // namespace

std::string valid_utf8(std::string_view s) {
  return text::to_valid_utf8(s);
}

// A linear scan of the table; the first match wins. Other OIDs give nullopt, and callers then name
// the type some other way.
std::optional<std::string_view> builtin_type_name(PgOid oid) {
  for (const auto& t : kBuiltins)
    if (t.oid == oid) return t.name;
  return std::nullopt;
}

// Matching is case-blind, so lowercase catalogue names such as "citext" map too. The quoted
// "\"CHAR\"" does not equal "CHAR", and it falls through to Placeholder like every name not listed
// here.
PgCellRule cell_rule_for(std::string_view type_name) {
  const std::string n = text::to_ascii_upper(type_name);
  if (n == "BOOL") return PgCellRule::Bool;
  if (n == "INT2" || n == "INT4" || n == "INT8") return PgCellRule::Int;
  if (n == "FLOAT4") return PgCellRule::Float4;
  if (n == "FLOAT8") return PgCellRule::Float8;
  if (n == "NUMERIC") return PgCellRule::Numeric;
  if (n == "JSON" || n == "JSONB") return PgCellRule::Json;
  if (n == "BYTEA") return PgCellRule::Bytea;
  if (n == "TEXT[]" || n == "VARCHAR[]") return PgCellRule::TextArray;
  if (n == "UUID") return PgCellRule::Uuid;
  if (n == "DATE") return PgCellRule::Date;
  if (n == "TIME") return PgCellRule::Time;
  if (n == "TIMESTAMP") return PgCellRule::Timestamp;
  if (n == "TIMESTAMPTZ") return PgCellRule::TimestampTz;
  if (n == "TEXT" || n == "VARCHAR" || n == "CHAR" || n == "NAME" || n == "UNKNOWN" ||
      n == "CITEXT")
    return PgCellRule::Text;
  return PgCellRule::Placeholder;
}

// The name is uppercased again, so "int4range" yields "<INT4RANGE not supported for display>".
CellValue placeholder_cell(std::string_view type_name) {
  return CellValue::text(
      fmt::format("<{} not supported for display>", text::to_ascii_upper(type_name)));
}

// Reads a one-dimensional text array: `{a,"b c",NULL,"NULL"}` gives "a", "b c", a null, and the
// string "NULL". The result is nullopt on any malformed text, a nested array included; "{}" gives
// an empty list.
std::optional<std::vector<std::optional<std::string>>> parse_text_array(std::string_view s) {
  // Optional dimension decoration of a one-dimensional array: "[0:1]={a,b}".
  if (!s.empty() && s[0] == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != '=')
      return std::nullopt;
    // The bounds in the brackets are skipped without being read; only the "]=" shape is checked.
    s.remove_prefix(close + 2);
  }
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return std::nullopt;
  s = s.substr(1, s.size() - 2);
  std::vector<std::optional<std::string>> out;
  if (s.empty()) return out;
  size_t i = 0;
  while (true) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::string element;
    bool quoted = false;
    if (i < s.size() && s[i] == '"') {
      quoted = true;
      ++i;
      while (true) {
        if (i >= s.size()) return std::nullopt;
        if (s[i] == '\\') {
          if (i + 1 >= s.size()) return std::nullopt;
          element.push_back(s[i + 1]);
          i += 2;
        } else if (s[i] == '"') {
          ++i;
          break;
        } else {
          element.push_back(s[i++]);
        }
      }
      while (i < s.size() && s[i] == ' ') ++i;
    } else {
      while (i < s.size() && s[i] != ',') {
        if (s[i] == '{' || s[i] == '}' || s[i] == '"') return std::nullopt;
        if (s[i] == '\\') {
          if (i + 1 >= s.size()) return std::nullopt;
          element.push_back(s[i + 1]);
          i += 2;
        } else {
          element.push_back(s[i++]);
        }
      }
      while (!element.empty() && element.back() == ' ') element.pop_back();
      // Leading spaces were skipped and trailing ones trimmed. An unquoted element that is then
      // empty, as in "{a,,b}", makes the whole array unreadable.
      if (element.empty()) return std::nullopt;
    }
    if (!quoted && text::to_ascii_upper(element) == "NULL")
      out.emplace_back(std::nullopt);
    else
      out.emplace_back(std::move(element));
    // After each element only the end or a comma may follow. "{a,}" fails on the next pass,
    // because its last element is empty.
    if (i >= s.size()) break;
    if (s[i] != ',') return std::nullopt;
    ++i;
  }
  return out;
}

// Every rule whose value cannot be read breaks out to the placeholder at the end. Text never does,
// since its value is repaired to valid UTF-8 first.
CellValue pg_text_to_cell(std::string_view s, PgCellRule rule, std::string_view upper_name) {
  switch (rule) {
    case PgCellRule::Bool:
      if (s == "t") return CellValue::boolean(true);
      if (s == "f") return CellValue::boolean(false);
      break;
    case PgCellRule::Int: {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && p == s.data() + s.size()) return CellValue::integer(v);
      break;
    }
    case PgCellRule::Float4: {
      float v = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && p == s.data() + s.size()) return CellValue::floating(v);
      if (s == "NaN") return CellValue::floating(std::nan(""));
      break;
    }
    case PgCellRule::Float8: {
      double v = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && p == s.data() + s.size()) return CellValue::floating(v);
      if (s == "NaN") return CellValue::floating(std::nan(""));
      break;
    }
    case PgCellRule::Numeric:
      // The server's text is the exact value (no exponent in NUMERIC output); NaN and the
      // infinities are not decimals.
      if (is_exact_decimal(s)) return CellValue::decimal(std::string(s));
      break;
    case PgCellRule::Json: {
      if (auto cell = CellValue::json_text(s)) return std::move(*cell);
      break;
    }
    case PgCellRule::Bytea: {
      std::string raw;
      if (decode_bytea(s, raw)) return CellValue::bytes(raw);
      break;
    }
    // The array becomes a JSON array of strings. A single NULL element sends the whole value to
    // the placeholder.
    case PgCellRule::TextArray:
      if (auto elements = parse_text_array(s)) {
        Json arr = Json::array();
        bool has_null = false;
        for (auto& e : *elements) {
          if (!e) {
            has_null = true;
            break;
          }
          arr.push_back(valid_utf8(*e));
        }
        if (!has_null) return CellValue::json(std::move(arr));
      }
      break;
    case PgCellRule::Uuid:
    case PgCellRule::Date:
    case PgCellRule::Time:
    case PgCellRule::Timestamp:
    case PgCellRule::TimestampTz: {
      std::string out;
      if (format_text_rule(s, rule, out)) return CellValue::text(std::move(out));
      break;
    }
    case PgCellRule::Text:
      return CellValue::text(valid_utf8(s));
    case PgCellRule::Placeholder:
      break;
  }
  return placeholder_cell(upper_name);
}

// Float4 has no case here and reaches the default. Text with invalid UTF-8 falls through too, so
// pg_text_to_cell repairs it.
void pack_pg_text(PackedRows& rows, std::string_view s, PgCellRule rule,
                  std::string_view upper_name) {
  // Every common kind straight into the rows, through one reused buffer where the text changes;
  // the rest (and every value that cannot be read as its rule says) through its cell.
  thread_local std::string scratch;
  switch (rule) {
    case PgCellRule::Bool:
      if (s == "t" || s == "f") return rows.boolean(s == "t");
      break;
    case PgCellRule::Int: {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && p == s.data() + s.size()) return rows.integer(v);
      break;
    }
    case PgCellRule::Float8: {
      double v = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && p == s.data() + s.size()) return rows.floating(v);
      break;
    }
    case PgCellRule::Text:
      if (text::is_valid_utf8(s)) return rows.text(CellValue::Kind::Text, s);
      break;
    case PgCellRule::Numeric:
      if (is_exact_decimal(s)) return rows.text(CellValue::Kind::Decimal, s);
      break;
    case PgCellRule::Json:
      // The server hands out json and jsonb values only as the valid JSON its input function
      // checked; what may still be wrong is the encoding (a SQL_ASCII database).
      if (text::is_valid_utf8(s)) return rows.text(CellValue::Kind::Json, s);
      break;
    case PgCellRule::Bytea:
      // The buffer is cleared first because decode_bytea and the formatters append to it rather
      // than overwrite it.
      scratch.clear();
      if (decode_bytea(s, scratch)) return rows.text(CellValue::Kind::Bytes, scratch);
      break;
    case PgCellRule::Uuid:
    case PgCellRule::Date:
    case PgCellRule::Time:
    case PgCellRule::Timestamp:
    case PgCellRule::TimestampTz:
      scratch.clear();
      if (format_text_rule(s, rule, scratch)) return rows.text(CellValue::Kind::Text, scratch);
      break;
    default:
      break;
  }
  // This catches every value left over: Float4, text arrays, placeholder types, and anything that
  // failed its fast path.
  rows.add(pg_text_to_cell(s, rule, upper_name));
}

}  // namespace quorvane::connectors::postgres
