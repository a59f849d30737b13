// Column naming, value conversion and page statements, without a server.

#include <gtest/gtest.h>

#include <cstring>

#include "connectors/mysql/mysql_connector.h"
#include "connectors/mysql/mysql_values.h"

namespace quorvane::connectors::mysql {
namespace {

// Builds a zeroed MYSQL_FIELD with only type, flags, display length and charset number set, so the
// cases below differ only in those four members; the defaults are a display length of 11 and
// charset number 63.
MYSQL_FIELD field(enum_field_types type, unsigned flags = 0, unsigned long length = 11,
                  unsigned charset = 63) {
  MYSQL_FIELD f;
  // Zeroing first leaves every member the helper does not set, such as the name pointers and
  // decimals, at zero instead of indeterminate.
  std::memset(&f, 0, sizeof f);
  f.type = type;
  f.flags = flags;
  f.length = length;
  f.charsetnr = charset;
  return f;
}

// A TINY column of display length 1 reads as BOOLEAN whether or not UNSIGNED_FLAG is set, and any
// other length gives TINYINT. BINARY_FLAG alone does not make a string column binary: the charset
// number separates VARCHAR from VARBINARY and CHAR from BINARY.
TEST(MySqlValues, ColumnTypeNames) {
  struct Case {
    const char* name;
    MYSQL_FIELD f;
    const char* expected;
  };
  const Case cases[] = {
      {"tinyint(1)", field(MYSQL_TYPE_TINY, 0, 1), "BOOLEAN"},
      {"unsigned tinyint(1)", field(MYSQL_TYPE_TINY, UNSIGNED_FLAG, 1), "BOOLEAN"},
      {"tinyint(4)", field(MYSQL_TYPE_TINY, 0, 4), "TINYINT"},
      {"tinyint unsigned", field(MYSQL_TYPE_TINY, UNSIGNED_FLAG, 3), "TINYINT UNSIGNED"},
      {"bigint unsigned", field(MYSQL_TYPE_LONGLONG, UNSIGNED_FLAG, 20), "BIGINT UNSIGNED"},
      {"int", field(MYSQL_TYPE_LONG), "INT"},
      {"newdecimal", field(MYSQL_TYPE_NEWDECIMAL), "DECIMAL"},
      {"blob", field(MYSQL_TYPE_BLOB, BINARY_FLAG), "BLOB"},
      {"text", field(MYSQL_TYPE_BLOB, 0, 65535, 45), "TEXT"},
      // A _bin collation sets the BINARY flag on text: still text.
      {"varchar utf8mb4_bin", field(MYSQL_TYPE_VAR_STRING, BINARY_FLAG, 40, 46), "VARCHAR"},
      {"varbinary", field(MYSQL_TYPE_VAR_STRING, BINARY_FLAG, 10, 63), "VARBINARY"},
      {"binary", field(MYSQL_TYPE_STRING, BINARY_FLAG, 4, 63), "BINARY"},
      {"char _bin", field(MYSQL_TYPE_STRING, BINARY_FLAG, 4, 46), "CHAR"},
      {"enum", field(MYSQL_TYPE_STRING, ENUM_FLAG, 4, 45), "ENUM"},
      {"set", field(MYSQL_TYPE_STRING, SET_FLAG, 4, 45), "SET"},
      {"json", field(MYSQL_TYPE_JSON, 0, 0, 45), "JSON"},
      {"geometry", field(MYSQL_TYPE_GEOMETRY, BINARY_FLAG), "GEOMETRY"},
      {"datetime", field(MYSQL_TYPE_DATETIME, BINARY_FLAG), "DATETIME"},
      {"year", field(MYSQL_TYPE_YEAR), "YEAR"},
  };
  // The case name is streamed into the failure message so a failing row can be told apart in the
  // table.
  for (const auto& c : cases) EXPECT_EQ(column_type_name(c.f), c.expected) << c.name;
}

// Chooses the Reading from the type name and measures the value with strlen, so a value holding a
// zero byte cannot be written through this helper. A null pointer stands for SQL NULL and is
// passed with length 0.
CellValue cell(std::string_view type, const char* value) {
  return mysql_value_to_cell(reading_for(type), type, value, value ? std::strlen(value) : 0);
}

// The table fixes the conversions. BOOLEAN keeps values other than 0 and 1 as integers, so "7"
// gives integer 7. BIGINT UNSIGNED stays a signed integer up to 9223372036854775807 and only
// larger values become unsigned_integer. FLOAT is compared against 0.1 rounded to float precision.
// DECIMAL keeps its text, so 33 digits lose nothing.
TEST(MySqlValues, Cells) {
  struct Case {
    const char* type;
    const char* value;
    CellValue expected;
  };
  // TIME and DATETIME fractions go through the same padding as fraction_text below: ".250000"
  // becomes ".250", while ".123400" keeps six digits. TIMESTAMP gains a "T" and a "+00:00" offset.
  // JSON that does not parse falls back to plain text. Binary values are base64, so bytes 01 02
  // give "AQI=". TEXT holding the byte 0xff yields the placeholder.
  const Case cases[] = {
      {"BOOLEAN", "1", CellValue::boolean(true)},
      {"BOOLEAN", "0", CellValue::boolean(false)},
      {"BOOLEAN", "7", CellValue::integer(7)},
      {"BOOLEAN", "-128", CellValue::integer(-128)},
      {"TINYINT", "1", CellValue::integer(1)},
      {"BIGINT UNSIGNED", "18446744073709551615",
       CellValue::unsigned_integer(18446744073709551615u)},
      {"BIGINT UNSIGNED", "9223372036854775807", CellValue::integer(9223372036854775807)},
      {"BIGINT UNSIGNED", "5", CellValue::integer(5)},
      {"YEAR", "2024", CellValue::integer(2024)},
      {"FLOAT", "0.1", CellValue::floating(static_cast<double>(0.1f))},
      {"DOUBLE", "0.1", CellValue::floating(0.1)},
      {"DECIMAL", "12.50", CellValue::decimal("12.50")},
      {"DECIMAL", "-123456789012345678901234567890.123",
       CellValue::decimal("-123456789012345678901234567890.123")},
      {"DATE", "2024-02-29", CellValue::text("2024-02-29")},
      {"DATE", "0000-00-00", CellValue::text("0000-00-00")},
      {"TIME", "10:00:00.250000", CellValue::text("10:00:00.250")},
      {"TIME", "10:00:00.000000", CellValue::text("10:00:00")},
      {"TIME", "-838:59:59", CellValue::text("-838:59:59")},
      {"DATETIME", "2024-01-02 03:04:05.250", CellValue::text("2024-01-02 03:04:05.250")},
      {"DATETIME", "2024-01-02 03:04:05.123400", CellValue::text("2024-01-02 03:04:05.123400")},
      {"DATETIME", "0000-00-00 00:00:00", CellValue::text("0000-00-00 00:00:00")},
      {"TIMESTAMP", "2024-01-02 03:04:05", CellValue::text("2024-01-02T03:04:05+00:00")},
      {"TIMESTAMP", "2024-01-02 03:04:05.500000", CellValue::text("2024-01-02T03:04:05.500+00:00")},
      {"JSON", "{\"a\":1}", *CellValue::json_text("{\"a\":1}")},
      {"JSON", "12345678901234567890123", *CellValue::json_text("12345678901234567890123")},
      {"JSON", "not json", CellValue::text("not json")},
      {"VARBINARY", "\x01\x02", CellValue::bytes_base64("AQI=")},
      {"ENUM", "b", CellValue::text("b")},
      {"SET", "x,y", CellValue::text("x,y")},
      {"VARCHAR", "abc", CellValue::text("abc")},
      {"TEXT", "\xff", CellValue::text("<TEXT not supported for display>")},
      {"GEOMETRY", "abc", CellValue::text("<GEOMETRY not supported for display>")},
      {"INT", nullptr, CellValue::null()},
      {"JSON", nullptr, CellValue::null()},
  };
  for (const auto& c : cases) {
    // A null value is printed as "NULL" because streaming a null char pointer is undefined
    // behaviour.
    EXPECT_EQ(cell(c.type, c.value), c.expected) << c.type << " " << (c.value ? c.value : "NULL");
  }
}

// Called directly with explicit lengths because these values contain zero bytes that strlen would
// cut off. The bytes 00 05 read big-endian give 5. Eight 0xff bytes give 2^64-1, which exceeds the
// int64 range and so comes back as unsigned_integer.
TEST(MySqlValues, BitValuesArriveAsBigEndianBytes) {
  const char five[] = {0x00, 0x05};
  EXPECT_EQ(mysql_value_to_cell(Reading::Bit, "BIT", five, 2), CellValue::integer(5));
  const char all[] = {'\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff'};
  EXPECT_EQ(mysql_value_to_cell(Reading::Bit, "BIT", all, 8),
            CellValue::unsigned_integer(18446744073709551615u));
}

// An all-zero fraction gives an empty string. Any other fraction is padded with zeros to a
// multiple of three digits: 2 digits become 3, 6 stay 6, and 7 become 9.
TEST(MySqlValues, FractionTexts) {
  EXPECT_EQ(fraction_text("000000"), "");
  EXPECT_EQ(fraction_text("25"), ".250");
  EXPECT_EQ(fraction_text("123456"), ".123456");
  EXPECT_EQ(fraction_text("1234567"), ".123456700");
}

// read_count parses "42" but returns nullopt for a count above the int64 range and for an absent
// value. get_text replaces the invalid byte 0xff with U+FFFD, encoded as EF BF BD, and returns
// nullopt for an unknown column name.
TEST(MySqlCatalogue, CountsAndTexts) {
  EXPECT_EQ(read_count(std::string("42")), 42);
  EXPECT_EQ(read_count(std::string("18446744073709551615")), std::nullopt);
  EXPECT_EQ(read_count(std::nullopt), std::nullopt);
  TextTable t;
  t.names = {"a"};
  t.rows = {{std::string("ok\xff")}};
  EXPECT_EQ(get_text(t, 0, "a"), "ok\xEF\xBF\xBD");
  EXPECT_EQ(get_text(t, 0, "b"), std::nullopt);
}

}  // namespace
}  // namespace quorvane::connectors::mysql
