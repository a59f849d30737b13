#include <algorithm>
#include <map>

#include "connectors/sqlite/sqlite_connector.h"
#include "connectors/sqlite/sqlite_values.h"
#include "sql/sql_util.h"

namespace quorvane::connectors::sqlite {

namespace {

// Error for a catalogue column that came back null where the code needs its value, passed through
// map_driver_err like the client's own errors.
ConnectorError unreadable(const char* column, const char* as) {
  return map_driver_err(std::string("could not read column ") + column + " as " + as +
                        ": null value");
}

}  // namespace

// Each statement borrows its own connection; there is no transaction around them.
ConnectorResult<ObjectStructure> SqliteConnector::describe_object(const ObjectPath& path) const {
  if (path.empty())
    return std::unexpected(ConnectorError::invalid_input("expected an object name"));
  if (auto bad = refuse_path_text(path)) return std::unexpected(std::move(*bad));
  const std::string& name = path[0];
  const std::string table = quote_identifier(name, SqlDialect::Sqlite);

  ObjectStructure s;
  bool found = false;
  auto head = query_each(
      *pool_, "SELECT type, sql FROM sqlite_master WHERE name = ? AND type IN ('table','view')",
      {name}, [&](sqlite3_stmt* row) {
        // Only the first matching row is used.
        if (!found) {
          found = true;
          auto type = column_text(row, 0);
          // The query admits only 'table' and 'view', so anything that is not "view", including a
          // null type, counts as a table.
          s.kind = type && *type == "view" ? ObjectKind::View : ObjectKind::Table;
          s.ddl = column_text(row, 1);
        }
        return ConnectorResult<void>{};
      });
  if (!head) return std::unexpected(head.error());
  if (!found) return std::unexpected(ConnectorError::not_found("no such table or view: " + name));
  s.qualified_name = table;
  s.ddl_is_verbatim = true;

  // Keyed by table_info's pk position, so primary_key comes out in key order rather than column
  // order: columns b (pk 2) then a (pk 1) give [a, b].
  std::map<int64_t, std::string> key_parts;  // pk number -> column
  auto columns = query_each(*pool_, "PRAGMA table_info(" + table + ")", {},
                            [&](sqlite3_stmt* row) -> ConnectorResult<void> {
                              auto col_name = column_text(row, 1);
                              if (!col_name) return std::unexpected(unreadable("name", "text"));
                              ColumnInfo c;
                              c.name = *col_name;
                              c.data_type = column_text(row, 2).value_or("");
                              // table_info's notnull flag: 0 means nullable, and a missing value
                              // is also taken as nullable.
                              c.nullable = column_int(row, 3).value_or(0) == 0;
                              c.default_value = column_text(row, 4);
                              const int64_t pk = column_int(row, 5).value_or(0);
                              c.is_primary_key = pk >= 1;
                              if (pk >= 1) key_parts[pk] = c.name;
                              s.columns.push_back(std::move(c));
                              return {};
                            });
  if (!columns) return std::unexpected(columns.error());
  for (auto& [n, col] : key_parts) s.primary_key.push_back(col);

  // Views stop here: no foreign keys, indexes or row count are read for them.
  if (s.kind == ObjectKind::View) return s;

  struct Group {
    std::string table;
    std::vector<std::string> from, to;
  };
  // foreign_key_list returns one row per column pair, and rows sharing an id form one key: a
  // composite key (a, b) to p(x, y) arrives as two id-0 rows and becomes one Group from [a, b] to
  // [x, y].
  std::map<int64_t, Group> groups;  // by SQLite's key id, ascending
  auto keys = query_each(*pool_, "PRAGMA foreign_key_list(" + table + ")", {},
                         [&](sqlite3_stmt* row) -> ConnectorResult<void> {
                           // id, seq, table, from, to, on_update, on_delete, match
                           auto id = column_int(row, 0);
                           if (!id) return std::unexpected(unreadable("id", "an integer"));
                           auto [it, fresh] = groups.try_emplace(*id);
                           // The parent table is taken from the first row of each group.
                           if (fresh) it->second.table = column_text(row, 2).value_or("");
                           it->second.from.push_back(column_text(row, 3).value_or(""));
                           // A null target column becomes an empty string.
                           it->second.to.push_back(column_text(row, 4).value_or(""));
                           return {};
                         });
  if (!keys) return std::unexpected(keys.error());
  // Keys are named fk_1, fk_2, ... in ascending id order; these names are generated here rather
  // than read from SQLite.
  size_t position = 0;
  for (auto& [id, g] : groups)
    s.foreign_keys.push_back({"fk_" + std::to_string(++position), std::move(g.from),
                              std::move(g.table), std::move(g.to)});

  struct IndexRow {
    std::string name, origin;
    bool unique;
  };
  // Index names are collected first, and index_info runs only after the list query has ended
  // rather than inside its callback.
  std::vector<IndexRow> index_rows;
  auto list = query_each(*pool_, "PRAGMA index_list(" + table + ")", {},
                         [&](sqlite3_stmt* row) -> ConnectorResult<void> {
                           auto idx = column_text(row, 1);
                           if (!idx) return std::unexpected(unreadable("name", "text"));
                           // index_list columns: seq, name, unique, origin; unique is read from
                           // column 2 and origin from column 3.
                           index_rows.push_back({*idx, column_text(row, 3).value_or(""),
                                                 column_int(row, 2).value_or(0) != 0});
                           return {};
                         });
  if (!list) return std::unexpected(list.error());
  for (auto& ix : index_rows) {
    std::vector<std::pair<int64_t, std::string>> parts;
    auto info = query_each(
        *pool_, "PRAGMA index_info(" + quote_identifier(ix.name, SqlDialect::Sqlite) + ")", {},
        [&](sqlite3_stmt* row) {
          // seqno, cid, name (null for an expression)
          parts.emplace_back(column_int(row, 0).value_or(0), column_text(row, 2).value_or(""));
          return ConnectorResult<void>{};
        });
    if (!info) return std::unexpected(info.error());
    // Parts are put in seqno order, so columns follow their order in the index; equal seqnos keep
    // the order they arrived in.
    std::stable_sort(parts.begin(), parts.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    IndexInfo i;
    i.name = ix.name;
    for (auto& [seq, col] : parts) i.columns.push_back(std::move(col));
    i.unique = ix.unique;
    // Origin "pk" marks the index SQLite created for a PRIMARY KEY.
    i.primary = ix.origin == "pk";
    s.indexes.push_back(std::move(i));
  }

  // row_estimate is an exact COUNT(*), which reads the whole table; only the first row's value is
  // kept.
  auto count = query_each(*pool_, "SELECT COUNT(*) AS c FROM " + table, {}, [&](sqlite3_stmt* row) {
    if (!s.row_estimate) s.row_estimate = column_int(row, 0);
    return ConnectorResult<void>{};
  });
  if (!count) return std::unexpected(count.error());
  return s;
}

}  // namespace quorvane::connectors::sqlite
