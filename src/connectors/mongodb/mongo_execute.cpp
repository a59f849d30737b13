/*
 * Carries out one shell-style MongoDB call. execute refuses mutating text on a read-only
 * connection, parses the text into a call, requires the string's database, and hands a closure to
 * run_marked, which leases a client and supplies the marker. dispatch_shell_call checks the
 * arguments of the parsed method before any server request, issues the matching driver call, and
 * fills a QueryResult with rows, counts or notices. Find, findOne, update, delete, count and
 * aggregate pass the marker as a comment option; insert and drop pass no options. Cursor results
 * go through put_table, which caps the rows and probes once for truncation.
 */
#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "connectors/mongodb/mongo_connector.h"
#include "connectors/mongodb/mongo_handles.h"
#include "safety/risk.h"

namespace quorvane::connectors::mongodb {

namespace {

using Clock = std::chrono::steady_clock;

ConnectorError invalid(std::string text) {
  return ConnectorError::invalid_input(std::move(text));
}

// No argument gives an empty filter document, which matches every document; one argument is parsed
// as the filter; more are refused, e.g. find with two arguments gives "find takes at most 1
// argument (a filter document), got 2".
ConnectorResult<BsonPtr> optional_filter(const std::vector<std::string>& args,
                                         const std::string& method) {
  if (args.empty()) return BsonPtr(bson_new());
  if (args.size() > 1)
    return std::unexpected(invalid(fmt::format(
        "{} takes at most 1 argument (a filter document), got {}", method, args.size())));
  return parse_document_arg(args[0], "filter");
}

// A missing or non-numeric field reads as 0, so a reply lacking a count yields a count of 0 rather
// than an error.
int64_t reply_int(const bson_t* reply, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, reply, key) && BSON_ITER_HOLDS_NUMBER(&it))
    return bson_iter_as_int64(&it);
  return 0;
}

// Builds {comment: marker}; callers may append further keys such as limit to the same document.
BsonPtr comment_opts(const std::string& marker) {
  return BsonPtr(BCON_NEW("comment", BCON_UTF8(marker.c_str())));
}

// Reads at most `cap` documents of `cursor` into the result, then probes for one more. The
// cursor (and the batch of documents it holds) is let go before the rows are written.
ConnectorResult<void> put_table(QueryResult& r, CursorPtr cursor, size_t cap,
                                const std::shared_ptr<json::AnswerBuffer>& answer = nullptr) {
  DocumentRows rows(answer);
  auto more = drain_into(cursor.get(), cap, rows);
  cursor.reset();
  // On a read failure the drained rows are dropped and `r` is left untouched.
  if (!more) return std::unexpected(std::move(more.error()));
  r.row_count = rows.size();
  // The probe decides truncation: with cap 100 and a 101st document present, 100 rows are kept and
  // truncated is true.
  r.truncated = *more;
  rows.finish(r);
  return {};
}

}  // namespace

ConnectorResult<QueryResult> dispatch_shell_call(
    mongoc_client_t* client, const std::string& database, const safety::ShellCall& call,
    uint32_t max_rows, const std::string& marker,
    const std::shared_ptr<json::AnswerBuffer>& answer) {
  // An unknown method is refused as unsupported before a collection handle is made or the clock
  // starts.
  auto method = safety::shell_method::parse(call.method);
  if (!method)
    return std::unexpected(ConnectorError::unsupported(
        fmt::format("the '{}' operation isn't supported yet", call.method)));
  const auto start = Clock::now();
  CollectionPtr coll(
      mongoc_client_get_collection(client, database.c_str(), call.collection.c_str()));
  const auto& args = call.args;
  // max_rows 0 means no cap, so drain_into reads until the cursor ends.
  const size_t cap = max_rows == 0 ? kNoCap : max_rows;
  QueryResult r;
  bson_error_t error{};
  // Holds the server's reply to write methods; reply_int reads the counts from it.
  Reply reply;

  switch (*method) {
    case safety::ShellMethod::Find: {
      auto filter = optional_filter(args, call.method);
      if (!filter) return std::unexpected(std::move(filter.error()));
      auto opts = comment_opts(marker);
      // The server limit is one above the cap so the probe can see whether more existed: max_rows
      // 50 gives limit 51, 50 rows kept, truncated true when a 51st arrives. Widening to int64
      // keeps max_rows at the uint32 maximum from overflowing.
      if (max_rows > 0) BSON_APPEND_INT64(opts.get(), "limit", int64_t{max_rows} + 1);
      CursorPtr cursor(
          mongoc_collection_find_with_opts(coll.get(), filter->get(), opts.get(), nullptr));
      if (auto put = put_table(r, std::move(cursor), cap, answer); !put)
        return std::unexpected(std::move(put.error()));
      break;
    }
    case safety::ShellMethod::FindOne: {
      auto filter = optional_filter(args, call.method);
      if (!filter) return std::unexpected(std::move(filter.error()));
      auto opts = comment_opts(marker);
      BSON_APPEND_INT64(opts.get(), "limit", 1);
      CursorPtr cursor(
          mongoc_collection_find_with_opts(coll.get(), filter->get(), opts.get(), nullptr));
      // Limit 1 and cap 1 keep at most one document; no answer buffer is passed here.
      if (auto put = put_table(r, std::move(cursor), 1); !put)
        return std::unexpected(std::move(put.error()));
      // findOne reports one document by design, so truncation is never shown even if more matched.
      r.truncated = false;
      break;
    }
    case safety::ShellMethod::InsertOne: {
      if (args.size() != 1)
        return std::unexpected(invalid("insertOne requires exactly 1 argument: a document"));
      auto doc = parse_document_arg(args[0], "insertOne's document argument");
      if (!doc) return std::unexpected(std::move(doc.error()));
      bson_iter_t id;
      BsonPtr to_insert;
      // A document that has its own _id is sent unchanged; otherwise a new ObjectId is written
      // first and the document's fields are appended after it, making _id the first field.
      if (bson_iter_init_find(&id, doc->get(), "_id")) {
        to_insert = std::move(*doc);
      } else {
        // The driver would generate the id without reporting it: generate it here, first.
        to_insert.reset(bson_new());
        bson_oid_t oid;
        bson_oid_init(&oid, nullptr);
        BSON_APPEND_OID(to_insert.get(), "_id", &oid);
        bson_concat(to_insert.get(), doc->get());
      }
      if (!mongoc_collection_insert_one(coll.get(), to_insert.get(), nullptr, &reply.doc, &error))
        return std::unexpected(map_mongo_err(error));
      // The iterator is set again on the document actually sent, since in the generated case the
      // first lookup found nothing.
      bson_iter_init_find(&id, to_insert.get(), "_id");
      r.rows_affected = 1;
      // The replace handler keeps invalid UTF-8 in the id from throwing while the notice is built.
      r.notices.push_back("Inserted _id: " +
                          value_to_json(&id).dump(-1, ' ', false, Json::error_handler_t::replace));
      break;
    }
    case safety::ShellMethod::InsertMany: {
      if (args.size() != 1)
        return std::unexpected(
            invalid("insertMany requires exactly 1 argument: an array of documents"));
      auto docs = parse_document_array_arg(args[0], "insertMany's document array argument");
      if (!docs) return std::unexpected(std::move(docs.error()));
      // A plain array: bson_t's alignment attribute does not survive a template argument.
      auto** ptrs = static_cast<const bson_t**>(bson_malloc0(sizeof(void*) * (docs->size() + 1)));
      for (size_t i = 0; i < docs->size(); ++i) ptrs[i] = (*docs)[i].get();
      const bool inserted = mongoc_collection_insert_many(coll.get(), ptrs, docs->size(), nullptr,
                                                          &reply.doc, &error);
      // Freed before the result is checked, so the array is released on failure as well.
      bson_free(static_cast<void*>(ptrs));
      if (!inserted) return std::unexpected(map_mongo_err(error));
      r.rows_affected = static_cast<uint64_t>(reply_int(&reply.doc, "insertedCount"));
      r.notices.push_back(fmt::format("Inserted {} document(s).", *r.rows_affected));
      break;
    }
    case safety::ShellMethod::UpdateOne:
    case safety::ShellMethod::UpdateMany: {
      if (args.size() != 2)
        return std::unexpected(invalid(fmt::format(
            "{} requires exactly 2 arguments: a filter and an update document", call.method)));
      auto filter = parse_document_arg(args[0], "filter");
      if (!filter) return std::unexpected(std::move(filter.error()));
      auto update = parse_document_arg(args[1], "update");
      if (!update) return std::unexpected(std::move(update.error()));
      auto opts = comment_opts(marker);
      const bool ok = *method == safety::ShellMethod::UpdateOne
                          ? mongoc_collection_update_one(coll.get(), filter->get(), update->get(),
                                                         opts.get(), &reply.doc, &error)
                          : mongoc_collection_update_many(coll.get(), filter->get(), update->get(),
                                                          opts.get(), &reply.doc, &error);
      if (!ok) return std::unexpected(map_mongo_err(error));
      const auto matched = reply_int(&reply.doc, "matchedCount");
      const auto modified = reply_int(&reply.doc, "modifiedCount");
      // rows_affected counts modified documents, not matched ones: a filter matching 3 of which 2
      // already hold the new values reports "Matched 3, modified 1." and rows_affected 1.
      r.rows_affected = static_cast<uint64_t>(modified);
      r.notices.push_back(fmt::format("Matched {}, modified {}.", matched, modified));
      break;
    }
    case safety::ShellMethod::DeleteOne:
    case safety::ShellMethod::DeleteMany: {
      if (args.size() != 1)
        return std::unexpected(
            invalid(fmt::format("{} requires exactly 1 argument: a filter document", call.method)));
      auto filter = parse_document_arg(args[0], "filter");
      if (!filter) return std::unexpected(std::move(filter.error()));
      auto opts = comment_opts(marker);
      const bool ok = *method == safety::ShellMethod::DeleteOne
                          ? mongoc_collection_delete_one(coll.get(), filter->get(), opts.get(),
                                                         &reply.doc, &error)
                          : mongoc_collection_delete_many(coll.get(), filter->get(), opts.get(),
                                                          &reply.doc, &error);
      if (!ok) return std::unexpected(map_mongo_err(error));
      // Deletes report only rows_affected, with no notice.
      r.rows_affected = static_cast<uint64_t>(reply_int(&reply.doc, "deletedCount"));
      break;
    }
    case safety::ShellMethod::CountDocuments: {
      auto filter = optional_filter(args, call.method);
      if (!filter) return std::unexpected(std::move(filter.error()));
      auto opts = comment_opts(marker);
      const int64_t n = mongoc_collection_count_documents(coll.get(), filter->get(), opts.get(),
                                                          nullptr, nullptr, &error);
      // count_documents returns a negative number on failure; otherwise the count is returned as a
      // one-row table with a single int column named "count".
      if (n < 0) return std::unexpected(map_mongo_err(error));
      r.columns.push_back(ResultColumn{"count", "int", false});
      r.rows.push_back({CellValue::integer(n)});
      r.row_count = 1;
      break;
    }
    case safety::ShellMethod::Aggregate: {
      if (args.size() != 1)
        return std::unexpected(invalid("aggregate requires exactly 1 argument: a pipeline array"));
      auto stages = parse_document_array_arg(args[0], "aggregate's pipeline argument");
      if (!stages) return std::unexpected(std::move(stages.error()));
      BsonPtr pipeline(bson_new());
      bson_t array;
      BSON_APPEND_ARRAY_BEGIN(pipeline.get(), "pipeline", &array);
      // A BSON array is a document keyed "0", "1", ... in order; bson_uint32_to_string yields the
      // key for index i, using `buf` when it has no ready string.
      uint32_t i = 0;
      for (auto& stage : *stages) {
        const char* key;
        char buf[16];
        size_t n = bson_uint32_to_string(i++, &key, buf, sizeof buf);
        bson_append_document(&array, key, static_cast<int>(n), stage.get());
      }
      bson_append_array_end(pipeline.get(), &array);
      auto opts = comment_opts(marker);
      // The stages go to the driver wrapped under the "pipeline" key, together with the marker
      // comment.
      CursorPtr cursor(mongoc_collection_aggregate(coll.get(), MONGOC_QUERY_NONE, pipeline.get(),
                                                   opts.get(), nullptr));
      if (auto put = put_table(r, std::move(cursor), cap, answer); !put)
        return std::unexpected(std::move(put.error()));
      break;
    }
    case safety::ShellMethod::Drop: {
      // drop accepts no arguments and is sent without options, so it carries no marker.
      if (!args.empty()) return std::unexpected(invalid("drop takes no arguments"));
      if (!mongoc_collection_drop_with_opts(coll.get(), nullptr, &error))
        return std::unexpected(map_mongo_err(error));
      r.notices.push_back("Collection dropped.");
      break;
    }
  }
  // Measured from just after the method was recognised to the end of the driver work, including
  // reading cursors into rows.
  r.duration_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  return r;
}

ConnectorResult<QueryResult> MongoConnector::execute(
    const ExecuteRequest& request, const runtime::CancellationToken& cancel) const {
  // Mutation is judged on the raw text, and the read-only refusal comes before parsing, so
  // mutating text on a read-only connection is refused even when it would not parse as a call.
  const bool writes = safety::assess_mongo_shell(request.sql).is_mutating;
  if (state_->read_only && writes)
    return std::unexpected(ConnectorError::unsupported(kReadOnlyRefused));
  auto call = safety::match_shell_call(request.sql);
  // Text that does not match the shell-call form is invalid input.
  if (!call) return std::unexpected(ConnectorError::invalid_input(kNotAShellCall));
  const auto& database = state_->default_database;
  // Shell calls run only in the string's own database; there is no fallback database.
  if (!database) return std::unexpected(ConnectorError::invalid_input(kNoDatabaseSegment));
  const auto max_rows = request.max_rows;
  // The closure captures the call, the database name, the row cap and the answer buffer by value,
  // so it does not refer to this frame's locals; run_marked decides on the client and the marker
  // and how cancellation and writes are handled.
  return run_marked(cancel, request.timeout_ms, writes,
                    [call = std::move(*call), db = *database, max_rows, answer = request.answer](
                        mongoc_client_t* c, const std::string& marker) {
                      return dispatch_shell_call(c, db, call, max_rows, marker, answer);
                    });
}

}  // namespace quorvane::connectors::mongodb
