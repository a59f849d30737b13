#pragma once
// The command table: each command's name, whether it runs inline or as a task, and its
// handler; plus the reading of command arguments and the three forms of an answer.
//
// A handler reads its arguments from the request's JSON object with an ArgReader, runs the
// command's body and answers a CommandReply. It never throws; the dispatcher still turns an
// escaped exception into a plain-text answer so that every request is answered once.
//
// The table is filled once at start-up and only read afterwards: find() may be called from
// any thread.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "commands/dispatcher.h"
#include "core/app_error.h"
#include "json/json.h"
#include "json/json_out.h"
#include "json/json_read.h"

namespace quorvane::commands {

enum class RunMode { Sync, Async };

using Handler = std::function<CommandReply(const Json& args)>;

struct CommandEntry {
  RunMode mode = RunMode::Sync;
  Handler handler;
};

class CommandTable {
 public:
  // Names are matched exactly; adding a name twice replaces the earlier entry.
  void add(std::string name, RunMode mode, Handler handler);
  // nullptr when no command has exactly this name.
  const CommandEntry* find(std::string_view name) const;
  size_t size() const { return entries_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, CommandEntry, Hash, std::equal_to<>> entries_;
};

// "Command {} not found", the name cut as every error text is (bounded_error_text).
std::string unknown_command_text(std::string_view name);

// Reads the arguments of one request. A request whose arguments are not a JSON object is read
// as an empty one (every argument is then missing). Rejection texts are
// "invalid args `{key}` for command `{command}`: {reason}", passed through bounded_error_text
// because a reader's reason may quote the argument's value; the reasons of secret arguments
// quote none. An argument given twice is refused with
// "duplicate field `{key}`".
class ArgReader {
 public:
  ArgReader(std::string_view command, const Json& args);

  // A required argument: missing gives the "missing required key" reason; anything present
  // (null included) must be accepted by `reader`.
  template <class F>
  auto required(std::string_view key, F reader) const
      -> decltype(reader(std::declval<const Json&>())) {
    auto v = member(key);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(missing(key));
    auto r = read(key, **v, reader);
    if (!r) return std::unexpected(invalid(key, r.error()));
    return r;
  }

  // An optional argument: missing and null are both absent.
  template <class F>
  auto optional(std::string_view key, F reader) const -> json::ReadResult<
      std::optional<typename decltype(reader(std::declval<const Json&>()))::value_type>> {
    using T = typename decltype(reader(std::declval<const Json&>()))::value_type;
    auto v = member(key);
    if (!v) return std::unexpected(v.error());
    if (!*v || (*v)->is_null()) return std::optional<T>{};
    auto r = read(key, **v, reader);
    if (!r) return std::unexpected(invalid(key, r.error()));
    return std::optional<T>{std::move(*r)};
  }

  std::string missing(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view reason) const;

  // Whether the argument holds a secret: its reader's reasons then never quote a value.
  static bool is_secret_key(std::string_view key);

 private:
  template <class F>
  static auto read(std::string_view key, const Json& v, F& reader) {
    if (!is_secret_key(key)) return reader(v);
    json::ValuesHidden hidden;
    return reader(v);
  }
  // The member named `key` (nullptr when missing), or the rejection of a key given twice.
  json::ReadResult<const Json*> member(std::string_view key) const;
  std::string command_;
  const Json* args_;
};

// A list of texts (a JSON array of strings).
json::ReadResult<std::vector<std::string>> read_string_list(const Json& v);

// A whole answer: `write(out)` writes the value (ok) or the error into the envelope.
template <class F>
CommandReply reply_written(bool ok, F write) {
  CommandReply r{ok, {}, true};
  json::JsonOut out(r.json);
  out.begin_object();
  out.key("ok");
  out.boolean(ok);
  out.key(ok ? "value" : "error");
  write(out);
  out.end_object();
  return r;
}

// The three forms of an answer.
inline CommandReply reply_rejected(std::string_view text) {
  return reply_written(false, [&](json::JsonOut& out) { out.string(text); });
}

inline CommandReply reply_error(const AppError& e) {
  return reply_written(false, [&](json::JsonOut& out) { write_json(out, e); });
}

template <class T>
CommandReply reply_value(const T& value) {
  return reply_written(true, [&](json::JsonOut& out) { write_json(out, value); });
}

// A JSON array of the items, each written by its type's writer.
template <class T>
CommandReply reply_list(const std::vector<T>& items) {
  return reply_written(true, [&](json::JsonOut& out) {
    out.begin_array();
    for (const auto& item : items) write_json(out, item);
    out.end_array();
  });
}

CommandReply reply_null();
CommandReply reply_bool(bool b);
CommandReply reply_string(std::string_view s);
CommandReply reply_strings(const std::vector<std::string>& list);

template <class T>
CommandReply reply_result(const std::expected<T, AppError>& r) {
  if (!r) return reply_error(r.error());
  return reply_value(*r);
}

inline CommandReply reply_result(const std::expected<void, AppError>& r) {
  if (!r) return reply_error(r.error());
  return reply_null();
}

}  // namespace quorvane::commands

// Reads one argument into `var`, or answers the plain-text rejection from the handler.
// `var` names the variable it declares, which no parentheses can enclose.
// NOLINTBEGIN(bugprone-macro-parentheses): `var` is a name being declared
#define QV_ARG(var, expr)                                                             \
  auto var##_read_ = (expr);                                                          \
  if (!var##_read_) return ::quorvane::commands::reply_rejected(var##_read_.error()); \
  auto var = std::move(*var##_read_)
// NOLINTEND(bugprone-macro-parentheses)
