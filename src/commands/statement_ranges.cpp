// statement_ranges: the statement pieces of an editor text as the back end cuts them.
#include "commands/statement_ranges.h"

#include "commands/commands.h"
#include "json/json_fields.h"
#include "safety/risk_mongo.h"
#include "safety/risk_redis.h"
#include "sql/lexer.h"
#include "text/unicode_text.h"

namespace quorvane::commands {

namespace {

// A statement in bytes, the same four offsets as StatementRange.
struct ByteRange {
  size_t start, end, text_start, text_end;
};

std::vector<ByteRange> sql_ranges(std::string_view text, SqlDialect dialect) {
  std::vector<ByteRange> out;
  sql::StatementReader reader(text, dialect);
  std::vector<sql::Token> tokens;
  size_t begin = 0, end = 0;
  while (reader.next(begin, end, tokens))
    out.push_back({reader.extent_begin(), reader.extent_end(), begin, end});
  return out;
}

// A Redis command ends at a ";" or a line feed outside quotes; between two commands there are
// no quotes, so every such byte there is a terminator (a comment ends at one too).
bool redis_terminator(char c) {
  return c == ';' || c == '\n';
}

std::vector<ByteRange> redis_ranges(std::string_view text) {
  const auto lines = safety::read_redis_commands(text);
  std::vector<ByteRange> out;
  out.reserve(lines.size());
  size_t previous_end = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    size_t start = line.begin;
    while (start > previous_end && !redis_terminator(text[start - 1])) --start;
    const size_t limit = i + 1 < lines.size() ? lines[i + 1].begin : text.size();
    size_t end = line.end;
    while (end < limit && !redis_terminator(text[end])) ++end;
    out.push_back({start, end, line.begin, line.end});
    previous_end = end;
  }
  return out;
}

std::vector<ByteRange> mongo_ranges(std::string_view text) {
  std::vector<ByteRange> out;
  for (const auto& p : safety::read_shell_calls(text))
    out.push_back({p.extent_begin, p.extent_end, p.begin, p.end});
  return out;
}

// Byte offsets to UTF-16 offsets, asked in non-decreasing order: one pass over the text.
class Utf16Counter {
 public:
  explicit Utf16Counter(std::string_view text) : s_(text) {}
  size_t at(size_t byte) {
    if (byte < byte_) byte_ = units_ = 0;
    while (byte_ < byte && byte_ < s_.size()) {
      if (static_cast<unsigned char>(s_[byte_]) < 0x80) {
        ++byte_;
        ++units_;
        continue;
      }
      const auto [cp, len] = text::decode_utf8(s_, byte_);
      byte_ += len;
      units_ += cp >= 0x10000 ? 2 : 1;
    }
    return units_;
  }

 private:
  std::string_view s_;
  size_t byte_ = 0;
  size_t units_ = 0;
};

}  // namespace

const std::array<json::Member<StatementRange>, 4>& statement_range_members() {
  static const std::array<json::Member<StatementRange>, 4> t = {
      json::written("start", &StatementRange::start),
      json::written("end", &StatementRange::end),
      json::written("textStart", &StatementRange::text_start),
      json::written("textEnd", &StatementRange::text_end),
  };
  return t;
}

void write_json(json::JsonOut& out, const StatementRange& range) {
  json::write_object<StatementRange>(out, statement_range_members(), range);
}

std::vector<StatementRange> statement_ranges(EngineKind engine, std::string_view text) {
  std::vector<ByteRange> bytes;
  if (const auto dialect = sql_dialect(engine))
    bytes = sql_ranges(text, *dialect);
  else if (engine == EngineKind::Redis)
    bytes = redis_ranges(text);
  else
    bytes = mongo_ranges(text);
  std::vector<StatementRange> out;
  out.reserve(bytes.size());
  Utf16Counter units(text);
  for (const auto& b : bytes) {
    StatementRange r;
    r.start = units.at(b.start);
    r.text_start = units.at(b.text_start);
    r.text_end = units.at(b.text_end);
    r.end = units.at(b.end);
    out.push_back(r);
  }
  return out;
}

void register_statement_commands(CommandTable& table) {
  table.add("statement_ranges", RunMode::Sync, [](const Json& args) {
    ArgReader a("statement_ranges", args);
    QV_ARG(engine, a.required("engine", read_engine_kind));
    QV_ARG(text, a.required("text", json::read_string));
    return reply_list(statement_ranges(engine, text));
  });
}

}  // namespace quorvane::commands
