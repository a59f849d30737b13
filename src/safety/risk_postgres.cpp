// PostgreSQL's allow rule: the statements known to read, and what makes even those write.
#include "safety/risk_sql.h"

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
      "QUERY_TO_XML", "QUERY_TO_XMLSCHEMA", "QUERY_TO_XML_AND_XMLSCHEMA", "TS_STAT", "CONNECTBY"};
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

// Everything in the statement that writes whatever kind of statement it is.
void pg_scan(const Span& s, Matches& m) {
  const NameSet& writing = pg_writing_functions();
  const NameSet& families = pg_writing_families();
  for (size_t i = 0; i < s.size(); ++i) {
    if (!is_name(s[i])) continue;
    const std::string_view name = s.name(i);
    if (name.size() >= 6 && (in_set(writing, name) || in_set(families, name)))
      m.add(Upper(name).view());
    if (s[i].kind != sql::TokenKind::Word) continue;
    if (ieq(name, "READ") && is_word(s, i + 1, "WRITE")) m.add("READ WRITE");
    // FOR SHARE, FOR KEY SHARE: row locks a read-only transaction refuses.
    if (ieq(name, "SHARE") && i > 0 && (is_word(s, i - 1, "FOR") || is_word(s, i - 1, "KEY")))
      m.add("FOR SHARE");
  }
  nested_writes(s, false, m);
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

void judge_postgres(const Span& s, Matches& m) {
  pg_scan(s, m);
  pg_statement(s, m);
}

}  // namespace quorvane::safety::sqlrisk
