// The structure of a table, view or function, read from information_schema and the server's
// own SHOW CREATE text.

#include <map>

#include "connectors/mysql/mysql_connector.h"
#include "connectors/sql_runs.h"
#include "sql/sql_util.h"

namespace quorvane::connectors::mysql {
namespace {

// MariaDB's COLUMN_DEFAULT is an expression: NULL for DEFAULT NULL and a quoted literal with
// backslash escapes for a text ('' for the empty text); anything else (numbers, functions)
// stands as written. The structure view shows the value itself, as MySQL writes it.
std::optional<std::string> mariadb_default(std::optional<std::string> text) {
  // Both a NULL from the catalogue and MariaDB's written expression NULL (for DEFAULT NULL) become
  // an absent default.
  if (!text || *text == "NULL") return std::nullopt;
  const std::string& t = *text;
  // Anything not wrapped in single quotes, such as 0 or current_timestamp(), is returned as
  // written; a lone quote (size 1) also passes through unchanged.
  if (t.size() < 2 || t.front() != '\'' || t.back() != '\'') return text;
  std::string out;
  // Walks only the bytes between the outer quotes, so 'a\nb' yields a, a newline, then b.
  for (size_t i = 1; i + 1 < t.size(); ++i) {
    char c = t[i];
    if (c == '\\' && i + 2 < t.size()) {
      c = t[++i];
      switch (c) {
        case '0':
          c = '\0';
          break;
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        case 't':
          c = '\t';
          break;
        case 'b':
          c = '\b';
          break;
        case 'Z':
          c = '\x1a';
          break;
        default:
          break;
      }
    } else if (c == '\'' && i + 2 < t.size() && t[i + 1] == '\'') {
      // Skips the first quote of a doubled pair, so 'it''s' yields it's.
      ++i;
    }
    out.push_back(c);
  }
  return out;
}

// The aliases are the names the loop below reads through get_text; the two placeholders are bound
// to the database and the object name, and rows come in declaration order.
constexpr const char* kDescribeColumns =
    "SELECT COLUMN_NAME AS name, COLUMN_TYPE AS col_type, IS_NULLABLE AS is_nullable,\n"
    "                    COLUMN_DEFAULT AS col_default, COLUMN_KEY AS col_key, COLUMN_COMMENT AS "
    "col_comment\n"
    "             FROM information_schema.COLUMNS\n"
    "             WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?\n"
    "             ORDER BY ORDINAL_POSITION";
// Only key parts that point at another table; ordering by constraint then position keeps each
// key's columns and referenced columns paired in key order.
constexpr const char* kForeignKeys =
    "SELECT CONSTRAINT_NAME AS constraint_name, COLUMN_NAME AS column_name,\n"
    "                        REFERENCED_TABLE_SCHEMA AS ref_schema, REFERENCED_TABLE_NAME AS "
    "ref_table,\n"
    "                        REFERENCED_COLUMN_NAME AS ref_column\n"
    "                 FROM information_schema.KEY_COLUMN_USAGE\n"
    "                 WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? AND REFERENCED_TABLE_NAME IS NOT "
    "NULL\n"
    "                 ORDER BY CONSTRAINT_NAME, ORDINAL_POSITION";
// Ordered by index then position so each index's columns are appended in key order.
constexpr const char* kDescribeIndexes =
    "SELECT INDEX_NAME AS index_name, COLUMN_NAME AS column_name, NON_UNIQUE AS non_unique,\n"
    "                        INDEX_TYPE AS index_type\n"
    "                 FROM information_schema.STATISTICS\n"
    "                 WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?\n"
    "                 ORDER BY INDEX_NAME, SEQ_IN_INDEX";
// TABLE_ROWS may be NULL, which read_count turns into an absent estimate.
constexpr const char* kRowEstimate =
    "SELECT TABLE_ROWS AS table_rows FROM information_schema.TABLES\n"
    "                 WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?";

// Gathers one foreign key over its rows: the referenced table comes from the first row, the column
// pairs from every row.
struct FkBuilder {
  std::string ref_schema, ref_table;
  std::vector<std::string> columns, ref_columns;
};

// Gathers one index over its rows; method and uniqueness come from its first row.
struct IdxBuilder {
  std::optional<std::string> method;
  bool unique = false;
  std::vector<std::string> columns;
};

// NULL or an unknown column reads as the empty string.
std::string text_or_empty(const TextTable& t, size_t r, std::string_view c) {
  return get_text(t, r, c).value_or("");
}

}  // namespace

ConnectorResult<ObjectStructure> MySqlConnector::describe_object(const ObjectPath& path) const {
  if (path.size() != 2) {
    return std::unexpected(ConnectorError::invalid_input("expected [database, object]"));
  }
  // A path part refused by refuse_path_text ends the call before any statement runs.
  if (auto bad = refuse_path_text(path)) return std::unexpected(std::move(*bad));
  const std::string& db = path[0];
  const std::string& object = path[1];
  // Quoted and qualified with the database, so SHOW CREATE does not depend on a connection's
  // default database.
  const std::string name = quote_qualified(db, object, SqlDialect::MySql);

  // The kind decides which steps follow: a function gets only its definition, a view its columns
  // and definition, a table everything.
  auto lookup = object_kind(db, object);
  if (!lookup) return std::unexpected(lookup.error());
  const auto& kind = *lookup;
  if (!kind)
    return std::unexpected(ConnectorError::not_found("no such object: " + db + "." + object));

  ObjectStructure s;
  s.kind = *kind;
  s.qualified_name = name;
  s.ddl_is_verbatim = true;

  // An empty SHOW CREATE result leaves ddl unset rather than failing; the column argument is the
  // heading the server puts on the definition.
  auto definition = [&](const char* what, const char* column) -> ConnectorResult<void> {
    auto rows = catalogue(std::string("SHOW CREATE ") + what + " " + name, {});
    if (!rows) return std::unexpected(rows.error());
    if (!rows->rows.empty()) s.ddl = get_text(*rows, 0, column);
    return {};
  };

  if (s.kind == ObjectKind::Function) {
    if (auto r = definition("FUNCTION", "Create Function"); !r) return std::unexpected(r.error());
    return s;
  }

  const std::vector<std::string> params{db, object};
  auto columns = catalogue(kDescribeColumns, params);
  if (!columns) return std::unexpected(columns.error());
  // Asked once for all rows; when no connection can be leased it reads as not MariaDB, leaving
  // defaults as sent.
  const bool mariadb = server_is_mariadb();
  for (size_t r = 0; r < columns->rows.size(); ++r) {
    ColumnInfo c;
    c.name = text_or_empty(*columns, r, "name");
    c.data_type = text_or_empty(*columns, r, "col_type");
    c.nullable = text_or_empty(*columns, r, "is_nullable") == "YES";
    c.default_value = get_text(*columns, r, "col_default");
    if (mariadb) c.default_value = mariadb_default(std::move(c.default_value));
    c.is_primary_key = text_or_empty(*columns, r, "col_key") == "PRI";
    auto comment = get_text(*columns, r, "col_comment");
    // An empty comment stays absent rather than becoming an empty string.
    if (comment && !comment->empty()) c.comment = std::move(comment);
    if (c.is_primary_key) s.primary_key.push_back(c.name);
    s.columns.push_back(std::move(c));
  }

  if (s.kind == ObjectKind::View) {
    if (auto r = definition("VIEW", "Create View"); !r) return std::unexpected(r.error());
    return s;
  }

  auto fks = catalogue(kForeignKeys, params);
  if (!fks) return std::unexpected(fks.error());
  std::map<std::string, FkBuilder> fk_map;  // byte order: "FK_a" before "fk_b"
  for (size_t r = 0; r < fks->rows.size(); ++r) {
    // Only the constraint's first row sets the referenced table; later rows of the same name just
    // add a column pair.
    auto [it, fresh] = fk_map.try_emplace(text_or_empty(*fks, r, "constraint_name"));
    if (fresh) {
      it->second.ref_schema = text_or_empty(*fks, r, "ref_schema");
      it->second.ref_table = text_or_empty(*fks, r, "ref_table");
    }
    it->second.columns.push_back(text_or_empty(*fks, r, "column_name"));
    it->second.ref_columns.push_back(text_or_empty(*fks, r, "ref_column"));
  }
  for (auto& [fk_name, b] : fk_map) {
    s.foreign_keys.push_back(ForeignKeyInfo{
        fk_name, std::move(b.columns),
        quote_qualified(b.ref_schema, b.ref_table, SqlDialect::MySql), std::move(b.ref_columns)});
  }

  auto idx = catalogue(kDescribeIndexes, params);
  if (!idx) return std::unexpected(idx.error());
  std::map<std::string, IdxBuilder> idx_map;
  for (size_t r = 0; r < idx->rows.size(); ++r) {
    auto [it, fresh] = idx_map.try_emplace(text_or_empty(*idx, r, "index_name"));
    if (fresh) {
      // NON_UNIQUE 0 means unique; an unreadable value is treated as 1, so the index counts as
      // non-unique.
      it->second.unique = read_count(get_text(*idx, r, "non_unique")).value_or(1) == 0;
      it->second.method = get_text(*idx, r, "index_type");
    }
    it->second.columns.push_back(text_or_empty(*idx, r, "column_name"));
  }
  for (auto& [idx_name, b] : idx_map) {
    // The server names the primary key's index PRIMARY.
    s.indexes.push_back(IndexInfo{idx_name, std::move(b.columns), b.unique, idx_name == "PRIMARY",
                                  std::move(b.method)});
  }

  auto estimate = catalogue(kRowEstimate, params);
  if (!estimate) return std::unexpected(estimate.error());
  // Zero or several rows are reported as an error rather than picking one.
  if (estimate->rows.size() != 1) {
    return std::unexpected(map_driver_err("no row returned for the table's row estimate"));
  }
  s.row_estimate = read_count(get_text(*estimate, 0, "table_rows"));

  // The CREATE TABLE text is read last, after every catalogue step has succeeded.
  if (auto r = definition("TABLE", "Create Table"); !r) return std::unexpected(r.error());
  return s;
}

}  // namespace quorvane::connectors::mysql
