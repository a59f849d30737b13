// The schema tree: databases, then tables, views and functions, then columns and indexes.

#include "connectors/mysql/mysql_connector.h"
#include "connectors/sql_runs.h"
#include "sql/sql_util.h"

namespace quorvane::connectors::mysql {
namespace {

// The four system schemas are left out, so only user databases appear at the top of the tree.
constexpr const char* kDatabases =
    "SELECT SCHEMA_NAME AS name FROM information_schema.SCHEMATA\n"
    "                     WHERE SCHEMA_NAME NOT IN ('information_schema', 'mysql', "
    "'performance_schema', 'sys')\n"
    "                     ORDER BY SCHEMA_NAME";
constexpr const char* kTables =
    "SELECT TABLE_NAME AS name, TABLE_TYPE AS table_type FROM information_schema.TABLES\n"
    "                     WHERE TABLE_SCHEMA = ? ORDER BY TABLE_NAME";
constexpr const char* kFunctions =
    "SELECT ROUTINE_NAME AS name FROM information_schema.ROUTINES\n"
    "                     WHERE ROUTINE_SCHEMA = ? AND ROUTINE_TYPE = 'FUNCTION' ORDER BY "
    "ROUTINE_NAME";
// Ordinal position keeps columns in their table's defined order instead of by name.
constexpr const char* kColumns =
    "SELECT COLUMN_NAME AS name, COLUMN_TYPE AS col_type, IS_NULLABLE AS is_nullable\n"
    "                     FROM information_schema.COLUMNS\n"
    "                     WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION";
// STATISTICS holds one row per column of an index, so DISTINCT keeps a two-column index from being
// listed twice.
constexpr const char* kIndexes =
    "SELECT DISTINCT INDEX_NAME AS index_name\n"
    "                     FROM information_schema.STATISTICS\n"
    "                     WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?\n"
    "                     ORDER BY INDEX_NAME";
constexpr const char* kObjectTable =
    "SELECT TABLE_TYPE AS table_type FROM information_schema.TABLES\n"
    "             WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ?";
// COUNT(*) always returns exactly one row, which object_kind relies on.
constexpr const char* kObjectFunction =
    "SELECT COUNT(*) AS n FROM information_schema.ROUTINES\n"
    "             WHERE ROUTINE_SCHEMA = ? AND ROUTINE_NAME = ? AND ROUTINE_TYPE = 'FUNCTION'";

ExplorerNode node(ObjectKind kind, std::string id, std::string name, std::string qualified,
                  bool children) {
  ExplorerNode n;
  n.id = std::move(id);
  n.name = std::move(name);
  n.kind = kind;
  n.qualified_name = std::move(qualified);
  n.has_children = children;
  return n;
}

}  // namespace

// Tables and views are checked before functions, so a name used by both a table and a function
// reports the table; nullopt means neither exists, and an unreadable count is taken as 0.
ConnectorResult<std::optional<ObjectKind>> MySqlConnector::object_kind(
    std::string_view database, std::string_view name) const {
  std::vector<std::string> params{std::string(database), std::string(name)};
  auto tables = catalogue(kObjectTable, params);
  if (!tables) return std::unexpected(tables.error());
  if (!tables->rows.empty()) {
    return get_text(*tables, 0, "table_type") == "VIEW" ? ObjectKind::View : ObjectKind::Table;
  }
  auto functions = catalogue(kObjectFunction, params);
  if (!functions) return std::unexpected(functions.error());
  if (functions->rows.size() != 1) {
    return std::unexpected(map_driver_err("no row returned by the routine count"));
  }
  const auto n = read_count(get_text(*functions, 0, "n")).value_or(0);
  if (n > 0) return ObjectKind::Function;
  return std::nullopt;
}

// The path's length picks the level: none lists databases, one lists a database's tables and views
// (expandable) then its functions (not expandable), two lists a table's or view's columns then its
// indexes.
ConnectorResult<std::vector<ExplorerNode>> MySqlConnector::browse(const ObjectPath& path) const {
  // No identifier of the server holds a NUL; refused before it reaches a statement.
  if (auto bad = refuse_path_text(path)) return std::unexpected(std::move(*bad));
  std::vector<ExplorerNode> out;
  if (path.empty()) {
    auto rows = catalogue(kDatabases, {});
    if (!rows) return std::unexpected(rows.error());
    for (size_t r = 0; r < rows->rows.size(); ++r) {
      // A null name becomes an empty string rather than skipping the row.
      std::string name = get_text(*rows, r, "name").value_or("");
      std::string quoted = quote_identifier(name, SqlDialect::MySql);
      out.push_back(node(ObjectKind::Namespace, name, name, std::move(quoted), true));
    }
    return out;
  }
  if (path.size() == 1) {
    const std::string& db = path[0];
    auto tables = catalogue(kTables, {db});
    if (!tables) return std::unexpected(tables.error());
    auto functions = catalogue(kFunctions, {db});
    if (!functions) return std::unexpected(functions.error());
    for (size_t r = 0; r < tables->rows.size(); ++r) {
      std::string name = get_text(*tables, r, "name").value_or("");
      const bool view = get_text(*tables, r, "table_type") == "VIEW";
      out.push_back(node(view ? ObjectKind::View : ObjectKind::Table, name, name,
                         quote_qualified(db, name, SqlDialect::MySql), true));
    }
    for (size_t r = 0; r < functions->rows.size(); ++r) {
      std::string name = get_text(*functions, r, "name").value_or("");
      out.push_back(node(ObjectKind::Function, name, name,
                         quote_qualified(db, name, SqlDialect::MySql), false));
    }
    return out;
  }
  // Paths deeper than two are a leaf level and give an empty list, not an error.
  if (path.size() > 2) return out;

  const std::string& db = path[0];
  const std::string& object = path[1];
  auto kind = object_kind(db, object);
  if (!kind) return std::unexpected(kind.error());
  // Functions and unknown names have no children, so the column and index queries are not run for
  // them.
  if (*kind != ObjectKind::Table && *kind != ObjectKind::View) return out;
  auto columns = catalogue(kColumns, {db, object});
  if (!columns) return std::unexpected(columns.error());
  auto indexes = catalogue(kIndexes, {db, object});
  if (!indexes) return std::unexpected(indexes.error());
  const std::string table = quote_qualified(db, object, SqlDialect::MySql);
  for (size_t r = 0; r < columns->rows.size(); ++r) {
    std::string name = get_text(*columns, r, "name").value_or("");
    ExplorerNode n = node(ObjectKind::Column, name, name,
                          table + "." + quote_identifier(name, SqlDialect::MySql), false);
    quorvane::Json meta = quorvane::Json::object();
    meta["dataType"] = get_text(*columns, r, "col_type").value_or("");
    // Only the exact text "YES" counts as nullable; a missing value gives false.
    meta["nullable"] = get_text(*columns, r, "is_nullable") == "YES";
    n.metadata = std::move(meta);
    out.push_back(std::move(n));
  }
  for (size_t r = 0; r < indexes->rows.size(); ++r) {
    std::string name = get_text(*indexes, r, "index_name").value_or("");
    // The "idx:" prefix keeps an index's id apart from a column of the same name, as in
    // "idx:PRIMARY"; its qualified name is the bare index name.
    out.push_back(node(ObjectKind::Index, "idx:" + name, name, name, false));
  }
  return out;
}

}  // namespace quorvane::connectors::mysql
