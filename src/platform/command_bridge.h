#pragma once
// The page's way to the back end: one call is a command name and a JSON object of arguments;
// its answer is the JSON text {"ok":true,"value":…} or {"ok":false,"error":…}, the error being
// a JSON string (plain-text failure) or an AppError object.
//
// The five framework operations ("dialog_open", "dialog_save", "dialog_message",
// "opener_open_url", "window_close") go to NativeFacilities; every other name goes to the
// dispatcher, which answers unknown names itself. Paths answered by the save dialog are recorded in
// ChosenSavePaths.
//
// Calls arrive on the main thread; `answer` may be called from any thread (async commands
// answer from their task), exactly once per call. Reading a long message is left to another
// thread once set_threads() was called, so that other calls go on meanwhile; a message beyond
// kMaxCommandBytes is refused before it is read.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "json/answer_buffer.h"
#include "net/unique_fd.h"
#include "platform/chosen_save_paths.h"
#include "platform/native_facilities.h"

namespace quorvane::runtime {
class BlockingPool;
}

namespace quorvane::platform {

// One answer on its way: its JSON text, held in a string or, for a large result, in the memory
// it was written into while its rows arrived (never copied on the way).
class Answer {
 public:
  Answer() = default;
  // NOLINTNEXTLINE(google-explicit-constructor): every command's string reply is an answer
  Answer(std::string text) : text_(std::move(text)) {}
  explicit Answer(std::shared_ptr<json::AnswerBuffer> written) : written_(std::move(written)) {}

  std::string_view text() const { return written_ ? written_->text() : std::string_view(text_); }
  size_t size() const { return text().size(); }
  // The memory the answer lies in; null for a string.
  const std::shared_ptr<json::AnswerBuffer>& written() const { return written_; }
  // The text as a string (copied out of the memory it lies in, when it does).
  std::string take() &&;
  // NOLINTNEXTLINE(google-explicit-constructor): an answer goes where a string reply went
  operator std::string() && { return std::move(*this).take(); }

 private:
  std::string text_;
  std::shared_ptr<json::AnswerBuffer> written_;
};

using AnswerFn = std::function<void(Answer answer)>;
// Runs a job on some thread, later.
using RunFn = std::function<void(std::function<void()> job)>;

// The most a command message (its JSON text; in the test host, a request body) may hold: room
// for a big script, and a bound on what one call makes the process read and hold.
inline constexpr size_t kMaxCommandBytes = size_t{256} << 20;
// Messages at least this long are read off the main thread (once set_threads() was called);
// shorter ones take well under a millisecond and keep their order.
inline constexpr size_t kReadInlineBytes = size_t{64} << 10;

// "The command is larger than 256 MiB, the most one command may send; it was not read."
std::string oversized_command_text();

// {"ok":true,"value":<json>} / {"ok":false,"error":<json>}: a whole reply as it is (no copy),
// another wrapped; a reply whose JSON text does not parse becomes a plain-text internal
// failure instead of a malformed answer.
Answer answer_text(commands::CommandReply reply);
std::string failure_text(std::string_view message);

// Answers at least this long are handed to the window's page through shared memory rather than
// as text: copying them into a string of the page's engine and through WebKit's messaging cost
// seconds per hundred megabytes and held the answer twice.
inline constexpr size_t kSharedAnswerBytes = size_t{1} << 20;

// A new anonymous shared-memory file holding `text`, which is emptied and freed once it is
// written, so that the answer is held once; or why there is none (`text` then stays as it was).
std::expected<net::UniqueFd, std::string> answer_in_shared_memory(std::string& text);

// The JSON value of a message or of a call's arguments, or the plain text saying what is wrong
// with it: not UTF-8, not JSON, or nested deeper than any command needs (copying or writing
// such a value would exhaust the stack). Linear in the text's size.
std::expected<Json, std::string> parse_call_json(std::string_view text);

class CommandBridge {
 public:
  // All three must outlive the bridge; the dispatcher may be set later (before the first call).
  CommandBridge(NativeFacilities& facilities, ChosenSavePaths& save_paths,
                commands::Dispatcher* dispatcher = nullptr);
  // Waits for the messages being read.
  ~CommandBridge();

  void set_dispatcher(commands::Dispatcher* dispatcher) { dispatcher_ = dispatcher; }

  // From now on a message of kReadInlineBytes or more is read by a job given to `off_main`
  // (nullptr: a small pool of the bridge's own), and its call made by a job given to `to_main`,
  // which must run it on the thread that calls handle_message. The bridge must outlive the
  // jobs it hands to `to_main`. Call before the first message.
  void set_threads(RunFn to_main, RunFn off_main = nullptr);

  // One call by name; `args` that is not an object is read as an empty object. `args` is
  // handed on to the command without a copy.
  void call(std::string_view name, Json args, AnswerFn answer);

  // One message of the page: the JSON text of {"name": text, "args": object}. A message that is
  // not such an object, or longer than kMaxCommandBytes, is answered with a plain-text failure.
  // A long message is answered after calls that came later when it takes longer to read.
  void handle_message(std::string message_json, AnswerFn answer);

 private:
  struct Message {
    std::string name;
    Json args;
  };
  static std::expected<Message, std::string> read_message(std::string_view message_json);
  void call_message(std::expected<Message, std::string> message, AnswerFn answer);

  NativeFacilities& facilities_;
  ChosenSavePaths& save_paths_;
  commands::Dispatcher* dispatcher_;
  RunFn to_main_;
  RunFn off_main_;
  std::unique_ptr<runtime::BlockingPool> pool_;  // reads long messages unless off_main_ is given
};

}  // namespace quorvane::platform
