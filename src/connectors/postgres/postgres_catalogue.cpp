// The schema tree of a PostgreSQL connection, read from the catalogue with fixed statements;
// names from the path only ever travel as bound parameters.

#include "connectors/postgres/postgres_connector.h"
#include "connectors/postgres/postgres_values.h"
#include "connectors/sql_runs.h"
#include "sql/sql_util.h"

namespace quorvane::connectors::postgres {

namespace {

// Template databases are left out. This list is shown only at the root of a connection that has no
// fixed database (see browse).
constexpr const char* kDatabases =
    "SELECT datname FROM pg_database WHERE datistemplate = false ORDER BY datname";
// In LIKE an underscore matches any one character, so it is escaped to match a literal "pg_"
// prefix. Without the escape a user schema such as "pgaudit" would also be hidden.
constexpr const char* kSchemas =
    "SELECT schema_name FROM information_schema.schemata\n"
    "                     WHERE schema_name NOT IN ('pg_catalog', 'information_schema')\n"
    "                       AND schema_name NOT LIKE 'pg\\_%' ESCAPE '\\'\n"
    "                     ORDER BY schema_name";
constexpr const char* kTables =
    "SELECT table_name, table_type FROM information_schema.tables\n"
    "                     WHERE table_schema = $1 ORDER BY table_name";
// DISTINCT gives overloaded functions that share a name a single node.
constexpr const char* kFunctions =
    "SELECT DISTINCT routine_name FROM information_schema.routines\n"
    "                     WHERE routine_schema = $1 AND routine_type = 'FUNCTION' ORDER BY "
    "routine_name";
// Ordering by ordinal_position keeps columns in their declared table order, not alphabetical
// order.
constexpr const char* kColumns =
    "SELECT column_name, data_type, udt_name, is_nullable\n"
    "                     FROM information_schema.columns\n"
    "                     WHERE table_schema = $1 AND table_name = $2 ORDER BY ordinal_position";
constexpr const char* kIndexes =
    "SELECT indexname FROM pg_indexes WHERE schemaname = $1 AND tablename = $2 ORDER BY "
    "indexname";

// A NULL value or an unknown column name both become an empty string, so callers never see a
// missing value.
std::string text_or_empty(const PGresult* r, int row, const char* col) {
  return get_text(r, row, col).value_or(std::string());
}

// The children flag tells the tree whether the node can be expanded. Columns, functions and
// indexes pass false.
ExplorerNode node(ObjectKind kind, std::string id, std::string name, std::string qualified,
                  bool children) {
  ExplorerNode n;
  n.kind = kind;
  n.id = std::move(id);
  n.name = std::move(name);
  n.qualified_name = std::move(qualified);
  n.has_children = children;
  return n;
}

// The database name serves as both id and display name. The qualified name is the quoted
// identifier, so names with capitals or spaces stay usable in SQL.
ConnectorResult<std::vector<ExplorerNode>> list_databases(PgPool& pool) {
  auto r = pool_query(pool, kDatabases);
  if (!r) return std::unexpected(r.error());
  std::vector<ExplorerNode> out;
  for (int i = 0; i < PQntuples(r->get()); ++i) {
    std::string name = text_or_empty(r->get(), i, "datname");
    out.push_back(node(ObjectKind::Namespace, name, name,
                       quote_identifier(name, SqlDialect::Postgres), true));
  }
  return out;
}

// The path depth picks the level. An empty path lists schemas, one element lists a schema's
// tables, views and functions, and two list an object's columns and indexes. Three or more give an
// empty list. Both queries of a level run before any node is built, so a failure returns an error
// rather than a partial list.
ConnectorResult<std::vector<ExplorerNode>> browse_in(PgPool& pool, const ObjectPath& path) {
  std::vector<ExplorerNode> out;
  if (path.size() >= 3) return out;
  if (path.empty()) {
    auto r = pool_query(pool, kSchemas);
    if (!r) return std::unexpected(r.error());
    for (int i = 0; i < PQntuples(r->get()); ++i) {
      std::string name = text_or_empty(r->get(), i, "schema_name");
      out.push_back(
          node(ObjectKind::Schema, name, name, quote_identifier(name, SqlDialect::Postgres), true));
    }
    return out;
  }
  const std::string& schema = path[0];
  if (path.size() == 1) {
    auto tables = pool_query(pool, kTables, {schema});
    if (!tables) return std::unexpected(tables.error());
    auto functions = pool_query(pool, kFunctions, {schema});
    if (!functions) return std::unexpected(functions.error());
    for (int i = 0; i < PQntuples(tables->get()); ++i) {
      std::string name = text_or_empty(tables->get(), i, "table_name");
      const bool view = text_or_empty(tables->get(), i, "table_type") == "VIEW";
      out.push_back(node(view ? ObjectKind::View : ObjectKind::Table, name, name,
                         quote_qualified(schema, name, SqlDialect::Postgres), true));
    }
    for (int i = 0; i < PQntuples(functions->get()); ++i) {
      std::string name = text_or_empty(functions->get(), i, "routine_name");
      out.push_back(node(ObjectKind::Function, name, name,
                         quote_qualified(schema, name, SqlDialect::Postgres), false));
    }
    return out;
  }
  const std::string& object = path[1];
  // Functions and names that match nothing return an empty list. An empty optional compares
  // unequal to both Table and View.
  auto kind = object_kind(pool, schema, object);
  if (!kind) return std::unexpected(kind.error());
  if (*kind != ObjectKind::Table && *kind != ObjectKind::View) return out;
  auto columns = pool_query(pool, kColumns, {schema, object});
  if (!columns) return std::unexpected(columns.error());
  auto indexes = pool_query(pool, kIndexes, {schema, object});
  if (!indexes) return std::unexpected(indexes.error());
  // Each column's qualified name is this quoted table path, a dot, then the quoted column name.
  const std::string prefix = quote_qualified(schema, object, SqlDialect::Postgres) + ".";
  for (int i = 0; i < PQntuples(columns->get()); ++i) {
    const PGresult* r = columns->get();
    std::string name = text_or_empty(r, i, "column_name");
    ExplorerNode n = node(ObjectKind::Column, name, name,
                          prefix + quote_identifier(name, SqlDialect::Postgres), false);
    Json meta = Json::object();
    meta["dataType"] =
        display_type(text_or_empty(r, i, "data_type"), text_or_empty(r, i, "udt_name"));
    meta["nullable"] = text_or_empty(r, i, "is_nullable") == "YES";
    n.metadata = std::move(meta);
    out.push_back(std::move(n));
  }
  for (int i = 0; i < PQntuples(indexes->get()); ++i) {
    std::string name = text_or_empty(indexes->get(), i, "indexname");
    // The "idx:" prefix keeps an index id from clashing with a column of the same name in the same
    // list. The qualified name is the bare index name.
    out.push_back(node(ObjectKind::Index, "idx:" + name, name, name, false));
  }
  return out;
}

}  // namespace

// Array columns report data_type "ARRAY" and an element udt_name with leading underscores. For
// example, "_int4" has its underscore stripped and becomes "int4[]". USER-DEFINED types, such as
// enums, show their udt_name. Every other type shows data_type unchanged.
std::string display_type(std::string_view data_type, std::string_view udt_name) {
  if (data_type == "ARRAY") {
    while (!udt_name.empty() && udt_name.front() == '_') udt_name.remove_prefix(1);
    return std::string(udt_name) + "[]";
  }
  if (data_type == "USER-DEFINED") return std::string(udt_name);
  return std::string(data_type);
}

// Tables are checked first, so a name that is both a table and a function reports as a table. An
// empty optional means neither exists.
ConnectorResult<std::optional<ObjectKind>> object_kind(PgPool& pool, const std::string& schema,
                                                       const std::string& name) {
  auto t = pool_query(pool,
                      "SELECT table_type FROM information_schema.tables WHERE table_schema = $1 "
                      "AND table_name = $2",
                      {schema, name});
  if (!t) return std::unexpected(t.error());
  if (PQntuples(t->get()) > 0) {
    // A NULL table_type compares unequal to "VIEW" and counts as a table.
    return get_text(t->get(), 0, "table_type") == std::optional<std::string>("VIEW")
               ? ObjectKind::View
               : ObjectKind::Table;
  }
  auto f = pool_query(pool,
                      "SELECT EXISTS (SELECT 1 FROM information_schema.routines WHERE "
                      "routine_schema = $1 AND routine_name = $2 AND routine_type = 'FUNCTION')",
                      {schema, name});
  if (!f) return std::unexpected(f.error());
  // EXISTS yields a boolean, which arrives as the text "t" or "f".
  if (PQntuples(f->get()) == 1 && !PQgetisnull(f->get(), 0, 0) &&
      std::string_view(PQgetvalue(f->get(), 0, 0)) == "t")
    return ObjectKind::Function;
  return std::optional<ObjectKind>();
}

// Path text is refused before any pool is chosen or any query runs.
ConnectorResult<std::vector<ExplorerNode>> PostgresConnector::browse(const ObjectPath& path) const {
  if (auto bad = refuse_path_text(path)) return std::unexpected(std::move(*bad));
  auto [database, object_path] = split_path(path);
  auto pool = pool_for(database);
  if (!pool) return std::unexpected(std::move(pool.error()));
  // Only a connection without a fixed database lists databases at its root. In every other case
  // the remaining path is browsed inside the chosen database's pool.
  if (!state_->database && path.empty()) return list_databases(**pool);
  return browse_in(**pool, object_path);
}

}  // namespace quorvane::connectors::postgres
