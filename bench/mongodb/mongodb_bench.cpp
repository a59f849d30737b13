// The connector's page fetch and shell find, each including the JSON text the UI receives,
// against a bare libmongoc loop that reads the same documents as relaxed Extended JSON (the
// floor); the same bare loop on a client behind the reply guard, for what the guard costs on
// the wire; and the guard's check alone of an 11 MB reply. Needs the wire server of
// scripts/test-services (QV_MONGO_PORT).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "connectors/mongodb/mongo_connector.h"
#include "connectors/mongodb/mongo_handles.h"
#include "connectors/mongodb/reply_guard.h"
#include "json/json_out.h"

namespace {

using namespace quorvane::connectors;
using namespace quorvane::connectors::mongodb;

// Shared fixture: one database per process, named after the process id so concurrent runs do not
// collide, filled with 1000 small documents. The raw client it keeps serves the bare loops.
struct Server {
  // QV_MONGO_PORT picks the port; 27017 is used otherwise.
  std::string port = std::getenv("QV_MONGO_PORT") ? std::getenv("QV_MONGO_PORT") : "27017";
  std::string db = fmt::format("qvbench_{}", getpid());
  std::string uri() const { return fmt::format("mongodb://127.0.0.1:{}/{}", port, db); }
  mongoc_client_t* raw = nullptr;
  Server() {
    init_driver();
    raw = mongoc_client_new(uri().c_str());
    CollectionPtr c(mongoc_client_get_collection(raw, db.c_str(), "docs"));
    // A single bulk insert of all 1000 documents; its result is not checked.
    mongoc_bulk_operation_t* bulk =
        mongoc_collection_create_bulk_operation_with_opts(c.get(), nullptr);
    for (int i = 0; i < 1000; ++i) {
      BsonPtr doc(BCON_NEW("i", BCON_INT32(i), "name", BCON_UTF8("some text value"), "x",
                           BCON_DOUBLE(i * 0.5), "tags", "[", BCON_UTF8("a"), BCON_UTF8("b"), "]"));
      mongoc_bulk_operation_insert(bulk, doc.get());
    }
    mongoc_bulk_operation_execute(bulk, nullptr, nullptr);
    mongoc_bulk_operation_destroy(bulk);
  }
  ~Server() {
    // Dropping the database on destruction leaves the server as it was.
    DatabasePtr d(mongoc_client_get_database(raw, db.c_str()));
    mongoc_database_drop(d.get(), nullptr);
    mongoc_client_destroy(raw);
  }
};

Server& server() {
  // Built on first use and destroyed at program exit, so the data is inserted once per process and
  // the database dropped at the end.
  static Server s;
  return s;
}

// Reads documents from skip up to limit and converts each to relaxed Extended JSON, as the UI's
// text would be. It sums the text lengths so the work cannot be optimised away; with count, the
// collection's document count is added to that sum.
size_t bare_read(mongoc_client_t* raw, int64_t skip, int64_t limit, bool count) {
  auto& s = server();
  CollectionPtr c(mongoc_client_get_collection(raw, s.db.c_str(), "docs"));
  bson_t empty = BSON_INITIALIZER;
  BsonPtr opts(BCON_NEW("skip", BCON_INT64(skip), "limit", BCON_INT64(limit)));
  CursorPtr cursor(mongoc_collection_find_with_opts(c.get(), &empty, opts.get(), nullptr));
  const bson_t* doc;
  size_t bytes = 0;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    size_t len;
    char* text = bson_as_relaxed_extended_json(doc, &len);
    bytes += len;
    bson_free(text);
  }
  if (count)
    bytes += static_cast<size_t>(
        mongoc_collection_count_documents(c.get(), &empty, nullptr, nullptr, nullptr, nullptr));
  return bytes;
}

void BM_BarePage(benchmark::State& state) {
  // Skip 500, limit 100 and a count of the collection: one page together with its total.
  for (auto _ : state) benchmark::DoNotOptimize(bare_read(server().raw, 500, 100, true));
}
void BM_BareFind1000(benchmark::State& state) {
  // The collection holds 1000 documents, so the limit of 1001 reads all of them.
  for (auto _ : state) benchmark::DoNotOptimize(bare_read(server().raw, 0, 1001, false));
}
void BM_BareFind1000Guarded(benchmark::State& state) {
  // A separate client with guard_client_replies applied, so the shared raw client stays unguarded;
  // this client is destroyed here after the loop.
  ReplyGuardState guard{mongoc_client_new(server().uri().c_str()), std::nullopt};
  guard_client_replies(&guard);
  for (auto _ : state) benchmark::DoNotOptimize(bare_read(guard.client, 0, 1001, false));
  mongoc_client_destroy(guard.client);
}

// A sound find reply of about 11 MB: 100,000 documents of the bench's shape.
std::vector<uint8_t> big_reply() {
  // A cursor id of 0 marks the batch as complete, so no getMore is needed.
  bson_t doc = BSON_INITIALIZER, cursor, batch;
  BSON_APPEND_DOCUMENT_BEGIN(&doc, "cursor", &cursor);
  BSON_APPEND_INT64(&cursor, "id", 0);
  BSON_APPEND_UTF8(&cursor, "ns", "db.docs");
  BSON_APPEND_ARRAY_BEGIN(&cursor, "firstBatch", &batch);
  for (int i = 0; i < 100'000; ++i) {
    const std::string key = std::to_string(i);
    bson_t item, tags;
    // Array elements are keyed by their decimal index, as BSON arrays require.
    BSON_APPEND_DOCUMENT_BEGIN(&batch, key.c_str(), &item);
    BSON_APPEND_INT32(&item, "i", i);
    BSON_APPEND_UTF8(&item, "name", "some text value with a few more words in it");
    BSON_APPEND_DOUBLE(&item, "x", i * 0.5);
    BSON_APPEND_ARRAY_BEGIN(&item, "tags", &tags);
    BSON_APPEND_UTF8(&tags, "0", "a");
    BSON_APPEND_UTF8(&tags, "1", "b");
    bson_append_array_end(&item, &tags);
    bson_append_document_end(&batch, &item);
  }
  bson_append_array_end(&cursor, &batch);
  bson_append_document_end(&doc, &cursor);
  BSON_APPEND_DOUBLE(&doc, "ok", 1);
  // Room for the 16-byte wire header, the 4-byte flag bits and the one-byte section kind, all
  // zero, before the body document; a zero kind byte marks the document as the message body.
  std::vector<uint8_t> msg(16 + 4 + 1);
  // The message length counts the header as well as the body.
  const uint32_t len = static_cast<uint32_t>(msg.size() + doc.len);
  std::memcpy(msg.data(), &len, 4);
  // The OP_MSG opcode goes at offset 12, after the length, request id and response id.
  const uint32_t op_msg = 2013;
  std::memcpy(msg.data() + 12, &op_msg, 4);
  msg.insert(msg.end(), bson_get_data(&doc), bson_get_data(&doc) + doc.len);
  bson_destroy(&doc);
  return msg;
}

void BM_ReplyGuardCheck(benchmark::State& state) {
  const auto reply = big_reply();
  // Only the check is timed; the 11 MB reply is built once before the loop.
  for (auto _ : state) benchmark::DoNotOptimize(reply_problem(reply, Asked::Msg));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}

void BM_Page(benchmark::State& state) {
  // Connected once outside the loop; the token is never cancelled.
  auto c = MongoConnector::connect(server().uri(), std::nullopt, false);
  quorvane::runtime::CancellationToken token;
  for (auto _ : state) {
    // Each round includes writing the page as JSON, as the UI receives it, for comparison with
    // BM_BarePage.
    auto r = c->fetch_data({server().db, "docs"}, FetchOptions{100, 500}, token);
    benchmark::DoNotOptimize(quorvane::json::to_json_text(*r).size());
  }
}
void BM_Find1000(benchmark::State& state) {
  auto c = MongoConnector::connect(server().uri(), std::nullopt, false);
  quorvane::runtime::CancellationToken token;
  for (auto _ : state) {
    // A shell find capped at 1000 rows, for comparison with BM_BareFind1000.
    auto r = c->execute(ExecuteRequest{"db.docs.find()", std::nullopt, 1000, 0}, token);
    benchmark::DoNotOptimize(quorvane::json::to_json_text(*r).size());
  }
}

BENCHMARK(BM_Page)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Find1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareFind1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareFind1000Guarded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplyGuardCheck)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
