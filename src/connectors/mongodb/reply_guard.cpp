#include "connectors/mongodb/reply_guard.h"

#include <netdb.h>
#include <poll.h>
#include <snappy-c.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/log.h"

// libmongoc's own stream initiator (TCP or Unix socket, TLS and its options from the client):
// exported by the library, though its declaration sits in a private header.
extern "C" mongoc_stream_t* mongoc_client_default_stream_initiator(const mongoc_uri_t* uri,
                                                                   const mongoc_host_list_t* host,
                                                                   void* user_data,
                                                                   bson_error_t* error);

namespace quorvane::connectors::mongodb {
namespace {

constexpr int32_t kOpReply = 1;
constexpr int32_t kOpQuery = 2004;
constexpr int32_t kOpCompressed = 2012;
constexpr int32_t kOpMsg = 2013;
constexpr uint32_t kChecksumPresent = 1;
constexpr size_t kHeaderBytes = 16;

using Bytes = std::span<const uint8_t>;
using Problem = std::optional<std::string>;

uint32_t le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return BSON_UINT32_FROM_LE(v);
}

// One document, whole: its length and end byte, each element's extent (libbson's iterator
// checks those), and every nested document, array and scope the same way, down to the last.
Problem document_problem(Bytes doc, int depth) {
  if (depth >= kMaxNesting) return fmt::format("documents nested deeper than {}", kMaxNesting);
  const char* what = depth == 0 ? "a malformed document" : "a malformed nested document";
  bson_t b;
  bson_iter_t it;
  if (!bson_init_static(&b, doc.data(), doc.size()) || !bson_iter_init(&it, &b))
    return std::string(what);
  while (bson_iter_next(&it)) {
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    switch (bson_iter_type(&it)) {
      case BSON_TYPE_DOCUMENT:
        bson_iter_document(&it, &len, &data);
        break;
      case BSON_TYPE_ARRAY:
        bson_iter_array(&it, &len, &data);
        break;
      case BSON_TYPE_CODEWSCOPE: {
        uint32_t code_len = 0;
        bson_iter_codewscope(&it, &code_len, &len, &data);
        break;
      }
      default:
        continue;
    }
    if (!data) return std::string("a malformed nested document");
    if (auto p = document_problem(Bytes(data, len), depth + 1)) return p;
  }
  // The iterator stops early, with the offset of the damage, at an element that does not fit.
  if (it.err_off != 0) return fmt::format("a malformed element at offset {}", it.err_off);
  return std::nullopt;
}

// The one part of a reply libmongoc takes on trust beyond its structure: the namespace of a
// cursor, which it splits at the first "." and asserts to name a collection (a getMore of a
// cursor whose "ns" is not "db.collection" ends the process).
Problem cursor_problem(Bytes doc) {
  bson_t b;
  bson_iter_t it, cursor;
  if (!bson_init_static(&b, doc.data(), doc.size()) || !bson_iter_init_find(&it, &b, "cursor") ||
      !BSON_ITER_HOLDS_DOCUMENT(&it) || !bson_iter_recurse(&it, &cursor) ||
      !bson_iter_find(&cursor, "ns")) {
    return std::nullopt;
  }
  if (!BSON_ITER_HOLDS_UTF8(&cursor)) return std::string("a cursor whose namespace is no text");
  uint32_t len = 0;
  const char* ns = bson_iter_utf8(&cursor, &len);
  const std::string_view text(ns, len);
  const size_t dot = text.find('.');
  if (text.find('\0') != std::string_view::npos || dot == 0 || dot == std::string_view::npos ||
      dot + 1 == text.size()) {
    return std::string("a cursor whose namespace names no collection");
  }
  return std::nullopt;
}

// Whether libmongoc reads an error code of 0 from `it`: a number whose integer value, cut to 32
// bits as libmongoc cuts it, is 0.
bool zero_code(const bson_iter_t& it) {
  return BSON_ITER_HOLDS_NUMBER(&it) && static_cast<uint32_t>(bson_iter_as_int64(&it)) == 0;
}

// The error of a reply's body as libmongoc reads it (whole, checked before): the first "code",
// and the first "code" of the first "writeConcernError", which it asserts are not 0.
Problem error_code_problem(Bytes doc) {
  bson_t b;
  bson_iter_t it, inner;
  if (!bson_init_static(&b, doc.data(), doc.size())) return std::nullopt;
  if (bson_iter_init_find(&it, &b, "code") && zero_code(it))
    return std::string("an error whose code is 0");
  if (bson_iter_init_find(&it, &b, "writeConcernError") && BSON_ITER_HOLDS_DOCUMENT(&it) &&
      bson_iter_recurse(&it, &inner) && bson_iter_find(&inner, "code") && zero_code(inner))
    return std::string("a write concern error whose code is 0");
  return std::nullopt;
}

// A reply document: whole, and a cursor in it as libmongoc can follow it; the body (the one
// libmongoc reads as the reply) also with an error as it reads one.
Problem reply_document_problem(Bytes doc, bool body) {
  if (auto p = document_problem(doc, 0)) return p;
  if (auto p = cursor_problem(doc)) return p;
  return body ? error_code_problem(doc) : std::nullopt;
}

// Documents one after another, filling `area` exactly; the first is the body when `body` is set.
Problem document_run_problem(Bytes area, bool body) {
  for (bool first = true; !area.empty(); first = false) {
    if (area.size() < 5) return std::string("a document cut short");
    const uint32_t len = le32(area.data());
    if (len < 5 || len > area.size()) return std::string("a document longer than its message");
    if (auto p = reply_document_problem(area.first(len), body && first)) return p;
    area = area.subspan(len);
  }
  return std::nullopt;
}

// The body of an OP_MSG after its header. libmongoc keeps two sections and takes the first as
// the reply document; it neither reads a checksum nor checks a section's length.
Problem msg_problem(Bytes body) {
  if (body.size() < 4 + 1 + 5) return std::string("an OP_MSG too short for its document");
  if (le32(body.data()) & kChecksumPresent) return std::string("an OP_MSG with a checksum");
  body = body.subspan(4);
  for (int section = 0; !body.empty(); ++section) {
    if (section == 2) return std::string("an OP_MSG with more than two sections");
    const uint8_t kind = body[0];
    body = body.subspan(1);
    if (body.size() < 4) return std::string("an OP_MSG section cut short");
    const uint32_t len = le32(body.data());
    if (kind == 0) {
      if (len < 5 || len > body.size()) return std::string("an OP_MSG document past its end");
      if (auto p = reply_document_problem(body.first(len), true)) return p;
    } else if (kind == 1 && section == 1) {
      if (len < 5 || len > body.size()) return std::string("an OP_MSG sequence past its end");
      Bytes seq = body.subspan(4, len - 4);
      const void* nul = std::memchr(seq.data(), 0, seq.size());
      if (!nul) return std::string("an OP_MSG sequence without its name");
      const size_t name = static_cast<const uint8_t*>(nul) - seq.data() + 1;
      if (auto p = document_run_problem(seq.subspan(name), false)) return p;
    } else {
      return fmt::format("an OP_MSG section of kind {} in place {}", kind, section + 1);
    }
    body = body.subspan(len);
  }
  return std::nullopt;
}

// The body of an OP_REPLY after its header: flags, cursor id, start, count, documents.
Problem reply_body_problem(Bytes body) {
  if (body.size() < 20) return std::string("an OP_REPLY cut short");
  return document_run_problem(body.subspan(20), true);
}

Problem body_problem(int32_t opcode, Bytes body, Asked asked);

// OP_COMPRESSED: decompressed to exactly the announced size, then judged as what it carries.
Problem compressed_problem(Bytes body, Asked asked) {
  if (body.size() < 9) return std::string("an OP_COMPRESSED cut short");
  const auto original = static_cast<int32_t>(le32(body.data()));
  const uint32_t size = le32(body.data() + 4);
  const uint8_t compressor = body[8];
  const Bytes packed = body.subspan(9);
  if (original != kOpMsg && original != kOpReply)
    return fmt::format("an OP_COMPRESSED carrying opcode {}", original);
  if (size > kMaxMessageBytes - kHeaderBytes)
    return std::string("an OP_COMPRESSED announcing more than a message may hold");
  std::vector<uint8_t> out(size);
  bool ok = false;
  switch (compressor) {
    case 0:  // noop
      ok = packed.size() == size;
      if (ok) std::memcpy(out.data(), packed.data(), size);
      break;
    case 1: {
      size_t announced = 0, got = size;
      ok = snappy_uncompressed_length(reinterpret_cast<const char*>(packed.data()), packed.size(),
                                      &announced) == SNAPPY_OK &&
           announced == size &&
           snappy_uncompress(reinterpret_cast<const char*>(packed.data()), packed.size(),
                             reinterpret_cast<char*>(out.data()), &got) == SNAPPY_OK &&
           got == size;
      break;
    }
    case 2: {
      uLongf got = size;
      ok = uncompress(out.data(), &got, packed.data(), packed.size()) == Z_OK && got == size;
      break;
    }
    case 3: {
      const size_t got = ZSTD_decompress(out.data(), size, packed.data(), packed.size());
      ok = !ZSTD_isError(got) && got == size;
      break;
    }
    default:
      return fmt::format("an OP_COMPRESSED with compressor {}", compressor);
  }
  if (!ok) return std::string("an OP_COMPRESSED that does not decompress to its size");
  return body_problem(original, out, asked);
}

Problem body_problem(int32_t opcode, Bytes body, Asked asked) {
  if ((asked == Asked::Msg && opcode != kOpMsg) || (asked == Asked::Query && opcode != kOpReply)) {
    return fmt::format("a message of opcode {} answering an {}", opcode,
                       asked == Asked::Msg ? "OP_MSG" : "OP_QUERY");
  }
  switch (opcode) {
    case kOpMsg:
      return msg_problem(body);
    case kOpReply:
      return reply_body_problem(body);
    default:
      return fmt::format("a message of opcode {}", opcode);
  }
}

// ---- the stream ----

constexpr int kGuardedStreamType = 0x5147;  // none of libmongoc's own

// What a guarded stream keeps besides its table of functions.
struct Reader {
  mongoc_stream_t* inner = nullptr;
  ReplyGuardState* state = nullptr;
  std::vector<uint8_t> frame;  // the message read so far
  size_t expected = 0;         // its length, once its first four bytes have come
  bool refused = false;
  // The request being written: its first 20 bytes (header, and a compressed one's original
  // opcode) and how many of its bytes are still to go; what the latest one asked.
  std::vector<uint8_t> request;
  size_t request_left = 0;
  Asked asked = Asked::Unknown;
};

// libmongoc holds a pointer to the table, the first member, and hands it back.
struct Guarded {
  mongoc_stream_t vtable;
  Reader* reader;
};
static_assert(std::is_standard_layout_v<Guarded>);

Reader& reader(mongoc_stream_t* s) {
  return *reinterpret_cast<Guarded*>(s)->reader;
}

// Takes bytes the server sent, in order; a problem once a message is whole and unsound, or as
// soon as its length is out of bounds.
Problem take(Reader& g, const uint8_t* p, size_t n) {
  while (n > 0) {
    const size_t want = g.expected ? g.expected - g.frame.size() : 4 - g.frame.size();
    const size_t part = std::min(want, n);
    g.frame.insert(g.frame.end(), p, p + part);
    p += part;
    n -= part;
    if (!g.expected) {
      if (g.frame.size() < 4) continue;
      g.expected = le32(g.frame.data());
      if (g.expected < kHeaderBytes || g.expected > kMaxMessageBytes)
        return fmt::format("a message length of {} bytes", g.expected);
      g.frame.reserve(std::min<size_t>(g.expected, 16u << 20));
      continue;
    }
    if (g.frame.size() < g.expected) continue;
    auto problem = reply_problem(g.frame, g.asked);
    g.frame.clear();
    g.expected = 0;
    if (problem) return problem;
  }
  return std::nullopt;
}

ssize_t guarded_readv(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, size_t min_bytes,
                      int32_t timeout_msec) {
  Reader& r = reader(s);
  if (!r.refused) {
    const ssize_t n = mongoc_stream_readv(r.inner, iov, iovcnt, min_bytes, timeout_msec);
    if (n <= 0) return n;
    size_t left = static_cast<size_t>(n);
    Problem problem;
    for (size_t i = 0; i < iovcnt && left > 0 && !problem; ++i) {
      const size_t part = std::min(left, static_cast<size_t>(iov[i].iov_len));
      problem = take(r, static_cast<const uint8_t*>(iov[i].iov_base), part);
      left -= part;
    }
    if (!problem) return n;
    r.refused = true;
    log::get("connectors.mongodb")
        ->warn(
            "a reply of the server was refused before the driver read it: {}; its connection "
            "is closed",
            *problem);
    if (r.state) r.state->refused = std::move(problem);
  }
  errno = EPROTO;
  return -1;
}

void release(mongoc_stream_t* s, void (*inner_end)(mongoc_stream_t*)) {
  auto* g = reinterpret_cast<Guarded*>(s);
  inner_end(g->reader->inner);
  delete g->reader;
  delete g;
}

void guarded_destroy(mongoc_stream_t* s) {
  release(s, mongoc_stream_destroy);
}

void guarded_failed(mongoc_stream_t* s) {
  release(s, mongoc_stream_failed);
}

int guarded_close(mongoc_stream_t* s) {
  return mongoc_stream_close(reader(s).inner);
}

int guarded_flush(mongoc_stream_t* s) {
  return mongoc_stream_flush(reader(s).inner);
}

// Follows the requests in the bytes that went out, for the kind of answer each asks for.
void sent(Reader& r, const uint8_t* p, size_t n) {
  while (n > 0) {
    if (r.request_left > 0) {  // the rest of a request whose start was read
      const size_t part = std::min(r.request_left, n);
      r.request_left -= part;
      p += part;
      n -= part;
      continue;
    }
    const size_t part = std::min(20 - r.request.size(), n);
    r.request.insert(r.request.end(), p, p + part);
    p += part;
    n -= part;
    if (r.request.size() < 20) continue;
    int32_t opcode = static_cast<int32_t>(le32(r.request.data() + 12));
    if (opcode == kOpCompressed) opcode = static_cast<int32_t>(le32(r.request.data() + 16));
    r.asked = opcode == kOpQuery ? Asked::Query : Asked::Msg;
    // Every request of the driver holds more than 20 bytes.
    r.request_left = std::max<size_t>(le32(r.request.data()), 20) - 20;
    r.request.clear();
  }
}

ssize_t guarded_writev(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt,
                       int32_t timeout_msec) {
  Reader& r = reader(s);
  const ssize_t n = mongoc_stream_writev(r.inner, iov, iovcnt, timeout_msec);
  size_t left = n > 0 ? static_cast<size_t>(n) : 0;
  for (size_t i = 0; i < iovcnt && left > 0; ++i) {
    const size_t part = std::min(left, static_cast<size_t>(iov[i].iov_len));
    sent(r, static_cast<const uint8_t*>(iov[i].iov_base), part);
    left -= part;
  }
  return n;
}

int guarded_setsockopt(mongoc_stream_t* s, int level, int optname, void* optval,
                       mongoc_socklen_t optlen) {
  return mongoc_stream_setsockopt(reader(s).inner, level, optname, optval, optlen);
}

// Polling and the search for the TLS layer go to the streams below.
mongoc_stream_t* guarded_base(mongoc_stream_t* s) {
  return reader(s).inner;
}

bool guarded_check_closed(mongoc_stream_t* s) {
  return mongoc_stream_check_closed(reader(s).inner);
}

bool guarded_timed_out(mongoc_stream_t* s) {
  return mongoc_stream_timed_out(reader(s).inner);
}

bool guarded_should_retry(mongoc_stream_t* s) {
  const Reader& r = reader(s);
  return !r.refused && mongoc_stream_should_retry(r.inner);
}

// Why `host` cannot be reached, by one more connection attempt to each of its addresses (an
// answer the network gives at once, such as a refusal, else "connection timed out").
std::string connect_failure_cause(const mongoc_host_list_t& host) {
  constexpr int kWaitMs = 300;
  std::string why = "connection timed out";
  if (host.family == AF_UNIX) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t len = std::strlen(host.host);
    if (len >= sizeof addr.sun_path) return std::strerror(ENAMETOOLONG);
    std::memcpy(addr.sun_path, host.host, len);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      why = std::strerror(errno);
    ::close(fd);
    return why;
  }
  addrinfo hints{};
  hints.ai_family = host.family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(host.port);
  if (::getaddrinfo(host.host, port.c_str(), &hints, &list) != 0) return why;
  for (addrinfo* a = list; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        why = std::strerror(errno);
      } else {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (::poll(&p, 1, kWaitMs) == 1 &&
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
          why = std::strerror(err);
        }
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(list);
  return why;
}

mongoc_stream_t* guarded_initiator(const mongoc_uri_t* uri, const mongoc_host_list_t* host,
                                   void* user_data, bson_error_t* error) {
  auto* state = static_cast<ReplyGuardState*>(user_data);
  mongoc_stream_t* inner = mongoc_client_default_stream_initiator(uri, host, state->client, error);
  if (inner) return guard_replies(inner, state);
  // Its text names the host but not why it could not be reached: asked once more, briefly.
  if (error && error->code == MONGOC_ERROR_STREAM_CONNECT) {
    const std::string why = connect_failure_cause(*host);
    const size_t used = std::strlen(error->message);
    std::snprintf(error->message + used, sizeof error->message - used, ": %s", why.c_str());
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> reply_problem(std::span<const uint8_t> message, Asked asked) {
  if (message.size() < kHeaderBytes) return std::string("a message shorter than its header");
  if (le32(message.data()) != message.size())
    return std::string("a message whose length is not its size");
  const auto opcode = static_cast<int32_t>(le32(message.data() + 12));
  const Bytes body = message.subspan(kHeaderBytes);
  if (opcode == kOpCompressed) return compressed_problem(body, asked);
  return body_problem(opcode, body, asked);
}

mongoc_stream_t* guard_replies(mongoc_stream_t* inner, ReplyGuardState* state) {
  auto* g = new Guarded{};
  g->reader = new Reader{.inner = inner, .state = state};
  mongoc_stream_t& v = g->vtable;
  v.type = kGuardedStreamType;
  v.destroy = guarded_destroy;
  v.failed = guarded_failed;
  v.close = guarded_close;
  v.flush = guarded_flush;
  v.writev = guarded_writev;
  v.readv = guarded_readv;
  v.setsockopt = guarded_setsockopt;
  v.get_base_stream = guarded_base;
  v.check_closed = guarded_check_closed;
  v.timed_out = guarded_timed_out;
  v.should_retry = guarded_should_retry;
  return &v;
}

void guard_client_replies(ReplyGuardState* state) {
  mongoc_client_set_stream_initiator(state->client, guarded_initiator, state);
}

}  // namespace quorvane::connectors::mongodb
