#pragma once
// Where an editor text's statements lie, cut by the same readers the run path uses: the SQL
// engines' sql::StatementReader (routine bodies, DELIMITER, dollar quotes, nested comments as
// each engine reads them), the Redis connector's read_redis_commands, and MongoDB's
// read_shell_calls (one shell call between top-level ";"). The editor takes the statement at its
// cursor from these ranges, so what Ctrl+Enter sends is always one piece the back end itself would
// run, never a part of one.
//
// Pure; any thread.

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/engine_kind.h"
#include "json/json_fields.h"
#include "json/json_out.h"

namespace quorvane::commands {

// One statement, in UTF-16 code units of the text (the editor's offsets).
struct StatementRange {
  // Its extent: from just after the delimiter before it to the start of the delimiter that
  // ends it (the text's length for the last). Between two extents lie only a delimiter, blank
  // pieces and directives such as DELIMITER lines (Redis: comments).
  size_t start = 0;
  size_t end = 0;
  // The statement as a run sends it: [text_start, text_end), trimmed as the engine trims.
  size_t text_start = 0;
  size_t text_end = 0;
  bool operator==(const StatementRange&) const = default;
};

// {"start":…,"end":…,"textStart":…,"textEnd":…}
void write_json(json::JsonOut& out, const StatementRange& range);
const std::array<json::Member<StatementRange>, 4>& statement_range_members();

// The statements of `text` for `engine`, in text order; none when it holds nothing the engine
// would run (only white space and delimiters; for Redis also comments).
std::vector<StatementRange> statement_ranges(EngineKind engine, std::string_view text);

}  // namespace quorvane::commands
