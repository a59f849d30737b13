// The MongoDB engine against the wire-protocol server of scripts/test-services. Every test
// works in a database of its own (named after the process and a counter).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "connectors/mongodb/mongo_connector.h"
#include "connectors/mongodb/mongo_handles.h"
#include "safety/risk.h"
#include "support/loopback_proxy.h"
#include "support/test_env.h"

namespace quorvane::connectors::mongodb {
namespace {

// Wraps the shared unique-name helper with the "qvt" prefix; the fixture keeps the result in db_,
// which every seeding helper, connect() and page() address and which TearDown drops.
std::string unique_db() {
  return ::quorvane::testing::unique_name("qvt");
}

// SetUp reads the server address from the environment, picks a fresh database name and opens a raw
// libmongoc client. Seeding helpers write through that raw client, bypassing the connector, while
// each test drives a MongoConnector built by connect(). TearDown drops the database and frees the
// client, so every test starts from an empty database of its own.
class MongoServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port has no default, unlike the host below, so it is bound into port through the
    // required-variable macro.
    QV_REQUIRE_ENV(port, "QV_MONGO_PORT");
    host_ = testing::env("QV_MONGO_HOST").value_or("127.0.0.1");
    port_ = port;
    db_ = unique_db();
    // Driver setup runs before the first libmongoc client is made from base().
    init_driver();
    raw_ = mongoc_client_new(base().c_str());
    // A failed ASSERT here leaves SetUp early with raw_ still null, which TearDown's first check
    // relies on.
    ASSERT_TRUE(raw_);
  }
  void TearDown() override {
    // Without a client there is no database to drop and nothing to destroy.
    if (!raw_) return;
    // The drop's error out-parameter is null, so a failed drop is silently ignored rather than
    // failing the test.
    DatabasePtr db(mongoc_client_get_database(raw_, db_.c_str()));
    mongoc_database_drop(db.get(), nullptr);
    mongoc_client_destroy(raw_);
  }
  // base() carries no database path; connect() appends "/" plus db_, or a bare "/". label() is the
  // host:port form the connector is expected to echo in messages and hosts_label().
  std::string base() const { return fmt::format("mongodb://{}:{}", host_, port_); }
  std::string label() const { return fmt::format("{}:{}", host_, port_); }
  MongoConnector connect(bool read_only = false, bool with_db = true) {
    auto c = MongoConnector::connect(with_db ? base() + "/" + db_ : base() + "/", std::nullopt,
                                     read_only);
    // EXPECT, not ASSERT, because gtest's ASSERT macros can only be used in functions returning
    // void.
    EXPECT_TRUE(c) << c.error().text();
    return std::move(*c);
  }
  // Inserts documents given as canonical Extended JSON, exact types kept.
  void insert(const std::string& coll, const std::vector<std::string>& docs) {
    // One collection handle serves every document; each string is parsed with length -1, meaning
    // NUL-terminated, and the first bad parse or insert stops the loop with earlier documents
    // already stored.
    CollectionPtr c(mongoc_client_get_collection(raw_, db_.c_str(), coll.c_str()));
    for (const auto& d : docs) {
      bson_error_t e;
      BsonPtr doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(d.data()), -1, &e));
      ASSERT_TRUE(doc) << e.message;
      ASSERT_TRUE(mongoc_collection_insert_one(c.get(), doc.get(), nullptr, nullptr, &e))
          << e.message;
    }
  }
  // Queues n documents {i: 0}, {i: 1}, ... {i: n-1} as 32-bit integers and sends them in one bulk
  // write; for n = 5 the collection holds i from 0 to 4.
  void insert_n(const std::string& coll, int n) {
    CollectionPtr c(mongoc_client_get_collection(raw_, db_.c_str(), coll.c_str()));
    mongoc_bulk_operation_t* bulk =
        mongoc_collection_create_bulk_operation_with_opts(c.get(), nullptr);
    for (int i = 0; i < n; ++i) {
      BsonPtr doc(BCON_NEW("i", BCON_INT32(i)));
      mongoc_bulk_operation_insert(bulk, doc.get());
    }
    bson_error_t e;
    ASSERT_TRUE(mongoc_bulk_operation_execute(bulk, nullptr, &e)) << e.message;
    mongoc_bulk_operation_destroy(bulk);
  }
  // Runs an arbitrary command document against db_ through the raw client, used to create
  // collections and indexes the connector cannot make; the reply lands in r.doc and is released
  // with r.
  void command(const std::string& json) {
    bson_error_t e;
    BsonPtr cmd(bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), -1, &e));
    ASSERT_TRUE(cmd) << e.message;
    Reply r;
    ASSERT_TRUE(mongoc_client_command_simple(raw_, db_.c_str(), cmd.get(), nullptr, &r.doc, &e))
        << e.message;
  }
  // Each call builds its own token that is never cancelled; max_rows 0 means no cap, as
  // MaxRowsCaps shows by getting all 1000 rows.
  ConnectorResult<QueryResult> run(const MongoConnector& c, const std::string& text,
                                   uint32_t max_rows = 0) {
    runtime::CancellationToken token;
    return c.execute(ExecuteRequest{text, std::nullopt, max_rows, 0}, token);
  }
  // Pages through the collection at [db_, coll]; the tests read row_count from the result as the
  // total number of matching documents, not the rows returned.
  ConnectorResult<QueryResult> page(const MongoConnector& c, const std::string& coll,
                                    FetchOptions o) {
    runtime::CancellationToken token;
    return c.fetch_data({db_, coll}, o, token);
  }
  // Names come out in the result's column order, which the tests compare exactly.
  static std::vector<std::string> column_names(const QueryResult& r) {
    std::vector<std::string> out;
    for (auto& col : r.columns) out.push_back(col.name);
    return out;
  }
  // Renders one cell for comparison: a null or absent field gives "-", text is returned as is, and
  // anything else becomes its JSON dump, so an integer 6 reads "6" and a date reads
  // {"$date":"..."}.
  static std::string cell(const QueryResult& r, size_t row, size_t col) {
    const auto& c = r.rows.at(row).at(col);
    if (c.kind() == CellValue::Kind::Null) return "-";
    return c.holds_text() ? c.as_text() : c.as_json().dump();
  }

  // port_ is held as the string read from the environment; the garbling test converts it with stoi
  // for the proxy.
  std::string host_, port_, db_;
  // Owned by the fixture and destroyed only in TearDown.
  mongoc_client_t* raw_ = nullptr;
};

// With a default database the message names it in quotes before the label; without one it gives
// the label alone and default_database() is empty.
TEST_F(MongoServer, ConnectionTestMessages) {
  auto with_db = connect();
  auto t = with_db.test_connection();
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_TRUE(t->success);
  EXPECT_EQ(t->message, fmt::format("Connected to '{}' ({})", db_, label()));
  EXPECT_TRUE(t->latency_ms.has_value());
  auto without = connect(false, false);
  auto t2 = without.test_connection();
  ASSERT_TRUE(t2);
  EXPECT_EQ(t2->message, fmt::format("Connected to {}", label()));
  EXPECT_EQ(without.hosts_label(), label());
  EXPECT_FALSE(without.default_database());
}

// Port 1 is expected to have no listener, and serverSelectionTimeoutMS=500 bounds the wait, so the
// failure surfaces at test_connection as a connection error rather than at connect.
TEST_F(MongoServer, NothingListensIsConnectionErrorInTest) {
  auto c = MongoConnector::connect("mongodb://127.0.0.1:1/x?serverSelectionTimeoutMS=500",
                                   std::nullopt, false);
  ASSERT_TRUE(c);  // connect sends nothing
  auto t = c->test_connection();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), ConnectorError::Kind::Connection);
}

// Browsing walks three depths: the empty path lists databases, [db_] lists its collections, and
// [db_, "alpha"] is a leaf that yields an empty list rather than an error. db_ must show as a
// namespace with children because two collections were seeded.
TEST_F(MongoServer, BrowseLevels) {
  insert("alpha", {R"({"a": 1})"});
  insert("beta", {R"({"b": 1})"});
  auto c = connect();
  auto top = c.browse({});
  ASSERT_TRUE(top) << top.error().text();
  auto it = std::find_if(top->begin(), top->end(), [&](auto& n) { return n.name == db_; });
  ASSERT_NE(it, top->end());
  EXPECT_EQ(it->id, db_);
  EXPECT_EQ(it->qualified_name, db_);
  EXPECT_EQ(it->kind, ObjectKind::Namespace);
  EXPECT_TRUE(it->has_children);
  auto colls = c.browse({db_});
  ASSERT_TRUE(colls) << colls.error().text();
  std::vector<std::string> names;
  for (auto& n : *colls) {
    names.push_back(n.id);
    EXPECT_EQ(n.kind, ObjectKind::Collection);
    EXPECT_EQ(n.qualified_name, db_ + "." + n.name);
    EXPECT_FALSE(n.has_children);
    EXPECT_FALSE(n.metadata);
  }
  // Collection order from the server is not assumed, so ids are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));
  auto deeper = c.browse({db_, "alpha"});
  ASSERT_TRUE(deeper);
  EXPECT_TRUE(deeper->empty());
}

// "create" makes a collection with no documents, so nothing can be sampled: no columns, no primary
// key, no sample and an estimate of 0. The server still builds the _id index, which the test
// expects to be reported but not flagged primary.
TEST_F(MongoServer, DescribeEmptyCollection) {
  command(R"({"create": "empty"})");
  auto c = connect();
  auto s = c.describe_object({db_, "empty"});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->kind, ObjectKind::Collection);
  EXPECT_EQ(s->qualified_name, db_ + ".empty");
  EXPECT_TRUE(s->columns.empty());
  EXPECT_TRUE(s->primary_key.empty());
  EXPECT_FALSE(s->sample_document);
  EXPECT_EQ(s->row_estimate, 0);
  ASSERT_FALSE(s->indexes.empty());
  EXPECT_EQ(s->indexes[0].columns, std::vector<std::string>{"_id"});
  EXPECT_FALSE(s->indexes[0].primary);
}

// One document carries a field of each BSON type in canonical Extended JSON. The expected list
// follows field order, so columns must come out in the sample document's order; every column is
// nullable and only _id is marked as primary key.
TEST_F(MongoServer, DescribeSampleFieldsOfEachType) {
  insert("typed", {R"({"_id": {"$oid": "0123456789abcdef01234567"}, "n": {"$numberInt": "3"},
      "tags": ["x"], "when": {"$date": {"$numberLong": "1704164645000"}}, "d": {"$numberDouble": "1.5"},
      "s": "t", "o": {"k": 1}, "b": true, "z": null,
      "bin": {"$binary": {"base64": "AQI=", "subType": "00"}}})"});
  auto c = connect();
  auto s = c.describe_object({db_, "typed"});
  ASSERT_TRUE(s) << s.error().text();
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& col : s->columns) {
    got.emplace_back(col.name, col.data_type);
    EXPECT_TRUE(col.nullable);
    EXPECT_EQ(col.is_primary_key, col.name == "_id");
    EXPECT_EQ(col.comment, "inferred from one sample document");
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"_id", "objectId"}, {"n", "int"},    {"tags", "array"}, {"when", "date"}, {"d", "double"},
      {"s", "string"},     {"o", "object"}, {"b", "bool"},     {"z", "null"},    {"bin", "binary"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(s->primary_key, std::vector<std::string>{"_id"});
  ASSERT_TRUE(s->sample_document);
  // The date went in as a millisecond $numberLong and is expected back in the sample as an ISO
  // string inside $date.
  EXPECT_EQ((*s->sample_document)["when"].dump(), R"({"$date":"2024-01-02T03:04:05Z"})");
  EXPECT_EQ(s->row_estimate, 1);
}

// The compound index keeps its key order a then b whatever each key's direction; the -1 on b does
// not appear in columns. Indexes are keyed by name because their order in the result is not
// assumed.
TEST_F(MongoServer, DescribeCompoundAndUniqueIndexes) {
  insert("ix", {R"({"a": 1, "b": 2, "email": "x"})"});
  command(R"({"createIndexes": "ix", "indexes": [{"key": {"a": 1, "b": -1}, "name": "a_b"},
      {"key": {"email": 1}, "name": "email_1", "unique": true}]})");
  auto c = connect();
  auto s = c.describe_object({db_, "ix"});
  ASSERT_TRUE(s) << s.error().text();
  std::map<std::string, IndexInfo> by_name;
  for (auto& i : s->indexes) by_name[i.name] = i;
  ASSERT_TRUE(by_name.count("a_b"));
  EXPECT_EQ(by_name["a_b"].columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(by_name["a_b"].unique);
  ASSERT_TRUE(by_name.count("email_1"));
  EXPECT_EQ(by_name["email_1"].columns, std::vector<std::string>{"email"});
  EXPECT_TRUE(by_name["email_1"].unique);
}

// Paths of zero, one and three elements must all fail with the same invalid-input text from both
// describe_object and fetch_data.
TEST_F(MongoServer, DescribeAndFetchNeedTwoElements) {
  auto c = connect();
  for (ObjectPath p : {ObjectPath{}, ObjectPath{db_}, ObjectPath{db_, "a", "b"}}) {
    auto d = c.describe_object(p);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), ConnectorError::invalid_input("expected [database, collection]"));
    runtime::CancellationToken token;
    auto f = c.fetch_data(p, FetchOptions{10, 0}, token);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), ConnectorError::invalid_input("expected [database, collection]"));
  }
}

// Ten documents hold age 1 to 10 as 32-bit integers. FetchOptions lists limit, then offset, then
// sort, then filter. For "desc with offset", descending order gives 10, 9, 8, 7 to skip, then 6
// and 5 within the limit of 2. row_count stays 10 except under the filter, where only 8, 9 and 10
// match. A whitespace-only filter counts as none, and limit 0 or an offset of 20 return no rows
// but still the full count.
TEST_F(MongoServer, Paging) {
  std::vector<std::string> docs;
  for (int age = 1; age <= 10; ++age)
    docs.push_back(fmt::format(R"({{"age": {{"$numberInt": "{}"}}}})", age));
  insert("people", docs);
  auto c = connect();
  struct Case {
    const char* name;
    FetchOptions options;
    std::vector<std::string> ages;
    uint64_t count;
  };
  const Case cases[] = {
      {"desc with offset",
       {2, 4, SortSpec{"age", SortDirection::Desc}, std::nullopt},
       {"6", "5"},
       10},
      {"asc", {3, 0, SortSpec{"age", SortDirection::Asc}, std::nullopt}, {"1", "2", "3"}, 10},
      {"filter",
       {100, 0, SortSpec{"age", SortDirection::Asc}, R"( {"age": {"$gt": 7}} )"},
       {"8", "9", "10"},
       3},
      {"blank filter", {2, 0, SortSpec{"age", SortDirection::Asc}, "  \n "}, {"1", "2"}, 10},
      {"limit 0 reads nothing", {0, 0, std::nullopt, std::nullopt}, {}, 10},
      {"past the end", {5, 20, std::nullopt, std::nullopt}, {}, 10},
  };
  for (const auto& k : cases) {
    auto r = page(c, "people", k.options);
    ASSERT_TRUE(r) << k.name << ": " << r.error().text();
    std::vector<std::string> ages;
    auto names = column_names(*r);
    // The age column is found by name because _id is a column too; its position is not assumed.
    auto col = std::find(names.begin(), names.end(), "age") - names.begin();
    for (size_t i = 0; i < r->rows.size(); ++i) ages.push_back(cell(*r, i, col));
    EXPECT_EQ(ages, k.ages) << k.name;
    EXPECT_EQ(r->row_count, k.count) << k.name;
    EXPECT_FALSE(r->truncated) << k.name;
    EXPECT_FALSE(r->rows_affected) << k.name;
  }
}

// Columns are the union of fields in first-seen order: _id, a, b from the first document, then c
// from the second. Row 0 has no c (column 3) and row 1 has no a (column 1), so both render as "-".
// A filter that parses as an array is refused, and an unquoted key fails JSON parsing;
// rfind(prefix, 0) == 0 is a starts-with check.
TEST_F(MongoServer, PagingUnionOfColumnsAndFilterErrors) {
  insert("mixed", {R"({"_id": 1, "a": 1, "b": 2})", R"({"_id": 2, "b": 3, "c": 4})"});
  auto c = connect();
  auto r = page(c, "mixed", {10, 0, SortSpec{"_id", SortDirection::Asc}, std::nullopt});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(column_names(*r), (std::vector<std::string>{"_id", "a", "b", "c"}));
  EXPECT_EQ(cell(*r, 0, 3), "-");
  EXPECT_EQ(cell(*r, 1, 1), "-");
  auto arr = page(c, "mixed", {10, 0, std::nullopt, "[1]"});
  ASSERT_FALSE(arr);
  EXPECT_EQ(arr.error(), ConnectorError::invalid_input(
                             "expected a JSON object: the top-level value is an array"));
  auto unquoted = page(c, "mixed", {10, 0, std::nullopt, "{a: 1}"});
  ASSERT_FALSE(unquoted);
  EXPECT_EQ(unquoted.error().kind(), ConnectorError::Kind::InvalidInput);
  EXPECT_EQ(unquoted.error().text().rfind("could not parse filter as JSON: ", 0), 0u);
}

// drain_cursor stops after max items and reports in more whether another item remained. "five"
// with 3 gives 3 items and more; "three" with 3 gives 3 and no more, so it must look past the last
// item; max 0 reads nothing yet reports more; kNoCap reads all five.
TEST_F(MongoServer, DrainCursorCaps) {
  insert_n("five", 5);
  insert_n("three", 3);
  struct Case {
    const char* coll;
    size_t max;
    size_t items;
    bool more;
  };
  const Case cases[] = {{"five", 3, 3, true},
                        {"three", 3, 3, false},
                        {"five", 0, 0, true},
                        {"five", kNoCap, 5, false}};
  for (const auto& k : cases) {
    CollectionPtr coll(mongoc_client_get_collection(raw_, db_.c_str(), k.coll));
    // An empty filter document matches every document in the collection.
    bson_t empty = BSON_INITIALIZER;
    CursorPtr cursor(mongoc_collection_find_with_opts(coll.get(), &empty, nullptr, nullptr));
    auto d = drain_cursor(cursor.get(), k.max);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->items.size(), k.items) << k.coll << " " << k.max;
    EXPECT_EQ(d->more, k.more) << k.coll << " " << k.max;
  }
}

// Each malformed shell call must fail with this exact error. Argument counts are checked per
// method, method names are case-sensitive ("findone", "Find"), the legacy "insert" is unsupported,
// a hyphenated collection name or a doubled semicolon breaks the shell-call shape, and an integer
// past the 64-bit range is refused while the document is parsed.
TEST_F(MongoServer, ShellArgumentErrors) {
  auto c = connect();
  struct Case {
    std::string text;
    ConnectorError error;
  };
  const Case cases[] = {
      {"db.u.find({}, {})",
       ConnectorError::invalid_input("find takes at most 1 argument (a filter document), got 2")},
      {"db.u.findOne({}, {}, {})",
       ConnectorError::invalid_input(
           "findOne takes at most 1 argument (a filter document), got 3")},
      {"db.u.countDocuments({}, {})",
       ConnectorError::invalid_input(
           "countDocuments takes at most 1 argument (a filter document), got 2")},
      {"db.u.insertOne()",
       ConnectorError::invalid_input("insertOne requires exactly 1 argument: a document")},
      {"db.u.insertOne({}, {})",
       ConnectorError::invalid_input("insertOne requires exactly 1 argument: a document")},
      {"db.u.insertMany()", ConnectorError::invalid_input(
                                "insertMany requires exactly 1 argument: an array of documents")},
      {"db.u.insertMany({})",
       ConnectorError::invalid_input("insertMany's document array argument must be a JSON array")},
      {"db.u.insertMany([1])",
       ConnectorError::invalid_input("expected a JSON object: the top-level value is a number")},
      {"db.u.updateOne({})",
       ConnectorError::invalid_input(
           "updateOne requires exactly 2 arguments: a filter and an update document")},
      {"db.u.updateMany({}, {}, {})",
       ConnectorError::invalid_input(
           "updateMany requires exactly 2 arguments: a filter and an update document")},
      {"db.u.deleteOne()",
       ConnectorError::invalid_input("deleteOne requires exactly 1 argument: a filter document")},
      {"db.u.deleteMany({}, {})",
       ConnectorError::invalid_input("deleteMany requires exactly 1 argument: a filter document")},
      {"db.u.aggregate()",
       ConnectorError::invalid_input("aggregate requires exactly 1 argument: a pipeline array")},
      {"db.u.aggregate({})",
       ConnectorError::invalid_input("aggregate's pipeline argument must be a JSON array")},
      {"db.u.drop({})", ConnectorError::invalid_input("drop takes no arguments")},
      {"db.u.findone()",
       ConnectorError::unsupported("the 'findone' operation isn't supported yet")},
      {"db.u.Find()", ConnectorError::unsupported("the 'Find' operation isn't supported yet")},
      {"db.u.insert({})",
       ConnectorError::unsupported("the 'insert' operation isn't supported yet")},
      {"db.my-coll.find()", ConnectorError::invalid_input(kNotAShellCall)},
      {"db.u.find();;", ConnectorError::invalid_input(kNotAShellCall)},
      {"db.u.insertOne({\"n\": 18446744073709551616})",
       ConnectorError::invalid_input("expected a JSON object: number 18446744073709551616 is out "
                                     "of range for a 64-bit integer")},
  };
  for (const auto& k : cases) {
    auto r = run(c, k.text);
    ASSERT_FALSE(r) << k.text;
    EXPECT_EQ(r.error(), k.error) << k.text << ": " << r.error().text();
  }
  // These reach the filter parser and fail there: a chained .limit, an unquoted key, single quotes
  // and an unterminated string all start with the JSON parse prefix.
  for (std::string text : {"db.u.find({}).limit(5)", "db.u.find({a: 1})", "db.u.find({'a': 1})",
                           "db.u.find({\"a\": \"x, 2)"}) {
    auto r = run(c, text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text().rfind("could not parse filter as JSON: ", 0), 0u)
        << text << ": " << r.error().text();
  }
}

// The steps share collection m and each depends on the ones before. After both insertOne calls and
// insertMany there are 7 documents, 5 with g = 1, two of them already v = 1. updateMany then
// matches 5 but modifies 3, and rows_affected counts the modified ones. countDocuments gives 5 for
// g = 1 and 7 overall. deleteOne leaves 6, all removed by deleteMany({}).
TEST_F(MongoServer, ShellMethods) {
  auto c = connect();
  auto one = run(c, "db.m.insertOne({\"name\": \"a\"})");
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->rows_affected, 1u);
  ASSERT_EQ(one->notices.size(), 1u);
  // The first document has no _id, so the server-generated ObjectId varies and only the notice's
  // prefix is checked.
  EXPECT_EQ(one->notices[0].rfind("Inserted _id: {\"$oid\":\"", 0), 0u) << one->notices[0];
  auto seven = run(c, "db.m.insertOne({\"_id\": 7, \"name\": \"b\"})");
  ASSERT_TRUE(seven) << seven.error().text();
  EXPECT_EQ(seven->notices, std::vector<std::string>{"Inserted _id: 7"});
  auto many = run(
      c,
      R"(db.m.insertMany([{"g": 1, "v": 1}, {"g": 1, "v": 1}, {"g": 1, "v": 0}, {"g": 1, "v": 0}, {"g": 1, "v": 0}]))");
  ASSERT_TRUE(many) << many.error().text();
  EXPECT_EQ(many->rows_affected, 5u);
  EXPECT_EQ(many->notices, std::vector<std::string>{"Inserted 5 document(s)."});
  auto upd = run(c, R"(db.m.updateMany({"g": 1}, {"$set": {"v": 1}}))");
  ASSERT_TRUE(upd) << upd.error().text();
  EXPECT_EQ(upd->notices, std::vector<std::string>{"Matched 5, modified 3."});
  EXPECT_EQ(upd->rows_affected, 3u);
  auto upd1 = run(c, R"(db.m.updateOne({"g": 1}, {"$set": {"w": 1}}))");
  ASSERT_TRUE(upd1) << upd1.error().text();
  EXPECT_EQ(upd1->notices, std::vector<std::string>{"Matched 1, modified 1."});
  auto count = run(c, R"(db.m.countDocuments({"g": 1}))");
  ASSERT_TRUE(count) << count.error().text();
  ASSERT_EQ(count->columns.size(), 1u);
  EXPECT_EQ(count->columns[0].name, "count");
  EXPECT_EQ(count->columns[0].data_type, "int");
  EXPECT_EQ(count->columns[0].nullable, false);
  // The count is a single non-nullable int column named "count" holding one row.
  EXPECT_EQ(count->rows.at(0).at(0), CellValue::integer(5));
  EXPECT_EQ(count->row_count, 1u);
  auto all = run(c, "db.m.countDocuments()");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->rows.at(0).at(0), CellValue::integer(7));
  auto found = run(c, R"(db.m.findOne({"name": "b"}))");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->row_count, 1u);
  EXPECT_EQ(column_names(*found), (std::vector<std::string>{"_id", "name"}));
  auto none = run(c, R"(db.m.findOne({"name": "zz"}))");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->row_count, 0u);
  // findOne with no match yields no rows and no columns at all, not an empty row.
  EXPECT_TRUE(none->columns.empty());
  auto agg = run(
      c, R"(db.m.aggregate([{"$match": {"g": 1}}, {"$group": {"_id": "$g", "n": {"$sum": 1}}}]))");
  ASSERT_TRUE(agg) << agg.error().text();
  EXPECT_EQ(agg->row_count, 1u);
  auto del1 = run(c, R"(db.m.deleteOne({"g": 1}))");
  ASSERT_TRUE(del1) << del1.error().text();
  EXPECT_EQ(del1->rows_affected, 1u);
  EXPECT_TRUE(del1->notices.empty());
  auto del = run(c, "db.m.deleteMany({})");
  ASSERT_TRUE(del) << del.error().text();
  EXPECT_EQ(del->rows_affected, 6u);
  EXPECT_TRUE(del->notices.empty());
  // Surrounding spaces, a trailing semicolon and a newline are accepted around the call.
  auto dropped = run(c, "  db.m.drop() ;\n");
  ASSERT_TRUE(dropped) << dropped.error().text();
  EXPECT_EQ(dropped->notices, std::vector<std::string>{"Collection dropped."});
}

// Every writing call, including aggregate with an $out or $merge stage, gets the same unsupported
// refusal on a read-only connection. Reads still run, even on a collection named "drop", which
// must not be taken for the drop method. The final count of 1 shows nothing was written.
TEST_F(MongoServer, ReadOnlyRefusals) {
  insert("drop", {R"({"a": 1})"});
  insert("r", {R"({"a": 1})"});
  auto c = connect(true);
  const ConnectorError refused = ConnectorError::unsupported(kReadOnlyRefused);
  for (std::string text :
       {"db.r.insertOne({})", "db.r.updateMany({}, {\"$set\": {\"a\": 2}})", "db.r.deleteOne({})",
        "db.r.drop()", R"(db.r.aggregate([{"$match": {}}, {"$out": "copy"}]))",
        R"(db.r.aggregate([{"$merge": {"into": "copy"}}]))"}) {
    auto r = run(c, text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), refused) << text;
  }
  // No call at all: nothing can run, and the answer says why.
  EXPECT_EQ(run(c, "db.r.insertOne(").error(), ConnectorError::invalid_input(kNotAShellCall));
  for (std::string text : {"db.r.find()", "db.drop.find()"}) {
    auto found = run(c, text);
    ASSERT_TRUE(found) << text << ": " << found.error().text();
    EXPECT_EQ(found->row_count, 1u) << text;
  }
  // countDocuments and a pipeline without a writing stage are reads and must pass.
  auto counted = run(c, "db.r.countDocuments()");
  ASSERT_TRUE(counted) << counted.error().text();
  auto agg = run(c, R"(db.r.aggregate([{"$match": {"a": 1}}]))");
  ASSERT_TRUE(agg) << agg.error().text();
  // Nothing was written.
  auto after = run(c, "db.r.countDocuments()");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->rows.at(0).at(0), CellValue::integer(1));
}

// safety::assess judges the text alone, with no connection. Only stage keys count: "$out" inside a
// string value or as part of a field name does not mark a find as writing.
TEST_F(MongoServer, AggregateWithOutOrMergeIsAssessedAsWriting) {
  struct Case {
    std::string text;
    bool writes;
  };
  const Case cases[] = {
      {R"(db.r.aggregate([{"$out": "copy"}]))", true},
      {R"(db.r.aggregate([{"$match": {}}, {"$merge": {"into": "copy"}}]))", true},
      // Not JSON: the connector refuses to read it, so nothing is sent.
      {R"(db.r.aggregate([{'$out': 'copy'}]))", false},
      {R"(db.r.aggregate([{"$match": {"a": 1}}]))", false},
      {R"(db.r.find({"outcome": "$outlier"}))", false},
  };
  for (const auto& k : cases)
    EXPECT_EQ(safety::assess(EngineKind::MongoDb, k.text).is_mutating, k.writes) << k.text;
}

// The pipeline is judged as the server will read it: a writing stage under any escaped
// spelling and at any depth is refused on a read-only connection before anything is sent,
// while values that merely read like a stage name run.
TEST_F(MongoServer, ReadOnlyJudgesTheDecodedPipeline) {
  insert("src", {R"({"a": 1})"});
  insert("drop", {R"({"a": 1})"});
  auto ro = connect(true);
  auto rw = connect();
  const std::string stages[] = {R"({"\u0024out": "copy"})", R"({"$\u006fut": "copy"})",
                                R"({"\u0024merge": {"into": "copy"}})"};
  const std::string around[] = {"[{}]",
                                R"([{"$match": {}}, {}])",
                                R"([{"$unionWith": {"coll": "src"}}, {}])",
                                R"([{"$lookup": {"from": "src", "as": "x", "pipeline": [{}]}}])",
                                R"([{"$unionWith": {"coll": "src", "pipeline": [{}]}}])",
                                R"([{"$facet": {"f": [{}]}}])"};
  // Three stage spellings times six wrappers give 18 pipelines, each expected to be refused.
  for (const auto& stage : stages) {
    for (std::string pipeline : around) {
      pipeline.replace(pipeline.find("{}"), 2, stage);
      const std::string text = "db.src.aggregate(" + pipeline + ")";
      EXPECT_EQ(run(ro, text).error(), ConnectorError::unsupported(kReadOnlyRefused)) << text;
    }
  }
  // Nothing was written. (This server cannot run the stages, so it cannot show they write.)
  auto copies = run(rw, "db.copy.countDocuments()");
  ASSERT_TRUE(copies) << copies.error().text();
  EXPECT_EQ(copies->rows.at(0).at(0), CellValue::integer(0));

  // A string value "$out" in $project, a $ne operand "$merge" and a collection named "drop" read
  // like writes but are not stage keys, so each must run and return the one seeded document.
  for (std::string text : {std::string("db.drop.find({})"),
                           std::string(R"(db.src.aggregate([{"$project": {"o": "$out"}}]))"),
                           std::string(R"(db.src.find({"a": {"$ne": "$merge"}}))")}) {
    auto r = run(ro, text);
    ASSERT_TRUE(r) << text << ": " << r.error().text();
    EXPECT_EQ(r->row_count, 1u) << text;
  }
}

// An empty name used to end the whole process inside libmongoc, and a NUL cut a name short:
// each is refused with invalid input before the driver sees it, in every operation.
TEST_F(MongoServer, BadNamesAreRefusedBeforeTheDriver) {
  auto c = connect();
  // The explicit length is needed: built from "\0" alone the string would stop at the NUL and be
  // empty.
  const std::string nul("\0", 1);
  struct Case {
    ObjectPath path;
    std::string text;
  };
  const Case cases[] = {
      {{"x", ""}, "the collection name is empty"},
      {{"", ""}, "the database name is empty"},
      {{"", "c"}, "the database name is empty"},
      {{db_, nul}, "the collection name holds a NUL character"},
      {{db_, "c" + nul + "x"}, "the collection name holds a NUL character"},
      {{nul, "c"}, "the database name holds a NUL character"},
  };
  runtime::CancellationToken none;
  for (const auto& k : cases) {
    const auto expected = ConnectorError::invalid_input(k.text);
    EXPECT_EQ(c.describe_object(k.path).error(), expected) << k.text;
    EXPECT_EQ(c.fetch_data(k.path, FetchOptions{10, 0, {}, {}}, none).error(), expected) << k.text;
    EXPECT_EQ(c.browse({k.path[0]}).error().kind() == ConnectorError::Kind::InvalidInput,
              k.path[0].empty() || k.path[0] == nul)
        << k.text;
  }
  FetchOptions sorted{10, 0, SortSpec{"a" + nul, SortDirection::Asc}, {}};
  EXPECT_EQ(c.fetch_data({db_, "c"}, sorted, none).error(),
            ConnectorError::invalid_input("the sort column's name holds a NUL character"));
  auto cut = MongoConnector::connect(base() + "/" + db_ + nul + "other", std::nullopt, false);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), ConnectorError::connection("the connection string holds a NUL character"));
  auto pw = MongoConnector::connect(base() + "/" + db_, "pw" + nul, false);
  ASSERT_FALSE(pw);
  EXPECT_EQ(pw.error(), ConnectorError::connection("the stored password holds a NUL character"));
}

// A connection whose failure is final answers with its cause, without retrying.
TEST_F(MongoServer, RefusedConnectionAnswersWithItsCause) {
  // Port 1 is expected to refuse at once, with no server-selection timeout set here.
  auto c = MongoConnector::connect("mongodb://127.0.0.1:1/x", std::nullopt, false);
  ASSERT_TRUE(c) << c.error().text();  // nothing is sent while connecting
  auto t = c->test_connection();
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), ConnectorError::Kind::Connection);
  // The substring leaves off the first letter, so it matches whether the driver writes "Connection
  // refused" or "connection refused".
  EXPECT_NE(t.error().text().find("onnection refused"), std::string::npos) << t.error().text();
}

// With no database in the URI, a shell call naming db has nothing to address; the read-only and
// read-write connectors must both refuse it with the same invalid input.
TEST_F(MongoServer, NoDatabaseSegment) {
  auto ro = connect(true, false);
  auto rw = connect(false, false);
  // The message's length is pinned, so any edit to its text shows up here.
  EXPECT_EQ(std::string(kNoDatabaseSegment).size(), 191u);
  for (const MongoConnector* c : {&ro, &rw}) {
    auto r = run(*c, "db.u.find()");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ConnectorError::invalid_input(kNoDatabaseSegment));
  }
}

// A cap of 500 on 1000 documents returns 500 and marks truncated; on exactly 500 it is not
// truncated, so the connector must see that no 501st document exists. A cap of 0 returns all 1000.
// aggregate with an empty pipeline follows the same rules, and here row_count equals the rows
// returned.
TEST_F(MongoServer, MaxRowsCaps) {
  insert_n("k1000", 1000);
  insert_n("k500", 500);
  auto c = connect();
  struct Case {
    std::string text;
    uint32_t max_rows;
    size_t rows;
    bool truncated;
  };
  const Case cases[] = {
      {"db.k1000.find()", 500, 500, true},        {"db.k500.find()", 500, 500, false},
      {"db.k1000.find()", 0, 1000, false},        {"db.k1000.aggregate([])", 500, 500, true},
      {"db.k500.aggregate([])", 500, 500, false}, {"db.k1000.aggregate([])", 0, 1000, false},
  };
  for (const auto& k : cases) {
    auto r = run(c, k.text, k.max_rows);
    ASSERT_TRUE(r) << k.text << ": " << r.error().text();
    EXPECT_EQ(r->rows.size(), k.rows) << k.text << " " << k.max_rows;
    EXPECT_EQ(r->row_count, k.rows) << k.text << " " << k.max_rows;
    EXPECT_EQ(r->truncated, k.truncated) << k.text << " " << k.max_rows;
  }
}

// An answer that turns to random bytes part way (a broken link, a faulty middlebox) ends that
// run as a lost connection, whatever the bytes say; the process and the connector go on, and
// the next run, on a fresh client, reads the whole collection.
TEST_F(MongoServer, GarbledAnswerEndsTheRunAsLostConnection) {
  {
    CollectionPtr big(mongoc_client_get_collection(raw_, db_.c_str(), "big"));
    mongoc_bulk_operation_t* bulk =
        mongoc_collection_create_bulk_operation_with_opts(big.get(), nullptr);
    const std::string filler(80, 'f');
    for (int i = 0; i < 25'000; ++i) {
      BsonPtr doc(BCON_NEW("i", BCON_INT32(i), "s", BCON_UTF8(filler.c_str())));
      mongoc_bulk_operation_insert(bulk, doc.get());
    }
    bson_error_t e;
    ASSERT_TRUE(mongoc_bulk_operation_execute(bulk, nullptr, &e)) << e.message;
    mongoc_bulk_operation_destroy(bulk);
  }
  // The proxy forwards to the real server's port; the connector talks only to the proxy's port, so
  // every byte of its answers passes through the proxy.
  testing::LoopbackProxy proxy(static_cast<uint16_t>(std::stoi(port_)));
  auto c = MongoConnector::connect(fmt::format("mongodb://127.0.0.1:{}/{}", proxy.port(), db_),
                                   std::nullopt, false);
  ASSERT_TRUE(c) << c.error().text();
  // Five seeds each garble one run; each is followed by a clean run on the same connector that
  // must read all 25,000 rows, showing the connector recovers without being rebuilt.
  for (uint64_t seed = 1; seed <= 5; ++seed) {
    SCOPED_TRACE(seed);
    proxy.garble_after(1'500'007, seed);
    auto garbled = run(*c, "db.big.find({})");
    ASSERT_TRUE(proxy.garbled());
    ASSERT_FALSE(garbled) << "a garbled answer was read as " << garbled->rows.size() << " rows";
    EXPECT_EQ(garbled.error().kind(), ConnectorError::Kind::Connection) << garbled.error().text();
    EXPECT_TRUE(garbled.error().lost()) << garbled.error().text();
    EXPECT_TRUE(garbled.error().display().starts_with(
        "connection lost: the server's answer could not be read ("))
        << garbled.error().display();
    auto whole = run(*c, "db.big.find({})");
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(whole->rows.size(), 25'000u);
  }
}

// Two documents with n as 32-bit integers are seeded through the raw client. A shell insertOne
// with $oid and an ISO $date must echo the ObjectId in its notice, be found again by that $oid,
// show column 1 ("when", after _id) as a $date string, and be described with type date.
TEST_F(MongoServer, ExtendedJsonRoundTrips) {
  insert("ints",
         {R"({"_id": 1, "n": {"$numberInt": "1"}})", R"({"_id": 2, "n": {"$numberInt": "2"}})"});
  auto c = connect();
  auto ins = run(
      c,
      R"(db.x.insertOne({"_id": {"$oid": "0123456789abcdef01234567"}, "when": {"$date": "2024-01-02T03:04:05Z"}, "n": 1}))");
  ASSERT_TRUE(ins) << ins.error().text();
  EXPECT_EQ(ins->notices,
            std::vector<std::string>{R"(Inserted _id: {"$oid":"0123456789abcdef01234567"})"});
  auto found = run(c, R"(db.x.find({"_id": {"$oid": "0123456789abcdef01234567"}}))");
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->row_count, 1u);
  EXPECT_EQ(cell(*found, 0, 1), R"({"$date":"2024-01-02T03:04:05Z"})");
  auto s = c.describe_object({db_, "x"});
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->columns.size(), 3u);
  EXPECT_EQ(s->columns[1].data_type, "date");
  // (That the JSON 1 left as a 64-bit integer is shown by the unit tables: this server keeps
  // small 64-bit integers as 32-bit ones.)
  // A JSON 1 is a 64-bit integer; the server compares numbers by value.
  auto by_value = run(c, R"(db.ints.find({"n": 1}))");
  ASSERT_TRUE(by_value) << by_value.error().text();
  ASSERT_EQ(by_value->row_count, 1u);
  EXPECT_EQ(cell(*by_value, 0, 1), "1");
}

// A private wire server of the script scripts/test-services runs, that a test stops (SIGKILL)
// and starts again on the same port.
class OwnMongo {
 public:
  // The free loopback port is chosen once, so every restart reuses it and the connector's URI
  // stays valid across a kill and start.
  OwnMongo(std::string script, std::string modules)
      : script_(std::move(script)), modules_(std::move(modules)) {
    port_ = testing::free_loopback_port();
  }
  ~OwnMongo() { kill(); }
  bool start() {
    // A log of its own per start: the last one still says it listened.
    const std::string log = (dir_ / ("server" + std::to_string(++starts_) + ".log")).string();
    // In the child, stdout goes to this start's log and stderr is discarded before node is run
    // with the script, the modules path and the port; _exit(127) runs only if exec returns, and
    // avoids running the parent's exit handlers in the child.
    pid_ = ::fork();
    if (pid_ == 0) {
      std::freopen(log.c_str(), "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      const std::string port = std::to_string(port_);
      ::execlp("node", "node", script_.c_str(), modules_.c_str(), port.c_str(), nullptr);
      ::_exit(127);
    }
    // Polls the log up to 400 times, 25 ms apart, about 10 seconds, for the "listening on" line. A
    // timeout returns false with pid_ still set, so kill() later stops that process.
    for (int i = 0; i < 400; ++i) {
      std::ifstream in(log);
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find("listening on") != std::string::npos) return true;
      int status = 0;
      // A child that already exited is reaped here; resetting pid_ keeps kill() from signalling a
      // pid that is gone.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return pid_ = -1, false;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  void kill() {
    // The guard makes repeated calls and the destructor no-ops, and keeps pid 0 away from kill(),
    // which would signal the whole process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  uint16_t port() const { return port_; }

 private:
  std::string script_, modules_;
  // Holds each start's log file.
  testing::TempDir dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  // Numbers the logs so each start writes a new file.
  int starts_ = 0;
};

// The server goes away under a connected connector: each operation that finds it gone fails
// at once as a lost connection with the driver's cause, and once it is back the next one
// connects again.
TEST(MongoOwnServer, ServerStoppedAndRestartedMidSession) {
  QV_REQUIRE_ENV(script, "QV_MONGO_SERVER_SCRIPT");
  QV_REQUIRE_ENV(modules, "QV_MONGO_MODULES");
  OwnMongo own(script, modules);
  ASSERT_TRUE(own.start());
  auto c = MongoConnector::connect(fmt::format("mongodb://127.0.0.1:{}/own", own.port()),
                                   std::nullopt, false);
  ASSERT_TRUE(c) << c.error().text();
  runtime::CancellationToken none;
  // Uses max_rows 0, so no cap applies, and the one shared token is never cancelled.
  auto run = [&](const std::string& text) {
    return c->execute(ExecuteRequest{text, std::nullopt, 0, 0}, none);
  };
  ASSERT_TRUE(run(R"(db.t.insertOne({"a": 1}))"));
  ASSERT_TRUE(c->browse({}));
  ASSERT_TRUE(c->fetch_data({"own", "t"}, FetchOptions{10, 0, {}, {}}, none));

  own.kill();
  auto lost_run = run("db.t.find()");
  ASSERT_FALSE(lost_run);
  EXPECT_TRUE(lost_run.error().lost()) << lost_run.error().display();
  auto lost_page = c->fetch_data({"own", "t"}, FetchOptions{10, 0, {}, {}}, none);
  ASSERT_FALSE(lost_page);
  EXPECT_TRUE(lost_page.error().lost()) << lost_page.error().display();
  // Both errors are produced while the server is down, when the initializer list is built, before
  // the loop checks them.
  for (const auto& failed : {c->browse({}).error(), c->describe_object({"own", "t"}).error()})
    EXPECT_TRUE(failed.lost()) << failed.display();

  // A fresh server (the data went with the old one): the next operations connect again.
  ASSERT_TRUE(own.start());
  auto back = run("db.t.find()");
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->row_count, 0u);
  EXPECT_TRUE(run(R"(db.t.insertOne({"a": 2}))"));
  auto page = c->fetch_data({"own", "t"}, FetchOptions{10, 0, {}, {}}, none);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(page->row_count, 1u);
  auto names = c->browse({});
  ASSERT_TRUE(names) << names.error().display();
  auto d = c->test_connection();
  ASSERT_TRUE(d) << d.error().display();
}

}  // namespace
}  // namespace quorvane::connectors::mongodb
