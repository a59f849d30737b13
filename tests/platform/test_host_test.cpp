// Black-box tests of quorvane-test-host: started as a process, driven over HTTP.
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "json/json.h"
#include "metadata/store.h"
#include "support/test_env.h"

// The POSIX global holding this process's environment, passed on so the child inherits it.
extern char** environ;

namespace {

// Starts the test host binary on a fresh temporary data directory and reads the first line of its
// stdout, the URL carrying port and token. Destruction stops the process. When spawning fails or
// the line has another shape, port stays 0, which each test checks first.
class TestHost {
 public:
  explicit TestHost(std::vector<std::string> extra = {}) {
    int fds[2];
    // If the pipe cannot be made, the object is left with pid -1 and port 0.
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end, and its copy of the read end is closed, so
    // only this process reads.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> args = {QV_TEST_HOST_PATH, "--data-dir", dir_.path().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // args[0] serves as both the program path and the first argument. On failure pid -1 makes stop
    // do nothing.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end so that fgets sees end of file if the child exits without
    // printing, instead of blocking.
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[512] = {};
    if (out && std::fgets(line, sizeof line, out)) url_ = line;
    // fclose also closes fds[0].
    if (out) std::fclose(out);
    while (!url_.empty() && (url_.back() == '\n' || url_.back() == '\r')) url_.pop_back();
    std::smatch m;
    // Port and token are taken only from an exactly shaped URL; a line ending ":8080/?token=ab12"
    // gives port 8080 and token "ab12".
    if (std::regex_match(url_, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))"))) {
      port_ = std::stoi(m[1]);
      token_ = m[2];
    }
  }
  ~TestHost() { stop(); }

  // Sends SIGTERM, reaps the child and returns its exit code, or 128 plus the signal number when a
  // signal ended it, e.g. 143 for SIGTERM. With no child it returns -1, so a second call does
  // nothing.
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::string& url() const { return url_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  httplib::Client client() const { return httplib::Client("127.0.0.1", port_); }

 private:
  quorvane::testing::TempDir dir_;
  pid_t pid_ = -1;
  std::string url_, token_;
  int port_ = 0;
};

TEST(TestHost, PrintsTheLoopbackUrlAndBindsLoopbackOnly) {
  TestHost host;
  ASSERT_GT(host.port(), 0) << "first line was: " << host.url();
  // The listening socket in /proc/net/tcp: local address 127.0.0.1 (0100007F), state LISTEN.
  char port_hex[8];
  // Four uppercase hex digits, the form /proc/net/tcp uses for ports, e.g. port 8080 becomes 1F90.
  std::snprintf(port_hex, sizeof port_hex, "%04X", host.port());
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  bool found = false;
  while (std::getline(tcp, line)) {
    // Picks listening rows for this port, with an all-zero remote address and state 0A; the check
    // below then requires the local address to be loopback.
    if (line.find(std::string(":") + port_hex + " 00000000:0000 0A") == std::string::npos) continue;
    found = true;
    EXPECT_NE(line.find("0100007F:" + std::string(port_hex)), std::string::npos) << line;
  }
  EXPECT_TRUE(found);
  // Exit code 0 shows the host handles SIGTERM itself rather than being ended by it.
  EXPECT_EQ(host.stop(), 0);
}

// The token is accepted only in the X-Quorvane-Token header; a wrong token of the same length and
// a cookie carrying the right one both get 403. The page takes the token from the query string
// instead, and its 200 answer carries a policy header.
TEST(TestHost, EveryRequestNeedsTheToken) {
  TestHost host;
  ASSERT_GT(host.port(), 0);
  auto cli = host.client();
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no token", {}, 403},
      {"wrong token", {{"X-Quorvane-Token", std::string(host.token().size(), '0')}}, 403},
      {"token as cookie only", {{"Cookie", "qv_token=" + host.token()}}, 403},
      {"right token", {{"X-Quorvane-Token", host.token()}}, 200},
  };
  for (const auto& c : cases) {
    auto res = cli.Post("/ipc/app_version", c.headers, "{}", "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
  }
  auto page = cli.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);
  auto with_token = cli.Get(("/?token=" + host.token()).c_str());
  ASSERT_TRUE(with_token);
  EXPECT_EQ(with_token->status, 200);
  EXPECT_TRUE(with_token->has_header("Content-Security-Policy"));
}

// --dialog-path fixes what the save dialog returns, while the open dialog answers null. An array
// body is accepted like an object. The error's byte is one past the zero-based offset of the bad
// character: 'b' at offset 1 in "{broken" gives byte 2.
TEST(TestHost, AnswersInTheBridgeShapes) {
  TestHost host({"--dialog-path", "/tmp/one.csv"});
  ASSERT_GT(host.port(), 0);
  auto cli = host.client();
  httplib::Headers auth = {{"X-Quorvane-Token", host.token()}};
  struct Case {
    const char* path;
    const char* body;
    const char* answer;
  } cases[] = {
      {"/ipc/app_version", R"({"extra":1})", R"({"ok":true,"value":"0.1.0"})"},
      {"/ipc/no_such_command", "{}", R"({"ok":false,"error":"Command no_such_command not found"})"},
      {"/ipc/app_version", "{broken",
       R"({"ok":false,"error":"The arguments are not valid JSON (at byte 2)."})"},
      {"/ipc/app_version", "{\"a\":\"\xff\"}",
       R"({"ok":false,"error":"The arguments are not valid UTF-8."})"},
      {"/ipc/app_version", "[1]", R"({"ok":true,"value":"0.1.0"})"},
      {"/ipc/dialog_save", "{}", R"({"ok":true,"value":"/tmp/one.csv"})"},
      {"/ipc/dialog_open", "{}", R"({"ok":true,"value":null})"},
      {"/ipc/get_ai_settings", "{}",
       R"({"ok":true,"value":{"provider":"mock","baseUrl":"","model":"","hasApiKey":false}})"},
  };
  for (const auto& c : cases) {
    auto res = cli.Post(c.path, auth, c.body, "application/json");
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(quorvane::Json::parse(res->body), quorvane::Json::parse(c.answer))
        << c.path << " " << c.body;
  }
}

// A long body is read on its own connection's thread: a trivial command sent while the long
// one is still being sent is answered, and the long one is answered once it is all there.
TEST(TestHost, ALongBodyHoldsUpNoOtherCommand) {
  TestHost host;
  ASSERT_GT(host.port(), 0);
  const httplib::Headers auth = {{"X-Quorvane-Token", host.token()}};
  const std::string head = R"({"connectionId":"nope","statement":")";
  const std::string tail = R"("})";
  // 32 MiB of script, sent in 64 KiB chunks after the head.
  const size_t script = size_t{32} << 20;
  std::promise<void> trivial_answered;
  auto answered = trivial_answered.get_future();
  std::atomic<bool> long_answered{false};
  // The long call has its own thread and connection, with a long read timeout covering both the
  // upload and the wait for its answer.
  std::thread long_call([&] {
    auto cli = host.client();
    cli.set_read_timeout(600);
    const size_t total = head.size() + script + tail.size();
    const std::string chunk(1 << 16, 'x');
    auto res = cli.Post(
        "/ipc/run_statement", auth, total,
        [&](size_t offset, size_t, httplib::DataSink& sink) {
          // The provider is called with the running offset. The first call sends the head, later
          // calls send chunks until the script length is reached, and the last sends the tail, so
          // the body matches total.
          if (offset == 0) return sink.write(head.data(), head.size());
          const size_t sent = offset - head.size();
          // script / 2 is 16 MiB, exactly 256 chunks of 64 KiB, so sent lands on this value and
          // the upload pauses here.
          if (sent == script / 2) {
            // Half of it is on its way: hold the rest back until the other command answered.
            answered.wait_for(std::chrono::seconds(120));
          }
          if (sent < script) {
            return sink.write(chunk.data(), std::min(chunk.size(), script - sent));
          }
          return sink.write(tail.data(), tail.size());
        },
        "application/json");
    // Set before the asserts so a failed request still marks the long call as finished.
    long_answered = true;
    ASSERT_TRUE(res);
    const auto answer = quorvane::Json::parse(res->body);
    // The fresh store has no connection "nope", so ok is false; what matters is only that an
    // answer came.
    EXPECT_EQ(answer["ok"], false) << res->body.substr(0, 300);
  });
  auto cli = host.client();
  auto res = cli.Post("/ipc/app_version", auth, "{}", "application/json");
  // Read before the upload is released: if the long call had already been answered, the trivial
  // one had waited for it.
  const bool in_time = !long_answered;
  // Releases the paused upload, which would otherwise stall for the full 120-second wait.
  trivial_answered.set_value();
  long_call.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":true,"value":"0.1.0"})");
  EXPECT_TRUE(in_time) << "the trivial command was answered only after the long one";
}

// A body beyond the bound is answered with the refusal, without being kept or parsed; the host
// goes on answering.
TEST(TestHost, ABodyBeyondTheBoundIsRefused) {
  TestHost host;
  ASSERT_GT(host.port(), 0);
  const httplib::Headers auth = {{"X-Quorvane-Token", host.token()}};
  // One byte over 256 MiB, sent in 1 MiB chunks with a last chunk of a single byte.
  const size_t total = (size_t{256} << 20) + 1;
  const std::string chunk(1 << 20, ' ');
  auto cli = host.client();
  cli.set_read_timeout(600);
  auto res = cli.Post(
      "/ipc/run_statement", auth, total,
      [&](size_t offset, size_t, httplib::DataSink& sink) {
        return sink.write(chunk.data(), std::min(chunk.size(), total - offset));
      },
      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(quorvane::Json::parse(res->body),
            quorvane::Json::parse(R"({"ok":false,"error":"The command is larger than 256 MiB, )"
                                  R"(the most one command may send; it was not read."})"));
  // A new connection afterwards shows the host kept serving.
  auto after = host.client().Post("/ipc/app_version", auth, "{}", "application/json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, R"({"ok":true,"value":"0.1.0"})");
}

// A client that offers compression gets command answers as they are and assets as their
// embedded Brotli streams; one that does not gets plain bytes.
TEST(TestHost, CompressesAssetsOnlyAndNeverACommandAnswer) {
  TestHost host;
  ASSERT_GT(host.port(), 0);
  auto cli = host.client();
  // With decompression off, bodies stay as sent, so the test can see Content-Encoding and decode
  // Brotli itself.
  cli.set_decompress(false);
  const std::string index_html = [&] {
    // These plain shell bytes are what every asset answer must equal, after decoding wherever br
    // was sent.
    auto plain = cli.Get("/", {{"X-Quorvane-Token", host.token()}});
    return plain ? plain->body : std::string();
  }();
  ASSERT_NE(index_html.find("<div id=\"root\">"), std::string::npos);
  // br counts as offered unless its q is 0. A weight below gzip's still gets br, and gzip alone
  // gets plain bytes, so br is the only encoding sent.
  struct Case {
    const char* name;
    bool command;
    const char* accept;
    const char* encoding;
  } cases[] = {
      {"command, br offered", true, "gzip, deflate, br", ""},
      {"command, nothing offered", true, "", ""},
      {"asset, br offered", false, "gzip, deflate, br", "br"},
      {"asset, br refused by q=0", false, "br;q=0, gzip", ""},
      {"asset, br with a weight", false, "gzip;q=1.0, br;q=0.5", "br"},
      {"asset, identity only", false, "identity", ""},
  };
  for (const auto& c : cases) {
    httplib::Headers headers = {{"X-Quorvane-Token", host.token()}};
    if (*c.accept) headers.emplace("Accept-Encoding", c.accept);
    auto res = c.command ? cli.Post("/ipc/app_version", headers, "{}", "application/json")
                         : cli.Get("/index.html", headers);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 200) << c.name;
    EXPECT_EQ(res->get_header_value("Content-Encoding"), c.encoding) << c.name;
    std::string body = res->body;
    if (std::string_view(c.encoding) == "br") {
      // One byte more than the plain shell leaves room to notice a stream that decodes longer than
      // expected, since size comes back as the bytes written.
      std::string out(index_html.size() + 1, '\0');
      size_t size = out.size();
      ASSERT_EQ(BrotliDecoderDecompress(body.size(), reinterpret_cast<const uint8_t*>(body.data()),
                                        &size, reinterpret_cast<uint8_t*>(out.data())),
                BROTLI_DECODER_RESULT_SUCCESS)
          << c.name;
      body = out.substr(0, size);
    }
    if (c.command)
      EXPECT_EQ(body, R"({"ok":true,"value":"0.1.0"})") << c.name;
    else
      EXPECT_EQ(body, index_html) << c.name;
  }
}

}  // namespace

namespace {

// A backup or sync tool that knows nothing of SQLite copies the store file alone: after the
// process ends on SIGTERM, that file holds every profile.
TEST(TestHost, SigtermLeavesTheStoreWholeInItsFile) {
  // stop must return 0 before the copy, so the host has finished and exited on the signal rather
  // than being killed.
  TestHost host;
  ASSERT_GT(host.port(), 0);
  const httplib::Headers auth = {{"X-Quorvane-Token", host.token()}};
  for (const char* name : {"alpha", "beta"}) {
    const std::string body = std::string(R"({"profile":{"id":")") + name + R"(","name":")" + name +
                             R"(","environment":"local","color":"#3b82f6","readOnly":false,)"
                             R"("aiEnabled":true,"target":{"engine":"sqlite","path":"/tmp/x.db"},)"
                             R"("sshTunnel":null,"createdAt":"2026-01-02T10:00:00Z",)"
                             R"("updatedAt":"2026-01-02T10:00:00Z"},"secret":null})";
    auto res = host.client().Post("/ipc/save_connection", auth, body, "application/json");
    ASSERT_TRUE(res);
    ASSERT_NE(res->body.find(R"("ok":true)"), std::string::npos) << res->body;
  }
  const auto file = host.dir() / "metadata.sqlite3";
  EXPECT_EQ(host.stop(), 0);
  quorvane::testing::TempDir copy;
  // Only the main file is copied into a new directory, so no side files sit next to the copy when
  // it is opened.
  std::filesystem::copy_file(file, copy / "metadata.sqlite3");
  auto store = quorvane::metadata::MetadataStore::connect(copy / "metadata.sqlite3");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  auto listed = store->list_connection_profiles();
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "alpha");
  EXPECT_EQ((*listed)[1].name, "beta");
}

}  // namespace
