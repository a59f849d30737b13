#pragma once
// JSON <-> BSON for the MongoDB engine, and the table layout of documents.
//
// JSON is read strictly (nlohmann) and turned into BSON by our own walk, so that every JSON
// integer becomes a 64-bit integer and only Extended JSON type wrappers ({"$oid": ...},
// {"$date": ...}, {"$numberLong": ...}, ...) are handed to libbson. Documents come back as
// relaxed Extended JSON values (quorvane::Json, field order kept).
//
// Pure functions; thread-safe.

#include <bson/bson.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "connectors/connector_error.h"
#include "connectors/result_types.h"
#include "json/json.h"

namespace quorvane::connectors::mongodb {

// Owner of a heap document from bson_new(); destroyed with bson_destroy. (Not a unique_ptr:
// bson_t carries an alignment attribute that template arguments drop.)
class BsonPtr {
 public:
  BsonPtr() = default;
  explicit BsonPtr(bson_t* b) : doc_(b) {}
  BsonPtr(BsonPtr&& o) noexcept : doc_(std::exchange(o.doc_, nullptr)) {}
  BsonPtr& operator=(BsonPtr&& o) noexcept {
    if (this != &o) reset(std::exchange(o.doc_, nullptr));
    return *this;
  }
  BsonPtr(const BsonPtr&) = delete;
  BsonPtr& operator=(const BsonPtr&) = delete;
  ~BsonPtr() { reset(); }
  bson_t* get() const { return doc_; }
  void reset(bson_t* b = nullptr) {
    if (doc_) bson_destroy(doc_);
    doc_ = b;
  }
  explicit operator bool() const { return doc_ != nullptr; }

 private:
  bson_t* doc_ = nullptr;
};

// The text as one strict JSON value (white space around it allowed, nothing after it).
// InvalidInput "could not parse {label} as JSON: {reader's text}" on failure. An integer too
// large for 64 bits is kept (as a marker) so that json_to_document can refuse it by name.
ConnectorResult<Json> parse_json_arg(std::string_view text, std::string_view label);

// The JSON value as a BSON document. InvalidInput "expected a JSON object: {}" when the
// top-level value is not an object (or a wrapper of a non-document type), an integer does not
// fit 64 bits, a key holds NUL or libbson refuses a wrapper (its text).
ConnectorResult<BsonPtr> json_to_document(const Json& value);

// parse_json_arg, then json_to_document; the first failure is the result.
ConnectorResult<BsonPtr> parse_document_arg(std::string_view text, std::string_view label);

// A JSON array of documents: "{label} must be a JSON array" when it is not an array; the first
// element that is no document fails the whole read.
ConnectorResult<std::vector<BsonPtr>> parse_document_array_arg(std::string_view text,
                                                               std::string_view label);

// Relaxed Extended JSON of a whole document / of the value under an iterator.
Json document_to_json(const bson_t* doc);
Json value_to_json(const bson_iter_t* it);

// The display name of a BSON type ("double", "string", "objectId", ...).
std::string_view bson_type_name(bson_type_t type);

struct DocumentTable {
  std::vector<ResultColumn> columns;
  std::vector<std::vector<CellValue>> rows;
};
// Columns: the union of the top-level field names in first-seen order ("json", nullable);
// rows: one per document, a Json cell per present field, a Null cell per missing one.
DocumentTable documents_to_table(const std::vector<Json>& documents);

// Appends the relaxed Extended JSON text of the value under `it` (the text value_to_json
// gives, written compactly), without building a JSON value.
void append_value_json(std::string& out, const bson_iter_t* it);

// The table of documents_to_table, built from documents as a cursor hands them over: each
// value's JSON text goes straight into packed rows, nothing of a document is kept. The cheap
// way for results of many documents.
class DocumentRows {
 public:
  // The rows go straight into `answer` when there is one.
  explicit DocumentRows(std::shared_ptr<json::AnswerBuffer> answer = nullptr)
      : rows_(std::move(answer)) {}
  void add(const bson_t* doc);
  size_t size() const { return rows_.size(); }
  // Sets the columns and rows of `result` (rows written before a column was first seen get a
  // Null cell for it).
  void finish(QueryResult& result);

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  // The column of a field name, added when new.
  size_t column_of(std::string_view key);

  PackedRows rows_;
  bool ragged_ = false;  // a column appeared after the first row
  std::vector<ResultColumn> columns_;
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> index_;
  // One column's value in one document. bson_iter_t's alignment sits on its typedef, not in
  // its size, so an array of it would misplace all but the first; this wrapper carries it.
  struct Slot {
    alignas(128) bson_iter_t it;
  };
  // One document's values by column, and the text of one value; kept for their capacity.
  std::vector<Slot> slots_;
  std::vector<char> present_;
  std::string text_;
};

}  // namespace quorvane::connectors::mongodb
