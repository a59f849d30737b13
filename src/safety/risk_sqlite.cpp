// SQLite's allow rule: the statements known to read, and what makes even those write.
#include "safety/risk_sql.h"

namespace quorvane::safety::sqlrisk {

namespace {

const NameSet& lite_writing_functions() {
  static const NameSet s = {"LOAD_EXTENSION", "WRITEFILE", "EDIT", "FTS3_TOKENIZER"};
  return s;
}

// Pragmas that act when run, with or without an argument.
const NameSet& lite_acting_pragmas() {
  static const NameSet s = {"OPTIMIZE", "WAL_CHECKPOINT", "INCREMENTAL_VACUUM", "SHRINK_MEMORY"};
  return s;
}

// Pragmas whose argument names what to read (a table, an index, a check's limit).
const NameSet& lite_schema_pragmas() {
  static const NameSet s = {
      "TABLE_INFO", "TABLE_XINFO",      "TABLE_LIST",        "INDEX_INFO",      "INDEX_XINFO",
      "INDEX_LIST", "FOREIGN_KEY_LIST", "FOREIGN_KEY_CHECK", "INTEGRITY_CHECK", "QUICK_CHECK"};
  return s;
}

// Pragmas that, without an argument, only report.
const NameSet& lite_reporting_pragmas() {
  static const NameSet s = {"APPLICATION_ID",
                            "AUTO_VACUUM",
                            "AUTOMATIC_INDEX",
                            "BUSY_TIMEOUT",
                            "CACHE_SIZE",
                            "CACHE_SPILL",
                            "CELL_SIZE_CHECK",
                            "CHECKPOINT_FULLFSYNC",
                            "COLLATION_LIST",
                            "COMPILE_OPTIONS",
                            "DATA_VERSION",
                            "DATABASE_LIST",
                            "DEFER_FOREIGN_KEYS",
                            "ENCODING",
                            "FOREIGN_KEY_CHECK",
                            "FOREIGN_KEYS",
                            "FREELIST_COUNT",
                            "FULLFSYNC",
                            "FUNCTION_LIST",
                            "HARD_HEAP_LIMIT",
                            "IGNORE_CHECK_CONSTRAINTS",
                            "INTEGRITY_CHECK",
                            "JOURNAL_MODE",
                            "JOURNAL_SIZE_LIMIT",
                            "LEGACY_ALTER_TABLE",
                            "LOCKING_MODE",
                            "MAX_PAGE_COUNT",
                            "MMAP_SIZE",
                            "MODULE_LIST",
                            "PAGE_COUNT",
                            "PAGE_SIZE",
                            "PRAGMA_LIST",
                            "QUERY_ONLY",
                            "QUICK_CHECK",
                            "READ_UNCOMMITTED",
                            "RECURSIVE_TRIGGERS",
                            "REVERSE_UNORDERED_SELECTS",
                            "SCHEMA_VERSION",
                            "SECURE_DELETE",
                            "SOFT_HEAP_LIMIT",
                            "SYNCHRONOUS",
                            "TABLE_LIST",
                            "TEMP_STORE",
                            "THREADS",
                            "TRUSTED_SCHEMA",
                            "USER_VERSION",
                            "WAL_AUTOCHECKPOINT",
                            "WRITABLE_SCHEMA"};
  return s;
}

// The name a pragma token stands for: a word, a quoted name or a string ('user_version').
bool lite_pragma_name(const Span& s, size_t k, std::string& out) {
  if (k >= s.size()) return false;
  if (is_name(s[k])) {
    out = Upper(s.name(k)).view();
    return Upper(s.name(k)).fits();
  }
  const std::string_view raw = s.raw(k);
  if (s[k].kind != sql::TokenKind::String || raw.size() < 2) return false;
  std::string v;
  const std::string_view body = raw.substr(1, raw.size() - 2);
  for (size_t i = 0; i < body.size(); ++i) {
    v += body[i];
    if (body[i] == '\'' && i + 1 < body.size() && body[i + 1] == '\'') ++i;
  }
  const Upper u(v);
  out = u.view();
  return u.fits();
}

// PRAGMA [schema.]name [= value | (value)]
void lite_pragma(const Span& s, Matches& m) {
  size_t k = 1;
  std::string name;
  if (is_op(s, k + 1, '.')) k += 2;
  if (!lite_pragma_name(s, k, name)) return m.add("PRAGMA");
  if (is_op(s, k + 1, '=')) {
    // "= value" sets a pragma, but a schema pragma's value names what it reads, as in
    // table_info(t): SQLite reads PRAGMA table_info = t so too.
    const bool one_value =
        s.size() == k + 3 && (is_name(s[k + 2]) || s[k + 2].kind == sql::TokenKind::String ||
                              s[k + 2].kind == sql::TokenKind::Number);
    if (!one_value || !lite_schema_pragmas().contains(name)) m.add("PRAGMA");
    return;
  }
  if (k + 1 < s.size() && !is_op(s, k + 1, '(')) return m.add("PRAGMA");
  const bool argument = is_op(s, k + 1, '(');
  const NameSet& allowed = argument ? lite_schema_pragmas() : lite_reporting_pragmas();
  if (!allowed.contains(name)) m.add("PRAGMA");
}

void lite_scan(const Span& s, Matches& m) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (!is_name(s[i])) continue;
    const std::string_view name = s.name(i);
    if (in_set(lite_writing_functions(), name)) m.add(Upper(name).view());
    // pragma_optimize(…) and the like as table-valued functions.
    if (istarts_with(name, "PRAGMA_") && in_set(lite_acting_pragmas(), name.substr(7)))
      m.add("PRAGMA");
  }
  nested_writes(s, true, m);
}

void lite_statement(const Span& s, Matches& m) {
  const size_t lead = lead_index(s);
  if (starts_query(s, lead, SqlDialect::Sqlite)) return;
  if (lead != 0) return not_a_read(s, lead, m);
  if (is_word(s, 0, "EXPLAIN")) {
    // EXPLAIN [QUERY PLAN] shows the program without running it; but a pragma may act while
    // it is prepared, so an explained pragma is judged as the pragma.
    size_t k = 1;
    if (is_word(s, k, "QUERY") && is_word(s, k + 1, "PLAN")) k += 2;
    if (is_word(s, k, "PRAGMA")) return lite_pragma(s.from(k), m);
    return;
  }
  if (is_word(s, 0, "PRAGMA")) return lite_pragma(s, m);
  if (is_word(s, 0, "BEGIN")) {
    // An immediate or exclusive transaction takes the file's write lock.
    if (is_word(s, 1, "IMMEDIATE")) m.add("BEGIN IMMEDIATE");
    if (is_word(s, 1, "EXCLUSIVE")) m.add("BEGIN EXCLUSIVE");
    return;
  }
  if (is_word(s, 0, "COMMIT") || is_word(s, 0, "END") || is_word(s, 0, "ROLLBACK") ||
      is_word(s, 0, "SAVEPOINT") || is_word(s, 0, "RELEASE"))
    return;
  not_a_read(s, 0, m);
}

}  // namespace

void judge_sqlite(const Span& s, Matches& m) {
  lite_scan(s, m);
  lite_statement(s, m);
}

}  // namespace quorvane::safety::sqlrisk
