/*
 * Routes each request to its table entry and answers it once. An unknown name gets a plain-text
 * rejection, a sync handler runs on the calling thread, and an async one is posted as a task that
 * answers from its own thread. If the post is refused, the request is answered here with a
 * shutdown rejection.
 */
#include "commands/command_dispatcher.h"

#include <exception>

#include "core/log.h"

namespace quorvane::commands {

std::string_view CommandReply::value() const {
  if (!whole) return json;
  // sizeof counts the literal's terminating null, hence the -1. Example: {"ok":true,"value":null}
  // is 24 characters with a 19-character prefix, so substr(19, 24 - 19 - 1) gives "null" without
  // the closing brace.
  constexpr size_t kOkPrefix = sizeof R"({"ok":true,"value":)" - 1;
  constexpr size_t kErrorPrefix = sizeof R"({"ok":false,"error":)" - 1;
  const size_t prefix = ok ? kOkPrefix : kErrorPrefix;
  const std::string_view text = whole_text();
  return text.substr(prefix, text.size() - prefix - 1);
}

CommandDispatcher::CommandDispatcher(std::shared_ptr<const CommandTable> table, PostTask post_task)
    : table_(std::move(table)), post_task_(std::move(post_task)) {}

CommandReply run_handler(const Handler& handler, const Json& args) {
  try {
    return handler(args);
  } catch (const std::exception&) {
    log::get("commands")->error("a command handler failed unexpectedly");
  } catch (...) {
    log::get("commands")->error("a command handler failed unexpectedly");
  }
  return reply_rejected("internal error: the command failed unexpectedly");
}

void CommandDispatcher::dispatch(std::string_view name, Json args, ReplyFn reply) {
  const CommandEntry* entry = table_->find(name);
  if (!entry) {
    reply(reply_rejected(unknown_command_text(name)));
    return;
  }
  if (entry->mode == RunMode::Sync) {
    reply(run_handler(entry->handler, args));
    return;
  }
  // The task owns everything it reads: the request is gone once dispatch returns.
  auto shared_reply = std::make_shared<ReplyFn>(std::move(reply));
  // The task copies table_ so the table outlives it: `entry` points into that table.
  bool posted = post_task_([table = table_, entry, args = std::move(args), shared_reply] {
    (*shared_reply)(run_handler(entry->handler, args));
  });
  // A refused job never runs, so its reply would otherwise never be called.
  if (!posted) (*shared_reply)(reply_rejected("internal error: the application is shutting down"));
}

}  // namespace quorvane::commands
