// libFuzzer target of the reader of ClickHouse answers (JSONCompact bodies, "Ok.", exceptions
// after partial rows, other formats). The first byte picks how rows are read (values or cells,
// and the row cap); the rest is the body. Properties:
// - a body it reads as JSONCompact holds, where nlohmann's parser reads the same body, the
//   same strings and numbers: every column name and type, every value of every row (a number
//   by its own lexeme, an array or object by its compact text) and the row count;
// - the outcome is the same whether the body arrives at once or in pieces split anywhere;
// - the rows kept as cells never exceed the cap.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "connectors/clickhouse/response.h"
#include "fuzz_support.h"
#include "json/json_out.h"

namespace {

namespace ch = quorvane::connectors::clickhouse;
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

// The strings and numbers of a body read whole as values, against nlohmann's reading of it.
void check_against_oracle(std::string_view body) {
  ch::ResponseReader reader(ch::RowReading{false, 0});
  reader.feed(body);
  const auto outcome = reader.finish();
  if (!outcome || !outcome->response) return;
  const Oracle doc = Oracle::parse(body, nullptr, false);
  // Not JSON to nlohmann (invalid UTF-8, which the reader repairs; a number beyond a double).
  if (doc.is_discarded() || !doc.is_object()) return;
  const auto& r = *outcome->response;
  const auto meta = doc.find("meta");
  const auto data = doc.find("data");
  const auto rows = doc.find("rows");
  if (meta == doc.end() || !meta->is_array() || meta->size() != r.meta.size())
    fail("columns other than nlohmann reads", body);
  for (size_t i = 0; i < r.meta.size(); ++i) {
    const Oracle& m = (*meta)[i];
    if (!m.is_object() || !m.contains("name") || !m.contains("type") ||
        m["name"] != r.meta[i].name || m["type"] != r.meta[i].type)
      fail("a column name or type other than nlohmann reads", body);
  }
  if (data == doc.end() || !data->is_array() || data->size() != r.data.size())
    fail("rows other than nlohmann reads", body);
  for (size_t i = 0; i < r.data.size(); ++i) {
    const Oracle& row = (*data)[i];
    if (!row.is_array() || row.size() != r.data[i].size())
      fail("a row other than nlohmann reads", body);
    for (size_t k = 0; k < row.size(); ++k)
      if (!same_value(r.data[i][k], row[k])) fail("a value other than nlohmann reads", body);
  }
  if (rows == doc.end() || !rows->is_number_unsigned() || rows->get<uint64_t>() != r.rows)
    fail("a row count other than nlohmann reads", body);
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
  check_against_oracle(body);
  return 0;
}
