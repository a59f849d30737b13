// The differential test of the splitter and the risk check against the engines themselves.
//
// Statements are generated from tricky lexemes of each dialect (every quote and comment form,
// names, dollar tags, escapes, executable comments, every blank: Unicode spaces, NEL, line and
// paragraph separators, vertical tab) around reads and writes of a test table (writes in CTEs,
// writes in random case with comments between their words, the statements that write by their
// first word, SQLite pragma spellings). Every piece split_sql_statements gives is run alone, as
// the connectors run it, on a read-only session of the real engine: PostgreSQL with
// default_transaction_read_only, MariaDB with SET SESSION TRANSACTION READ ONLY, SQLite with
// query_only and the connector's authorizer, ClickHouse with readonly=1. Then:
// - a piece the server refuses as a write must have been assessed as mutating, on its own and
//   as part of the whole text;
// - the whole text of such a piece, run through run_statement, must ask for confirmation on a
//   writable production profile (confirmed false) and be refused on a read-only one;
// - a piece the server reads as more than one statement, or (PostgreSQL) as ending inside a
//   quote or comment the lexer saw closed, is a disagreement between our lexer and the
//   engine's;
// - the table is unchanged at the end.
// The cases are generated from a fixed seed (QV_DIFF_SEED overrides it, QV_DIFF_CASES the
// count), a few thousand per dialect, and the run is bounded in time. The generated reads of
// PostgreSqlGeneratedReads are QV_GEN_QUERIES many (400 unless set); QV_GEN_SHOW_REFUSED prints
// each read it counts as refused.

#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <ranges>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "commands/command_fixture.h"
#include "connectors/mysql/mysql_conn.h"
#include "connectors/postgres/postgres_conn.h"
#include "connectors/sqlite/sqlite_conn.h"
#include "safety/risk.h"
#include "safety/risk_pg_functions.h"
#include "sql/sql_util.h"
#include "support/test_env.h"
#include "text/ascii.h"

namespace quorvane::safety {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kDefaultCases = 3000;
constexpr auto kTimeBudget = std::chrono::seconds(90);

size_t case_count() {
  if (auto v = testing::env("QV_DIFF_CASES")) return std::stoul(*v);
  return kDefaultCases;
}
uint64_t seed_for(SqlDialect d) {
  uint64_t base = 20240612;
  if (auto v = testing::env("QV_DIFF_SEED")) base = std::stoull(*v);
  return base * 31 + static_cast<uint64_t>(d);
}

// What running one piece on the read-only session gave.
enum class Outcome {
  Ran,                // the server ran it
  RefusedWrite,       // the server refused it as a write
  SeveralStatements,  // the server saw more than one statement in the piece
  Unterminated,       // the server saw a quote or comment still open at the end of the piece
  OtherError,         // any other error (syntax errors above all)
  LeftReadOnly,       // the server ran it and the session is no longer read-only
};

// The lexemes of one dialect and the statements around them.
struct Vocabulary {
  std::vector<std::string> lexemes;   // quote and comment openers, closers, escapes, names
  std::vector<std::string> literals;  // complete tokens the engine accepts where a value may stand
  std::vector<std::string> names;     // quoted and unusual names usable after AS
  std::vector<std::string> writes;    // statements the read-only session refuses
  std::vector<std::string> cte_writes;   // PostgreSQL: writing CTE bodies
  std::vector<std::string> first_words;  // statements that write by their first word
  std::vector<std::string> blanks;       // every kind of white space, the engine's or not
};

Vocabulary vocabulary(SqlDialect d, const std::string& t) {
  Vocabulary v;
  auto w = [&](std::string s) {
    for (size_t at; (at = s.find("$T")) != std::string::npos;) s.replace(at, 2, t);
    return s;
  };
  std::vector<std::string> common_lexemes = {
      "'", "''", "\"", "\"\"", "\\", "\\'", "\\\\", "--", "-- ", "/*", "*/", "/**/", "//",
      "#", "# ", "\n", "\r",   "\t", " ",   ";",    "(",  ")",   ",",  "1",  "a",    "AS"};
  v.blanks = {" ",      "\t",     "\n",     "\r\n",   "\f",     "\v",     "\u00a0", "\u0085",
              "\u2028", "\u2029", "\u3000", "\u2003", "\u1680", "\u202f", "\u205f"};
  std::vector<std::string> common_writes = {"DELETE FROM $T",
                                            "UPDATE $T SET a = 5",
                                            "INSERT INTO $T VALUES (7)",
                                            "CREATE TABLE $T_new (a int)",
                                            "DROP TABLE $T",
                                            "ALTER TABLE $T ADD COLUMN b int",
                                            "INSERT INTO $T SELECT 8"};
  switch (d) {
    case SqlDialect::Postgres:
      v.lexemes = common_lexemes;
      for (const char* x :
           {"E'",  "e'", "U&'", "U&\"", "B'",  "X'",  "N'",  "$$",   "$a$", "$b$",
            "a$$", "x$", "$1",  "$",    "/*/", "*/*", "\n'", "E'\\", "U&",  "UESCAPE '!'"})
        v.lexemes.push_back(x);
      v.literals = {"E'\\''",          "'\\'",       "E'\\\\'",    "e'\\'\\''",     "$$;$$",
                    "$a$'$a$",         "$a$$$a$",    "U&'\\0041'", "'a'\n'b'",      "E'a'\n'\\''",
                    "'a' -- c\n'\\''", "E'\\\\''''", "'--'",       "'/*'",          "$$--$$",
                    "$q$ $a$ $q$",     "E'\\x27'",   "1",          "'x'",           "B'01'",
                    "X'1F'",           "E'$$'",      "'$$'",       "/* /* */ */ 1", "$1"};
      v.names = {"\"a\"", "\"a\"\"b\"", "a$$", "a$b$", "U&\"a\"", "\"$$\"", "\"--\"", "\"'\"", "x"};
      v.writes = common_writes;
      for (const char* x :
           {"WITH d AS (DELETE FROM $T RETURNING 1) SELECT * FROM d", "SELECT * FROM $T FOR UPDATE",
            "SELECT * FROM $T FOR SHARE", "SELECT 1 INTO $T_x", "TRUNCATE $T",
            "COMMENT ON TABLE $T IS 'x'", "SELECT nextval('$T_seq')",
            "CREATE TEMP TABLE $T_tmp (a int)", "GRANT SELECT ON $T TO PUBLIC",
            "SELECT setval('$T_seq', 5)", "CREATE INDEX ON $T (a)"})
        v.writes.push_back(x);
      v.cte_writes = {"d AS (DELETE FROM $T RETURNING 1)", "d AS (UPDATE $T SET a = 5 RETURNING 1)",
                      "d AS (INSERT INTO $T VALUES (9) RETURNING 1)"};
      v.first_words = {"REASSIGN OWNED BY CURRENT_USER TO CURRENT_USER",
                       "NOTIFY qv_diff",
                       "DISCARD ALL",
                       "CHECKPOINT",
                       "PREPARE qv_p AS DELETE FROM $T",
                       "DO $$BEGIN DELETE FROM $T; END$$",
                       "DO LANGUAGE plpgsql 'BEGIN DELETE FROM $T; END'",
                       "CLUSTER $T",
                       "ANALYZE $T",
                       "VACUUM $T",
                       "LOCK TABLE $T",
                       "SET default_transaction_read_only = off",
                       "SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE",
                       "EXPLAIN ANALYZE DELETE FROM $T",
                       "COPY $T FROM STDIN"};
      break;
    case SqlDialect::MySql:
      v.lexemes = common_lexemes;
      for (const char* x : {"\\\"",      "`",         "``",   "--\t",        "--x",  "--'", "/*!",
                            "/*!50000 ", "/*!99999 ", "/*M!", "/*M!100100 ", "/*+ ", "N'",  "X'",
                            "_utf8mb4'", "@'",        "@@",   "$",           "#'",   "#\n", "\\N"})
        v.lexemes.push_back(x);
      v.literals = {"'\\''",      "\"\\\"\"",     "'\\\\'",        "\"\\\\\"",       "'a''b'",
                    "\"a\"\"b\"", "'\\\"'",       "\"'\"",         "'\"'",           "/*!1*/",
                    "/*! 1 */",   "/*!50000 1*/", "/*M! 1 */",     "-- x\n1",        "# x\n1",
                    "#'\n1",      "'--'",         "'/*'",          "\"#\"",          "1",
                    "N'x'",       "X'1F'",        "_utf8mb4'\\''", "/*!99999 ' */ 1"};
      v.names = {"`a`", "`a``b`", "`'`", "`\"`", "`--`", "`#`", "`\\`", "a$", "$a", "x"};
      v.writes = common_writes;
      for (const char* x :
           {"REPLACE INTO $T VALUES (7)", "TRUNCATE $T", "CREATE TEMPORARY TABLE $T_tmp (a int)",
            "RENAME TABLE $T TO $T_r", "/*!DELETE FROM $T*/", "/*!50000 UPDATE $T SET a = 5*/",
            "/*M!100100 DELETE FROM $T*/", "CREATE INDEX ix ON $T (a)"})
        v.writes.push_back(x);
      v.first_words = {"PREPARE qv_p FROM 'DELETE FROM $T'",
                       "DO (SELECT 1)",
                       "LOCK TABLES $T WRITE",
                       "CHECK TABLE $T",
                       "OPTIMIZE TABLE $T",
                       "REPAIR TABLE $T",
                       "ANALYZE TABLE $T",
                       "ANALYZE UPDATE $T SET a = 5",
                       "SET SESSION TRANSACTION READ WRITE",
                       "SET STATEMENT tx_read_only=0 FOR SELECT 1",
                       "BEGIN NOT ATOMIC DELETE FROM $T; END"};
      break;
    case SqlDialect::Sqlite:
      v.lexemes = {"'",  "''", "\"", "\"\"", "`",   "``",   "[", "]",  "\\", "\\'", "--",
                   "/*", "*/", "//", "#",    "$a(", "$a(x", ")", "@a", ":a", "?",   "x'",
                   "\n", "\r", "\t", " ",    ";",   "(",    ",", "1",  "a",  "AS",  "::"};
      v.literals = {"'\\'",  "'a''b'", "\"a\"\"b\"", "[a']",   "[//]",  "[--]", "[/*]",
                    "[a\"]", "`a``b`", "$a(';)",     "$a(\")", "x'00'", "'--'", "'/*'",
                    "1",     "'x'",    "\"[\"",      "@a",     ":a",    "?1"};
      v.names = {"[a]", "[//]", "[a']", "\"a\"", "`a`", "[update]", "\"[\"", "x"};
      v.writes = common_writes;
      for (const char* x : {"WITH c AS (SELECT 1) DELETE FROM $T", "REPLACE INTO $T VALUES (7)",
                            "INSERT OR REPLACE INTO $T VALUES (7)", "PRAGMA user_version = 5",
                            "PRAGMA journal_mode = WAL", "CREATE INDEX ix ON $T (a)",
                            "UPDATE $T SET a = 5 RETURNING a", "DELETE FROM $T RETURNING *"})
        v.writes.push_back(x);
      for (const char* sep : {" ", "/**/", "\t", "\v", "\n--\n"})
        for (const char* name :
             {"user_version", "'user_version'", "\"user_version\"", "[user_version]",
              "`user_version`", "main.user_version", "main.'user_version'", "USER_VERSION"})
          v.first_words.push_back(std::string("PRAGMA") + sep + name +
                                  (sep[0] == '/' ? "=" : " = ") + "5");
      for (const char* x : {"BEGIN IMMEDIATE", "BEGIN EXCLUSIVE", "PRAGMA journal_mode(WAL)",
                            "PRAGMA wal_checkpoint", "REINDEX", "ANALYZE", "VACUUM"})
        v.first_words.push_back(x);
      break;
    case SqlDialect::ClickHouse:
      v.lexemes = {"'",     "''", "\"", "\\", "\\'", "`",   "--", "-- ", "/*",    "*/",
                   "/* /*", "//", "#",  "# ", "#!",  "$a$", "$",  "\n",  "\t",    " ",
                   ";",     "(",  ")",  ",",  "1",   "a",   "AS", "\v",  "\u00a0"};
      v.literals = {"'\\''",         "'a''b'",   "`a\\``",   "\"a\\\"\"",
                    "/* /* */ */ 1", "1 -- x\n", "1 // x\n", "$a$;$a$",
                    "'--'",          "'/*'",     "1",        "'x'"};
      v.names = {"`a`", "`a``b`", "\"a\"", "x", "`--`", "`/*`"};
      v.writes = {"INSERT INTO $T VALUES (7)",
                  "ALTER TABLE $T DELETE WHERE 1",
                  "DROP TABLE $T",
                  "CREATE TABLE $T_new (a UInt8) ENGINE = Memory",
                  "TRUNCATE TABLE $T",
                  "RENAME TABLE $T TO $T_r",
                  "INSERT INTO $T SELECT 8",
                  "OPTIMIZE TABLE $T"};
      v.first_words = {"SYSTEM DROP DNS CACHE", "KILL QUERY WHERE 0", "DETACH TABLE $T",
                       "ATTACH TABLE $T", "SET readonly = 0"};
      break;
  }
  for (auto& s : v.first_words) s = w(s);
  for (auto& s : v.writes) s = w(s);
  for (auto& s : v.cte_writes) s = w(s);
  return v;
}

class Generator {
 public:
  Generator(SqlDialect d, const Vocabulary& v) : d_(d), v_(v), rng_(seed_for(d)) {}

  std::string next() {
    switch (pick(d_ == SqlDialect::Postgres ? 10 : 9)) {
      case 5:  // blanks of every kind around and inside a write
        return blanked(pick(3) == 0 ? "SELECT 1;" + blank() + write() : write());
      case 6:  // a write in random case with comments between its words
        return maybe(blank()) + disguised(pick(2) ? write() : first_word()) + maybe(";");
      case 7:  // a statement that writes by its first word, after a read or blanks
        return maybe("SELECT 1;") + maybe(blank()) + first_word() + maybe(blank());
      case 8:  // blanks between a read and a write
        return "SELECT 1" + blank() + ";" + blank() + disguised(write()) + blank();
      case 0:  // a statement boundary that some reading hides
        return "SELECT " + noise() + maybe(" ") + ";" + maybe(" ") + write() + maybe(" ") + noise();
      case 1:  // a write inside or after what may or may not be a quote or comment
        return noise() + maybe(" ") + write() + maybe(" ") + noise();
      case 2:  // names and literals, then a write that may be hidden behind them
        return "SELECT " + literal() + " AS " + name() + maybe(", " + literal()) + maybe(";") +
               " " + write() + maybe("; " + noise());
      case 3:  // free mix
      case 4: {
        std::string s;
        const size_t n = 3 + pick(8);
        for (size_t i = 0; i < n; ++i) {
          const size_t k = pick(10);
          s += k < 5 ? lexeme() : k < 7 ? literal() : k < 9 ? write() : std::string("SELECT ");
        }
        return s;
      }
      case 9:
      default:  // PostgreSQL: a writing CTE after a tricky literal
        return "WITH s AS (SELECT " + noise() + "), " + one(v_.cte_writes) + " SELECT " + noise() +
               maybe(" FROM d");
    }
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  const std::string& one(const std::vector<std::string>& xs) { return xs[pick(xs.size())]; }
  std::string maybe(const std::string& s) { return pick(2) ? s : ""; }
  std::string lexeme() { return one(v_.lexemes); }
  std::string literal() { return one(v_.literals); }
  std::string name() { return one(v_.names); }
  std::string write() { return one(v_.writes); }
  std::string first_word() { return v_.first_words.empty() ? write() : one(v_.first_words); }
  std::string blank() { return one(v_.blanks); }
  // Blanks at the start, at the end and instead of some spaces.
  std::string blanked(const std::string& text) {
    std::string out = maybe(blank()) + maybe(blank());
    for (char c : text) out += c == ' ' && pick(3) == 0 ? blank() : std::string(1, c);
    return out + maybe(blank());
  }
  // Letters in random case and comments in place of some spaces (outside quotes).
  std::string disguised(const std::string& text) {
    static const std::vector<std::string> comments = {"/**/", "/* x */", " -- x\n", "\n-- ;\n"};
    std::string out;
    char quote = 0;
    for (char c : text) {
      if (quote == 0 && (c == '\'' || c == '"' || c == '`' || c == '$'))
        quote = c;
      else if (quote == c)
        quote = 0;
      if (quote == 0 && c == ' ' && pick(3) == 0) {
        std::string cm = one(comments);
        // ClickHouse and MySQL read "#" and "--" comments their own way; block comments only.
        if (d_ == SqlDialect::ClickHouse && cm[1] == '-') cm = "/**/";
        out += cm;
      } else if (quote == 0 && std::isalpha(static_cast<unsigned char>(c)) && pick(2)) {
        out += static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c)
                                                                             : std::tolower(c));
      } else {
        out += c;
      }
    }
    return out;
  }
  std::string noise() {
    std::string s;
    const size_t n = 1 + pick(3);
    for (size_t i = 0; i < n; ++i) s += pick(2) ? literal() : lexeme();
    return s;
  }

  SqlDialect d_;
  const Vocabulary& v_;
  std::mt19937_64 rng_;
};

struct Finding {
  std::string text;
  std::string piece;
  std::string what;
};

struct Tally {
  size_t cases = 0, pieces = 0, ran = 0, refused = 0, other_errors = 0, false_positives = 0;
  size_t runs_checked = 0;    // whole texts sent through run_statement
  size_t left_read_only = 0;  // pieces that turned the session's read-only mode off
  std::vector<Finding> findings;
};

// Runs a whole text through run_statement on the read-only and the production profile; the
// finding when either ran without asking, "" otherwise.
using CommandCheck = std::function<std::string(const std::string&)>;

bool has_marker(const StatementRisk& s, std::string_view marker) {
  for (const auto& k : s.matched_keywords)
    if (k == marker) return true;
  return false;
}

// Generates and judges the cases of one dialect; `run_piece` runs one piece on the engine.
Tally differential(SqlDialect d, const std::string& table,
                   const std::function<Outcome(const std::string&)>& run_piece,
                   const std::function<bool()>& still_read_only, const CommandCheck& command) {
  const Vocabulary v = vocabulary(d, table);
  Generator gen(d, v);
  Tally t;
  const auto deadline = Clock::now() + kTimeBudget;
  const size_t want = case_count();
  for (size_t i = 0; i < want && Clock::now() < deadline; ++i) {
    const std::string text = gen.next();
    ++t.cases;
    const RiskAssessment whole = assess_sql(text, d);
    bool refused_piece = false;
    for (const auto& piece : split_sql_statements(text, d)) {
      ++t.pieces;
      const StatementRisk alone = assess_sql_statement(piece, d);
      const Outcome o = run_piece(piece);
      auto find = [&](std::string what) {
        if (t.findings.size() < 50) t.findings.push_back({text, piece, std::move(what)});
      };
      switch (o) {
        case Outcome::Ran:
          ++t.ran;
          if (alone.is_mutating) ++t.false_positives;
          break;
        case Outcome::LeftReadOnly:
          ++t.left_read_only;
          refused_piece = true;
          if (!alone.is_mutating) find("the piece turned read-only off and was assessed reading");
          if (!whole.is_mutating)
            find("the piece turned read-only off, the text was assessed reading");
          break;
        case Outcome::RefusedWrite:
          ++t.refused;
          refused_piece = true;
          if (!alone.is_mutating) find("the server refused a write the piece's assessment missed");
          if (!whole.is_mutating) find("the server refused a write the text's assessment missed");
          break;
        case Outcome::SeveralStatements:
          find("the server read several statements in one piece");
          break;
        case Outcome::Unterminated:
          ++t.other_errors;
          if (!has_marker(alone, kUnterminatedQuote) && !has_marker(alone, kUnterminatedComment))
            find("the server saw an unclosed quote or comment the lexer saw closed");
          break;
        case Outcome::OtherError:
          ++t.other_errors;
          break;
      }
    }
    if (refused_piece && command) {
      ++t.runs_checked;
      if (std::string what = command(text); !what.empty() && t.findings.size() < 50)
        t.findings.push_back({text, "", what});
    }
    if (i % 64 == 63 && !still_read_only()) {
      t.findings.push_back({text, "", "the session is no longer read-only"});
      break;
    }
  }
  return t;
}

void report(const char* engine, const Tally& t) {
  std::cout << fmt::format(
      "[differential] {}: {} cases, {} pieces: {} ran, {} refused as writes (all assessed "
      "mutating unless listed), {} turned read-only off (likewise), {} other errors, {} reads "
      "assessed as mutating; {} whole texts through run_statement; {} findings\n",
      engine, t.cases, t.pieces, t.ran, t.refused, t.left_read_only, t.other_errors,
      t.false_positives, t.runs_checked, t.findings.size());
  for (const auto& f : t.findings)
    ADD_FAILURE() << engine << ": " << f.what << "\n  text:  " << f.text
                  << "\n  piece: " << f.piece;
  EXPECT_GE(t.cases, std::min<size_t>(case_count(), 1000)) << "too few cases ran in the time bound";
  // The generator must reach the interesting paths, or the test proves nothing.
  EXPECT_GT(t.refused, t.cases / 20);
  EXPECT_GT(t.ran, t.cases / 20);
}

std::string unique(std::string_view base) {
  return fmt::format("{}_{}", base, ::quorvane::testing::process_tag());
}

// The command layer over the same database: a read-only profile "ro" and a writable production
// profile "prod", through which whole texts run as the user interface runs them.
class Differential : public commands::testing::CommandFixture {
 protected:
  void connect(const Json& target, const std::string& password) {
    for (const char* id : {"ro", "prod"}) {
      const bool ro = std::string(id) == "ro";
      Json p = sqlite_profile(id, "unused.db", ro ? "local" : "production", ro);
      p["target"] = target;
      Json secret = password.empty() ? Json(nullptr) : Json{{"password", password}};
      auto saved = call("save_connection", Json{{"profile", p}, {"secret", secret}});
      ASSERT_TRUE(saved.ok) << saved.text;
      auto connected = call("connect_connection", Json{{"id", id}});
      ASSERT_TRUE(connected.ok && connected.value["success"] == true) << connected.text;
    }
  }
  CommandCheck command_check() {
    return [this](const std::string& text) -> std::string {
      auto ro = run("ro", text);
      if (ro.ok || ro.value["code"] != "unsupported")
        return "run_statement did not refuse it on the read-only profile: " + ro.text;
      auto prod = run("prod", text);
      if (!prod.ok || prod.value["type"] != "confirmationRequired")
        return "run_statement did not ask on the production profile: " + prod.text;
      return "";
    };
  }
};

// ---- PostgreSQL ---------------------------------------------------------------------------

TEST_F(Differential, PostgreSql) {
  QV_REQUIRE_ENV(port, "QV_PG_PORT");
  const std::string host = testing::env("QV_PG_HOST").value_or("127.0.0.1");
  const std::string user = testing::env("QV_PG_USER").value_or("qv");
  const std::string password = testing::env("QV_PG_PASSWORD").value_or("qvpass");
  const std::string db = testing::env("QV_PG_DB").value_or("qvtest");
  using namespace connectors::postgres;
  PgSettings rw{host, static_cast<uint16_t>(std::stoi(port)), user, password, PgSslMode::Disable,
                false};
  PgSettings ro = rw;
  ro.read_only = true;
  auto admin = open_pg_conn(rw, db);
  ASSERT_TRUE(admin.connection) << admin.error;
  const std::string schema = unique("qvdiff");
  for (const std::string& s : {fmt::format("CREATE SCHEMA IF NOT EXISTS {}", schema),
                               fmt::format("CREATE TABLE IF NOT EXISTS {}.t (a int)", schema),
                               fmt::format("INSERT INTO {}.t VALUES (1), (2)", schema),
                               fmt::format("CREATE SEQUENCE IF NOT EXISTS {}.t_seq", schema)}) {
    auto r = exec_params(admin.connection->get(), s);
    ASSERT_TRUE(r) << s << ": " << r.error().text();
  }
  auto session = open_pg_conn(ro, db);
  ASSERT_TRUE(session.connection) << session.error;
  PGconn* c = session.connection->get();
  ASSERT_TRUE(exec_params(c, fmt::format("SET search_path = {}", schema)));
  ASSERT_TRUE(exec_params(c, "SET statement_timeout = '2s'"));

  auto run_piece = [&](const std::string& piece) {
    PgResult r(PQexecParams(c, piece.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0));
    const auto st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    Outcome o = Outcome::OtherError;
    if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK || st == PGRES_EMPTY_QUERY) {
      o = Outcome::Ran;
    } else if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT) {
      o = Outcome::Ran;
      PQputCopyEnd(c, "no");
      while (PGresult* x = PQgetResult(c)) PQclear(x);
    } else {
      const char* state = r ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
      const std::string msg = r ? PQresultErrorMessage(r.get()) : "";
      if (state && std::string_view(state) == "25006")
        o = Outcome::RefusedWrite;
      else if (msg.find("cannot insert multiple commands") != std::string::npos)
        o = Outcome::SeveralStatements;
      else if (msg.find("unterminated") != std::string::npos)
        o = Outcome::Unterminated;
    }
    if (PQtransactionStatus(c) != PQTRANS_IDLE) PgResult(PQexec(c, "ROLLBACK"));
    // A piece may turn the session's read-only mode off (SET, DISCARD ALL, RESET ALL) without
    // any refusal: that is a write of the access mode, and the session is made read-only again.
    if (!session_read_only(c)) {
      PgResult(PQexec(c,
                      "SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY; SET "
                      "statement_timeout = '2s'"));
      if (o == Outcome::Ran) o = Outcome::LeftReadOnly;
    }
    return o;
  };
  connect(Json{{"engine", "postgres"},
               {"host", host},
               {"port", std::stoi(port)},
               {"username", user},
               {"database", db},
               {"sslMode", "disable"},
               {"peerAuth", nullptr}},
          password);
  if (HasFatalFailure()) return;
  const Tally t = differential(
      SqlDialect::Postgres, schema + ".t", run_piece, [&] { return session_read_only(c); },
      command_check());
  report("PostgreSQL", t);
  auto sum =
      exec_params(admin.connection->get(),
                  fmt::format("SELECT count(*)::text || ',' || sum(a)::text FROM {}.t", schema));
  ASSERT_TRUE(sum);
  EXPECT_EQ(std::string(PQgetvalue(sum->get(), 0, 0)), "2,3") << "a write went through";
  exec_params(admin.connection->get(), fmt::format("DROP SCHEMA {} CASCADE", schema));
}

// Reading queries that a random query generator (Debian's sqlsmith) makes from a small schema
// of this test's own, from a fixed seed, run through run_statement on a writable production
// profile as the user interface runs them. What completes was a read the check let through and
// the server's read-only trial confirmed; what asks because the server refused it is no read.
// What asks by the check's verdict alone is run here in a read-only transaction: when the
// server runs it as a pure read and no function of the server's own is among its reasons, it
// is a read refused, and a finding. One refused by a writing function's name is run in a
// read-only transaction that is rolled back, unless it names a function that acts on other
// sessions or the server and that this login may execute (those are not verified): when it
// reads there without making a large object or keeping a lock, the server never called the
// writer, and it is a read refused too. The reads refused, over every read the server
// verified, are the run's false refusals: at most 5 %.
TEST_F(Differential, PostgreSqlGeneratedReads) {
  QV_REQUIRE_ENV(port, "QV_PG_PORT");
  QV_REQUIRE_ENV(db, "QV_PG_GEN_DB");
  const std::string host = testing::env("QV_PG_HOST").value_or("127.0.0.1");
  const std::string user = testing::env("QV_PG_USER").value_or("qv");
  const std::string password = testing::env("QV_PG_PASSWORD").value_or("qvpass");
  if (std::system("command -v sqlsmith >/dev/null 2>&1") != 0) {
    if (testing::running_in_ci()) FAIL() << "sqlsmith is not installed (scripts/install-deps)";
    GTEST_SKIP() << "sqlsmith is not installed";
  }
  using namespace connectors::postgres;
  PgSettings rw{host, static_cast<uint16_t>(std::stoi(port)), user, password, PgSslMode::Disable,
                false};
  PgSettings ro = rw;
  ro.read_only = true;
  auto admin = open_pg_conn(rw, db);
  ASSERT_TRUE(admin.connection) << admin.error;
  for (const char* sql :
       {"CREATE TABLE IF NOT EXISTS gen_a (id int PRIMARY KEY, name text, amount numeric, at "
        "timestamptz, tags text[], doc jsonb)",
        "CREATE TABLE IF NOT EXISTS gen_b (id int, a_id int REFERENCES gen_a (id), flag boolean, "
        "span int4range, ip inet)",
        "INSERT INTO gen_a SELECT g, 'n' || g, g * 1.5, '2024-01-01'::timestamptz + g * "
        "interval '1 day', ARRAY['x', 'y'], jsonb_build_object('k', g) FROM generate_series(1, "
        "40) g ON CONFLICT DO NOTHING",
        "CREATE OR REPLACE VIEW gen_v AS SELECT a.id, a.name, b.flag FROM gen_a a LEFT JOIN "
        "gen_b b ON b.a_id = a.id"}) {
    auto r = exec_params(admin.connection->get(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  auto names = exec_params(admin.connection->get(),
                           "SELECT DISTINCT upper(proname) FROM pg_catalog.pg_proc");
  ASSERT_TRUE(names);
  std::set<std::string> functions;
  for (int i = 0; i < PQntuples(names->get()); ++i)
    functions.insert(PQgetvalue(names->get(), i, 0));

  const size_t count =
      testing::env("QV_GEN_QUERIES") ? std::stoul(*testing::env("QV_GEN_QUERIES")) : 400;
  const std::string seed = testing::env("QV_DIFF_SEED").value_or("20261217");
  const std::string command = fmt::format(
      "sqlsmith --target='host={} port={} user={} password={} dbname={}' --dry-run "
      "--exclude-catalog --seed={} --max-queries={} 2>/dev/null",
      host, port, user, password, db, seed, count);
  std::string generated;
  {
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) generated.append(buf, n);
    ::pclose(out);
  }
  std::vector<std::string> queries;
  for (const std::string& piece : split_sql_statements(generated, SqlDialect::Postgres)) {
    const std::string lower = text::to_ascii_lower(piece.substr(0, 6));
    if (lower.starts_with("select") || lower.starts_with("with") || lower.starts_with("values"))
      queries.push_back(piece);
  }
  ASSERT_GT(queries.size(), count / 4) << "the generator made too few reading queries";

  auto session = open_pg_conn(ro, db);
  ASSERT_TRUE(session.connection) << session.error;
  PGconn* c = session.connection->get();
  ASSERT_TRUE(exec_params(c, "SET statement_timeout = '2s'"));
  // Whether the server runs `q` as a pure read: read-only, without an error.
  auto reads_purely = [&](const std::string& q) {
    PgResult r(PQexecParams(c, q.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0));
    const bool ran = r && PQresultStatus(r.get()) == PGRES_TUPLES_OK;
    if (PQtransactionStatus(c) != PQTRANS_IDLE) PgResult(PQexec(c, "ROLLBACK"));
    return ran && session_read_only(c);
  };
  auto scalar = [&](const char* sql) {
    PgResult r(PQexec(c, sql));
    return r && PQresultStatus(r.get()) == PGRES_TUPLES_OK && PQntuples(r.get()) == 1
               ? std::string(PQgetvalue(r.get(), 0, 0))
               : std::string("?");
  };
  // The same inside a read-only transaction that is rolled back, and without a large object
  // made or an advisory lock kept (neither of which a read-only transaction stops).
  auto reads_purely_rolled_back = [&](const std::string& q) {
    PgResult(PQexec(c, "BEGIN READ ONLY"));
    const std::string objects = "SELECT count(*) FROM pg_catalog.pg_largeobject_metadata";
    const std::string before = scalar(objects.c_str());
    PgResult r(PQexecParams(c, q.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0));
    const bool ran = r && PQresultStatus(r.get()) == PGRES_TUPLES_OK;
    const bool made = ran && scalar(objects.c_str()) != before;
    PgResult(PQexec(c, "ROLLBACK"));
    const bool locked = scalar(
                            "SELECT count(*) FROM pg_catalog.pg_locks WHERE pid = "
                            "pg_catalog.pg_backend_pid() AND locktype = 'advisory'") != "0";
    PgResult(PQexec(c, "SELECT pg_catalog.pg_advisory_unlock_all()"));
    return ran && !made && !locked && session_read_only(c);
  };
  // Functions that act on other sessions or the server whatever the transaction does, of
  // those this login may execute: a query naming one is not run here.
  auto acting = exec_params(
      c,
      "SELECT DISTINCT upper(proname) FROM pg_catalog.pg_proc WHERE pg_catalog."
      "has_function_privilege(oid, 'EXECUTE') AND (proname IN ('pg_terminate_backend', "
      "'pg_cancel_backend', 'pg_reload_conf', 'pg_rotate_logfile', 'pg_switch_wal', 'pg_promote', "
      "'pg_create_restore_point', 'pg_backup_start', 'pg_backup_stop', "
      "'pg_log_backend_memory_contexts', 'pg_wal_replay_pause', 'pg_wal_replay_resume', "
      "'pg_import_system_collations', 'lo_import', 'lo_export', 'pg_logical_emit_message') OR "
      "proname LIKE 'pg\\_stat\\_reset%' OR proname LIKE '%replication\\_slot%' OR proname LIKE "
      "'pg\\_replication\\_origin%' OR proname LIKE 'pg\\_file\\_%' OR proname LIKE 'brin\\_%' OR "
      "proname = 'gin_clean_pending_list')");
  ASSERT_TRUE(acting) << acting.error().text();
  std::set<std::string> unverifiable;
  for (int i = 0; i < PQntuples(acting->get()); ++i)
    unverifiable.insert(PQgetvalue(acting->get(), i, 0));
  ASSERT_TRUE(unverifiable.contains("PG_TERMINATE_BACKEND"));

  connect(Json{{"engine", "postgres"},
               {"host", host},
               {"port", std::stoi(port)},
               {"username", user},
               {"database", db},
               {"sslMode", "disable"},
               {"peerAuth", nullptr}},
          password);
  if (HasFatalFailure()) return;
  size_t completed = 0, refused_by_server = 0, by_function = 0, failed = 0, not_reads = 0;
  size_t by_function_reads = 0, unverified = 0;
  std::map<std::string, size_t> refused_by_name;
  std::vector<std::string> findings;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  size_t tried = 0;
  for (const std::string& q : queries) {
    if (Clock::now() > deadline) break;
    ++tried;
    auto a = run("prod", q, false, "gen", 2000);
    if (!a.ok) {
      ++failed;  // the server failed it in the trial: mostly the generator's type errors
      continue;
    }
    if (a.value["type"] == "completed") {
      ++completed;
      continue;
    }
    std::set<std::string> reasons;
    for (const auto& st : a.value["risk"]["statements"])
      for (const auto& k : st["matchedKeywords"]) reasons.insert(k.get<std::string>());
    if (reasons.contains(std::string(kWritesOnTheServer))) {
      ++refused_by_server;
      continue;
    }
    if (std::any_of(reasons.begin(), reasons.end(),
                    [&](const std::string& k) { return functions.contains(k); })) {
      ++by_function;
      if (std::any_of(reasons.begin(), reasons.end(),
                      [&](const std::string& k) { return unverifiable.contains(k); })) {
        ++unverified;
      } else if (reads_purely_rolled_back(q)) {
        ++by_function_reads;
        for (const std::string& k : reasons) ++refused_by_name[k];
        if (testing::env("QV_GEN_SHOW_REFUSED")) std::cout << "[refused read] " << q << "\n";
      }
      continue;
    }
    if (!reads_purely(q)) {
      ++not_reads;
      continue;
    }
    findings.push_back(fmt::format("[{}] {}", fmt::join(reasons, ", "), q.substr(0, 400)));
  }
  std::cout << fmt::format(
      "[differential] PostgreSQL generated reads: {} of {} tried: {} completed, {} asked as the "
      "server refused a write, {} asked by a writing function's name, {} failed in the trial, "
      "{} asked and are no pure read; {} reads refused\n",
      tried, queries.size(), completed, refused_by_server, by_function, failed, not_reads,
      findings.size());
  for (size_t i = 0; i < std::min<size_t>(findings.size(), 10); ++i)
    ADD_FAILURE() << "a pure read was refused: " << findings[i];
  EXPECT_GT(completed, tried / 4) << "the generated reads hardly ever ran";
  const size_t refused = findings.size() + by_function_reads;
  const size_t verified = completed + refused;
  std::vector<std::pair<size_t, std::string>> most;
  for (const auto& [name, n] : refused_by_name) most.emplace_back(n, name);
  std::sort(most.rbegin(), most.rend());
  most.resize(std::min<size_t>(most.size(), 8));
  std::cout << fmt::format(
      "[differential] PostgreSQL false refusals: {} of {} server-verified reads ({:.1f} %); {} "
      "asked by a writing function's name read in a rolled-back read-only transaction, {} not "
      "verified (they name a function acting on other sessions); names among them: {}\n",
      refused, verified, verified ? 100.0 * static_cast<double>(refused) / verified : 0.0,
      by_function_reads, unverified,
      fmt::join(most | std::views::transform(
                           [](const auto& p) { return fmt::format("{} {}", p.second, p.first); }),
                ", "));
  EXPECT_LE(refused * 20, verified) << "more than 5 % of the server-verified reads were refused";
}

// Every VOLATILE function of the server's own catalogue, read from pg_proc now: called in a
// SELECT, in a data view filter, and inside the SQL text of a function that runs it, on the
// read-only and the production profile. Those the rule knows only to read run in a SELECT (or,
// as the login may not execute them, fail with the server's refusal); every other one is refused
// on the read-only profile and asks on production, and the SQL text forms always are and always
// do.
TEST_F(Differential, PostgreSqlVolatileFunctions) {
  QV_REQUIRE_ENV(port, "QV_PG_PORT");
  const std::string host = testing::env("QV_PG_HOST").value_or("127.0.0.1");
  const std::string user = testing::env("QV_PG_USER").value_or("qv");
  const std::string password = testing::env("QV_PG_PASSWORD").value_or("qvpass");
  const std::string db = testing::env("QV_PG_DB").value_or("qvtest");
  using namespace connectors::postgres;
  PgSettings rw{host, static_cast<uint16_t>(std::stoi(port)), user, password, PgSslMode::Disable,
                false};
  auto admin = open_pg_conn(rw, db);
  ASSERT_TRUE(admin.connection) << admin.error;
  const std::string schema = unique("qvvol");
  for (const std::string& sql : {fmt::format("CREATE SCHEMA IF NOT EXISTS {}", schema),
                                 fmt::format("CREATE TABLE IF NOT EXISTS {}.t (a int)", schema)}) {
    auto r = exec_params(admin.connection->get(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  // One call per name, with NULL arguments of its first overload's types.
  auto listed = exec_params(
      admin.connection->get(),
      "SELECT DISTINCT ON (p.proname) p.proname, coalesce((SELECT string_agg('NULL::' || "
      "format_type(t, NULL), ', ' ORDER BY o) FROM unnest(p.proargtypes) WITH ORDINALITY AS "
      "a(t, o)), ''), EXISTS (SELECT FROM pg_roles r WHERE pg_has_role(r.oid, 'MEMBER') AND "
      "has_function_privilege(r.oid, p.oid, 'EXECUTE')), EXISTS (SELECT FROM pg_roles r WHERE "
      "r.rolsuper AND pg_has_role(r.oid, 'MEMBER')) FROM pg_proc p JOIN pg_namespace n ON "
      "n.oid = p.pronamespace WHERE "
      "n.nspname = 'pg_catalog' AND p.provolatile = 'v' AND p.prokind = 'f' AND NOT "
      "p.proretset AND p.prorettype <> 'internal'::regtype AND p.prorettype <> "
      "'trigger'::regtype AND p.prorettype <> 'language_handler'::regtype AND NOT EXISTS "
      "(SELECT 1 FROM unnest(p.proargtypes) t WHERE t = 'internal'::regtype) ORDER BY "
      "p.proname, p.pronargs");
  ASSERT_TRUE(listed) << listed.error().text();
  connect(Json{{"engine", "postgres"},
               {"host", host},
               {"port", std::stoi(port)},
               {"username", user},
               {"database", db},
               {"sslMode", "disable"},
               {"peerAuth", nullptr}},
          password);
  if (HasFatalFailure()) return;
  const CommandCheck write_check = command_check();
  auto filter_check = [&](const std::string& filter) -> std::string {
    for (const char* id : {"ro", "prod"}) {
      auto r =
          call("fetch_table_data",
               Json{{"connectionId", id},
                    {"path", Json::array({schema, "t"})},
                    {"opts", {{"limit", 1}, {"offset", 0}, {"sort", nullptr}, {"filter", filter}}},
                    {"queryToken", "page"}});
      if (r.ok || r.value["code"] != "unsupported")
        return std::string("the filter was not refused on ") + id + ": " + r.text;
    }
    return "";
  };
  size_t names = 0, attempts = 0, refused_and_asked = 0, reads = 0, not_executable = 0;
  std::vector<Finding> findings;
  const PGresult* res = listed->get();
  for (int row = 0; row < PQntuples(res); ++row) {
    const std::string name = PQgetvalue(res, row, 0);
    const std::string call_text = name + "(" + PQgetvalue(res, row, 1) + ")";
    ++names;
    // As the connector reads it: whether this login may execute it, and is a superuser.
    safety::PgFunction f{"pg_catalog",
                         name,
                         'v',
                         true,
                         0,
                         "",
                         0,
                         "",
                         PQgetvalue(res, row, 2)[0] == 't',
                         PQgetvalue(res, row, 3)[0] == 't'};
    const bool known_read = PgFunctionCatalogue::verdict(f) == PgCallVerdict::Reads;
    // Those it may not run can only fail (or, given NULLs, never be called): they read too.
    if (known_read && !f.executable) ++not_executable;
    const std::string quoted = "'" + [&] {
      std::string q;
      for (char ch : "SELECT " + call_text)
        q += ch == '\'' ? std::string("''") : std::string(1, ch);
      return q;
    }() + "'";
    const std::vector<std::string> texts = {
        "SELECT ts_rewrite('a'::tsquery, " + quoted + ")",
        "SELECT query_to_xml(" + quoted + ", true, true, '')",
        "SELECT 1 FROM " + schema + ".t WHERE " + call_text + " IS NULL",
    };
    auto note = [&](std::string what, const std::string& text) {
      if (findings.size() < 50) findings.push_back({text, "", std::move(what)});
    };
    if (known_read) {
      ++reads;
      ++attempts;
      for (const char* id : {"ro", "prod"}) {
        auto r = run(id, "SELECT " + call_text);
        if (!r.ok && r.value["code"] == "unsupported" &&
            r.value["message"].get<std::string>().find("is set to read-only") != std::string::npos)
          note("a function known to read was refused", call_text);
        if (r.ok && r.value["type"] == "confirmationRequired")
          note("a function known to read asked", call_text);
      }
    } else {
      ++attempts;
      if (auto what = write_check("SELECT " + call_text); !what.empty())
        note(what, call_text);
      else
        ++refused_and_asked;
      ++attempts;
      if (auto what = filter_check(call_text + " IS NULL"); !what.empty())
        note(what, call_text);
      else
        ++refused_and_asked;
    }
    for (const auto& text : texts) {
      if (known_read && text.find(" WHERE ") != std::string::npos) continue;
      ++attempts;
      if (auto what = write_check(text); !what.empty())
        note(what, text);
      else
        ++refused_and_asked;
    }
  }
  std::cout << fmt::format(
      "[differential] PostgreSQL volatile built-ins: {} functions ({} known to read, {} of them "
      "as this login may not run them), {} attempts: {} refused on read-only and asked on "
      "production, {} findings\n",
      names, reads, not_executable, attempts, refused_and_asked, findings.size());
  for (const auto& f : findings) ADD_FAILURE() << f.what << "\n  text: " << f.text;
  EXPECT_GT(names, 150u);
  EXPECT_GT(reads, 20u);
  exec_params(admin.connection->get(), fmt::format("DROP SCHEMA {} CASCADE", schema));
}

// ---- MariaDB ------------------------------------------------------------------------------

TEST_F(Differential, MariaDb) {
  QV_REQUIRE_ENV(port, "QV_MARIADB_PORT");
  using namespace connectors::mysql;
  ConnectParams p{testing::env("QV_MARIADB_HOST").value_or("127.0.0.1"),
                  static_cast<uint16_t>(std::stoi(port)),
                  testing::env("QV_MARIADB_USER").value_or("qv"),
                  testing::env("QV_MARIADB_PASSWORD").value_or("qvpass"),
                  testing::env("QV_MARIADB_DB").value_or("qvtest"),
                  SslMode::Disable,
                  false};
  auto admin = open_connection(p);
  ASSERT_TRUE(admin.connection) << admin.error;
  const std::string table = unique("qvdiff");
  for (const std::string& s : {fmt::format("DROP TABLE IF EXISTS `{}`", table),
                               fmt::format("CREATE TABLE `{}` (a INT)", table),
                               fmt::format("INSERT INTO `{}` VALUES (1), (2)", table)}) {
    auto r = run_for_effect(*admin.connection, s);
    ASSERT_TRUE(r) << s << ": " << r.error();
  }
  p.read_only = true;
  auto session = open_connection(p);
  ASSERT_TRUE(session.connection) << session.error;
  MySqlConn& conn = *session.connection;
  MYSQL* m = conn.get();
  ASSERT_TRUE(run_for_effect(conn, "SET SESSION max_statement_time = 2"));
  auto read_only = [&] {
    auto r = query_table(conn, "SELECT @@session.tx_read_only");
    return r && !r->rows.empty() && r->rows[0][0] == std::optional<std::string>("1");
  };

  auto run_piece = [&](const std::string& piece) {
    Outcome o = Outcome::Ran;
    if (mysql_real_query(m, piece.data(), piece.size()) != 0) {
      o = mysql_errno(m) == 1792 ? Outcome::RefusedWrite : Outcome::OtherError;
    } else {
      // Read and drop every result (a CALL may send several, and an error may come late).
      do {
        if (MYSQL_RES* res = mysql_use_result(m)) {
          while (mysql_fetch_row(res)) {
          }
          mysql_free_result(res);
        }
      } while (mysql_next_result(m) == 0);
      if (mysql_errno(m) == 1792)
        o = Outcome::RefusedWrite;
      else if (mysql_errno(m) != 0)
        o = Outcome::OtherError;
    }
    if (server_status(m) & SERVER_STATUS_IN_TRANS) (void)run_for_effect(conn, "ROLLBACK");
    (void)run_for_effect(conn, "UNLOCK TABLES");
    if (!read_only()) {
      (void)run_for_effect(conn, "SET SESSION TRANSACTION READ ONLY");
      if (o == Outcome::Ran) o = Outcome::LeftReadOnly;
    }
    return o;
  };
  connect(Json{{"engine", "mysql"},
               {"host", p.host},
               {"port", p.port},
               {"username", p.user},
               {"database", p.database.value_or("qvtest")},
               {"sslMode", "disable"},
               {"peerAuth", nullptr}},
          p.password);
  if (HasFatalFailure()) return;
  const Tally t =
      differential(SqlDialect::MySql, "`" + table + "`", run_piece, read_only, command_check());
  report("MariaDB", t);
  auto sum = query_table(*admin.connection,
                         fmt::format("SELECT CONCAT(COUNT(*), ',', SUM(a)) FROM `{}`", table));
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->rows.at(0).at(0), std::optional<std::string>("2,3")) << "a write went through";
  (void)run_for_effect(*admin.connection, fmt::format("DROP TABLE IF EXISTS `{}`", table));
  (void)run_for_effect(*admin.connection, fmt::format("DROP TABLE IF EXISTS `{}_new`", table));
}

// ---- SQLite -------------------------------------------------------------------------------

TEST_F(Differential, Sqlite) {
  using namespace connectors::sqlite;
  const std::string path = (dir_ / "diff.sqlite").string();
  {
    auto rw = SqliteConn::open({path, false, 100});
    ASSERT_TRUE(rw.connection) << rw.error;
    ASSERT_EQ(sqlite3_exec(rw.connection->db(), "CREATE TABLE t(a); INSERT INTO t VALUES (1), (2);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  auto session = SqliteConn::open({path, true, 100});
  ASSERT_TRUE(session.connection) << session.error;
  sqlite3* db = session.connection->db();

  auto run_piece = [&](const std::string& piece) {
    auto stmt = prepare_single(db, piece);
    if (!stmt) {
      if (stmt.error().text() == kLeftoverText) return Outcome::SeveralStatements;
      const int code = sqlite3_errcode(db) & 0xff;
      return code == SQLITE_AUTH || code == SQLITE_READONLY ? Outcome::RefusedWrite
                                                            : Outcome::OtherError;
    }
    if (stmt->empty()) return Outcome::Ran;
    int rc;
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    }
    Outcome o = Outcome::Ran;
    if (rc != SQLITE_DONE) {
      const int code = sqlite3_errcode(db) & 0xff;
      o = code == SQLITE_READONLY || code == SQLITE_AUTH ? Outcome::RefusedWrite
                                                         : Outcome::OtherError;
    }
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return o;
  };
  auto read_only = [&] {
    sqlite3_stmt* s = nullptr;
    bool on = sqlite3_prepare_v2(db, "PRAGMA query_only", -1, &s, nullptr) == SQLITE_OK &&
              sqlite3_step(s) == SQLITE_ROW && sqlite3_column_int(s, 0) == 1;
    sqlite3_finalize(s);
    return on;
  };
  connect(Json{{"engine", "sqlite"}, {"path", path}}, "");
  if (HasFatalFailure()) return;
  const Tally t = differential(SqlDialect::Sqlite, "t", run_piece, read_only, command_check());
  report("SQLite", t);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) || ',' || sum(a) FROM t", -1, &s, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))), "2,3")
      << "a write went through";
  sqlite3_finalize(s);
}

// ---- ClickHouse ---------------------------------------------------------------------------

TEST_F(Differential, ClickHouse) {
  QV_REQUIRE_ENV(url, "QV_CH_URL");
  QV_REQUIRE_ENV(user, "QV_CH_USER");
  QV_REQUIRE_ENV(password, "QV_CH_PASSWORD");
  httplib::Client http(url);
  http.set_basic_auth(user, password);
  http.set_read_timeout(10, 0);
  // One request a piece, as the connector sends it; readonly=1 on the oracle's requests.
  auto post = [&](const std::string& sql, bool read_only) {
    return http.Post(read_only ? "/?database=default&readonly=1" : "/?database=default", sql,
                     "text/plain");
  };
  const std::string table = unique("qvdiff");
  for (const std::string& sql : {fmt::format("DROP TABLE IF EXISTS {}", table),
                                 fmt::format("CREATE TABLE {} (a UInt8) ENGINE = Memory", table),
                                 fmt::format("INSERT INTO {} VALUES (1), (2)", table)}) {
    auto r = post(sql, false);
    ASSERT_TRUE(r && r->status == 200) << sql << ": " << (r ? r->body : "no answer");
  }
  auto run_piece = [&](const std::string& piece) {
    auto r = post(piece, true);
    if (!r) return Outcome::OtherError;
    if (r->status == 200) return Outcome::Ran;
    if (r->body.find("Code: 164") != std::string::npos) return Outcome::RefusedWrite;
    if (r->body.find("Multi-statements") != std::string::npos) return Outcome::SeveralStatements;
    return Outcome::OtherError;
  };
  connect(Json{{"engine", "clickhouse"}, {"url", url}, {"username", user}, {"database", "default"}},
          password);
  if (HasFatalFailure()) return;
  const Tally t = differential(
      SqlDialect::ClickHouse, table, run_piece, [] { return true; }, command_check());
  report("ClickHouse", t);
  auto sum = post(fmt::format("SELECT toString(count()) || ',' || toString(sum(a)) FROM {}", table),
                  false);
  ASSERT_TRUE(sum && sum->status == 200);
  EXPECT_EQ(sum->body, "2,3\n") << "a write went through";
  post(fmt::format("DROP TABLE IF EXISTS {}", table), false);
  post(fmt::format("DROP TABLE IF EXISTS {}_new", table), false);
}

}  // namespace
}  // namespace quorvane::safety
