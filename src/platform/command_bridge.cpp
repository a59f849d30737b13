/*
 * Turns page messages into calls. handle_message refuses oversized text, parses short messages
 * inline and long ones on the off-main runner before returning to the main runner. call routes
 * five names to NativeFacilities and the rest to the dispatcher. Replies are wrapped in an
 * ok/value or ok/error envelope, non-whole command text being checked first;
 * answer_in_shared_memory moves a large answer into a memfd.
 */
#include "platform/command_bridge.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "json/json_parse.h"
#include "runtime/thread_pool.h"
#include "text/ascii.h"
#include "text/unicode_text.h"

namespace quorvane::platform {

namespace {

// Splices json_text unchanged, so it must already be valid JSON: wrap(true, "1") gives
// {"ok":true,"value":1}.
std::string wrap(bool ok, const std::string& json_text) {
  std::string out = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  out += json_text;
  out += '}';
  return out;
}

// Dialogs answer file names, which are bytes: one that is not UTF-8 is written with
// replacement characters instead of throwing out of a GTK callback.
std::string value_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::expected<Json, std::string> parse_call_json(std::string_view text) {
  auto parsed = json::parse_json_text(text);
  if (!parsed) return std::unexpected(json::arguments_failure_text(parsed.error()));
  return std::move(*parsed);
}

std::expected<net::UniqueFd, std::string> answer_in_shared_memory(std::string& text) {
  net::UniqueFd fd(memfd_create("quorvane-answer", MFD_CLOEXEC));
  if (!fd) return std::unexpected(std::string("memfd_create: ") + std::strerror(errno));
  // Written, not mapped: the pages are the file's, never counted twice in this process.
  size_t done = 0;
  // Loops because write may take fewer bytes than asked; EINTR retries, and a zero or negative
  // count ends with the errno text while text stays as it was.
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string("write: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  // Swapping with an empty string releases the capacity, which clear() would keep.
  std::string().swap(text);
  return fd;
}

std::string oversized_command_text() {
  return "The command is larger than 256 MiB, the most one command may send; it was not read.";
}

std::string failure_text(std::string_view message) {
  return wrap(false, Json(message).dump());
}

std::string Answer::take() && {
  // Text in a written buffer is copied out; a plain string is moved.
  if (written_) return std::string(written_->text());
  return std::move(text_);
}

Answer answer_text(commands::CommandReply reply) {
  // A whole answer was written by the JSON writer, valid by construction: handed on as it is.
  if (reply.written) return Answer(std::move(reply.written));
  // A whole reply is already the complete envelope and is returned unwrapped and unchecked.
  if (reply.whole) return std::move(reply.json);
  // Other text is spliced in as it stands; check it so that a faulty reply can never hand the
  // page a malformed answer.
  if (reply.json.empty() || !Json::accept(reply.json)) {
    log::get("platform.bridge")->error("a command answered text that is not JSON");
    return failure_text("The command's answer could not be read.");
  }
  return wrap(reply.ok, reply.json);
}

bool is_openable_url(std::string_view url) {
  auto starts = [&](std::string_view p) {
    return url.size() > p.size() && text::equals_ascii_lower(url.substr(0, p.size()), p);
  };
  return starts("http://") || starts("https://") || starts("mailto:") || starts("tel:");
}

CommandBridge::CommandBridge(NativeFacilities& facilities, ChosenSavePaths& save_paths,
                             commands::Dispatcher* dispatcher)
    : facilities_(facilities), save_paths_(save_paths), dispatcher_(dispatcher) {}

CommandBridge::~CommandBridge() = default;

void CommandBridge::set_threads(RunFn to_main, RunFn off_main) {
  to_main_ = std::move(to_main);
  off_main_ = std::move(off_main);
  if (!off_main_) {
    // With no off_main runner given, read jobs go to a pool the bridge owns and destroys with
    // itself.
    pool_ = std::make_unique<runtime::BlockingPool>(std::chrono::seconds(5), 2);
    off_main_ = [pool = pool_.get()](std::function<void()> job) { pool->post(std::move(job)); };
  }
}

void CommandBridge::call(std::string_view name, Json raw_args, AnswerFn answer) {
  // Non-object arguments become an empty object, so the lookups below never meet an array or
  // scalar.
  Json args = raw_args.is_object() ? std::move(raw_args) : Json::object();
  auto done = [answer](const Json& result) { answer(wrap(true, value_text(result))); };
  auto options = [&]() -> Json {
    auto it = args.find("options");
    return it != args.end() && it->is_object() ? *it : Json::object();
  };

  if (name == "dialog_open") return facilities_.open_dialog(options(), done);
  if (name == "dialog_save") {
    return facilities_.save_dialog(options(), [this, answer](const Json& result) {
      // A string result is recorded before the page is answered, so an export issued after the
      // answer finds the path.
      if (result.is_string()) save_paths_.record(result.get<std::string>());
      answer(wrap(true, value_text(result)));
    });
  }
  if (name == "dialog_message") {
    auto it = args.find("message");
    std::string text = it != args.end() && it->is_string() ? it->get<std::string>() : "";
    return facilities_.message_dialog(text, done);
  }
  if (name == "opener_open_url") {
    auto it = args.find("url");
    // A missing, non-string or refused url never reaches the platform opener.
    if (it == args.end() || !it->is_string() || !is_openable_url(it->get_ref<const std::string&>()))
      return answer(failure_text("Only http, https, mailto and tel addresses can be opened."));
    return facilities_.open_url(it->get<std::string>(), done);
  }
  if (name == "window_close") return facilities_.close_window(done);
  // Until set_dispatcher is called, every non-framework name fails with plain text.
  if (!dispatcher_) return answer(failure_text("The application is still starting."));
  dispatcher_->dispatch(name, std::move(args),
                        [answer = std::move(answer)](commands::CommandReply reply) {
                          answer(answer_text(std::move(reply)));
                        });
}

std::expected<CommandBridge::Message, std::string> CommandBridge::read_message(
    std::string_view message_json) {
  auto parsed = parse_call_json(message_json);
  if (!parsed) return std::unexpected(parsed.error());
  Json& message = *parsed;
  if (!message.is_object())
    return std::unexpected("A command message must be an object with a name.");
  auto name = message.find("name");
  // The name must be a non-empty string; absent args become an empty object, and non-object args
  // pass on for call() to replace.
  if (name == message.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
    return std::unexpected("A command message must be an object with a name.");
  auto args = message.find("args");
  return Message{name->get<std::string>(),
                 args != message.end() ? std::move(*args) : Json::object()};
}

void CommandBridge::call_message(std::expected<Message, std::string> message, AnswerFn answer) {
  if (!message) return answer(failure_text(message.error()));
  call(message->name, std::move(message->args), std::move(answer));
}

void CommandBridge::handle_message(std::string message_json, AnswerFn answer) {
  if (message_json.size() > kMaxCommandBytes) return answer(failure_text(oversized_command_text()));
  // Short messages, and every message before set_threads, are parsed inline on the calling thread
  // in arrival order.
  if (!to_main_ || message_json.size() < kReadInlineBytes) {
    return call_message(read_message(message_json), std::move(answer));
  }
  // Shared, not copied, wherever the job is moved or copied on its way.
  auto text = std::make_shared<std::string>(std::move(message_json));
  // Parsing runs off the main thread and the text is freed right after; the call itself returns
  // through to_main_ so dispatch stays on the main thread.
  off_main_([this, text, answer = std::move(answer)] {
    auto message = std::make_shared<std::expected<Message, std::string>>(read_message(*text));
    text->clear();
    text->shrink_to_fit();
    to_main_([this, message, answer] { call_message(std::move(*message), answer); });
  });
}

}  // namespace quorvane::platform
