// libFuzzer target of one SQL dialect (QV_FUZZ_DIALECT_*): the lexer, the statement splitter and
// the risk check on any bytes. Properties:
// - the lexer's tokens cover the text, in order, without gaps or overlaps;
// - the pieces a run sends (the splitter's, but those of comments only) are pieces of the text,
//   in order, none empty and none with the dialect's white space at either end (as the piece
//   reads alone; one whose reading alone differs, after an executable comment spanning a ";",
//   is trimmed as it reads in the text);
// - the whole text is judged writing whenever any piece that would be sent is: each piece,
//   judged on its own as the connector sends it, gets the verdict it got inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "safety/risk.h"
#include "sql/lexer.h"
#include "sql/sql_util.h"

namespace {

using quorvane::SqlDialect;

#if defined(QV_FUZZ_DIALECT_POSTGRES)
constexpr SqlDialect kDialect = SqlDialect::Postgres;
#elif defined(QV_FUZZ_DIALECT_MYSQL)
constexpr SqlDialect kDialect = SqlDialect::MySql;
#elif defined(QV_FUZZ_DIALECT_SQLITE)
constexpr SqlDialect kDialect = SqlDialect::Sqlite;
#else
constexpr SqlDialect kDialect = SqlDialect::ClickHouse;
#endif

[[noreturn]] void fail(const char* what, std::string_view piece) {
  std::fprintf(stderr, "property broken: %s\npiece: %.*s\n", what, static_cast<int>(piece.size()),
               piece.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace sql = quorvane::sql;

  sql::Lexer lexer(text, kDialect);
  sql::Token t;
  size_t covered = 0;
  while (lexer.next(t)) {
    if (t.begin != covered || t.end < t.begin || t.end > text.size()) fail("token gap", text);
    covered = t.end;
  }
  if (covered != text.size()) fail("tokens do not reach the end", text);

  const auto run = quorvane::safety::assess_sql_run(text, kDialect);
  const auto& pieces = run.statements;
  // Whether each piece a run sends (not one of comments only) reads alone as it reads in the
  // text.
  std::vector<bool> exact;
  {
    sql::StatementReader reader(text, kDialect);
    std::vector<sql::Token> tokens, alone;
    size_t begin = 0, end = 0;
    while (reader.next(begin, end, tokens)) {
      alone.clear();
      sql::Lexer read_alone(text.substr(begin, end - begin), kDialect);
      for (sql::Token a; read_alone.next(a);) alone.push_back(a);
      if (quorvane::holds_statement(alone)) exact.push_back(reader.exact());
    }
  }
  if (exact.size() != pieces.size()) fail("one reading per piece", text);
  if (quorvane::split_sql_run(text, kDialect) != pieces) fail("the run sends other pieces", text);
  size_t from = 0;
  bool any = false;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    if (piece.empty()) fail("empty piece", text);
    const size_t at = text.find(piece, from);
    if (at == std::string_view::npos) fail("piece not in the text", piece);
    from = at + piece.size();
    sql::Lexer edges(piece, kDialect);
    sql::Token first, last;
    edges.next(first);
    last = first;
    while (edges.next(t)) last = t;
    if (exact[i] && (first.kind == sql::TokenKind::Space || last.kind == sql::TokenKind::Space))
      fail("white space at a piece's end", piece);
    const auto alone = quorvane::safety::assess_sql_statement(piece, kDialect);
    const bool mutating = alone.is_mutating;
    any = any || mutating;
    if (mutating != run.risk.statements[i].is_mutating)
      fail("a piece judged alone differs from its verdict in the text", piece);
  }
  if (any && !run.risk.is_mutating) fail("a writing piece in a text judged reading", text);
  return 0;
}
