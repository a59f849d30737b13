/*
 * Checks the SQLite connector's catalogue calls against one schema, kSchema, which each test loads
 * into its own connector through the fixture's with_schema. browse takes an object path. An empty
 * path lists the tables and views, a one-element path lists that object's columns and then its
 * indexes, and any other path gives an empty list. describe_object gathers columns, the primary
 * key, indexes, foreign keys, the stored DDL and a row estimate into one structure, or returns a
 * typed ConnectorError. Expected values are compared field by field, and metadata is compared as
 * dumped JSON text.
 */
#include <gtest/gtest.h>

#include "json/json_out.h"
#include "sqlite_fixture.h"

namespace quorvane::connectors::testing {
namespace {

// The schema covers several cases: names that differ only in case, a table whose name starts with
// "sqlite" but is not internal, and a name with a doubled quote and non-ASCII letters. It also has
// a composite key declared in a different order than its columns, a DESC index, an expression
// index, and foreign keys in three forms. A gets two rows, which describe later reports as
// row_estimate 2.
constexpr const char* kSchema = R"sql(
CREATE TABLE b(x);
CREATE TABLE A(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL DEFAULT 'n', code TEXT UNIQUE);
CREATE TABLE c(a INT, b INT, c INT, PRIMARY KEY (b, a));
CREATE VIEW v AS SELECT id, name FROM A;
CREATE TABLE sqlitedata(k);
CREATE TABLE "we""ird näme"(q);
CREATE INDEX c_idx ON c(c DESC, a);
CREATE INDEX expr_idx ON b(x + 1);
CREATE TABLE child(
  id INTEGER PRIMARY KEY,
  a_id INTEGER REFERENCES A(id),
  ca INT, cb INT,
  parent_b REFERENCES b,
  FOREIGN KEY (cb, ca) REFERENCES c(b, a)
);
INSERT INTO A(name, code) VALUES('x', '1'), ('y', '2');
ANALYZE;
)sql";

class SqliteCatalogue : public SqliteTest {};

// Keeps the listing order, so one EXPECT_EQ checks both the set of names and their sort.
std::vector<std::string> names(const std::vector<ExplorerNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.name);
  return out;
}

// "A" sorts before "b", so the listing ignores case. sqlitedata is kept, while sqlite_sequence
// (made by AUTOINCREMENT) and sqlite_stat1 (made by ANALYZE) are left out.
TEST_F(SqliteCatalogue, ListsTablesAndViewsCaseInsensitivelyHidingOnlySqliteObjects) {
  auto c = with_schema(kSchema);
  auto nodes = c.browse({});
  ASSERT_TRUE(nodes.has_value()) << nodes.error().text();
  EXPECT_EQ(names(*nodes),
            (std::vector<std::string>{"A", "b", "c", "child", "sqlitedata", "v", "we\"ird näme"}));
  for (const auto& n : *nodes) {
    EXPECT_TRUE(n.has_children);
    EXPECT_FALSE(n.metadata.has_value());
    // Top-level ids are the raw names; only v is reported as a view.
    EXPECT_EQ(n.id, n.name);
    EXPECT_EQ(n.kind, n.name == "v" ? ObjectKind::View : ObjectKind::Table);
  }
  // The qualified name doubles the embedded quote and wraps the name in quotes, while name and id
  // keep the raw text.
  EXPECT_EQ(nodes->back().qualified_name, "\"we\"\"ird näme\"");
}

TEST_F(SqliteCatalogue, BrowsesColumnsThenIndexes) {
  auto c = with_schema(kSchema);
  auto nodes = c.browse({"A"});
  ASSERT_TRUE(nodes.has_value()) << nodes.error().text();
  // Four nodes means the columns id, name and code plus one index. The INTEGER PRIMARY KEY is the
  // rowid alias and gets no index, so the only index is the autoindex from UNIQUE on code.
  ASSERT_EQ(nodes->size(), 4u);
  const auto& id = (*nodes)[0];
  EXPECT_EQ(id.id, "id");
  EXPECT_EQ(id.kind, ObjectKind::Column);
  EXPECT_EQ(id.qualified_name, "\"A\".\"id\"");
  EXPECT_FALSE(id.has_children);
  // nullable follows only a declared NOT NULL, so the primary-key column id still reads true.
  EXPECT_EQ(id.metadata->dump(), R"({"dataType":"INTEGER","nullable":true,"primaryKey":true})");
  EXPECT_EQ((*nodes)[1].metadata->dump(),
            R"({"dataType":"TEXT","nullable":false,"primaryKey":false})");
  const auto& idx = (*nodes)[3];
  EXPECT_EQ(idx.kind, ObjectKind::Index);
  // The prefix keeps an index id distinct from a column id even when the two names match, while
  // qualified_name stays unquoted.
  EXPECT_EQ(idx.id, "idx:" + idx.name);
  EXPECT_EQ(idx.qualified_name, idx.name);
  EXPECT_EQ(idx.name, "sqlite_autoindex_A_1");
  EXPECT_EQ(idx.metadata->dump(), R"({"unique":true})");

  auto view = c.browse({"v"});
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(names(*view), (std::vector<std::string>{"id", "name"}));

  auto quoted = c.browse({"we\"ird näme"});
  ASSERT_TRUE(quoted.has_value()) << quoted.error().text();
  EXPECT_EQ(names(*quoted), std::vector<std::string>{"q"});

  // An unknown name, a column path and a deeper path all succeed with no children rather than
  // failing.
  for (const ObjectPath& p :
       {ObjectPath{"nosuch"}, ObjectPath{"A", "id"}, ObjectPath{"A", "id", "x"}}) {
    auto r = c.browse(p);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
  }
}

TEST_F(SqliteCatalogue, DescribesTableWithKeysAndIndexes) {
  auto c = with_schema(kSchema);
  auto s = c.describe_object({"c"});
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->kind, ObjectKind::Table);
  EXPECT_EQ(s->qualified_name, "\"c\"");
  // primary_key follows the PRIMARY KEY clause order (b, a), while is_primary_key is set per
  // column in declared order a, b, c.
  EXPECT_EQ(s->primary_key, (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(s->columns[0].is_primary_key);
  EXPECT_TRUE(s->columns[1].is_primary_key);
  EXPECT_FALSE(s->columns[2].is_primary_key);
  // ddl is the stored CREATE text, without the trailing semicolon from kSchema.
  EXPECT_EQ(s->ddl, "CREATE TABLE c(a INT, b INT, c INT, PRIMARY KEY (b, a))");
  EXPECT_TRUE(s->ddl_is_verbatim);
  EXPECT_EQ(s->row_estimate, 0);
  ASSERT_EQ(s->indexes.size(), 2u);
  EXPECT_EQ(s->indexes[0].name, "c_idx");
  // Index columns are bare names, so c_idx's DESC does not appear. The second index is the
  // autoindex behind the composite key.
  EXPECT_EQ(s->indexes[0].columns, (std::vector<std::string>{"c", "a"}));
  EXPECT_FALSE(s->indexes[0].primary);
  EXPECT_EQ(s->indexes[1].columns, (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(s->indexes[1].primary);
  EXPECT_TRUE(s->indexes[1].unique);

  // Only the first path element is used; the extra element is not an error.
  auto child = c.describe_object({"child", "ignored"});
  ASSERT_TRUE(child.has_value()) << child.error().text();
  ASSERT_EQ(child->foreign_keys.size(), 3u);
  // SQLite numbers keys from the last declared; fk_1 is its id 0.
  const auto& fk1 = child->foreign_keys[0];
  EXPECT_EQ(fk1.name, "fk_1");
  EXPECT_EQ(fk1.referenced_object, "c");
  EXPECT_EQ(fk1.columns, (std::vector<std::string>{"cb", "ca"}));
  EXPECT_EQ(fk1.referenced_columns, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(child->foreign_keys[1].name, "fk_2");
  EXPECT_EQ(child->foreign_keys[1].referenced_object, "b");
  // parent_b names no referenced column, so the list holds one empty string and matches the length
  // of columns.
  EXPECT_EQ(child->foreign_keys[1].referenced_columns, std::vector<std::string>{""});
  EXPECT_EQ(child->foreign_keys[2].referenced_object, "A");

  auto a = c.describe_object({"A"});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->row_estimate, 2);
  // The default keeps its SQL quotes; a column without DEFAULT has no value at all rather than an
  // empty string.
  EXPECT_EQ(a->columns[1].default_value, "'n'");
  EXPECT_FALSE(a->columns[1].nullable);
  EXPECT_FALSE(a->columns[0].default_value.has_value());

  auto expr = c.describe_object({"b"});
  ASSERT_TRUE(expr.has_value());
  ASSERT_EQ(expr->indexes.size(), 1u);
  // The index on x + 1 has no column name, so its single entry is empty.
  EXPECT_EQ(expr->indexes[0].columns, std::vector<std::string>{""});
}

TEST_F(SqliteCatalogue, DescribesViewsQuotedNamesAndFailures) {
  auto c = with_schema(kSchema);
  auto v = c.describe_object({"v"});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->kind, ObjectKind::View);
  EXPECT_EQ(v->ddl, "CREATE VIEW v AS SELECT id, name FROM A");
  EXPECT_EQ(v->columns.size(), 2u);
  EXPECT_TRUE(v->indexes.empty());
  EXPECT_TRUE(v->foreign_keys.empty());
  // A view has no row estimate at all, while the empty quoted table below reports 0.
  EXPECT_FALSE(v->row_estimate.has_value());

  auto q = c.describe_object({"we\"ird näme"});
  ASSERT_TRUE(q.has_value()) << q.error().text();
  EXPECT_EQ(q->qualified_name, "\"we\"\"ird näme\"");
  EXPECT_EQ(q->row_estimate, 0);

  // An empty path is invalid input, and unknown names are NotFound. sqlite_master exists in SQLite
  // but is still treated as missing.
  EXPECT_EQ(c.describe_object({}).error(),
            ConnectorError::invalid_input("expected an object name"));
  EXPECT_EQ(c.describe_object({"nosuch"}).error(),
            ConnectorError::not_found("no such table or view: nosuch"));
  EXPECT_EQ(c.describe_object({"sqlite_master"}).error().kind(), ConnectorError::Kind::NotFound);
}

}  // namespace
}  // namespace quorvane::connectors::testing
