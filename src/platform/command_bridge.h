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
// answer from their task), exactly once per call.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "platform/chosen_save_paths.h"
#include "platform/native_facilities.h"

namespace quorvane::platform {

using AnswerFn = std::function<void(std::string answer_json)>;

// {"ok":true,"value":<json>} / {"ok":false,"error":<json>}: a whole reply as it is (no copy),
// another wrapped; a reply whose JSON text does not parse becomes a plain-text internal
// failure instead of a malformed answer.
std::string answer_text(commands::CommandReply reply);
std::string failure_text(std::string_view message);

// The JSON value of a message or of a call's arguments, or the plain text saying what is wrong
// with it: not UTF-8, not JSON, or nested deeper than any command needs (copying or writing
// such a value would exhaust the stack). Linear in the text's size.
std::expected<Json, std::string> parse_call_json(std::string_view text);

class CommandBridge {
 public:
  // All three must outlive the bridge; the dispatcher may be set later (before the first call).
  CommandBridge(NativeFacilities& facilities, ChosenSavePaths& save_paths,
                commands::Dispatcher* dispatcher = nullptr);

  void set_dispatcher(commands::Dispatcher* dispatcher) { dispatcher_ = dispatcher; }

  // One call by name; `args` that is not an object is read as an empty object.
  void call(std::string_view name, const Json& args, AnswerFn answer);

  // One message of the page: the JSON text of {"name": text, "args": object}. A message that is
  // not such an object is answered with a plain-text failure.
  void handle_message(std::string_view message_json, AnswerFn answer);

 private:
  NativeFacilities& facilities_;
  ChosenSavePaths& save_paths_;
  commands::Dispatcher* dispatcher_;
};

}  // namespace quorvane::platform
