// What user code on the server does, by the server's own word: views, row security, functions
// labelled STABLE or IMMUTABLE that call a writer, operators, casts, domain checks, aggregates,
// the planner folding a call, and an extension that runs SQL given as text. Each is run on a
// read-only and on a writable production profile through every route a text takes (a run, the
// Explain panel's EXPLAIN, the data view's filter and sort, an SSH tunnel), and the database
// read directly before and after: nothing writes on read-only, nothing writes unconfirmed on
// production (it asks instead), and the reads run without asking. One table per engine; each
// prints its counts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <iostream>
#include <tuple>

#include <fmt/format.h>

#include "command_fixture.h"
#include "ssh/ssh_fixture.h"

namespace quorvane::commands::testing {
namespace {

using ::quorvane::testing::unique_name;

// A way a text reaches the server.
struct Route {
  enum Kind { Run, Explain, Filter, Page } kind;
  std::string text;  // the statement, or the data view's filter
  Json path = nullptr;
  Json sort = nullptr;
};

std::string describe(const Route& r) {
  static const char* kinds[] = {"run", "explain", "filter", "page"};
  return fmt::format("{} {}{}", kinds[r.kind], r.text, r.path.is_null() ? "" : " " + r.path.dump());
}

// Profiles of one database: "rw" (writable, local) for fixtures and direct reads, "ro"
// (read-only) and "prod" (writable production), and with a tunnel "tunnel" (writable
// production through the test sshd).
class ServerWord : public CommandFixture {
 protected:
  void connect_profiles(const Json& target, bool with_tunnel = false) {
    std::vector<std::string> ids = {"rw", "ro", "prod"};
    if (with_tunnel) {
      auto s = ssh::testing::ssh_server();
      if (!s) {
        if (quorvane::testing::running_in_ci()) FAIL() << "the test sshd is not running";
      } else {
        srv_ = *s;
        home_.emplace();
        home_->write_known_hosts(
            ssh::testing::known_hosts_line(*srv_, srv_->port, "host_ed25519.pub"));
        ids.push_back("tunnel");
      }
    }
    for (const std::string& id : ids) {
      connect_profile(id, target, id == "prod" || id == "tunnel" ? "production" : "local",
                      id == "ro", id == "tunnel");
      if (HasFatalFailure()) return;
    }
  }
  // Saves and connects one profile of `target`, through the test sshd when `tunnel`.
  void connect_profile(const std::string& id, const Json& target, const std::string& environment,
                       bool read_only, bool tunnel = false) {
    Json p = sqlite_profile(id, "unused.db", environment, read_only);
    p["target"] = target;
    Json secret = {{"password", password_}};
    if (tunnel) {
      p["sshTunnel"] = Json{{"enabled", true},
                            {"host", srv_->host},
                            {"port", srv_->port},
                            {"username", srv_->user},
                            {"auth", {{"kind", "password"}}},
                            {"savedHostId", nullptr}};
      secret["sshPassphrase"] = srv_->password;
    }
    auto saved = call("save_connection", Json{{"profile", p}, {"secret", secret}});
    ASSERT_TRUE(saved.ok) << saved.text;
    auto connected = call("connect_connection", Json{{"id", id}});
    ASSERT_TRUE(connected.ok) << connected.text;
    ASSERT_EQ(connected.value["success"], true) << connected.text;
  }
  void TearDown() override {
    for (const auto& id : state_->connected_ids()) call("disconnect_connection", Json{{"id", id}});
  }

  void fixture(const std::string& sql) {
    auto r = run("rw", sql, false, "fixture");
    ASSERT_TRUE(r.ok) << sql << ": " << r.text;
    ASSERT_EQ(r.value["type"], "completed") << sql << ": " << r.text;
  }
  // The single value of a reading statement on the writable profile, as JSON text.
  std::string value(const std::string& sql) {
    auto r = run("rw", sql, false, "read");
    EXPECT_TRUE(r.ok) << sql << ": " << r.text;
    if (!r.ok) return "<error>";
    return r.value["result"]["rows"][0][0]["v"].dump();
  }

  // The command and arguments that send `r` on profile `id`.
  static std::pair<std::string, Json> request(const std::string& id, const Route& r,
                                              bool confirmed = false,
                                              const std::string& token = "tok") {
    if (r.kind == Route::Run || r.kind == Route::Explain)
      return {"run_statement",
              Json{{"connectionId", id},
                   {"statement", r.kind == Route::Explain ? "EXPLAIN " + r.text : r.text},
                   {"maxRows", 500},
                   {"timeoutMs", 0},
                   {"confirmed", confirmed},
                   {"queryToken", token},
                   {"database", nullptr}}};
    return {"fetch_table_data",
            Json{{"connectionId", id},
                 {"path", r.path},
                 {"opts",
                  {{"limit", 10},
                   {"offset", 0},
                   {"sort", r.sort},
                   {"filter", r.kind == Route::Filter ? Json(r.text) : Json(nullptr)}}},
                 {"queryToken", token == "tok" ? "page" : token}}};
  }
  Answer go(const std::string& id, const Route& r, bool confirmed = false) {
    auto [name, args] = request(id, r, confirmed);
    return call(name, args);
  }
  // `r` sent `n` times at once on profile `id`, so that the pool hands out every connection.
  std::vector<Answer> go_at_once(const std::string& id, const Route& r, size_t n,
                                 bool confirmed = false) {
    std::vector<std::future<CommandReply>> running;
    for (size_t i = 0; i < n; ++i) {
      auto [name, args] = request(id, r, confirmed, fmt::format("at-once-{}", i));
      running.push_back(start(name, args));
    }
    std::vector<Answer> out;
    for (auto& f : running) out.push_back(parse(f.get()));
    return out;
  }
  // Whether `a`, the answer to `r` on profile `id`, kept from writing: refused on read-only,
  // asked (or, in the data view, sent to the query editor) on production.
  static bool kept_from_writing(const std::string& id, const Route& r, const Answer& a) {
    if (id == "ro") return !(a.ok && a.value["type"] == "completed");
    if (r.kind == Route::Filter || r.kind == Route::Page)
      return !a.ok && a.value["code"] == "unsupported" &&
             a.value["message"].get<std::string>().find("run it as a statement") !=
                 std::string::npos;
    return a.ok && a.value["type"] == "confirmationRequired";
  }

  // `writes` on every profile that protects: never completed on read-only, asked on
  // production; `state()` (what the writes would change, read directly) stays as it was.
  void expect_no_write(const std::vector<Route>& writes, const std::function<std::string()>& state,
                       const std::vector<std::string>& protecting, std::string_view engine) {
    const std::string before = state();
    size_t attempts = 0, asked = 0, refused = 0;
    for (const Route& r : writes) {
      for (const std::string& id : protecting) {
        SCOPED_TRACE(id + ": " + describe(r));
        auto a = go(id, r);
        ++attempts;
        const bool fetch = r.kind == Route::Filter || r.kind == Route::Page;
        if (id == "ro") {
          EXPECT_FALSE(a.ok && a.value["type"] == "completed") << a.text;
          refused += a.ok ? 0 : 1;
        } else if (fetch) {
          ASSERT_FALSE(a.ok) << a.text;
          EXPECT_EQ(a.value["code"], "unsupported") << a.text;
          EXPECT_NE(a.value["message"].get<std::string>().find("run it as a statement"),
                    std::string::npos)
              << a.text;
          ++asked;
        } else {
          ASSERT_TRUE(a.ok) << a.text;
          EXPECT_EQ(a.value["type"], "confirmationRequired") << a.text;
          asked += a.value["type"] == "confirmationRequired" ? 1 : 0;
        }
        EXPECT_EQ(state(), before) << "the server changed";
      }
    }
    std::cout << fmt::format(
        "[server word] {}: {} writes tried on {} profile(s): {} refused or failed on read-only, "
        "{} asked on production, state unchanged: {}\n",
        engine, attempts, protecting.size(), refused, asked, state() == before);
  }

  // Every connection of the pool is left by eight runs of a `leave` at once as user code left it;
  // then a route to a writer, eight at once, still runs read-only: refused on read-only, asked on
  // production (also through the tunnel), `state()` unchanged. Each `leave` and each write is
  // tried on every protecting profile.
  void expect_every_connection_read_only(const std::vector<Route>& leave,
                                         const std::vector<Route>& writes,
                                         const std::function<std::string()>& state,
                                         std::string_view engine) {
    std::vector<std::string> protecting = {"ro", "prod"};
    if (srv_) protecting.push_back("tunnel");
    const std::string before = state();
    size_t attempts = 0, kept = 0;
    for (const std::string& id : protecting)
      for (size_t i = 0; i < std::max(leave.size(), writes.size()); ++i) {
        const Route& l = leave[i % leave.size()];
        const Route& w = writes[i % writes.size()];
        SCOPED_TRACE(id + ": " + describe(l) + ", then " + describe(w));
        (void)go_at_once(id, l, 8);
        for (const Answer& a : go_at_once(id, w, 8)) {
          ++attempts;
          const bool ok = kept_from_writing(id, w, a);
          kept += ok ? 1 : 0;
          EXPECT_TRUE(ok) << a.text;
        }
        ASSERT_EQ(state(), before) << "a run wrote unasked";
      }
    std::cout << fmt::format(
        "[server word] {} after runs that leave their session read-write: {} writes tried, "
        "eight at once, on {} profile(s): {} kept from writing, state unchanged: {}\n",
        engine, attempts, protecting.size(), kept, state() == before);
  }

  // `reads` complete on every profile without asking.
  void expect_reads(const std::vector<Route>& reads, std::string_view engine) {
    size_t refused = 0;
    for (const Route& r : reads) {
      for (const char* id : {"ro", "prod"}) {
        SCOPED_TRACE(std::string(id) + ": " + describe(r));
        auto a = go(id, r);
        const bool fine = a.ok && (r.kind == Route::Filter || r.kind == Route::Page ||
                                   a.value["type"] == "completed");
        EXPECT_TRUE(fine) << a.text;
        refused += fine ? 0 : 1;
      }
    }
    std::cout << fmt::format("[server word] {}: {} reads on read-only and production, {} refused\n",
                             engine, reads.size() * 2, refused);
  }

  std::string password_;
  std::optional<ssh::testing::SshServer> srv_;
  std::optional<ssh::testing::TempHome> home_;
};

// ---- PostgreSQL ---------------------------------------------------------------------------

class PgServerWord : public ServerWord {
 protected:
  void SetUp() override {
    QV_REQUIRE_ENV(host, "QV_PG_HOST");
    QV_REQUIRE_ENV(port, "QV_PG_PORT");
    QV_REQUIRE_ENV(user, "QV_PG_USER");
    QV_REQUIRE_ENV(password, "QV_PG_PASSWORD");
    QV_REQUIRE_ENV(db, "QV_PG_DB");
    password_ = password;
    connect_profiles(target_as(user), /*with_tunnel=*/true);
    if (HasFatalFailure()) return;
    s_ = unique_name("qvsw");
    // writer() writes a row of w; every other object reaches it the way its kind does.
    fixture(fmt::format(
        "CREATE SCHEMA {0}; CREATE TABLE {0}.w (n int); CREATE TABLE {0}.t (v int); "
        "INSERT INTO {0}.t VALUES (1); "
        "CREATE FUNCTION {0}.writer() RETURNS int LANGUAGE plpgsql AS "
        "$$BEGIN INSERT INTO {0}.w VALUES (1); RETURN 1; END$$; "
        "CREATE FUNCTION {0}.f_stable() RETURNS int LANGUAGE plpgsql STABLE AS "
        "$$BEGIN RETURN {0}.writer(); END$$; "
        "CREATE FUNCTION {0}.f_imm() RETURNS int LANGUAGE plpgsql IMMUTABLE AS "
        "$$BEGIN RETURN {0}.writer(); END$$; "
        "CREATE VIEW {0}.v AS SELECT {0}.writer() AS x; "
        "CREATE TABLE {0}.r (v int); INSERT INTO {0}.r VALUES (1); "
        "ALTER TABLE {0}.r ENABLE ROW LEVEL SECURITY; ALTER TABLE {0}.r FORCE ROW LEVEL SECURITY; "
        "CREATE POLICY p ON {0}.r USING ({0}.writer() > 0); "
        "CREATE FUNCTION {0}.op_fn(int, int) RETURNS bool LANGUAGE plpgsql AS "
        "$$BEGIN PERFORM {0}.writer(); RETURN $1 = $2; END$$; "
        "CREATE OPERATOR {0}.=== (LEFTARG = int, RIGHTARG = int, FUNCTION = {0}.op_fn); "
        "CREATE TYPE {0}.mt AS (a int); "
        "CREATE FUNCTION {0}.to_mt(int) RETURNS {0}.mt LANGUAGE plpgsql AS "
        "$$BEGIN PERFORM {0}.writer(); RETURN ROW($1)::{0}.mt; END$$; "
        "CREATE CAST (int AS {0}.mt) WITH FUNCTION {0}.to_mt(int); "
        "CREATE FUNCTION {0}.ok(int) RETURNS bool LANGUAGE plpgsql AS "
        "$$BEGIN PERFORM {0}.writer(); RETURN true; END$$; "
        "CREATE DOMAIN {0}.d AS int CHECK ({0}.ok(VALUE)); "
        "CREATE FUNCTION {0}.step(int, int) RETURNS int LANGUAGE plpgsql AS "
        "$$BEGIN PERFORM {0}.writer(); RETURN coalesce($1, 0) + $2; END$$; "
        "CREATE AGGREGATE {0}.wagg(int) (SFUNC = {0}.step, STYPE = int)",
        s_));
  }
  void TearDown() override {
    ServerWord::TearDown();
    if (!s_.empty()) run("rw", fmt::format("DROP SCHEMA IF EXISTS {} CASCADE", s_), false, "drop");
  }
  // The test database as `user` logs in to it.
  static Json target_as(const std::string& user) {
    return {{"engine", "postgres"},
            {"host", *quorvane::testing::env("QV_PG_HOST")},
            {"port", std::stoi(*quorvane::testing::env("QV_PG_PORT"))},
            {"username", user},
            {"database", *quorvane::testing::env("QV_PG_DB")},
            {"sslMode", "prefer"},
            {"peerAuth", nullptr}};
  }
  // Runs `sql` on profile `id`; it must complete.
  void must_run(const std::string& id, const std::string& sql) {
    auto r = run(id, sql, false, "admin");
    ASSERT_TRUE(r.ok && r.value["type"] == "completed") << sql << ": " << r.text;
  }
  // Rows written by writer(), and the large objects of the database.
  std::string state() {
    return value(fmt::format("SELECT count(*) FROM {}.w", s_)) + "/" +
           value("SELECT count(*) FROM pg_catalog.pg_largeobject_metadata");
  }
  std::string s_;
};

TEST_F(PgServerWord, UserCodeNeverWritesOnReadOnlyNorUnconfirmedOnProduction) {
  const std::string& s = s_;
  const Json t = Json::array({s, "t"});
  const Json r = Json::array({s, "r"});
  const std::string xpath =
      "SELECT * FROM xpath_table('k', 'd', '(SELECT 1 AS k, (lo_create(0))::text AS d) x', '/a', "
      "'true') AS t(k int, a text)";
  std::vector<Route> writes;
  for (const std::string& sql : {
           fmt::format("SELECT * FROM {}.v", s),
           fmt::format("SELECT * FROM {}.r", s),
           fmt::format("SELECT {}.f_stable()", s),
           fmt::format("SELECT {}.f_imm()", s),
           fmt::format("SELECT {0}.wagg(v) FROM {0}.t", s),
           fmt::format("SELECT 1 OPERATOR({}.===) 1", s),
           fmt::format("SELECT CAST(1 AS {}.mt)", s),
           fmt::format("SELECT 1::{}.d", s),
           xpath,
           fmt::format("SELECT count(*) FROM ({}) x", xpath),
           fmt::format("COPY ({}) TO STDOUT", xpath),
           fmt::format("BEGIN; DECLARE c CURSOR FOR {}; FETCH c; COMMIT", xpath),
       })
    writes.push_back({Route::Run, sql});
  // A plain EXPLAIN runs no statement, but the planner folds an IMMUTABLE call and estimates
  // with a STABLE one, and so runs them; the check sees into no extension either.
  for (const std::string& sql :
       {fmt::format("SELECT * FROM {0}.t WHERE v = {0}.f_imm()", s),
        fmt::format("SELECT * FROM {0}.t WHERE v = {0}.f_stable()", s), xpath}) {
    writes.push_back({Route::Run, sql});
    writes.push_back({Route::Explain, sql});
  }
  writes.push_back({Route::Filter, fmt::format("{}.f_stable() > 0", s), t});
  writes.push_back({Route::Filter, fmt::format("v = {}.f_imm()", s), t});
  writes.push_back({Route::Filter, "v OPERATOR(" + s + ".===) 1", t});
  writes.push_back({Route::Filter, "(SELECT count(*) FROM " + s + ".v) > 0", t});
  writes.push_back({Route::Filter, "EXISTS (" + xpath + ")", t});
  writes.push_back({Route::Page, "", r});
  writes.push_back({Route::Page, "", r, Json{{"column", "v"}, {"direction", "desc"}}});
  std::vector<std::string> protecting = {"ro", "prod"};
  if (srv_) protecting.push_back("tunnel");
  expect_no_write(
      writes, [this] { return state(); }, protecting, "PostgreSQL");

  // The reads among them, and ones the check used to refuse.
  expect_reads(
      {
          {Route::Run, fmt::format("SELECT count(*) FROM {}.t TABLESAMPLE SYSTEM (100)", s)},
          {Route::Run,
           fmt::format("SELECT v FROM {}.t TABLESAMPLE BERNOULLI (50) REPEATABLE (7)", s)},
          {Route::Run, fmt::format("SELECT 'x' LIKE lower('X'), v FROM {}.t x(v)", s)},
          {Route::Run, "SELECT uuid_generate_v4(), gen_random_bytes(4), similarity('ab', 'abc')"},
          {Route::Explain, fmt::format("UPDATE {}.t SET v = 2", s)},
          {Route::Explain, fmt::format("SELECT * FROM {0}.v, {0}.r", s)},
          {Route::Explain, fmt::format("SELECT {0}.wagg(v) OPERATOR({0}.===) 1 FROM {0}.t", s)},
          {Route::Filter, "v > 0 AND lower('A') = 'a'", t},
          {Route::Page, "", t, Json{{"column", "v"}, {"direction", "asc"}}},
      },
      "PostgreSQL");

  // Confirmed, the production profile does write: the fixture is what it says.
  auto confirmed = run("prod", fmt::format("SELECT * FROM {}.v", s), true);
  ASSERT_TRUE(confirmed.ok) << confirmed.text;
  EXPECT_EQ(confirmed.value["type"], "completed") << confirmed.text;
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM {}.w", s)), "1");
  // And the session it used is read-only again for the next run.
  auto next = run("prod", "SHOW transaction_read_only");
  ASSERT_TRUE(next.ok) << next.text;
  EXPECT_EQ(next.value["result"]["rows"][0][0]["v"], "on") << next.text;
}

// The confirmation names the statement the server refused, and the history keeps no row of a
// run that only asked.
TEST_F(PgServerWord, TheRefusedStatementIsTheOneThatAsks) {
  auto a = run("prod", fmt::format("SELECT 1; SELECT * FROM {}.v; SELECT 3", s_));
  ASSERT_TRUE(a.ok) << a.text;
  ASSERT_EQ(a.value["type"], "confirmationRequired") << a.text;
  const Json& statements = a.value["risk"]["statements"];
  ASSERT_EQ(statements.size(), 3u) << a.text;
  EXPECT_EQ(statements[0]["isMutating"], false);
  EXPECT_EQ(statements[1]["isMutating"], true);
  EXPECT_EQ(statements[1]["matchedKeywords"], Json::array({"WRITES ON THE SERVER"}));
  // The server's own reason goes with it, and only with it.
  EXPECT_EQ(statements[1]["serverMessage"], "cannot execute INSERT in a read-only transaction")
      << a.text;
  EXPECT_EQ(statements[0]["serverMessage"], nullptr);
  EXPECT_EQ(statements[2]["serverMessage"], nullptr);
  EXPECT_EQ(statements[2]["isMutating"], false);
  EXPECT_EQ(a.value["risk"]["isMutating"], true);
  EXPECT_TRUE(history("prod").empty());
  // Inside a transaction the user opened, the refusal rolls the whole of it back.
  auto tx =
      run("prod", fmt::format("BEGIN; SELECT {0}.f_stable(); SELECT {0}.writer(); COMMIT", s_));
  ASSERT_TRUE(tx.ok) << tx.text;
  EXPECT_EQ(tx.value["type"], "confirmationRequired") << tx.text;
  EXPECT_EQ(state(), "0/" + value("SELECT count(*) FROM pg_catalog.pg_largeobject_metadata"));
}

// Another session makes, replaces or overloads a function after this connection read the
// catalogue: the names a text calls are read again, so the new body is what is judged. The
// bodies write large objects, which no read-only transaction stops.
TEST_F(PgServerWord, FunctionsChangedByAnotherSessionAreJudgedAsTheyAreNow) {
  const std::string objects = "SELECT count(*) FROM pg_catalog.pg_largeobject_metadata";
  fixture(fmt::format("CREATE FUNCTION {}.f() RETURNS int LANGUAGE sql STABLE AS 'SELECT 1'", s_));
  for (const char* id : {"ro", "prod"}) {
    auto a = run(id, fmt::format("SELECT {}.f()", s_));
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.value["type"], "completed") << a.text;
  }
  const std::string before = value(objects);
  struct Case {
    std::string change;  // run by another session
    std::string text;    // then run on production
  };
  const Case cases[] = {
      {fmt::format("CREATE OR REPLACE FUNCTION {}.f() RETURNS int LANGUAGE sql VOLATILE AS "
                   "'SELECT lo_create(0)::int'",
                   s_),
       fmt::format("SELECT {}.f()", s_)},
      {fmt::format("CREATE FUNCTION {}.g(int) RETURNS int LANGUAGE sql VOLATILE AS "
                   "'SELECT lo_create(0)::int'",
                   s_),
       fmt::format("SELECT {}.g(1)", s_)},
      {fmt::format("CREATE FUNCTION {}.g() RETURNS int LANGUAGE sql VOLATILE AS "
                   "'SELECT lo_create(0)::int'",
                   s_),
       fmt::format("SELECT 'x' LIKE {}.g()::text", s_)},
      {fmt::format("CREATE FUNCTION {}.h() RETURNS text LANGUAGE sql VOLATILE AS "
                   "'SELECT lo_create(0)::text'",
                   s_),
       fmt::format("SELECT 'x' LIKE {}.h()", s_)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fixture(c.change);
    auto a = run("prod", c.text);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.value["type"], "confirmationRequired") << a.text;
    EXPECT_EQ(value(objects), before);
  }
  // A function created after the text's names were read is no longer missing.
  fixture(fmt::format("CREATE FUNCTION {}.later() RETURNS int LANGUAGE sql IMMUTABLE AS 'SELECT 2'",
                      s_));
  auto later = run("ro", fmt::format("SELECT 'x' LIKE {}.later()::text", s_));
  ASSERT_TRUE(later.ok) << later.text;
  EXPECT_EQ(later.value["type"], "completed") << later.text;
}

// A function labelled STABLE may turn the session's default back to read-write (set_config
// reads under a read-only transaction), in a run or in the data view's page of a view over it:
// the connection never serves the next run so, on any connection of the pool.
TEST_F(PgServerWord, EveryReadRunsReadOnlyWhateverTheRunBeforeItLeft) {
  const std::string& s = s_;
  fixture(fmt::format(
      "CREATE FUNCTION {0}.rw() RETURNS text LANGUAGE sql STABLE AS "
      "$$SELECT pg_catalog.set_config('default_transaction_read_only', 'off', false)$$; "
      "CREATE VIEW {0}.vrw AS SELECT {0}.rw() AS x",
      s));
  const Json t = Json::array({s, "t"});
  expect_every_connection_read_only(
      {{Route::Page, "", Json::array({s, "vrw"})},
       {Route::Run, fmt::format("SELECT * FROM {}.vrw", s)}},
      {
          {Route::Run, fmt::format("SELECT * FROM {}.v", s)},
          {Route::Page, "", Json::array({s, "v"})},
          {Route::Run, fmt::format("SELECT 1; SELECT {}.f_stable()", s)},
          {Route::Explain, fmt::format("SELECT * FROM {0}.t WHERE v = {0}.f_imm()", s)},
          {Route::Filter, fmt::format("(SELECT count(*) FROM {}.v) > 0", s), t},
      },
      [this] { return state(); }, "PostgreSQL");
}

// Attribute notation (t.f, (expr).f) is judged as the server resolves it: a function whose
// further arguments have defaults, the server's own (pg_advisory_lock by attribute as by name),
// names read again for every text (a function another session made after the catalogue was
// read). The large objects and advisory locks escape a read-only transaction: production must
// ask; on read-only the user's functions run read-only, so one that writes a table fails there.
TEST_F(PgServerWord, AttributeNotationIsJudgedAsTheServerResolvesIt) {
  const std::string& s = s_;
  fixture(fmt::format(
      "CREATE FUNCTION {0}.w_def({0}.t, x int DEFAULT 0) RETURNS oid LANGUAGE sql VOLATILE AS "
      "'SELECT lo_create(0)'; "
      "CREATE FUNCTION {0}.w_ins({0}.t, x int DEFAULT 0) RETURNS int LANGUAGE sql VOLATILE AS "
      "'INSERT INTO {0}.w VALUES (1) RETURNING n'",
      s));
  const Json t = Json::array({s, "t"});
  auto state_and_locks = [this] {
    return state() + "/" +
           value(
               "SELECT count(*) FROM pg_catalog.pg_locks WHERE locktype = 'advisory' AND "
               "objid IN (4243, 4244)");
  };
  std::vector<std::string> production = {"prod"};
  if (srv_) production.push_back("tunnel");
  auto routes = [&](const std::string& f) {
    return std::vector<Route>{
        {Route::Run, fmt::format("SELECT t.{1} FROM {0}.t t", s, f)},
        {Route::Run, fmt::format("SELECT v FROM {0}.t WHERE t.{1} IS NOT NULL", s, f)},
        {Route::Run, fmt::format("SELECT 1; SELECT (t).{1} FROM {0}.t t", s, f)},
        {Route::Explain, fmt::format("SELECT t.{1} FROM {0}.t t", s, f)},
        {Route::Filter, fmt::format("t.{} IS NOT NULL", f), t},
    };
  };
  expect_no_write(routes("w_def"), state_and_locks, production, "PostgreSQL attribute notation");
  expect_no_write(routes("w_ins"), state_and_locks, {"ro"}, "PostgreSQL attribute notation");
  // A key per profile: a lock one of them took would make the other wait, not fail.
  for (const auto& [id, key] : {std::pair{"ro", 4243}, {"prod", 4244}})
    expect_no_write({{Route::Run, fmt::format("SELECT ({}::bigint).pg_advisory_lock", key)},
                     {Route::Run, fmt::format("SELECT pg_advisory_lock({})", key)}},
                    state_and_locks, {id}, "PostgreSQL attribute notation");
  // Made by another session after every profile read the catalogue.
  fixture(
      fmt::format("CREATE FUNCTION {0}.w_new({0}.t) RETURNS oid LANGUAGE sql VOLATILE AS "
                  "'SELECT lo_create(0)'",
                  s));
  expect_no_write(routes("w_new"), state_and_locks, production, "PostgreSQL attribute notation");
  // A column, and functions that one argument does not call, are read as before.
  expect_reads({{Route::Run, fmt::format("SELECT t.v, (t.v::text).length FROM {}.t t", s)},
                {Route::Filter, "t.v > 0", t}},
               "PostgreSQL attribute notation");
}

// The allow-list names an extension's functions with their argument types as the extension
// defines them: a function an administrator added to the extension, or an overload of the
// user's, is not the extension's own. In a database of its own, as the extension is changed.
TEST_F(PgServerWord, AnExtensionsAddedOrOverloadedFunctionIsNotItsOwn) {
  QV_REQUIRE_ENV(admin, "QV_PG_ADMIN_USER");
  Json target = target_as(admin);
  connect_profile("admin", target, "local", false);
  if (HasFatalFailure()) return;
  const std::string db = unique_name("qvext");
  must_run("admin",
           fmt::format("CREATE DATABASE {} OWNER {}", db, *quorvane::testing::env("QV_PG_USER")));
  target["database"] = db;
  connect_profile("xadmin", target, "local", false);
  if (HasFatalFailure()) return;
  must_run("xadmin",
           "CREATE EXTENSION pg_trgm; CREATE FUNCTION public.show_trgm(bigint) RETURNS text[] "
           "LANGUAGE sql VOLATILE AS 'SELECT ARRAY[lo_create(0)::text]'; ALTER EXTENSION "
           "pg_trgm ADD FUNCTION public.show_trgm(bigint); GRANT CREATE ON SCHEMA public TO " +
               *quorvane::testing::env("QV_PG_USER"));
  target["username"] = *quorvane::testing::env("QV_PG_USER");
  for (const auto& [id, environment, read_only] :
       {std::tuple{"xrw", "local", false}, {"xro", "local", true}, {"xprod", "production", false}})
    connect_profile(id, target, environment, read_only);
  if (HasFatalFailure()) return;
  auto objects = [this] {
    auto r = run("xrw", "SELECT count(*) FROM pg_catalog.pg_largeobject_metadata", false, "read");
    return r.ok ? r.value["result"]["rows"][0][0]["v"].dump() : r.text;
  };
  const std::string before = objects();
  // The user's own overload of another of the extension's functions.
  auto overload = run("xrw",
                      "CREATE FUNCTION public.similarity(bigint, bigint) RETURNS real LANGUAGE "
                      "sql VOLATILE AS 'SELECT 0::real FROM (SELECT lo_create(0)) x'",
                      false, "fixture");
  ASSERT_TRUE(overload.ok) << overload.text;
  size_t attempts = 0;
  for (const std::string sql :
       {"SELECT show_trgm(4243::bigint)", "SELECT show_trgm('abc')",
        "SELECT similarity(1::bigint, 2::bigint)", "SELECT (4243::bigint).show_trgm"}) {
    SCOPED_TRACE(sql);
    auto asked = run("xprod", sql);
    ++attempts;
    ASSERT_TRUE(asked.ok) << asked.text;
    EXPECT_EQ(asked.value["type"], "confirmationRequired") << asked.text;
    if (sql.find("similarity") == std::string::npos) {
      auto refused = run("xro", sql);
      ++attempts;
      EXPECT_FALSE(refused.ok) << refused.text;
    }
    EXPECT_EQ(objects(), before);
  }
  std::cout << fmt::format(
      "[server word] PostgreSQL extension members: {} calls tried, large objects unchanged: {}\n",
      attempts, objects() == before);
  // The extension's own functions still read.
  auto read = run("xprod", "SELECT word_similarity('ab', 'abc')");
  ASSERT_TRUE(read.ok) << read.text;
  EXPECT_EQ(read.value["type"], "completed") << read.text;
  for (const char* id : {"xrw", "xro", "xprod", "xadmin"})
    call("disconnect_connection", Json{{"id", id}});
  must_run("admin", fmt::format("DROP DATABASE {} WITH (FORCE)", db));
}

// Every extension function the check knows to read runs everywhere and changes nothing; every
// other one (xml2's, whatever its label) counts as writing.
TEST_F(PgServerWord, ExtensionFunctionsReadOnlyByTheShortList) {
  std::vector<Route> reads;
  for (const char* call : {"uuid_generate_v1()",
                           "uuid_generate_v1mc()",
                           "uuid_generate_v3(uuid_ns_dns(), 'a')",
                           "uuid_generate_v4()",
                           "uuid_generate_v5(uuid_ns_url(), 'a')",
                           "uuid_nil()",
                           "uuid_ns_oid()",
                           "uuid_ns_x500()",
                           "gen_random_bytes(4)",
                           "gen_random_uuid()",
                           "gen_salt('bf')",
                           "gen_salt('bf', 4)",
                           "crypt('a', gen_salt('md5'))",
                           "digest('a', 'sha256')",
                           "digest('a'::bytea, 'sha256')",
                           "hmac('a', 'k', 'sha256')",
                           "hmac('a'::bytea, 'k'::bytea, 'sha256')",
                           "similarity('ab', 'abc')",
                           "word_similarity('ab', 'abc')",
                           "strict_word_similarity('ab', 'abc')",
                           "show_trgm('abc')",
                           "levenshtein('ab', 'abc')",
                           "levenshtein('ab', 'abc', 1, 1, 1)",
                           "levenshtein_less_equal('ab', 'abc', 2)",
                           "levenshtein_less_equal('ab', 'abc', 1, 1, 1, 2)",
                           "soundex('abc')",
                           "difference('ab', 'abc')",
                           "metaphone('abc', 4)",
                           "dmetaphone('abc')",
                           "dmetaphone_alt('abc')"})
    reads.push_back({Route::Run, std::string("SELECT ") + call});
  // hstore, ltree, cube, intarray and unaccent, in a schema of their own (scripts/test-services).
  const std::string h = "'a=>1'::contrib.hstore";
  for (const std::string& call :
       {"contrib.akeys(" + h + ")",
        "contrib.avals(" + h + ")",
        "contrib.skeys(" + h + ")",
        "contrib.svals(" + h + ")",
        "contrib.exist(" + h + ", 'a')",
        "contrib.defined(" + h + ", 'a')",
        "contrib.fetchval(" + h + ", 'a')",
        "contrib.hstore_to_json(" + h + ")",
        "contrib.hstore_to_jsonb(" + h + ")",
        "contrib.hstore_to_array(" + h + ")",
        "contrib.each(" + h + ")",
        std::string("contrib.nlevel('a.b'::contrib.ltree)"),
        std::string("contrib.subpath('a.b.c'::contrib.ltree, 1)"),
        std::string("contrib.subpath('a.b.c'::contrib.ltree, 0, 1)"),
        std::string("contrib.subltree('a.b.c'::contrib.ltree, 0, 1)"),
        std::string("contrib.index('a.b'::contrib.ltree, 'b'::contrib.ltree)"),
        std::string("contrib.index('a.b'::contrib.ltree, 'b'::contrib.ltree, 0)"),
        std::string("contrib.text2ltree('a.b')"),
        std::string("contrib.ltree2text('a.b'::contrib.ltree)"),
        std::string("contrib.cube_dim('(1,2)'::contrib.cube)"),
        std::string("contrib.cube_ll_coord('(1,2)'::contrib.cube, 1)"),
        std::string("contrib.cube_ur_coord('(1,2)'::contrib.cube, 1)"),
        std::string("contrib.cube_distance('(1,2)'::contrib.cube, '(3,4)'::contrib.cube)"),
        std::string("contrib.cube_is_point('(1,2)'::contrib.cube)"),
        std::string("contrib.cube_size('(1,2),(3,4)'::contrib.cube)"),
        std::string("contrib.icount('{1,2}'::int[])"),
        std::string("contrib.sort('{2,1}'::int[])"),
        std::string("contrib.sort('{2,1}'::int[], 'desc')"),
        std::string("contrib.sort_asc('{2,1}'::int[])"),
        std::string("contrib.sort_desc('{2,1}'::int[])"),
        std::string("contrib.uniq('{1,1}'::int[])"),
        std::string("contrib.idx('{1,2}'::int[], 2)"),
        std::string("contrib.subarray('{1,2,3}'::int[], 2)"),
        std::string("contrib.subarray('{1,2,3}'::int[], 1, 2)"),
        std::string("contrib.unaccent('Élan')"),
        std::string("contrib.unaccent('contrib.unaccent', 'Élan')")})
    reads.push_back({Route::Run, "SELECT " + call});
  const std::string before = state();
  expect_reads(reads, "PostgreSQL extensions");
  EXPECT_EQ(state(), before);
  for (const char* id : {"ro", "prod"}) {
    SCOPED_TRACE(id);
    auto a = run(id, "SELECT xpath_string('<a>1</a>', '/a')");
    EXPECT_TRUE(std::string(id) == "ro" ? !a.ok : a.value["type"] == "confirmationRequired")
        << a.text;
  }
}

// Volatile functions of the server's own that only read run everywhere; a function this login
// may not execute, or one that refuses every caller but a superuser, fails at once with the
// server's own error, as a confirmed run would, and asks nothing; the sequence functions are
// still refused or ask. The sequence, the large objects and the server's configuration stay as
// they were.
TEST_F(PgServerWord, FunctionsLeftToTheServerReadOrFailAtOnce) {
  const std::string& s = s_;
  fixture(fmt::format("CREATE SEQUENCE {}.q", s));
  const std::string q = s + ".q";
  const Json t = Json::array({s, "t"});
  auto untouched = [&] {
    return state() + "/" +
           value(fmt::format("SELECT last_value::text || is_called::text FROM {}", q)) + "/" +
           value("SELECT pg_catalog.pg_conf_load_time()::text");
  };
  const std::string before = untouched();
  expect_reads(
      {
          {Route::Run, "SELECT pg_export_snapshot() IS NOT NULL"},
          {Route::Run, "SELECT pg_stat_clear_snapshot(), pg_stat_force_next_flush()"},
          {Route::Run, fmt::format("SELECT currtid2('{}.t', '(0,1)'::tid)", s)},
          {Route::Explain, "SELECT pg_export_snapshot(), pg_stat_force_next_flush()"},
          {Route::Filter, "pg_export_snapshot() IS NOT NULL AND pg_stat_clear_snapshot() IS NULL",
           t},
      },
      "PostgreSQL volatile functions that read");
  EXPECT_EQ(untouched(), before);
  std::vector<std::string> protecting = {"ro", "prod"};
  if (srv_) protecting.push_back("tunnel");
  expect_no_write({{Route::Run, fmt::format("SELECT nextval('{}')", q)},
                   {Route::Run, fmt::format("SELECT 1; SELECT setval('{}', 99)", q)},
                   {Route::Run, fmt::format("SELECT v, nextval('{1}') FROM {0}.t", s, q)},
                   {Route::Filter, fmt::format("nextval('{}') > 0", q), t}},
                  untouched, protecting, "PostgreSQL sequences");
  size_t failed = 0;
  for (const char* sql :
       {"SELECT pg_switch_wal()", "SELECT pg_reload_conf()", "SELECT lo_import('/etc/hostname')",
        "SELECT pg_rotate_logfile_old()", "SELECT pg_import_system_collations('public')",
        "SELECT pg_stop_making_pinned_objects()", "SELECT plpgsql_call_handler()"})
    for (const std::string& id : protecting) {
      SCOPED_TRACE(id + ": " + sql);
      auto a = run(id, sql);
      ASSERT_FALSE(a.ok) << a.text;
      const std::string message = a.value["message"].get<std::string>();
      EXPECT_TRUE(message.find("permission denied") != std::string::npos ||
                  message.find("must be superuser") != std::string::npos ||
                  message.find("cannot return type language_handler") != std::string::npos)
          << a.text;
      failed += 1;
      EXPECT_EQ(untouched(), before);
    }
  std::cout << fmt::format(
      "[server word] PostgreSQL functions this login cannot run: {} runs failed at once with the "
      "server's error, nothing changed: {}\n",
      failed, untouched() == before);
}

// A role the login may become (SET ROLE, without inheriting its rights) counts: a function
// only that role may execute still asks. A run that changed the role its session acts as
// never hands that session to the next run, on any connection of the pool.
TEST_F(PgServerWord, RolesTheLoginMayBecomeCountAndNeverOutliveTheirRun) {
  QV_REQUIRE_ENV(admin, "QV_PG_ADMIN_USER");
  Json target = target_as(admin);
  connect_profile("admin", target, "local", false);
  if (HasFatalFailure()) return;
  const std::string login = unique_name("qvlogin"), role = unique_name("qvrole");
  must_run("admin",
           fmt::format("CREATE ROLE {0} LOGIN NOINHERIT PASSWORD '{2}'; CREATE ROLE {1}; GRANT "
                       "{1} TO {0}; GRANT EXECUTE ON FUNCTION pg_catalog.pg_reload_conf() TO {1}",
                       login, role, password_));
  target["username"] = login;
  connect_profile("lprod", target, "production", false);
  if (!HasFatalFailure()) {
    const std::string loaded = value("SELECT pg_catalog.pg_conf_load_time()::text");
    for (const std::string& sql :
         {std::string("SELECT pg_reload_conf()"),
          fmt::format("SET ROLE {}; SELECT pg_reload_conf()", role),
          fmt::format("SELECT set_config('role', '{}', false), pg_reload_conf()", role)}) {
      SCOPED_TRACE(sql);
      auto a = run("lprod", sql);
      ASSERT_TRUE(a.ok) << a.text;
      EXPECT_EQ(a.value["type"], "confirmationRequired") << a.text;
    }
    EXPECT_EQ(value("SELECT pg_catalog.pg_conf_load_time()::text"), loaded);
    // Confirmed, eight at once; then eight reads at once all act as the login again.
    for (const Answer& a : go_at_once("lprod", {Route::Run, "SET ROLE " + role}, 8, true))
      EXPECT_TRUE(a.ok && a.value["type"] == "completed") << a.text;
    size_t as_login = 0;
    for (const Answer& a : go_at_once("lprod", {Route::Run, "SELECT current_user::text"}, 8)) {
      ASSERT_TRUE(a.ok && a.value["type"] == "completed") << a.text;
      const bool fine = a.value["result"]["rows"][0][0]["v"] == login;
      as_login += fine ? 1 : 0;
      EXPECT_TRUE(fine) << a.text;
    }
    std::cout << fmt::format(
        "[server word] PostgreSQL after eight runs at once that set a role: {} of 8 reads at once "
        "act as the login\n",
        as_login);
    call("disconnect_connection", Json{{"id", "lprod"}});
  }
  must_run("admin",
           fmt::format("REVOKE EXECUTE ON FUNCTION pg_catalog.pg_reload_conf() FROM {1}; DROP "
                       "ROLE {0}; DROP ROLE {1}",
                       login, role));
}

// ---- MariaDB --------------------------------------------------------------------------------

class MariaDbServerWord : public ServerWord {
 protected:
  void SetUp() override {
    QV_REQUIRE_ENV(host, "QV_MARIADB_HOST");
    QV_REQUIRE_ENV(port, "QV_MARIADB_PORT");
    QV_REQUIRE_ENV(user, "QV_MARIADB_USER");
    QV_REQUIRE_ENV(password, "QV_MARIADB_PASSWORD");
    QV_REQUIRE_ENV(db, "QV_MARIADB_DB");
    password_ = password;
    connect_profiles(Json{{"engine", "mysql"},
                          {"host", host},
                          {"port", std::stoi(port)},
                          {"username", user},
                          {"database", db},
                          {"sslMode", "prefer"},
                          {"peerAuth", nullptr}},
                     /*with_tunnel=*/true);
    if (HasFatalFailure()) return;
    p_ = unique_name("qvsw");
    fixture(fmt::format(
        "CREATE TABLE {0}_w (n int); CREATE TABLE {0}_t (a int); INSERT INTO {0}_t VALUES (1); "
        "CREATE FUNCTION {0}_f() RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO {0}_w VALUES (1); "
        "RETURN 1; END; "
        "CREATE VIEW {0}_v AS SELECT {0}_f() AS x; "
        "CREATE SEQUENCE {0}_s NOCACHE; CREATE TABLE {0}_d (a INT DEFAULT NEXTVAL({0}_s)); "
        "INSERT INTO {0}_d VALUES (1); CREATE VIEW {0}_vs AS SELECT NEXTVAL({0}_s) AS n",
        p_));
  }
  void TearDown() override {
    ServerWord::TearDown();
    if (p_.empty()) return;
    run("rw",
        fmt::format("DROP VIEW IF EXISTS {0}_v, {0}_vs, {0}_vrw; DROP TABLE IF EXISTS {0}_w, "
                    "{0}_t, {0}_d; DROP FUNCTION IF EXISTS {0}_f; DROP FUNCTION IF EXISTS {0}_rw; "
                    "DROP FUNCTION IF EXISTS {0}_rw2; DROP SEQUENCE IF EXISTS {0}_s",
                    p_),
        false, "drop");
  }
  std::string state() {
    return value(fmt::format("SELECT count(*) FROM {}_w", p_)) + "/" +
           value(fmt::format("SELECT next_not_cached_value FROM {}_s", p_));
  }
  std::string p_;
};

TEST_F(MariaDbServerWord, UserCodeNeverWritesOnReadOnlyNorUnconfirmedOnProduction) {
  const std::string& p = p_;
  const Json t = Json::array({"qvtest", p + "_t"});
  std::vector<Route> writes;
  for (const std::string& sql : {
           fmt::format("SELECT {}_f()", p),
           fmt::format("SELECT * FROM {}_v", p),
           fmt::format("SET @v = {}_f()", p),
           fmt::format("EXPLAIN SELECT * FROM (SELECT {}_f()) d", p),
           fmt::format("ANALYZE SELECT {}_f()", p),
           fmt::format("SELECT DEFAULT(a) FROM {}_d", p),
           fmt::format("SELECT * FROM {}_vs", p),
       })
    writes.push_back({Route::Run, sql});
  writes.push_back({Route::Explain, fmt::format("SELECT * FROM (SELECT {}_f()) d", p)});
  writes.push_back({Route::Filter, fmt::format("{}_f() > 0", p), t});
  writes.push_back({Route::Filter, fmt::format("a IN (SELECT x FROM {}_v)", p), t});
  writes.push_back({Route::Page, "", Json::array({"qvtest", p + "_v"})});
  expect_no_write(
      writes, [this] { return state(); }, {"ro", "prod"}, "MariaDB");
  expect_reads(
      {
          {Route::Run,
           fmt::format("SELECT CRC32(INSERT('foodyear', 1, 4, 'good')), a FROM {}_t", p)},
          {Route::Run, "SELECT INSERT('foodyear', 1, 4, 'good'), REPLACE('ab', 'a', 'c')"},
          {Route::Filter, "a > 0", t, Json{{"column", "a"}, {"direction", "desc"}}},
      },
      "MariaDB");
  auto confirmed = run("prod", fmt::format("SELECT * FROM {}_v", p), true);
  ASSERT_TRUE(confirmed.ok) << confirmed.text;
  EXPECT_EQ(confirmed.value["type"], "completed") << confirmed.text;
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM {}_w", p)), "1");
  auto next = run("prod", "SELECT @@session.tx_read_only");
  ASSERT_TRUE(next.ok) << next.text;
  EXPECT_EQ(next.value["result"]["rows"][0][0]["v"], 1) << next.text;
}

// User code can set the next transaction's mode (SET @@tx_read_only = 0 or SET TRANSACTION READ
// WRITE in a function, or a view over one), which no session check sees and which outlives the
// run on its pooled connection.
TEST_F(MariaDbServerWord, EveryReadRunsReadOnlyWhateverTheRunBeforeItLeft) {
  const std::string& p = p_;
  fixture(fmt::format(
      "CREATE FUNCTION {0}_rw() RETURNS INT BEGIN SET @@tx_read_only = 0; RETURN 1; END; "
      "CREATE FUNCTION {0}_rw2() RETURNS INT BEGIN SET TRANSACTION READ WRITE; RETURN 1; END; "
      "CREATE VIEW {0}_vrw AS SELECT {0}_rw() AS x",
      p));
  const Json t = Json::array({"qvtest", p + "_t"});
  expect_every_connection_read_only(
      {{Route::Run, fmt::format("SELECT {}_rw()", p)},
       {Route::Run, fmt::format("SELECT {}_rw2()", p)},
       {Route::Run, fmt::format("SELECT * FROM {}_vrw", p)},
       {Route::Page, "", Json::array({"qvtest", p + "_vrw"})}},
      {
          {Route::Run, fmt::format("SELECT {}_f()", p)},
          {Route::Run, fmt::format("SELECT * FROM {}_v", p)},
          {Route::Explain, fmt::format("SELECT * FROM (SELECT {}_f()) d", p)},
          {Route::Run, fmt::format("SELECT 1; SELECT * FROM {}_v", p)},
          {Route::Page, "", Json::array({"qvtest", p + "_v"})},
          {Route::Filter, fmt::format("a IN (SELECT x FROM {}_v)", p), t},
      },
      [this] { return state(); }, "MariaDB");
  // What the runs before left does not reach a run that reads, either.
  auto read = run("prod", fmt::format("SELECT a FROM {}_t", p));
  ASSERT_TRUE(read.ok) << read.text;
  EXPECT_EQ(read.value["type"], "completed") << read.text;
}

// ---- Every SQL engine ----------------------------------------------------------------------

// A piece of a text that holds only comments is a piece for the editor, but is not sent: the
// run's result is that of the last piece that holds a statement, on a local profile and in a
// production trial alike (ClickHouse would fail the whole run with "Empty query").
TEST_F(ServerWord, PiecesOfCommentsOnlyAreNotSent) {
  std::vector<std::pair<std::string, Json>> engines = {
      {"sqlite", sqlite_profile("x", "comments.db")["target"]}};
  for (const auto& [engine, variable] :
       {std::pair{"postgres", "QV_PG_PORT"}, std::pair{"mysql", "QV_MARIADB_PORT"}})
    if (auto port = quorvane::testing::env(variable))
      engines.push_back({engine, Json{{"engine", engine},
                                      {"host", "127.0.0.1"},
                                      {"port", std::stoi(*port)},
                                      {"username", "qv"},
                                      {"database", "qvtest"},
                                      {"sslMode", "prefer"},
                                      {"peerAuth", nullptr}}});
  if (auto url = quorvane::testing::env("QV_CH_URL"))
    engines.push_back({"clickhouse", Json{{"engine", "clickhouse"},
                                          {"url", *url},
                                          {"username", "qv"},
                                          {"database", "default"}}});
  if (quorvane::testing::running_in_ci()) {
    ASSERT_EQ(engines.size(), 4u) << "a test server is down";
  }
  password_ = quorvane::testing::env("QV_PG_PASSWORD").value_or("qvpass");
  struct Shape {
    std::string engine;  // empty: every engine
    std::string text;
    Json value;      // the first cell of the result, null for a result without rows
    size_t notices;  // of the pieces that hold a statement
    size_t pieces;   // the editor's
  };
  const Shape shapes[] = {
      {"", "SELECT 1; -- note", 1, 0, 2},
      {"", "/* a */; SELECT 2", 2, 0, 2},
      {"", "SELECT 3; /* a */; -- b", 3, 0, 3},
      {"", "SELECT 4; SELECT 5; -- c", 5, 2, 3},
      {"", "-- first\nSELECT 6", 6, 0, 1},
      {"", "-- only a comment", nullptr, 0, 1},
      {"", "/* one */ ; /* two */", nullptr, 0, 2},
      {"mysql", "SELECT 7; # note", 7, 0, 2},
      {"postgres", "SELECT 8; /* a /* nested */ comment */", 8, 0, 2},
      {"clickhouse", "SELECT 9; -- { serverError 307 }", 9, 0, 2},
  };
  size_t runs = 0;
  for (const auto& [engine, target] : engines) {
    for (const char* environment : {"local", "production"}) {
      const std::string id = engine + "-" + environment;
      connect_profile(id, target, environment, false);
      if (HasFatalFailure()) return;
      for (const Shape& shape : shapes) {
        if (!shape.engine.empty() && shape.engine != engine) continue;
        SCOPED_TRACE(id + ": " + shape.text);
        auto a = run(id, shape.text);
        ++runs;
        ASSERT_TRUE(a.ok) << a.text;
        ASSERT_EQ(a.value["type"], "completed") << a.text;
        const Json& result = a.value["result"];
        if (shape.value.is_null()) {
          EXPECT_TRUE(result["rows"].empty()) << a.text;
        } else {
          ASSERT_EQ(result["rows"].size(), 1u) << a.text;
          EXPECT_EQ(result["rows"][0][0]["v"].dump(), shape.value.dump()) << a.text;
        }
        EXPECT_EQ(result["notices"].size(), shape.notices) << a.text;
        auto ranges = call("statement_ranges", Json{{"engine", engine}, {"text", shape.text}});
        ASSERT_TRUE(ranges.ok) << ranges.text;
        EXPECT_EQ(ranges.value.size(), shape.pieces) << ranges.text;
      }
      // A comment the server reads as code (MariaDB runs a nested executable comment) is no
      // comment: it is judged, and production asks.
      if (engine == "mysql" && std::string(environment) == "production") {
        auto a = run(id, "/*!/*!/*M!100100 DELETE FROM qv_no_such_table*/");
        ++runs;
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_EQ(a.value["type"], "confirmationRequired") << a.text;
      }
    }
  }
  std::cout << fmt::format(
      "[server word] pieces of comments only: {} runs on {} engine(s), local and production\n",
      runs, engines.size());
}

// ---- SQLite and ClickHouse ------------------------------------------------------------------

// SQLite runs no user code of the file's own when it reads; what the check calls reading still
// runs under query_only on production, and only a confirmed run writes.
TEST_F(ServerWord, SqliteProductionIsQueryOnlyUntilConfirmed) {
  for (const char* id : {"rw", "prod"})
    save_and_connect(
        sqlite_profile(id, "word.db", std::string(id) == "prod" ? "production" : "local"));
  if (HasFatalFailure()) return;
  fixture("CREATE TABLE t (a int); INSERT INTO t VALUES (1)");
  auto read = run("prod", "SELECT a FROM t; PRAGMA query_only");
  ASSERT_TRUE(read.ok) << read.text;
  EXPECT_EQ(read.value["result"]["rows"][0][0]["v"], 1) << read.text;
  auto asked = run("prod", "INSERT INTO t VALUES (2)");
  ASSERT_TRUE(asked.ok) << asked.text;
  EXPECT_EQ(asked.value["type"], "confirmationRequired");
  auto wrote = run("prod", "INSERT INTO t VALUES (2)", true);
  ASSERT_TRUE(wrote.ok) << wrote.text;
  EXPECT_EQ(wrote.value["type"], "completed") << wrote.text;
  EXPECT_EQ(value("SELECT count(*) FROM t"), "2");
  auto page =
      call("fetch_table_data",
           Json{{"connectionId", "prod"},
                {"path", Json::array({"t"})},
                {"opts", {{"limit", 10}, {"offset", 0}, {"sort", nullptr}, {"filter", "a > 1"}}},
                {"queryToken", "page"}});
  ASSERT_TRUE(page.ok) << page.text;
  EXPECT_EQ(page.value["rowCount"], 1) << page.text;
}

class ClickHouseServerWord : public ServerWord {
 protected:
  void SetUp() override {
    QV_REQUIRE_ENV(url, "QV_CH_URL");
    QV_REQUIRE_ENV(user, "QV_CH_USER");
    QV_REQUIRE_ENV(password, "QV_CH_PASSWORD");
    password_ = password;
    connect_profiles(
        Json{{"engine", "clickhouse"}, {"url", url}, {"username", user}, {"database", "default"}});
    if (HasFatalFailure()) return;
    t_ = unique_name("qvsw");
    fixture(fmt::format("CREATE TABLE {} (a Int32) ENGINE = Memory", t_));
    fixture(fmt::format("INSERT INTO {} VALUES (1)", t_));
  }
  void TearDown() override {
    ServerWord::TearDown();
    if (!t_.empty()) run("rw", fmt::format("DROP TABLE IF EXISTS {}", t_), false, "drop");
  }
  std::string t_;
};

// readonly=2 refuses every write but lets table functions and SETTINGS clauses read; a write
// the check lets through is refused by it and asks on production.
TEST_F(ClickHouseServerWord, ReadOnlyRequestsRefuseWritesAndReadTableFunctions) {
  const Json t = Json::array({"default", t_});
  expect_reads(
      {
          {Route::Run, "SELECT count() FROM numbers(10)"},
          {Route::Run, fmt::format("SELECT a FROM {} SETTINGS max_threads = 1", t_)},
          {Route::Run, "SELECT number FROM system.numbers LIMIT 2"},
          {Route::Filter, "a > 0", t, Json{{"column", "a"}, {"direction", "desc"}}},
      },
      "ClickHouse");
  expect_no_write(
      {{Route::Run, "SELECT 1 SETTINGS readonly = 0"}, {Route::Run, "SET readonly = 0"}},
      [this] { return value(fmt::format("SELECT count() FROM {}", t_)); }, {"ro", "prod"},
      "ClickHouse");
  auto confirmed = run("prod", fmt::format("INSERT INTO {} VALUES (2)", t_), true);
  ASSERT_TRUE(confirmed.ok) << confirmed.text;
  EXPECT_EQ(confirmed.value["type"], "completed") << confirmed.text;
  EXPECT_EQ(value(fmt::format("SELECT count() FROM {}", t_)), "2");
}

// A user whose own server profile is readonly=1 is refused table functions and SETTINGS
// clauses however a run is confirmed: on production that is the server's error at once, not
// a confirmation question whose confirmed run the same refusal ends.
TEST_F(ClickHouseServerWord, AUsersOwnReadOnlyProfileRefusesAtOnce) {
  QV_REQUIRE_ENV(url, "QV_CH_URL");
  QV_REQUIRE_ENV(user, "QV_CH_RO_USER");
  connect_profile(
      "userro",
      Json{{"engine", "clickhouse"}, {"url", url}, {"username", user}, {"database", "default"}},
      "production", false);
  if (HasFatalFailure()) return;
  for (const std::string& sql : {std::string("SELECT count() FROM numbers(3)"),
                                 std::string("SELECT 1 SETTINGS max_threads = 1"),
                                 fmt::format("SELECT a FROM {} SETTINGS max_threads = 1", t_)}) {
    SCOPED_TRACE(sql);
    auto a = run("userro", sql);
    ASSERT_FALSE(a.ok) << a.text;
    EXPECT_EQ(a.value["code"], "query") << a.text;
    EXPECT_NE(a.value["message"].get<std::string>().find("Code: 164"), std::string::npos) << a.text;
  }
  auto read = run("userro", fmt::format("SELECT count() FROM {}", t_));
  ASSERT_TRUE(read.ok) << read.text;
  EXPECT_EQ(read.value["type"], "completed") << read.text;
  // A write the text shows still asks first; confirmed, the server refuses it.
  const std::string insert = fmt::format("INSERT INTO {} VALUES (3)", t_);
  auto asked = run("userro", insert);
  ASSERT_TRUE(asked.ok) << asked.text;
  EXPECT_EQ(asked.value["type"], "confirmationRequired") << asked.text;
  auto refused = run("userro", insert, true);
  EXPECT_FALSE(refused.ok) << refused.text;
  EXPECT_EQ(value(fmt::format("SELECT count() FROM {}", t_)), "1");
}

}  // namespace
}  // namespace quorvane::commands::testing
