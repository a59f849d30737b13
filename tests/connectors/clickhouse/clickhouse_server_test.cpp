// The ClickHouse connector against the test server (ClickHouse 18.16 from scripts/
// test-services). Each case works in a database of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "connectors/clickhouse/ch_values.h"
#include "connectors/clickhouse/clickhouse_connector.h"
#include "sql/sql_util.h"
#include "support/test_env.h"

namespace quorvane::connectors::clickhouse {
namespace {

using Kind = ConnectorError::Kind;
using Target = ClickHouseConnector::Target;
using testing::env;

// ro_user is the server account whose profile is read-only, which is distinct from asking for
// read-only through ConnectOptions.
struct Server {
  std::string url, user, password, ro_user;
};

// None when QV_CH_URL is unset. Otherwise the user defaults to "qv", the password to empty, and
// the read-only user to "qvro".
std::optional<Server> server() {
  auto url = env("QV_CH_URL");
  if (!url) return std::nullopt;
  return Server{*url, env("QV_CH_USER").value_or("qv"), env("QV_CH_PASSWORD").value_or(""),
                env("QV_CH_RO_USER").value_or("qvro")};
}

// server() returns none only when QV_CH_URL is unset, which is the same variable QV_REQUIRE_ENV
// checks first.
#define QV_REQUIRE_CH(s)                   \
  QV_REQUIRE_ENV(qv_ch_url_, "QV_CH_URL"); \
  const Server s = *server();

// Connects to `database` as `user`, or as the server's user when none is given. Admin connections
// pass an empty database so they can work across databases.
ClickHouseConnector open(const Server& s, const std::string& database, bool read_only = false,
                         std::optional<std::string> user = std::nullopt) {
  ConnectOptions o;
  o.password = s.password;
  o.read_only = read_only;
  auto c = ClickHouseConnector::connect({s.url, user.value_or(s.user), database}, o);
  if (!c) ADD_FAILURE() << c.error().display();
  return std::move(*c);
}

// The fields, as the timeout test reads them: the statement, then a row cap (0: none), then a
// timeout in ms (0 here). The token is never cancelled.
ConnectorResult<QueryResult> run(const ClickHouseConnector& c, const std::string& sql,
                                 uint32_t max_rows = 0) {
  return c.execute({sql, std::nullopt, max_rows, 0}, runtime::CancellationToken());
}

// A fresh database `name` (dropped first) on the server, made through `admin`.
void fresh_database(const ClickHouseConnector& admin, const std::string& name) {
  // Dropped first so that a rerun starts from an empty database. The name is quoted, so odd names
  // like those in AwkwardNames work too.
  ASSERT_TRUE(
      run(admin, "DROP DATABASE IF EXISTS " + quote_identifier(name, SqlDialect::ClickHouse)));
  ASSERT_TRUE(run(admin, "CREATE DATABASE " + quote_identifier(name, SqlDialect::ClickHouse)));
}

TEST(ClickHouseServer, ConnectAndTest) {
  QV_REQUIRE_CH(s);
  auto c = open(s, "default");
  auto d = c.test_connection();
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_TRUE(d->success);
  EXPECT_EQ(d->message, "Connected to database 'default'");
  ASSERT_TRUE(d->server_version);
  EXPECT_FALSE(d->server_version->empty());

  ConnectOptions wrong;
  wrong.password = "not the password";
  auto bad = ClickHouseConnector::connect({s.url, s.user, ""}, wrong);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Kind::Connection);
  EXPECT_NE(bad.error().text().find("Wrong password"), std::string::npos) << bad.error().text();

  auto refused = ClickHouseConnector::connect({"http://127.0.0.1:1", s.user, ""}, wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::Connection);
}

TEST(ClickHouseServer, BrowseAndDescribe) {
  QV_REQUIRE_CH(s);
  // The admin connection has no database, so it can make and drop them.
  auto admin = open(s, "");
  const std::string db = "qv_browse";
  fresh_database(admin, db);
  auto c = open(s, db);
  for (const char* sql : {
           "CREATE TABLE b_events (id UInt32, ts DateTime, note Nullable(String) DEFAULT 'x' "
           "COMMENT 'free text') ENGINE = MergeTree ORDER BY (id, ts)",
           "CREATE TABLE a_latest (id UInt32, v UInt8) ENGINE = ReplacingMergeTree ORDER BY id",
           "CREATE VIEW c_view AS SELECT id FROM b_events",
           "CREATE MATERIALIZED VIEW d_mat ENGINE = Memory AS SELECT id FROM b_events",
       })
    ASSERT_TRUE(run(c, sql)) << sql;

  // The root lists databases, sorted by name, without "system".
  auto root = c.browse({});
  ASSERT_TRUE(root) << root.error().display();
  std::vector<std::string> names;
  for (const auto& n : *root) {
    names.push_back(n.name);
    EXPECT_EQ(n.kind, ObjectKind::Namespace);
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::count(names.begin(), names.end(), "system"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), db), 1);

  auto tables = c.browse({db});
  ASSERT_TRUE(tables) << tables.error().display();
  struct Want {
    const char* name;
    ObjectKind kind;
    const char* engine;
  };
  // The a_ to d_ prefixes set the expected order, which is also the order browse returns.
  const Want want[] = {{"a_latest", ObjectKind::Table, "ReplacingMergeTree"},
                       {"b_events", ObjectKind::Table, "MergeTree"},
                       {"c_view", ObjectKind::View, "View"},
                       {"d_mat", ObjectKind::View, "MaterializedView"}};
  std::vector<ExplorerNode> own;
  // Other entries are kept in order, so the indexes still line up with want.
  for (const auto& n : *tables)
    if (!n.name.starts_with(".")) own.push_back(n);  // the materialised view's inner table
  ASSERT_EQ(own.size(), std::size(want));
  for (size_t i = 0; i < own.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(own[i].name, want[i].name);
    EXPECT_EQ(own[i].kind, want[i].kind);
    // Every part is backquoted, as ClickHouse quotes identifiers.
    EXPECT_EQ(own[i].qualified_name, "`qv_browse`.`" + std::string(want[i].name) + "`");
    EXPECT_EQ(own[i].metadata->dump(), "{\"engine\":\"" + std::string(want[i].engine) + "\"}");
  }

  auto columns = c.browse({db, "b_events"});
  ASSERT_TRUE(columns) << columns.error().display();
  ASSERT_EQ(columns->size(), 3u);
  EXPECT_EQ((*columns)[0].name, "id");
  EXPECT_EQ((*columns)[2].qualified_name, "`qv_browse`.`b_events`.`note`");
  EXPECT_EQ((*columns)[2].metadata->dump(),
            "{\"dataType\":\"Nullable(String)\",\"nullable\":true}");

  auto d = c.describe_object({db, "b_events"});
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->kind, ObjectKind::Table);
  // The primary key follows ORDER BY (id, ts), since these tables declare no separate one.
  EXPECT_EQ(d->primary_key, (std::vector<std::string>{"id", "ts"}));
  ASSERT_EQ(d->columns.size(), 3u);
  EXPECT_TRUE(d->columns[0].is_primary_key);
  EXPECT_TRUE(d->columns[1].is_primary_key);
  EXPECT_FALSE(d->columns[2].is_primary_key);
  EXPECT_TRUE(d->columns[2].nullable);
  EXPECT_EQ(d->columns[0].default_value, std::nullopt);
  ASSERT_TRUE(d->columns[2].default_value);  // the server's own spelling of the expression
  EXPECT_NE(d->columns[2].default_value->find("'x'"), std::string::npos);
  EXPECT_EQ(d->columns[2].comment, "free text");
  ASSERT_TRUE(d->ddl);
  EXPECT_NE(d->ddl->find("CREATE TABLE"), std::string::npos);
  EXPECT_TRUE(d->ddl_is_verbatim);

  auto view = c.describe_object({db, "d_mat"});
  ASSERT_TRUE(view) << view.error().display();
  EXPECT_EQ(view->kind, ObjectKind::View);
  // A materialised view has no primary key.
  EXPECT_TRUE(view->primary_key.empty());

  struct Bad {
    ObjectPath path;
    Kind kind;
    const char* text;
  };
  // A missing table gives NotFound, and a path of the database alone gives InvalidInput; the full
  // error must match, text included.
  const Bad bad[] = {{{db, "nope"}, Kind::NotFound, "no such table or view: qv_browse.nope"},
                     {{db}, Kind::InvalidInput, "expected [database, table]"}};
  for (const Bad& b : bad) {
    auto r = c.describe_object(b.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), b.kind == Kind::NotFound ? ConnectorError::not_found(b.text)
                                                  : ConnectorError::invalid_input(b.text));
  }
}

// Each name mixes a backquote, a backslash and a single quote, and ends in a backslash. Browse
// must return them unchanged, with a qualified_name equal to the text quote_identifier builds.
TEST(ClickHouseServer, AwkwardNamesStayInsideTheirQuotes) {
  QV_REQUIRE_CH(s);
  auto admin = open(s, "");
  const std::string db = "qv_odd`db\\x'y\\";
  const std::string table = "t`a\\b'c\\";
  const std::string column = "c`\\";
  fresh_database(admin, db);
  const std::string qualified = quote_identifier(db, SqlDialect::ClickHouse) + "." +
                                quote_identifier(table, SqlDialect::ClickHouse);
  ASSERT_TRUE(run(admin, "CREATE TABLE " + qualified + " (" +
                             quote_identifier(column, SqlDialect::ClickHouse) +
                             " UInt8) ENGINE = Memory"));
  // Inserted as 2 then 1, so the ascending sort must reorder them to put 1 first.
  ASSERT_TRUE(run(admin, "INSERT INTO " + qualified + " VALUES (2), (1)"));

  auto tables = admin.browse({db});
  ASSERT_TRUE(tables) << tables.error().display();
  ASSERT_EQ(tables->size(), 1u);
  EXPECT_EQ((*tables)[0].name, table);
  EXPECT_EQ((*tables)[0].qualified_name, qualified);
  auto d = admin.describe_object({db, table});
  ASSERT_TRUE(d) << d.error().display();
  ASSERT_EQ(d->columns.size(), 1u);
  EXPECT_EQ(d->columns[0].name, column);

  FetchOptions o;
  o.limit = 10;
  o.sort = SortSpec{column, SortDirection::Asc};
  auto page = admin.fetch_data({db, table}, o, runtime::CancellationToken());
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_EQ(page->rows.size(), 2u);
  EXPECT_EQ(page->rows[0][0], CellValue::integer(1));
  EXPECT_EQ(page->row_count, 2u);
  ASSERT_TRUE(run(admin, "DROP DATABASE " + quote_identifier(db, SqlDialect::ClickHouse)));
}

// t holds a = 0..9 and b = 10 - a. Every case sorts by a descending with pages of 2, so rows[0]
// holds the largest a that passes the filter.
TEST(ClickHouseServer, PagesWithFilterAndSort) {
  QV_REQUIRE_CH(s);
  auto admin = open(s, "");
  const std::string db = "qv_paging";
  fresh_database(admin, db);
  auto c = open(s, db);
  ASSERT_TRUE(run(c, "CREATE TABLE t (a UInt32, b UInt32) ENGINE = MergeTree ORDER BY a"));
  ASSERT_TRUE(run(c, "INSERT INTO t SELECT number, 10 - number FROM system.numbers LIMIT 10"));
  struct Case {
    const char* name;
    std::optional<std::string> filter;
    uint64_t total;
    int64_t first_a;
  };
  // A blank filter counts as none. For "a < b", a < 10 - a keeps a = 0..4, so the total is 5 and
  // the first is 4. For "a >= 7", a is 7, 8 or 9, so the total is 3 and the first is 9. The line
  // comment must not swallow what follows the filter.
  const Case cases[] = {
      {"no filter", std::nullopt, 10, 9},
      {"blank filter", "   ", 10, 9},
      {"comparison of two columns", "a < b", 5, 4},
      {"ending in a line comment", "a >= 7 -- only the last ones", 3, 9},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FetchOptions o;
    o.limit = 2;
    o.offset = 0;
    o.sort = SortSpec{"a", SortDirection::Desc};
    o.filter = k.filter;
    auto page = c.fetch_data({db, "t"}, o, runtime::CancellationToken());
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_EQ(page->row_count, k.total);
    ASSERT_FALSE(page->rows.empty());
    EXPECT_EQ(page->rows[0][0], CellValue::integer(k.first_a));
    EXPECT_LE(page->rows.size(), 2u);
  }
  // A path of one element cannot name a table.
  auto bad = c.fetch_data({db}, FetchOptions{}, runtime::CancellationToken());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ConnectorError::invalid_input("expected [database, table]"));
}

TEST(ClickHouseServer, MapsEveryValueTheServerHas) {
  QV_REQUIRE_CH(s);
  auto c = open(s, "default");
  auto r = run(
      c,
      "SELECT toInt8(-1), toUInt64(18446744073709551615), toInt64(-5), toFloat64(1.5), "
      "toFloat32(0.25), toDecimal64(12.3, 2), toDecimal128('1234567890123456789012345.123', 3), "
      "'it''s', toFixedString('ab', 2), toDate('2024-01-02'), "
      "toDateTime('2024-01-02 03:04:05'), [1, 2], CAST(NULL AS Nullable(UInt8)), "
      "toUUID('61f0c404-5cb3-11e7-907b-a6006ad3dba0'), CAST('a' AS Enum8('a' = 1)), "
      "tuple(1, 'x'), toFloat64(nan)");
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->rows.size(), 1u);
  // The UInt64 maximum does not fit a signed integer, so it comes back as integer digits. Decimals
  // keep their scale ("12.30"). Dates, UUIDs and enums come back as text, and arrays and tuples as
  // JSON.
  const std::vector<CellValue> want = {
      CellValue::integer(-1),
      CellValue::integer_digits("18446744073709551615"),
      CellValue::integer(-5),
      CellValue::floating(1.5),
      CellValue::floating(0.25),
      CellValue::decimal("12.30"),
      CellValue::decimal("1234567890123456789012345.123"),
      CellValue::text("it's"),
      CellValue::text("ab"),
      CellValue::text("2024-01-02"),
      CellValue::text("2024-01-02 03:04:05"),
      *CellValue::json_text("[1,2]"),
      CellValue::null(),
      CellValue::text("61f0c404-5cb3-11e7-907b-a6006ad3dba0"),
      CellValue::text("a"),
      *CellValue::json_text("[1,\"x\"]"),
      CellValue::floating(std::nan("")),
  };
  ASSERT_EQ(r->rows[0].size(), want.size());
  // compared as the answer writes them: a NaN is unequal to itself
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(json::to_json_text(r->rows[0][i]), json::to_json_text(want[i]))
        << "column " << i << " " << r->columns[i].data_type;
  // Nullability follows the column's declared type: Nullable(UInt8) is nullable and Int8 is not.
  EXPECT_EQ(r->columns[12].nullable, true);
  EXPECT_EQ(r->columns[0].nullable, false);
}

TEST(ClickHouseServer, ExecuteOutcomes) {
  QV_REQUIRE_CH(s);
  auto admin = open(s, "");
  const std::string db = "qv_execute";
  fresh_database(admin, db);
  auto c = open(s, db);
  ASSERT_TRUE(run(c, "CREATE TABLE t (a UInt8) ENGINE = Memory"));

  // The server yields 1000 rows under a cap of 100, so 100 are kept, truncated is set, and
  // row_count still counts all 1000.
  auto capped = run(c, "SELECT number FROM system.numbers LIMIT 1000", 100);
  ASSERT_TRUE(capped) << capped.error().display();
  EXPECT_EQ(capped->rows.size(), 100u);
  EXPECT_TRUE(capped->truncated);
  EXPECT_EQ(capped->row_count, 1000u);

  // Each statement gets a notice, and the rows are those of the last statement (2).
  auto two = run(c, "SELECT 1; SELECT 2");
  ASSERT_TRUE(two) << two.error().display();
  ASSERT_EQ(two->notices.size(), 2u);
  EXPECT_TRUE(two->notices[0].starts_with("Statement 1: 1 row(s) (")) << two->notices[0];
  EXPECT_TRUE(two->notices[1].starts_with("Statement 2: 1 row(s) (")) << two->notices[1];
  EXPECT_EQ(two->rows.at(0).at(0), CellValue::integer(2));

  auto write_then_read = run(c, "INSERT INTO t VALUES (7); SELECT a FROM t");
  ASSERT_TRUE(write_then_read) << write_then_read.error().display();
  ASSERT_EQ(write_then_read->notices.size(), 2u);
  // A statement without rows is noted as "OK".
  EXPECT_TRUE(write_then_read->notices[0].starts_with("Statement 1: OK ("))
      << write_then_read->notices[0];

  // A statement with its own FORMAT gives no rows, just the notice kUnshownNotice.
  auto formatted = run(c, "SELECT 1 FORMAT TabSeparated");
  ASSERT_TRUE(formatted) << formatted.error().display();
  EXPECT_TRUE(formatted->rows.empty());
  EXPECT_EQ(formatted->notices, std::vector<std::string>{kUnshownNotice});

  struct Bad {
    const char* name;
    bool read_only;
    const char* sql;
    Kind kind;
    const char* contains;
  };
  // The throwIf case fails only after earlier blocks have arrived, and its error must still name
  // throwIf.
  const Bad bad[] = {
      {"syntax", false, "SELEC 1", Kind::Query, "Syntax error"},
      {"exception after the first block", false,
       "SELECT throwIf(number = 200000) FROM system.numbers LIMIT 300000", Kind::Query, "throwIf"},
      {"insert when read-only", true, "INSERT INTO t VALUES (1)", Kind::Query,
       "Cannot insert into table in readonly mode"},
      {"no statement", false, " ; ", Kind::InvalidInput, "no statement to execute"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    // The read-only case opens its own connection; the others reuse c.
    auto conn = b.read_only ? open(s, db, true) : c;
    auto r = run(conn, b.sql);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), b.kind);
    EXPECT_NE(r.error().text().find(b.contains), std::string::npos) << r.error().text();
  }
  // The ro user's server profile refuses the insert even though the connection does not ask for
  // read-only.
  auto ro_user = open(s, db, false, s.ro_user);
  auto refused = run(ro_user, "INSERT INTO t VALUES (1)");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::Query);
}

TEST(ClickHouseServer, CancelKillsTheQueryOnTheServer) {
  QV_REQUIRE_CH(s);
  auto c = open(s, "default");
  runtime::CancellationToken token;
  // Cancels from another thread after 300 ms, while execute is blocked on a count over
  // system.numbers, which never ends.
  std::thread canceller([token] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    token.cancel();
  });
  // The marker lets system.processes show whether the server is still running the statement after
  // the cancel.
  const std::string marker = "qv-cancel-marker";
  auto r = c.execute(
      {"SELECT count() FROM system.numbers WHERE sleepEachRow(0) = 0 AND '" + marker + "' != ''",
       std::nullopt, 0, 0},
      token);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Cancelled);

  // the probe names the marker without spelling it, or it would find itself
  const std::string probe =
      "SELECT count() FROM system.processes WHERE position(query, concat('qv-cancel', "
      "'-marker')) > 0";
  // Polls for up to 1 s, every 50 ms. running starts at -1, so if no probe ran, the expectation
  // below fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  int64_t running = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    auto p = run(c, probe);
    ASSERT_TRUE(p) << p.error().display();
    running = p->rows.at(0).at(0).as_int();
    if (running == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(running, 0);
}

// The text clickhouse-client prints for a value, as TabSeparated: what the cell must show.
std::string shown(const CellValue& c) {
  switch (c.kind()) {
    case CellValue::Kind::Null:
      return "\\N";
    case CellValue::Kind::Int:
      // The Float branch writes the shortest text that reads back to the same double, for example
      // 0.1 as "0.1", 1e-300 as "1e-300", and -0 as "-0".
      return c.holds_text() ? c.as_text() : std::to_string(c.as_int());
    case CellValue::Kind::Float: {
      const double v = c.as_float();
      if (std::isnan(v)) return "nan";
      if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v);
      return std::string(buf, r.ptr);
    }
    // Removing the quotes turns [-0,"nan",1.5] into [-0,nan,1.5].
    case CellValue::Kind::Json: {  // an array of numbers: the client writes nan unquoted
      std::string t = c.holds_text() ? c.as_text() : c.as_json().dump();
      std::erase(t, '"');
      return t;
    }
    default:
      return c.as_text();
  }
}

// clickhouse-client's TabSeparated line for `sql`, split at its tabs; none when it cannot run.
std::optional<std::vector<std::string>> client_row(const Server& s, const std::string& sql) {
  // The client talks to the native TCP port, not to the HTTP URL, so without that port there is
  // nothing to compare.
  auto port = env("QV_CH_TCP_PORT");
  if (!port) return std::nullopt;
  // Wraps an argument for the shell: each ' becomes '\'' and the whole is put in single quotes, so
  // it's becomes 'it'\''s'.
  auto quoted = [](const std::string& a) {
    std::string q = "'";
    for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  const std::string cmd = "clickhouse-client --host 127.0.0.1 --port " + quoted(*port) +
                          " --user " + quoted(s.user) + " --password " + quoted(s.password) +
                          " --format TabSeparated --query " + quoted(sql) + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (pclose(p) != 0) {
    ADD_FAILURE() << "clickhouse-client: " << out;
    return std::nullopt;
  }
  // Only the final newline is dropped, so a last field that is empty survives.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  std::vector<std::string> fields;
  // Splitting "a\tb" gives "a" and "b". With no tab left, substr takes the rest, so a line without
  // tabs is a single field.
  for (size_t from = 0;;) {
    size_t tab = out.find('\t', from);
    fields.push_back(out.substr(from, tab - from));
    if (tab == std::string::npos) break;
    from = tab + 1;
  }
  return fields;
}

TEST(ClickHouseServer, SpecialNumbersShowWhatTheServersOwnClientShows) {
  QV_REQUIRE_CH(s);
  struct Case {
    const char* sql;
    const char* written;  // the cell as the answer writes it
  };
  // NaN and infinities are written as null whether or not the column is Nullable, and -0 keeps its
  // sign. Inside arrays they become the strings "nan" and "-inf". Integers above 9007199254740991
  // are written as digit strings.
  const Case cases[] = {
      {"toFloat64(nan)", R"({"t":"Float","v":null})"},
      {"toFloat64(inf)", R"({"t":"Float","v":null})"},
      {"toFloat64(-inf)", R"({"t":"Float","v":null})"},
      {"toFloat32(-inf)", R"({"t":"Float","v":null})"},
      {"toFloat64(-0.)", R"({"t":"Float","v":-0})"},
      {"toFloat32(-0.)", R"({"t":"Float","v":-0})"},
      {"CAST(nan AS Nullable(Float64))", R"({"t":"Float","v":null})"},
      {"CAST(-0. AS Nullable(Float64))", R"({"t":"Float","v":-0})"},
      {"CAST(NULL AS Nullable(Float64))", R"({"t":"Null"})"},
      {"[-0., nan, 1.5]", R"({"t":"Json","v":[-0,"nan",1.5]})"},
      {"[toFloat32(-0.), toFloat32(-inf)]", R"({"t":"Json","v":[-0,"-inf"]})"},
      {"toUInt64(18446744073709551615)", R"({"t":"Int","v":"18446744073709551615"})"},
      {"toUInt64(9223372036854775808)", R"({"t":"Int","v":"9223372036854775808"})"},
      {"toUInt64(9223372036854775807)", R"({"t":"Int","v":"9223372036854775807"})"},
      {"toUInt64(9007199254740993)", R"({"t":"Int","v":"9007199254740993"})"},
      {"toUInt64(9007199254740991)", R"({"t":"Int","v":9007199254740991})"},
      {"toInt64(-9223372036854775808)", R"({"t":"Int","v":"-9223372036854775808"})"},
      {"toFloat64(0.1)", R"({"t":"Float","v":0.1})"},
      {"toFloat64(1e-300)", R"({"t":"Float","v":1e-300})"},
  };
  std::string sql = "SELECT ";
  // Joins the expressions with ", ", leaving it off before the first, which is the element at
  // cases itself.
  for (const Case& c : cases) sql += std::string(&c == cases ? "" : ", ") + c.sql;
  auto c = open(s, "default");
  // A user whose profile allows it gets quoted denormals.
  EXPECT_TRUE(c.quotes_denormals());
  auto r = run(c, sql);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->rows.size(), 1u);
  ASSERT_EQ(r->rows[0].size(), std::size(cases));
  auto client = client_row(s, sql);
  // Without the client, only the row and cell counts above are checked for this connection.
  if (!client) GTEST_SKIP() << "no clickhouse-client or QV_CH_TCP_PORT";
  ASSERT_EQ(client->size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].sql);
    EXPECT_EQ(json::to_json_text(r->rows[0][i]), cases[i].written);
    EXPECT_EQ(shown(r->rows[0][i]), (*client)[i]);
  }

  // A user whose server profile is read-only may not ask for quoted denormals: the columns that
  // are not Nullable still show their NaNs and infinities as such.
  auto ro = open(s, "default", false, s.ro_user);
  // The read-only profile cannot ask for quoted denormals; the written text below must still show
  // null for NaN and -inf and -0 for negative zero.
  EXPECT_FALSE(ro.quotes_denormals());
  auto plain = run(ro, "SELECT toFloat64(nan), toFloat32(-inf), toFloat64(-0.), 1");
  ASSERT_TRUE(plain) << plain.error().display();
  std::string written;
  for (const CellValue& cell : plain->rows.at(0)) written += json::to_json_text(cell);
  EXPECT_EQ(written, R"({"t":"Float","v":null}{"t":"Float","v":null}{"t":"Float","v":-0})"
                     R"({"t":"Int","v":1})");
}

TEST(ClickHouseServer, ReadOnlyProfilesSendReadonlyOnEveryRequest) {
  QV_REQUIRE_CH(s);
  FetchOptions page;
  page.limit = 10;
  // Matches one row only when the session carries readonly = 2, so it tests the setting on the
  // page query and on its count query.
  page.filter = "name = 'readonly' AND value = '2'";  // the page and its count
  // Read-only connections see readonly "2" and writable ones "0", on execute and on fetch_data
  // alike; only the writable one may create the table.
  for (bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "read-only" : "writable");
    auto c = open(s, "default", read_only);
    auto ran = run(c, "SELECT value FROM system.settings WHERE name = 'readonly'");
    ASSERT_TRUE(ran) << ran.error().display();
    EXPECT_EQ(ran->rows.at(0).at(0), CellValue::text(read_only ? "2" : "0"));
    auto fetched = c.fetch_data({"system", "settings"}, page, runtime::CancellationToken());
    ASSERT_TRUE(fetched) << fetched.error().display();
    EXPECT_EQ(fetched->rows.size(), read_only ? 1u : 0u);
    EXPECT_EQ(fetched->row_count, read_only ? 1u : 0u);
    auto wrote = run(c, "CREATE TABLE IF NOT EXISTS default.qv_ro_probe (a UInt8) ENGINE = Memory");
    EXPECT_EQ(wrote.has_value(), !read_only);
  }
  // Made afresh, since the read-only connection could not have created the probe table.
  ASSERT_TRUE(run(open(s, "default"), "DROP TABLE IF EXISTS default.qv_ro_probe"));
}

TEST(ClickHouseServer, BadNamesAreRefusedBeforeAnythingIsSent) {
  QV_REQUIRE_CH(s);
  auto c = open(s, "default");
  const std::string nul("a\0b", 3);
  struct Case {
    const char* name;
    ObjectPath path;
    std::optional<std::string> sort;
    const char* text;
  };
  const Case cases[] = {
      {"empty database", {"", "t"}, {}, "name is empty"},
      {"empty table", {"default", ""}, {}, "name is empty"},
      {"both empty", {"", ""}, {}, "name is empty"},
      {"NUL in the database", {nul, "t"}, {}, "name contains a NUL character"},
      {"NUL in the table", {"default", nul}, {}, "name contains a NUL character"},
      {"empty sort column", {"default", "t"}, "", "name is empty"},
      {"NUL in the sort column", {"default", "t"}, nul, "name contains a NUL character"},
  };
  // Each bad name must give the same invalid_input text from fetch_data, describe_object and
  // browse.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FetchOptions o;
    o.limit = 10;
    if (k.sort) o.sort = SortSpec{*k.sort, SortDirection::Asc};
    const ConnectorError want = ConnectorError::invalid_input(k.text);
    auto fetched = c.fetch_data(k.path, o, runtime::CancellationToken());
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), want);
    // A bad sort column matters only to fetch_data.
    if (k.sort) continue;
    auto described = c.describe_object(k.path);
    ASSERT_FALSE(described);
    EXPECT_EQ(described.error(), want);
    auto browsed = c.browse(k.path);
    ASSERT_FALSE(browsed);
    EXPECT_EQ(browsed.error(), want);
    // Browsing the database alone fails only when the database part is bad; a bad table name does
    // not matter there.
    auto one = c.browse({k.path[0]});
    if (k.path[0].empty() || k.path[0] == nul) {
      ASSERT_FALSE(one);
      EXPECT_EQ(one.error(), want);
    }
  }
  // A NUL in the user, the database or the URL is refused when connecting, with one fixed message.
  for (const Target& t : {Target{s.url, "qv" + nul, "default"}, Target{s.url, "qv", nul},
                          Target{s.url + nul, "qv", "default"}}) {
    auto bad = ClickHouseConnector::connect(t, ConnectOptions{});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              ConnectorError::invalid_input("connection option contains a NUL character"));
  }
  ConnectOptions nul_password;
  nul_password.password = s.password + nul;
  // Only the kind is checked when the NUL is in the password.
  auto bad = ClickHouseConnector::connect({s.url, s.user, "default"}, nul_password);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Kind::InvalidInput);
}

// Each server error must keep only its first line, must not contain "e.what()", and must be at
// most 200 bytes plus the "…" that ends a cut text.
TEST(ClickHouseServer, ServerErrorsShowTheirFirstLineCut) {
  QV_REQUIRE_CH(s);
  auto c = open(s, "default");
  ASSERT_TRUE(run(c, "CREATE TABLE IF NOT EXISTS default.qv_errors (a UInt8) ENGINE = Memory"));
  FetchOptions bad_sort;
  bad_sort.limit = 10;
  bad_sort.sort = SortSpec{std::string(2000, 'x'), SortDirection::Asc};
  struct Case {
    const char* name;
    ConnectorResult<QueryResult> outcome;
    const char* starts_with;
    bool cut;
  };
  // The outcomes are computed while the array is built, before the loop checks them.
  const Case cases[] = {
      {"unknown sort column", c.fetch_data({"default", "qv_errors"}, bad_sort, {}),
       "Code: 47. DB::Exception: Unknown identifier: xxx", true},
      {"syntax error with the server's list of expectations", run(c, "SELEC 1"),
       "Code: 62. DB::Exception: Syntax error: failed at position 1", true},
      {"short error", run(c, "SELECT nope"), "Code: 47. DB::Exception: Unknown identifier: nope",
       false},
      {"after partial rows",
       run(c, "SELECT throwIf(number = 200000) FROM system.numbers LIMIT 300000"),
       "Code: 395. DB::Exception: Value passed to 'throwIf' function is non zero", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_FALSE(k.outcome);
    const std::string& text = k.outcome.error().text();
    EXPECT_TRUE(text.starts_with(k.starts_with)) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(text.find("e.what()"), std::string::npos) << text;
    EXPECT_EQ(text.ends_with("…"), k.cut) << text;
    EXPECT_LE(text.size(), 200u + std::string("…").size()) << text;
  }
}

// Whether the server still runs a statement whose text holds `marker`, polled until it is gone
// or a few seconds have passed.
bool still_running(const ClickHouseConnector& c, const std::string& marker) {
  // the probe names the marker without spelling it, or it would find itself
  const std::string probe = "SELECT count() FROM system.processes WHERE position(query, concat(" +
                            quote_literal(marker.substr(0, 1)) + ", " +
                            quote_literal(marker.substr(1)) + ")) > 0";
  // Polls for up to 5 s, every 50 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    auto p = run(c, probe);
    // A failed probe counts as still running, so the caller's EXPECT_FALSE fails as well.
    if (!p) {
      ADD_FAILURE() << p.error().display();
      return true;
    }
    if (p->rows.at(0).at(0) == CellValue::integer(0)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The statement has a cap of 5 rows and a 1500 ms timeout, and the result must be exactly
// timeout(1500). The server must then have dropped the statement.
TEST(ClickHouseServer, EndlessStatementsRunUntilTheirTimeOutAndAreKilled) {
  QV_REQUIRE_CH(s);
  auto c = open(s, "default");
  const std::string marker = "qv-endless-capped";
  // Rows past the cap are counted as they pass, so this streams at constant memory until the
  // time-out (a benchmark measures the memory).
  auto r = c.execute(
      {"SELECT * FROM system.numbers WHERE '" + marker + "' != ''", std::nullopt, 5, 1500},
      runtime::CancellationToken());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ConnectorError::timeout(1500));
  EXPECT_FALSE(still_running(c, marker));
}

TEST(ClickHouseServer, PageOfAnEndlessTableAnswersWithAnUnknownTotal) {
  QV_REQUIRE_CH(s);
  ConnectOptions o;
  o.password = s.password;
  // The 300 ms tuning value bounds how long the page's count may run here.
  auto c = ClickHouseConnector::connect({s.url, s.user, "default"}, o,
                                        ClickHouseTuning{std::chrono::milliseconds(300)});
  ASSERT_TRUE(c) << c.error().display();
  FetchOptions page;
  page.limit = 10;
  page.offset = 5;
  auto r = c->fetch_data({"system", "numbers"}, page, runtime::CancellationToken());
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->rows.size(), 10u);
  EXPECT_EQ(r->rows[0][0], CellValue::integer(5));
  // The count over system.numbers cannot end, so the total is unknown rather than missing the
  // page's rows.
  EXPECT_EQ(r->row_count, std::nullopt);
  // The marker is the text of the count query, which must no longer be running on the server.
  EXPECT_FALSE(still_running(*c, "COUNT(*) FROM `system`.`numbers`"));

  page.offset = 0;
  // system.one has a single row with dummy = 0, so its count ends at once and gives 1.
  page.filter = "dummy = 0";  // a count that ends in time still counts
  auto small = c->fetch_data({"system", "one"}, page, runtime::CancellationToken());
  ASSERT_TRUE(small) << small.error().display();
  EXPECT_EQ(small->rows.size(), 1u);
  EXPECT_EQ(small->row_count, 1u);
}

// A result with no rows must still carry every column's name, type and nullability, both from
// fetch_data and from a SELECT.
TEST(ClickHouseServer, EmptyResultsCarryTheirColumns) {
  QV_REQUIRE_CH(s);
  auto admin = open(s, "");
  const std::string db = "qv_empty";
  fresh_database(admin, db);
  auto c = open(s, db);
  ASSERT_TRUE(run(c, "CREATE TABLE t (a UInt8, b Nullable(String)) ENGINE = Memory"));
  const std::vector<ResultColumn> want = {{"a", "UInt8", false}, {"b", "Nullable(String)", true}};
  FetchOptions page;
  page.limit = 10;
  auto fetched = c.fetch_data({db, "t"}, page, runtime::CancellationToken());
  ASSERT_TRUE(fetched) << fetched.error().display();
  auto selected = run(c, "SELECT * FROM t WHERE a > 1");
  ASSERT_TRUE(selected) << selected.error().display();
  for (const QueryResult* r : {&*fetched, &*selected}) {
    EXPECT_TRUE(r->rows.empty());
    EXPECT_EQ(r->row_count, 0u);
    ASSERT_EQ(r->columns.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(r->columns[i].name, want[i].name);
      EXPECT_EQ(r->columns[i].data_type, want[i].data_type);
      EXPECT_EQ(r->columns[i].nullable, want[i].nullable);
    }
  }
}

}  // namespace
}  // namespace quorvane::connectors::clickhouse
