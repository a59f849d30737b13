// The commands through the dispatcher, with JSON as the user interface sends it, against real
// SQLite files and a real metadata store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sqlite3.h>

#include "command_fixture.h"

namespace quorvane::commands::testing {
namespace {

// A recursive query with no stopping condition: it counts forever, so it ends only when it is
// cancelled or timed out, which is what the cancel and time-out tests below need.
constexpr const char* kSlowQuery =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// Reads the whole file as raw bytes, so a UTF-8 text such as "a,b\né" is compared byte for byte
// with what was written.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Adds nothing to the fixture: each test gets its own temporary directory, metadata store, runtime
// and dispatcher, so no test sees another's profiles or history.
class CommandsTest : public CommandFixture {};

// Arguments that do not fit a command's parameters are refused before the command runs. The answer
// is a bare JSON string, not a {code, message, hint} object, and nothing is stored.
TEST_F(CommandsTest, ArgumentErrorsAreAnsweredAsPlainText) {
  // Dumped to text so it can be spliced into argument strings. The duplicate-name case cuts off
  // its closing brace and appends a second "name" key.
  const std::string valid_profile = sqlite_profile("p1", "a.db").dump();
  // The args are JSON text sent through call(name, string), which keeps duplicate keys and
  // integers wider than 64 bits. The duplicate-field and out-of-range cases need both, since a
  // Json value would have merged or rounded them.
  struct Case {
    const char* command;
    std::string args;
    std::string error;
  };
  // Each expected text has the form "invalid args `key` for command `name`: reason" and names one
  // key. In the cases shown, keys before it that are missing or wrong go unreported. For example,
  // {"connectionId":"c","connectionId":"d"} reports the duplicate, not the missing statement.
  // Command names are matched case-sensitively ("App_version" is not found). 4294967296 is 2^32,
  // one past the u32 maximum. Password text after -p or --password is shown as ***. The last two
  // errors name struct ConnectionSecretInput; the array case shows that struct also takes a
  // 2-element positional form.
  const std::vector<Case> cases = {
      {"no_such_command", "{}", "Command no_such_command not found"},
      {"App_version", "{}", "Command App_version not found"},
      {"run_statement",
       R"({"connectionId":"c","statement":"select 1","maxRows":1,"timeoutMs":0,"confirmed":false})",
       "invalid args `queryToken` for command `run_statement`: command run_statement missing "
       "required key queryToken"},
      {"run_statement",
       R"({"connectionId":"c","statement":"select 1","maxRows":4294967296,"timeoutMs":0,"confirmed":false,"queryToken":"t"})",
       "invalid args `maxRows` for command `run_statement`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"run_statement",
       R"({"connectionId":"c","statement":"select 1","maxRows":1,"timeoutMs":-1,"confirmed":false,"queryToken":"t"})",
       "invalid args `timeoutMs` for command `run_statement`: invalid value: integer `-1`, "
       "expected u64"},
      {"run_statement",
       R"({"connectionId":"c","statement":"select 1","maxRows":1,"timeoutMs":1.5,"confirmed":false,"queryToken":"t"})",
       "invalid args `timeoutMs` for command `run_statement`: invalid type: floating point `1.5`, "
       "expected u64"},
      {"run_statement",
       R"({"connectionId":null,"statement":"select 1","maxRows":1,"timeoutMs":0,"confirmed":false,"queryToken":"t"})",
       "invalid args `connectionId` for command `run_statement`: invalid type: null, expected a "
       "string"},
      {"run_statement",
       R"({"connectionId":"c","statement":"x","maxRows":1,"timeoutMs":0,"confirmed":"yes","queryToken":"t"})",
       "invalid args `confirmed` for command `run_statement`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"run_statement",
       R"({"connectionId":"c","statement":"x","maxRows":1,"timeoutMs":0,"confirmed":true,"queryToken":"t","database":5})",
       "invalid args `database` for command `run_statement`: invalid type: integer `5`, expected a "
       "string"},
      {"default_environment_settings", R"({"environment":"prod"})",
       "invalid args `environment` for command `default_environment_settings`: unknown variant "
       "`prod`, expected one of `local`, `development`, `staging`, `production`"},
      {"parse_connection_string", R"({"engine":"Postgres","input":"x"})",
       "invalid args `engine` for command `parse_connection_string`: unknown variant `Postgres`, "
       "expected one of `postgres`, `mysql`, `sqlite`, `redis`, `mongodb`, `clickhouse`"},
      {"list_query_history", R"({"connectionId":null})",
       "invalid args `limit` for command `list_query_history`: command list_query_history missing "
       "required key limit"},
      {"browse_schema", R"({"connectionId":"c","path":["a",1]})",
       "invalid args `path` for command `browse_schema`: invalid type: integer `1`, expected a "
       "string"},
      {"fetch_table_data", R"({"connectionId":"c","path":[],"opts":{"offset":0},"queryToken":"t"})",
       "invalid args `opts` for command `fetch_table_data`: missing field `limit`"},
      {"save_connection", R"({"profile":{"id":"x"}})",
       "invalid args `profile` for command `save_connection`: missing field `name`"},
      {"save_connection", R"({"profile":)" + valid_profile + R"(,"secret":{"password":7}})",
       "invalid args `secret` for command `save_connection`: invalid type: integer, expected a "
       "string"},
      {"save_connection", R"({"profile":)" + valid_profile + R"(,"secret":"S3cretPw!"})",
       "invalid args `secret` for command `save_connection`: invalid type: string, expected "
       "struct ConnectionSecretInput"},
      {"save_connection", R"({"profile":)" + valid_profile + R"(,"secret":["a"]})",
       "invalid args `secret` for command `save_connection`: invalid length 1, expected struct "
       "ConnectionSecretInput with 2 elements"},
      {"test_connection", R"({"profile":)" + valid_profile + R"(,"secret":"password=hunter2"})",
       "invalid args `secret` for command `test_connection`: invalid type: string, expected "
       "struct ConnectionSecretInput"},
      // Command-line password forms in a field of the wrong type are masked.
      {"run_statement",
       R"({"connectionId":"c","statement":"x","maxRows":"mysql -h h -u qv -pS3cretPw! db"})",
       "invalid args `maxRows` for command `run_statement`: invalid type: string \"mysql -h h -u "
       "qv -p*** db\", expected u32"},
      {"run_statement", R"({"connectionId":"c","statement":"x","maxRows":"--password S3cretPw!"})",
       "invalid args `maxRows` for command `run_statement`: invalid type: string \"--password "
       "***\", expected u32"},
      // An integer beyond 64 bits is quoted as sent, not as the double it would round to.
      {"run_statement",
       R"({"connectionId":"c","statement":"x","maxRows":1,"timeoutMs":18446744073709551616})",
       "invalid args `timeoutMs` for command `run_statement`: invalid value: integer "
       "`18446744073709551616`, expected u64"},
      {"run_statement", R"({"connectionId":"c","statement":"x","maxRows":-99999999999999999999})",
       "invalid args `maxRows` for command `run_statement`: invalid value: integer "
       "`-99999999999999999999`, expected u32"},
      {"run_statement", R"({"connectionId":"c","connectionId":"d"})",
       "invalid args `connectionId` for command `run_statement`: duplicate field `connectionId`"},
      {"save_app_settings",
       R"({"settings":{"theme":"dark","defaultRowLimit":1,"queryTimeoutMs":0,"theme":"light"}})",
       "invalid args `settings` for command `save_app_settings`: duplicate field `theme`"},
      {"save_connection",
       R"({"profile":)" + valid_profile.substr(0, valid_profile.size() - 1) +
           R"(,"name":"again"}})",
       "invalid args `profile` for command `save_connection`: duplicate field `name`"},
      {"save_ai_settings",
       R"({"settings":{"provider":"mock","baseUrl":"","model":"","model":"again"}})",
       "invalid args `settings` for command `save_ai_settings`: duplicate field `model`"},
      {"ai_complete",
       R"({"request":{"task":"explain_query","userPrompt":"","engineLabel":"e","context":)"
       R"({"resultSampleTruncated":false,"queryText":"a","queryText":"b"}}})",
       "invalid args `request` for command `ai_complete`: duplicate field `queryText`"},
      {"save_app_settings",
       R"({"settings":{"theme":"dark","defaultRowLimit":-1,"queryTimeoutMs":0}})",
       "invalid args `settings` for command `save_app_settings`: invalid value: integer `-1`, "
       "expected u32"},
      {"save_app_settings", R"({"settings":{"theme":"dark","defaultRowLimit":1}})",
       "invalid args `settings` for command `save_app_settings`: missing field `queryTimeoutMs`"},
      {"save_app_settings", R"({"settings":"dark"})",
       "invalid args `settings` for command `save_app_settings`: invalid type: string \"dark\", "
       "expected struct AppSettings"},
      {"write_text_file", R"({"path":"/tmp/x"})",
       "invalid args `contents` for command `write_text_file`: command write_text_file missing "
       "required key contents"},
      {"cancel_query", R"({"queryToken":42})",
       "invalid args `queryToken` for command `cancel_query`: invalid type: integer `42`, expected "
       "a string"},
      {"connect_connection", "{}",
       "invalid args `id` for command `connect_connection`: command connect_connection missing "
       "required key id"},
  };
  // The answer must first be a string. ASSERT stops here if it is an error object, because
  // comparing such an object with the expected text would only add noise.
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command << " " << c.args;
    ASSERT_TRUE(a.value.is_string()) << c.command << " " << a.text;
    EXPECT_EQ(a.value, Json(c.error)) << c.command << " " << c.args;
  }
  // Nothing ran: no row in the history, no profile saved.
  EXPECT_EQ(history(), Json::array());
  // An empty list proves that the save_connection cases with a bad secret saved no profile either.
  EXPECT_EQ(call("list_connections", "{}").value, Json::array());
}

// Commands that answer without a live connection. Each answer is compared after parsing, so key
// order is not tested here. app_version shows that unknown extra keys are ignored.
TEST_F(CommandsTest, SmallSyncCommands) {
  struct Case {
    const char* command;
    const char* args;
    bool ok;
    const char* answer;
  };
  // statement_ranges example on "SELECT 1;\n  SELECT 2  " (22 chars): the first range is 0..8 and
  // stops before the ';' at index 8. The second starts at 9, just after the ';', and runs to the
  // text's end at 22. Its trimmed text is 12..20, past "\n  " and before the trailing two spaces.
  // A text of only blanks and ';' gives no range. A missing key still answers the plain-text
  // string.
  const Case cases[] = {
      {"app_version", R"({"extra":1})", true, R"("0.1.0")"},
      {"default_environment_settings", R"({"environment":"production"})", true,
       R"({"color":"#ef4444","readOnly":true})"},
      {"default_environment_settings", R"({"environment":"staging"})", true,
       R"({"color":"#f59e0b","readOnly":false})"},
      {"list_connected_ids", "{}", true, "[]"},
      {"connection_is_connected", R"({"id":"nope"})", true, "false"},
      {"disconnect_connection", R"({"id":"nope"})", true, "null"},
      {"cancel_query", R"({"queryToken":"never"})", true, "false"},
      {"parse_connection_string", R"({"engine":"postgres","input":"   "})", false,
       R"({"code":"invalid_input","message":"Paste a connection string first.","hint":null})"},
      {"connector_capabilities", R"({"connectionId":"nope"})", false,
       R"({"code":"connection","message":"'nope' is not connected","hint":"Connect to this database from the sidebar, then try again."})"},
      {"assess_statement_risk", R"({"engine":"sqlite","statement":"select 1"})", true,
       R"({"isMutating":false,"statements":[{"statement":"select 1","isMutating":false,"matchedKeywords":[],"serverMessage":null}]})"},
      {"statement_ranges", R"({"engine":"sqlite","text":"SELECT 1;\n  SELECT 2  "})", true,
       R"([{"start":0,"end":8,"textStart":0,"textEnd":8},{"start":9,"end":22,"textStart":12,"textEnd":20}])"},
      {"statement_ranges", R"({"engine":"redis","text":" ;\n"})", true, "[]"},
      {"statement_ranges", R"({"engine":"sqlite"})", false,
       R"("invalid args `text` for command `statement_ranges`: command statement_ranges missing required key text")"},
      {"validate_ssh_host_input",
       R"({"host":{"id":"h","name":" ","host":"","port":0,"username":null,"auth":{"kind":"auto"},"createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00Z"}})",
       true,
       R"(["Name cannot be empty.","Host cannot be empty.","Port must be between 1 and 65535."])"},
  };
  // The expected answers include a quoted JSON string, so Json::parse covers both error texts and
  // objects.
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.command;
    EXPECT_EQ(a.value, Json::parse(c.answer)) << c.command << ": " << a.text;
  }
  // A valid profile yields an empty list of problems, compared as exact text "[]".
  auto valid = call("validate_connection", Json{{"profile", sqlite_profile("p", "x.db")}});
  EXPECT_TRUE(valid.ok);
  EXPECT_EQ(valid.text, "[]");
}

// Full life of one SQLite connection: save, connect, run, browse, read history, disconnect, clear
// history.
TEST_F(CommandsTest, SaveConnectBrowseRunHistoryDisconnect) {
  const Json profile = sqlite_profile("p1", "shop.db");
  save_and_connect(profile);

  EXPECT_EQ(call("connection_is_connected", R"({"id":"p1"})").value, true);
  EXPECT_EQ(call("list_connected_ids", "{}").value, Json::parse(R"(["p1"])"));
  // Compared as text, so both the capability set and the key order of the answer are fixed.
  auto caps = call("connector_capabilities", R"({"connectionId":"p1"})");
  EXPECT_EQ(
      caps.text,
      R"({"namespaces":false,"schemas":false,"structuredObjects":true,"keyValue":false,"functions":false,"indexes":true,"foreignKeys":true,"ddl":true,"explain":true,"transactions":true,"cancel":true})");

  // DDL answers type "completed", like any other statement that ran.
  auto created = run("p1", "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT)");
  ASSERT_TRUE(created.ok) << created.text;
  EXPECT_EQ(created.value["type"], "completed");
  auto inserted = run("p1", "INSERT INTO items(name) VALUES ('a'), ('b'), ('c')");
  ASSERT_TRUE(inserted.ok) << inserted.text;
  auto selected = run("p1", "SELECT name FROM items ORDER BY id");
  ASSERT_TRUE(selected.ok) << selected.text;
  // Each cell is an object with its type under "t" and its value under "v". Rows come back in the
  // ORDER BY order a, b, c.
  EXPECT_EQ(
      selected.value["result"]["rows"],
      Json::parse(R"([[{"t":"Text","v":"a"}],[{"t":"Text","v":"b"}],[{"t":"Text","v":"c"}]])"));
  // An SQL error from the server answers the error code "query" and is still recorded in the
  // history, as h[0] below shows.
  auto failed = run("p1", "SELECT nope FROM items");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value["code"], "query");

  // The root path [] of a SQLite file lists its tables; only "items" exists.
  auto root = call("browse_schema", R"({"connectionId":"p1","path":[]})");
  ASSERT_TRUE(root.ok) << root.text;
  ASSERT_EQ(root.value.size(), 1u);
  EXPECT_EQ(root.value[0]["name"], "items");
  auto described = call("describe_object", R"({"connectionId":"p1","path":["items"]})");
  ASSERT_TRUE(described.ok) << described.text;
  EXPECT_EQ(described.value["columns"].size(), 2u);
  // limit 2, offset 1 over the three rows a, b, c gives b and c.
  auto page = call(
      "fetch_table_data",
      R"({"connectionId":"p1","path":["items"],"opts":{"limit":2,"offset":1,"sort":null,"filter":null},"queryToken":"page"})");
  ASSERT_TRUE(page.ok) << page.text;
  EXPECT_EQ(page.value["rows"].size(), 2u);
  // The fetch has already answered, so its token is no longer registered and cancel answers false.
  EXPECT_EQ(call("cancel_query", R"({"queryToken":"page"})").value, false);

  // Newest first, one row per statement that reached the connector.
  Json h = history("p1");
  // Four rows: CREATE, INSERT, SELECT and the failing SELECT. browse_schema, describe_object and
  // fetch_table_data add none.
  ASSERT_EQ(h.size(), 4u);
  // The failing statement is newest. It has neither a row count nor a duration.
  EXPECT_EQ(h[0]["status"], "error");
  EXPECT_EQ(h[0]["rowCount"], nullptr);
  EXPECT_EQ(h[0]["durationMs"], nullptr);
  EXPECT_EQ(h[1]["statement"], "SELECT name FROM items ORDER BY id");
  EXPECT_EQ(h[1]["rowCount"], 3);
  EXPECT_EQ(h[2]["status"], "success");
  // For a write, rowCount holds the affected-row count: 3 for the three-value INSERT.
  EXPECT_EQ(h[2]["rowCount"], 3);  // rowsAffected of the insert
  EXPECT_EQ(h[3]["connectionName"], "db p1");
  EXPECT_EQ(h[3]["engine"], "sqlite");
  // Filtering by an unknown id gives an empty list, and a limit of 0 returns no rows.
  EXPECT_EQ(history("other"), Json::array());
  EXPECT_EQ(history(nullptr, 0), Json::array());

  // Disconnecting answers null. From then on, commands on the id answer the "connection" error
  // with its hint, while the saved profile stays.
  EXPECT_EQ(call("disconnect_connection", R"({"id":"p1"})").value, nullptr);
  EXPECT_EQ(call("connection_is_connected", R"({"id":"p1"})").value, false);
  auto after = run("p1", "SELECT 1");
  EXPECT_EQ(
      after.value,
      Json::parse(
          R"({"code":"connection","message":"'p1' is not connected","hint":"Connect to this database from the sidebar, then try again."})"));
  auto browse_after = call("browse_schema", R"({"connectionId":"p1","path":[]})");
  EXPECT_EQ(browse_after.value["code"], "connection");

  // Clearing removes the rows of every connection, as the global and per-id listings both show.
  EXPECT_TRUE(call("clear_query_history", "{}").ok);
  EXPECT_EQ(history(), Json::array());
  EXPECT_EQ(history("p1"), Json::array());
}

// Staging and production ask before a mutating statement. A read-only profile refuses writes even
// when confirmed.
TEST_F(CommandsTest, ConfirmationOnStagingAndProductionAndReadOnlyRefusal) {
  save_and_connect(sqlite_profile("prod", "prod.db", "production"));
  save_and_connect(sqlite_profile("stage", "stage.db", "staging"));
  save_and_connect(sqlite_profile("dev", "dev.db", "development"));
  // "ro" opens the same file as "prod", so the table t created through "prod" is there for the
  // SELECT on "ro" below.
  save_and_connect(sqlite_profile("ro", "prod.db", "production", true));

  for (const char* id : {"prod", "stage"}) {
    // Unconfirmed, the write is not run. The answer is ok with type "confirmationRequired", not an
    // error, and nothing is recorded.
    auto asked = run(id, "CREATE TABLE t(x)", false, "same");
    ASSERT_TRUE(asked.ok) << asked.text;
    EXPECT_EQ(asked.value["type"], "confirmationRequired");
    // id is a const char*, so it is wrapped in std::string; == on two pointers would compare
    // addresses, not text.
    EXPECT_EQ(asked.value["environment"], id == std::string("prod") ? "production" : "staging");
    EXPECT_EQ(asked.value["connectionName"], std::string("db ") + id);
    EXPECT_EQ(asked.value["risk"]["isMutating"], true);
    EXPECT_EQ(asked.value["risk"]["statements"][0]["matchedKeywords"],
              Json::parse(R"(["CREATE"])"));
    // Judged by its words alone: the server was not asked.
    EXPECT_EQ(asked.value["risk"]["statements"][0]["serverMessage"], nullptr);
    EXPECT_EQ(history(id), Json::array());
    // The same statement, sent with confirmed true, runs and adds exactly one history row.
    auto ran = run(id, "CREATE TABLE t(x)", true, "same");
    ASSERT_TRUE(ran.ok) << ran.text;
    EXPECT_EQ(ran.value["type"], "completed");
    EXPECT_EQ(history(id).size(), 1u);
  }
  // Reads run at once on production; writes at once on development.
  EXPECT_EQ(run("prod", "SELECT count(*) FROM t").value["type"], "completed");
  EXPECT_EQ(run("dev", "CREATE TABLE t(x)").value["type"], "completed");

  // The refusal is the same whether or not the statement was confirmed, and it is answered as an
  // "unsupported" error.
  for (bool confirmed : {false, true}) {
    auto refused = run("ro", "INSERT INTO t VALUES (1)", confirmed);
    EXPECT_EQ(
        refused.value,
        Json::parse(
            R"({"code":"unsupported","message":"'db ro' is set to read-only. Turn off Read-only in the connection's settings to run write statements.","hint":null})"));
  }
  EXPECT_EQ(run("ro", "SELECT count(*) FROM t").value["type"], "completed");
  // Only the SELECT is recorded, so neither refused INSERT left a history row.
  EXPECT_EQ(history("ro").size(), 1u);
}

// The run's answer stays pending while the query counts. The test only sends cancels, and the run
// must end with the cancelled error.
TEST_F(CommandsTest, CancelIsAnsweredInlineWhileTheStatementRuns) {
  save_and_connect(sqlite_profile("p1", "slow.db"));
  auto running = start("run_statement", Json{{"connectionId", "p1"},
                                             {"statement", kSlowQuery},
                                             {"maxRows", 500},
                                             {"timeoutMs", 0},
                                             {"confirmed", false},
                                             {"queryToken", "slow"},
                                             {"database", nullptr}});
  // The cancel is answered inside dispatch (no task): it answers false until the run has
  // registered its token.
  bool cancelled = false;
  // Each round first checks that the run has not already answered. If it has, the test fails and
  // prints that answer, because a cancel after the end would prove nothing.
  while (!cancelled) {
    ASSERT_NE(running.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << running.get().value();
    // got is read right after dispatch returns. This works only because cancel_query calls back
    // inside dispatch, as the comment above states.
    commands::CommandReply got;
    dispatcher_->dispatch("cancel_query", Json{{"queryToken", "slow"}},
                          [&got](commands::CommandReply r) { got = std::move(r); });
    ASSERT_TRUE(got.ok);
    // The reply text is "false" until the run has registered the token "slow", so the loop retries
    // with a yield.
    cancelled = got.value() == "true";
    if (!cancelled) std::this_thread::yield();
  }
  auto answer = parse(running.get());
  EXPECT_EQ(answer.value,
            Json::parse(R"({"code":"cancelled","message":"operation was cancelled","hint":null})"));
  // Once the run has answered, its token is gone, and a second cancel answers false.
  EXPECT_EQ(call("cancel_query", R"({"queryToken":"slow"})").value, false);
  Json h = history("p1");
  ASSERT_EQ(h.size(), 1u);
  // The history row marks the run "cancelled", not "error", and keeps the full statement text.
  EXPECT_EQ(h[0]["status"], "cancelled");
  EXPECT_EQ(h[0]["errorMessage"], "operation was cancelled");
  EXPECT_EQ(h[0]["statement"], kSlowQuery);
}

TEST_F(CommandsTest, TimeOutIsRecordedAsError) {
  save_and_connect(sqlite_profile("p1", "slow.db"));
  // A 50 ms time-out on the endless query answers the "timeout" code, and the message includes the
  // limit.
  auto answer = run("p1", kSlowQuery, false, "t", 50);
  EXPECT_EQ(
      answer.value,
      Json::parse(R"({"code":"timeout","message":"operation timed out after 50ms","hint":null})"));
  Json h = history("p1");
  ASSERT_EQ(h.size(), 1u);
  // A time-out is recorded as an error, unlike a cancel, and has no row count.
  EXPECT_EQ(h[0]["status"], "error");
  EXPECT_EQ(h[0]["errorMessage"], "operation timed out after 50ms");
  EXPECT_EQ(h[0]["rowCount"], nullptr);
}

// A time-out far beyond any real wait (up to the largest u64) is no time-out at all, and the
// widest row cap is no cap.
TEST_F(CommandsTest, HugeTimeOutsRunToCompletion) {
  save_and_connect(sqlite_profile("p1", "a.db"));
  // 1 << 40 ms is about 34.8 years. The set goes up to the largest u64, and each must let "SELECT
  // 1" complete rather than fail at once.
  for (uint64_t timeout_ms :
       {uint64_t{1} << 40, uint64_t{1} << 62, uint64_t{INT64_MAX}, uint64_t{UINT64_MAX}}) {
    auto answer = run("p1", "SELECT 1", false, "t", timeout_ms);
    EXPECT_EQ(answer.value["type"], "completed") << timeout_ms << ": " << answer.text;
  }
  // No "database" key is sent, so that argument may be absent. UINT32_MAX rows and a UINT64_MAX
  // time-out are accepted together.
  auto widest = call("run_statement", Json{{"connectionId", "p1"},
                                           {"statement", "SELECT 1"},
                                           {"maxRows", UINT32_MAX},
                                           {"timeoutMs", UINT64_MAX},
                                           {"confirmed", false},
                                           {"queryToken", "t"}});
  EXPECT_EQ(widest.value["type"], "completed") << widest.text;
}

// Refusals before a statement reaches a connector. None of them writes a history row.
TEST_F(CommandsTest, RunStatementRefusals) {
  // No profile at all, a profile that is not connected, a deleted profile still connected.
  EXPECT_EQ(run("ghost", "SELECT 1").value,
            Json::parse(R"({"code":"not_found","message":"connection not found","hint":null})"));
  // Saved but never connected: run and fetch both answer "connection", and cancelling their token
  // finds nothing.
  ASSERT_TRUE(call("save_connection", Json{{"profile", sqlite_profile("p1", "a.db")}}).ok);
  EXPECT_EQ(run("p1", "SELECT 1").value["code"], "connection");
  auto fetch =
      call("fetch_table_data",
           R"({"connectionId":"p1","path":["x"],"opts":{"limit":1,"offset":0},"queryToken":"f"})");
  EXPECT_EQ(fetch.value["code"], "connection");
  EXPECT_EQ(call("cancel_query", R"({"queryToken":"f"})").value, false);
  EXPECT_EQ(history(), Json::array());

  // A 10 MB statement is read, run and recorded whole.
  ASSERT_TRUE(call("connect_connection", R"({"id":"p1"})").ok);
  // A 10 MiB comment follows SELECT 1. The history keeps the statement at its full length, while
  // the failure output is cut to 200 chars.
  std::string big = "SELECT 1 -- " + std::string(10 * 1024 * 1024, 'x');
  auto ran = run("p1", big);
  ASSERT_TRUE(ran.ok) << ran.text.substr(0, 200);
  EXPECT_EQ(history("p1", 1)[0]["statement"].get<std::string>().size(), big.size());
}

// A later save keeps the first createdAt, and updatedAt comes from the fixture's clock, not from
// the profile sent. Secrets live under "conn:<id>:password" and "conn:<id>:ssh_passphrase".
TEST_F(CommandsTest, SaveConnectionKeepsCreationTimeAndSecrets) {
  Json p = sqlite_profile("p1", "a.db");
  p["createdAt"] = "2020-05-05T00:00:00Z";
  auto first = call("save_connection", Json{{"profile", p}, {"secret", {{"password", "pw1"}}}});
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_EQ(first.value["createdAt"], "2020-05-05T00:00:00Z");
  EXPECT_NE(first.value["updatedAt"], "2024-01-01T00:00:00Z");
  EXPECT_EQ(secrets_->get_secret("conn:p1:password").value(), "pw1");

  p["createdAt"] = "2023-03-03T00:00:00Z";
  p["name"] = "renamed";
  // Without a secret object nothing changes in the credential store; null and missing alike.
  for (Json args : {Json{{"profile", p}, {"secret", nullptr}}, Json{{"profile", p}}}) {
    auto again = call("save_connection", args);
    ASSERT_TRUE(again.ok) << again.text;
    EXPECT_EQ(again.value["createdAt"], "2020-05-05T00:00:00Z");
    EXPECT_EQ(secrets_->get_secret("conn:p1:password").value(), "pw1");
  }
  // A secret with only sshPassphrase sets that one and leaves the password alone.
  auto ssh_only =
      call("save_connection", Json{{"profile", p}, {"secret", {{"sshPassphrase", "sp"}}}});
  ASSERT_TRUE(ssh_only.ok);
  EXPECT_EQ(secrets_->get_secret("conn:p1:password").value(), "pw1");
  EXPECT_EQ(secrets_->get_secret("conn:p1:ssh_passphrase").value(), "sp");
  // The positional two-element form ["", null]: the empty password deletes the stored password,
  // while null leaves the passphrase as it is.
  auto cleared =
      call("save_connection", Json{{"profile", p}, {"secret", Json::array({"", nullptr})}});
  ASSERT_TRUE(cleared.ok);
  EXPECT_EQ(secrets_->get_secret("conn:p1:password").value(), std::nullopt);
  EXPECT_EQ(secrets_->get_secret("conn:p1:ssh_passphrase").value(), "sp");

  auto listed = call("list_connections", "{}");
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["name"], "renamed");

  // Every problem is reported in one message, joined by spaces. The refused save writes neither
  // its secret nor its profile.
  Json bad = sqlite_profile("p2", "b.db");
  bad["name"] = " ";
  bad["target"]["path"] = "";
  auto refused = call("save_connection", Json{{"profile", bad}, {"secret", {{"password", "x"}}}});
  EXPECT_EQ(
      refused.value,
      Json::parse(
          R"({"code":"invalid_input","message":"Connection name cannot be empty. Choose a SQLite file path.","hint":null})"));
  EXPECT_EQ(secrets_->get_secret("conn:p2:password").value(), std::nullopt);
  EXPECT_EQ(call("list_connections", "{}").value.size(), 1u);
}

// A credential store that fails from the nth write on, to stop a save half-way.
class FailingWrites final : public secrets::SecretStore {
 public:
  explicit FailingWrites(int fail_at) : fail_at_(fail_at) {}
  secrets::SecretsResult<std::optional<std::string>> get_secret(std::string_view a) override {
    return inner.get_secret(a);
  }
  secrets::SecretsResult<void> set_secret(std::string_view a, std::string_view s) override {
    if (++writes_ == fail_at_) return std::unexpected(SecretsError{"keyring is locked"});
    return inner.set_secret(a, s);
  }
  secrets::SecretsResult<void> delete_secret(std::string_view a) override {
    if (++writes_ == fail_at_) return std::unexpected(SecretsError{"keyring is locked"});
    return inner.delete_secret(a);
  }
  secrets::MemorySecretStore inner;

 private:
  int fail_at_;
  int writes_ = 0;
};

// Seeding "old" through inner does not count as a write. Write 1 sets "new", write 2 (the
// passphrase) fails, and write 3 puts "old" back; write 3 succeeds because its count is past
// fail_at_.
TEST_F(CommandsTest, FailedSaveRestoresTheSecretsItChanged) {
  // Write 1: the password; write 2: the passphrase fails; then the password is put back.
  auto failing_once = std::make_shared<FailingWrites>(2);
  ASSERT_TRUE(failing_once->inner.set_secret("conn:p1:password", "old").has_value());
  // A copy of the fixture's context with only the secret store replaced, driven by its own
  // dispatcher. The fixture's dispatcher stays unchanged.
  auto ctx = std::make_shared<CommandContext>(*context_);
  ctx->secrets = failing_once;
  auto dispatcher = make_dispatcher(ctx);
  // done lives on the stack and is captured by reference. This holds because the test waits on its
  // future before the scope ends.
  std::promise<CommandReply> done;
  dispatcher->dispatch("save_connection",
                       Json{{"profile", sqlite_profile("p1", "a.db")},
                            {"secret", {{"password", "new"}, {"sshPassphrase", "pp"}}}},
                       [&done](CommandReply r) { done.set_value(std::move(r)); });
  auto answer = parse(done.get_future().get());
  EXPECT_EQ(answer.value,
            Json::parse(R"({"code":"secrets","message":"keyring is locked","hint":null})"));
  // The password is back to "old", no passphrase was left behind, and no profile was saved.
  EXPECT_EQ(failing_once->inner.get_secret("conn:p1:password").value(), "old");
  EXPECT_EQ(failing_once->inner.get_secret("conn:p1:ssh_passphrase").value(), std::nullopt);
  EXPECT_EQ(call("list_connections", "{}").value, Json::array());
}

// test_connection reports problems as an ok answer with success false, not as an error.
TEST_F(CommandsTest, TestConnectionAnswersDiagnostics) {
  Json bad = sqlite_profile("p1", "a.db");
  bad["name"] = "";
  auto invalid = call("test_connection", Json{{"profile", bad}, {"secret", nullptr}});
  EXPECT_EQ(
      invalid.value,
      Json::parse(
          R"({"success":false,"message":"Connection name cannot be empty.","latencyMs":null,"serverVersion":null})"));

  // An enabled SSH tunnel on a SQLite profile is refused before any file is touched.
  Json tunnelled = sqlite_profile("p1", "a.db");
  tunnelled["sshTunnel"] = Json::parse(
      R"({"enabled":true,"host":"bastion","port":22,"username":null,"auth":{"kind":"auto"},"savedHostId":null})");
  auto refused = call("test_connection", Json{{"profile", tunnelled}});
  EXPECT_EQ(refused.value["success"], false);
  EXPECT_EQ(refused.value["message"],
            "SSH tunneling isn't available for SQLite connections \u2014 it's a local file, not a "
            "network service.");
  tunnelled["sshTunnel"]["enabled"] = false;
  // A test creates no file: it says the file does not exist yet.
  auto not_yet = call("test_connection", Json{{"profile", tunnelled}});
  EXPECT_EQ(not_yet.value["success"], false) << not_yet.text;
  EXPECT_EQ(not_yet.value["message"],
            "The file " + (dir_ / "a.db").string() + " does not exist yet; connecting creates it.");
  // The test must not create the file it checks.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a.db"));
  { std::ofstream(dir_ / "a.db").flush(); }
  auto ok = call("test_connection", Json{{"profile", tunnelled}});
  EXPECT_EQ(ok.value["success"], true) << ok.text;
  EXPECT_EQ(ok.value["message"], "Connected to " + (dir_ / "a.db").string());

  // A read-only profile of a missing file fails, and no latency is measured.
  Json missing_ro = sqlite_profile("p1", "missing.db", "local", true);
  auto failed = call("test_connection", Json{{"profile", missing_ro}});
  EXPECT_EQ(failed.value["success"], false);
  EXPECT_EQ(failed.value["latencyMs"], nullptr);
  // Nothing is stored by a test.
  EXPECT_EQ(call("list_connected_ids", "{}").value, Json::array());
  EXPECT_EQ(call("list_connections", "{}").value, Json::array());
}

// A failed connect leaves nothing connected under the id.
TEST_F(CommandsTest, ConnectFailuresStoreNothing) {
  EXPECT_EQ(
      call("connect_connection", R"({"id":"ghost"})").value,
      Json::parse(
          R"({"code":"not_found","message":"no saved connection with id ghost","hint":null})"));
  ASSERT_TRUE(
      call("save_connection", Json{{"profile", sqlite_profile("ro", "missing.db", "local", true)}})
          .ok);
  auto failed = call("connect_connection", R"({"id":"ro"})");
  EXPECT_EQ(failed.value["code"], "connection");
  EXPECT_EQ(call("connection_is_connected", R"({"id":"ro"})").value, false);

  // The profile is deleted while its connection opens: nothing may be stored under its id.
  ASSERT_TRUE(call("save_connection", Json{{"profile", sqlite_profile("p1", "a.db")}}).ok);
  // The hook runs after connect has read the profile but before the connector is built, so the
  // profile disappears mid-connect. Connect must then answer not_found and store no connector.
  before_build_ = [this](const metadata::ConnectionProfile& p) {
    ASSERT_TRUE(state_->store().delete_connection_profile(p.id).has_value());
  };
  EXPECT_EQ(call("connect_connection", R"({"id":"p1"})").value,
            Json::parse(
                R"({"code":"not_found","message":"no saved connection with id p1","hint":null})"));
  EXPECT_EQ(call("list_connected_ids", "{}").value, Json::array());
}

// Reconnecting swaps in a new connector. Deleting removes the profile, its secrets and the id from
// its history rows.
TEST_F(CommandsTest, ReconnectReplacesAndDeleteRemovesEverything) {
  save_and_connect(sqlite_profile("p1", "a.db"));
  ASSERT_TRUE(secrets_->set_secret("conn:p1:password", "x").has_value());
  ASSERT_TRUE(secrets_->set_secret("conn:p1:ssh_passphrase", "y").has_value());
  auto before = state_->get_connector("p1");
  ASSERT_TRUE(call("connect_connection", R"({"id":"p1"})").ok);
  auto after = state_->get_connector("p1");
  // Different pointers show that the second connect built a new connector.
  EXPECT_NE(before, after);
  // The older connector still works for whoever holds it.
  EXPECT_TRUE(before->test_connection().has_value());
  // Both handles are dropped so the next run can only use the connector held by the state.
  before.reset();
  after.reset();
  ASSERT_TRUE(run("p1", "CREATE TABLE t(x)").ok);

  EXPECT_EQ(call("delete_connection", R"({"id":"p1"})").value, nullptr);
  EXPECT_EQ(call("connection_is_connected", R"({"id":"p1"})").value, false);
  // Both secrets of p1 are gone, and the store holds no others.
  EXPECT_EQ(secrets_->size(), 0u);
  EXPECT_EQ(call("list_connections", "{}").value, Json::array());
  Json h = history();
  ASSERT_EQ(h.size(), 1u);
  // The history row survives the delete with connectionId null, so it no longer matches "p1".
  EXPECT_EQ(h[0]["connectionId"], nullptr);
  EXPECT_EQ(history("p1"), Json::array());
  // Deleting an unknown id is not an error.
  EXPECT_EQ(call("delete_connection", R"({"id":"never"})").value, nullptr);
}

// Defaults are dark, 500 rows and 30000 ms. Saved zeros are kept, not replaced by defaults.
TEST_F(CommandsTest, AppSettingsRoundTrip) {
  EXPECT_EQ(call("get_app_settings", "{}").text,
            R"({"theme":"dark","defaultRowLimit":500,"queryTimeoutMs":30000})");
  EXPECT_TRUE(call("save_app_settings",
                   R"({"settings":{"theme":"light","defaultRowLimit":0,"queryTimeoutMs":0}})")
                  .ok);
  EXPECT_EQ(call("get_app_settings", "{}").text,
            R"({"theme":"light","defaultRowLimit":0,"queryTimeoutMs":0})");
  // Stored as plain text preferences, under keys such as query.default_row_limit.
  EXPECT_EQ(state_->store().get_preference("query.default_row_limit").value(), "0");
  // The positional array form works too, and the largest u64 round-trips exactly.
  EXPECT_TRUE(call("save_app_settings", R"({"settings":["system",250,18446744073709551615]})").ok);
  EXPECT_EQ(call("get_app_settings", "{}").text,
            R"({"theme":"system","defaultRowLimit":250,"queryTimeoutMs":18446744073709551615})");
  // Values written straight into the store are read strictly in one case and not the other: " 5"
  // with a leading space falls back to the default 500, while "+0250" is read as 250.
  ASSERT_TRUE(state_->store().set_preference("query.default_row_limit", " 5").has_value());
  ASSERT_TRUE(state_->store().set_preference("query.timeout_ms", "+0250").has_value());
  EXPECT_EQ(call("get_app_settings", "{}").text,
            R"({"theme":"system","defaultRowLimit":500,"queryTimeoutMs":250})");
}

// The back end keeps no list of themes: whatever text is stored is the one answered.
TEST_F(CommandsTest, StoredThemeComesBackAsItIs) {
  // Includes the empty string, stray spaces, mixed case and non-ASCII text. Each comes back
  // unchanged.
  for (const char* stored : {"", "neon", " dark", "Light", "system", "d\u00e9j\u00e0"}) {
    ASSERT_TRUE(state_->store().set_preference("ui.theme", stored).has_value());
    EXPECT_EQ(call("get_app_settings", "{}").value["theme"], stored) << "'" << stored << "'";
  }
}

// A row that no longer reads as a profile never blocks the save or delete of its id.
TEST_F(CommandsTest, CorruptStoredProfileCanBeOverwrittenAndDeleted) {
  // Writes truncated JSON straight into the metadata file behind the store's back. The busy
  // timeout waits up to 5 s if the store holds a lock. ASSERT inside the lambda returns only from
  // the lambda.
  auto corrupt = [&] {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "metadata.sqlite3").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db,
                           "UPDATE connection_profiles SET profile_json = "
                           "'{\"id\":\"p1\",\"name\":\"S3cretStored\"' WHERE id = 'p1'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  };
  const Json p = sqlite_profile("p1", (dir_ / "a.db").string());
  ASSERT_TRUE(call("save_connection", Json{{"profile", p}}).ok);
  corrupt();
  auto listed = call("list_connections", "{}");
  ASSERT_FALSE(listed.ok);
  // The listing fails and names the problem. The stored name text inside the broken JSON is not
  // echoed back.
  EXPECT_NE(listed.text.find("corrupt connection profile: "), std::string::npos) << listed.text;
  EXPECT_EQ(listed.text.find("S3cretStored"), std::string::npos) << listed.text;
  // A save over the broken row replaces it, and listing works again.
  auto saved = call("save_connection", Json{{"profile", p}});
  ASSERT_TRUE(saved.ok) << saved.text;
  EXPECT_EQ(call("list_connections", "{}").value.size(), 1u);
  corrupt();
  // Deleting also works on a broken row and leaves no creation time for the id.
  EXPECT_EQ(call("delete_connection", R"({"id":"p1"})").value, nullptr);
  EXPECT_FALSE(state_->store().connection_profile_created_at("p1").value().has_value());
}

// One behaviour for the three listings: a stored row that no longer reads fails the listing with
// that row's text, so that a saved connection never silently disappears from the window.
TEST_F(CommandsTest, EveryListingFailsWithItsRowThatNoLongerReads) {
  // p1 is saved, p2 is connected and runs one statement, and an SSH host is saved. This gives one
  // real row in each table to copy from.
  ASSERT_TRUE(call("save_connection", Json{{"profile", sqlite_profile("p1", "a.db")}}).ok);
  save_and_connect(sqlite_profile("p2", "b.db"));
  ASSERT_TRUE(run("p2", "SELECT 1").ok);
  ASSERT_TRUE(call("save_ssh_host", Json{{"host",
                                          {{"id", "h1"},
                                           {"name", "bastion"},
                                           {"host", "127.0.0.1"},
                                           {"port", 22},
                                           {"username", nullptr},
                                           {"auth", {{"kind", "password"}}},
                                           {"createdAt", "2024-01-01T00:00:00Z"},
                                           {"updatedAt", "2024-01-01T00:00:00Z"}}},
                                         {"secret", nullptr}})
                  .ok);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "metadata.sqlite3").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  // Adds a bad row to each table: a profile whose JSON is "{", a history row with the unknown
  // status 'done', and an SSH host with unusable fields.
  for (const char* sql :
       {"INSERT INTO connection_profiles SELECT 'bad', 'bad', engine, environment, color, "
        "read_only, ai_enabled, '{', created_at, updated_at FROM connection_profiles LIMIT 1",
        "INSERT INTO query_history SELECT 'bad', connection_id, connection_name, engine, "
        "statement, 'done', error_message, row_count, duration_ms, executed_at FROM query_history",
        "INSERT INTO ssh_hosts VALUES ('bad', 'bad', '[]', 'x', 'x')"}) {
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  sqlite3_close(db);
  struct Case {
    const char* command;
    const char* args;
    const char* message;
  } cases[] = {{"list_connections", "{}", "corrupt connection profile: "},
               {"list_query_history", R"({"connectionId":null,"limit":10})",
                "invalid stored value 'done': "},
               {"list_ssh_hosts", "{}", "corrupt SSH host: "}};
  // Each listing fails with its own message and the code "internal", instead of skipping the bad
  // row.
  for (const auto& c : cases) {
    auto a = call(c.command, c.args);
    ASSERT_FALSE(a.ok) << c.command << ": " << a.text;
    EXPECT_NE(a.text.find(c.message), std::string::npos) << c.command << ": " << a.text;
    EXPECT_NE(a.text.find("\"internal\""), std::string::npos) << c.command << ": " << a.text;
  }
}

// A megabytes-long argument is not echoed back whole.
TEST_F(CommandsTest, LongArgumentsAreQuotedCut) {
  // maxRows is a 10 MiB string of '9'. The plain-text error quotes only the first 200 and ends the
  // quote with an ellipsis, so the answer stays under 400 bytes.
  Json args = {{"connectionId", "c"}, {"statement", "x"}, {"maxRows", std::string(10 << 20, '9')}};
  auto a = call("run_statement", args);
  ASSERT_TRUE(a.value.is_string());
  EXPECT_LT(a.text.size(), 400u);
  EXPECT_NE(a.value.get<std::string>().find(std::string(200, '9') + "\u2026\""), std::string::npos);
}

// Writes go only to paths the fixture's export_path_allowed accepts, which here means paths added
// to allowed_paths_.
TEST_F(CommandsTest, WriteTextFileOnlyWhereTheUserChose) {
  const auto target = dir_ / "out.csv";
  auto refused = call("write_text_file", Json{{"path", target.string()}, {"contents", "a,b\n"}});
  // The refused path is answered "invalid_input" and no file appears.
  EXPECT_EQ(refused.value["code"], "invalid_input");
  EXPECT_FALSE(std::filesystem::exists(target));

  allowed_paths_.insert(target.string());
  { std::ofstream(target) << "old content that is longer"; }
  // Mode set to owner read and write only. After the write the mode is exactly that, so the file
  // keeps its permissions.
  std::filesystem::permissions(
      target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(
      call("write_text_file", Json{{"path", target.string()}, {"contents", "a,b\n\u00e9"}}).value,
      nullptr);
  EXPECT_EQ(read_file(target), "a,b\n\u00e9");
  EXPECT_EQ(std::filesystem::status(target).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Empty contents leave an empty file, not the previous text.
  EXPECT_EQ(call("write_text_file", Json{{"path", target.string()}, {"contents", ""}}).value,
            nullptr);
  EXPECT_EQ(read_file(target), "");
  // No temporary file is left beside the target.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }

  // A name close to the file system's limit of 255 bytes is still written.
  const auto long_name = dir_ / (std::string(250, 'n') + ".csv");
  allowed_paths_.insert(long_name.string());
  EXPECT_EQ(call("write_text_file", Json{{"path", long_name.string()}, {"contents", "x"}}).value,
            nullptr);
  EXPECT_EQ(read_file(long_name), "x");

  const auto nowhere = (dir_ / "no-such-dir" / "x.json").string();
  allowed_paths_.insert(nowhere);
  // A missing directory answers "internal", with the path and the OS error text in the message.
  auto failed = call("write_text_file", Json{{"path", nowhere}, {"contents", "{}"}});
  const Json expected = {
      {"code", "internal"},
      {"message", "could not write '" + nowhere + "': No such file or directory (os error 2)"},
      {"hint", nullptr}};
  EXPECT_EQ(failed.value, expected);
}

}  // namespace
}  // namespace quorvane::commands::testing
