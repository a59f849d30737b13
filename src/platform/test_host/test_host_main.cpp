// quorvane-test-host: the embedded front end and the command dispatcher over HTTP on
// 127.0.0.1, for browser and black-box tests only.
//
//   quorvane-test-host --data-dir DIR [--dialog-path PATH]...
//
// The first line on standard output is the page URL http://127.0.0.1:PORT/?token=TOKEN. Every
// request must carry the run's token: POST /ipc/<command> in the header X-Quorvane-Token (never
// a cookie, so another page cannot call commands), asset requests in that header, the query
// parameter or the cookie set when the page was first served. Dialogs answer the given paths
// in order, then null. SIGTERM or SIGINT stops the server and ends the process within about a
// second, whatever commands are still running.
//
// A request body beyond the bridge's kMaxCommandBytes is answered with the bridge's refusal
// before any of it is kept (the rest is read and dropped, so that the client sees the answer);
// each body is read and parsed on its connection's own thread, so that a long one holds up no
// other request.
//
// Command answers are never compressed: compressing a result of tens of megabytes held back
// its first byte for a minute. Assets go out as their embedded Brotli streams to a client that
// accepts them, else decompressed.
#include <httplib.h>
#include <openssl/rand.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/log.h"
#include "core/mutex.h"
#include "platform/app_wiring.h"
#include "platform/assets/asset_catalog.h"
#include "platform/command_bridge.h"
#include "runtime/thread_pool.h"
#include "text/hex.h"

namespace qp = quorvane::platform;
using quorvane::Json;

namespace {

constexpr const char* kTokenHeader = "X-Quorvane-Token";
constexpr const char* kCookieName = "qv_token";

class QueuedDialogs final : public qp::NativeFacilities {
 public:
  explicit QueuedDialogs(std::deque<std::string> paths) : paths_(std::move(paths)) {}
  void open_dialog(const Json&, Done done) override { done(next()); }
  void save_dialog(const Json&, Done done) override { done(next()); }
  void message_dialog(const std::string&, Done done) override { done(nullptr); }
  // Nothing leaves the test machine: the address is accepted and dropped.
  void open_url(const std::string&, Done done) override { done(true); }
  // There is no window: the page's confirmed close is answered and nothing else happens.
  void close_window(Done done) override { done(true); }

 private:
  Json next() {
    quorvane::core::MutexLock lock(mutex_);
    if (paths_.empty()) return nullptr;
    Json p = paths_.front();
    paths_.pop_front();
    return p;
  }
  quorvane::core::Mutex mutex_;
  std::deque<std::string> paths_ QV_GUARDED_BY(mutex_);
};

// Each connection is served on a thread of a pool that grows on demand: a request waits for
// its command's answer, so a fixed number of threads would stop answering as soon as that
// many requests were open at once. shutdown() waits for the connections being served.
class GrowingTaskQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      quorvane::core::MutexLock lock(mutex_);
      if (pool_ && pool_->post(fn)) return;
    }
    fn();  // after shutdown: the job owns the connection's socket and closes it
  }
  void shutdown() override {
    std::unique_ptr<quorvane::runtime::BlockingPool> pool;
    {
      quorvane::core::MutexLock lock(mutex_);
      pool = std::move(pool_);
    }
    pool.reset();
  }

 private:
  quorvane::core::Mutex mutex_;
  std::unique_ptr<quorvane::runtime::BlockingPool> pool_ QV_GUARDED_BY(mutex_) =
      std::make_unique<quorvane::runtime::BlockingPool>(std::chrono::seconds(5), 0,
                                                        quorvane::runtime::kShutdownGrace);
};

std::string random_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  return quorvane::text::hex_encode(
      std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes),
      quorvane::text::HexCase::Lower);
}

bool equal_in_constant_time(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string cookie_token(const httplib::Request& req) {
  std::string cookies = req.get_header_value("Cookie");
  std::string key = std::string(kCookieName) + "=";
  size_t pos = 0;
  while ((pos = cookies.find(key, pos)) != std::string::npos) {
    if (pos == 0 || cookies[pos - 1] == ' ' || cookies[pos - 1] == ';') {
      size_t start = pos + key.size();
      size_t end = cookies.find(';', start);
      return cookies.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    pos += key.size();
  }
  return {};
}

// Sends `body` (kept alive by `owner`) exactly as it is: the server compresses a body it was
// given, but never one read from a provider of known length.
void send_as_is(httplib::Response& res, std::string_view body, const char* mime,
                std::shared_ptr<const void> owner) {
  if (body.empty()) return res.set_content(std::string(), mime);
  res.set_content_provider(
      body.size(), mime,
      [body, owner = std::move(owner)](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(body.data() + offset, std::min(length, body.size() - offset));
      });
}

// Whether an Accept-Encoding header names "br" with a q above 0 (or none).
bool accepts_brotli(const std::string& header) {
  std::istringstream items(header);
  std::string item;
  while (std::getline(items, item, ',')) {
    std::istringstream parts(item);
    std::string coding, param;
    std::getline(parts, coding, ';');
    std::erase_if(coding, [](char c) { return c == ' ' || c == '\t'; });
    if (coding != "br") continue;
    while (std::getline(parts, param, ';')) {
      std::erase_if(param, [](char c) { return c == ' ' || c == '\t'; });
      if (param.starts_with("q=")) return std::strtod(param.c_str() + 2, nullptr) > 0;
    }
    return true;
  }
  return false;
}

// Up to this much of a body that is refused is read and dropped so that its client, still
// sending, gets the answer; a longer one has its connection closed instead.
constexpr size_t kMaxDroppedBytes = 4 * qp::kMaxCommandBytes;

// The body of a request: its text, or nullopt when it is longer than kMaxCommandBytes. Such a
// body is not kept: it is read to its end and dropped, unless it is longer than
// kMaxDroppedBytes (then reading stops, and the connection must close).
std::optional<std::string> read_body(const httplib::Request& req,
                                     const httplib::ContentReader& content) {
  const std::string length = req.get_header_value("Content-Length");
  const unsigned long long announced =
      length.empty() ? 0 : std::strtoull(length.c_str(), nullptr, 10);
  if (announced > kMaxDroppedBytes) return std::nullopt;
  bool too_long = announced > qp::kMaxCommandBytes;
  std::string body;
  size_t seen = 0;
  content([&](const char* data, size_t size) {
    seen += size;
    too_long = too_long || seen > qp::kMaxCommandBytes;
    if (!too_long) {
      body.append(data, size);
    } else if (!body.empty()) {
      std::string().swap(body);
    }
    return seen <= kMaxDroppedBytes;
  });
  if (too_long) return std::nullopt;
  return body;
}

int usage() {
  std::fprintf(stderr, "usage: quorvane-test-host --data-dir DIR [--dialog-path PATH]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  quorvane::log::init_logging();
  std::string data_dir;
  std::deque<std::string> dialog_paths;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--data-dir" && i + 1 < argc)
      data_dir = argv[++i];
    else if (a == "--dialog-path" && i + 1 < argc)
      dialog_paths.emplace_back(argv[++i]);
    else
      return usage();
  }
  if (data_dir.empty()) return usage();

  // Signals are taken by one thread with sigwait, so stopping the server never runs inside a
  // signal handler. Blocked before any other thread starts, so all threads inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const std::string token = random_token();
  if (token.empty()) {
    std::fprintf(stderr, "quorvane-test-host: no random source for the token\n");
    return 1;
  }

  qp::ChosenSavePaths save_paths;
  auto wiring = qp::wire_application(data_dir, qp::SecretBackend::InMemory, save_paths);
  if (!wiring) {
    std::fprintf(stderr, "%s\n", wiring.error().c_str());
    return 1;
  }
  QueuedDialogs dialogs(std::move(dialog_paths));
  qp::CommandBridge bridge(dialogs, save_paths, wiring->dispatcher.get());
  const qp::AssetCatalog assets = qp::AssetCatalog::embedded();
  std::mutex dispatch_mutex;  // requests are dispatched one at a time, as in the window

  httplib::Server server;
  server.new_task_queue = [] { return new GrowingTaskQueue; };
  auto authorised = [&](const httplib::Request& req, bool allow_page_token) {
    if (equal_in_constant_time(req.get_header_value(kTokenHeader), token)) return true;
    if (!allow_page_token) return false;
    return equal_in_constant_time(req.get_param_value("token"), token) ||
           equal_in_constant_time(cookie_token(req), token);
  };
  auto refuse = [](httplib::Response& res) {
    res.status = 403;
    res.set_content("missing or wrong token", "text/plain");
  };

  server.Post(R"(/ipc/(.+))", [&](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& content) {
    auto text = read_body(req, content);
    if (!authorised(req, false)) return refuse(res);
    if (!text) {
      res.set_header("Connection", "close");
      return res.set_content(qp::failure_text(qp::oversized_command_text()), "application/json");
    }
    auto args = text->empty() ? std::expected<Json, std::string>(Json::object())
                              : qp::parse_call_json(*text);
    std::string().swap(*text);
    // Shared with the answering thread, which may still be inside set_value when we wake.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto answered = answer->get_future();
    if (!args) {
      answer->set_value(qp::failure_text(args.error()));
    } else {
      std::lock_guard lock(dispatch_mutex);
      auto once = std::make_shared<std::once_flag>();
      bridge.call(req.matches[1].str(), std::move(*args), [answer, once](std::string text) {
        std::call_once(*once, [&] { answer->set_value(std::move(text)); });
      });
    }
    // Handed over, not copied: a result's answer can be tens of megabytes.
    auto body = std::make_shared<const std::string>(answered.get());
    send_as_is(res, *body, "application/json", body);
  });
  server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, true)) return refuse(res);
    const qp::AssetEntry* entry = assets.resolve(req.path);
    std::string_view stream = entry ? assets.compressed(*entry) : std::string_view();
    if (stream.empty()) {
      res.status = 404;
      res.set_content("no such asset", "text/plain");
      return;
    }
    const std::string mime(entry->mime);
    if (mime == "text/html")
      res.set_header("Content-Security-Policy", assets.content_security_policy());
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    res.set_header("Vary", "Accept-Encoding");
    res.set_header("Set-Cookie",
                   std::string(kCookieName) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
    if (accepts_brotli(req.get_header_value("Accept-Encoding"))) {
      res.set_header("Content-Encoding", "br");
      return send_as_is(res, stream, mime.c_str(), nullptr);
    }
    auto body = assets.decompress(*entry);
    if (!body) {
      res.status = 500;
      res.set_content("damaged asset", "text/plain");
      return;
    }
    auto owned = std::make_shared<const std::string>(std::move(*body));
    send_as_is(res, *owned, mime.c_str(), owned);
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) res.set_content("not found", "text/plain");
  });

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "quorvane-test-host: could not bind 127.0.0.1\n");
    return 1;
  }
  std::printf("http://127.0.0.1:%d/?token=%s\n", port, token.c_str());
  std::fflush(stdout);

  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
  });
  server.listen_after_bind();
  // The listener also ends on its own error; wake the stopper so it can be joined.
  if (stopper.joinable()) {
    // SIGTERM is blocked and awaited by the stopper's sigwait: this wakes it, it ends nothing.
    // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread): it wakes the sigwait, as said above
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
  }
  // As the window does: the store is written whole, and work still running (a statement, a
  // connect) ends with the process; destroying the state under it would wait for it or pull it
  // away.
  qp::close_store(*wiring);
  std::fflush(nullptr);
  std::_Exit(0);
}
