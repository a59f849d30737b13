// Bad input for every command family, through the dispatcher as the user interface sends it:
// empty, NUL, huge and unknown values of each field, with the answer each must give. Every
// answer comes back at once, as JSON, and no error repeats a whole input. Real SQLite files
// and a real metadata store; the engines' own tables are in the server test.
#include <gtest/gtest.h>

#include "command_fixture.h"
#include "core/app_error.h"

namespace quorvane::commands::testing {
namespace {

// 256 KiB of 'a', far more than any error may quote. An error that names it must carry kCut
// instead: the first 200 characters followed by an ellipsis, which is three bytes in UTF-8.
const std::string kHuge(256 * 1024, 'a');
// The huge value as an error quotes it.
const std::string kCut = std::string(200, 'a') + "\u2026";

// Builds the AppError object the way the dispatcher serialises it. Exact rows compare whole
// objects, so "hint" must be present even when it is null.
Json error(const char* code, const std::string& message, const Json& hint = nullptr) {
  return Json{{"code", code}, {"message", message}, {"hint", hint}};
}

// Decides how much of an answer check() compares. Rows whose message ends in a library's or the
// OS's own words use Prefix, and rows that test only that nothing hangs or breaks use Any.
enum class Match {
  Exact,
  Prefix,  // only the message's start is fixed (the rest is a library's own words)
  Any,     // only whether it succeeded
};

// One bad-input case: the command, its JSON args, whether the dispatcher should succeed, and the
// expected answer.
struct Row {
  const char* name;
  const char* command;
  Json args;
  bool ok;
  Json answer;  // the value, the AppError object, or the plain text
  // Exact by default, so a row that gives only five fields is compared in full.
  Match match = Match::Exact;
  // The answer is a stored value given back as it is, so it may be as long as the input.
  bool echoes_stored_value = false;
};

class BadInputTest : public CommandFixture {
 protected:
  // Calls each row's command in order, so a later row sees what earlier rows stored. Every answer
  // must come back with the expected ok flag. Its text must stay under kMaxErrorChars + 400 bytes
  // unless the row echoes a stored value. The answer is then compared according to the row's
  // Match.
  void check(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      auto a = call(row.command, row.args);
      EXPECT_EQ(a.ok, row.ok) << a.text;
      if (!row.echoes_stored_value)
        EXPECT_LT(a.text.size(), kMaxErrorChars + 400) << "the answer repeats its input";
      if (row.match == Match::Any) continue;
      if (row.match == Match::Prefix) {
        // ASSERT returns from check(), so a Prefix row whose answer has no message stops the
        // remaining rows of that call.
        ASSERT_TRUE(a.value.contains("message")) << a.text;
        const std::string message = a.value["message"];
        // Prefix compares only the message's start and the code; the hint is not checked.
        EXPECT_TRUE(message.starts_with(row.answer["message"].get<std::string>())) << a.text;
        EXPECT_EQ(a.value["code"], row.answer["code"]) << a.text;
      } else {
        EXPECT_EQ(a.value, row.answer) << a.text;
      }
    }
  }
  // Takes the profile by value, so the shared base stays unchanged and each row changes just one
  // key.
  Json with(Json profile, const char* key, Json value) {
    profile[key] = std::move(value);
    return profile;
  }
};

// The hint that every "is not connected" error must carry verbatim.
const Json kNotConnectedHint = "Connect to this database from the sidebar, then try again.";

TEST_F(BadInputTest, ConnectionCommands) {
  // Connection "p" is never saved. All the rows below must therefore fail or succeed without
  // storing it, and the closing list_connections checks that.
  const Json p = sqlite_profile("p", "a.db");
  // Two worked lengths. The unknown command is "no_such_" (8 characters) plus 192 'a': 200
  // characters cut, then the ellipsis. The NUL id's message is 29 bytes: the 28 of "no saved
  // connection with id " plus the NUL. An id is quoted as sent, NUL included. Deleting or
  // disconnecting an unknown id succeeds with null.
  check({
      {"unknown huge command", ("no_such_" + kHuge).c_str(), Json::object(), false,
       "Command no_such_" + std::string(192, 'a') + "\u2026 not found"},
      {"connect empty id",
       "connect_connection",
       {{"id", ""}},
       false,
       error("not_found", "no saved connection with id ")},
      {"connect NUL id",
       "connect_connection",
       {{"id", std::string("\0", 1)}},
       false,
       error("not_found", std::string("no saved connection with id \0", 29))},
      {"connect huge id",
       "connect_connection",
       {{"id", kHuge}},
       false,
       error("not_found", "no saved connection with id " + kCut)},
      {"delete huge id", "delete_connection", {{"id", kHuge}}, true, nullptr},
      {"disconnect empty id", "disconnect_connection", {{"id", ""}}, true, nullptr},
      {"is connected huge id", "connection_is_connected", {{"id", kHuge}}, true, false},
      {"capabilities huge id",
       "connector_capabilities",
       {{"connectionId", kHuge}},
       false,
       error("connection", "'" + kCut + "' is not connected", kNotConnectedHint)},
      {"parse huge text",
       "parse_connection_string",
       {{"engine", "postgres"}, {"input", kHuge}},
       false,
       error("invalid_input", "That text is too long to be a connection string.")},
      {"parse blank text",
       "parse_connection_string",
       {{"engine", "mysql"}, {"input", " \t"}},
       false,
       error("invalid_input", "Paste a connection string first.")},
      {"save huge name",
       "save_connection",
       {{"profile", with(p, "name", kHuge)}},
       false,
       error("invalid_input", "Connection name must be 100 characters or fewer.")},
      {"save huge colour",
       "save_connection",
       {{"profile", with(p, "color", kHuge)}},
       false,
       error("invalid_input", "'" + kCut + "' is not a valid hex color (expected e.g. #4f8a8b).")},
      {"save empty path",
       "save_connection",
       {{"profile", with(p, "target", {{"engine", "sqlite"}, {"path", ""}})}},
       false,
       error("invalid_input", "Choose a SQLite file path.")},
      {"test empty path",
       "test_connection",
       {{"profile", with(p, "target", {{"engine", "sqlite"}, {"path", ""}})}},
       true,
       Json{{"success", false},
            {"message", "Choose a SQLite file path."},
            {"latencyMs", nullptr},
            {"serverVersion", nullptr}}},
      {"test huge Redis URL",
       "test_connection",
       {{"profile",
         with(p, "target", {{"engine", "redis"}, {"url", kHuge}, {"username", nullptr}})}},
       true,
       Json{{"success", false},
            {"message", "Redis URL must start with redis:// or rediss://."},
            {"latencyMs", nullptr},
            {"serverVersion", nullptr}}},
      {"validate empty environment",
       "default_environment_settings",
       {{"environment", ""}},
       false,
       "invalid args `environment` for command `default_environment_settings`: unknown variant "
       "``, expected one of `local`, `development`, `staging`, `production`"},
  });
  // Nothing bad was stored.
  EXPECT_EQ(call("list_connections", "{}").value, Json::array());
}

TEST_F(BadInputTest, QueryAndSchemaCommands) {
  // A real connection and table let the schema and page rows get past the not-connected check and
  // reach SQLite's own errors.
  save_and_connect(sqlite_profile("p1", "q.db"));
  ASSERT_TRUE(run("p1", "CREATE TABLE t (a INTEGER)").ok);
  // timeoutMs 0 and a per-row token. The huge-token row checks only that a token of any length
  // still runs.
  auto statement = [](const std::string& id, const std::string& sql, const std::string& token) {
    return Json{{"connectionId", id}, {"statement", sql},    {"maxRows", 10},      {"timeoutMs", 0},
                {"confirmed", false}, {"queryToken", token}, {"database", nullptr}};
  };
  // Every page uses the same "page" token. The rows run one after another, so no two registrations
  // of it overlap.
  auto page = [](const std::string& id, Json path, Json opts) {
    return Json{{"connectionId", id}, {"path", path}, {"opts", opts}, {"queryToken", "page"}};
  };
  const Json first10 = {{"limit", 10}, {"offset", 0}};
  // An unknown connection id gives not_found to run_statement but a connection error with the hint
  // to browse and page. SQLite reads the bare huge filter as a column name, so its "no such
  // column" error is what gets cut to kCut.
  check({
      {"run empty connection id", "run_statement", statement("", "SELECT 1", "t"), false,
       error("not_found", "connection not found")},
      {"run huge connection id", "run_statement", statement(kHuge, "SELECT 1", "t"), false,
       error("not_found", "connection not found")},
      {"run empty statement", "run_statement", statement("p1", "", "t"), false,
       error("invalid_input", "no statement to execute")},
      {"run blank statement", "run_statement", statement("p1", " \n\t", "t"), false,
       error("invalid_input", "no statement to execute")},
      {"run huge statement", "run_statement", statement("p1", kHuge, "t"), false,
       error("query", "near \"" + kCut + "\": syntax error")},
      {"run with a huge token", "run_statement", statement("p1", "SELECT 7", kHuge), true, nullptr,
       Match::Any},
      {"cancel huge token", "cancel_query", {{"queryToken", kHuge}}, true, false},
      {"cancel empty token", "cancel_query", {{"queryToken", ""}}, true, false},
      {"risk of a huge text",
       "assess_statement_risk",
       {{"engine", "sqlite"}, {"statement", "SELECT " + kHuge}},
       true,
       nullptr,
       Match::Any},
      {"statement ranges of a huge text",
       "statement_ranges",
       {{"engine", "mysql"}, {"text", "SELECT " + kHuge}},
       true,
       nullptr,
       Match::Any},
      {"browse huge connection id",
       "browse_schema",
       {{"connectionId", kHuge}, {"path", Json::array()}},
       false,
       error("connection", "'" + kCut + "' is not connected", kNotConnectedHint)},
      {"describe no path",
       "describe_object",
       {{"connectionId", "p1"}, {"path", Json::array()}},
       false,
       error("invalid_input", "expected an object name")},
      {"describe huge name",
       "describe_object",
       {{"connectionId", "p1"}, {"path", {kHuge}}},
       false,
       error("not_found", "no such table or view: " + kCut)},
      {"describe unknown name",
       "describe_object",
       {{"connectionId", "p1"}, {"path", {"nope"}}},
       false,
       error("not_found", "no such table or view: nope")},
      {"page no path", "fetch_table_data", page("p1", Json::array(), first10), false,
       error("invalid_input", "expected an object name")},
      {"page huge name", "fetch_table_data", page("p1", {kHuge}, first10), false,
       error("query", "no such table: " + kCut)},
      {"page huge filter", "fetch_table_data",
       page("p1", {"t"}, {{"limit", 10}, {"offset", 0}, {"filter", kHuge}}), false,
       error("query", "no such column: " + kCut)},
      {"page not connected", "fetch_table_data", page("p2", {"t"}, first10), false,
       error("connection", "'p2' is not connected", kNotConnectedHint)},
  });
}

TEST_F(BadInputTest, HistorySettingsAndExport) {
  // The fixture's temporary directory, used below both as a permitted export location and as a
  // path that is a directory.
  const auto dir = dir_.path().string();
  // Only after dir is allowed does writing onto it pass the path check and fail in the OS with "Is
  // a directory". The empty, huge and NUL paths are refused earlier as not chosen in the save
  // dialog.
  allowed_paths_.insert(dir);
  // No statement ran in this test, so history is empty for any id. That holds for limit 0 and for
  // 4294967295, the largest unsigned 32-bit value. The settings rows depend on order: each save is
  // read back by the next row, and the NUL theme replaces the huge one.
  check({
      {"history of a huge id",
       "list_query_history",
       {{"connectionId", kHuge}, {"limit", 10}},
       true,
       Json::array()},
      {"history limit 0",
       "list_query_history",
       {{"connectionId", nullptr}, {"limit", 0}},
       true,
       Json::array()},
      {"history widest limit",
       "list_query_history",
       {{"connectionId", nullptr}, {"limit", 4294967295u}},
       true,
       Json::array()},
      {"save huge theme",
       "save_app_settings",
       {{"settings", {{"theme", kHuge}, {"defaultRowLimit", 0}, {"queryTimeoutMs", 0}}}},
       true,
       nullptr},
      {"a huge theme comes back as stored",
       "get_app_settings",
       Json::object(),
       true,
       {{"theme", kHuge}, {"defaultRowLimit", 0}, {"queryTimeoutMs", 0}},
       Match::Exact,
       true},
      {"save NUL theme",
       "save_app_settings",
       {{"settings",
         {{"theme", std::string("dark\0", 5)}, {"defaultRowLimit", 1}, {"queryTimeoutMs", 1}}}},
       true,
       nullptr},
      {"a NUL theme comes back as stored",
       "get_app_settings",
       Json::object(),
       true,
       {{"theme", std::string("dark\0", 5)}, {"defaultRowLimit", 1}, {"queryTimeoutMs", 1}}},
      {"export empty path",
       "write_text_file",
       {{"path", ""}, {"contents", "x"}},
       false,
       error("invalid_input", "could not write '': choose the file in the save dialog first")},
      {"export huge path",
       "write_text_file",
       {{"path", kHuge}, {"contents", "x"}},
       false,
       error("invalid_input",
             "could not write '" + kCut + "': choose the file in the save dialog first")},
      {"export NUL path",
       "write_text_file",
       {{"path", dir + std::string("\0x", 2)}, {"contents", "x"}},
       false,
       error("invalid_input", "could not write '" + dir + std::string("\0x", 2) +
                                  "': choose the file in the save dialog first")},
      {"export onto a directory",
       "write_text_file",
       {{"path", dir}, {"contents", "x"}},
       false,
       error("internal", "could not write '" + dir + "': Is a directory (os error 21)")},
  });
}

TEST_F(BadInputTest, SshHostAiAndDiscoveryCommands) {
  // Port 1 on the loopback address is expected to refuse connections, so the reachability test at
  // the end fails without waiting.
  const Json host = {{"id", "h"},
                     {"name", "bastion"},
                     {"host", "127.0.0.1"},
                     {"port", 1},
                     {"username", "u"},
                     {"auth", {{"kind", "password"}}},
                     {"createdAt", "2024-01-01T00:00:00Z"},
                     {"updatedAt", "2024-01-01T00:00:00Z"}};
  // Copies the shared host and replaces one field, as with() does for profiles.
  auto with_host = [&](const char* key, Json value) {
    Json h = host;
    h[key] = std::move(value);
    return h;
  };
  // Saving a blank host is an invalid_input error. Testing one instead succeeds with success false
  // and the same message. Three 256 KiB context parts estimate to exactly 14000. Discovery answers
  // an empty, NUL-ended or blank host with an empty list rather than an error.
  check({
      {"save blank host",
       "save_ssh_host",
       {{"host", with_host("host", " ")}, {"secret", nullptr}},
       false,
       error("invalid_input", "Host cannot be empty.")},
      {"test blank host",
       "test_ssh_host",
       {{"host", with_host("host", "")}, {"secret", nullptr}},
       true,
       Json{{"success", false},
            {"message", "Host cannot be empty."},
            {"latencyMs", nullptr},
            {"serverVersion", nullptr}}},
      {"delete huge id", "delete_ssh_host", {{"id", kHuge}}, true, nullptr},
      {"context of huge parts",
       "ai_estimate_context_size",
       {{"context",
         {{"schemaSummary", kHuge},
          {"queryText", kHuge},
          {"resultSample", kHuge},
          {"resultSampleTruncated", false}}}},
       true,
       14000},
      {"discover empty host", "discover_services", {{"targetHost", ""}}, true, Json::array()},
      {"discover NUL host",
       "discover_services",
       {{"targetHost", std::string("127.0.0.1\0", 10)}},
       true,
       Json::array()},
      {"discover blank host", "discover_services", {{"targetHost", " "}}, true, Json::array()},
  });
  // A refused port answers at once with the cause.
  auto a = call("test_ssh_host", Json{{"host", host}, {"secret", "pw"}});
  // The secret here is a plain string, and a refused connection is reported inside a successful
  // answer (success false) rather than as an error.
  EXPECT_EQ(a.value["success"], false) << a.text;
  // Only the start is fixed; after the host and port come the system's own words for the refusal.
  EXPECT_TRUE(
      a.value["message"].get<std::string>().starts_with("Could not reach SSH host 127.0.0.1:1: "))
      << a.text;
}

}  // namespace
}  // namespace quorvane::commands::testing
