#pragma once
// The Dispatcher over a CommandTable: sync commands run on the calling thread, async commands
// as detached tasks posted to `post_task`, which answer from the task's thread.
//
// Thread-safe once built (the table is only read); the table and the task poster must outlive
// every task the dispatcher started.

#include <functional>
#include <memory>

#include "commands/command_table.h"
#include "commands/dispatcher.h"

namespace quorvane::commands {

// Runs a job later on another thread; answers false when the job was refused (shutting down).
using PostTask = std::function<bool(std::function<void()>)>;

class CommandDispatcher final : public Dispatcher {
 public:
  CommandDispatcher(std::shared_ptr<const CommandTable> table, PostTask post_task);

  void dispatch(std::string_view name, Json args, ReplyFn reply) override;

 private:
  std::shared_ptr<const CommandTable> table_;
  PostTask post_task_;
};

// Runs one handler and never lets an exception escape: one that does is answered as a
// plain-text internal error (its text is not shown: it could quote an argument).
CommandReply run_handler(const Handler& handler, const Json& args);

}  // namespace quorvane::commands
