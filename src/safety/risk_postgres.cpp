// PostgreSQL's allow rule: the statements known to read, and what makes even those write.
#include "safety/risk_internal.h"
#include "safety/risk_sql.h"
#include "text/ascii.h"

namespace quorvane::safety::sqlrisk {

namespace {

// Functions that write, act on the server or run SQL given as text, matched as names anywhere.
const NameSet& pg_writing_functions() {
  static const NameSet s = {
      // Large objects: they write even inside a read-only transaction.
      "LO_CREAT", "LO_CREATE", "LO_FROM_BYTEA", "LO_IMPORT", "LO_EXPORT", "LO_PUT", "LO_TRUNCATE",
      "LO_TRUNCATE64", "LO_UNLINK", "LOWRITE",
      // Replication slots and origins.
      "PG_CREATE_PHYSICAL_REPLICATION_SLOT", "PG_CREATE_LOGICAL_REPLICATION_SLOT",
      "PG_DROP_REPLICATION_SLOT", "PG_COPY_PHYSICAL_REPLICATION_SLOT",
      "PG_COPY_LOGICAL_REPLICATION_SLOT", "PG_REPLICATION_SLOT_ADVANCE",
      "PG_LOGICAL_SLOT_GET_CHANGES", "PG_LOGICAL_SLOT_GET_BINARY_CHANGES",
      "PG_LOGICAL_EMIT_MESSAGE", "PG_REPLICATION_ORIGIN_CREATE", "PG_REPLICATION_ORIGIN_DROP",
      "PG_REPLICATION_ORIGIN_ADVANCE", "PG_REPLICATION_ORIGIN_SESSION_SETUP",
      "PG_REPLICATION_ORIGIN_SESSION_RESET", "PG_REPLICATION_ORIGIN_XACT_SETUP",
      "PG_REPLICATION_ORIGIN_XACT_RESET",
      // Files on the server host (adminpack).
      "PG_FILE_WRITE", "PG_FILE_RENAME", "PG_FILE_UNLINK", "PG_FILE_SYNC",
      // Server control and statistics.
      "PG_RELOAD_CONF", "PG_ROTATE_LOGFILE", "PG_LOGFILE_ROTATE", "PG_SWITCH_WAL", "PG_SWITCH_XLOG",
      "PG_CREATE_RESTORE_POINT", "PG_BACKUP_START", "PG_BACKUP_STOP", "PG_START_BACKUP",
      "PG_STOP_BACKUP", "PG_PROMOTE", "PG_WAL_REPLAY_PAUSE", "PG_WAL_REPLAY_RESUME",
      "PG_XLOG_REPLAY_PAUSE", "PG_XLOG_REPLAY_RESUME", "PG_TERMINATE_BACKEND", "PG_CANCEL_BACKEND",
      "PG_LOG_BACKEND_MEMORY_CONTEXTS", "PG_IMPORT_SYSTEM_COLLATIONS", "PG_EXTENSION_CONFIG_DUMP",
      "PG_STAT_STATEMENTS_RESET", "BRIN_SUMMARIZE_NEW_VALUES", "BRIN_SUMMARIZE_RANGE",
      "BRIN_DESUMMARIZE_RANGE", "GIN_CLEAN_PENDING_LIST",
      // Notifications, sequences and settings (set_config can turn read-only off).
      "PG_NOTIFY", "NEXTVAL", "SETVAL", "SET_CONFIG",
      // Functions that run SQL given as text, which the check cannot see.
      "QUERY_TO_XML", "QUERY_TO_XMLSCHEMA", "QUERY_TO_XML_AND_XMLSCHEMA", "TS_STAT", "TS_REWRITE",
      "CONNECTBY"};
  return s;
}

// Families of writing functions by prefix: pg_stat_reset*, dblink*, crosstab*, binary_upgrade_*.
const NameSet& pg_writing_families() {
  static const NameSet s({}, {"PG_STAT_RESET", "DBLINK", "CROSSTAB", "BINARY_UPGRADE_"});
  return s;
}

// Settings whose change turns read-only off, changes how later text is read, or changes the role.
const NameSet& pg_guarded_settings() {
  static const NameSet s = {"DEFAULT_TRANSACTION_READ_ONLY",
                            "TRANSACTION_READ_ONLY",
                            "STANDARD_CONFORMING_STRINGS",
                            "CLIENT_ENCODING",
                            "NAMES",
                            "ROLE",
                            "SESSION_AUTHORIZATION"};
  return s;
}

// Everything in the statement that writes whatever kind of statement it is. Without the
// server's catalogue the known writing functions count wherever their names stand; with it
// every call is judged by it (pg_calls), which knows them too.
void pg_scan(const Span& s, Matches& m, bool catalogue) {
  const NameSet& writing = pg_writing_functions();
  const NameSet& families = pg_writing_families();
  for (size_t i = 0; i < s.size(); ++i) {
    if (!is_name(s[i])) continue;
    const std::string_view name = s.name(i);
    if (!catalogue && name.size() >= 6 && (in_set(writing, name) || in_set(families, name)))
      m.add(Upper(name).view());
    if (s[i].kind != sql::TokenKind::Word) continue;
    if (ieq(name, "READ") && is_word(s, i + 1, "WRITE")) m.add("READ WRITE");
    // FOR SHARE, FOR KEY SHARE: row locks a read-only transaction refuses.
    if (ieq(name, "SHARE") && i > 0 && (is_word(s, i - 1, "FOR") || is_word(s, i - 1, "KEY")))
      m.add("FOR SHARE");
  }
  nested_writes(s, false, m);
}

// The longest name the server keeps (NAMEDATALEN - 1 bytes); it cuts longer ones, at a
// character boundary.
constexpr size_t kPgNameMax = 63;

void pg_cut_name(std::string& name) {
  if (name.size() <= kPgNameMax) return;
  size_t cut = kPgNameMax;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  name.resize(cut);
}

// The name at `i` as the server reads it into `out`: a word folded to lower case (ASCII letters
// only, as the server folds them), a quoted name as written, U&"…" with its escapes under the
// default or its UESCAPE character; `i` moves past it (and its UESCAPE clause). False when it
// cannot be read with certainty.
bool pg_name(const Span& s, size_t& i, std::string& out) {
  out.clear();
  const std::string_view raw = s.raw(i);
  if (s[i].kind == sql::TokenKind::Word) {
    for (char c : raw) out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    ++i;
    pg_cut_name(out);
    return true;
  }
  const bool unicode = raw.size() >= 2 && (raw[0] == 'U' || raw[0] == 'u') && raw[1] == '&';
  const std::string_view quoted = unicode ? raw.substr(2) : raw;
  ++i;
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return false;
  std::string body;
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  for (size_t k = 0; k < inner.size(); ++k) {
    body += inner[k];
    if (inner[k] == '"') {
      if (k + 1 >= inner.size() || inner[k + 1] != '"') return false;
      ++k;
    }
  }
  if (!unicode) {
    out = std::move(body);
  } else {
    char escape = '\\';
    if (is_word(s, i, "UESCAPE")) {
      if (i + 1 >= s.size() || s[i + 1].kind != sql::TokenKind::String) {
        ++i;
        return false;
      }
      const auto c = pg_uescape_char(s.raw(i + 1));
      i += 2;
      if (!c) return false;
      escape = *c;
    }
    if (!pg_unicode_unescape(body, escape, out)) return false;
  }
  if (out.empty()) return false;
  pg_cut_name(out);
  return true;
}

// Words that stand before "(" as syntax, not as a call: reserved and column-name keywords, and
// the clause words that take a parenthesis. Any of them the catalogue has is judged as a call.
const NameSet& pg_syntax_words() {
  static const NameSet s = {"ALL",
                            "AND",
                            "ANY",
                            "ARRAY",
                            "AS",
                            "ASYMMETRIC",
                            "BETWEEN",
                            "BIGINT",
                            "BIT",
                            "BOOLEAN",
                            "BOTH",
                            "BY",
                            "CASE",
                            "CAST",
                            "CHAR",
                            "CHARACTER",
                            "COALESCE",
                            "COLLATE",
                            "COLUMNS",
                            "CONTENT",
                            "COPY",
                            "CROSS",
                            "CUBE",
                            "CURRENT_TIME",
                            "CURRENT_TIMESTAMP",
                            "DAY",
                            "DEC",
                            "DECIMAL",
                            "DEFAULT",
                            "DISTINCT",
                            "DOCUMENT",
                            "ELSE",
                            "END",
                            "EXCEPT",
                            "EXISTS",
                            "EXPLAIN",
                            "EXTRACT",
                            "FILTER",
                            "FLOAT",
                            "FOR",
                            "FORCE_NOT_NULL",
                            "FORCE_NULL",
                            "FORCE_QUOTE",
                            "FROM",
                            "FULL",
                            "GREATEST",
                            "GROUP",
                            "GROUPING",
                            "HAVING",
                            "HOUR",
                            "IN",
                            "INNER",
                            "INOUT",
                            "INT",
                            "INTEGER",
                            "INTERSECT",
                            "INTERVAL",
                            "INTO",
                            "IS",
                            "JOIN",
                            "JSON",
                            "JSON_ARRAY",
                            "JSON_ARRAYAGG",
                            "JSON_EXISTS",
                            "JSON_OBJECT",
                            "JSON_OBJECTAGG",
                            "JSON_QUERY",
                            "JSON_SCALAR",
                            "JSON_SERIALIZE",
                            "JSON_TABLE",
                            "JSON_VALUE",
                            "KEY",
                            "LATERAL",
                            "LEADING",
                            "LEAST",
                            "LEFT",
                            "LIMIT",
                            "LOCALTIME",
                            "LOCALTIMESTAMP",
                            "MATERIALIZED",
                            "MINUTE",
                            "MONTH",
                            "NATIONAL",
                            "NATURAL",
                            "NCHAR",
                            "NONE",
                            "NORMALIZE",
                            "NOT",
                            "NULLIF",
                            "NUMERIC",
                            "OF",
                            "OFFSET",
                            "ON",
                            "ONLY",
                            "OPERATOR",
                            "OR",
                            "ORDER",
                            "OUT",
                            "OUTER",
                            "OVER",
                            "OVERLAY",
                            "PARTITION",
                            "PASSING",
                            "POSITION",
                            "PRECISION",
                            "RANGE",
                            "REAL",
                            "RETURNING",
                            "RIGHT",
                            "ROLLUP",
                            "ROW",
                            "ROWS",
                            "SECOND",
                            "SELECT",
                            "SETOF",
                            "SETS",
                            "SMALLINT",
                            "SOME",
                            "STDOUT",
                            "SUBSTRING",
                            "SYMMETRIC",
                            "TABLE",
                            "TABLESAMPLE",
                            "THEN",
                            "TIME",
                            "TIMESTAMP",
                            "TO",
                            "TRAILING",
                            "TREAT",
                            "TRIM",
                            "UNION",
                            "USING",
                            "VALUE",
                            "VALUES",
                            "VARCHAR",
                            "VARYING",
                            "WHEN",
                            "WHERE",
                            "WINDOW",
                            "WITH",
                            "WITHIN",
                            "XMLATTRIBUTES",
                            "XMLCONCAT",
                            "XMLELEMENT",
                            "XMLEXISTS",
                            "XMLFOREST",
                            "XMLNAMESPACES",
                            "XMLPARSE",
                            "XMLPI",
                            "XMLROOT",
                            "XMLSERIALIZE",
                            "XMLTABLE",
                            "YEAR",
                            "ZONE"};
  return s;
}

// Marker of a called name that cannot be read with certainty.
constexpr std::string_view kUnreadableName = "UNREADABLE FUNCTION NAME";

// The words that can name neither a relation nor a column without quotes (the server's
// reserved and type or function name keywords): after one of them a name is no alias.
const NameSet& pg_reserved_words() {
  static const NameSet s = {
      "ALL", "ANALYSE", "ANALYZE", "AND", "ANY", "ARRAY", "AS", "ASC", "ASYMMETRIC", "BOTH", "CASE",
      "CAST", "CHECK", "COLLATE", "COLUMN", "CONSTRAINT", "CREATE", "CURRENT_CATALOG",
      "CURRENT_DATE", "CURRENT_ROLE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER",
      "DEFAULT", "DEFERRABLE", "DESC", "DISTINCT", "DO", "ELSE", "END", "EXCEPT", "FALSE", "FETCH",
      "FOR", "FOREIGN", "FROM", "GRANT", "GROUP", "HAVING", "IN", "INITIALLY", "INTERSECT", "INTO",
      "LATERAL", "LEADING", "LIMIT", "LOCALTIME", "LOCALTIMESTAMP", "NOT", "NULL", "OFFSET", "ON",
      "ONLY", "OR", "ORDER", "PLACING", "PRIMARY", "REFERENCES", "RETURNING", "SELECT",
      "SESSION_USER", "SOME", "SYMMETRIC", "TABLE", "THEN", "TO", "TRAILING", "TRUE", "UNION",
      "UNIQUE", "USER", "USING", "VARIADIC", "WHEN", "WHERE", "WINDOW", "WITH",
      // type and function name keywords
      "AUTHORIZATION", "BINARY", "COLLATION", "CONCURRENTLY", "CROSS", "CURRENT_SCHEMA", "FREEZE",
      "FULL", "ILIKE", "INNER", "IS", "ISNULL", "JOIN", "LEFT", "LIKE", "NATURAL", "NOTNULL",
      "OUTER", "OVERLAPS", "RIGHT", "SIMILAR", "TABLESAMPLE", "VERBOSE"};
  return s;
}

// Whether the name chain [start, end) followed by "(" at `end`, which no function has, stands
// where the grammar allows no call: the column list of an alias (AS x(a), (…) x(a), FROM t x(a),
// WITH ORDINALITY x(a)) or of a common table expression (x(a) AS (…)), a type's modifier
// (::t(3), AS t(3), a column definition's "a t(3)"), or COPY's column list. Everywhere else,
// whatever word stands before it, it is a call.
bool pg_not_a_call(const Span& s, size_t start, size_t end) {
  const size_t close = closing_paren(s, end);
  if (is_word(s, close + 1, "AS") &&
      (is_op(s, close + 2, '(') || is_word(s, close + 2, "MATERIALIZED") ||
       is_word(s, close + 2, "NOT")))
    return true;
  if (start == 0) return false;
  const size_t p = start - 1;
  if (is_word(s, p, "AS") || is_op(s, p, ':') || is_op(s, p, ')') || is_word(s, p, "COPY") ||
      s[p].kind == sql::TokenKind::QuotedName)
    return true;
  if (is_word(s, p, "ORDINALITY")) return p > 0 && is_word(s, p - 1, "WITH");
  // An alias or a column definition right after a relation's or a column's name.
  if (s[p].kind != sql::TokenKind::Word || in_set(pg_reserved_words(), s.raw(p)) || p == 0)
    return false;
  const size_t q = p - 1;
  return is_word(s, q, "FROM") || is_word(s, q, "JOIN") || is_word(s, q, "ONLY") ||
         is_word(s, q, "COLUMNS") || is_op(s, q, ',') || is_op(s, q, '(') || is_op(s, q, '.');
}

// Every call in the statement judged by what the server's catalogue says of the function, and
// attribute notation (t.f, which calls f(t)).
void pg_calls(const Span& s, Matches& m, const PgCalls& calls) {
  const PgFunctionCatalogue& catalogue = *calls.functions;
  std::string parts[3], part;
  for (size_t i = 0; i < s.size();) {
    if (!is_name(s[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    const bool after_dot = is_op(s, start - (start > 0 ? 1 : 0), '.') && start > 0;
    size_t n = 0;
    bool certain = true;
    for (;;) {
      if (!pg_name(s, i, part)) certain = false;
      if (n < 3) parts[n] = part;
      ++n;
      if (is_op(s, i, '.') && i + 1 < s.size() && is_name(s[i + 1])) {
        ++i;
        continue;
      }
      break;
    }
    auto judged = [&](PgCallVerdict v, const std::string& name) {
      if (v == PgCallVerdict::Reads) return;
      const std::string marker = text::to_ascii_upper(name);
      if (v == PgCallVerdict::UserVolatile)
        m.guarded(marker);
      else
        m.add(marker);
    };
    auto note_called = [&](const std::string& name) {
      if (calls.called &&
          std::find(calls.called->begin(), calls.called->end(), name) == calls.called->end())
        calls.called->push_back(name);
    };
    if (!is_op(s, i, '(')) {
      // t.f and (expr).f call f(t) and f(expr) when no column is called f: any function f that
      // one argument calls, the server's own too. A type's name (::s.t, CAST(x AS s.t)) calls
      // nothing.
      const bool type_name = start > 0 && (is_op(s, start - 1, ':') || is_word(s, start - 1, "AS"));
      for (size_t k = after_dot ? 0 : 1; certain && !type_name && k < std::min<size_t>(n, 3); ++k) {
        note_called(parts[k]);
        if (auto v = catalogue.attribute(parts[k])) judged(*v, parts[k]);
      }
      continue;
    }
    // A table-sample method is no function the statement calls; its arguments are read on.
    if (is_word(s, start - (start > 0 ? 1 : 0), "TABLESAMPLE") && start > 0) continue;
    if (!certain || n > 3) {
      m.add(kUnreadableName);
      continue;
    }
    const std::string& name = parts[n - 1];
    note_called(name);
    const std::string_view schema = n >= 2 ? std::string_view(parts[n - 2]) : std::string_view();
    if (auto v = catalogue.call(schema, name)) {
      judged(*v, name);
      continue;
    }
    if (n == 1 && s[start].kind == sql::TokenKind::Word && in_set(pg_syntax_words(), s.raw(start)))
      continue;
    if (pg_not_a_call(s, start, i)) continue;
    // No function of that name, as far as the catalogue knows: writing.
    m.add(text::to_ascii_upper(name));
  }
}

void pg_statement(const Span& s, Matches& m);

// SET and RESET: ordinary settings only.
void pg_setting(const Span& s, size_t lead, Matches& m) {
  size_t k = lead + 1;
  if (is_word(s, lead, "RESET") && is_word(s, k, "ALL")) return m.add("RESET ALL");
  if (is_word(s, k, "SESSION") && is_word(s, k + 1, "AUTHORIZATION"))
    return m.add("SESSION AUTHORIZATION");
  if ((is_word(s, k, "SESSION") && !is_word(s, k + 1, "CHARACTERISTICS")) || is_word(s, k, "LOCAL"))
    ++k;
  // SET LOCAL SESSION AUTHORIZATION, SET SESSION SESSION AUTHORIZATION.
  if (is_word(s, k, "SESSION") && is_word(s, k + 1, "AUTHORIZATION"))
    return m.add("SESSION AUTHORIZATION");
  // A qualified name is a custom setting of an extension.
  if (k < s.size() && is_name(s[k]) && !is_op(s, k + 1, '.') &&
      in_set(pg_guarded_settings(), s.name(k)))
    m.add(Upper(s.name(k)).view());
}

// EXPLAIN runs its statement only with ANALYZE.
void pg_explain(const Span& s, size_t lead, Matches& m) {
  size_t k = lead + 1;
  bool analyze = false;
  if (is_op(s, k, '(')) {
    const size_t close = closing_paren(s, k);
    for (size_t i = k; i < close; ++i)
      analyze = analyze || is_word(s, i, "ANALYZE") || is_word(s, i, "ANALYSE");
    k = close + 1;
  } else {
    while (is_word(s, k, "ANALYZE") || is_word(s, k, "ANALYSE") || is_word(s, k, "VERBOSE")) {
      analyze = analyze || !is_word(s, k, "VERBOSE");
      ++k;
    }
  }
  if (analyze) pg_statement(s.from(k), m);
}

// COPY reads only to the client: COPY table [(columns)] TO STDOUT, COPY (query) TO STDOUT.
void pg_copy(const Span& s, size_t lead, Matches& m) {
  size_t k = lead + 1;
  if (is_op(s, k, '(')) {
    const size_t close = closing_paren(s, k);
    pg_statement(s.slice(k + 1, close), m);
    k = close + 1;
  } else {
    while (k < s.size() && (is_name(s[k]) || is_op(s, k, '.')) && !is_word(s, k, "TO") &&
           !is_word(s, k, "FROM"))
      ++k;
    if (is_op(s, k, '(')) k = closing_paren(s, k) + 1;
  }
  if (!(is_word(s, k, "TO") && is_word(s, k + 1, "STDOUT"))) m.keyword(20);  // COPY
}

// The allow rule proper: which statements are known to read.
void pg_statement(const Span& s, Matches& m) {
  const size_t lead = lead_index(s);
  if (starts_query(s, lead, SqlDialect::Postgres)) {
    // SELECT … INTO creates a table.
    for (size_t i = lead; i < s.size(); ++i)
      if (is_word(s, i, "INTO") && !is_word(s, i - 1, "INSERT") && !is_word(s, i - 1, "MERGE"))
        m.add("SELECT INTO");
    return;
  }
  if (lead != 0) return not_a_read(s, lead, m);
  if (is_word(s, 0, "SHOW") || is_word(s, 0, "FETCH") || is_word(s, 0, "MOVE") ||
      is_word(s, 0, "CLOSE"))
    return;
  if (is_word(s, 0, "EXPLAIN")) return pg_explain(s, 0, m);
  if (is_word(s, 0, "SET") || is_word(s, 0, "RESET")) return pg_setting(s, 0, m);
  if (is_word(s, 0, "COPY")) return pg_copy(s, 0, m);
  if (is_word(s, 0, "DECLARE")) {
    for (size_t i = 1; i < s.size(); ++i)
      if (is_word(s, i, "FOR") && (is_word(s, i - 1, "CURSOR") || is_word(s, i - 1, "HOLD")))
        return pg_statement(s.from(i + 1), m);
    return not_a_read(s, 0, m);
  }
  // Transaction control; two-phase commit writes the prepared transaction's state.
  if (is_word(s, 0, "BEGIN") || (is_word(s, 0, "START") && is_word(s, 1, "TRANSACTION")) ||
      is_word(s, 0, "COMMIT") || is_word(s, 0, "END") || is_word(s, 0, "ROLLBACK") ||
      is_word(s, 0, "ABORT") || is_word(s, 0, "SAVEPOINT") || is_word(s, 0, "RELEASE")) {
    if (is_word(s, 1, "PREPARED")) m.add("PREPARED");
    return;
  }
  not_a_read(s, 0, m);
}

}  // namespace

bool pg_known_writing(std::string_view name) {
  return in_set(pg_writing_functions(), name) || in_set(pg_writing_families(), name);
}

void judge_postgres(const Span& s, Matches& m, const PgCalls& calls) {
  pg_scan(s, m, calls.functions != nullptr);
  if (calls.functions) pg_calls(s, m, calls);
  pg_statement(s, m);
}

}  // namespace quorvane::safety::sqlrisk
