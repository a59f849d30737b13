// MySQL's and MariaDB's allow rule: the statements known to read, and what makes even those
// write.
#include "safety/risk_sql.h"

namespace quorvane::safety::sqlrisk {

namespace {

const NameSet& my_writing_functions() {
  static const NameSet s = {"NEXTVAL", "SETVAL", "SYS_EXEC", "SYS_EVAL"};
  return s;
}

// Variables and SET forms that turn read-only off, change how later text is read (sql_mode's
// ANSI_QUOTES and NO_BACKSLASH_ESCAPES, the client character set), change the role or a
// password, or reach beyond the session.
const NameSet& my_guarded_settings() {
  static const NameSet s = {"TX_READ_ONLY",
                            "TRANSACTION_READ_ONLY",
                            "SQL_MODE",
                            "NAMES",
                            "CHARACTER",
                            "CHARSET",
                            "CHARACTER_SET_CLIENT",
                            "CHARACTER_SET_CONNECTION",
                            "PASSWORD",
                            "GLOBAL",
                            "PERSIST",
                            "PERSIST_ONLY",
                            "ROLE"};
  return s;
}

void my_scan(const Span& s, Matches& m) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (!is_name(s[i])) continue;
    if (in_set(my_writing_functions(), s.name(i))) m.add(Upper(s.name(i)).view());
    if (s[i].kind != sql::TokenKind::Word) continue;
    if (is_word(s, i, "INTO") && is_word(s, i + 1, "OUTFILE")) m.add("INTO OUTFILE");
    if (is_word(s, i, "INTO") && is_word(s, i + 1, "DUMPFILE")) m.add("INTO DUMPFILE");
    if (is_word(s, i, "NEXT") && is_word(s, i + 1, "VALUE")) m.add("NEXT VALUE");
    if (is_word(s, i, "READ") && is_word(s, i + 1, "WRITE")) m.add("READ WRITE");
  }
  nested_writes(s, true, m);
}

// The names a SET assigns, up to `end`: only ordinary session variables read.
void my_settings(const Span& s, size_t from, size_t end, Matches& m) {
  int depth = 0;
  for (size_t i = from; i < end; ++i) {
    if (is_op(s, i, '(')) ++depth;
    if (is_op(s, i, ')')) --depth;
    if (depth != 0 || !is_name(s[i])) continue;
    // @name is a user variable, @@name a system one.
    if (is_op(s, i - 1, '@') && !is_op(s, i - 2, '@')) continue;
    if (is_word(s, i, "DEFAULT") && is_word(s, i + 1, "ROLE")) {
      m.add("DEFAULT ROLE");
      ++i;
    } else if (in_set(my_guarded_settings(), s.name(i))) {
      m.add(Upper(s.name(i)).view());
    }
  }
}

void my_statement(const Span& s, Matches& m);

// EXPLAIN, DESCRIBE and DESC run their statement only with ANALYZE (MySQL 8).
void my_explain(const Span& s, Matches& m) {
  size_t k = 1;
  bool analyze = false;
  while (k < s.size()) {
    if (is_word(s, k, "EXTENDED") || is_word(s, k, "PARTITIONS")) {
      ++k;
    } else if (is_word(s, k, "FORMAT") && is_op(s, k + 1, '=')) {
      k += 3;
    } else if (is_word(s, k, "ANALYZE")) {
      analyze = true;
      ++k;
    } else {
      break;
    }
  }
  if (analyze) my_statement(s.from(k), m);
}

void my_statement(const Span& s, Matches& m) {
  // A label: "name: BEGIN …".
  if (s.size() > 2 && s[0].kind == sql::TokenKind::Word && is_op(s, 1, ':'))
    return my_statement(s.from(2), m);
  const size_t lead = lead_index(s);
  if (starts_query(s, lead, SqlDialect::MySql)) return;
  if (lead != 0) return not_a_read(s, lead, m);
  if (is_word(s, 0, "SHOW") || is_word(s, 0, "USE")) return;
  // CHECKSUM TABLE reads the rows and reports their checksum.
  if (is_word(s, 0, "CHECKSUM") && is_word(s, 1, "TABLE")) return;
  if (is_word(s, 0, "EXPLAIN") || is_word(s, 0, "DESCRIBE") || is_word(s, 0, "DESC"))
    return my_explain(s, m);
  if (is_word(s, 0, "ANALYZE")) {
    // ANALYZE TABLE stores statistics; MariaDB's ANALYZE statement runs the statement.
    if (is_word(s, 1, "TABLE") || is_word(s, 1, "TABLES") || is_word(s, 1, "NO_WRITE_TO_BINLOG") ||
        is_word(s, 1, "LOCAL"))
      return m.add("ANALYZE");
    size_t k = 1;
    if (is_word(s, k, "FORMAT") && is_op(s, k + 1, '=')) k += 3;
    return my_statement(s.from(k), m);
  }
  if (is_word(s, 0, "SET")) {
    if (is_word(s, 1, "STATEMENT")) {
      // SET STATEMENT var = value [, …] FOR statement
      size_t k = 2;
      int depth = 0;
      for (; k < s.size(); ++k) {
        if (is_op(s, k, '(')) ++depth;
        if (is_op(s, k, ')')) --depth;
        if (depth == 0 && is_word(s, k, "FOR")) break;
      }
      my_settings(s, 2, k, m);
      if (k >= s.size()) return not_a_read(s, 0, m);
      return my_statement(s.from(k + 1), m);
    }
    return my_settings(s, 1, s.size(), m);
  }
  if (is_word(s, 0, "BEGIN")) {
    if (is_word(s, 1, "NOT")) m.add("BEGIN NOT ATOMIC");
    return;
  }
  if (is_word(s, 0, "START")) {
    if (!is_word(s, 1, "TRANSACTION")) m.add("START");
    return;
  }
  if (is_word(s, 0, "COMMIT") || is_word(s, 0, "ROLLBACK") || is_word(s, 0, "SAVEPOINT") ||
      (is_word(s, 0, "RELEASE") && is_word(s, 1, "SAVEPOINT")))
    return;
  not_a_read(s, 0, m);
}

}  // namespace

void judge_mysql(const Span& s, Matches& m) {
  my_scan(s, m);
  my_statement(s, m);
}

}  // namespace quorvane::safety::sqlrisk
