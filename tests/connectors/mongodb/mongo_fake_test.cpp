// The MongoDB engine against the scripted wire peer, for what the JavaScript test server
// cannot show: authentication, duplicate keys, killOp, silent servers and odd replies.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "connectors/handle/connector_handle.h"
#include "connectors/mongodb/mongo_connector.h"
#include "fake_wire_server.h"

namespace quorvane::connectors::mongodb {
namespace {

using testing::FakeWireServer;

// This is the failed-authentication reply that the tests script for saslStart.
constexpr const char* kAuthFailed =
    R"({"ok": 0.0, "errmsg": "Authentication failed.", "code": 18, "codeName": "AuthenticationFailed"})";

// A cursor id of 0 marks the cursor as exhausted, so firstBatch is the whole result. ns and batch
// are spliced in as raw text, so batch must already be Extended JSON.
std::string cursor_reply(const std::string& ns, const std::string& batch) {
  return R"({"cursor": {"id": {"$numberLong": "0"}, "ns": ")" + ns + R"(", "firstBatch": )" +
         batch + R"(}, "ok": 1.0})";
}

// EXPECT records a failed connect and lets the test go on, since a function that returns a value
// cannot use ASSERT.
MongoConnector connect(const std::string& uri, std::optional<std::string> password = std::nullopt,
                       bool read_only = false) {
  auto c = MongoConnector::connect(uri, password, read_only);
  EXPECT_TRUE(c) << c.error().text();
  return std::move(*c);
}

// Waits (bounded) until the server has recorded a command; the tests assert on contents.
bool wait_for(const FakeWireServer& s, const std::string& name, size_t n = 1) {
  // It polls at most 500 times at 10 ms, about five seconds, and stops as soon as n commands are
  // recorded.
  for (int i = 0; i < 500 && s.received(name).size() < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return s.received(name).size() >= n;
}

TEST(MongoFake, AuthRejectedIsConnectionInTestAndQueryInBrowse) {
  FakeWireServer server;
  server.reply("saslStart", kAuthFailed);
  auto c = connect(server.uri("/app?authMechanism=SCRAM-SHA-1&serverSelectionTimeoutMS=2000")
                       .replace(10, 0, "alice@"),
                   "pw");
  auto t = c.test_connection();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), ConnectorError::Kind::Connection);
  EXPECT_NE(t.error().text().find("Authentication failed"), std::string::npos) << t.error().text();
  auto b = c.browse({});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), ConnectorError::Kind::Query);
  EXPECT_NE(b.error().text().find("Authentication failed"), std::string::npos) << b.error().text();
}

TEST(MongoFake, StoredPasswordKeepsTheUrisAuthSource) {
  struct Case {
    const char* query;
    const char* db;
  };
  const Case cases[] = {{"?authSource=admin&authMechanism=SCRAM-SHA-1", "admin"},
                        {"?authMechanism=SCRAM-SHA-1", "app"}};
  // Each case gets its own server, so the saslStart records do not mix. The test_connection result
  // is ignored because only what was sent matters: $db is the authSource when given, and otherwise
  // the database in the path, here app.
  for (const auto& k : cases) {
    FakeWireServer server;
    server.reply("saslStart", kAuthFailed);
    std::string uri =
        "mongodb://alice@127.0.0.1:" + std::to_string(server.port()) + "/app" + k.query;
    auto c = connect(uri, "stored-pw");
    (void)c.test_connection();
    auto starts = server.received("saslStart");
    ASSERT_FALSE(starts.empty()) << k.query;
    EXPECT_EQ(starts[0]["$db"], k.db) << k.query;
    EXPECT_EQ(starts[0]["mechanism"], "SCRAM-SHA-1") << k.query;
  }
}

TEST(MongoFake, DuplicateKeyIsQueryErrorWithServerText) {
  FakeWireServer server;
  server.reply("insert", R"({"n": 0, "writeErrors": [{"index": 0, "code": 11000,
      "errmsg": "E11000 duplicate key error collection: app.u index: email_1 dup key: { email: \"a\" }"}], "ok": 1.0})");
  auto c = connect(server.uri("/app"));
  runtime::CancellationToken token;
  // The last field of the request is the timeout in milliseconds (compare the timeout test's 200),
  // and 0 is used here. The insert reply is ok:1 but carries writeErrors, and execute must still
  // fail with the server's errmsg.
  auto r = c.execute({R"(db.u.insertOne({"email": "a"}))", std::nullopt, 0, 0}, token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ConnectorError::Kind::Query);
  EXPECT_NE(r.error().text().find("E11000 duplicate key error collection: app.u"),
            std::string::npos)
      << r.error().text();
}

TEST(MongoFake, BuildInfoWithoutVersionOrFailingStillSucceeds) {
  // A buildInfo reply with no version, a non-string version, or an outright failure still passes
  // test_connection, just without server_version. The final server keeps the default reply, which
  // gives "6.0.0".
  const char* replies[] = {R"({"ok": 1.0})", R"({"version": 5, "ok": 1.0})",
                           R"({"ok": 0.0, "errmsg": "not allowed", "code": 13})"};
  for (const char* reply : replies) {
    FakeWireServer server;
    server.reply("buildInfo", reply);
    auto c = connect(server.uri("/"));
    auto t = c.test_connection();
    ASSERT_TRUE(t) << reply << ": " << t.error().text();
    EXPECT_TRUE(t->success);
    EXPECT_FALSE(t->server_version) << reply;
    EXPECT_EQ(t->message, "Connected to 127.0.0.1:" + std::to_string(server.port()));
  }
  FakeWireServer server;
  auto c = connect(server.uri("/"));
  auto t = c.test_connection();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->server_version, "6.0.0");
}

TEST(MongoFake, CancelOfSilentFindReturnsAtOnceAndKillsByMarker) {
  FakeWireServer server;
  server.silent("find");
  // The handler echoes the filter's comment marker into op 42, while op 41 carries some other
  // comment. So killOp naming 42 shows that only the matching operation is killed. The filter key
  // arrives literally as "command.comment".
  server.on("currentOp", [](const Json& cmd) -> std::optional<std::string> {
    std::string marker = cmd.value("command.comment", "");
    return R"({"inprog": [{"opid": {"$numberInt": "41"}, "command": {"find": "other", "comment": "someone else"}},
        {"opid": {"$numberInt": "42"}, "command": {"find": "u", "comment": ")" +
           marker + R"("}}], "ok": 1.0})";
  });
  server.reply("killOp", R"({"info": "attempting to kill op", "ok": 1.0})");
  auto c = connect(server.uri("/app"));
  runtime::CancellationToken token;
  // Cancelling only after the find is recorded ensures the request is already in flight and its
  // answer never comes.
  std::thread canceller([&] {
    wait_for(server, "find");
    token.cancel();
  });
  auto r = c.execute({"db.u.find()", std::nullopt, 0, 0}, token);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ConnectorError::Kind::Cancelled);

  ASSERT_TRUE(wait_for(server, "killOp"));
  auto finds = server.received("find");
  ASSERT_EQ(finds.size(), 1u);
  const std::string marker = finds[0]["comment"];
  EXPECT_EQ(marker.rfind("quorvane:", 0), 0u);
  auto ops = server.received("currentOp");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0]["command.comment"], marker);
  auto kills = server.received("killOp");
  ASSERT_EQ(kills.size(), 1u);  // only the marked operation
  EXPECT_EQ(kills[0]["op"], 42);

  // The abandoned client is not handed out again: the next call opens a new connection.
  const int before = server.connections();
  server.reply("find", cursor_reply("app.u", "[]"));
  auto again = c.execute({"db.u.find()", std::nullopt, 0, 0}, runtime::CancellationToken{});
  ASSERT_TRUE(again) << again.error().text();
  // A new connection shows that the abandoned client was not reused. stop then closes that socket,
  // so the abandoned worker stops waiting.
  EXPECT_GT(server.connections(), before);
  server.stop();  // lets the abandoned work see its socket close
}

TEST(MongoFake, TimeoutOfSilentCountKillsByMarker) {
  FakeWireServer server;
  server.silent("aggregate");
  server.reply("currentOp", R"({"inprog": [], "ok": 1.0})");
  auto c = connect(server.uri("/app"));
  // countDocuments goes out as an aggregate. With a 200 ms timeout the error must equal
  // timeout(200), and the currentOp lookup must use the same comment marker. With inprog empty,
  // there is nothing to kill.
  auto r = c.execute({"db.u.countDocuments()", std::nullopt, 0, 200}, runtime::CancellationToken{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ConnectorError::timeout(200));
  ASSERT_TRUE(wait_for(server, "currentOp"));
  auto aggs = server.received("aggregate");
  ASSERT_EQ(aggs.size(), 1u);
  EXPECT_EQ(server.received("currentOp")[0]["command.comment"], aggs[0]["comment"]);
  server.stop();
}

TEST(MongoFake, MarkerCommentOnEveryKillableMethod) {
  FakeWireServer server;
  server.reply("find", cursor_reply("app.u", "[]"));
  server.reply("aggregate", cursor_reply("app.u", "[]"));
  server.reply("update", R"({"n": 0, "nModified": 0, "ok": 1.0})");
  server.reply("delete", R"({"n": 0, "ok": 1.0})");
  auto c = connect(server.uri("/app"));
  const std::pair<const char*, const char*> calls[] = {
      {"db.u.find()", "find"},
      {"db.u.aggregate([])", "aggregate"},
      {"db.u.countDocuments()", "aggregate"},
      {R"(db.u.updateOne({}, {"$set": {"a": 1}}))", "update"},
      {R"(db.u.updateMany({}, {"$set": {"a": 1}}))", "update"},
      {"db.u.deleteOne({})", "delete"},
      {"db.u.deleteMany({})", "delete"},
  };
  // Counting before each call checks that each call adds exactly one command of that name.
  // countDocuments appears as an aggregate, and fetch_data's find must carry the marker too.
  for (auto [text, command] : calls) {
    const size_t before = server.received(command).size();
    auto r = c.execute({text, std::nullopt, 0, 0}, runtime::CancellationToken{});
    ASSERT_TRUE(r) << text << ": " << r.error().text();
    auto got = server.received(command);
    ASSERT_EQ(got.size(), before + 1) << text;
    EXPECT_EQ(got.back().value("comment", "").rfind("quorvane:", 0), 0u)
        << text << ": " << got.back().dump();
  }
  runtime::CancellationToken token;
  auto page = c.fetch_data({"app", "u"}, FetchOptions{10, 0}, token);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(server.received("find").back().value("comment", "").rfind("quorvane:", 0), 0u);
}

TEST(MongoFake, IdIndexWithoutUniqueIsNotUnique) {
  FakeWireServer server;
  server.reply("listIndexes", cursor_reply("app.u", R"([{"v": 2, "key": {"_id": 1}, "name": "_id_"},
      {"v": 2, "key": {"email": 1}, "name": "email_1", "unique": true}, {"v": 2, "key": {"x": 1}}])"));
  server.reply(
      "find",
      cursor_reply("app.u", R"([{"_id": {"$numberInt": "1"}, "l": {"$numberLong": "5"}}])"));
  server.reply("count", R"({"n": 0, "ok": 1.0})");
  server.reply("aggregate", cursor_reply("app.u", "[]"));
  auto c = connect(server.uri("/app"));
  // Only an explicit unique flag counts, so the _id_ index is neither unique nor primary. An index
  // without a name gets "". row_estimate comes from the count reply's n. The columns come from the
  // sampled find document, where the $numberLong field is typed "long".
  auto s = c.describe_object({"app", "u"});
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->indexes.size(), 3u);
  EXPECT_EQ(s->indexes[0].name, "_id_");
  EXPECT_FALSE(s->indexes[0].unique);
  EXPECT_FALSE(s->indexes[0].primary);
  EXPECT_TRUE(s->indexes[1].unique);
  EXPECT_EQ(s->indexes[2].name, "");
  EXPECT_EQ(s->row_estimate, 0);
  ASSERT_EQ(s->columns.size(), 2u);
  EXPECT_EQ(s->columns[1].data_type, "long");
}

TEST(MongoFake, NamespaceNotFoundIsQueryErrorWithServerText) {
  FakeWireServer server;
  const char* missing =
      R"({"ok": 0.0, "errmsg": "ns does not exist: app.gone", "code": 26, "codeName": "NamespaceNotFound"})";
  server.reply("find", missing);
  // aggregate is scripted too because fetch_data also counts with an aggregate (see the
  // page-of-size-zero test). Both paths must give a plain query error carrying the server's
  // errmsg.
  server.reply("aggregate", missing);
  auto c = connect(server.uri("/app"));
  runtime::CancellationToken token;
  auto page = c.fetch_data({"app", "gone"}, FetchOptions{10, 0}, token);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), ConnectorError::query("ns does not exist: app.gone"));
  auto found = c.execute({"db.gone.find()", std::nullopt, 0, 0}, token);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), ConnectorError::query("ns does not exist: app.gone"));
}

}  // namespace
}  // namespace quorvane::connectors::mongodb

namespace quorvane::connectors::mongodb {
namespace {

TEST(MongoFake, HandleHoldsTheEngineAndForwards) {
  testing::FakeWireServer server;
  auto c = MongoConnector::connect(server.uri("/app"), std::nullopt, false);
  ASSERT_TRUE(c);
  ConnectorHandle handle(std::move(*c));
  EXPECT_EQ(handle.engine(), EngineKind::MongoDb);
  auto t = handle.test_connection();
  ASSERT_TRUE(t) << t.error().text();
  // When the URI names a database, the message names it before the host, unlike the "/" URI in the
  // buildInfo test.
  EXPECT_EQ(t->message, "Connected to 'app' (127.0.0.1:" + std::to_string(server.port()) + ")");
}

}  // namespace
}  // namespace quorvane::connectors::mongodb

namespace quorvane::connectors::mongodb {
namespace {

TEST(MongoFake, PageOfSizeZeroSendsNoFind) {
  testing::FakeWireServer server;
  server.reply("aggregate", cursor_reply("app.u", R"([{"n": {"$numberInt": "12"}}])"));
  auto c = connect(server.uri("/app"));
  runtime::CancellationToken token;
  // With a page size of 0, only the counting aggregate goes out. row_count is its n of 12, rows
  // stay empty, and no find is sent.
  auto page = c.fetch_data({"app", "u"}, FetchOptions{0, 0}, token);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_TRUE(page->rows.empty());
  EXPECT_EQ(page->row_count, 12u);
  EXPECT_TRUE(server.received("find").empty());
}

TEST(MongoFake, SilentServerOnCatalogueCallsTimesOut) {
  testing::FakeWireServer server;
  server.silent("listDatabases");
  server.silent("ping");
  MongoConnectOptions options;
  // The 300 ms limit bounds the silent listDatabases and ping. browse must fail with an error
  // marked lost, and test_connection, whose ping is also silent, fails with the Connection kind.
  options.catalogue_socket_timeout_ms = 300;
  auto c = MongoConnector::connect(server.uri("/app"), std::nullopt, false, options);
  ASSERT_TRUE(c);
  // The link that got no answer is given up: the next operation opens another.
  auto b = c->browse({});
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().lost()) << b.error().display();
  auto t = c->test_connection();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), ConnectorError::Kind::Connection);
  server.stop();
}

}  // namespace
}  // namespace quorvane::connectors::mongodb
