// The SQL rule of the risk check: each statement the splitter cuts, judged on its tokens.
#include <algorithm>
#include <initializer_list>
#include <unordered_set>

#include "safety/risk_internal.h"
#include "text/unicode_text.h"

namespace quorvane::safety {

namespace {

using detail::ascii_upper;
using sql::Token;
using sql::TokenKind;
using NameSet = std::unordered_set<std::string_view>;

NameSet set_of(std::initializer_list<std::string_view> names) {
  return NameSet(names);
}

// ---- The words of each dialect that make a statement mutating (all upper case). ----

// The first word of a statement that writes or acts on the server.
const NameSet& leading_commands(SqlDialect d) {
  static const NameSet pg = set_of({
      "DO",  // anonymous code block
      "ANALYZE",
      "ANALYSE",
      "CLUSTER",
      "CHECKPOINT",  // allowed in read-only transactions
      "LOAD",        // loads a shared library into the server
      "NOTIFY",      // allowed in read-only transactions
      "DISCARD",     // DISCARD ALL resets default_transaction_read_only
      "COMMENT",
      "SECURITY",
      "REFRESH",
      "IMPORT",
      "REASSIGN",
  });
  static const NameSet my = set_of({
      "LOAD",
      "INSTALL",
      "UNINSTALL",
      "PURGE",
      "RESET",
      "CHANGE",
      "KILL",
      "SHUTDOWN",
      "RESTART",
      "BINLOG",
      "CLONE",
      "IMPORT",
      "STOP",
      // MariaDB's compound statements outside stored programs (anonymous code blocks).
      "IF",
      "CASE",
      "LOOP",
      "REPEAT",
      "WHILE",
      "FOR",
  });
  static const NameSet lite = set_of({"ANALYZE"});
  static const NameSet ch = set_of({"KILL", "EXCHANGE", "UNDROP", "BACKUP", "RESTORE"});
  switch (d) {
    case SqlDialect::Postgres:
      return pg;
    case SqlDialect::MySql:
      return my;
    case SqlDialect::Sqlite:
      return lite;
    case SqlDialect::ClickHouse:
      return ch;
  }
  return pg;
}

// One of four per-dialect sets.
const NameSet& of_dialect(SqlDialect d, const NameSet& pg, const NameSet& my, const NameSet& lite,
                          const NameSet& ch) {
  switch (d) {
    case SqlDialect::Postgres:
      return pg;
    case SqlDialect::MySql:
      return my;
    case SqlDialect::Sqlite:
      return lite;
    case SqlDialect::ClickHouse:
      return ch;
  }
  return pg;
}

// Functions that write, act on the server or run SQL given as text, matched as words or quoted
// names anywhere in a statement.
const NameSet& writing_functions(SqlDialect d) {
  static const NameSet pg = set_of({
      // Large objects: they write even inside a read-only transaction.
      "LO_CREAT",
      "LO_CREATE",
      "LO_FROM_BYTEA",
      "LO_IMPORT",
      "LO_EXPORT",
      "LO_PUT",
      "LO_TRUNCATE",
      "LO_TRUNCATE64",
      "LO_UNLINK",
      "LOWRITE",
      // Replication slots and origins.
      "PG_CREATE_PHYSICAL_REPLICATION_SLOT",
      "PG_CREATE_LOGICAL_REPLICATION_SLOT",
      "PG_DROP_REPLICATION_SLOT",
      "PG_COPY_PHYSICAL_REPLICATION_SLOT",
      "PG_COPY_LOGICAL_REPLICATION_SLOT",
      "PG_REPLICATION_SLOT_ADVANCE",
      "PG_LOGICAL_SLOT_GET_CHANGES",
      "PG_LOGICAL_SLOT_GET_BINARY_CHANGES",
      "PG_LOGICAL_EMIT_MESSAGE",
      "PG_REPLICATION_ORIGIN_CREATE",
      "PG_REPLICATION_ORIGIN_DROP",
      "PG_REPLICATION_ORIGIN_ADVANCE",
      "PG_REPLICATION_ORIGIN_SESSION_SETUP",
      "PG_REPLICATION_ORIGIN_SESSION_RESET",
      "PG_REPLICATION_ORIGIN_XACT_SETUP",
      "PG_REPLICATION_ORIGIN_XACT_RESET",
      // Files on the server host (adminpack).
      "PG_FILE_WRITE",
      "PG_FILE_RENAME",
      "PG_FILE_UNLINK",
      "PG_FILE_SYNC",
      // Server control and statistics.
      "PG_RELOAD_CONF",
      "PG_ROTATE_LOGFILE",
      "PG_LOGFILE_ROTATE",
      "PG_SWITCH_WAL",
      "PG_SWITCH_XLOG",
      "PG_CREATE_RESTORE_POINT",
      "PG_BACKUP_START",
      "PG_BACKUP_STOP",
      "PG_START_BACKUP",
      "PG_STOP_BACKUP",
      "PG_PROMOTE",
      "PG_WAL_REPLAY_PAUSE",
      "PG_WAL_REPLAY_RESUME",
      "PG_XLOG_REPLAY_PAUSE",
      "PG_XLOG_REPLAY_RESUME",
      "PG_TERMINATE_BACKEND",
      "PG_CANCEL_BACKEND",
      "PG_LOG_BACKEND_MEMORY_CONTEXTS",
      "PG_IMPORT_SYSTEM_COLLATIONS",
      "PG_EXTENSION_CONFIG_DUMP",
      "PG_STAT_STATEMENTS_RESET",
      "BRIN_SUMMARIZE_NEW_VALUES",
      "BRIN_SUMMARIZE_RANGE",
      "BRIN_DESUMMARIZE_RANGE",
      "GIN_CLEAN_PENDING_LIST",
      // Notifications, sequences and settings (set_config can turn read-only off).
      "PG_NOTIFY",
      "NEXTVAL",
      "SETVAL",
      "SET_CONFIG",
      // Functions that run SQL given as text, which the check cannot see.
      "QUERY_TO_XML",
      "QUERY_TO_XMLSCHEMA",
      "QUERY_TO_XML_AND_XMLSCHEMA",
      "TS_STAT",
      "CONNECTBY",
  });
  static const NameSet my = set_of({"NEXTVAL", "SETVAL", "SYS_EXEC", "SYS_EVAL"});
  static const NameSet lite = set_of({"LOAD_EXTENSION", "WRITEFILE", "EDIT", "FTS3_TOKENIZER"});
  static const NameSet ch = set_of({});
  return of_dialect(d, pg, my, lite, ch);
}

// Families of writing functions by prefix (PostgreSQL: pg_stat_reset*, dblink*, crosstab*,
// binary_upgrade_*).
constexpr std::string_view kPgFunctionPrefixes[] = {"PG_STAT_RESET", "DBLINK", "CROSSTAB",
                                                    "BINARY_UPGRADE_"};

// Names that make a SET (or RESET) statement a change of the access mode, of the lexer's
// reading of later text, or of the server as a whole.
const NameSet& set_names(SqlDialect d) {
  static const NameSet pg = set_of({"DEFAULT_TRANSACTION_READ_ONLY", "TRANSACTION_READ_ONLY",
                                    "STANDARD_CONFORMING_STRINGS", "CLIENT_ENCODING", "NAMES"});
  static const NameSet my =
      set_of({"TX_READ_ONLY", "TRANSACTION_READ_ONLY", "SQL_MODE", "NAMES", "CHARACTER", "CHARSET",
              "CHARACTER_SET_CLIENT", "PASSWORD", "GLOBAL", "PERSIST", "PERSIST_ONLY"});
  static const NameSet ch = set_of({"READONLY", "ALLOW_DDL"});
  static const NameSet none = set_of({});
  return of_dialect(d, pg, my, none, ch);
}

// SQLite pragmas whose argument names what to read (a table, an index, a check limit); every
// other pragma given a value sets it.
const NameSet& reading_pragmas() {
  static const NameSet s =
      set_of({"TABLE_INFO", "TABLE_XINFO", "TABLE_LIST", "INDEX_INFO", "INDEX_XINFO", "INDEX_LIST",
              "FOREIGN_KEY_LIST", "FOREIGN_KEY_CHECK", "INTEGRITY_CHECK", "QUICK_CHECK"});
  return s;
}
// SQLite pragmas that write even without a value.
const NameSet& acting_pragmas() {
  static const NameSet s = set_of({"OPTIMIZE", "WAL_CHECKPOINT", "INCREMENTAL_VACUUM"});
  return s;
}

// ---- Tokens of one statement as the rules see them. ----

// The value of a quoted name in upper case: the quotes taken off, doubled quotes and escapes
// resolved, so "lo_import", `tx_read_only` and U&"lo\005fimport" read as the names they are.
std::string quoted_name_value(std::string_view raw, SqlDialect d) {
  std::string out;
  if (raw.size() >= 3 && (raw[0] == 'U' || raw[0] == 'u') && raw[1] == '&') {
    // PostgreSQL Unicode escapes \XXXX and \+XXXXXX (with the default escape character).
    const std::string_view body = raw.substr(3, raw.size() >= 4 ? raw.size() - 4 : 0);
    for (size_t i = 0; i < body.size();) {
      auto hex_value = [&](size_t from, size_t len, char32_t& v) {
        if (from + len > body.size()) return false;
        v = 0;
        for (size_t k = from; k < from + len; ++k) {
          const char c = body[k];
          int h = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
          if (h < 0) return false;
          v = v * 16 + static_cast<char32_t>(h);
        }
        return true;
      };
      char32_t v = 0;
      if (body[i] == '\\' && i + 1 < body.size() && body[i + 1] == '\\') {
        out += '\\';
        i += 2;
      } else if (body[i] == '\\' && i + 1 < body.size() && body[i + 1] == '+' &&
                 hex_value(i + 2, 6, v)) {
        text::append_utf8(out, v);
        i += 8;
      } else if (body[i] == '\\' && hex_value(i + 1, 4, v)) {
        text::append_utf8(out, v);
        i += 5;
      } else if (body[i] == '"' && i + 1 < body.size() && body[i + 1] == '"') {
        out += '"';
        i += 2;
      } else {
        out += body[i++];
      }
    }
    return ascii_upper(out);
  }
  if (raw.size() >= 6 && raw.substr(0, 3) == "\xE2\x80\x9C")  // ClickHouse “name”
    return ascii_upper(raw.substr(3, raw.size() - 6));
  if (raw.size() < 2) return ascii_upper(raw);
  const char open = raw[0];
  const char close = open == '[' ? ']' : open;
  std::string_view body = raw.substr(1);
  if (!body.empty() && body.back() == close) body.remove_suffix(1);
  if (open == '[') return ascii_upper(body);
  const bool backslash = d == SqlDialect::ClickHouse;
  for (size_t i = 0; i < body.size(); ++i) {
    if (backslash && body[i] == '\\' && i + 1 < body.size()) {
      out += body[++i];
    } else if (body[i] == open && i + 1 < body.size() && body[i + 1] == open) {
      out += open;
      ++i;
    } else {
      out += body[i];
    }
  }
  return ascii_upper(out);
}

struct Sig {
  TokenKind kind;
  std::string name;  // Word: the word in upper case; QuotedName: its value in upper case
  char op = 0;       // Other: its first byte
};

bool is_word(const std::vector<Sig>& sig, size_t i, std::string_view upper) {
  return i < sig.size() && sig[i].kind == TokenKind::Word && sig[i].name == upper;
}
bool is_op(const std::vector<Sig>& sig, size_t i, char op) {
  return i < sig.size() && sig[i].kind == TokenKind::Other && sig[i].op == op;
}
bool is_name(const Sig& s) {
  return s.kind == TokenKind::Word || s.kind == TokenKind::QuotedName;
}

// The matched words of one statement: the 24 keywords in table order, then the other markers
// in the order first found.
class Matches {
 public:
  void keyword(size_t index) { keywords_[index] = true; }
  void add(std::string_view marker) {
    if (std::find(extra_.begin(), extra_.end(), marker) == extra_.end())
      extra_.emplace_back(marker);
  }
  std::vector<std::string> list() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < SQL_KEYWORDS.size(); ++i)
      if (keywords_[i]) out.emplace_back(SQL_KEYWORDS[i]);
    out.insert(out.end(), extra_.begin(), extra_.end());
    return out;
  }

 private:
  std::array<bool, SQL_KEYWORDS.size()> keywords_{};
  std::vector<std::string> extra_;
};

size_t keyword_index(std::string_view upper) {
  for (size_t i = 0; i < SQL_KEYWORDS.size(); ++i)
    if (SQL_KEYWORDS[i] == upper) return i;
  return SQL_KEYWORDS.size();
}

// The rules of the SQL dialects over the significant tokens of one statement.
void judge(const std::vector<Sig>& sig, SqlDialect d, Matches& m) {
  if (sig.empty()) return;
  // The statement's first word; a MySQL label ("name: BEGIN …") is skipped.
  size_t lead = sig[0].kind == TokenKind::Word ? 0 : sig.size();
  if (d == SqlDialect::MySql && lead == 0 && is_op(sig, 1, ':') && sig.size() > 2 &&
      sig[2].kind == TokenKind::Word)
    lead = 2;
  const std::string_view first = lead < sig.size() ? std::string_view(sig[lead].name) : "";
  const bool set_statement = first == "SET" || (d == SqlDialect::Postgres && first == "RESET");

  if (!first.empty() && leading_commands(d).contains(first)) m.add(first);

  const NameSet& functions = writing_functions(d);
  const NameSet& setting_names = set_names(d);
  bool ch_settings = false;
  for (const auto& s : sig)
    if (s.kind == TokenKind::Word && (s.name == "SET" || s.name == "SETTINGS")) ch_settings = true;

  for (size_t i = 0; i < sig.size(); ++i) {
    const Sig& s = sig[i];
    if (!is_name(s)) continue;
    const std::string& w = s.name;
    if (s.kind == TokenKind::Word) {
      if (const size_t k = keyword_index(w); k < SQL_KEYWORDS.size()) {
        bool counts = true;
        // replace(a, 'x', 'y') is a function; REPLACE writes only as a statement.
        if (w == "REPLACE" && i != lead && is_op(sig, i + 1, '(')) counts = false;
        // SHOW CREATE TABLE t only reads.
        if (w == "CREATE" && first == "SHOW" && i == lead + 1) counts = false;
        // SYSTEM is a ClickHouse statement; elsewhere it is a name (system.tables).
        if (w == "SYSTEM" && i != lead && !(i > 0 && is_word(sig, i - 1, "ALTER"))) counts = false;
        if (counts) m.keyword(k);
      }
      // The access mode, in every statement that can set it.
      if (w == "READ" && is_word(sig, i + 1, "WRITE") &&
          (d == SqlDialect::Postgres || d == SqlDialect::MySql))
        m.add("READ WRITE");
      if (d == SqlDialect::Postgres) {
        if (w == "INTO" &&
            !(i > 0 && (is_word(sig, i - 1, "INSERT") || is_word(sig, i - 1, "MERGE"))))
          m.add("SELECT INTO");
        if (w == "RESET" && i == lead && is_word(sig, i + 1, "ALL")) m.add("RESET ALL");
      }
      if ((d == SqlDialect::Postgres || d == SqlDialect::MySql) && w == "SHARE" && i > 0 &&
          (is_word(sig, i - 1, "FOR") || is_word(sig, i - 1, "KEY")))
        m.add("FOR SHARE");
      if (d == SqlDialect::MySql) {
        if (w == "INTO" && is_word(sig, i + 1, "OUTFILE")) m.add("INTO OUTFILE");
        if (w == "INTO" && is_word(sig, i + 1, "DUMPFILE")) m.add("INTO DUMPFILE");
        if (w == "NEXT" && is_word(sig, i + 1, "VALUE")) m.add("NEXT VALUE");
        if (i == lead && w == "BEGIN" && is_word(sig, i + 1, "NOT") &&
            is_word(sig, i + 2, "ATOMIC"))
          m.add("BEGIN NOT ATOMIC");
        if (i == lead && w == "START" && !is_word(sig, i + 1, "TRANSACTION")) m.add("START");
        if (i == lead && w == "ANALYZE" &&
            (is_word(sig, i + 1, "TABLE") || is_word(sig, i + 1, "TABLES") ||
             is_word(sig, i + 1, "NO_WRITE_TO_BINLOG") || is_word(sig, i + 1, "LOCAL")))
          m.add("ANALYZE");
        if (set_statement && w == "DEFAULT" && is_word(sig, i + 1, "ROLE")) m.add("DEFAULT ROLE");
      }
      if (d == SqlDialect::ClickHouse && w == "INTO" && is_word(sig, i + 1, "OUTFILE"))
        m.add("INTO OUTFILE");
    }
    // Names: writing functions, and the settings a SET statement changes.
    if (functions.contains(w)) m.add(w);
    if (d == SqlDialect::Postgres)
      for (auto prefix : kPgFunctionPrefixes)
        if (std::string_view(w).starts_with(prefix)) m.add(w);
    if (d == SqlDialect::Sqlite && std::string_view(w).starts_with("PRAGMA_") &&
        acting_pragmas().contains(std::string_view(w).substr(7)))
      m.add("PRAGMA");
    const bool in_settings = d == SqlDialect::ClickHouse ? ch_settings : set_statement;
    if (in_settings && setting_names.contains(w)) m.add(w);
  }

  // SQLite: PRAGMA [schema.]name [= value | (value)].
  if (d == SqlDialect::Sqlite && first == "PRAGMA") {
    size_t k = lead + 1;
    if (k < sig.size() && is_name(sig[k]) && is_op(sig, k + 1, '.')) k += 2;
    if (k < sig.size() && is_name(sig[k])) {
      const std::string& name = sig[k].name;
      const bool value = is_op(sig, k + 1, '=') || is_op(sig, k + 1, '(');
      if (acting_pragmas().contains(name) || (value && !reading_pragmas().contains(name)))
        m.add("PRAGMA");
    }
  }
}

// The significant tokens of one statement, and its unsure markers.
std::vector<Sig> significant(std::string_view text, const std::vector<Token>& tokens, SqlDialect d,
                             Matches& m, bool& has_content) {
  std::vector<Sig> sig;
  has_content = false;
  for (const Token& t : tokens) {
    if (t.unterminated) {
      m.add(t.kind == TokenKind::Comment || t.kind == TokenKind::ExecClose ? kUnterminatedComment
                                                                           : kUnterminatedQuote);
      has_content = true;
    }
    if (t.ambiguous) {
      m.add(kAmbiguousComment);
      has_content = true;
    }
    if (!sql::is_significant(t.kind)) continue;
    has_content = true;
    const std::string_view raw = t.text(text);
    if (raw.find('\0') != std::string_view::npos) m.add(kNulByte);
    Sig s{t.kind, {}, 0};
    if (t.kind == TokenKind::Word)
      s.name = ascii_upper(raw);
    else if (t.kind == TokenKind::QuotedName)
      s.name = quoted_name_value(raw, d);
    else if (t.kind == TokenKind::Other)
      s.op = raw.empty() ? '\0' : raw[0];
    sig.push_back(std::move(s));
  }
  return sig;
}

}  // namespace

std::string strip_noise(std::string_view text, SqlDialect dialect) {
  std::string out;
  out.reserve(text.size());
  sql::Lexer lexer(text, dialect);
  Token t;
  while (lexer.next(t)) {
    if (!sql::is_noise(t.kind)) {
      out.append(text.substr(t.begin, t.end - t.begin));
      continue;
    }
    // One space per character: continuation bytes of a multi-byte character add nothing.
    for (size_t k = t.begin; k < t.end; ++k) {
      auto b = static_cast<unsigned char>(text[k]);
      if (b == '\n')
        out += '\n';
      else if ((b & 0xC0) != 0x80)
        out += ' ';
    }
  }
  return out;
}

RiskAssessment assess_sql(std::string_view text, SqlDialect dialect) {
  RiskAssessment a;
  sql::StatementReader reader(text, dialect);
  std::vector<Token> tokens;
  size_t begin = 0, end = 0;
  while (reader.next(begin, end, tokens)) {
    Matches m;
    bool has_content = false;
    const auto sig = significant(text, tokens, dialect, m, has_content);
    if (!has_content) continue;  // blanks and comments only: nothing runs
    judge(sig, dialect, m);
    StatementRisk s;
    s.matched_keywords = m.list();
    s.is_mutating = !s.matched_keywords.empty();
    s.statement = excerpt(text.substr(begin, end - begin));
    a.statements.push_back(std::move(s));
  }
  return detail::finish(std::move(a));
}

}  // namespace quorvane::safety
