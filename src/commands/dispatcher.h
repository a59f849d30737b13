#pragma once
// The command table's entry point, shared by the window's bridge and the test host.
//
// dispatch() is called on the main thread, one request at a time. Synchronous commands answer
// before dispatch() returns; asynchronous ones start a detached task on the runtime and answer
// from that task's thread when they finish, so replies arrive in completion order. `reply` is
// called exactly once, from any thread; the caller marshals it to wherever it must go. `args`
// is taken over (an async task keeps it without a copy: it can hold a script of many MiB).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "json/answer_buffer.h"
#include "json/json.h"

namespace quorvane::commands {

struct CommandReply {
  // true: the answer is the command's value.
  // false: the answer is the error: a JSON string for a failure before the command ran
  // (unknown command, bad arguments), an AppError object {code, message, hint} otherwise.
  bool ok = false;
  // The value or error as JSON text; when `whole`, the whole answer instead,
  // {"ok":true,"value":…} or {"ok":false,"error":…}, as the command layer's writer wrote it
  // (so that a large result is written once, into the text that is delivered).
  std::string json;
  bool whole = false;
  // A whole answer written around a result's rows where they were written as they arrived:
  // the answer is its text() (and `json` is empty).
  std::shared_ptr<json::AnswerBuffer> written;

  // The whole answer's text, when `whole`.
  std::string_view whole_text() const { return written ? written->text() : std::string_view(json); }
  // The value or error as JSON text, in both forms.
  std::string_view value() const;
};

using ReplyFn = std::function<void(CommandReply)>;

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual void dispatch(std::string_view name, Json args, ReplyFn reply) = 0;
};

}  // namespace quorvane::commands
