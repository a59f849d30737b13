#include "connectors/result_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>

namespace quorvane::connectors {
namespace {

using json::to_json_text;

TEST(CellValue, JsonForms) {
  const std::pair<CellValue, std::string> cases[] = {
      {CellValue::null(), R"({"t":"Null"})"},
      {CellValue::boolean(true), R"({"t":"Bool","v":true})"},
      {CellValue::integer(42), R"({"t":"Int","v":42})"},
      {CellValue::integer(std::numeric_limits<int64_t>::min()),
       R"({"t":"Int","v":"-9223372036854775808"})"},
      {CellValue::floating(0.1), R"({"t":"Float","v":0.1})"},
      {CellValue::floating(-0.0), R"({"t":"Float","v":-0})"},
      {CellValue::floating(std::nan("")), R"({"t":"Float","v":null})"},
      {CellValue::floating(-std::numeric_limits<double>::infinity()), R"({"t":"Float","v":null})"},
      {CellValue::decimal("12345678901234567890.000000000001"),
       R"({"t":"Decimal","v":"12345678901234567890.000000000001"})"},
      {CellValue::text("a\"b"), R"({"t":"Text","v":"a\"b"})"},
      {CellValue::text(std::string("\xff")), "{\"t\":\"Text\",\"v\":\"\xEF\xBF\xBD\"}"},
      {CellValue::bytes(""), R"({"t":"Bytes","v":""})"},
      {CellValue::bytes("ab"), R"({"t":"Bytes","v":"YWI="})"},
      {CellValue::bytes("a"), R"({"t":"Bytes","v":"YQ=="})"},
      {CellValue::bytes(std::string("\xff\x00\xfe", 3)), R"({"t":"Bytes","v":"/wD+"})"},
      {CellValue::json(Json(nullptr)), R"({"t":"Json","v":null})"},
      {*CellValue::json_text("[1, 12345678901234567890123]"),
       R"({"t":"Json","v":[1, 12345678901234567890123]})"},
      {CellValue::integer(9007199254740991), R"({"t":"Int","v":9007199254740991})"},
      {CellValue::integer(9007199254740992), R"({"t":"Int","v":"9007199254740992"})"},
      {CellValue::integer(-9007199254740991), R"({"t":"Int","v":-9007199254740991})"},
      {CellValue::integer(-9007199254740992), R"({"t":"Int","v":"-9007199254740992"})"},
      {CellValue::unsigned_integer(18446744073709551615u),
       R"({"t":"Int","v":"18446744073709551615"})"},
      {CellValue::unsigned_integer(9223372036854775808u),
       R"({"t":"Int","v":"9223372036854775808"})"},
      {CellValue::unsigned_integer(5), R"({"t":"Int","v":5})"},
      {CellValue::integer_digits("18446744073709551615"),
       R"({"t":"Int","v":"18446744073709551615"})"},
      {CellValue::json(Json::parse(R"({"b":[1,{"c":null}],"a":"x"})")),
       R"({"t":"Json","v":{"b":[1,{"c":null}],"a":"x"}})"},
  };
  for (const auto& [cell, text] : cases) EXPECT_EQ(to_json_text(cell), text);
}

TEST(QueryResult, JsonForm) {
  QueryResult empty;
  EXPECT_EQ(to_json_text(empty),
            R"({"columns":[],"rows":[],"rowCount":null,"rowsAffected":null,"durationMs":0,)"
            R"("truncated":false,"notices":[]})");
  QueryResult r;
  r.columns = {{"id", "INTEGER", false}, {"name", "TEXT", std::nullopt}};
  r.rows = {{CellValue::integer(1), CellValue::null()},
            {CellValue::integer(2), CellValue::text("b")}};
  r.row_count = 2;
  r.rows_affected = 0;
  r.duration_ms = 7;
  r.truncated = true;
  r.notices = {"Statement 1: 2 row(s) (7ms)"};
  EXPECT_EQ(to_json_text(r),
            R"({"columns":[{"name":"id","dataType":"INTEGER","nullable":false},)"
            R"({"name":"name","dataType":"TEXT","nullable":null}],)"
            R"("rows":[[{"t":"Int","v":1},{"t":"Null"}],[{"t":"Int","v":2},{"t":"Text","v":"b"}]],)"
            R"("rowCount":2,"rowsAffected":0,"durationMs":7,"truncated":true,)"
            R"x("notices":["Statement 1: 2 row(s) (7ms)"]})x");
}

// The cells of every kind, with the edge values of each.
std::vector<CellValue> sample_cells() {
  return {CellValue::null(),
          CellValue::boolean(true),
          CellValue::boolean(false),
          CellValue::integer(0),
          CellValue::integer(9007199254740992),
          CellValue::integer(std::numeric_limits<int64_t>::min()),
          CellValue::unsigned_integer(std::numeric_limits<uint64_t>::max()),
          CellValue::integer_digits("18446744073709551615"),
          CellValue::integer_digits("-170141183460469231731687303715884105728"),
          CellValue::floating(-0.0),
          CellValue::floating(std::numeric_limits<double>::infinity()),
          CellValue::floating(1e-300),
          CellValue::decimal("-12.50"),
          CellValue::text(""),
          CellValue::text(std::string("a\"\n\xff\0z", 6)),
          CellValue::bytes(std::string("\0\xff\x10", 3)),
          CellValue::bytes_base64("YWI="),
          *CellValue::json_text(R"({"k": [1, 12345678901234567890123]})"),
          CellValue::json(Json::parse(R"(["x",{"a":null}])"))};
}

// Packed rows are written exactly as the same cells in lists, and read back as them.
TEST(PackedRows, SameAnswerAndCellsAsLists) {
  const auto cells = sample_cells();
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const size_t width = rng() % 4;
    std::vector<std::vector<CellValue>> list(rng() % 5);
    PackedRows packed;
    for (auto& row : list) {
      for (size_t c = 0; c < width; ++c) {
        row.push_back(cells[rng() % cells.size()]);
        packed.add(row.back());
      }
      packed.end_row();
    }
    QueryResult a;
    a.rows = list;
    a.row_count = list.size();
    QueryResult b;
    b.rows = ResultRows(std::move(packed));
    b.row_count = list.size();
    const std::string text = to_json_text(b);
    ASSERT_EQ(text, to_json_text(a));
    ASSERT_TRUE(Json::accept(text)) << text;
    EXPECT_LE(text.size(), b.rows.packed().estimated_json_size() + 256);
    ASSERT_EQ(b.rows.size(), list.size());
    EXPECT_EQ(b.rows.list(), list);
  }
}

// Rows written straight into an answer are the bytes of the same rows packed: cells of every
// kind, direct texts, escaped texts, ragged rows padded, the answer knowing where each row ends;
// and an answer taken over by a later statement's rows is never written for the earlier one.
TEST(PackedRows, WrittenIntoAnAnswerAsPacked) {
  const auto cells = sample_cells();
  const std::pair<CellValue::Kind, std::string> texts[] = {
      {CellValue::Kind::Text, std::string("\x01\"\xc3\xa9\xff\0", 6)},
      {CellValue::Kind::Decimal, "-0.000"},
      {CellValue::Kind::Bytes, std::string("\xff\0\x10\x20", 4)},
      {CellValue::Kind::Json, R"({"a":[1,"}]"]})"},
      {CellValue::Kind::Int, "-170141183460469231731687303715884105728"}};
  const std::string_view escaped[] = {R"(a\"b\\c\n\r\t\b\f)", "plain", ""};
  auto answer = std::make_shared<json::AnswerBuffer>(json::AnswerBuffer::Kind::Private);
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    PackedRows packed;
    PackedRows written(answer);
    size_t widest = 0;
    for (size_t r = rng() % 6; r > 0; --r) {
      const size_t width = rng() % 5;
      widest = std::max(widest, width);
      for (size_t c = 0; c < width; ++c) {
        switch (rng() % 3) {
          case 0: {
            const auto& cell = cells[rng() % cells.size()];
            packed.add(cell);
            written.add(cell);
            break;
          }
          case 1: {
            const auto& [kind, text] = texts[rng() % std::size(texts)];
            packed.text(kind, text);
            written.text(kind, text);
            break;
          }
          default: {
            const auto kind = rng() % 2 ? CellValue::Kind::Text : CellValue::Kind::Decimal;
            const auto e = escaped[rng() % std::size(escaped)];
            packed.escaped_text(kind, e);
            written.escaped_text(kind, e);
            break;
          }
        }
      }
      packed.end_row();
      written.end_row();
    }
    if (round % 2) {
      packed.pad_rows(widest + round % 3);
      written.pad_rows(widest + round % 3);
    }
    // Where each row ends, padded or not: after its "]", a comma or the rows' end following.
    const std::string_view rows_text = answer->rows();
    const auto& ends = answer->row_ends();
    ASSERT_EQ(ends.size(), written.size());
    for (size_t r = 0, start = 0; r < ends.size(); start = ends[r++] + 1) {
      ASSERT_LT(start, ends[r]);
      EXPECT_EQ(rows_text[start], '[');
      EXPECT_EQ(rows_text[ends[r] - 1], ']');
      if (r + 1 < ends.size()) {
        EXPECT_EQ(rows_text[ends[r]], ',');
      }
    }
    if (!ends.empty()) {
      EXPECT_EQ(ends.back(), rows_text.size());
    }
    ASSERT_EQ(written.size(), packed.size());
    QueryResult a, b;
    a.rows = ResultRows(std::move(packed));
    b.rows = ResultRows(std::move(written));
    const std::string text = to_json_text(b);
    ASSERT_EQ(text, to_json_text(a));
    ASSERT_TRUE(Json::accept(text)) << text;
    if (!b.rows.empty()) {
      EXPECT_THROW(b.rows.list(), std::logic_error);
    }
    PackedRows later(answer);
    later.end_row();
    if (!b.rows.empty()) {
      EXPECT_THROW(to_json_text(b), std::logic_error);
    }
  }
}

TEST(PackedRows, DirectTextsAsTheirCells) {
  PackedRows p;
  p.text(CellValue::Kind::Text, "t");
  p.text(CellValue::Kind::Decimal, "1.5");
  p.text(CellValue::Kind::Bytes, "ab");
  p.text(CellValue::Kind::Json, "[1]");
  p.text(CellValue::Kind::Int, "18446744073709551615");
  p.end_row();
  ResultRows rows(std::move(p));
  EXPECT_EQ(rows[0], (std::vector<CellValue>{CellValue::text("t"), CellValue::decimal("1.5"),
                                             CellValue::bytes("ab"), *CellValue::json_text("[1]"),
                                             CellValue::integer_digits("18446744073709551615")}));
}

// Rows of some megabytes, past the point where the buffer jumps to its large block: a copy
// and a move hold the same rows.
TEST(PackedRows, LargeRowsCopyAndMoveWhole) {
  PackedRows p;
  for (int i = 0; i < 50000; ++i) {
    p.integer(i);
    p.text(CellValue::Kind::Text, std::string(40, static_cast<char>('a' + i % 26)));
    p.end_row();
  }
  ASSERT_GT(p.bytes(), size_t{2} << 20);
  const PackedRows copy = p;
  QueryResult a, b;
  a.rows = ResultRows(copy);
  b.rows = ResultRows(std::move(p));
  EXPECT_EQ(to_json_text(a), to_json_text(b));
  EXPECT_EQ(b.rows.size(), 50000u);
  EXPECT_EQ(b.rows[49999][1], CellValue::text(std::string(40, 'a' + 49999 % 26)));
}

TEST(CatalogueTypes, JsonForms) {
  ExplorerNode n{"main/t", "t", ObjectKind::KeyNamespace, "main.t", true, std::nullopt};
  EXPECT_EQ(to_json_text(n),
            R"({"id":"main/t","name":"t","kind":"key_namespace","qualifiedName":"main.t",)"
            R"("hasChildren":true,"metadata":null})");

  ObjectStructure s;
  s.qualified_name = "t";
  s.columns = {{"id", "INTEGER", false, std::nullopt, true, std::nullopt}};
  s.primary_key = {"id"};
  s.foreign_keys = {{"fk", {"a"}, "u", {"id"}}};
  s.indexes = {{"i", {"a", "b"}, true, false, "btree"}};
  EXPECT_EQ(to_json_text(s),
            R"({"kind":"table","qualifiedName":"t","columns":[{"name":"id","dataType":"INTEGER",)"
            R"("nullable":false,"default":null,"isPrimaryKey":true,"comment":null}],)"
            R"("primaryKey":["id"],"foreignKeys":[{"name":"fk","columns":["a"],)"
            R"("referencedObject":"u","referencedColumns":["id"]}],"indexes":[{"name":"i",)"
            R"("columns":["a","b"],"unique":true,"primary":false,"method":"btree"}],)"
            R"("comment":null,"ddl":null,"ddlIsVerbatim":false,"sampleDocument":null,)"
            R"("rowEstimate":null,"extra":null})");

  EXPECT_EQ(
      to_json_text(ConnectionDiagnostics{true, "Connected to x", 3, "3.52.0"}),
      R"({"success":true,"message":"Connected to x","latencyMs":3,"serverVersion":"3.52.0"})");
  EXPECT_EQ(to_json_text(ConnectionDiagnostics{false, "no", std::nullopt, std::nullopt}),
            R"({"success":false,"message":"no","latencyMs":null,"serverVersion":null})");
}

}  // namespace
}  // namespace quorvane::connectors
