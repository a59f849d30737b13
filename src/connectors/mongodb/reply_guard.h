#pragma once
// The guard between libmongoc and the server's socket: every message the server sends is
// checked whole before the driver may parse it, and one that does not hold together fails the
// read as a broken link would.
//
// libmongoc 1.23 trusts a reply's inner lengths: an OP_MSG section or a nested document whose
// length does not fit makes it read past its buffer or fail an assertion, which ends the
// process (seen with a stream that turned to garbage mid-answer). Stopped here, such a reply
// costs only its connection: the driver reports a stream error, which the connector answers
// as a lost connection, and the client is replaced.
//
// What a message must be to pass: a length of 16 bytes to 48,000,000 (the protocol's bound)
// that matches the bytes that came; the kind of answer the latest request asks for (OP_MSG for
// an OP_MSG, OP_REPLY for an OP_QUERY, either of them compressed); OP_MSG without a checksum, its
// first section a single document, at most one document sequence after it, every length within its
// container; OP_REPLY with its documents filling the body exactly; OP_COMPRESSED (noop, snappy,
// zlib, zstd) whose content decompresses to the announced size and passes as its original opcode.
// Every document is whole BSON down to its deepest value (at most kMaxNesting levels), as libbson's
// iterators and bson_init_static read it; a reply's cursor, when it names its namespace, names it
// as text of the form "db.collection", which libmongoc asserts when it asks for more; and the error
// a reply's body holds has a code other than 0 (its "code", and its "writeConcernError"'s, when a
// number, taken as libmongoc takes it: 32 bits of its integer value), which libmongoc asserts when
// it reads the error.

#include <mongoc/mongoc.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quorvane::connectors::mongodb {

inline constexpr size_t kMaxMessageBytes = 48'000'000;
inline constexpr int kMaxNesting = 150;

// What the request a reply answers was: libmongoc reads the answer to an OP_MSG as an OP_MSG
// and that to an OP_QUERY (its handshake) as an OP_REPLY, whatever opcode came back.
enum class Asked { Unknown, Msg, Query };

// Why one whole server message (header included), answering a request of kind `asked`, may not
// reach the driver, or nullopt.
std::optional<std::string> reply_problem(std::span<const uint8_t> message,
                                         Asked asked = Asked::Unknown);

// A client's guard: the client, for libmongoc's own way of connecting, and the reason of the
// latest reply it refused, read and cleared on the thread that uses the client (a
// mongoc_client_t is used by one thread at a time).
struct ReplyGuardState {
  mongoc_client_t* client = nullptr;
  std::optional<std::string> refused;
};

// Wraps `inner` (taking it over): reads pass through the check, everything else is the inner
// stream's. A refused message fails that read and every later one (errno EPROTO); the reason
// goes to the log and, when `state` is given, to it (`state` must outlive the stream).
mongoc_stream_t* guard_replies(mongoc_stream_t* inner, ReplyGuardState* state = nullptr);

// Makes every connection of `state->client` a guarded one: libmongoc's own way of connecting
// (TCP or Unix socket, TLS as the connection string says), then guard_replies. `state` must
// outlive the client.
void guard_client_replies(ReplyGuardState* state);

}  // namespace quorvane::connectors::mongodb
