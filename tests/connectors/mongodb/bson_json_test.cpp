// JSON arguments to BSON, BSON to relaxed Extended JSON, documents to a table, and the
// connection-string helpers.

#include <gtest/gtest.h>

#include "connectors/mongodb/bson_json.h"
#include "connectors/mongodb/mongo_client.h"
#include "connectors/mongodb/mongo_connector.h"

namespace quorvane::connectors::mongodb {
namespace {

// The canonical Extended JSON of a document: shows every BSON type exactly.
std::string canonical(const bson_t* doc) {
  // libbson returns a string the caller owns, so it is copied into a std::string and then released
  // with bson_free before returning.
  char* s = bson_as_canonical_extended_json(doc, nullptr);
  std::string out(s);
  bson_free(s);
  return out;
}

// Parses Extended JSON into an owned document. It uses EXPECT rather than ASSERT, so a bad input
// is recorded as a failure and comes back as a null pointer, which each caller then checks with
// ASSERT_TRUE.
BsonPtr from_canonical(const std::string& json) {
  bson_error_t e;
  BsonPtr doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                 static_cast<ssize_t>(json.size()), &e));
  EXPECT_TRUE(doc) << e.message;
  return doc;
}

// parse_json_arg accepts any single JSON value, array included, with surrounding whitespace. It
// refuses comments, single quotes, trailing commas, trailing text and empty input. Each error is
// InvalidInput, and its text starts with "could not parse <name> as JSON: ", where the name is the
// second argument.
TEST(ParseJsonArg, Table) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"object", R"({"a": 1})", true, ""},
      {"blanks around", " \n{\"a\": 1}\t ", true, ""},
      {"array", "[1, 2]", true, ""},
      {"unquoted key", "{a: 1}", false,
       "could not parse filter as JSON: parse error at line 1, column 2"},
      {"single quotes", "{'a': 1}", false, "could not parse filter as JSON: "},
      {"comment", "{\"a\": 1} // x", false, "could not parse filter as JSON: "},
      {"trailing text", "{\"a\": 1} x", false, "could not parse filter as JSON: "},
      {"trailing comma", "{\"a\": 1,}", false, "could not parse filter as JSON: "},
      {"empty", "", false, "could not parse filter as JSON: "},
  };
  for (const auto& c : cases) {
    auto r = parse_json_arg(c.text, "filter");
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error().kind(), ConnectorError::Kind::InvalidInput) << c.name;
      // rfind(prefix, 0) == 0 is a starts-with test: it only looks for a match beginning at offset
      // 0.
      EXPECT_EQ(r.error().text().rfind(c.error_prefix, 0), 0u)
          << c.name << ": " << r.error().text();
    }
  }
}

// json_to_document turns every plain JSON integer into an int64, even 1, and anything with a
// fraction or exponent into a double. Extended JSON wrappers such as $oid, $date, $numberLong and
// $numberInt become their BSON types wherever they appear below the top level. An operator object
// like $gt stays an ordinary subdocument, and key order is kept at every depth.
TEST(JsonToDocument, Table) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;  // canonical Extended JSON, or the error text
    // Defaults to true, so only the failing cases spell it out.
    bool ok = true;
  };
  // The range cases bracket int64: 9223372036854775807 (2^63 - 1) is accepted, while
  // 9223372036854775808 (2^63) is refused even though it fits in an unsigned 64-bit value. Both
  // 2^64 and -2^63 - 1 are refused with the same message. A NUL inside a string value is kept, but
  // a NUL inside a key is refused.
  const Case cases[] = {
      {"small integer is int64", R"({"n": 1})", R"({ "n" : { "$numberLong" : "1" } })"},
      {"negative integer", R"({"n": -5})", R"({ "n" : { "$numberLong" : "-5" } })"},
      {"largest int64", R"({"n": 9223372036854775807})",
       R"({ "n" : { "$numberLong" : "9223372036854775807" } })"},
      {"unsigned beyond int64", R"({"n": 9223372036854775808})",
       "expected a JSON object: number 9223372036854775808 is out of range for a 64-bit integer",
       false},
      {"beyond 64 bits", R"({"n": 18446744073709551616})",
       "expected a JSON object: number 18446744073709551616 is out of range for a 64-bit integer",
       false},
      {"below int64", R"({"n": -9223372036854775809})",
       "expected a JSON object: number -9223372036854775809 is out of range for a 64-bit integer",
       false},
      {"fraction is double", R"({"x": 1.5})", R"({ "x" : { "$numberDouble" : "1.5" } })"},
      {"exponent is double", R"({"x": 1e3})", R"({ "x" : { "$numberDouble" : "1000.0" } })"},
      {"scalars", R"({"s": "t", "b": true, "z": null})",
       R"({ "s" : "t", "b" : true, "z" : null })"},
      {"nested keeps order", R"({"b": {"y": [1, "x"], "a": {}}, "a": 0})",
       R"({ "b" : { "y" : [ { "$numberLong" : "1" }, "x" ], "a" : {  } }, "a" : { "$numberLong" : "0" } })"},
      {"oid wrapper", R"({"_id": {"$oid": "0123456789abcdef01234567"}})",
       R"({ "_id" : { "$oid" : "0123456789abcdef01234567" } })"},
      {"date wrapper", R"({"d": {"$date": "2024-01-02T03:04:05Z"}})",
       R"({ "d" : { "$date" : { "$numberLong" : "1704164645000" } } })"},
      {"numberLong wrapper", R"({"n": {"$numberLong": "42"}})",
       R"({ "n" : { "$numberLong" : "42" } })"},
      {"numberInt wrapper", R"({"n": {"$numberInt": "42"}})",
       R"({ "n" : { "$numberInt" : "42" } })"},
      {"wrapper in array", R"({"a": [{"$oid": "0123456789abcdef01234567"}]})",
       R"({ "a" : [ { "$oid" : "0123456789abcdef01234567" } ] })"},
      {"query operator stays a document", R"({"age": {"$gt": 30}})",
       R"({ "age" : { "$gt" : { "$numberLong" : "30" } } })"},
      {"string with NUL", R"({"s": "a\u0000b"})", R"({ "s" : "a\u0000b" })"},
      {"top-level array", "[1, 2]", "expected a JSON object: the top-level value is an array",
       false},
      {"top-level number", "1", "expected a JSON object: the top-level value is a number", false},
      {"top-level wrapper", R"({"$oid": "0123456789abcdef01234567"})",
       "expected a JSON object: the top-level value is an Extended JSON type wrapper", false},
      {"key with NUL", R"({"a\u0000b": 1})",
       "expected a JSON object: a key holds the NUL character", false},
  };
  for (const auto& c : cases) {
    // Every input here is valid JSON, so the parse step is asserted and only json_to_document's
    // own verdict varies between cases.
    auto json = parse_json_arg(c.json, "arg");
    ASSERT_TRUE(json) << c.name << ": " << json.error().text();
    // Successes are compared as canonical Extended JSON, which tells int32, int64 and double
    // apart; relaxed output would print all three as bare numbers.
    auto doc = json_to_document(*json);
    ASSERT_EQ(doc.has_value(), c.ok) << c.name;
    if (c.ok)
      EXPECT_EQ(canonical(doc->get()), c.want) << c.name;
    else
      EXPECT_EQ(doc.error().text(), c.want) << c.name;
  }
}

// "xyz" cannot be an ObjectId, so libbson rejects the wrapper and its message follows the
// "expected a JSON object: " prefix. The test checks only that prefix and that some text follows
// it, so it does not depend on libbson's wording.
TEST(JsonToDocument, BadWrapperGivesLibbsonText) {
  auto doc = parse_document_arg(R"({"_id": {"$oid": "xyz"}})", "filter");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().kind(), ConnectorError::Kind::InvalidInput);
  EXPECT_EQ(doc.error().text().rfind("expected a JSON object: ", 0), 0u);
  EXPECT_GT(doc.error().text().size(), std::string("expected a JSON object: ").size());
}

TEST(JsonToDocument, DeepNestingRefusedNotCrashing) {
  // The value is 5000 nested arrays inside one object. The conversion must refuse it with the
  // fixed 200-level message instead of recursing 5000 frames deep.
  std::string deep = "{\"a\": " + std::string(5000, '[') + std::string(5000, ']') + "}";
  auto doc = parse_document_arg(deep, "filter");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().text(), "expected a JSON object: nesting deeper than 200 levels");
}

// parse_document_array_arg needs a top-level JSON array and converts each element as its own
// document. One bad element fails the whole call, with that element's json_to_document text, as
// the number case shows. An empty array gives zero documents, not an error.
TEST(ParseDocumentArrayArg, Table) {
  struct Case {
    const char* name;
    std::string text;
    size_t count;
    std::string error;
  };
  const Case cases[] = {
      {"two documents", R"([{"a": 1}, {"b": 2}])", 2, ""},
      {"empty array", "[]", 0, ""},
      {"object instead of array", R"({"a": 1})", 0,
       "insertMany's document array argument must be a JSON array"},
      {"number element", R"([{"a": 1}, 3])", 0,
       "expected a JSON object: the top-level value is a number"},
      {"not JSON", "[{a: 1}]", 0, "could not parse insertMany's document array argument as JSON: "},
  };
  for (const auto& c : cases) {
    auto r = parse_document_array_arg(c.text, "insertMany's document array argument");
    // An empty expected error marks a success case, where only the document count is checked.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->size(), c.count) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << c.name << ": " << r.error().text();
    }
  }
}

// In relaxed output, int32, int64 and finite doubles are bare numbers. NaN and the infinities keep
// $numberDouble because JSON has no literal for them. A date with a non-negative millisecond count
// becomes an ISO string, with a fraction only when the milliseconds are nonzero (the .123 case),
// while -1 keeps the $numberLong form. Binary, decimal, timestamp and min/max keys keep their
// wrappers, and dump() prints the result with no spaces.
TEST(DocumentToJson, RelaxedForms) {
  struct Case {
    const char* name;
    std::string canonical;
    std::string relaxed;
  };
  const Case cases[] = {
      {"numbers",
       R"({"i": {"$numberInt": "7"}, "l": {"$numberLong": "8"}, "d": {"$numberDouble": "1.5"}})",
       R"({"i":7,"l":8,"d":1.5})"},
      {"non-finite double",
       R"({"d": {"$numberDouble": "-Infinity"}, "n": {"$numberDouble": "NaN"}})",
       R"({"d":{"$numberDouble":"-Infinity"},"n":{"$numberDouble":"NaN"}})"},
      {"oid", R"({"_id": {"$oid": "0123456789abcdef01234567"}})",
       R"({"_id":{"$oid":"0123456789abcdef01234567"}})"},
      {"date", R"({"d": {"$date": {"$numberLong": "1704164645000"}}})",
       R"({"d":{"$date":"2024-01-02T03:04:05Z"}})"},
      {"date with ms", R"({"d": {"$date": {"$numberLong": "1704164645123"}}})",
       R"({"d":{"$date":"2024-01-02T03:04:05.123Z"}})"},
      {"date before 1970", R"({"d": {"$date": {"$numberLong": "-1"}}})",
       R"({"d":{"$date":{"$numberLong":"-1"}}})"},
      {"nested order kept", R"({"z": {"b": [true, null], "a": "x"}})",
       R"({"z":{"b":[true,null],"a":"x"}})"},
      {"binary", R"({"b": {"$binary": {"base64": "AQI=", "subType": "00"}}})",
       R"({"b":{"$binary":{"base64":"AQI=","subType":"00"}}})"},
      {"decimal", R"({"x": {"$numberDecimal": "1.10"}})", R"({"x":{"$numberDecimal":"1.10"}})"},
      {"timestamp", R"({"t": {"$timestamp": {"t": 5, "i": 1}}})",
       R"({"t":{"$timestamp":{"t":5,"i":1}}})"},
      {"min and max key", R"({"a": {"$minKey": 1}, "b": {"$maxKey": 1}})",
       R"({"a":{"$minKey":1},"b":{"$maxKey":1}})"},
  };
  for (const auto& c : cases) {
    // Building each input from canonical text fixes its exact BSON type, so every case exercises
    // one type.
    auto doc = from_canonical(c.canonical);
    ASSERT_TRUE(doc) << c.name;
    EXPECT_EQ(document_to_json(doc.get()).dump(), c.relaxed) << c.name;
  }
}

// Both code types, with and without scope, share the name "javascript"; every other type has its
// own name.
TEST(BsonTypeName, EveryKind) {
  const std::pair<bson_type_t, const char*> names[] = {
      {BSON_TYPE_DOUBLE, "double"},
      {BSON_TYPE_UTF8, "string"},
      {BSON_TYPE_ARRAY, "array"},
      {BSON_TYPE_DOCUMENT, "object"},
      {BSON_TYPE_BOOL, "bool"},
      {BSON_TYPE_NULL, "null"},
      {BSON_TYPE_REGEX, "regex"},
      {BSON_TYPE_CODE, "javascript"},
      {BSON_TYPE_CODEWSCOPE, "javascript"},
      {BSON_TYPE_INT32, "int"},
      {BSON_TYPE_INT64, "long"},
      {BSON_TYPE_TIMESTAMP, "timestamp"},
      {BSON_TYPE_BINARY, "binary"},
      {BSON_TYPE_OID, "objectId"},
      {BSON_TYPE_DATE_TIME, "date"},
      {BSON_TYPE_SYMBOL, "symbol"},
      {BSON_TYPE_DECIMAL128, "decimal128"},
      {BSON_TYPE_UNDEFINED, "undefined"},
      {BSON_TYPE_MAXKEY, "maxKey"},
      {BSON_TYPE_MINKEY, "minKey"},
      {BSON_TYPE_DBPOINTER, "dbPointer"},
  };
  for (auto [type, name] : names) EXPECT_EQ(bson_type_name(type), name) << name;
}

// documents_to_table makes one column per key, in the order keys are first seen across all
// documents. Every column is typed "json" and nullable. A key missing from a document gives a Null
// cell, while an explicit JSON null gives a JSON cell that holds null. For example, {a,b} then
// {b,c} gives the columns a, b, c, and the second row is Null under a.
TEST(DocumentsToTable, Table) {
  struct Case {
    const char* name;
    std::vector<Json> docs;
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> cells;  // "-" for a Null cell, else the JSON text
  };
  const Case cases[] = {
      {"none", {}, {}, {}},
      {"union in first-seen order",
       {Json::parse(R"({"a": 1, "b": 2})"), Json::parse(R"({"b": 3, "c": 4})")},
       {"a", "b", "c"},
       {{"1", "2", "-"}, {"-", "3", "4"}}},
      {"null value differs from missing",
       {Json::parse(R"({"a": null})"), Json::parse(R"({"b": [1]})")},
       {"a", "b"},
       {{"null", "-"}, {"-", "[1]"}}},
  };
  for (const auto& c : cases) {
    auto t = documents_to_table(c.docs);
    std::vector<std::string> names;
    for (auto& col : t.columns) {
      names.push_back(col.name);
      EXPECT_EQ(col.data_type, "json") << c.name;
      EXPECT_EQ(col.nullable, true) << c.name;
    }
    EXPECT_EQ(names, c.columns) << c.name;
    ASSERT_EQ(t.rows.size(), c.cells.size()) << c.name;
    for (size_t r = 0; r < t.rows.size(); ++r) {
      ASSERT_EQ(t.rows[r].size(), c.cells[r].size()) << c.name;
      for (size_t k = 0; k < t.rows[r].size(); ++k) {
        const auto& cell = t.rows[r][k];
        // Null cells are shown as "-", so they cannot be confused with a JSON cell whose text is
        // "null".
        std::string got = cell.kind() == CellValue::Kind::Null ? "-" : cell.as_json().dump();
        EXPECT_EQ(got, c.cells[r][k]) << c.name << " row " << r << " col " << k;
      }
    }
  }
}

// The table built from BSON as it arrives is the table of the JSON values, text for text.
TEST(DocumentRows, SameTableAsFromJsonValues) {
  // The documents stress the text of each cell. 9007199254740993 is 2^53 + 1, which a double
  // cannot hold, so the long must stay exact. 3.0, 1e20 and 0.1 test double printing, and the
  // dates cover milliseconds and negative counts. The string mixes escapes with a control
  // character, "dup" appears twice in one document, and the empty document adds a row with no
  // keys.
  const std::vector<std::string> docs = {
      R"({"_id": {"$oid": "0123456789abcdef01234567"}, "i": {"$numberInt": "7"},
          "l": {"$numberLong": "9007199254740993"}, "d": {"$numberDouble": "3.0"},
          "e": {"$numberDouble": "1e20"}, "f": {"$numberDouble": "0.1"}})",
      R"({"n": {"$numberDouble": "NaN"}, "inf": {"$numberDouble": "-Infinity"}, "i": null,
          "when": {"$date": {"$numberLong": "1704164645123"}},
          "old": {"$date": {"$numberLong": "-1"}}})",
      R"({"z": {"b": [true, null, {"q": "\"é\\\n\u0001"}], "a": "x"},
          "bin": {"$binary": {"base64": "AQI=", "subType": "00"}},
          "dec": {"$numberDecimal": "1.10"}, "ts": {"$timestamp": {"t": 5, "i": 1}},
          "re": {"$regularExpression": {"pattern": "a+", "options": "i"}}})",
      R"({"dup": 1, "x": 2, "dup": 3})",
      R"({})",
  };
  // The same BSON feeds both paths in lockstep: values gets the relaxed JSON of each document, and
  // rows builds its table straight from the BSON.
  std::vector<Json> values;
  DocumentRows rows;
  for (const auto& text : docs) {
    auto doc = from_canonical(text);
    ASSERT_TRUE(doc) << text;
    values.push_back(document_to_json(doc.get()));
    rows.add(doc.get());
  }
  // A string that is not UTF-8, as a server may hold it.
  bson_t odd = BSON_INITIALIZER;
  // The length of 2 is passed explicitly, so the 0xff byte goes into the string as it stands.
  bson_append_utf8(&odd, "s", 1, "a\xff", 2);
  values.push_back(document_to_json(&odd));
  rows.add(&odd);
  bson_destroy(&odd);

  // The reference table comes from the JSON values, and finish writes the streamed table into
  // built.
  const auto expected = documents_to_table(values);
  QueryResult built;
  rows.finish(built);
  ASSERT_EQ(built.columns.size(), expected.columns.size());
  for (size_t c = 0; c < built.columns.size(); ++c)
    EXPECT_EQ(built.columns[c].name, expected.columns[c].name);
  ASSERT_EQ(built.rows.size(), expected.rows.size());
  for (size_t r = 0; r < built.rows.size(); ++r) {
    ASSERT_EQ(built.rows[r].size(), expected.rows[r].size()) << r;
    for (size_t c = 0; c < built.rows[r].size(); ++c) {
      const auto& got = built.rows[r][c];
      const auto& want = expected.rows[r][c];
      // Null kinds must match first; these are the keys absent from a row. A non-null streamed
      // cell is text, and it must equal the reference JSON dumped compactly with invalid UTF-8
      // replaced, so the 0xff string is compared in its replaced form on both sides.
      ASSERT_EQ(got.kind(), want.kind()) << r << " " << c;
      if (got.kind() == CellValue::Kind::Null) continue;
      EXPECT_EQ(got.as_text(), want.as_json().dump(-1, ' ', false, Json::error_handler_t::replace))
          << built.columns[c].name;
    }
  }
}

// hosts_label joins host:port pairs with ", " and fills in the default 27017 where a port is
// absent. A percent-encoded socket path is shown decoded and without a port.
// mongoc_uri_get_database returns null when the string has no database path, which is mapped to
// nullopt here.
TEST(ConnectionString, HostsLabelAndDatabase) {
  struct Case {
    const char* uri;
    std::string label;
    std::optional<std::string> database;
  };
  const Case cases[] = {
      {"mongodb://db1", "db1:27017", std::nullopt},
      {"mongodb://db1/mydb", "db1:27017", "mydb"},
      {"mongodb://db1,db2:27018/x", "db1:27017, db2:27018", "x"},
      {"mongodb://%2Ftmp%2Fmongo.sock/x", "/tmp/mongo.sock", "x"},
      // Hosts of an SRV string are known only after the DNS lookup: the SRV name stands in.
      {"mongodb+srv://cluster0.example.net/mydb", "cluster0.example.net", "mydb"},
  };
  for (const auto& c : cases) {
    // The nullopt means no stored password, so only the connection string itself is tested.
    auto uri = parse_uri(c.uri, std::nullopt);
    ASSERT_TRUE(uri) << c.uri << ": " << uri.error().text();
    EXPECT_EQ(hosts_label(uri->get()), c.label) << c.uri;
    const char* db = mongoc_uri_get_database(uri->get());
    EXPECT_EQ(db ? std::optional<std::string>(db) : std::nullopt, c.database) << c.uri;
  }
}

// A password supplied apart from the string fills in the password, while the user, authSource and
// authMechanism written in the string are all kept.
TEST(ConnectionString, StoredPasswordKeepsAuthSettings) {
  auto uri =
      parse_uri("mongodb://alice@h/app?authSource=admin&authMechanism=SCRAM-SHA-1", "s3cret");
  ASSERT_TRUE(uri);
  EXPECT_STREQ(mongoc_uri_get_username(uri->get()), "alice");
  EXPECT_STREQ(mongoc_uri_get_password(uri->get()), "s3cret");
  EXPECT_STREQ(mongoc_uri_get_auth_source(uri->get()), "admin");
  EXPECT_STREQ(mongoc_uri_get_auth_mechanism(uri->get()), "SCRAM-SHA-1");
}

// A string with a scheme other than mongodb fails inside connect as a Connection error with
// non-empty text, rather than later on first use.
TEST(ConnectionString, BadStringIsConnectionError) {
  auto c = MongoConnector::connect("postgres://x", std::nullopt, false);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), ConnectorError::Kind::Connection);
  EXPECT_FALSE(c.error().text().empty());
}

// with_socket_timeout sets socketTimeoutMS only when the string leaves it out: the plain URI gets
// 777, and the one naming 1234 keeps 1234. The 0 passed to get_option_as_int32 is its fallback, so
// a 0 result would mean the option was never set.
TEST(ConnectionString, SocketTimeoutOnlyWhenUnnamed) {
  auto plain = parse_uri("mongodb://h/x", std::nullopt);
  auto named = parse_uri("mongodb://h/x?socketTimeoutMS=1234", std::nullopt);
  ASSERT_TRUE(plain && named);
  EXPECT_EQ(mongoc_uri_get_option_as_int32(with_socket_timeout(plain->get(), 777).get(),
                                           MONGOC_URI_SOCKETTIMEOUTMS, 0),
            777);
  EXPECT_EQ(mongoc_uri_get_option_as_int32(with_socket_timeout(named->get(), 777).get(),
                                           MONGOC_URI_SOCKETTIMEOUTMS, 0),
            1234);
}

}  // namespace
}  // namespace quorvane::connectors::mongodb
