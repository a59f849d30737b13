/*
 * Implements the MongoDB connector on top of two pools opened at connect: a work pool for data
 * reads and a catalogue pool whose sockets have a bounded timeout, used for the connection test,
 * browsing, describing and killing operations. Catalogue calls lease a client, run one helper and
 * discard that client when the failure is a lost connection. Data reads go through run_marked,
 * which tags every server command with a unique comment marker, runs the work under run_guarded,
 * and on cancel or timeout finds and kills the tagged operations from a catalogue client. Cursor
 * helpers turn documents into JSON or packed rows up to a cap and say whether more remain.
 */
#include "connectors/mongodb/mongo_connector.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>

#include "connectors/mongodb/mongo_handles.h"
#include "connectors/run_guarded.h"
#include "core/log.h"
#include "runtime/thread_pool.h"
#include "text/unicode_text.h"

namespace quorvane::connectors::mongodb {

namespace {

using Clock = std::chrono::steady_clock;

// Truncated to whole milliseconds, so an operation under 1 ms reports 0.
uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Owns the null-terminated array the driver returned: the names are copied, then the array is
// freed. A null array means the call failed and `error` says why.
ConnectorResult<std::vector<std::string>> take_names(char** names, const bson_error_t& error) {
  if (!names) return std::unexpected(map_mongo_err(error));
  std::vector<std::string> out;
  for (char** n = names; *n; ++n) out.emplace_back(*n);
  bson_strfreev(names);
  return out;
}

// Each field is taken only when it has the expected JSON type; otherwise it keeps IndexInfo's
// default. Key order is kept, so {"key":{"a":1,"b":-1}} gives columns a then b.
IndexInfo index_info(const Json& spec) {
  IndexInfo info;
  if (auto n = spec.find("name"); n != spec.end() && n->is_string())
    info.name = n->get<std::string>();
  if (auto k = spec.find("key"); k != spec.end() && k->is_object())
    for (const auto& [field, _] : k->items()) info.columns.push_back(field);
  if (auto u = spec.find("unique"); u != spec.end() && u->is_boolean())
    info.unique = u->get<bool>();
  return info;
}

// libmongoc asserts that a database or collection name is not empty (the whole process ends
// there), and reads a name only up to a NUL: such names are refused before it sees them.
std::optional<ConnectorError> bad_name(std::string_view name, std::string_view what) {
  if (name.empty()) return ConnectorError::invalid_input(fmt::format("the {} name is empty", what));
  if (name.find('\0') != std::string_view::npos)
    return ConnectorError::invalid_input(fmt::format("the {} name holds a NUL character", what));
  return std::nullopt;
}

// A [database, collection] path whose names the driver can take.
std::optional<ConnectorError> bad_collection_path(const ObjectPath& path) {
  // Anything but exactly [database, collection] is refused before its names are checked.
  if (path.size() != 2) return ConnectorError::invalid_input(kExpectedCollectionPath);
  if (auto e = bad_name(path[0], "database")) return e;
  return bad_name(path[1], "collection");
}

// Finds the operations carrying `marker` and kills them, on a catalogue client. Best effort:
// the verdict of the guard does not wait for it.
void kill_marked(const std::shared_ptr<MongoPool>& pool, const std::string& marker) {
  // No catalogue client means nothing is killed and nothing is reported.
  auto lease = pool->acquire();
  if (!lease) return;
  mongoc_client_t* c = (*lease)->get();
  // currentOp filters on the comment that run_marked put on every command of the operation.
  BsonPtr cmd(BCON_NEW("currentOp", BCON_INT32(1), "command.comment", BCON_UTF8(marker.c_str())));
  Reply reply;
  bson_error_t error{};
  if (!mongoc_client_command_simple(c, "admin", cmd.get(), nullptr, &reply.doc, &error)) {
    log::get("connectors.mongodb")
        ->warn("currentOp for a cancelled operation failed: {}", error.message);
    return;
  }
  // A reply without an "inprog" array is treated as having no operations to kill.
  bson_iter_t it, ops;
  if (!bson_iter_init_find(&it, &reply.doc, "inprog") || !BSON_ITER_HOLDS_ARRAY(&it) ||
      !bson_iter_recurse(&it, &ops))
    return;
  while (bson_iter_next(&ops)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&ops)) continue;
    bson_iter_t op, comment, opid;
    if (!bson_iter_recurse(&ops, &op)) continue;
    // The server filtered already; the comment is checked again so nothing else is killed.
    bson_iter_t probe = op;
    if (!bson_iter_find_descendant(&probe, "command.comment", &comment) ||
        !BSON_ITER_HOLDS_UTF8(&comment) || marker != bson_iter_utf8(&comment, nullptr))
      continue;
    // A fresh iterator over the same op finds "opid", since the probe was already moved by the
    // descendant search.
    if (!bson_iter_recurse(&ops, &opid) || !bson_iter_find(&opid, "opid")) continue;
    bson_t kill = BSON_INITIALIZER;
    BSON_APPEND_INT32(&kill, "killOp", 1);
    // The opid value is copied with its BSON type kept; 2 is the length of the key "op".
    bson_append_iter(&kill, "op", 2, &opid);
    Reply killed;
    if (!mongoc_client_command_simple(c, "admin", &kill, nullptr, &killed.doc, &error))
      log::get("connectors.mongodb")->warn("killOp failed: {}", error.message);
    // Freed every round, because each matching operation builds its own killOp command.
    bson_destroy(&kill);
  }
}

// The description of [database, collection] (below, beside its public form).
ConnectorResult<ObjectStructure> describe_on(mongoc_client_t* c, const ObjectPath& path);

// An empty path lists the databases; a one-name path lists that database's collections, each
// qualified as "database.collection".
ConnectorResult<std::vector<ExplorerNode>> browse_on(mongoc_client_t* c, const ObjectPath& path) {
  bson_error_t error{};
  std::vector<ExplorerNode> nodes;
  if (path.empty()) {
    auto names = take_names(mongoc_client_get_database_names_with_opts(c, nullptr, &error), error);
    if (!names) return std::unexpected(std::move(names.error()));
    for (auto& n : *names) nodes.push_back({n, n, ObjectKind::Namespace, n, true, std::nullopt});
    return nodes;
  }
  DatabasePtr db(mongoc_client_get_database(c, path[0].c_str()));
  auto names =
      take_names(mongoc_database_get_collection_names_with_opts(db.get(), nullptr, &error), error);
  if (!names) return std::unexpected(std::move(names.error()));
  for (auto& n : *names)
    nodes.push_back({n, n, ObjectKind::Collection, path[0] + "." + n, false, std::nullopt});
  return nodes;
}

}  // namespace

// 24 hex characters plus the NUL give the 25-byte buffer; every call draws a fresh ObjectId, so no
// two runs share a marker.
std::string new_marker() {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  char hex[25];
  bson_oid_to_string(&oid, hex);
  return std::string("quorvane:") + hex;
}

// Reads up to `max` documents, then calls next once more only to learn whether more remain; that
// extra document is dropped. With max 2 and three documents: two items and more = true. A cursor
// that simply ends is told apart from a failing one by mongoc_cursor_error.
ConnectorResult<Drained> drain_cursor(mongoc_cursor_t* cursor, size_t max) {
  Drained out;
  const bson_t* doc = nullptr;
  bson_error_t error{};
  while (out.items.size() < max) {
    if (!mongoc_cursor_next(cursor, &doc)) {
      if (mongoc_cursor_error(cursor, &error)) return std::unexpected(map_mongo_err(error));
      return out;
    }
    out.items.push_back(document_to_json(doc));
  }
  out.more = mongoc_cursor_next(cursor, &doc);
  if (!out.more && mongoc_cursor_error(cursor, &error))
    return std::unexpected(map_mongo_err(error));
  return out;
}

// Like drain_cursor, but the cap counts every row already in `rows`, including rows added before
// this call.
ConnectorResult<bool> drain_into(mongoc_cursor_t* cursor, size_t max, DocumentRows& rows) {
  const bson_t* doc = nullptr;
  bson_error_t error{};
  while (rows.size() < max) {
    if (!mongoc_cursor_next(cursor, &doc)) {
      if (mongoc_cursor_error(cursor, &error)) return std::unexpected(map_mongo_err(error));
      return false;
    }
    rows.add(doc);
  }
  const bool more = mongoc_cursor_next(cursor, &doc);
  if (!more && mongoc_cursor_error(cursor, &error)) return std::unexpected(map_mongo_err(error));
  return more;
}

ConnectorResult<MongoConnector> MongoConnector::connect(const Target& target,
                                                        const ConnectOptions& options) {
  return connect(target.uri, options.password, options.read_only,
                 MongoConnectOptions{.pool = options.pool, .run_on = options.run_on});
}

ConnectorResult<MongoConnector> MongoConnector::connect(const std::string& uri,
                                                        const std::optional<std::string>& password,
                                                        bool read_only,
                                                        const MongoConnectOptions& options) {
  // The string is checked before any pool exists, so its errors come first and nothing needs
  // undoing.
  auto parsed = parse_uri(uri, password);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto state = std::make_shared<State>();
  state->hosts_label = mongodb::hosts_label(parsed->get());
  if (const char* db = mongoc_uri_get_database(parsed->get())) state->default_database = db;
  state->read_only = read_only;
  state->run_on = options.run_on;
  // Both pools take copies of the URI, so `parsed` and `bounded` may be freed when connect
  // returns.
  auto work = open_client_pool(parsed->get(), options.pool);
  if (!work) return std::unexpected(std::move(work.error()));
  auto bounded = with_socket_timeout(parsed->get(), options.catalogue_socket_timeout_ms);
  auto catalogue = open_client_pool(bounded.get(), options.pool);
  if (!catalogue) return std::unexpected(std::move(catalogue.error()));
  // State gets the pools only once both opened, so a failure never leaves a connector with one
  // pool.
  state->work_pool = std::move(*work);
  state->catalogue_pool = std::move(*catalogue);
  return MongoConnector(std::move(state));
}

ConnectorResult<ConnectionDiagnostics> MongoConnector::test_connection() const {
  auto lease = state_->catalogue_pool->acquire_text();
  if (!lease) return std::unexpected(ConnectorError::connection(lease.error()));
  mongoc_client_t* c = (**lease).get();
  const auto start = Clock::now();
  BsonPtr ping(BCON_NEW("ping", BCON_INT32(1)));
  bson_error_t error{};
  {
    Reply reply;
    // Latency covers the ping's round trip alone; the reply is freed at the end of this scope.
    if (!mongoc_client_command_simple(c, "admin", ping.get(), nullptr, &reply.doc, &error)) {
      // The next test starts afresh, not from this client's cooled-down view of the server.
      lease->discard();
      return std::unexpected(ConnectorError::connection(error.message));
    }
  }
  ConnectionDiagnostics d;
  d.latency_ms = elapsed_ms(start);
  BsonPtr build_info(BCON_NEW("buildInfo", BCON_INT32(1)));
  Reply info;
  // A failed buildInfo still counts as a successful test; only the server version stays unset.
  if (mongoc_client_command_simple(c, "admin", build_info.get(), nullptr, &info.doc, &error)) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, &info.doc, "version") && BSON_ITER_HOLDS_UTF8(&it)) {
      uint32_t len = 0;
      const char* v = bson_iter_utf8(&it, &len);
      d.server_version = text::to_valid_utf8(std::string_view(v, len));
    }
  }
  d.success = true;
  const auto& database = state_->default_database;
  // For example, default database "shop" and hosts "a:27017" give "Connected to 'shop' (a:27017)".
  d.message = database ? fmt::format("Connected to '{}' ({})", *database, state_->hosts_label)
                       : fmt::format("Connected to {}", state_->hosts_label);
  return d;
}

ConnectorResult<std::vector<ExplorerNode>> MongoConnector::browse(const ObjectPath& path) const {
  // Collections are leaves: a path of two or more names returns nothing without reaching the
  // server, and only a single database name is checked.
  if (path.size() >= 2) return std::vector<ExplorerNode>{};
  if (path.size() == 1)
    if (auto e = bad_name(path[0], "database")) return std::unexpected(std::move(*e));
  auto lease = state_->catalogue_pool->acquire();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto nodes = browse_on((**lease).get(), path);
  discard_if_lost(*lease, nodes);
  return nodes;
}

ConnectorResult<ObjectStructure> MongoConnector::describe_object(const ObjectPath& path) const {
  if (auto e = bad_collection_path(path)) return std::unexpected(std::move(*e));
  auto lease = state_->catalogue_pool->acquire();
  if (!lease) return std::unexpected(std::move(lease.error()));
  auto described = describe_on((**lease).get(), path);
  discard_if_lost(*lease, described);
  return described;
}

namespace {

// Drains every index spec, then reads one document (empty filter, limit 1) and infers columns from
// its top-level fields, each typed by its BSON type and marked nullable. An empty collection gives
// no columns and no sample document. The row estimate comes from collection metadata, and a
// negative result is the driver's failure signal.
ConnectorResult<ObjectStructure> describe_on(mongoc_client_t* c, const ObjectPath& path) {
  CollectionPtr coll(mongoc_client_get_collection(c, path[0].c_str(), path[1].c_str()));
  ObjectStructure s;
  s.kind = ObjectKind::Collection;
  s.qualified_name = path[0] + "." + path[1];

  CursorPtr indexes(mongoc_collection_find_indexes_with_opts(coll.get(), nullptr));
  auto specs = drain_cursor(indexes.get(), kNoCap);
  if (!specs) return std::unexpected(std::move(specs.error()));
  for (const auto& spec : specs->items) s.indexes.push_back(index_info(spec));

  bson_t empty = BSON_INITIALIZER;
  BsonPtr one(BCON_NEW("limit", BCON_INT64(1)));
  CursorPtr sample_cursor(mongoc_collection_find_with_opts(coll.get(), &empty, one.get(), nullptr));
  const bson_t* sample = nullptr;
  bson_error_t error{};
  if (mongoc_cursor_next(sample_cursor.get(), &sample)) {
    bson_iter_t it;
    if (bson_iter_init(&it, sample)) {
      while (bson_iter_next(&it)) {
        std::string name =
            text::to_valid_utf8(std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)));
        const bool is_id = name == "_id";
        // Only the first "_id" field sets the primary key, so a document repeating the key still
        // gives one key column.
        if (is_id && s.primary_key.empty()) s.primary_key = {"_id"};
        s.columns.push_back(ColumnInfo{name, std::string(bson_type_name(bson_iter_type(&it))), true,
                                       std::nullopt, is_id,
                                       std::string("inferred from one sample document")});
      }
    }
    s.sample_document = document_to_json(sample);
  } else if (mongoc_cursor_error(sample_cursor.get(), &error)) {
    return std::unexpected(map_mongo_err(error));
  }

  const int64_t estimate =
      mongoc_collection_estimated_document_count(coll.get(), nullptr, nullptr, nullptr, &error);
  if (estimate < 0) return std::unexpected(map_mongo_err(error));
  s.row_estimate = estimate;
  return s;
}

}  // namespace

ConnectorResult<QueryResult> MongoConnector::run_marked(
    const runtime::CancellationToken& cancel, uint64_t timeout_ms, bool writes,
    std::function<ConnectorResult<QueryResult>(mongoc_client_t*, const std::string&)> work) const {
  struct Shared {
    std::atomic<bool> abandoned{false};
  };
  auto shared = std::make_shared<Shared>();
  auto gate = std::make_shared<SendGate>();
  auto marker = new_marker();
  auto pool = state_->work_pool;
  auto catalogue = state_->catalogue_pool;
  // Off the guard's own thread, so the server round trips never delay its answer.
  auto kill = [shared, catalogue, marker] {
    shared->abandoned.store(true);
    kill_marked(catalogue, marker);
  };
  return run_guarded<QueryResult>(
      state_->run_on, cancel, timeout_ms,
      [shared, pool, gate, marker, writes,
       work = std::move(work)]() -> ConnectorResult<QueryResult> {
        auto lease = pool->acquire();
        if (!lease) return std::unexpected(std::move(lease.error()));
        // The server is found (and connected to) before the gate: a cancel meanwhile finds
        // nothing sent. The operation itself goes out right after it.
        ConnectorResult<QueryResult> result = std::unexpected(ConnectorError::cancelled());
        bson_error_t error{};
        // Selection connects to a server fit for writes or reads; the description itself is not
        // needed and is freed at once.
        if (mongoc_server_description_t* found =
                mongoc_client_select_server((*lease)->get(), writes, nullptr, &error)) {
          mongoc_server_description_destroy(found);
          // When the gate refuses, the guard has already stopped, and the result stays cancelled
          // with nothing sent.
          if (gate->sending()) result = work((*lease)->get(), marker);
        } else {
          result = std::unexpected(map_mongo_err(error));
        }
        // The guard gave up on this client mid-operation (its connection may still carry the
        // dropped reply), or its link broke: it is never handed out again.
        if (shared->abandoned.load()) lease->discard();
        discard_if_lost(*lease, result);
        return result;
      },
      // A read is killed at once. A write, which may take effect however it is stopped, is
      // waited for, and killed only when the guard lets it go.
      writes ? GuardStops{gate, nullptr, kill, kSettleAfterStop} : GuardStops{gate, kill});
}

ConnectorResult<QueryResult> MongoConnector::fetch_data(
    const ObjectPath& path, const FetchOptions& options,
    const runtime::CancellationToken& cancel) const {
  if (auto e = bad_collection_path(path)) return std::unexpected(std::move(*e));
  // A BSON key cannot hold NUL, and the sort column becomes one below.
  if (options.sort && options.sort->column.find('\0') != std::string::npos)
    return std::unexpected(
        ConnectorError::invalid_input("the sort column's name holds a NUL character"));
  return run_marked(
      cancel, 0, false,
      [path, options](mongoc_client_t* c,
                      const std::string& marker) -> ConnectorResult<QueryResult> {
        const auto start = Clock::now();
        BsonPtr filter(bson_new());
        // A missing or blank filter leaves the empty document, which matches every document.
        if (options.filter) {
          auto trimmed = text::trim(*options.filter);
          if (!trimmed.empty()) {
            auto parsed = parse_document_arg(trimmed, "filter");
            if (!parsed) return std::unexpected(std::move(parsed.error()));
            filter = std::move(*parsed);
          }
        }
        CollectionPtr coll(mongoc_client_get_collection(c, path[0].c_str(), path[1].c_str()));
        DocumentRows page;
        // A page of size 0 reads nothing (to the server a limit of 0 would mean every document).
        if (options.limit > 0) {
          BsonPtr opts(bson_new());
          // The marker goes in as the command's comment, which is how kill_marked finds this find.
          BSON_APPEND_INT64(opts.get(), "limit", options.limit);
          BSON_APPEND_INT64(opts.get(), "skip", options.offset);
          if (options.sort) {
            bson_t sort;
            BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
            // Ascending gives 1, anything else -1; the key is passed with its explicit length.
            bson_append_int32(&sort, options.sort->column.data(),
                              static_cast<int>(options.sort->column.size()),
                              options.sort->direction == SortDirection::Asc ? 1 : -1);
            bson_append_document_end(opts.get(), &sort);
          }
          BSON_APPEND_UTF8(opts.get(), "comment", marker.c_str());
          CursorPtr cursor(
              mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
          // No extra cap here: the server's limit already bounds the page.
          auto drained = drain_into(cursor.get(), kNoCap, page);
          if (!drained) return std::unexpected(std::move(drained.error()));
        }
        BsonPtr count_opts(BCON_NEW("comment", BCON_UTF8(marker.c_str())));
        bson_error_t error{};
        // The count uses the same filter without limit or skip, so row_count is the total of
        // matches: 1000 matches with limit 50 give 50 rows and row_count 1000. It also carries the
        // marker, so a cancel kills it too.
        const int64_t count = mongoc_collection_count_documents(
            coll.get(), filter.get(), count_opts.get(), nullptr, nullptr, &error);
        if (count < 0) return std::unexpected(map_mongo_err(error));
        QueryResult r;
        page.finish(r);
        r.row_count = static_cast<uint64_t>(count);
        // The duration covers both the find and the count.
        r.duration_ms = elapsed_ms(start);
        return r;
      });
}

}  // namespace quorvane::connectors::mongodb
