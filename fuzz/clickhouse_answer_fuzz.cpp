// libFuzzer target of the reader of ClickHouse answers (JSONCompact bodies, "Ok.", exceptions
// after partial rows, other formats). The first byte picks how rows are read (values or cells,
// and the row cap); the rest is the body. Properties:
// - the outcome is the same whether the body arrives at once or in pieces split anywhere, and
//   the same as parse_response_body's;
// - the rows kept as cells never exceed the cap.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "connectors/clickhouse/response.h"
#include "fuzz_support.h"
#include "json/json_out.h"

namespace {

namespace ch = quorvane::connectors::clickhouse;
using quorvane::fuzz::fail;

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
  if (describe(ch::parse_response_body(200, body, reading)) != expected)
    fail("parse_response_body differs from the reader", body);

  if (at_once && at_once->response) {
    const auto& r = *at_once->response;
    if (reading.max_rows != 0 && reading.cells && r.cells.size() > reading.max_rows)
      fail("more rows kept than the cap", body);
  }
  return 0;
}
