// The reply guard's verdict on whole server messages: sound replies of every kind pass, and each
// way a reply can mislead libmongoc is refused with its reason.

#include "connectors/mongodb/reply_guard.h"

#include <gtest/gtest.h>
#include <snappy-c.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "connectors/mongodb/bson_json.h"

namespace quorvane::connectors::mongodb {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends `v` as four little-endian bytes, the byte order of every integer in the wire format. For
// example, 0x01020304 becomes 04 03 02 01.
void put32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Parses canonical extended JSON with libbson and returns the raw BSON bytes. The count comes from
// the document's own `len`, so the result is one whole document, length prefix and trailing NUL
// included.
Bytes doc_bytes(const std::string& canonical_json) {
  bson_error_t e;
  BsonPtr doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(canonical_json.data()),
                                 static_cast<ssize_t>(canonical_json.size()), &e));
  EXPECT_TRUE(doc) << e.message;
  const uint8_t* data = bson_get_data(doc.get());
  return Bytes(data, data + doc.get()->len);
}

// Builds the 16-byte message header in front of `body`: total length, request id 1, response-to 1,
// then the opcode. For example, a 10-byte body gives a declared length of 26, so the header always
// matches the size unless a case edits it afterwards.
Bytes message(int32_t opcode, const Bytes& body) {
  Bytes out;
  put32(out, static_cast<uint32_t>(16 + body.size()));
  put32(out, 1);
  put32(out, 1);
  put32(out, static_cast<uint32_t>(opcode));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// flags, then a kind-0 section of `doc`, then `more` as it stands.
Bytes msg_body(const Bytes& doc, const Bytes& more = {}, uint32_t flags = 0) {
  // An OP_MSG body: four flag bytes, then the section kind byte, 0 for a single document.
  Bytes body;
  put32(body, flags);
  body.push_back(0);
  body.insert(body.end(), doc.begin(), doc.end());
  body.insert(body.end(), more.begin(), more.end());
  return body;
}

// A kind-1 section: the kind byte, then an int32 size that counts itself, the NUL-ended name and
// the documents, but not the kind byte. For "documents" and two documents of n bytes each, the
// size is 4 + 10 + 2n.
Bytes sequence(const std::string& name, const std::vector<Bytes>& docs) {
  Bytes inner(name.begin(), name.end());
  inner.push_back(0);
  for (const auto& d : docs) inner.insert(inner.end(), d.begin(), d.end());
  Bytes out{1};
  put32(out, static_cast<uint32_t>(4 + inner.size()));
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

// An OP_REPLY body: the 20 fixed bytes of flags, cursor id, starting-from and number-returned, all
// zero, followed by the documents as they stand.
Bytes reply_body(const std::vector<Bytes>& docs) {
  Bytes body(20, 0);
  for (const auto& d : docs) body.insert(body.end(), d.begin(), d.end());
  return body;
}

// Rewraps a built message as OP_COMPRESSED. Its 16-byte header is dropped, the rest is packed with
// compressor id 0 (as is), 1 (snappy), 2 (zlib) or any other id (zstd), and a new header with
// opcode 2012 goes in front.
Bytes compressed(const Bytes& sound_msg, uint8_t compressor) {
  const Bytes inner(sound_msg.begin() + 16, sound_msg.end());
  Bytes packed;
  switch (compressor) {
    case 0:
      packed = inner;
      break;
    case 1: {
      // Snappy writes into a buffer of the worst-case size and reports the real size in `n`, so
      // the vector is sized up first and cut back after.
      size_t n = snappy_max_compressed_length(inner.size());
      packed.resize(n);
      snappy_compress(reinterpret_cast<const char*>(inner.data()), inner.size(),
                      reinterpret_cast<char*>(packed.data()), &n);
      packed.resize(n);
      break;
    }
    case 2: {
      // zlib follows the same pattern: compressBound gives the largest possible output, and
      // compress overwrites `n` with the bytes it used.
      uLongf n = compressBound(inner.size());
      packed.resize(n);
      compress(packed.data(), &n, inner.data(), inner.size());
      packed.resize(n);
      break;
    }
    default: {
      // ZSTD_compress at level 1 returns the compressed size, which becomes the final length.
      packed.resize(ZSTD_compressBound(inner.size()));
      packed.resize(ZSTD_compress(packed.data(), packed.size(), inner.data(), inner.size(), 1));
    }
  }
  Bytes body;
  // The original opcode is written as 2013 whatever `sound_msg` held, so callers pass OP_MSG
  // messages. Next come the uncompressed size (the message minus its header) and the compressor
  // id.
  put32(body, 2013);
  put32(body, static_cast<uint32_t>(inner.size()));
  body.push_back(compressor);
  body.insert(body.end(), packed.begin(), packed.end());
  return message(2012, body);
}

// A document of `depth` levels of {"a": ...} (built, as libbson's JSON reader stops at 100).
Bytes nested(int depth) {
  // Wraps the innermost {"a": 1} one level per pass. Depth 3 gives {"a": {"a": {"a": 1}}}. Each
  // outer document holds its own copy of the inner one, so the inner one is destroyed right after
  // it is appended.
  bson_t* inner = BCON_NEW("a", BCON_INT32(1));
  for (int i = 1; i < depth; ++i) {
    bson_t* outer = bson_new();
    BSON_APPEND_DOCUMENT(outer, "a", inner);
    bson_destroy(inner);
    inner = outer;
  }
  const uint8_t* data = bson_get_data(inner);
  Bytes out(data, data + inner->len);
  bson_destroy(inner);
  return out;
}

// Each case pairs one whole message, and optionally the kind of request it answers, with the exact
// refusal text, or nullopt when the guard must let it pass.
TEST(ReplyGuard, Table) {
  const Bytes ok = doc_bytes(R"({"ok": {"$numberDouble": "1.0"}})");
  const Bytes cursor = doc_bytes(
      R"({"cursor": {"id": {"$numberLong": "7"}, "ns": "db.c", "firstBatch": [{"_id": 1}]},)"
      R"( "ok": {"$numberDouble": "1.0"}})");
  // The sound OP_MSG reply that the compressed and damaged variants below start from.
  const Bytes sound = message(2013, msg_body(cursor));
  // The nested first document of the batch, its last byte no longer its end.
  Bytes bad_nested = cursor;
  {
    // Finds the bytes of {"_id": 1} inside the cursor document. Its last byte is its terminating
    // NUL, and overwriting it leaves every declared length unchanged while the nested document no
    // longer ends where its length says.
    const Bytes first = doc_bytes(R"({"_id": 1})");
    auto at = std::search(bad_nested.begin(), bad_nested.end(), first.begin(), first.end());
    ASSERT_NE(at, bad_nested.end());
    *(at + static_cast<ptrdiff_t>(first.size()) - 1) = 'x';
  }
  // Raises the low byte of the declared length, so the header claims one byte more than the
  // message holds.
  Bytes wrong_length = sound;
  wrong_length[0] += 1;
  // Drops the last byte while the header keeps the old length: the same mismatch from the other
  // side.
  Bytes cut = sound;
  cut.pop_back();
  // Offset 21 is 16 header bytes, 4 flag bytes and 1 kind byte, the first byte of the section
  // document's length. Adding 8 makes the document claim 8 bytes beyond the end of the message.
  Bytes section_past_end = message(2013, msg_body(ok));
  section_past_end[16 + 4 + 1] += 8;  // the document's own length

  // `asked` defaults to Unknown, under which both OP_MSG and OP_REPLY pass; the last cases pin it
  // to check a reply against its request.
  struct Case {
    const char* name;
    Bytes message;
    std::optional<std::string> problem;  // nullopt: passes
    Asked asked = Asked::Unknown;        // the request it answers
  };
  const std::vector<Case> cases = {
      {"a cursor reply", sound, std::nullopt},
      {"a reply with a document sequence",
       message(2013, msg_body(ok, sequence("documents", {ok, ok}))), std::nullopt},
      {"a legacy reply", message(1, reply_body({ok})), std::nullopt},
      {"a legacy reply without documents", message(1, reply_body({})), std::nullopt},
      {"noop-compressed", compressed(sound, 0), std::nullopt},
      {"snappy-compressed", compressed(sound, 1), std::nullopt},
      {"zlib-compressed", compressed(sound, 2), std::nullopt},
      {"zstd-compressed", compressed(sound, 3), std::nullopt},
      {"nested as deep as allowed", message(2013, msg_body(nested(kMaxNesting))), std::nullopt},
      {"shorter than a header", Bytes(8, 0), "a message shorter than its header"},
      {"a length that is not its size", wrong_length, "a message whose length is not its size"},
      {"cut short", cut, "a message whose length is not its size"},
      {"a nested document without its end", message(2013, msg_body(bad_nested)),
       "a malformed nested document"},
      {"a section past the end", section_past_end, "an OP_MSG document past its end"},
      {"a checksum", message(2013, msg_body(ok, {0, 0, 0, 0}, 1)), "an OP_MSG with a checksum"},
      {"a sequence first",
       message(2013,
               [&] {
                 // A body of flags 0 followed directly by a kind-1 section, so the first section
                 // is a sequence rather than a document.
                 Bytes b;
                 put32(b, 0);
                 const Bytes seq = sequence("documents", {ok});
                 b.insert(b.end(), seq.begin(), seq.end());
                 return b;
               }()),
       "an OP_MSG section of kind 1 in place 1"},
      {"three sections",
       message(2013, msg_body(ok,
                              [&] {
                                // Two more kind-0 sections, each a 0 kind byte and the same
                                // document, which makes three sections in all with the first.
                                Bytes more{0};
                                more.insert(more.end(), ok.begin(), ok.end());
                                more.push_back(0);
                                more.insert(more.end(), ok.begin(), ok.end());
                                return more;
                              }())),
       "an OP_MSG with more than two sections"},
      {"an unknown section kind", message(2013, msg_body(ok, {2, 5, 0, 0, 0})),
       "an OP_MSG section of kind 2 in place 2"},
      {"a sequence without its name", message(2013, msg_body(ok, {1, 6, 0, 0, 0, 'a', 'b'})),
       "an OP_MSG sequence without its name"},
      {"nested too deep", message(2013, msg_body(nested(kMaxNesting + 1))),
       "documents nested deeper than 150"},
      {"a legacy reply whose documents overrun",
       message(1,
               [&] {
                 // Drops the document's last byte. `message` recomputes the header length from
                 // this shorter body, so only the document's own length overruns.
                 Bytes b = reply_body({ok});
                 b.pop_back();
                 return b;
               }()),
       "a document longer than its message"},
      {"a cursor namespace without a collection",
       message(2013, msg_body(doc_bytes(R"({"cursor": {"id": 1, "ns": "db"}, "ok": 1})"))),
       "a cursor whose namespace names no collection"},
      {"a cursor namespace that is no text",
       message(2013, msg_body(doc_bytes(R"({"cursor": {"id": 1, "ns": 5}, "ok": 1})"))),
       "a cursor whose namespace is no text"},
      {"an error with its code",
       message(2013, msg_body(doc_bytes(R"({"ok": 0, "errmsg": "no", "code": 2})"))), std::nullopt},
      {"an error whose code is 0",
       message(2013, msg_body(doc_bytes(R"({"ok": 0, "errmsg": "no", "code": 0})"))),
       "an error whose code is 0"},
      {"a code of 2^32, which is 0 in 32 bits",
       message(2013, msg_body(doc_bytes(R"({"ok": 0, "code": {"$numberLong": "4294967296"}})"))),
       "an error whose code is 0"},
      {"a code below 1", message(2013, msg_body(doc_bytes(R"({"ok": 0, "code": 0.5})"))),
       "an error whose code is 0"},
      {"a code that is text", message(2013, msg_body(doc_bytes(R"({"ok": 0, "code": "0"})"))),
       std::nullopt},
      {"a write concern error whose code is 0",
       message(2013, msg_body(doc_bytes(
                         R"({"ok": 1, "writeConcernError": {"code": 0, "errmsg": "x"}})"))),
       "a write concern error whose code is 0"},
      {"a legacy reply whose error's code is 0",
       message(1, reply_body({doc_bytes(R"({"$err": "no", "code": 0})")})),
       "an error whose code is 0"},
      {"a code of 0 in a document of a sequence",
       message(2013, msg_body(ok, sequence("documents", {doc_bytes(R"({"code": 0})")}))),
       std::nullopt},
      {"an unknown opcode", message(2004, msg_body(ok)), "a message of opcode 2004"},
      {"a reply answering its own kind of request", sound, std::nullopt, Asked::Msg},
      {"a legacy reply answering its own kind of request", message(1, reply_body({ok})),
       std::nullopt, Asked::Query},
      {"a compressed reply answering its own kind", compressed(sound, 2), std::nullopt, Asked::Msg},
      {"a legacy reply answering an OP_MSG", message(1, reply_body({})),
       "a message of opcode 1 answering an OP_MSG", Asked::Msg},
      {"an OP_MSG answering an OP_QUERY", sound, "a message of opcode 2013 answering an OP_QUERY",
       Asked::Query},
      {"a compressed reply that is not what it says",
       [&] {
         // Offset 20 is the low byte of the announced uncompressed size, just after the original
         // opcode. Raising it makes the zlib output one byte shorter than announced.
         Bytes m = compressed(sound, 2);
         m[16 + 4] += 1;  // the announced size
         return m;
       }(),
       "an OP_COMPRESSED that does not decompress to its size"},
      {"an unknown compressor",
       [&] {
         // Offset 24 is the compressor id byte; 9 is none of the ids 0 to 3 this file packs with.
         Bytes m = compressed(sound, 0);
         m[16 + 8] = 9;
         return m;
       }(),
       "an OP_COMPRESSED with compressor 9"},
      {"a compressed reply hiding a bad one", compressed(message(2013, msg_body(bad_nested)), 3),
       "a malformed nested document"},
  };
  // Compares the optional verdicts as a whole, so a pass that should fail or the wrong reason both
  // report the case name.
  for (const auto& c : cases) {
    EXPECT_EQ(reply_problem(c.message, c.asked), c.problem) << c.name;
  }
}

}  // namespace
}  // namespace quorvane::connectors::mongodb
