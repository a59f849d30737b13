// Text-format PostgreSQL values to cells, without a server: the forms the server writes under
// the engine's pinned session (ISO dates, hex bytea, shortest-exact floats).

#include <gtest/gtest.h>

#include "connectors/postgres/postgres_values.h"
#include "text/ascii.h"

namespace quorvane::connectors::postgres {
namespace {

// One table row per case: SCOPED_TRACE prints `name` on failure, and `type` goes raw to
// cell_rule_for but upper-cased as the display name, which is why "mood" shows up as MOOD in the
// placeholder text.
struct Case {
  const char* name;
  const char* type;  // display or catalogue type name
  std::string text;
  // Compared as exact text, so key order, spacing kept inside JSON values and number formatting
  // all have to match.
  std::string expected_json;
};

TEST(PgValues, TextToCell) {
  // The INT8 rows pin the exact-number edge at ±9007199254740991 (2^53−1): past it, and also at
  // −2^53, the digits come back as a string. Values with no cell form, such as NaN, infinity,
  // intervals, enums, bad JSON and arrays that are 2-D or hold escapes or a bare NULL, become Text
  // with "<TYPE not supported for display>". TIMESTAMPTZ values are moved to UTC, e.g. 01:00+02
  // becomes 23:00 on the leap day before, and 00:00 at +00:53:28 becomes 23:06:32. BC years use
  // year 0, so 44 BC becomes -0043.
  const Case cases[] = {
      {"bool", "BOOL", "t", R"({"t":"Bool","v":true})"},
      {"int8_max_as_digits", "INT8", "9223372036854775807",
       R"({"t":"Int","v":"9223372036854775807"})"},
      {"int8_largest_exact_number", "INT8", "9007199254740991",
       R"({"t":"Int","v":9007199254740991})"},
      {"int8_beyond_exact_numbers", "INT8", "9007199254740993",
       R"({"t":"Int","v":"9007199254740993"})"},
      {"int8_lowest_exact_number", "INT8", "-9007199254740991",
       R"({"t":"Int","v":-9007199254740991})"},
      {"int8_below_exact_numbers", "INT8", "-9007199254740992",
       R"({"t":"Int","v":"-9007199254740992"})"},
      {"float4_widened", "FLOAT4", "0.1", R"({"t":"Float","v":0.10000000149011612})"},
      {"float8_inf_is_null", "FLOAT8", "-Infinity", R"({"t":"Float","v":null})"},
      {"numeric_scale_kept", "NUMERIC", "12.340", R"({"t":"Decimal","v":"12.340"})"},
      {"numeric_tiny_exact", "NUMERIC", "0.000000000000000000000000000001",
       R"({"t":"Decimal","v":"0.000000000000000000000000000001"})"},
      {"numeric_nan", "NUMERIC", "NaN",
       R"({"t":"Text","v":"<NUMERIC not supported for display>"})"},
      {"jsonb_server_text", "JSONB", R"({"a": [1, null]})", R"({"t":"Json","v":{"a": [1, null]}})"},
      {"json_number_beyond_double", "JSON", "12345678901234567890123",
       R"({"t":"Json","v":12345678901234567890123})"},
      {"json_fraction_beyond_double", "JSONB", R"({"x": 0.10000000000000000000001})",
       R"({"t":"Json","v":{"x": 0.10000000000000000000001}})"},
      {"json_not_json", "JSON", "{", R"({"t":"Text","v":"<JSON not supported for display>"})"},
      {"bytea_hex", "BYTEA", "\\x00ff41", R"({"t":"Bytes","v":"AP9B"})"},
      {"bytea_escape", "BYTEA", "A\\\\\\001", R"({"t":"Bytes","v":"QVwB"})"},
      {"text_array", "TEXT[]", R"({a,"b c","x\"y",NULL})",
       R"({"t":"Text","v":"<TEXT[] not supported for display>"})"},
      {"text_array_quoted_null", "VARCHAR[]", R"({a,"NULL"})", R"({"t":"Json","v":["a","NULL"]})"},
      {"text_array_empty", "TEXT[]", "{}", R"({"t":"Json","v":[]})"},
      {"text_array_2d", "TEXT[]", "{{a},{b}}",
       R"({"t":"Text","v":"<TEXT[] not supported for display>"})"},
      {"text_array_bounds", "TEXT[]", "[0:1]={a,b}", R"({"t":"Json","v":["a","b"]})"},
      {"uuid", "UUID", "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11",
       R"({"t":"Text","v":"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"})"},
      {"date_bc", "DATE", "0044-03-15 BC", R"({"t":"Text","v":"-0043-03-15"})"},
      {"date_far", "DATE", "10000-01-01", R"({"t":"Text","v":"+10000-01-01"})"},
      {"date_infinity", "DATE", "infinity",
       R"({"t":"Text","v":"<DATE not supported for display>"})"},
      {"time_ms", "TIME", "12:00:00.25", R"({"t":"Text","v":"12:00:00.250"})"},
      {"time_us", "TIME", "12:00:00.123456", R"({"t":"Text","v":"12:00:00.123456"})"},
      {"timestamp", "TIMESTAMP", "2024-03-01 12:00:00",
       R"({"t":"Text","v":"2024-03-01 12:00:00"})"},
      {"timestamptz_offset", "TIMESTAMPTZ", "2024-03-01 17:30:00.5+05:30",
       R"({"t":"Text","v":"2024-03-01T12:00:00.500+00:00"})"},
      {"timestamptz_day_back", "TIMESTAMPTZ", "2024-03-01 01:00:00+02",
       R"({"t":"Text","v":"2024-02-29T23:00:00+00:00"})"},
      {"timestamptz_lmt", "TIMESTAMPTZ", "1850-01-01 00:00:00+00:53:28",
       R"({"t":"Text","v":"1849-12-31T23:06:32+00:00"})"},
      {"char_padding", "CHAR", "ab   ", R"({"t":"Text","v":"ab   "})"},
      {"citext", "citext", "Hi", R"({"t":"Text","v":"Hi"})"},
      {"enum", "mood", "happy", R"({"t":"Text","v":"<MOOD not supported for display>"})"},
      {"interval", "INTERVAL", "1 day",
       R"({"t":"Text","v":"<INTERVAL not supported for display>"})"},
      {"invalid_utf8", "TEXT", "a\xff", "{\"t\":\"Text\",\"v\":\"a\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // cell_rule_for picks how the text is parsed, and the upper-cased name is only used in
    // placeholders.
    const auto cell = pg_text_to_cell(c.text, cell_rule_for(c.type), text::to_ascii_upper(c.type));
    // Going through to_json_text checks the cell's tag and value together in one comparison.
    EXPECT_EQ(json::to_json_text(cell), c.expected_json);
  }
}

// Well-known OIDs: 1042 is blank-padded char, 18 is the one-byte internal "char", and 1009 is the
// text array.
TEST(PgValues, BuiltinTypeNames) {
  EXPECT_EQ(builtin_type_name(1042), "CHAR");
  // The quotes keep the one-byte type apart from CHAR, since both would otherwise have the same
  // display name.
  EXPECT_EQ(builtin_type_name(18), "\"CHAR\"");
  // Array OIDs are named after their element type, with a [] suffix.
  EXPECT_EQ(builtin_type_name(1009), "TEXT[]");
  EXPECT_EQ(builtin_type_name(142), std::nullopt);  // xml: a catalogue name
}

}  // namespace
}  // namespace quorvane::connectors::postgres
