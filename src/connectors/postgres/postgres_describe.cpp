// Description of one table, view or function: columns and keys from the catalogue, a
// CREATE TABLE text written here, and the server's own view and function definitions.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "connectors/postgres/postgres_connector.h"
#include "connectors/postgres/postgres_values.h"
#include "connectors/sql_runs.h"
#include "sql/sql_util.h"

namespace quorvane::connectors::postgres {

namespace {

// The format('%I.%I') call quotes both names, so mixed-case or odd identifiers resolve through
// regclass. Ordering by ordinal_position keeps the table's column order.
constexpr const char* kDescribeColumns =
    "SELECT c.column_name, c.data_type, c.udt_name, c.is_nullable, c.column_default,\n"
    "                    col_description(format('%I.%I', c.table_schema, "
    "c.table_name)::regclass::oid, c.ordinal_position) AS comment\n"
    "             FROM information_schema.columns c\n"
    "             WHERE c.table_schema = $1 AND c.table_name = $2\n"
    "             ORDER BY c.ordinal_position";

// Ordering by the position in indkey keeps a composite key in its declared column order, not
// attnum order.
constexpr const char* kPrimaryKey =
    "SELECT a.attname FROM pg_index i\n"
    "             JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey)\n"
    "             WHERE i.indrelid = format('%I.%I', $1, $2)::regclass AND i.indisprimary\n"
    "             ORDER BY array_position(i.indkey, a.attnum)";

// From pg_constraint, pairing each key column with its referenced column by position: the
// information_schema views join by constraint name alone, which multiplies composite keys,
// loses keys referencing another schema and mixes same-named constraints of two tables.
constexpr const char* kForeignKeys =
    "SELECT c.conname AS constraint_name, a.attname AS column_name, fn.nspname AS f_schema,\n"
    "                        ft.relname AS f_table, fa.attname AS f_column\n"
    "                 FROM pg_constraint c\n"
    "                 JOIN pg_class t ON t.oid = c.conrelid\n"
    "                 JOIN pg_namespace n ON n.oid = t.relnamespace\n"
    "                 JOIN pg_class ft ON ft.oid = c.confrelid\n"
    "                 JOIN pg_namespace fn ON fn.oid = ft.relnamespace\n"
    "                 CROSS JOIN LATERAL unnest(c.conkey, c.confkey) WITH ORDINALITY AS k(attnum, "
    "fattnum, ord)\n"
    "                 JOIN pg_attribute a ON a.attrelid = c.conrelid AND a.attnum = k.attnum\n"
    "                 JOIN pg_attribute fa ON fa.attrelid = c.confrelid AND fa.attnum = k.fattnum\n"
    "                 WHERE c.contype = 'f' AND n.nspname = $1 AND t.relname = $2\n"
    "                 ORDER BY c.conname, k.ord";

// The left join keeps indexes made only of expressions (no named column) in the list.
constexpr const char* kDescribeIndexes =
    "SELECT i.relname AS index_name, ix.indisunique AS is_unique, ix.indisprimary AS is_primary,\n"
    "                        am.amname AS method,\n"
    "                        coalesce(array_agg(a.attname ORDER BY array_position(ix.indkey, "
    "a.attnum)) FILTER (WHERE a.attname IS NOT NULL), '{}') AS columns\n"
    "                 FROM pg_index ix\n"
    "                 JOIN pg_class i ON i.oid = ix.indexrelid\n"
    "                 JOIN pg_class t ON t.oid = ix.indrelid\n"
    "                 JOIN pg_namespace n ON n.oid = t.relnamespace\n"
    "                 JOIN pg_am am ON am.oid = i.relam\n"
    "                 LEFT JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = "
    "ANY(ix.indkey)\n"
    "                 WHERE n.nspname = $1 AND t.relname = $2\n"
    "                 GROUP BY i.relname, ix.indisunique, ix.indisprimary, am.amname\n"
    "                 ORDER BY i.relname";

// With LIMIT 1, only one definition comes back when overloaded functions share the name.
constexpr const char* kFunctionDef =
    "SELECT pg_get_functiondef(p.oid) FROM pg_proc p\n"
    "                 JOIN pg_namespace n ON n.oid = p.pronamespace\n"
    "                 WHERE n.nspname = $1 AND p.proname = $2 LIMIT 1";

// The second argument true asks the server for the pretty-printed definition.
constexpr const char* kViewDef = "SELECT pg_get_viewdef(format('%I.%I', $1, $2)::regclass, true)";
constexpr const char* kRowEstimate =
    "SELECT reltuples::bigint FROM pg_class WHERE oid = format('%I.%I', $1, $2)::regclass";

// The first column of the first row as text; nullopt when no row or NULL.
std::optional<std::string> first_value(const PGresult* r) {
  // The value is read by its stored length, not as a C string.
  if (PQntuples(r) < 1 || PQnfields(r) < 1 || PQgetisnull(r, 0, 0)) return std::nullopt;
  return valid_utf8(std::string_view(PQgetvalue(r, 0, 0), PQgetlength(r, 0, 0)));
}

// For example, ["id","Name"] gives each name quoted for Postgres, joined by ", ". An empty list
// gives an empty string.
std::string join_quoted(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out.append(", ");
    out.append(quote_identifier(n, SqlDialect::Postgres));
  }
  return out;
}

// The text is built only from the structure already filled in, so columns, primary key and foreign
// keys must be set first. Defaults are appended exactly as the catalogue returned them.
std::string table_ddl(const ObjectStructure& s) {
  std::string lines;
  for (const auto& c : s.columns) {
    if (!lines.empty()) lines.append(",\n");
    lines.append("  ")
        .append(quote_identifier(c.name, SqlDialect::Postgres))
        .append(" ")
        .append(c.data_type);
    if (!c.nullable) lines.append(" NOT NULL");
    if (c.default_value) lines.append(" DEFAULT ").append(*c.default_value);
  }
  std::string pk;
  // The key clauses begin with ",\n" so they follow the last column line. Referenced objects are
  // already quoted by the caller.
  if (!s.primary_key.empty()) pk = fmt::format(",\n  PRIMARY KEY ({})", join_quoted(s.primary_key));
  std::string fks;
  for (const auto& fk : s.foreign_keys)
    fks += fmt::format(",\n  FOREIGN KEY ({}) REFERENCES {} ({})", join_quoted(fk.columns),
                       fk.referenced_object, join_quoted(fk.referenced_columns));
  return fmt::format("CREATE TABLE {} (\n{}{}{}\n);", s.qualified_name, lines, pk, fks);
}

}  // namespace

// The object kind is looked up first, so a missing object is NotFound before any other query runs.
// Functions return with their definition only. Views return with columns and definition. Tables
// also get keys, indexes, a row estimate and generated DDL. Each query leases its own connection
// through pool_query.
ConnectorResult<ObjectStructure> PostgresConnector::describe_object_in(PgPool& pool,
                                                                       const ObjectPath& path) {
  if (path.size() != 2)
    return std::unexpected(ConnectorError::invalid_input("expected [schema, object]"));
  if (auto bad = refuse_path_text(path)) return std::unexpected(std::move(*bad));
  const std::string& schema = path[0];
  const std::string& object = path[1];
  ObjectStructure s;
  s.qualified_name = quote_qualified(schema, object, SqlDialect::Postgres);
  auto lookup = object_kind(pool, schema, object);
  if (!lookup) return std::unexpected(lookup.error());
  const auto& kind = *lookup;
  if (!kind)
    return std::unexpected(
        ConnectorError::not_found(fmt::format("no such object: {}.{}", schema, object)));
  s.kind = *kind;
  // Every query here takes $1 as the schema and $2 as the object, in that order.
  const std::vector<std::string> params{schema, object};

  if (s.kind == ObjectKind::Function) {
    auto r = pool_query(pool, kFunctionDef, params);
    if (!r) return std::unexpected(r.error());
    s.ddl = first_value(r->get());
    // If no function row comes back, ddl stays empty but is still marked verbatim.
    s.ddl_is_verbatim = true;
    return s;
  }

  auto cols = pool_query(pool, kDescribeColumns, params);
  if (!cols) return std::unexpected(cols.error());
  // The primary key is read before the columns so each column's is_primary_key can be set.
  auto pk = pool_query(pool, kPrimaryKey, params);
  if (!pk) return std::unexpected(pk.error());
  for (int i = 0; i < PQntuples(pk->get()); ++i) {
    // A NULL key column name fails the whole describe rather than being skipped.
    if (PQgetisnull(pk->get(), i, 0))
      return std::unexpected(map_driver_err("unreadable primary-key column name"));
    s.primary_key.push_back(valid_utf8(PQgetvalue(pk->get(), i, 0)));
  }
  const PGresult* cr = cols->get();
  for (int i = 0; i < PQntuples(cr); ++i) {
    ColumnInfo c;
    c.name = get_text(cr, i, "column_name").value_or("");
    c.data_type = display_type(get_text(cr, i, "data_type").value_or(""),
                               get_text(cr, i, "udt_name").value_or(""));
    // is_nullable is the text "YES" or "NO". A missing or NULL value counts as not nullable.
    c.nullable = get_text(cr, i, "is_nullable") == std::optional<std::string>("YES");
    c.default_value = get_text(cr, i, "column_default");
    c.is_primary_key =
        std::find(s.primary_key.begin(), s.primary_key.end(), c.name) != s.primary_key.end();
    c.comment = get_text(cr, i, "comment");
    s.columns.push_back(std::move(c));
  }

  // A view keeps its columns. When the server returns no definition, ddl stays unset.
  if (s.kind == ObjectKind::View) {
    auto r = pool_query(pool, kViewDef, params);
    if (!r) return std::unexpected(r.error());
    if (auto def = first_value(r->get()))
      s.ddl = fmt::format("CREATE VIEW {} AS\n{}", s.qualified_name, *def);
    s.ddl_is_verbatim = true;
    return s;
  }

  auto fk = pool_query(pool, kForeignKeys, params);
  if (!fk) return std::unexpected(fk.error());
  // Rows are grouped by constraint name. The query's order by name and ordinality keeps each local
  // column aligned with its referenced column. For example, rows (a1→b1) and (a2→b2) of one
  // constraint give columns [a1,a2] and referenced [b1,b2].
  struct FkBuilder {
    std::string schema, table;
    std::vector<std::string> columns, referenced;
  };
  std::map<std::string, FkBuilder> builders;
  for (int i = 0; i < PQntuples(fk->get()); ++i) {
    const PGresult* r = fk->get();
    std::string name = get_text(r, i, "constraint_name").value_or("");
    // Only a constraint's first row sets its target schema and table.
    auto [it, fresh] = builders.try_emplace(name);
    if (fresh) {
      it->second.schema = get_text(r, i, "f_schema").value_or("");
      it->second.table = get_text(r, i, "f_table").value_or("");
    }
    it->second.columns.push_back(get_text(r, i, "column_name").value_or(""));
    it->second.referenced.push_back(get_text(r, i, "f_column").value_or(""));
  }
  // std::map iteration yields the foreign keys sorted by constraint name.
  for (auto& [name, b] : builders)
    s.foreign_keys.push_back(ForeignKeyInfo{
        name, std::move(b.columns), quote_qualified(b.schema, b.table, SqlDialect::Postgres),
        std::move(b.referenced)});

  auto ix = pool_query(pool, kDescribeIndexes, params);
  if (!ix) return std::unexpected(ix.error());
  for (int i = 0; i < PQntuples(ix->get()); ++i) {
    const PGresult* r = ix->get();
    IndexInfo info;
    info.name = get_text(r, i, "index_name").value_or("");
    // The columns value is array text such as {a,b}. An expression-only index arrives as '{}' and
    // gets an empty list, and NULL elements are dropped.
    if (auto cols_text = get_text(r, i, "columns"))
      if (auto elements = parse_text_array(*cols_text))
        for (auto& e : *elements)
          if (e) info.columns.push_back(std::move(*e));
    // In text results, booleans are "t" or "f".
    info.unique = get_text(r, i, "is_unique") == std::optional<std::string>("t");
    info.primary = get_text(r, i, "is_primary") == std::optional<std::string>("t");
    info.method = get_text(r, i, "method");
    s.indexes.push_back(std::move(info));
  }

  auto est = pool_query(pool, kRowEstimate, params);
  if (!est) return std::unexpected(est.error());
  // Without a row the estimate stays unset. A NULL or non-integer value fails the describe.
  if (PQntuples(est->get()) > 0) {
    auto v = first_value(est->get());
    int64_t n = 0;
    if (!v || std::from_chars(v->data(), v->data() + v->size(), n).ec != std::errc())
      return std::unexpected(map_driver_err("unreadable row estimate"));
    s.row_estimate = n;
  }
  // The DDL is built last because table_ddl reads the columns, keys and foreign keys filled in
  // above.
  s.ddl = table_ddl(s);
  return s;
}

ConnectorResult<ObjectStructure> PostgresConnector::describe_object(const ObjectPath& path) const {
  // In browse-all mode an empty path is refused here. Otherwise split_path would turn it into the
  // initial database with no object.
  if (!state_->database && path.empty())
    return std::unexpected(ConnectorError::invalid_input("expected [database, schema, object]"));
  if (auto bad = refuse_path_text(path)) return std::unexpected(std::move(*bad));
  // For example, ["shop","public","items"] in browse-all mode opens or reuses the "shop" pool and
  // describes ["public","items"].
  auto [database, object_path] = split_path(path);
  auto pool = pool_for(database);
  if (!pool) return std::unexpected(std::move(pool.error()));
  return describe_object_in(**pool, object_path);
}

}  // namespace quorvane::connectors::postgres
