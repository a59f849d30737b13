// The ClickHouse engine without a server: the answer reader, the value mapping (with fixtures
// of types newer than the test server has), quoting, the request URL and the catalogue queries
// for old and new servers; and, against a loopback peer of our own, what goes over the wire.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "connectors/clickhouse/ch_values.h"
#include "connectors/clickhouse/clickhouse_connector.h"
#include "connectors/clickhouse/response.h"
#include "sql/sql_util.h"
#include "support/test_env.h"

namespace quorvane::connectors::clickhouse {
namespace {

using Kind = ConnectorError::Kind;

std::string compact(std::string_view meta_type, std::string_view value) {
  return "{\"meta\":[{\"name\":\"v\",\"type\":\"" + std::string(meta_type) + "\"}],\"data\":[[" +
         std::string(value) + "]],\"rows\":1}";
}

// Each case gives parse_response_body a status and a body. It expects either an error of a given
// kind and text, or success with has_response (a parsed JSONCompact answer) and unshown (content
// that is not shown as a result). Blank or "Ok." bodies give neither. Malformed JSON, a missing
// "rows" key or a repeated "data" key are unshown, not errors. 401 and 403 are Auth, while 302 and
// 500 are Query. A 200 with a "Code:" line after rows, or an "exception" key, is a Query error,
// but "Code: 5 is fine" as the whole body is data.
TEST(ParseResponseBody, StatusAndBodyDecideTheOutcome) {
  struct Case {
    const char* name;
    long status;
    std::string body;
    std::optional<Kind> error;
    std::string error_text;
    bool has_response;
    bool unshown;
  };
  // The rows array is cut off where the exception text follows. The expected text shows the older
  // "Code: N, e.displayText() = " form rewritten as "Code: N. " and ending before ", e.what()".
  const std::string partial =
      "{\"meta\":[{\"name\":\"x\",\"type\":\"UInt8\"}],\"data\":[[0],[0]Code: 395, "
      "e.displayText() = DB::Exception: Value passed to 'throwIf' function is non zero, e.what() "
      "= DB::Exception\n";
  const Case cases[] = {
      {"empty body", 200, "  \n", {}, "", false, false},
      {"ok body", 200, "Ok.\n", {}, "", false, false},
      {"tsv body", 200, "1\n", {}, "", false, true},
      {"jsoncompact", 200, compact("UInt8", "1"), {}, "", true, false},
      {"extra keys ignored",
       200,
       "{\"meta\":[],\"data\":[],\"rows\":0,\"statistics\":{\"elapsed\":0.1}}",
       {},
       "",
       true,
       false},
      {"missing rows", 200, "{\"meta\":[],\"data\":[]}", {}, "", false, true},
      {"duplicate data",
       200,
       "{\"meta\":[],\"data\":[],\"data\":[],\"rows\":0}",
       {},
       "",
       false,
       true},
      {"server error trimmed", 500, "  Code: 62, e.displayText() = DB::Exception: Syntax\n",
       Kind::Query, "Code: 62. DB::Exception: Syntax", false, false},
      {"unauthorised", 401, "Code: 193, wrong password\n", Kind::Auth, "Code: 193, wrong password",
       false, false},
      {"forbidden", 403, "", Kind::Auth, "", false, false},
      {"redirect", 302, "moved", Kind::Query, "moved", false, false},
      {"exception after partial rows", 200, partial, Kind::Query,
       "Code: 395. DB::Exception: Value passed to 'throwIf' function is non zero", false, false},
      {"new exception format after tsv", 200, "0\n0\nCode: 395. DB::Exception: boom. (CODE)\n",
       Kind::Query, "Code: 395. DB::Exception: boom. (CODE)", false, false},
      {"exception key", 200,
       "{\"meta\":[],\"data\":[],\"rows\":0,\"exception\":\"Code: 1. DB::Exception: late\"}",
       Kind::Query, "Code: 1. DB::Exception: late", false, false},
      {"code text inside rows is data", 200, "Code: 5 is fine\n", {}, "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_response_body(c.status, c.body);
    // Error cases check only kind and text; continue skips the success checks, which would read an
    // absent value.
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), *c.error);
      EXPECT_EQ(r.error().text(), c.error_text);
      continue;
    }
    // The streamed display() runs only when the assertion fails, so an unexpected error shows its
    // message.
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->response.has_value(), c.has_response);
    EXPECT_EQ(r->unshown, c.unshown);
  }
}

// Numbers keep their source text instead of being converted. The trailing zero of "12.30", a
// 25-digit decimal and the Int128 minimum all survive. A quoted "7" stays a string. Arrays and
// objects become Compound values holding their exact original text, escapes and exponent included.
TEST(ParseResponseBody, KeepsEveryNumbersOwnDigits) {
  auto r = parse_response_body(
      200,
      "{\"meta\":[{\"name\":\"a\",\"type\":\"x\"}],\"data\":[[12.30, "
      "1234567890123456789012345.123, -170141183460469231731687303715884105728, \"7\", [1,2.50], "
      "{\"k\":1e2,\"s\":\"\\\"q\\\"\"}, true, null]],\"rows\":1}");
  ASSERT_TRUE(r && r->response);
  const auto& row = r->response->data.at(0);
  ASSERT_EQ(row.size(), 8u);
  EXPECT_EQ(row[0], ChValue::number("12.30"));
  EXPECT_EQ(row[1], ChValue::number("1234567890123456789012345.123"));
  EXPECT_EQ(row[2], ChValue::number("-170141183460469231731687303715884105728"));
  EXPECT_EQ(row[3], ChValue::string("7"));
  EXPECT_EQ(row[4].kind, ChValue::Kind::Compound);
  EXPECT_EQ(row[4].text, "[1,2.50]");
  EXPECT_EQ(row[5].text, "{\"k\":1e2,\"s\":\"\\\"q\\\"\"}");
  EXPECT_EQ(row[6].kind, ChValue::Kind::Bool);
  EXPECT_EQ(row[7].kind, ChValue::Kind::Null);
}

// Each value as the server writes it in a one-column JSONCompact answer.
CellValue cell_of(std::string_view type, std::string_view value) {
  // Runs the full reader on a one-column body, then maps the single value with the column's type.
  // On a parse failure the EXPECT reports it, and a text cell "unparsed" is returned so the
  // comparison fails visibly instead of dereferencing an empty optional.
  auto r = parse_response_body(200, compact(type, value));
  EXPECT_TRUE(r && r->response) << value;
  if (!r || !r->response) return CellValue::text("unparsed");
  return ch_value_to_cell(r->response->data.at(0).at(0), type);
}

// The mapping rules, one type per case. Integers fit in a signed 64-bit cell whether written as
// numbers or strings. Past that, as with 9223372036854775808 or the Int128 bounds, integer_digits
// keeps the digits. Non-digit text like "12a" falls back to text. Floats accept quoted "-inf" and
// "Infinity", and other text falls back to text. Bool is true for any non-zero number. Decimals
// keep their digits, and dates, UUIDs, enums and addresses stay text. Arrays, maps and tuples
// become JSON text, LowCardinality maps as its inner type, and Nullable null is null.
TEST(ChValueToCell, MapsEveryTypeKind) {
  struct Case {
    const char* type;
    const char* value;
    CellValue expected;
  };
  const Case cases[] = {
      {"UInt8", "200", CellValue::integer(200)},
      {"Int64", "\"-42\"", CellValue::integer(-42)},
      {"UInt64", "\"42\"", CellValue::integer(42)},
      {"UInt64", "\"18446744073709551615\"", CellValue::integer_digits("18446744073709551615")},
      {"UInt64", "18446744073709551615", CellValue::integer_digits("18446744073709551615")},
      {"UInt64", "\"9223372036854775808\"", CellValue::integer_digits("9223372036854775808")},
      {"Int128", "\"-170141183460469231731687303715884105728\"",
       CellValue::integer_digits("-170141183460469231731687303715884105728")},
      {"Int128", "170141183460469231731687303715884105727",
       CellValue::integer_digits("170141183460469231731687303715884105727")},
      {"UInt64", "\"12a\"", CellValue::text("12a")},
      {"Float64", "1.5", CellValue::floating(1.5)},
      {"Float32", "\"-inf\"", CellValue::floating(-INFINITY)},
      {"Nullable(Float64)", "null", CellValue::null()},
      {"Float64", "\"Infinity\"", CellValue::floating(INFINITY)},
      {"Float64", "\"abc\"", CellValue::text("abc")},
      {"Bool", "true", CellValue::boolean(true)},
      {"Bool", "0", CellValue::boolean(false)},
      {"Bool", "3", CellValue::boolean(true)},
      {"Decimal(10, 2)", "12.30", CellValue::decimal("12.30")},
      {"Decimal(38, 3)", "1234567890123456789012345.123",
       CellValue::decimal("1234567890123456789012345.123")},
      {"Nullable(Decimal(18, 4))", "\"-0.5000\"", CellValue::decimal("-0.5000")},
      {"String", "\"it's\"", CellValue::text("it's")},
      {"FixedString(3)", "\"abc\"", CellValue::text("abc")},
      {"Date", "\"2024-01-02\"", CellValue::text("2024-01-02")},
      {"DateTime64(3, 'UTC')", "\"2024-01-02 03:04:05.678\"",
       CellValue::text("2024-01-02 03:04:05.678")},
      {"Array(UInt8)", "[1,2]", *CellValue::json_text("[1,2]")},
      {"Array(Decimal(9, 2))", "[1.50]", *CellValue::json_text("[1.50]")},
      {"Map(String, UInt64)", "{\"a\":\"1\"}", *CellValue::json_text("{\"a\":\"1\"}")},
      {"Tuple(UInt8, String)", "[1,\"x\"]", *CellValue::json_text("[1,\"x\"]")},
      {"UUID", "\"61f0c404-5cb3-11e7-907b-a6006ad3dba0\"",
       CellValue::text("61f0c404-5cb3-11e7-907b-a6006ad3dba0")},
      {"Enum8('a' = 1)", "\"a\"", CellValue::text("a")},
      {"LowCardinality(UInt64)", "7", CellValue::integer(7)},
      {"IPv4", "\"127.0.0.1\"", CellValue::text("127.0.0.1")},
      {"Nullable(String)", "null", CellValue::null()},
  };
  for (const Case& c : cases) {
    // The trace names the type and raw value, since several cases share a type.
    SCOPED_TRACE(std::string(c.type) + " " + c.value);
    EXPECT_EQ(cell_of(c.type, c.value), c.expected);
  }
  // NaN is unequal to itself, and -0 equal to 0: checked apart. A null in a Float column that
  // is not Nullable is what the server writes for NaN and the infinities when not quoting them.
  struct Special {
    const char* type;
    const char* value;
    const char* written;
  };
  // Checked through the JSON text instead of cell equality. NaN and both infinities are written as
  // a Float with a null value, -0 keeps its sign, and an array keeps its original text, "nan"
  // included. The UInt64 maximum is written as a quoted digit string under "Int".
  const Special specials[] = {
      {"Nullable(Float64)", "\"nan\"", "{\"t\":\"Float\",\"v\":null}"},
      {"Float64", "null", "{\"t\":\"Float\",\"v\":null}"},
      {"Float32", "\"-inf\"", "{\"t\":\"Float\",\"v\":null}"},
      {"Float64", "-0", "{\"t\":\"Float\",\"v\":-0}"},
      {"Nullable(Float32)", "-0", "{\"t\":\"Float\",\"v\":-0}"},
      {"Array(Float64)", "[-0,\"nan\",1.5]", "{\"t\":\"Json\",\"v\":[-0,\"nan\",1.5]}"},
      {"UInt64", "\"18446744073709551615\"", "{\"t\":\"Int\",\"v\":\"18446744073709551615\"}"},
  };
  for (const Special& c : specials) {
    SCOPED_TRACE(std::string(c.type) + " " + c.value);
    const CellValue cell = cell_of(c.type, c.value);
    EXPECT_EQ(json::to_json_text(cell), c.written);
    QueryResult packed;  // the same through packed rows
    // RowReading{true, 0} maps rows into cells while the body is parsed; a cap of 0 keeps every
    // row, as the next test shows with three rows.
    auto r = parse_response_body(200, compact(c.type, c.value), RowReading{true, 0});
    ASSERT_TRUE(r && r->response);
    // The packed result's JSON wraps its one row and one cell in the rows array, hence the search
    // for "[[" + written + "]]".
    packed.rows = ResultRows(std::move(r->response->cells));
    EXPECT_NE(json::to_json_text(packed).find(std::string("[[") + c.written + "]]"),
              std::string::npos)
        << json::to_json_text(packed);
  }
}

// A result's rows are read as cells while the answer is parsed; they must be the cells, and
// so the JSON, that reading the values and mapping them afterwards gives.
TEST(ParseResponseBody, RowsReadAsCellsAreTheMappedValues) {
  struct Column {
    const char* type;
    const char* first;
    const char* second;
  };
  // Many second-row values do not fit their column's type, such as null for UInt8, [1] for Int64,
  // "yes" and -1 for Bool, and a too-large number for an Enum. The two reading paths are therefore
  // compared on the fallbacks as well as the plain cases.
  const Column columns[] = {
      {"UInt8", "200", "null"},
      {"UInt64", "\"18446744073709551615\"", "\"42\""},
      {"Int64", "-9223372036854775808", "[1]"},
      {"Int128", "170141183460469231731687303715884105727", "true"},
      {"Float64", "1.5", "\"-inf\""},
      {"Float32", "\"nan\"", "\"abc\""},
      {"Bool", "true", "0"},
      {"Bool", "\"yes\"", "-1"},
      {"Decimal(38, 3)", "1234567890123456789012345.123", "\"-0.5000\""},
      {"Nullable(Decimal(9, 2))", "null", "{\"a\":1}"},
      {"String", "\"it's \\u00e9\"", "12.30"},
      {"LowCardinality(String)", "\"x\"", "false"},
      {"DateTime64(3, 'UTC')", "\"2024-01-02 03:04:05.678\"", "null"},
      {"Array(Decimal(9, 2))", "[1.50,[\"a\",null,{\"k\":1e2}]]", "\"[1]\""},
      {"Array(UInt8)", "true", "7"},
      {"Map(String, UInt64)", "{\"a\":\"1\",\"b\":[true]}", "\"m\""},
      {"Enum8('a' = 1)", "\"a\"", "18446744073709551616"},
      {"IPv4", "-0", "1e5"},
      {"Nothing", "-12.5e-3", "\"\""},
  };
  // Joins each column's parts with commas into one meta list and two rows, so column i of both
  // rows has type columns[i].type.
  std::string meta, first, second;
  for (const Column& c : columns) {
    meta += std::string(meta.empty() ? "" : ",") + "{\"name\":\"c\",\"type\":\"" + c.type + "\"}";
    first += std::string(first.empty() ? "" : ",") + c.first;
    second += std::string(second.empty() ? "" : ",") + c.second;
  }
  // The second row has a value past "meta", read as a String column's.
  const std::string body = "{\"meta\":[" + meta + "],\"data\":[[" + first + "],[" + second +
                           ",\"extra\"],[]],\"rows\":3}";
  // The same body read two ways: values only, and cells with no cap.
  auto values = parse_response_body(200, body);
  auto cells = parse_response_body(200, body, RowReading{true, 0});
  ASSERT_TRUE(values && values->response && cells && cells->response);
  // With cell reading on, "data" stays empty; each row is held only as cells, never twice.
  ASSERT_TRUE(cells->response->data.empty());
  // Three rows, the third an empty array.
  ASSERT_EQ(cells->response->cells.size(), 3u);
  QueryResult mapped, packed;
  // Rebuilds by hand what mapping afterwards gives. A value past the columns table is mapped as
  // "String", matching the extra value read past "meta".
  for (const auto& row : values->response->data) {
    auto& out = mapped.rows.emplace_back();
    for (size_t i = 0; i < row.size(); ++i)
      out.push_back(ch_value_to_cell(row[i], i < std::size(columns) ? columns[i].type : "String"));
  }
  packed.rows = ResultRows(std::move(cells->response->cells));
  // JSON texts are compared instead of cells because the Float32 "nan" cell is unequal to itself.
  EXPECT_EQ(json::to_json_text(packed), json::to_json_text(mapped));

  // The cap keeps the first rows and counts the rest.
  auto capped = parse_response_body(200, body, RowReading{true, 1});
  // With a cap of 1: one row kept as cells, two counted in rows_over_cap, and rows still reports
  // all 3.
  ASSERT_TRUE(capped && capped->response);
  EXPECT_EQ(capped->response->cells.size(), 1u);
  EXPECT_EQ(capped->response->rows_over_cap, 2u);
  EXPECT_EQ(capped->response->rows, 3u);

  // "meta" after "data": the types are not known while the rows are read, so they stay values.
  auto late = parse_response_body(
      200, "{\"data\":[[\"1\"]],\"meta\":[{\"name\":\"v\",\"type\":\"UInt64\"}],\"rows\":1}",
      RowReading{true, 0});
  // Because "meta" arrives after "data", the quoted "1" stays a string value instead of becoming a
  // UInt64 cell, and no cells are made.
  ASSERT_TRUE(late && late->response);
  EXPECT_EQ(late->response->data.at(0).at(0), ChValue::string("1"));
  EXPECT_TRUE(late->response->cells.empty());
}

// What an outcome says, as one text: the error, or the rows (values and cells) and counts.
std::string outcome_text(const ConnectorResult<HttpOutcome>& r) {
  // Collapses an outcome into one string so two readings can be compared as a whole. The string
  // holds the error's display, "unshown" or "empty", or the row counts, each column's name:type,
  // every value's kind number and text, and the cells as JSON.
  if (!r) return "error " + r.error().display();
  if (!r->response) return r->unshown ? "unshown" : "empty";
  const JsonCompactResponse& c = *r->response;
  std::string t =
      "rows " + std::to_string(c.rows) + " over cap " + std::to_string(c.rows_over_cap) + " meta";
  for (const ColumnMeta& m : c.meta) t += " " + m.name + ":" + m.type;
  for (const auto& row : c.data) {
    t += " |";
    // The kind is printed as its enum's integer, followed directly by the value's text.
    for (const ChValue& v : row) t += " " + std::to_string(static_cast<int>(v.kind)) + v.text;
  }
  QueryResult packed;
  // The cells are copied, not moved, because the response is only borrowed as const.
  packed.rows = ResultRows(c.cells);
  return t + " cells " + json::to_json_text(packed);
}

// For every body and three readings (values only, cells uncapped, cells capped at 1), the
// whole-body parse is the reference. Splitting at every cut into two feeds, and feeding one byte
// at a time, must give the same outcome text. The reader's state must therefore carry across any
// boundary: mid-escape, mid-surrogate pair, mid-UTF-8 sequence, mid-number, mid-key and inside the
// trailing exception.
TEST(ResponseReader, PiecesSplitAnywhereReadAsTheWholeBody) {
  // Later checks use these bodies by index, so the order matters. Body 0 holds escapes, a
  // surrogate pair, raw UTF-8 and an invalid 0xFF byte. Its expected cell shows the escapes
  // decoded, the pair joined into one four-byte character and 0xFF replaced by U+FFFD.
  const std::string bodies[] = {
      compact("String", "\"a\\\"b\\\\c\\n\\u00e9\\ud83d\\ude00 \xC3\xA9 \xFF end\""),
      "{\"meta\":[{\"name\":\"a\",\"type\":\"Array(Float64)\"},{\"name\":\"b\",\"type\":"
      "\"Int64\"}],\"data\":[[[-0, \"nan\", 1.5e-3], \"-9223372036854775808\"],\n\t[[], "
      "12],[{\"k\": [true, null, \"x\"]}, -0]],\"rows\":3,\"statistics\":{\"elapsed\":0.1}}",
      "{\"meta\":[{\"name\":\"x\",\"type\":\"UInt8\"}],\"data\":[[0],[0]Code: 395, "
      "e.displayText() = DB::Exception: boom, e.what() = DB::Exception\n",
      "{\"data\":[[\"1\"]],\"meta\":[{\"name\":\"v\",\"type\":\"UInt64\"}],\"rows\":1}",
      "Ok.\n",
      "1\t2\n3\t4\n",
      "  \n ",
      compact("String", "\"bad escape \\q\""),
      compact("String", "\"lone surrogate \\ud800\""),
      "{\"meta\":[],\"data\":[],\"rows\":0} trailing",
      "{\"meta\":[],\"data\":[],\"rows\":0,\"exception\":\"Code: 1. DB::Exception: late\"}",
      compact("String", "\"a control character past sixteen bytes \x01\""),
      // Not JSON after a row that reads like an exception: no exception ends the body.
      "{\"meta\":[{\"name\":\"s\",\"type\":\"String\"}],\"data\":[[\"a\"],[\"Code: 1. "
      "DB::Exception: a value\"]x",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    // RowReading{} reads values only; the capped reading checks that rows past the cap still let
    // the splits agree.
    for (RowReading reading : {RowReading{}, RowReading{true, 0}, RowReading{true, 1}}) {
      const std::string whole = outcome_text(parse_response_body(200, body, reading));
      for (size_t cut = 1; cut < body.size(); ++cut) {
        // A fresh reader for each cut, so no state leaks between splits.
        ResponseReader r(reading);
        r.feed(std::string_view(body).substr(0, cut));
        r.feed(std::string_view(body).substr(cut));
        ASSERT_EQ(outcome_text(r.finish()), whole) << "cut at " << cut;
      }
      ResponseReader bytewise(reading);
      for (char c : body) bytewise.feed(std::string_view(&c, 1));
      EXPECT_EQ(outcome_text(bytewise.finish()), whole);
    }
  }
  // what the whole bodies read as
  EXPECT_EQ(outcome_text(parse_response_body(200, bodies[0], RowReading{true, 0})),
            "rows 1 over cap 0 meta v:String cells "
            "{\"columns\":[],\"rows\":[[{\"t\":\"Text\",\"v\":\"a\\\"b\\\\c\\n\xC3\xA9\xF0\x9F\x98"
            "\x80 \xC3\xA9 \xEF\xBF\xBD end\"}]],\"rowCount\":null,\"rowsAffected\":null,"
            "\"durationMs\":0,\"truncated\":false,\"notices\":[]}");
  // In body 1 the Int64 -0 maps to 0, the Int64 minimum stays a quoted digit Int, and the Float64
  // array keeps its text "-0", "nan" and "1.5e-3" as written.
  EXPECT_NE(outcome_text(parse_response_body(200, bodies[1], RowReading{true, 0}))
                .find("[[{\"t\":\"Json\",\"v\":[-0,\"nan\",1.5e-3]},{\"t\":\"Int\",\"v\":\""
                      "-9223372036854775808\"}],[{\"t\":\"Json\",\"v\":[]},{\"t\":\"Int\",\"v\":"
                      "12}],[{\"t\":\"Json\",\"v\":{\"k\":[true,null,\"x\"]}},{\"t\":\"Int\","
                      "\"v\":0}]]"),
            std::string::npos);
  // In body 2 the exception turns the whole body into an error even when the second row is already
  // past the cap and only counted.
  for (RowReading reading : {RowReading{}, RowReading{true, 1}})  // the error past the cap too
    EXPECT_EQ(outcome_text(parse_response_body(200, bodies[2], reading)),
              "error Code: 395. DB::Exception: boom");
  // "Ok." and blank bodies are empty, while TSV rows are unshown.
  EXPECT_EQ(outcome_text(parse_response_body(200, bodies[4])), "empty");
  EXPECT_EQ(outcome_text(parse_response_body(200, bodies[5])), "unshown");
  EXPECT_EQ(outcome_text(parse_response_body(200, bodies[6])), "empty");
  // A bad escape, a lone surrogate, text after the closing brace and a raw control character make
  // the body unshown, not an error.
  for (size_t i : {7, 8, 9, 11})
    EXPECT_EQ(outcome_text(parse_response_body(200, bodies[i])), "unshown");
  // Body 12's exception-like text is a value inside a string, and the body then fails as JSON. No
  // error comes of it, with or without a cap.
  for (RowReading reading : {RowReading{}, RowReading{true, 1}})
    EXPECT_EQ(outcome_text(parse_response_body(200, bodies[12], reading)), "unshown");
}

// An endless answer read with a cap: only the kept rows take memory, however long it runs.
TEST(ResponseReader, RowsPastTheCapAreCountedNotKept) {
  // A cap of 5: only five rows become cells, and the rest are counted.
  ResponseReader r(RowReading{true, 5});
  r.feed(
      "{\"meta\":[{\"name\":\"n\",\"type\":\"UInt64\"},{\"name\":\"s\",\"type\":\"String\"}],"
      "\n\"data\":\n[\n");
  std::string piece;
  // Each of the 2000 rows ends with ",\n", so repeated pieces join into one long array. Escaped
  // quotes and brackets inside strings must not confuse the reader's depth.
  for (int i = 0; i < 2000; ++i)
    piece += "[\"" + std::to_string(i) + "\", \"text with \\\"quotes\\\" and [brackets]\"],\n";
  size_t most_held = 0;
  uint64_t fed_rows = 0;
  for (int n = 0; n < 200; ++n) {  // 400,000 rows, about 20 MB, in pieces split mid-row
    // n * 7919 mod the piece size spreads the cut points across the piece, mostly mid-row; n = 0
    // cuts at 0 and feeds an empty first piece.
    const size_t cut = (n * 7919) % piece.size();
    r.feed(std::string_view(piece).substr(0, cut));
    r.feed(std::string_view(piece).substr(cut));
    fed_rows += 2000;
    // Sampled after each pair of feeds. Staying under two pieces' size shows the buffer does not
    // grow with the rows already fed.
    most_held = std::max(most_held, r.held_bytes());
  }
  // The last row closes the array; "rows" reports 400,001, matching every row fed.
  r.feed("[\"1\", \"last\"]],\"rows\":" + std::to_string(fed_rows + 1) + "}");
  EXPECT_LT(most_held, piece.size() * 2);
  auto out = r.finish();
  ASSERT_TRUE(out && out->response);
  EXPECT_EQ(out->response->cells.size(), 5u);
  // Five kept rows stay under 1 KiB, however many rows passed through.
  EXPECT_LT(out->response->cells.bytes(), 1024u);
  // 400,001 rows minus the 5 kept gives 399,996 counted past the cap.
  EXPECT_EQ(out->response->rows_over_cap, fed_rows + 1 - 5);
  EXPECT_EQ(out->response->rows, fed_rows + 1);
}

// The first non-blank line is taken, with the older form rewritten to "Code: N. DB::Exception:
// ..." and the newer form kept whole up to its newline, dropping the stack trace. Long text is cut
// to 200 characters plus "…": the 45-character prefix keeps 155 characters of the name. The UTF-8
// case keeps 199 ASCII characters and one two-byte "é", so the cut counts characters and never
// splits one.
TEST(ServerErrorText, FirstLineInTheCurrentFormCut) {
  const std::string long_name(300, 'x');
  const std::pair<std::string, std::string> cases[] = {
      {"Code: 47, e.displayText() = DB::Exception: Unknown identifier: nope, e.what() = "
       "DB::Exception\n",
       "Code: 47. DB::Exception: Unknown identifier: nope"},
      {"Code: 62. DB::Exception: Syntax error: failed at position 1 ('SELEC'). "
       "(SYNTAX_ERROR) (version 23.8.1)\nStack trace:\n0. DB::Exception::Exception()\n",
       "Code: 62. DB::Exception: Syntax error: failed at position 1 ('SELEC'). (SYNTAX_ERROR) "
       "(version 23.8.1)"},
      {"\n  \r\n  Code: 1, e.displayText() = DB::Exception: a, b, e.what() = x y\n",
       "Code: 1. DB::Exception: a, b, e.what() = x y"},
      {"Code: 47, e.displayText() = DB::Exception: Unknown identifier: " + long_name +
           ", e.what() = DB::Exception",
       "Code: 47. DB::Exception: Unknown identifier: " + long_name.substr(0, 155) + "…"},
      {std::string(199, 'y') + "\xC3\xA9\xC3\xA9", std::string(199, 'y') + "\xC3\xA9…"},
      {"", ""},
      {"plain text", "plain text"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(server_error_text(in), out) << in;
}

TEST(Quoting, DoublesWhatWouldEndTheQuotes) {
  struct Case {
    const char* in;
    const char* literal;
    const char* identifier;
  };
  const Case cases[] = {
      {"plain", "'plain'", "`plain`"},       {"it's", "'it''s'", "`it's`"},
      {"tb\\", "'tb\\\\'", "`tb\\\\`"},      {"a`b", "'a`b'", "`a``b`"},
      {"a\\'`", "'a\\\\''`'", "`a\\\\'```"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote_literal(c.in), c.literal);
    EXPECT_EQ(quote_identifier(c.in, SqlDialect::ClickHouse), c.identifier);
  }
}

// Trailing slashes on the base collapse into one before "?". The parameters come in a fixed order:
// default_format, the denormal quoting flag, database, readonly=1 and query_id. An empty database
// is left out, and the database is form-encoded, so a space becomes "+" and "&" becomes "%26".
TEST(RequestUrl, OneSlashThenParametersInOrder) {
  struct Case {
    const char* base;
    std::string database;
    bool read_only;
    std::optional<std::string> query_id;
    bool quote_denormals;
    const char* url;
  };
  const Case cases[] = {
      {"http://h:8123",
       "db",
       false,
       {},
       false,
       "http://h:8123/?default_format=JSONCompact&database=db"},
      {"http://h:8123///", "db", true, "q-1", true,
       "http://h:8123/?default_format=JSONCompact&output_format_json_quote_denormals=1&"
       "database=db&readonly=1&query_id=q-1"},
      {"http://h:8123/",
       "",
       true,
       {},
       false,
       "http://h:8123/?default_format=JSONCompact&readonly=1"},
      {"https://h",
       "a b&c",
       false,
       {},
       false,
       "https://h/?default_format=JSONCompact&database=a+b%26c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(
        query_url(c.base, request_params(c.database, c.read_only, c.query_id, c.quote_denormals)),
        c.url);
  }
}

TEST(RequestUrl, LoopbackHostsBypassProxies) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:1/", true},        {"http://127.9.8.7/", true},
      {"http://localhost:8123", true},      {"http://[::1]:8123", true},
      {"http://10.0.0.1/", false},          {"https://example.com/", false},
      {"http://127.0.0.1.example/", false}, {"not a url", false},
  };
  for (auto [url, loopback] : cases) EXPECT_EQ(loopback_url(url), loopback) << url;
}

TEST(Catalogue, QueriesFollowTheServersShape) {
  // what an 18.16 server answers to the probe: only system.columns.comment exists
  auto old_answer = parse_response_body(
      200,
      "{\"meta\":[{\"name\":\"table\",\"type\":\"String\"},{\"name\":\"name\",\"type\":"
      "\"String\"}],\"data\":[[\"columns\",\"comment\"]],\"rows\":1}");
  ASSERT_TRUE(old_answer && old_answer->response);
  // The probe answers pairs of (table, column). With only columns.comment present, three flags are
  // false and the last is true.
  const CatalogueShape old_shape = catalogue_shape_from(*old_answer->response);
  EXPECT_EQ(old_shape, (CatalogueShape{false, false, false, true}));
  auto new_answer = parse_response_body(
      200,
      "{\"meta\":[{\"name\":\"table\",\"type\":\"String\"},{\"name\":\"name\",\"type\":"
      "\"String\"}],\"data\":[[\"tables\",\"total_rows\"],[\"tables\",\"comment\"],"
      "[\"columns\",\"position\"],[\"columns\",\"comment\"]],\"rows\":4}");
  ASSERT_TRUE(new_answer && new_answer->response);
  const CatalogueShape new_shape = catalogue_shape_from(*new_answer->response);
  // When all four probed columns exist, the shape equals a default-constructed CatalogueShape.
  EXPECT_EQ(new_shape, CatalogueShape{});

  // The new shape selects the real total_rows and comment. The old shape substitutes NULL AS
  // total_rows and '' AS comment, so both give the same five columns. Names are quoted as
  // literals, hence 'd''b' and 't\\'.
  EXPECT_EQ(describe_table_sql(new_shape, "d'b", "t"),
            "SELECT engine, primary_key, total_rows, create_table_query, comment FROM "
            "system.tables WHERE database = 'd''b' AND name = 't' LIMIT 1");
  EXPECT_EQ(describe_table_sql(old_shape, "db", "t\\"),
            "SELECT engine, primary_key, NULL AS total_rows, create_table_query, '' AS comment "
            "FROM system.tables WHERE database = 'db' AND name = 't\\\\' LIMIT 1");
  // ORDER BY position is added only when system.columns has a position column.
  EXPECT_EQ(columns_sql(new_shape, "db", "t"),
            "SELECT name, type FROM system.columns WHERE database = 'db' AND table = 't' ORDER BY "
            "position");
  EXPECT_EQ(columns_sql(old_shape, "db", "t"),
            "SELECT name, type FROM system.columns WHERE database = 'db' AND table = 't'");
  // The old shape still selects comment here, because its probe found columns.comment.
  EXPECT_EQ(describe_columns_sql(old_shape, "db", "t"),
            "SELECT name, type, default_expression, comment FROM system.columns WHERE database = "
            "'db' AND table = 't'");
}

// Timeouts and cancels become Connection errors with their meaning spelled out, e.g. timeout(250)
// becomes "operation timed out after 250ms". Other kinds become Connection errors that keep their
// text.
TEST(AsConnectionError, SpellsOutTimeoutsAndCancels) {
  EXPECT_EQ(as_connection_error(ConnectorError::timeout(250)),
            ConnectorError::connection("operation timed out after 250ms"));
  EXPECT_EQ(as_connection_error(ConnectorError::cancelled()),
            ConnectorError::connection("operation was cancelled"));
  EXPECT_EQ(as_connection_error(ConnectorError::auth("Code: 193")),
            ConnectorError::connection("Code: 193"));
}

// What a misbehaving peer does with the requests whose body holds its trigger: never answer
// (wait for the client to hang up), or answer 200 with a body that never ends.
enum class Misbehave { None, Silent, Endless };

// A loopback HTTP peer: answers every request with a one-row JSONCompact body, except a KILL,
// which it never answers (it waits for the client to hang up). Records what it received.
class Peer {
 public:
  // The accepting thread starts only after fd_ and port_ are set, because serve() reads fd_ at
  // once.
  explicit Peer(Misbehave misbehave = Misbehave::None, std::string trigger = {})
      : misbehave_(misbehave), trigger_(std::move(trigger)) {
    fd_ = ::quorvane::testing::listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  // Setting done_ ends every readable() and send loop within about one 50 ms poll. The accepting
  // thread is joined first, so connections_ no longer grows while it is iterated. The listening
  // socket is closed last, after no thread can use it.
  ~Peer() {
    done_ = true;
    thread_.join();
    for (auto& t : connections_) t.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  // The connection (numbered in the order accepted) each request came on.
  std::vector<size_t> head_connections() {
    std::lock_guard lock(mutex_);
    return head_connections_;
  }
  // How long the client kept the unanswered KILL open; nullopt before it hung up.
  std::optional<std::chrono::milliseconds> wait_kill_abandoned(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return kill_held_.has_value(); });
    return kill_held_;
  }

 private:
  const Misbehave misbehave_;
  const std::string trigger_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;  // only the accepting thread adds to it
  std::mutex mutex_;                      // guards everything below
  std::condition_variable changed_;
  std::vector<std::string> heads_;  // request line and headers of every request
  std::vector<size_t> head_connections_;
  std::optional<std::chrono::milliseconds> kill_held_;

  // Polls in 50 ms slices until the socket has data or done_ is set, and returns false only on
  // shutdown. poll also reports a hangup, so the following recv sees the close and ends the
  // caller's loop.
  bool readable(int c) {
    pollfd p{c, POLLIN, 0};
    while (!done_) {
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  // Each accepted socket gets its own thread. It is numbered with connections_.size() at accept
  // time, which is the order of acceptance and the number head_connections reports.
  void serve() {
    while (!done_) {
      if (!readable(fd_)) break;
      int c = accept(fd_, nullptr, nullptr);
      if (c >= 0)
        connections_.emplace_back([this, c, n = connections_.size()] { connection(c, n); });
    }
  }
  // Serves requests one after another on one socket. It reads until a blank line ends the head,
  // then Content-Length bytes of body (0 when the header is absent). Bytes of a following request
  // stay in `in`. The header match is case-sensitive and includes the space.
  void connection(int c, size_t number) {
    std::string in;
    char buf[4096];
    while (true) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        if (!readable(c)) return (void)close(c);
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) return (void)close(c);
        in.append(buf, static_cast<size_t>(n));
      }
      std::string head = in.substr(0, end);
      size_t length = 0;
      if (auto at = head.find("Content-Length: "); at != std::string::npos)
        length = std::stoul(head.substr(at + 16));
      while (in.size() < end + 4 + length) {
        if (!readable(c)) return (void)close(c);
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) return (void)close(c);
        in.append(buf, static_cast<size_t>(n));
      }
      std::string body = in.substr(end + 4, length);
      in.erase(0, end + 4 + length);
      {
        std::lock_guard lock(mutex_);
        // Stored as the head, two newlines, then the body, which is what the kill check's
        // ends_with relies on.
        heads_.push_back(head + "\n\n" + body);
        head_connections_.push_back(number);
      }
      // Misbehaves only when a mode is set and the body contains the trigger. std::string::find of
      // an empty trigger returns 0, so a peer given only a mode misbehaves from its first request.
      const bool bad = misbehave_ != Misbehave::None && body.find(trigger_) != std::string::npos;
      // Sends a 200 head with no Content-Length and an opened "data" array, then blocks of 4096
      // "[1]," rows for as long as sends succeed. It stops when the client closes or the peer
      // shuts down.
      if (bad && misbehave_ == Misbehave::Endless) {
        const std::string start =
            "HTTP/1.1 200 OK\r\n\r\n{\"meta\":[{\"name\":\"v\",\"type\":\"UInt8\"}],\"data\":[";
        std::string rows;
        for (int i = 0; i < 4096; ++i) rows += "[1],";
        bool sent = send(c, start.data(), start.size(), MSG_NOSIGNAL) > 0;
        while (sent && !done_) {
          pollfd p{c, POLLOUT, 0};
          // A 50 ms poll timeout lets done_ be checked while the client is not reading.
          if (poll(&p, 1, 50) <= 0) continue;
          sent = send(c, rows.data(), rows.size(), MSG_NOSIGNAL) > 0;
        }
        return (void)close(c);
      }
      // Silent requests and any KILL get no answer. The peer reads until the client closes or the
      // peer shuts down, then records how long the request was held.
      if (bad || body.starts_with("KILL")) {
        auto start = std::chrono::steady_clock::now();
        while (readable(c) && recv(c, buf, sizeof buf, 0) > 0) {
        }
        std::lock_guard lock(mutex_);
        kill_held_ = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        changed_.notify_all();
        return (void)close(c);
      }
      // The answer carries a Content-Length, so the client can read it in full and reuse the
      // connection for the next request.
      const std::string answer = compact("UInt8", "1");
      const std::string out =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" +
          answer;
      send(c, out.data(), out.size(), MSG_NOSIGNAL);
    }
  }
};

TEST(OverTheWire, ReadOnlyOnEveryRequestAndTheKillIsAbandonedAfterFiveSeconds) {
  Peer peer;
  ConnectOptions options;
  options.password = "pw";
  options.read_only = true;
  // The trailing "//" must collapse, as the heads starting with "POST /?" show. The user is "qv",
  // the password is "pw" and the database is "db".
  auto c = ClickHouseConnector::connect({peer.url() + "//", "qv", "db"}, options);
  ASSERT_TRUE(c.has_value()) << c.error().display();
  // every operation's requests: the run, the test, the tree, a description, a page and its count
  ASSERT_TRUE(c->execute({"SELECT 1", std::nullopt, 0, 0}, runtime::CancellationToken()));
  ASSERT_TRUE(c->test_connection());
  for (const ObjectPath& path : {ObjectPath{}, ObjectPath{"db"}, ObjectPath{"db", "t"}})
    ASSERT_TRUE(c->browse(path));
  ASSERT_TRUE(c->describe_object({"db", "t"}));
  FetchOptions page;
  page.limit = 10;
  ASSERT_TRUE(c->fetch_data({"db", "t"}, page, runtime::CancellationToken()));
  // Counted as 2 for the connect, 1 for the run, 1 for the test, 3 for the browses, 2 for the
  // description and 2 for the page. The run is therefore request 2, and the page's are 9 and 10.
  constexpr size_t kRequests = 2 + 1 + 1 + 3 + 2 + 2;
  const size_t with_id[] = {2, 9, 10};  // the run and the page's two

  const auto before = std::chrono::steady_clock::now();
  c->spawn_kill_query("it's");
  // spawn_kill_query returns within a second even though the peer never answers, so the kill does
  // not block the caller.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  auto held = peer.wait_kill_abandoned(std::chrono::seconds(15));
  ASSERT_TRUE(held.has_value());
  // Held between 4 and 9 seconds, so the client gave up on the unanswered KILL after about five
  // seconds and not at once.
  EXPECT_GE(held->count(), 4000);
  EXPECT_LT(held->count(), 9000);

  auto heads = peer.heads();
  ASSERT_EQ(heads.size(), kRequests + 1);
  for (size_t i = 0; i < kRequests; ++i) {
    const bool id = std::find(std::begin(with_id), std::end(with_id), i) != std::end(with_id);
    // With read_only set, every request carries readonly=2 instead of 1, and quote_denormals is
    // always on. Only the three listed requests add a query_id.
    EXPECT_TRUE(heads[i].starts_with(
        !id ? "POST /?default_format=JSONCompact&output_format_json_quote_denormals=1&"
              "database=db&readonly=2 HTTP/1.1\r\n"
            : "POST /?default_format=JSONCompact&output_format_json_quote_denormals=1&"
              "database=db&readonly=2&query_id="))
        << heads[i];
    EXPECT_NE(heads[i].find("Authorization: Basic cXY6cHc="), std::string::npos);
    // No request sends a Content-Type header.
    EXPECT_EQ(heads[i].find("Content-Type"), std::string::npos);
  }
  const std::string& kill = heads[kRequests];
  // a read-only profile's kill is read-only too: the server still lets it stop the run
  EXPECT_TRUE(kill.starts_with("POST /?readonly=2 HTTP/1.1\r\n")) << kill;
  EXPECT_NE(kill.find("Authorization: Basic cXY6cHc="), std::string::npos);
  // The query id is quoted as a literal, so "it's" becomes 'it''s'.
  EXPECT_TRUE(kill.ends_with("\n\nKILL QUERY WHERE query_id = 'it''s'")) << kill;
  // and on a connection of its own, never one that waited idle in the cache
  const auto connections = peer.head_connections();
  // The kill's connection number differs from that of every earlier request.
  for (size_t i = 0; i < kRequests; ++i) EXPECT_NE(connections[i], connections[kRequests]);
}

// A server that takes the connection and never answers, or answers 200 and never ends the
// body, fails a connect and a connection test with a connection error instead of holding them:
// each request of theirs is bounded in time and in size.
TEST(OverTheWire, ASilentOrEndlessServerFailsTheConnectAndTheTest) {
  ClickHouseTuning tuning;
  // Bounds each probe request; the silent case's message reports this limit.
  tuning.probe_limit = std::chrono::milliseconds(1500);
  struct Case {
    const char* name;
    Misbehave misbehave;
    const char* expected;
  };
  // The endless case stops at an answer-size limit, whose value, 1048576 bytes, appears only in
  // the expected message.
  const Case cases[] = {
      {"silent", Misbehave::Silent, "could not connect: operation timed out after 1500ms"},
      {"endless", Misbehave::Endless,
       "could not connect: the server's answer went on beyond 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // With the default trigger the peer misbehaves on the first request, so connect itself
      // fails.
      Peer peer(c.misbehave);
      auto connected = ClickHouseConnector::connect({peer.url(), "qv", "db"}, {}, tuning);
      ASSERT_FALSE(connected.has_value());
      EXPECT_EQ(connected.error().kind(), Kind::Connection);
      EXPECT_EQ(connected.error().display(), c.expected);
    }
    {
      // Up while connecting, then no longer answering the test.
      Peer peer(c.misbehave, "version()");
      // Connect succeeds because none of its request bodies contain "version()". The test's
      // request does, so the peer misbehaves on that one.
      auto connected = ClickHouseConnector::connect({peer.url(), "qv", "db"}, {}, tuning);
      ASSERT_TRUE(connected.has_value()) << connected.error().display();
      auto tested = connected->test_connection();
      ASSERT_FALSE(tested.has_value());
      // A failed test reports the same text as a failed connect, "could not connect" prefix
      // included.
      EXPECT_EQ(tested.error().display(), c.expected);
    }
  }
}

}  // namespace
}  // namespace quorvane::connectors::clickhouse
