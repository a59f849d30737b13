#pragma once
// The answer of one ClickHouse request: the JSONCompact model, read as it arrives with every
// number's own text kept (a Decimal or a 128-bit integer read as a double loses digits), and
// the reading of the HTTP status and body into a result, the empty outcome or an error. Pure;
// thread-compatible (one reader per answer).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/connector_error.h"
#include "connectors/result_types.h"

namespace quorvane::connectors::clickhouse {

// One JSON value of an answer's rows.
struct ChValue {
  enum class Kind { Null, Bool, Number, String, Compound };
  Kind kind = Kind::Null;
  bool boolean = false;
  // Number: its lexeme as the server wrote it; String: the decoded text; Compound (array or
  // object): its compact JSON text with every number's lexeme unchanged.
  std::string text;

  static ChValue null() { return {}; }
  static ChValue number(std::string lexeme) { return {Kind::Number, false, std::move(lexeme)}; }
  static ChValue string(std::string s) { return {Kind::String, false, std::move(s)}; }
  bool operator==(const ChValue&) const = default;
};

struct ColumnMeta {
  std::string name;
  std::string type;
};

// How an answer's rows are read: as values (`data`), or for a result as their columns' cells
// (`cells`), the first `max_rows` of them (0: all), written straight into `answer` when there
// is one.
struct RowReading {
  bool cells = false;
  uint32_t max_rows = 0;
  std::shared_ptr<json::AnswerBuffer> answer;
};

struct JsonCompactResponse {
  std::vector<ColumnMeta> meta;
  std::vector<std::vector<ChValue>> data;
  // Read as cells: the rows as ch_value_to_cell() gives them, with no value held apart; the
  // rows past the cap are counted, not kept. Only when "meta" comes before "data", as the
  // server sends it; otherwise the rows are in `data`.
  PackedRows cells;
  uint64_t rows_over_cap = 0;
  uint64_t rows = 0;
};

// No response: the empty outcome (the server accepted the statement and sent no result set).
// `unshown` marks a body that was there but not JSONCompact (a statement's own FORMAT clause).
struct HttpOutcome {
  std::optional<JsonCompactResponse> response;
  bool unshown = false;
};

inline constexpr const char* kUnshownNotice =
    "The server's answer was not JSONCompact (a FORMAT clause?) and is not shown.";

// A server's error text as an answer shows it: its first line that is not blank (what follows
// is a stack trace or the rest of an echoed statement), in the current servers' form "Code: N.
// DB::Exception: …" (older ones write "Code: N, e.displayText() = DB::Exception: …, e.what() =
// DB::Exception"), cut after text::kMaxQuotedChars characters with "…".
std::string server_error_text(std::string_view text);

// The ClickHouse exception that ends `body` ("Code: N, e.displayText() = DB::Exception: …" or
// "Code: N. DB::Exception: …"), from its "Code:" to the end, trimmed; none when there is none.
// The server answers 200 as soon as the first block has gone out, so an exception thrown later
// arrives only this way, after partial rows.
std::optional<std::string> trailing_exception(std::string_view body);

// The error of an answer whose status is outside 2xx: Auth for 401 and 403, Query otherwise,
// with server_error_text() of the body; marked write_refused for the server's code 164 (what
// the readonly setting refused).
ConnectorError status_error(long status, std::string_view body);

// Reads a 2xx answer's body piece by piece as it arrives, in constant memory apart from the
// rows it keeps: rows past the cap are counted and dropped as they pass, and a body that turns
// out not to be JSONCompact is kept only by its last bytes (where an exception would be).
class ResponseReader {
 public:
  explicit ResponseReader(RowReading reading = {});
  ~ResponseReader();
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  // The next bytes of the body, split anywhere; invalid UTF-8 inside strings reads as U+FFFD.
  void feed(std::string_view bytes);
  // After the last bytes: the empty outcome for an empty body or "Ok."; a Query error for a
  // body with an "exception" key or one ending in a ClickHouse exception; the response for a
  // JSONCompact body; otherwise the empty outcome marked unshown.
  ConnectorResult<HttpOutcome> finish();
  // Bytes held besides the kept rows: what a piece left unfinished, the header, a bad body's
  // end. Bounded by the largest single value seen, whatever the body's length.
  size_t held_bytes() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Status outside 2xx: status_error(). 2xx: the body through a ResponseReader.
ConnectorResult<HttpOutcome> parse_response_body(long status, std::string_view body,
                                                 RowReading reading = {});

}  // namespace quorvane::connectors::clickhouse
