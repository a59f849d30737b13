/*
 * Names result columns from their MYSQL_FIELD metadata and turns values sent by the text protocol
 * into cells. column_type_name builds a name from the field's type, flags, character set and, for
 * string types, the "json" format attribute. reading_for maps that name to a Reading once per
 * column, and the value functions convert each value by its Reading. Every value is checked
 * against its Reading, and one that does not fit takes the text rule. pack_mysql_value writes the
 * common kinds straight into packed rows and hands every other case to mysql_value_to_cell.
 */
#include "connectors/mysql/mysql_values.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "connectors/mysql/mysql_conn.h"

namespace quorvane::connectors::mysql {
namespace {

// The character set number that marks a string or blob column as binary; any other number makes it
// a text type, whatever its BINARY flag says.
constexpr unsigned kBinaryCharset = 63;

// True only when the extended metadata holds a format name equal to "json"; a failed lookup or a
// missing string counts as not JSON.
bool is_json_format(const MYSQL_FIELD& f) {
  MARIADB_CONST_STRING attr{};
  if (mariadb_field_attr(&attr, &f, MARIADB_FIELD_ATTR_FORMAT_NAME) != 0 || attr.str == nullptr) {
    return false;
  }
  return std::string_view(attr.str, attr.length) == "json";
}

const char* sign(const MYSQL_FIELD& f, const char* unsigned_name, const char* signed_name) {
  return (f.flags & UNSIGNED_FLAG) ? unsigned_name : signed_name;
}

const char* blob(const MYSQL_FIELD& f, const char* binary_name, const char* text_name) {
  return f.charsetnr == kBinaryCharset ? binary_name : text_name;
}

}  // namespace

std::string column_type_name(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
      // A TINY column with display length 1 (TINYINT(1)) is named BOOLEAN; any other length keeps
      // its integer name.
      if (f.length == 1) return "BOOLEAN";
      return sign(f, "TINYINT UNSIGNED", "TINYINT");
    case MYSQL_TYPE_SHORT:
      return sign(f, "SMALLINT UNSIGNED", "SMALLINT");
    case MYSQL_TYPE_INT24:
      return sign(f, "MEDIUMINT UNSIGNED", "MEDIUMINT");
    case MYSQL_TYPE_LONG:
      return sign(f, "INT UNSIGNED", "INT");
    case MYSQL_TYPE_LONGLONG:
      return sign(f, "BIGINT UNSIGNED", "BIGINT");
    case MYSQL_TYPE_FLOAT:
      return "FLOAT";
    case MYSQL_TYPE_DOUBLE:
      return "DOUBLE";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return "DECIMAL";
    case MYSQL_TYPE_NULL:
      return "NULL";
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
      return "TIMESTAMP";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return "DATE";
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2:
      return "TIME";
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
      return "DATETIME";
    case MYSQL_TYPE_YEAR:
      return "YEAR";
    case MYSQL_TYPE_BIT:
      return "BIT";
    case MYSQL_TYPE_JSON:
      return "JSON";
    case MYSQL_TYPE_ENUM:
      return "ENUM";
    case MYSQL_TYPE_SET:
      return "SET";
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB: {
      // A text blob with the json format is named JSON before its size is considered; a binary
      // blob never is.
      if (f.charsetnr != kBinaryCharset && is_json_format(f)) return "JSON";
      switch (f.type) {
        case MYSQL_TYPE_TINY_BLOB:
          return blob(f, "TINYBLOB", "TINYTEXT");
        case MYSQL_TYPE_MEDIUM_BLOB:
          return blob(f, "MEDIUMBLOB", "MEDIUMTEXT");
        case MYSQL_TYPE_LONG_BLOB:
          return blob(f, "LONGBLOB", "LONGTEXT");
        default:
          return blob(f, "BLOB", "TEXT");
      }
    }
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
      if (f.charsetnr != kBinaryCharset && is_json_format(f)) return "JSON";
      return blob(f, "VARBINARY", "VARCHAR");
    case MYSQL_TYPE_STRING:
      // The binary character set is tested first, so a binary column flagged ENUM or SET is still
      // named BINARY.
      if (f.charsetnr == kBinaryCharset) return "BINARY";
      if (f.flags & ENUM_FLAG) return "ENUM";
      if (f.flags & SET_FLAG) return "SET";
      return "CHAR";
    case MYSQL_TYPE_GEOMETRY:
      return "GEOMETRY";
    default:
      // An unlisted type is named UNKNOWN, which reading_for reads as Text.
      return "UNKNOWN";
  }
}

// Names not listed here (CHAR, VARCHAR, the TEXT kinds, ENUM, SET, NULL, UNKNOWN) fall through to
// Text, while YEAR is read as an Int.
Reading reading_for(std::string_view t) {
  if (t == "BOOLEAN") return Reading::Bool;
  if (t == "TINYINT" || t == "SMALLINT" || t == "MEDIUMINT" || t == "INT" || t == "BIGINT" ||
      t == "TINYINT UNSIGNED" || t == "SMALLINT UNSIGNED" || t == "MEDIUMINT UNSIGNED" ||
      t == "INT UNSIGNED" || t == "BIGINT UNSIGNED" || t == "YEAR") {
    return Reading::Int;
  }
  if (t == "BIT") return Reading::Bit;
  if (t == "FLOAT") return Reading::Float32;
  if (t == "DOUBLE") return Reading::Float64;
  if (t == "DECIMAL") return Reading::Decimal;
  if (t == "DATE") return Reading::Date;
  if (t == "TIME") return Reading::Time;
  if (t == "DATETIME") return Reading::DateTime;
  if (t == "TIMESTAMP") return Reading::Timestamp;
  if (t == "JSON") return Reading::Json;
  if (t == "BLOB" || t == "TINYBLOB" || t == "MEDIUMBLOB" || t == "LONGBLOB" || t == "BINARY" ||
      t == "VARBINARY") {
    return Reading::Bytes;
  }
  // Spatial values are binary WKB, which the text protocol cannot turn into text.
  if (t == "GEOMETRY") return Reading::Unsupported;
  return Reading::Text;
}

// Digits past the ninth are dropped and short input is padded with zeros: "5" becomes "500000000",
// whose last six are zeros, giving ".500"; "1234567" becomes ".123456700"; "000" becomes "".
std::string fraction_text(std::string_view digits) {
  std::string nine(digits.substr(0, 9));
  nine.resize(9, '0');
  if (nine == "000000000") return {};
  if (nine.compare(3, 6, "000000") == 0) return "." + nine.substr(0, 3);
  if (nine.compare(6, 3, "000") == 0) return "." + nine.substr(0, 6);
  return "." + nine;
}

namespace {

// An empty string counts as not digits, so an empty field fails every check built on this.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

template <class T>
std::optional<T> parse_number(std::string_view s) {
  T v{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Succeeds only when from_chars consumes the whole text; an empty string, a trailing character
  // or a value that overflows T gives nothing.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The number a run of ASCII digits spells (no sign, no space), or nothing.
std::optional<int> digits_value(std::string_view s) {
  return all_digits(s) ? parse_number<int>(s) : std::nullopt;
}

// Beyond the signed range an Int of its own, like every other integer (not a Decimal).
CellValue unsigned_cell(uint64_t u) {
  return CellValue::unsigned_integer(u);
}

std::optional<CellValue> read_int(std::string_view s) {
  // Signed is tried first, so "-5" and anything up to INT64_MAX stays signed;
  // "18446744073709551615" overflows int64_t and becomes unsigned, and anything larger gives
  // nothing.
  if (auto i = parse_number<int64_t>(s)) return CellValue::integer(*i);
  if (auto u = parse_number<uint64_t>(s)) return unsigned_cell(*u);
  return std::nullopt;
}

bool leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// "YYYY-MM-DD" naming a real calendar day (zero dates and zero parts are refused).
bool valid_date(std::string_view s) {
  // Example: "2024-02-30" has month 2 in a leap year, so the maximum is 29 and day 30 is refused;
  // "2024-00-10" fails the month check.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  const auto y = digits_value(s.substr(0, 4));
  const auto m = digits_value(s.substr(5, 2));
  const auto d = digits_value(s.substr(8, 2));
  if (!y || !m || !d) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is range-checked here before it indexes kDays, so the index stays within 0 to 11.
  if (*m < 1 || *m > 12 || *d < 1) return false;
  const int max = kDays[*m - 1] + (*m == 2 && leap(*y) ? 1 : 0);
  return *d <= max;
}

// "HH:MM:SS[.f]" within one day; the normalised text or nothing.
std::optional<std::string> time_of_day(std::string_view s) {
  const auto dot = s.find('.');
  const std::string_view hms = s.substr(0, dot);
  // Without a dot, substr takes the whole string. Hours above 23 are refused, so a longer or
  // negative TIME such as "100:00:00" falls back to the text rule.
  if (hms.size() != 8 || hms[2] != ':' || hms[5] != ':') return std::nullopt;
  const auto h = digits_value(hms.substr(0, 2));
  const auto m = digits_value(hms.substr(3, 2));
  const auto sec = digits_value(hms.substr(6, 2));
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 59) return std::nullopt;
  std::string out(hms);
  if (dot != std::string_view::npos) {
    const std::string_view frac = s.substr(dot + 1);
    // A dot with no digits after it ("12:30:05.") is refused. "12:30:05.0" comes out as
    // "12:30:05".
    if (!all_digits(frac)) return std::nullopt;
    out += fraction_text(frac);
  }
  return out;
}

// "YYYY-MM-DD HH:MM:SS[.f]" with `sep` between date and time, or nothing.
std::optional<std::string> date_time(std::string_view s, char sep) {
  // The input must have a space at index 10, and `sep` replaces it in the output. Example with
  // 'T': "2024-01-02 03:04:05.120000" becomes "2024-01-02T03:04:05.120".
  if (s.size() < 19 || s[10] != ' ' || !valid_date(s.substr(0, 10))) return std::nullopt;
  auto time = time_of_day(s.substr(11));
  if (!time) return std::nullopt;
  std::string out(s.substr(0, 10));
  out.push_back(sep);
  out += *time;
  return out;
}

// Accepts an optional leading '-', then digits, then optionally a dot with digits after it; "5.",
// ".5" and "-" are all refused.
bool decimal_text(std::string_view s) {
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  const auto dot = s.find('.');
  if (!all_digits(s.substr(0, dot))) return false;
  return dot == std::string_view::npos || all_digits(s.substr(dot + 1));
}

// With `readable` false the value is never shown: a GEOMETRY value always becomes "<GEOMETRY not
// supported for display>".
CellValue text_rule(std::string_view type_name, std::string_view value, bool readable) {
  if (readable && valid_utf8(value)) return CellValue::text(std::string(value));
  return CellValue::text(fmt::format("<{} not supported for display>", type_name));
}

}  // namespace

CellValue mysql_value_to_cell(Reading reading, std::string_view type_name, const char* data,
                              unsigned long length) {
  // A null pointer is SQL NULL, which is different from an empty string of length 0.
  if (data == nullptr) return CellValue::null();
  const std::string_view v(data, length);
  switch (reading) {
    case Reading::Bool:
      if (v == "0") return CellValue::boolean(false);
      if (v == "1") return CellValue::boolean(true);
      // TINYINT(1) holds any byte; only 0 and 1 are truth values.
      if (auto c = read_int(v)) return *c;
      break;
    case Reading::Int:
      if (auto c = read_int(v)) return *c;
      break;
    case Reading::Bit: {
      // BIT values arrive as their bytes, most significant first.
      if (v.empty() || v.size() > 8) break;
      uint64_t u = 0;
      for (char c : v) u = (u << 8) | static_cast<unsigned char>(c);
      return unsigned_cell(u);
    }
    case Reading::Float32:
      // The value is parsed at float precision and only then widened to double.
      if (auto f = parse_number<float>(v)) return CellValue::floating(static_cast<double>(*f));
      break;
    case Reading::Float64:
      if (auto d = parse_number<double>(v)) return CellValue::floating(*d);
      break;
    case Reading::Decimal:
      if (decimal_text(v)) return CellValue::decimal(std::string(v));
      break;
    case Reading::Date:
      if (valid_date(v)) return CellValue::text(std::string(v));
      break;
    case Reading::Time:
      if (auto t = time_of_day(v)) return CellValue::text(std::move(*t));
      break;
    case Reading::DateTime:
      if (auto t = date_time(v, ' ')) return CellValue::text(std::move(*t));
      break;
    case Reading::Timestamp:
      // A TIMESTAMP gets the 'T' separator and a "+00:00" suffix; a DATETIME keeps its space and
      // has no offset.
      if (auto t = date_time(v, 'T')) return CellValue::text(std::move(*t) + "+00:00");
      break;
    case Reading::Json: {
      if (auto cell = CellValue::json_text(v)) return std::move(*cell);
      break;
    }
    case Reading::Bytes:
      // Byte columns never fail, whatever their content.
      return CellValue::bytes(v);
    case Reading::Text:
      break;
    case Reading::Unsupported:
      return text_rule(type_name, v, false);
  }
  // Text and every reading whose check failed end here, shown as text if valid UTF-8, otherwise as
  // the placeholder.
  return text_rule(type_name, v, true);
}

void pack_mysql_value(PackedRows& rows, Reading reading, std::string_view type_name,
                      const char* data, unsigned long length) {
  // Writes the packed NULL for SQL NULL and stops.
  if (data == nullptr) return rows.null();
  const std::string_view v(data, length);
  // The bulk kinds straight into the rows; the others through their cell.
  switch (reading) {
    case Reading::Int:
      if (auto i = parse_number<int64_t>(v)) return rows.integer(*i);
      if (auto u = parse_number<uint64_t>(v)) return rows.unsigned_integer(*u);
      break;
    case Reading::Float64:
      if (auto d = parse_number<double>(v)) return rows.floating(*d);
      break;
    case Reading::Decimal:
      if (decimal_text(v)) return rows.text(CellValue::Kind::Decimal, v);
      break;
    case Reading::Date:
      if (valid_date(v)) return rows.text(CellValue::Kind::Text, v);
      break;
    case Reading::Json:
      // The JSON text is checked before its raw text is stored with the Json kind; text that does
      // not pass goes through the cell path.
      if (quorvane::Json::accept(v)) return rows.text(CellValue::Kind::Json, v);
      break;
    case Reading::Bytes:
      return rows.text(CellValue::Kind::Bytes, v);
    case Reading::Text:
      if (valid_utf8(v)) return rows.text(CellValue::Kind::Text, v);
      break;
    default:
      break;
  }
  // Every case not written above gets its cell from mysql_value_to_cell, including the fallback to
  // the text rule.
  rows.add(mysql_value_to_cell(reading, type_name, data, length));
}

}  // namespace quorvane::connectors::mysql
