// libFuzzer target of the path a MongoDB reply takes into libmongoc: a real client whose only
// connection is an in-memory server, behind the reply guard the connector puts in front of
// every connection (connectors/mongodb/reply_guard.h). The server answers the handshake
// soundly and a find, its getMore and a ping with what the input makes of a real reply.
//
// Input: byte 0 picks the shape, bytes 1 and 2 a position, the rest the bytes:
// - shape % 3 == 0: a real reply (cursor with documents) whose bytes from the position on are
//   the input's, its length kept (a stream that turned to garbage mid-answer);
// - shape % 3 == 1: the input as the body of an OP_MSG, its header written to fit;
// - shape % 3 == 2: the input as the whole message, header included.
// Shape / 3 % 2 picks the operation: a find drained to its end, or a ping.
//
// Property: the process survives whatever the server sends (a crash or a failed assertion in
// the driver is the finding), and a reply the guard refuses ends the operation with an error.
#include <mongoc/mongoc.h>
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "connectors/mongodb/reply_guard.h"

namespace {

namespace mongodb = quorvane::connectors::mongodb;
using Bytes = std::vector<uint8_t>;

constexpr int32_t kOpReply = 1;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpMsg = 2013;

void put32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A whole message: header, then `body`; its length as given (the body's fit by default).
Bytes message(int32_t opcode, int32_t response_to, const Bytes& body, int64_t length = -1) {
  Bytes out;
  put32(out, static_cast<uint32_t>(length >= 0 ? length : 16 + static_cast<int64_t>(body.size())));
  put32(out, 7);
  put32(out, static_cast<uint32_t>(response_to));
  put32(out, static_cast<uint32_t>(opcode));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes msg_body(const bson_t* doc) {
  Bytes body;
  put32(body, 0);
  body.push_back(0);
  const uint8_t* data = bson_get_data(doc);
  body.insert(body.end(), data, data + doc->len);
  return body;
}

Bytes hello_doc_bytes() {
  bson_t* hello =
      BCON_NEW("ismaster", BCON_BOOL(true), "helloOk", BCON_BOOL(true), "maxBsonObjectSize",
               BCON_INT32(16 * 1024 * 1024), "maxMessageSizeBytes", BCON_INT32(48'000'000),
               "maxWriteBatchSize", BCON_INT32(100'000), "minWireVersion", BCON_INT32(0),
               "maxWireVersion", BCON_INT32(17), "ok", BCON_DOUBLE(1));
  const uint8_t* data = bson_get_data(hello);
  Bytes out(data, data + hello->len);
  bson_destroy(hello);
  return out;
}

// {cursor: {id, ns, firstBatch|nextBatch: [...]}, ok: 1}
Bytes cursor_reply(bool first, int64_t id) {
  bson_t doc = BSON_INITIALIZER, cursor, batch;
  BSON_APPEND_DOCUMENT_BEGIN(&doc, "cursor", &cursor);
  BSON_APPEND_INT64(&cursor, "id", id);
  BSON_APPEND_UTF8(&cursor, "ns", "db.c");
  BSON_APPEND_ARRAY_BEGIN(&cursor, first ? "firstBatch" : "nextBatch", &batch);
  for (int i = 0; i < 6; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "%d", i);
    bson_t item, nested;
    BSON_APPEND_DOCUMENT_BEGIN(&batch, key, &item);
    BSON_APPEND_INT32(&item, "_id", i);
    BSON_APPEND_UTF8(&item, "s", "some text of a document");
    BSON_APPEND_DOCUMENT_BEGIN(&item, "n", &nested);
    BSON_APPEND_DOUBLE(&nested, "x", 1.5);
    bson_append_document_end(&item, &nested);
    bson_append_document_end(&batch, &item);
  }
  bson_append_array_end(&cursor, &batch);
  bson_append_document_end(&doc, &cursor);
  BSON_APPEND_DOUBLE(&doc, "ok", 1);
  Bytes out = msg_body(&doc);
  bson_destroy(&doc);
  return out;
}

Bytes ok_reply() {
  bson_t* ok = BCON_NEW("ok", BCON_DOUBLE(1));
  Bytes out = msg_body(ok);
  bson_destroy(ok);
  return out;
}

struct Input {
  int shape = 0;
  size_t position = 0;
  std::span<const uint8_t> bytes;
};

// What the input makes of `sound` (a whole, real reply).
Bytes from_input(const Input& in, Bytes sound, int32_t response_to) {
  switch (in.shape % 3) {
    case 0: {
      const size_t at = in.position % sound.size();
      for (size_t i = 0; i < in.bytes.size() && at + i < sound.size(); ++i)
        sound[at + i] = in.bytes[i];
      return sound;
    }
    case 1:
      return message(kOpMsg, response_to, Bytes(in.bytes.begin(), in.bytes.end()));
    default:
      return Bytes(in.bytes.begin(), in.bytes.end());
  }
}

// The in-memory server: one request at a time, its answer queued for reading.
struct PeerState {
  const Input* input = nullptr;
  Bytes pending;
  size_t read_at = 0;
  int get_mores = 0;  // a cursor the input keeps open ends after a few
};
struct Peer {
  mongoc_stream_t vtable;  // first: the driver holds a pointer to it
  PeerState* state;
};
static_assert(std::is_standard_layout_v<Peer>);

PeerState& peer(mongoc_stream_t* s) {
  return *reinterpret_cast<Peer*>(s)->state;
}

// The command name of an OP_MSG or OP_QUERY request (its first key).
const char* command_name(const Bytes& request, std::vector<char>& keep) {
  const int32_t opcode = static_cast<int32_t>(get32(request.data() + 12));
  size_t at = 16;
  if (opcode == kOpMsg) {
    at += 4 + 1;
  } else if (opcode == kOpQuery) {
    at += 4;
    while (at < request.size() && request[at]) ++at;  // the collection name
    at += 1 + 8;
  } else {
    return "";
  }
  bson_t doc;
  if (at + 4 > request.size() || !bson_init_static(&doc, request.data() + at, get32(&request[at])))
    return "";
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc) || !bson_iter_next(&it)) return "";
  keep.assign(bson_iter_key(&it), bson_iter_key(&it) + std::strlen(bson_iter_key(&it)) + 1);
  return keep.data();
}

ssize_t peer_writev(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, int32_t) {
  Bytes request;
  for (size_t i = 0; i < iovcnt; ++i) {
    const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
    request.insert(request.end(), p, p + iov[i].iov_len);
  }
  if (request.size() < 16) return static_cast<ssize_t>(request.size());
  PeerState& p = peer(s);
  const auto id = static_cast<int32_t>(get32(request.data() + 4));
  const auto opcode = static_cast<int32_t>(get32(request.data() + 12));
  std::vector<char> keep;
  const char* name = command_name(request, keep);
  Bytes answer;
  if (opcode == kOpQuery) {
    Bytes body;
    put32(body, 0);
    for (int i = 0; i < 2; ++i) put32(body, 0);  // cursor id
    put32(body, 0);
    put32(body, 1);
    const Bytes hello = hello_doc_bytes();
    body.insert(body.end(), hello.begin(), hello.end());
    answer = message(kOpReply, id, body);
  } else if (!std::strcmp(name, "hello") || !std::strcmp(name, "isMaster")) {
    Bytes body;
    put32(body, 0);
    body.push_back(0);
    const Bytes hello = hello_doc_bytes();
    body.insert(body.end(), hello.begin(), hello.end());
    answer = message(kOpMsg, id, body);
  } else if (!std::strcmp(name, "find")) {
    answer = from_input(*p.input, message(kOpMsg, id, cursor_reply(true, 42)), id);
  } else if (!std::strcmp(name, "getMore") && ++p.get_mores <= 2) {
    answer = from_input(*p.input, message(kOpMsg, id, cursor_reply(false, 0)), id);
  } else if (!std::strcmp(name, "getMore")) {
    bson_t* gone = BCON_NEW("ok", BCON_DOUBLE(0), "errmsg", BCON_UTF8("cursor not found"), "code",
                            BCON_INT32(43));
    answer = message(kOpMsg, id, msg_body(gone));
    bson_destroy(gone);
  } else if (!std::strcmp(name, "ping")) {
    answer = from_input(*p.input, message(kOpMsg, id, ok_reply()), id);
  } else {
    answer = message(kOpMsg, id, ok_reply());
  }
  p.pending.erase(p.pending.begin(), p.pending.begin() + static_cast<ptrdiff_t>(p.read_at));
  p.read_at = 0;
  p.pending.insert(p.pending.end(), answer.begin(), answer.end());
  return static_cast<ssize_t>(request.size());
}

ssize_t peer_readv(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, size_t, int32_t) {
  PeerState& p = peer(s);
  ssize_t n = 0;
  for (size_t i = 0; i < iovcnt && p.read_at < p.pending.size(); ++i) {
    const size_t part = std::min(iov[i].iov_len, p.pending.size() - p.read_at);
    std::memcpy(iov[i].iov_base, p.pending.data() + p.read_at, part);
    p.read_at += part;
    n += static_cast<ssize_t>(part);
  }
  return n;  // 0: the server closed the connection
}

ssize_t peer_poll(mongoc_stream_poll_t* streams, size_t nstreams, int32_t) {
  for (size_t i = 0; i < nstreams; ++i) streams[i].revents = streams[i].events & (POLLIN | POLLOUT);
  return static_cast<ssize_t>(nstreams);
}

void peer_destroy(mongoc_stream_t* s) {
  auto* p = reinterpret_cast<Peer*>(s);
  delete p->state;
  delete p;
}
int peer_zero(mongoc_stream_t*) {
  return 0;
}
int peer_setsockopt(mongoc_stream_t*, int, int, void*, mongoc_socklen_t) {
  return 0;
}
bool peer_false(mongoc_stream_t*) {
  return false;
}

struct Session {
  const Input* input;
  mongodb::ReplyGuardState guard;
};

mongoc_stream_t* initiator(const mongoc_uri_t*, const mongoc_host_list_t*, void* user_data,
                           bson_error_t*) {
  auto* session = static_cast<Session*>(user_data);
  auto* p = new Peer{};
  p->state = new PeerState{.input = session->input};
  mongoc_stream_t& v = p->vtable;
  v.type = 1;  // a socket, as far as polling goes
  v.destroy = peer_destroy;
  v.failed = peer_destroy;
  v.close = peer_zero;
  v.flush = peer_zero;
  v.writev = peer_writev;
  v.readv = peer_readv;
  v.setsockopt = peer_setsockopt;
  v.check_closed = peer_false;
  v.poll = peer_poll;
  v.timed_out = peer_false;
  v.should_retry = peer_false;
  return mongodb::guard_replies(&v, &session->guard);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mongoc_init();
  mongoc_log_set_handler(nullptr, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  Input input{data[0], size_t(data[1]) | size_t(data[2]) << 8, {data + 3, size - 3}};
  Session session{&input, {}};
  mongoc_client_t* client = mongoc_client_new(
      "mongodb://127.0.0.1:27017/?serverSelectionTryOnce=true&serverSelectionTimeoutMS=100&"
      "retryReads=false&retryWrites=false");
  if (!client) std::abort();
  mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
  mongoc_client_set_stream_initiator(client, initiator, &session);
  bson_error_t error;
  bool failed = false;
  // The refusal the operation's outcome answers for: destroying a cursor still open sends
  // killCursors, whose reply no one waits on, so a refusal of it may follow the outcome.
  std::optional<std::string> refused;
  if ((input.shape / 3) % 2 == 0) {
    mongoc_collection_t* coll = mongoc_client_get_collection(client, "db", "c");
    bson_t filter = BSON_INITIALIZER;
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, nullptr, nullptr);
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor, &doc)) {
      char* json = bson_as_relaxed_extended_json(doc, nullptr);
      bson_free(json);
    }
    failed = mongoc_cursor_error(cursor, &error);
    refused = session.guard.refused;
    mongoc_cursor_destroy(cursor);
    mongoc_collection_destroy(coll);
  } else {
    bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
    bson_t reply;
    failed = !mongoc_client_command_simple(client, "admin", ping, nullptr, &reply, &error);
    refused = session.guard.refused;
    bson_destroy(&reply);
    bson_destroy(ping);
  }
  if (refused && !failed) {
    std::fprintf(stderr, "property broken: a refused reply (%s) ended in success\n",
                 refused->c_str());
    std::abort();
  }
  mongoc_client_destroy(client);
  return 0;
}
