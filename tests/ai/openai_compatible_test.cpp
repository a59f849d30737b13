// The OpenAI-compatible provider against a recording HTTP peer on 127.0.0.1.
#include "ai/openai_compatible.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "ai/context.h"
#include "ai/recording_server.h"
#include "support/test_env.h"

namespace quorvane::ai {
namespace {

using quorvane::testing::chat_answer;
using quorvane::testing::RecordingServer;

AiRequest sample_request() {
  AiRequest r;
  r.task = AiTask::GenerateQuery;
  r.user_prompt = "count the users";
  r.engine_label = "SQLite";
  r.context.schema_summary = "table users: id";
  return r;
}

std::expected<AiResponse, AiError> ask(const std::string& base_url,
                                       const std::string& key = "sk-test",
                                       const std::string& model = "m1") {
  return OpenAiCompatibleProvider(base_url, model, key)
      .complete(sample_request(), runtime::CancellationToken{});
}

std::string failure(const std::expected<AiResponse, AiError>& r) {
  return r ? "(answered: " + r->message + ")" : r.error().display();
}

TEST(OpenAiCompatible, PostsOneChatRequest) {
  RecordingServer server;
  server.answer(200, chat_answer("Try:\n```sql\nSELECT count(*) FROM users;\n```"));
  auto r = ask(server.url("/v1"), " sk-test");
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(r->message, "Try:\n```sql\nSELECT count(*) FROM users;\n```");
  EXPECT_EQ(r->suggested_sql, "SELECT count(*) FROM users;");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer  sk-test");  // the key as stored
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, chat_request_body("m1", build_prompt(sample_request())));
  EXPECT_NE(seen[0].body.find(R"(,"temperature":0.2})"), std::string::npos) << seen[0].body;
  auto body = Json::parse(seen[0].body);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "temperature"}));
  EXPECT_EQ(body["messages"],
            Json::parse(R"([{"role":"system","content":")" + std::string(kSystemMessage) +
                        R"("},{"role":"user","content":)" +
                        Json(build_prompt(sample_request())).dump() + "}]"));
}

TEST(OpenAiCompatible, UrlOfTheBase) {
  RecordingServer server;
  server.answer(200, chat_answer("ok"));
  for (const char* base : {"/v1", "/v1/", "/v1//"}) {
    auto r = ask(server.url(base));
    EXPECT_TRUE(r) << base << ": " << failure(r);
  }
  for (const auto& seen : server.requests()) EXPECT_EQ(seen.path, "/v1/chat/completions");
  EXPECT_EQ(chat_completions_url("http://h/v1//"), "http://h/v1/chat/completions");
  EXPECT_EQ(chat_completions_url(""), "/chat/completions");
}

// Refused before anything is sent: the peer sees no request.
TEST(OpenAiCompatible, RefusedBeforeSending) {
  RecordingServer server;
  server.answer(200, chat_answer("ok"));
  const std::string builder = "AI request failed: builder error";
  const std::string missing = AiError::missing_api_key().display();
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "k", builder},
      {"file:///etc", "k", builder},
      {"ftp://127.0.0.1/", "k", builder},
      {"127.0.0.1/v1", "k", builder},
      {server.url("/v1"), "", missing},
      {server.url("/v1"), "   ", missing},
      {server.url("/v1"), "k\r\nX-Injected: y", builder},  // would inject a header
      {server.url("/v1"), "k\ty", builder},
      {server.url("/v1"), "k\x7f", builder},
      {server.url("/v1") + std::string("\0x", 2), "k", builder},  // would be cut at the NUL
  };
  for (const auto& [base, key, text] : cases)
    EXPECT_EQ(failure(ask(base, key)), text) << base << key;
  EXPECT_TRUE(server.requests().empty());
}

TEST(OpenAiCompatible, FailedAnswers) {
  RecordingServer server;
  const std::string big(20u << 20, 'x');
  const std::vector<std::tuple<const char*, int, std::string, std::string>> cases = {
      {"status with a masked echo", 401, R"({"error":"bad key Bearer abc"})",
       R"(AI request failed: provider returned 401 Unauthorized: {"error":"bad key Bearer ***"})"},
      {"status without a standard phrase", 599, "busy",
       "AI request failed: provider returned 599 <unknown status code>: busy"},
      {"a redirect is not followed", 302, "", "AI request failed: provider returned 302 Found: "},
      {"invalid UTF-8 in a status body", 500, "bad \xff\xfe byte",
       "AI request failed: provider returned 500 Internal Server Error: bad \ufffd\ufffd byte"},
      {"no choices", 200, R"({"choices":[]})",
       "AI provider returned an unexpected response: no choices in response"},
      {"null content", 200, R"({"choices":[{"message":{"content":null}}]})",
       "AI provider returned an unexpected response: no choices in response"},
      {"absent content", 200, R"({"choices":[{"message":{}}]})",
       "AI provider returned an unexpected response: no choices in response"},
      {"not JSON", 200, "<html>",
       "AI provider returned an unexpected response: error decoding response body"},
      {"no choices key", 200, R"({"data":1})",
       "AI provider returned an unexpected response: error decoding response body"},
      {"content of a wrong type", 200, R"({"choices":[{"message":{"content":5}}]})",
       "AI provider returned an unexpected response: error decoding response body"},
      {"a body too large", 200, big,
       "AI provider returned an unexpected response: response body too large"},
      {"a status body too large", 500, big,
       "AI provider returned an unexpected response: response body too large"},
  };
  for (const auto& [name, status, body, text] : cases) {
    server.answer(status, body);
    auto r = ask(server.url("/v1"));
    const std::string got = failure(r);
    EXPECT_EQ(got, text) << name;
    // The error reaches the user interface as valid JSON with the same text.
    ASSERT_FALSE(r) << name;
    auto as_json = Json::parse(json::to_json_text(AppError::from(r.error())), nullptr, false);
    ASSERT_FALSE(as_json.is_discarded()) << name;
    EXPECT_EQ(as_json["message"], text) << name;
  }
}

// A service that quotes what it was sent gets none of the secrets back into the error.
TEST(OpenAiCompatible, ErrorsNeverCarryTheKeyOrTheKnownSecrets) {
  RecordingServer server;
  const std::string key = "sk-Ab12Cd34-KNOWN";
  const std::vector<std::pair<int, std::string>> cases = {
      {401, R"({"error":{"message":"Incorrect API key provided: sk-Ab12Cd34-KNOWN."}})"},
      {400, "you sent ?k=sk-Ab12Cd34-KNOWN and db-pw-3141"},
      {200, "not json, but sk-Ab12Cd34-KNOWN"},
  };
  for (const auto& [status, body] : cases) {
    server.answer(status, body);
    OpenAiCompatibleProvider provider(server.url("/v1"), "m", key, {"db-pw-3141"});
    auto r = provider.complete(sample_request(), runtime::CancellationToken{});
    ASSERT_FALSE(r) << body;
    const std::string text = failure(r);
    EXPECT_EQ(text.find("Ab12Cd34"), std::string::npos) << text;
    EXPECT_EQ(text.find("db-pw-3141"), std::string::npos) << text;
  }
  EXPECT_EQ(failure(ask(server.url("/v1"))).find("sk-"), std::string::npos);
}

TEST(OpenAiCompatible, BaseUrlsThatHoldASecret) {
  const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> cases = {
      {"https://api.example/v1", std::nullopt, "https://api.example/v1"},
      {"http://127.0.0.1:8080/v1?api-version=2024-02", std::nullopt,
       "http://127.0.0.1:8080/v1?api-version=2024-02"},
      {"http://u:pw@h/v1",
       "The AI base URL can't hold a user name or password; enter the API key in its own field.",
       "http://***:***@h/v1"},
      {"http://u@h/v1",
       "The AI base URL can't hold a user name or password; enter the API key in its own field.",
       "http://u@h/v1"},
      {"http://h/v1?api_key=k1&x=1",
       "The AI base URL can't carry a secret in its query ('api_key'); enter the API key in its "
       "own field.",
       "http://h/v1?api_key=***&x=1"},
      {"http://h/v1?x=1&Key=k1",
       "The AI base URL can't carry a secret in its query ('Key'); enter the API key in its own "
       "field.",
       "http://h/v1?x=1&Key=***"},
      {std::string("http://h/\0x", 11), "A NUL byte isn't valid in the AI base URL.",
       std::string("http://h/\0x", 11)},
  };
  for (const auto& [url, problem, shown] : cases) {
    EXPECT_EQ(base_url_problem(url), problem) << url;
    EXPECT_EQ(masked_base_url(url), shown) << url;
  }
}

// The key never follows a redirect to another address.
TEST(OpenAiCompatible, RedirectsAreNotFollowed) {
  RecordingServer server;
  server.answer({307, "", {}, server.url("/elsewhere")});
  EXPECT_EQ(failure(ask(server.url("/v1"))),
            "AI request failed: provider returned 307 Temporary Redirect: ");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/v1/chat/completions");
}

TEST(OpenAiCompatible, ExtraKeysAndFurtherChoicesAreIgnored) {
  RecordingServer server;
  server.answer(200, R"({"x":{"y":[1]},"choices":[{"message":{"content":"  first  ","z":1},"w":2},
                         {"message":{"content":"second"}}]})");
  auto r = ask(server.url());
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(r->message, "  first  ");
  EXPECT_EQ(r->suggested_sql, std::nullopt);
}

TEST(OpenAiCompatible, ConnectionRefused) {
  // A bound socket that never listens: connecting to it is refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/";
  EXPECT_EQ(failure(ask(base)),
            "AI request failed: error sending request for url (http://127.0.0.1:" +
                std::to_string(ntohs(addr.sin_port)) + "/v1/chat/completions)");
  close(fd);
}

TEST(OpenAiCompatible, CredentialsOfTheUrlAreMaskedInErrors) {
  auto r = ask("http://user:pa55@127.0.0.1:1/v1");
  EXPECT_EQ(failure(r),
            "AI request failed: error sending request for url "
            "(http://***:***@127.0.0.1:1/v1/chat/completions)");
}

// A dropped request lets go of its transfer without waiting for the server's answer.
TEST(OpenAiCompatible, CancelledRequestDoesNotWaitForTheServer) {
  RecordingServer server;
  server.answer({200, chat_answer("late"), std::chrono::seconds(10)});
  runtime::CancellationToken cancel;
  OpenAiCompatibleProvider provider(server.url("/v1"), "m", "k");
  auto pending =
      std::async(std::launch::async, [&] { return provider.complete(sample_request(), cancel); });
  server.wait_for_requests(1);
  cancel.cancel();
  auto r = pending.get();
  EXPECT_EQ(failure(r), "AI request failed: operation was cancelled");
  EXPECT_EQ(server.delays_finished(), 0);  // still holding its answer when the client gave up
  server.release();
}

// A raw HTTP peer for the time limits: it takes the request and then either says nothing at
// all, or sends its answer a few bytes at a time with pauses between them, or (`forever`)
// announces a large body and sends it one blank per pause without end.
class SlowPeer {
 public:
  explicit SlowPeer(std::optional<std::chrono::milliseconds> pause, bool forever = false)
      : pause_(pause), forever_(forever) {
    listen_fd_ = quorvane::testing::listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~SlowPeer() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
    if (conn_ >= 0) ::close(conn_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  void serve() {
    conn_ = ::accept(listen_fd_, nullptr, nullptr);
    if (conn_ < 0) return;
    char buf[4096];
    (void)::recv(conn_, buf, sizeof buf, 0);  // the request; its end does not matter here
    if (!pause_) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    if (forever_) {
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{";
      (void)::send(conn_, head.data(), head.size(), MSG_NOSIGNAL);
      while (!stop_ && ::send(conn_, " ", 1, MSG_NOSIGNAL) == 1)
        std::this_thread::sleep_for(*pause_);
      return;
    }
    const std::string body = chat_answer("slow but steady");
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (size_t at = 0; at < reply.size() && !stop_; at += 4) {
      (void)::send(conn_, reply.data() + at, std::min<size_t>(4, reply.size() - at), MSG_NOSIGNAL);
      std::this_thread::sleep_for(*pause_);
    }
  }
  std::optional<std::chrono::milliseconds> pause_;
  bool forever_ = false;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int conn_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The request is given up once the service has sent nothing for the limit, and waited for
// while it sends, however slowly: the whole answer takes several times the limit here.
TEST(OpenAiCompatible, SilenceLimit) {
  const auto limit = std::chrono::milliseconds(500);
  {
    SlowPeer silent(std::nullopt);
    auto r = OpenAiCompatibleProvider(silent.url(), "m", "k", {}, limit)
                 .complete(sample_request(), runtime::CancellationToken{});
    EXPECT_EQ(failure(r),
              "AI request failed: the AI service sent nothing for 0.5 seconds; the request was "
              "given up");
  }
  {
    SlowPeer steady(std::chrono::milliseconds(30));
    auto r = OpenAiCompatibleProvider(steady.url(), "m", "k", {}, limit)
                 .complete(sample_request(), runtime::CancellationToken{});
    ASSERT_TRUE(r) << failure(r);
    EXPECT_EQ(r->message, "slow but steady");
  }
}

// A service that never stops sending, a blank at a time, never falls silent for the limit: the
// request ends at the overall limit all the same.
TEST(OpenAiCompatible, RequestLimit) {
  SlowPeer dripping(std::chrono::milliseconds(50), /*forever=*/true);
  auto r = OpenAiCompatibleProvider(dripping.url(), "m", "k", {}, std::chrono::milliseconds(500),
                                    std::chrono::milliseconds(1500))
               .complete(sample_request(), runtime::CancellationToken{});
  EXPECT_EQ(failure(r),
            "AI request failed: the AI service had not finished its answer after 1.5 seconds; the "
            "request was given up");
}

TEST(OpenAiCompatible, ReasonPhrases) {
  const std::vector<std::pair<long, std::string_view>> cases = {{200, "OK"},
                                                                {401, "Unauthorized"},
                                                                {404, "Not Found"},
                                                                {429, "Too Many Requests"},
                                                                {503, "Service Unavailable"},
                                                                {599, "<unknown status code>"},
                                                                {0, "<unknown status code>"}};
  for (const auto& [code, phrase] : cases) EXPECT_EQ(status_reason(code), phrase) << code;
}

}  // namespace
}  // namespace quorvane::ai
