// "Cancelled" means nothing was done: a cancelled run answers cancelled, with a history row
// saying so, only when its statement did not take effect, and names the statements that had,
// on the real PostgreSQL and MariaDB servers of scripts/test-services.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "command_fixture.h"

namespace quorvane::commands::testing {
namespace {

class CancelOutcome : public CommandFixture {
 protected:
  std::string value(const std::string& sql) {
    auto r = run("db", sql, false, "read");
    EXPECT_TRUE(r.ok) << sql << ": " << r.text;
    return r.ok ? r.value["result"]["rows"][0][0]["v"].dump() : "<error>";
  }
  // Runs `sql`, and cancels it once the server shows it running (`running`, a count read on
  // another connection of the profile, is no longer 0); the answer.
  Answer cancelled_run(const std::string& sql, const std::string& running) {
    auto answer = start("run_statement", Json{{"connectionId", "db"},
                                              {"statement", sql},
                                              {"maxRows", 500},
                                              {"timeoutMs", 0},
                                              {"confirmed", false},
                                              {"queryToken", "slow"},
                                              {"database", nullptr}});
    for (int i = 0; i < 500 && value(running) == "0"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(call("cancel_query", R"({"queryToken":"slow"})").value, true);
    return parse(answer.get());
  }
  // The status and error message of the newest history row of `sql`.
  std::pair<std::string, Json> last_history(const std::string& sql) {
    for (const auto& row : history("db"))
      if (row["statement"] == sql) return {row["status"].get<std::string>(), row["errorMessage"]};
    return {"<none>", nullptr};
  }
};

// PostgreSQL: a function that catches the cancel and writes all the same, so the statement
// ends with success after the cancel reached it. The run says it completed, and so does its
// history row; a statement the cancel stops says cancelled.
TEST_F(CancelOutcome, PostgreSqlStatementThatEndsWellAfterTheCancelCompleted) {
  connect_sql_server("db", "postgres");
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string s = fmt::format("qvcancel_{}", ::quorvane::testing::process_tag());
  auto made =
      run("db", fmt::format("CREATE SCHEMA {0}; CREATE TABLE {0}.t (v int); "
                            "CREATE FUNCTION {0}.stubborn() RETURNS int LANGUAGE plpgsql AS $$"
                            "BEGIN PERFORM pg_sleep(5); RETURN 1; EXCEPTION WHEN query_canceled "
                            "THEN INSERT INTO {0}.t VALUES (2); RETURN 2; END$$",
                            s));
  ASSERT_TRUE(made.ok) << made.text;
  // Running means inside pg_sleep, where the function catches the cancel.
  auto sleeping = [](const std::string& what) {
    return fmt::format(
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep' AND query LIKE "
        "'%{}%'",
        what);
  };
  const std::string stubborn = fmt::format("SELECT {}.stubborn()", s);
  auto a = cancelled_run(stubborn, sleeping(s + ".stubborn()"));
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.value["type"], "completed");
  EXPECT_EQ(a.value["result"]["rows"][0][0]["v"], 2) << a.text;
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM {}.t", s)), "1");
  EXPECT_EQ(last_history(stubborn), (std::pair<std::string, Json>{"success", nullptr}));

  const std::string plain = fmt::format("INSERT INTO {}.t SELECT 3 FROM pg_sleep(5)", s);
  auto b = cancelled_run(plain, sleeping("INSERT INTO " + s));
  ASSERT_FALSE(b.ok) << b.text;
  EXPECT_EQ(b.value["code"], "cancelled");
  EXPECT_EQ(b.value["message"], "operation was cancelled");
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM {}.t", s)), "1");
  EXPECT_EQ(last_history(plain),
            (std::pair<std::string, Json>{"cancelled", "operation was cancelled"}));

  // Stopped in its second statement after the first had taken effect: the answer keeps the
  // code of a cancel and says what was done, and so does its history row.
  const std::string several =
      fmt::format("INSERT INTO {0}.t VALUES (4); SELECT pg_sleep(5) AS {0}_later", s);
  auto c = cancelled_run(several, sleeping(s + "_later"));
  ASSERT_FALSE(c.ok) << c.text;
  EXPECT_EQ(c.value["code"], "cancelled");
  const std::string took_effect = "operation was cancelled; statement 1 had taken effect";
  EXPECT_EQ(c.value["message"], took_effect);
  EXPECT_EQ(value(fmt::format("SELECT count(*) FROM {}.t WHERE v = 4", s)), "1");
  EXPECT_EQ(last_history(several), (std::pair<std::string, Json>{"cancelled", took_effect}));
  run("db", fmt::format("DROP SCHEMA {} CASCADE", s));
}

// MariaDB: the cancel's KILL QUERY stops the UPDATE, which then changed nothing.
TEST_F(CancelOutcome, MariaDbCancelledUpdateChangedNothing) {
  connect_sql_server("db", "mysql");
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string t = fmt::format("qvcancel_{}", ::quorvane::testing::process_tag());
  ASSERT_TRUE(run("db", fmt::format("CREATE TABLE {0} (a int); INSERT INTO {0} VALUES (1)", t)).ok);
  const std::string update = fmt::format("UPDATE {} SET a = a + 1 WHERE sleep(3) = 0", t);
  auto a = cancelled_run(
      update, fmt::format("SELECT count(*) FROM information_schema.processlist WHERE info LIKE "
                          "'UPDATE {} SET%'",
                          t));
  EXPECT_EQ(value(fmt::format("SELECT a FROM {}", t)), "1");
  // Stopped, it either failed or matched no row: the answer says what the server did.
  if (a.ok) {
    EXPECT_EQ(a.value["result"]["rowsAffected"], 0) << a.text;
    EXPECT_EQ(last_history(update).first, "success");
  } else {
    EXPECT_EQ(a.value["code"], "cancelled") << a.text;
    EXPECT_EQ(last_history(update).first, "cancelled");
  }
  run("db", fmt::format("DROP TABLE {}", t));
}

}  // namespace
}  // namespace quorvane::commands::testing
