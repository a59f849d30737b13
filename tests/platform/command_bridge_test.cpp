/*
 * Drives CommandBridge with a scripted Dispatcher and fake native facilities to pin down the JSON
 * answer shapes the page receives. Fixture wires one bridge to both fakes and a ChosenSavePaths.
 * Its message and call helpers parse the captured string right after the bridge returns, so they
 * fit only calls answered before that. The tests cover malformed, non-UTF-8 and deeply nested
 * messages, and dialogs and URL opening handled without the dispatcher. They also cover recording
 * of save-dialog paths, long messages read by a separate job while short ones pass, and a long
 * answer handed over through shared memory.
 */
#include "platform/command_bridge.h"

#include "commands/command_table.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace quorvane::platform {
namespace {

using commands::CommandReply;

// Answers by name: "echo" inline with its args, "later" from another thread, "fails_text" and
// "fails_app" with the two failure forms, "broken" with text that is not JSON, "whole" and
// "whole_failure" with whole answers of the command table's writers.
class FakeDispatcher final : public commands::Dispatcher {
 public:
  // Records each name before answering, so tests can tell which calls reached the dispatcher.
  // Every branch calls reply exactly once.
  void dispatch(std::string_view name, Json args, commands::ReplyFn reply) override {
    calls.emplace_back(name);
    if (name == "echo") return reply({true, args.dump()});
    if (name == "later") {
      // The reply runs on another thread, but join waits for it, so the answer still arrives
      // before dispatch returns.
      std::thread([reply] { reply({true, "42"}); }).join();
      return;
    }
    if (name == "fails_app")
      return reply({false, R"({"code":"not_found","message":"Connection not found","hint":null})"});
    if (name == "broken") return reply({true, "{not json"});
    if (name == "whole") return reply(commands::reply_strings({"a", "b"}));
    if (name == "whole_failure") return reply(commands::reply_rejected("no such thing"));
    // Any other name, including "nope", fails with a JSON string, unlike fails_app's object.
    reply({false, Json("Command " + std::string(name) + " not found").dump()});
  }
  std::vector<std::string> calls;
};

class FakeFacilities final : public NativeFacilities {
 public:
  // Keeps the options it was given so a test can check what the bridge passed through.
  void open_dialog(const Json& options, Done done) override {
    last_options = options;
    done(open_answer);
  }
  void save_dialog(const Json&, Done done) override { done(save_answer); }
  void message_dialog(const std::string& text, Done done) override {
    shown = text;
    done(nullptr);
  }
  void open_url(const std::string& url, Done done) override {
    opened = url;
    done(true);
  }
  void close_window(Done done) override {
    ++closes;
    done(true);
  }
  // The answers the dialogs give; tests set one to null to act as a cancel, or to a path that is
  // not UTF-8.
  Json last_options, open_answer = "/tmp/picked.db", save_answer = "/tmp/out/result.csv";
  std::string shown, opened;
  int closes = 0;
};

struct Fixture {
  FakeDispatcher dispatcher;
  FakeFacilities facilities;
  ChosenSavePaths paths;
  // Declared after the members it takes, and members are built in declaration order, so they exist
  // before the bridge is constructed.
  CommandBridge bridge{facilities, paths, &dispatcher};

  Json message(std::string_view text) {
    std::string out;
    bridge.handle_message(std::string(text), [&](std::string a) { out = std::move(a); });
    return Json::parse(out);
  }
  Json call(std::string_view name, Json args = Json::object()) {
    std::string out;
    bridge.call(name, args, [&](std::string a) { out = std::move(a); });
    return Json::parse(out);
  }
};

// Answers are compared as parsed JSON, so key order and spacing do not matter. A failing dispatch
// reply is wrapped under "error" as it is, whether a string or an object. A reply that cannot be
// parsed, a message that is not an object with a string name, and a message that is not JSON or
// not UTF-8 each get a fixed error text.
TEST(CommandBridge, AnswerShapes) {
  Fixture f;
  struct Case {
    const char* name;
    const char* message;
    const char* answer;
  } cases[] = {
      {"value", R"({"name":"echo","args":{"a":1}})", R"({"ok":true,"value":{"a":1}})"},
      {"args missing reads as empty", R"({"name":"echo"})", R"({"ok":true,"value":{}})"},
      {"args not an object reads as empty", R"({"name":"echo","args":[1]})",
       R"({"ok":true,"value":{}})"},
      {"answer from another thread", R"({"name":"later","args":{}})", R"({"ok":true,"value":42})"},
      {"plain-text failure", R"({"name":"nope","args":{}})",
       R"({"ok":false,"error":"Command nope not found"})"},
      {"AppError failure", R"({"name":"fails_app","args":{}})",
       R"({"ok":false,"error":{"code":"not_found","message":"Connection not found","hint":null}})"},
      {"whole answer", R"({"name":"whole"})", R"({"ok":true,"value":["a","b"]})"},
      {"whole failure", R"({"name":"whole_failure"})", R"({"ok":false,"error":"no such thing"})"},
      {"reply that is not JSON", R"({"name":"broken","args":{}})",
       R"({"ok":false,"error":"The command's answer could not be read."})"},
      {"message not an object", R"([1,2])",
       R"({"ok":false,"error":"A command message must be an object with a name."})"},
      {"message not JSON", R"({"name":)",
       R"({"ok":false,"error":"The arguments are not valid JSON (at byte 9)."})"},
      {"message not UTF-8", "{\"name\":\"a\xff\"}",
       R"({"ok":false,"error":"The arguments are not valid UTF-8."})"},
      {"name not a text", R"({"name":5})",
       R"({"ok":false,"error":"A command message must be an object with a name."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.message(c.message), Json::parse(c.answer)) << c.name;
}

// Dialog, message, URL and window calls are answered by the facilities. The dispatcher's call list
// still being empty at the end shows none of them went through it.
TEST(CommandBridge, DialogsAndOpenerStayOutOfTheDispatcher) {
  Fixture f;
  EXPECT_EQ(f.call("dialog_open", {{"options", {{"multiple", false}}}}),
            Json::parse(R"({"ok":true,"value":"/tmp/picked.db"})"));
  EXPECT_EQ(f.facilities.last_options, Json::parse(R"({"multiple":false})"));
  EXPECT_EQ(f.call("dialog_message", {{"message", "hello"}})["ok"], true);
  EXPECT_EQ(f.facilities.shown, "hello");
  // Only http, https, mailto and tel in any letter case, with something after the scheme, reach
  // open_url. For the refused ones ok is false and nothing is opened.
  struct UrlCase {
    const char* url;
    bool opened;
  } urls[] = {
      {"https://example.org/x", true},
      {"http://127.0.0.1:8080/", true},
      {"HTTPS://example.org/", true},
      {"mailto:dba@example.org?subject=x", true},
      {"tel:+49301234567", true},
      {"MAILTO:a@b", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"mailto:", false},
      {"tel:", false},
      {"data:text/html,x", false},
      {"", false},
  };
  for (const auto& c : urls) {
    // Cleared each round so a refused URL cannot pass by the previous case's value.
    f.facilities.opened.clear();
    Json answer = f.call("opener_open_url", {{"url", c.url}});
    EXPECT_EQ(answer["ok"], c.opened) << c.url;
    EXPECT_EQ(f.facilities.opened, c.opened ? c.url : "") << c.url;
  }
  EXPECT_EQ(f.call("window_close")["value"], true);
  EXPECT_EQ(f.facilities.closes, 1);
  EXPECT_TRUE(f.dispatcher.calls.empty());
}

// Only a path the save dialog returned is recorded, and contains matches it under another spelling
// too, as "../out" shows.
TEST(CommandBridge, SaveDialogRecordsOnlyChosenPaths) {
  Fixture f;
  EXPECT_FALSE(f.paths.contains("/tmp/out/result.csv"));
  EXPECT_EQ(f.call("dialog_save")["value"], "/tmp/out/result.csv");
  EXPECT_TRUE(f.paths.contains("/tmp/out/result.csv"));
  EXPECT_TRUE(f.paths.contains("/tmp/out/../out/result.csv"));
  EXPECT_FALSE(f.paths.contains("/tmp/out/other.csv"));
  // A cancelled dialog's null is passed on as a null value.
  f.facilities.save_answer = nullptr;  // cancelled
  EXPECT_EQ(f.call("dialog_save")["value"], nullptr);
}

// File names are bytes: one that is not UTF-8 must still give the page a readable answer.
TEST(CommandBridge, DialogPathThatIsNotUtf8IsAnswered) {
  Fixture f;
  f.facilities.open_answer = "/tmp/caf\xe9.db";
  EXPECT_EQ(f.call("dialog_open")["ok"], true);
  f.facilities.save_answer = "/tmp/r\xe9sult.csv";
  EXPECT_EQ(f.call("dialog_save")["ok"], true);
}

// Nesting without bound would exhaust the stack wherever the arguments are copied or written.
TEST(CommandBridge, DeeplyNestedMessageIsRefused) {
  Fixture f;
  // 200000 levels, each opening with {"a":, far past the 256-level bound, then one brace per level
  // plus one for the message itself.
  const int depth = 200000;
  std::string text = R"({"name":"echo","args":)";
  for (int i = 0; i < depth; ++i) text += R"({"a":)";
  text += "1";
  text.append(depth, '}');
  text += '}';
  EXPECT_EQ(f.message(text)["ok"], false);
  // Refused before dispatch, so echo is never called, and asking again gives the same error text.
  EXPECT_TRUE(f.dispatcher.calls.empty());
  EXPECT_EQ(f.message(text)["error"], "The arguments nest deeper than 256 levels.");
  // Ordinary mixed nesting of objects and arrays still round-trips through parse_call_json.
  EXPECT_EQ(parse_call_json(R"({"a":{"b":[1,{"c":2}]}})"),
            Json::parse(R"({"a":{"b":[1,{"c":2}]}})"));
}

// A long message is read by a job of its own: calls that come while it is being read are
// answered at once, and the long one is answered once its job has run and come back. A message
// beyond the bound is refused before anything of it is read.
TEST(CommandBridge, ALongMessageHoldsUpNoOtherCall) {
  Fixture f;
  std::vector<std::function<void()>> reading, on_main;
  // Jobs the bridge hands to either runner are only queued here, so the test decides when the
  // reading job and the main-thread job run.
  f.bridge.set_threads([&](std::function<void()> job) { on_main.push_back(std::move(job)); },
                       [&](std::function<void()> job) { reading.push_back(std::move(job)); });
  struct Case {
    const char* name;
    std::string message;
    std::string answer;  // the JSON text of the answer, or its beginning when it ends in '*'
  };
  // One byte past kReadInlineBytes, so every message below is long enough to be read by a job.
  const std::string script(kReadInlineBytes + 1, 's');
  const std::vector<Case> cases = {
      {"a long script", R"({"name":"echo","args":{"sql":")" + script + R"("}})",
       R"({"ok":true,"value":{"sql":")" + script + R"("}})"},
      {"long and broken", R"({"name":"echo","args":{"sql":")" + script + R"("})",
       R"({"ok":false,"error":"The arguments are not valid JSON (at byte *)"},
      {"long without a name", R"({"args":{"sql":")" + script + R"("}})",
       R"({"ok":false,"error":"A command message must be an object with a name."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reading.clear();
    on_main.clear();
    f.dispatcher.calls.clear();
    std::string long_answer, short_answer;
    f.bridge.handle_message(c.message, [&](std::string a) { long_answer = std::move(a); });
    // A long message is not read inline: exactly one reading job is queued and nothing has been
    // answered yet.
    ASSERT_EQ(reading.size(), 1u);
    // Still being read: a short call goes through at once, in the order it came.
    f.bridge.handle_message(R"({"name":"echo","args":{"n":1}})",
                            [&](std::string a) { short_answer = std::move(a); });
    EXPECT_EQ(short_answer, R"({"ok":true,"value":{"n":1}})");
    EXPECT_EQ(long_answer, "");
    EXPECT_EQ(f.dispatcher.calls, std::vector<std::string>{"echo"});
    // Running the read job leaves the dispatcher count at one, the earlier short echo; the long
    // call is made only by the main-thread job.
    reading.front()();
    // The call itself is made on the main thread, never on the reading one.
    EXPECT_EQ(f.dispatcher.calls.size(), 1u);
    for (auto& job : on_main) job();
    // The broken case's byte offset depends on the script length, so only the text before '*' is
    // compared.
    if (c.answer.ends_with('*')) {
      EXPECT_TRUE(long_answer.starts_with(c.answer.substr(0, c.answer.size() - 1))) << long_answer;
    } else {
      EXPECT_EQ(long_answer, c.answer);
    }
  }

  reading.clear();
  std::string refused;
  // kMaxCommandBytes + 1 spaces are refused by size alone, before any read job is queued.
  f.bridge.handle_message(std::string(kMaxCommandBytes + 1, ' '),
                          [&](std::string a) { refused = std::move(a); });
  EXPECT_TRUE(reading.empty());
  EXPECT_EQ(Json::parse(refused), Json::parse(R"({"ok":false,"error":"The command is larger than )"
                                              R"(256 MiB, the most one command may send; it )"
                                              R"(was not read."})"));
}

// Without threads set (the bridge's own pool), a long message is still answered.
TEST(CommandBridge, ALongMessageIsAnsweredByTheBridgesOwnReader) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> on_main;
  f.bridge.set_threads([&](std::function<void()> job) {
    std::lock_guard lock(mu);
    on_main.push_back(std::move(job));
    cv.notify_all();
  });
  std::string answer;
  // Twice the inline bound, so the message must go the reading path.
  const std::string script(kReadInlineBytes * 2, 'q');
  f.bridge.handle_message(R"({"name":"echo","args":{"sql":")" + script + R"("}})",
                          [&](std::string a) { answer = std::move(a); });
  std::unique_lock lock(mu);
  // The wait has a deadline, so a lost job fails the test instead of hanging it.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !on_main.empty(); }));
  auto job = std::move(on_main.front());
  // The job runs outside the lock, so mu is not held while the answer is made.
  lock.unlock();
  job();
  EXPECT_EQ(answer, R"({"ok":true,"value":{"sql":")" + script + R"("}})");
}

// answer_in_shared_memory takes the text. Afterwards the string is empty with its buffer released,
// and the descriptor reads back the same 3 MiB ending in "tail!". Asking for one byte more than
// that shows the memory holds nothing extra.
TEST(CommandBridge, ALongAnswerIsHeldOnceInSharedMemory) {
  std::string text(3 << 20, 'x');
  text.replace(text.size() - 5, 5, "tail!");
  const std::string expected = text;
  auto fd = answer_in_shared_memory(text);
  ASSERT_TRUE(fd) << fd.error();
  EXPECT_TRUE(text.empty());
  EXPECT_LT(text.capacity(), 64u) << "the answer's own copy is freed";
  std::string back(expected.size() + 1, '\0');
  ASSERT_EQ(pread(fd->get(), back.data(), back.size(), 0), static_cast<ssize_t>(expected.size()));
  back.resize(expected.size());
  EXPECT_EQ(back, expected);
}

// A bridge built without a dispatcher must still answer, with ok false.
TEST(CommandBridge, NoDispatcherYetIsAClearFailure) {
  FakeFacilities facilities;
  ChosenSavePaths paths;
  CommandBridge bridge(facilities, paths);
  std::string out;
  bridge.call("app_version", Json::object(), [&](std::string a) { out = std::move(a); });
  EXPECT_EQ(Json::parse(out)["ok"], false);
}

}  // namespace
}  // namespace quorvane::platform
