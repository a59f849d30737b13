/*
 * Runs a loopback peer that speaks the MongoDB wire protocol for tests. The constructor binds a
 * port, installs replies for the handshake commands, ping, endSessions and buildInfo, and then
 * starts the accept thread. Each accepted socket gets its own thread in serve, which reads one
 * framed message at a time, takes the command document out of an OP_MSG or OP_QUERY body, and asks
 * answer for the reply text. That reply is turned from Extended JSON into BSON and framed back in
 * the request's opcode. All shared state sits behind one mutex, and stop, called by the
 * destructor, shuts down and joins every thread before any descriptor is closed.
 */
#include "fake_wire_server.h"

#include <bson/bson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "connectors/mongodb/bson_json.h"
#include "support/test_env.h"

namespace quorvane::connectors::mongodb::testing {

namespace {

// These are the wire protocol opcodes for OP_REPLY, OP_QUERY and OP_MSG.
constexpr int32_t kOpReply = 1;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpMsg = 2013;

// recv may return fewer bytes than asked, so it loops. A return of 0 (peer closed) or an error
// gives false, which ends that connection's serve loop.
bool read_all(int fd, uint8_t* buf, size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. On a failed send it just returns, and the
// next read on that socket ends the connection.
void write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t sent = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (sent <= 0) return;
    off += static_cast<size_t>(sent);
  }
}

// memcpy avoids an unaligned read. The wire is little-endian and no byte swap is done here or in
// put32/put64.
int32_t le32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
void put32(std::string& s, int32_t v) {
  s.append(reinterpret_cast<const char*>(&v), 4);
}
void put64(std::string& s, int64_t v) {
  s.append(reinterpret_cast<const char*>(&v), 8);
}

// The declared BSON length is checked against the bytes left before libbson reads them. Anything
// under the 5-byte minimum, longer than what remains, or rejected by bson_init_static gives an
// empty object. bson_init_static borrows p without copying, and p stays alive through
// document_to_json.
Json doc_at(const uint8_t* p, size_t avail) {
  if (avail < 5) return Json::object();
  bson_t doc;
  uint32_t len = static_cast<uint32_t>(le32(p));
  if (len > avail || !bson_init_static(&doc, p, len)) return Json::object();
  return document_to_json(&doc);
}

std::string hello_reply() {
  return R"({"ismaster": true, "isWritablePrimary": true, "helloOk": true,
    "maxBsonObjectSize": {"$numberInt": "16777216"}, "maxMessageSizeBytes": {"$numberInt": "48000000"},
    "maxWriteBatchSize": {"$numberInt": "100000"}, "localTime": {"$date": {"$numberLong": "0"}},
    "minWireVersion": {"$numberInt": "0"}, "maxWireVersion": {"$numberInt": "13"}, "ok": {"$numberDouble": "1.0"}})";
}

}  // namespace

// The three spellings of hello share one reply. Tests replace any of these entries through on,
// because on assigns into the map. The accept thread starts last, so the defaults are in place
// before any client connects.
FakeWireServer::FakeWireServer() {
  listen_fd_ = ::quorvane::testing::listen_on_loopback(port_);
  for (const char* h : {"hello", "isMaster", "ismaster"}) reply(h, hello_reply());
  reply("ping", R"({"ok": 1.0})");
  reply("endSessions", R"({"ok": 1.0})");
  reply("buildInfo", R"({"version": "6.0.0", "ok": 1.0})");
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeWireServer::~FakeWireServer() {
  stop();
}

std::string FakeWireServer::uri(const std::string& rest) const {
  return "mongodb://127.0.0.1:" + std::to_string(port_) + rest;
}

void FakeWireServer::on(const std::string& command, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[command] = std::move(handler);
}

std::vector<Json> FakeWireServer::received(const std::string& command) const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  for (const auto& [name, cmd] : received_)
    if (name == command) out.push_back(cmd);
  return out;
}

void FakeWireServer::stop() {
  // exchange makes a second call a no-op, and the flag is what accept_loop and serve test. The
  // shutdown calls wake the blocked accept and recv calls. The threads are joined outside the lock
  // because serve takes the mutex inside answer, and descriptors are closed only after the joins,
  // so no thread reads a reused one.
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  std::lock_guard lock(mutex_);
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  ::close(listen_fd_);
}

void FakeWireServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    std::lock_guard lock(mutex_);
    // Re-checking under the lock means that once stop has swapped threads_ out, no thread that
    // would never be joined can be added.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

std::optional<std::string> FakeWireServer::answer(const Json& command) {
  // The command name is the document's first key; an empty document is recorded under "".
  std::string name = command.empty() ? "" : command.begin().key();
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    received_.emplace_back(name, command);
    auto it = handlers_.find(name);
    // The handler is copied under the lock and called outside it, so a handler may itself call
    // received or on without deadlock.
    if (it != handlers_.end()) handler = it->second;
  }
  // Without a handler, the reply is an ok:0 error that names the command.
  if (!handler) return R"({"ok": 0.0, "errmsg": "no such command: ')" + name + R"('", "code": 59})";
  return handler(command);
}

void FakeWireServer::serve(int fd) {
  while (!stopping_) {
    uint8_t header[16];
    if (!read_all(fd, header, sizeof header)) return;
    // The header holds the total length, the request id, responseTo and the opcode. The length
    // bound excludes anything smaller than a header or larger than the maxMessageSizeBytes given
    // in the hello reply.
    const int32_t length = le32(header);
    const int32_t request_id = le32(header + 4);
    const int32_t op = le32(header + 12);
    if (length < 16 || length > 48'000'000) return;
    std::vector<uint8_t> body(static_cast<size_t>(length - 16));
    if (!read_all(fd, body.data(), body.size())) return;
    const uint8_t* p = body.data();
    const size_t n = body.size();
    Json command;
    if (op == kOpMsg && n >= 5) {
      const uint32_t flags = static_cast<uint32_t>(le32(p));
      // Flag bit 0 means a 4-byte checksum trails the message, so it is left out of the section
      // scan.
      size_t end = n - ((flags & 1) ? 4 : 0);
      size_t i = 4;
      while (i < end) {
        const uint8_t kind = p[i++];
        if (kind == 0) {
          command = doc_at(p + i, end - i);
          // A kind-0 section is the command body. Its BSON length prefix moves the cursor past it.
          i += static_cast<size_t>(le32(p + i));
        } else {
          // A document sequence (the documents of an insert): kept under its identifier.
          const size_t size = static_cast<size_t>(le32(p + i));
          const char* ident = reinterpret_cast<const char*>(p + i + 4);
          // A sequence's size counts itself, the identifier and all its documents. The documents
          // start after the size field and the NUL-terminated identifier, and run to i + size.
          size_t j = i + 4 + std::strlen(ident) + 1;
          Json docs = Json::array();
          while (j < i + size) {
            docs.push_back(doc_at(p + j, i + size - j));
            j += static_cast<size_t>(le32(p + j));
          }
          command["$sequence:" + std::string(ident)] = std::move(docs);
          i += size;
        }
      }
    } else if (op == kOpQuery) {
      size_t i = 4;
      // This skips the 4-byte flags, the collection-name C string, and the 8 bytes of skip and
      // return counts to reach the query. A query wrapped in $query is unwrapped.
      i += std::strlen(reinterpret_cast<const char*>(p + i)) + 1 + 8;
      command = doc_at(p + i, n - i);
      if (command.contains("$query")) command = command["$query"];
    } else {
      // Any other opcode ends the connection.
      return;
    }
    auto reply = answer(command);
    if (!reply) continue;  // silent: the client waits for an answer that never comes
    bson_error_t error;
    bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(reply->data()),
                                     static_cast<ssize_t>(reply->size()), &error);
    // Handler text that libbson cannot parse as Extended JSON drops the connection.
    if (!doc) return;
    std::string payload(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
    bson_destroy(doc);
    std::string out;
    if (op == kOpMsg) {
      // The length is header 16 + flags 4 + section kind 1 + document, so a 22-byte document makes
      // 43. The reply id is offset so it differs from the client's, and responseTo echoes the
      // request id.
      put32(out, static_cast<int32_t>(16 + 4 + 1 + payload.size()));
      put32(out, request_id + 1000000);
      put32(out, request_id);
      put32(out, kOpMsg);
      put32(out, 0);
      out += '\0';
    } else {
      // The 20 bytes are response flags, an 8-byte cursor id, startingFrom and numberReturned,
      // which is 1 because there is one document.
      put32(out, static_cast<int32_t>(16 + 20 + payload.size()));
      put32(out, request_id + 1000000);
      put32(out, request_id);
      put32(out, kOpReply);
      put32(out, 8);  // AwaitCapable
      put64(out, 0);
      put32(out, 0);
      put32(out, 1);
    }
    out += payload;
    write_all(fd, out);
  }
}

}  // namespace quorvane::connectors::mongodb::testing
