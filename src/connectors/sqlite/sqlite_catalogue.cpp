#include "connectors/sqlite/sqlite_connector.h"
#include "connectors/sqlite/sqlite_values.h"
#include "sql/sql_util.h"

namespace quorvane::connectors::sqlite {

namespace {

// The escaped "_" makes the test "begins with sqlite_" (SQLite's reserved prefix, any letter
// case): a plain '_' matches any character and would also hide a user's table "sqlitedata".
constexpr const char* kListObjects =
    "SELECT name, type FROM sqlite_master\n"
    "                     WHERE type IN ('table','view') AND name NOT LIKE 'sqlite\\_%' ESCAPE "
    "'\\'\n"
    "                     ORDER BY name COLLATE NOCASE";

// Anything but "view", including a null type, counts as a table.
ObjectKind kind_of(const std::optional<std::string>& type) {
  return type && *type == "view" ? ObjectKind::View : ObjectKind::Table;
}

// A null name is refused with an error rather than shown as a nameless node.
ConnectorError unreadable(const char* column) {
  return map_driver_err(std::string("could not read column ") + column + " as text: null value");
}

}  // namespace

ConnectorResult<std::vector<ExplorerNode>> SqliteConnector::browse(const ObjectPath& path) const {
  // sqlite3_prepare_v2 ends a statement at a NUL, so a quoted name holding one would be cut.
  if (auto bad = refuse_path_text(path)) return std::unexpected(std::move(*bad));
  // A one-name path is an object whose columns and indexes are its children.
  if (path.size() == 1) return columns_and_indexes(path[0]);
  std::vector<ExplorerNode> nodes;
  // A path of two or more names has no children here, so it gets an empty list.
  if (!path.empty()) return nodes;
  auto done = query_each(*pool_, kListObjects, {}, [&](sqlite3_stmt* row) {
    ExplorerNode n;
    // A null name becomes an empty string, so the node stays in the list.
    n.name = column_text(row, 0).value_or("");
    n.id = n.name;
    n.kind = kind_of(column_text(row, 1));
    n.qualified_name = quote_identifier(n.name, SqlDialect::Sqlite);
    // Every table or view is marked expandable, as its columns are listed under it.
    n.has_children = true;
    nodes.push_back(std::move(n));
    return ConnectorResult<void>{};
  });
  if (!done) return std::unexpected(done.error());
  return nodes;
}

ConnectorResult<std::vector<ExplorerNode>> SqliteConnector::columns_and_indexes(
    const std::string& object) const {
  const std::string table = quote_identifier(object, SqlDialect::Sqlite);
  std::vector<ExplorerNode> nodes;
  auto columns = query_each(*pool_, "PRAGMA table_info(" + table + ")", {},
                            [&](sqlite3_stmt* row) -> ConnectorResult<void> {
                              // cid, name, type, notnull, dflt_value, pk
                              auto name = column_text(row, 1);
                              if (!name) return std::unexpected(unreadable("name"));
                              ExplorerNode n;
                              n.id = *name;
                              n.name = *name;
                              n.kind = ObjectKind::Column;
                              n.qualified_name =
                                  table + "." + quote_identifier(*name, SqlDialect::Sqlite);
                              n.has_children = false;
                              Json meta = Json::object();
                              meta["dataType"] = column_text(row, 2).value_or("");
                              // notnull is 0 for a nullable column, and a missing value also reads
                              // as nullable.
                              meta["nullable"] = column_int(row, 3).value_or(0) == 0;
                              // pk is the column's 1-based position in the primary key, or 0. With
                              // a key on (a, b), both a and b are marked.
                              meta["primaryKey"] = column_int(row, 5).value_or(0) > 0;
                              n.metadata = std::move(meta);
                              nodes.push_back(std::move(n));
                              return {};
                            });
  if (!columns) return std::unexpected(columns.error());

  auto kind = table_kind(object);
  if (!kind) return std::unexpected(kind.error());
  // Views, and names not found in sqlite_master (nullopt), get their columns only.
  if (*kind != ObjectKind::Table) return nodes;

  auto indexes = query_each(*pool_, "PRAGMA index_list(" + table + ")", {},
                            [&](sqlite3_stmt* row) -> ConnectorResult<void> {
                              // seq, name, unique, origin, partial
                              auto name = column_text(row, 1);
                              if (!name) return std::unexpected(unreadable("name"));
                              ExplorerNode n;
                              // The "idx:" prefix keeps an index's id apart from a column of the
                              // same name.
                              n.id = "idx:" + *name;
                              n.name = *name;
                              n.kind = ObjectKind::Index;
                              n.qualified_name = *name;
                              n.has_children = false;
                              Json meta = Json::object();
                              meta["unique"] = column_int(row, 2).value_or(0) != 0;
                              n.metadata = std::move(meta);
                              nodes.push_back(std::move(n));
                              return {};
                            });
  if (!indexes) return std::unexpected(indexes.error());
  return nodes;
}

ConnectorResult<std::optional<ObjectKind>> SqliteConnector::table_kind(
    const std::string& object) const {
  std::optional<ObjectKind> kind;
  auto done = query_each(
      *pool_, "SELECT type FROM sqlite_master WHERE name = ? AND type IN ('table','view')",
      {object}, [&](sqlite3_stmt* row) {
        // The name is bound as a parameter. Only the first matching row counts, and no row leaves
        // nullopt.
        if (!kind) kind = kind_of(column_text(row, 0));
        return ConnectorResult<void>{};
      });
  if (!done) return std::unexpected(done.error());
  return kind;
}

}  // namespace quorvane::connectors::sqlite
