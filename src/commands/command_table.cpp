/*
 * Table lookup, argument reading and the fixed-value answers. ArgReader scans the argument object
 * for one key, refuses a key given twice, and passes every rejection text through
 * bounded_error_text. finish_reply hands a reply to the splice buffer its writer left behind.
 */
#include "commands/command_table.h"

#include <fmt/format.h>

namespace quorvane::commands {

void CommandTable::add(std::string name, RunMode mode, Handler handler) {
  // A second add under the same name overwrites the first entry.
  entries_.insert_or_assign(std::move(name), CommandEntry{mode, std::move(handler)});
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  // The transparent Hash and std::equal_to<> let a string_view be looked up without building a
  // std::string.
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::string unknown_command_text(std::string_view name) {
  return bounded_error_text(fmt::format("Command {} not found", name));
}

namespace {
const Json& empty_object() {
  // The empty object is static, so the args_ pointer to it stays valid after the constructor
  // returns.
  static const Json kEmpty = Json::object();
  return kEmpty;
}
}  // namespace

ArgReader::ArgReader(std::string_view command, const Json& args)
    : command_(command), args_(args.is_object() ? &args : &empty_object()) {}

json::ReadResult<const Json*> ArgReader::member(std::string_view key) const {
  const Json* found = nullptr;
  // Every member is visited, not just the first match, so a second member with the same key is
  // found and refused.
  for (auto it = args_->begin(); it != args_->end(); ++it) {
    if (it.key() != key) continue;
    if (found) return std::unexpected(invalid(key, json::duplicate_field(key)));
    found = &it.value();
  }
  return found;
}

bool ArgReader::is_secret_key(std::string_view key) {
  return key == "secret" || key == "sshSecret" || key == "apiKey";
}

std::string ArgReader::missing(std::string_view key) const {
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

std::string ArgReader::invalid(std::string_view key, std::string_view reason) const {
  return bounded_error_text(
      fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

json::ReadResult<std::vector<std::string>> read_string_list(const Json& v) {
  // A non-array is refused, and the first non-string item ends the read with no partial list.
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto s = json::read_string(item);
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

void finish_reply(CommandReply& reply, json::JsonOut& out) {
  auto splice = out.take_splice();
  // Without a splice the reply keeps its own text.
  if (!splice) return;
  const std::string_view text = reply.json;
  // The buffer frames the envelope around its content: the text before offset `at` and the text
  // from `at` on.
  splice->buffer->frame(text.substr(0, splice->at), text.substr(splice->at));
  reply.written = std::move(splice->buffer);
  // Swapping with an empty string frees the old text's memory, which clear() would keep.
  std::string().swap(reply.json);
}

CommandReply reply_null() {
  return reply_written(true, [](json::JsonOut& out) { out.null(); });
}

CommandReply reply_bool(bool b) {
  return reply_written(true, [b](json::JsonOut& out) { out.boolean(b); });
}

CommandReply reply_string(std::string_view s) {
  return reply_written(true, [s](json::JsonOut& out) { out.string(s); });
}

CommandReply reply_strings(const std::vector<std::string>& list) {
  return reply_written(true, [&](json::JsonOut& out) {
    out.begin_array();
    for (const auto& s : list) out.string(s);
    out.end_array();
  });
}

}  // namespace quorvane::commands
