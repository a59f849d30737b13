// The dispatcher over a small table of its own: lookup, inline vs posted work, the argument
// rejection texts and the answer to a handler that throws.
#include <gtest/gtest.h>

#include <deque>

#include "commands/command_dispatcher.h"
#include "commands/command_table.h"

namespace quorvane::commands {
namespace {

// Records each call of a reply callback, so a test can check that a request was answered exactly
// once and with which reply.
struct Captured {
  int calls = 0;
  CommandReply reply;
};

// The returned callback holds a reference to c, so c must outlive every call of it; in the async
// test the queued jobs run while good and bad are still in scope.
ReplyFn capture(Captured& c) {
  return [&c](CommandReply r) {
    ++c.calls;
    c.reply = std::move(r);
  };
}

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    auto table = std::make_shared<CommandTable>();
    table->add("echo", RunMode::Sync, [](const Json& args) {
      ArgReader a("echo", args);
      QV_ARG(text, a.required("text", json::read_string));
      QV_ARG(count, a.optional("count", json::read_u32));
      return reply_string(text + std::to_string(count.value_or(0)));
    });
    table->add("later", RunMode::Async, [](const Json& args) {
      ArgReader a("later", args);
      QV_ARG(ok, a.required("ok", json::read_bool));
      return reply_bool(ok);
    });
    table->add("boom", RunMode::Sync,
               [](const Json&) -> CommandReply { throw std::runtime_error("password=hunter2"); });
    // The post function never runs a job: it stores it in queued_ and reports success, so Async
    // commands stay unanswered until a test drains the queue by hand.
    dispatcher_ = std::make_unique<CommandDispatcher>(table, [this](std::function<void()> job) {
      queued_.push_back(std::move(job));
      return true;
    });
  }

  std::deque<std::function<void()>> queued_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
};

TEST_F(DispatcherTest, AnswersEachRequestOnce) {
  struct Case {
    const char* name;
    const char* command;
    const char* args;
    bool ok;
    const char* json;
  };
  // Each case gives the reply's JSON text; for example "sync value" reads text "a" and count 2 and
  // returns "a2", while a null or absent count falls back to 0 and gives "a0".
  const Case cases[] = {
      {"unknown command", "Echo", R"({})", false, R"("Command Echo not found")"},
      {"sync value", "echo", R"({"text":"a","count":2})", true, R"("a2")"},
      {"optional null", "echo", R"({"text":"a","count":null})", true, R"("a0")"},
      {"extra members ignored", "echo", R"({"text":"a","zzz":[1]})", true, R"("a0")"},
      {"missing required", "echo", R"({"count":1})", false,
       R"("invalid args `text` for command `echo`: command echo missing required key text")"},
      {"arguments not an object", "echo", R"([1,2])", false,
       R"("invalid args `text` for command `echo`: command echo missing required key text")"},
      {"required null", "echo", R"({"text":null})", false,
       R"("invalid args `text` for command `echo`: invalid type: null, expected a string")"},
      {"out of range", "echo", R"({"text":"a","count":4294967296})", false,
       R"("invalid args `count` for command `echo`: invalid value: integer `4294967296`, expected u32")"},
      {"reason is redacted", "echo", R"({"text":"password=hunter2"})", true,
       R"("password=hunter20")"},
      {"ill-typed value quoted redacted", "echo", R"({"text":"a","count":"password=hunter2"})",
       false,
       R"("invalid args `count` for command `echo`: invalid type: string \"password=***\", expected u32")"},
      {"throwing handler", "boom", R"({})", false,
       R"("internal error: the command failed unexpectedly")"},
  };
  for (const auto& c : cases) {
    // A fresh Captured per case, so calls counts only this dispatch.
    Captured got;
    dispatcher_->dispatch(c.command, Json::parse(c.args), capture(got));
    EXPECT_EQ(got.calls, 1) << c.name;
    EXPECT_EQ(got.reply.ok, c.ok) << c.name;
    EXPECT_EQ(got.reply.value(), c.json) << c.name;
  }
  // The table's only Async command is never dispatched here, so nothing may have been posted.
  EXPECT_TRUE(queued_.empty());
}

TEST_F(DispatcherTest, AsyncCommandsReadTheirArgumentsInTheTask) {
  Captured good, bad;
  {
    Json args = Json::parse(R"({"ok":true})");
    // args dies at the end of this block, so the later check on good passes only if the posted
    // task does not depend on it.
    dispatcher_->dispatch("later", args, capture(good));
  }  // the request is gone before the task runs
  dispatcher_->dispatch("later", Json::parse(R"({"ok":1})"), capture(bad));
  // Neither reply arrives before the jobs run; even the ill-typed {"ok":1} is rejected inside the
  // task, not at dispatch.
  EXPECT_EQ(good.calls + bad.calls, 0);
  ASSERT_EQ(queued_.size(), 2u);
  // Runs the jobs in posting order, answering good first and then bad.
  for (auto& job : queued_) job();
  EXPECT_TRUE(good.reply.ok);
  EXPECT_EQ(good.reply.value(), "true");
  EXPECT_FALSE(bad.reply.ok);
  EXPECT_EQ(
      bad.reply.value(),
      R"("invalid args `ok` for command `later`: invalid type: integer `1`, expected a boolean")");
}

}  // namespace
}  // namespace quorvane::commands
