#pragma once
// The result, catalogue and diagnostics types every engine answers with. They are only
// written (to the JSON the user interface receives), never read back.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/answer_buffer.h"
#include "json/json.h"
#include "json/json_fields.h"
#include "json/json_out.h"

namespace quorvane::connectors {

// One cell: {"t":"Int","v":42}; a Null cell is {"t":"Null"} without "v". An Int beyond
// ±(2^53−1), which a JavaScript number cannot hold, is written as a string of its digits:
// {"t":"Int","v":"9007199254740993"}.
class CellValue {
 public:
  enum class Kind { Null, Bool, Int, Float, Decimal, Text, Bytes, Json };

  static CellValue null() { return CellValue(Kind::Null, std::monostate{}); }
  static CellValue boolean(bool b) { return CellValue(Kind::Bool, b); }
  static CellValue integer(int64_t i) { return CellValue(Kind::Int, i); }
  // An Int of an unsigned 64-bit column: beyond the signed range it keeps its own value (written
  // as its digits, as every Int beyond ±(2^53−1) is).
  static CellValue unsigned_integer(uint64_t u) {
    if (u <= static_cast<uint64_t>(INT64_MAX)) return integer(static_cast<int64_t>(u));
    return CellValue(Kind::Int, u);
  }
  // An Int beyond 64 bits (a 128- or 256-bit integer, or an unsigned 64-bit one given as text),
  // held as its decimal digits with an optional "-"; written as that string.
  static CellValue integer_digits(std::string digits) {
    return CellValue(Kind::Int, std::move(digits));
  }
  static CellValue floating(double d) { return CellValue(Kind::Float, d); }
  // Decimal number as text, digit for digit as the engine produced it.
  static CellValue decimal(std::string text) { return CellValue(Kind::Decimal, std::move(text)); }
  static CellValue text(std::string text) { return CellValue(Kind::Text, std::move(text)); }
  // Encodes the raw bytes as standard Base64 with padding.
  static CellValue bytes(std::string_view raw);
  static CellValue bytes_base64(std::string base64) {
    return CellValue(Kind::Bytes, std::move(base64));
  }
  static CellValue json(quorvane::Json value) { return CellValue(Kind::Json, std::move(value)); }
  // A Json cell written as the engine's own JSON text, so that no number loses a digit; nullopt
  // when `text` is not one JSON value in valid UTF-8.
  static std::optional<CellValue> json_text(std::string_view text);

  Kind kind() const { return kind_; }
  bool as_bool() const { return std::get<bool>(v_); }
  // The value of an Int cell that fits the signed range (every one but an unsigned_integer
  // beyond it, for which holds_unsigned() is true and as_unsigned() gives the value).
  int64_t as_int() const { return std::get<int64_t>(v_); }
  bool holds_unsigned() const { return std::holds_alternative<uint64_t>(v_); }
  uint64_t as_unsigned() const { return std::get<uint64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  // The text of a Decimal, Text or Bytes (Base64) cell, or the digits of an Int beyond 64 bits.
  const std::string& as_text() const { return std::get<std::string>(v_); }
  // The value of a Json cell built from a value (not from text).
  const quorvane::Json& as_json() const { return std::get<quorvane::Json>(v_); }
  // Whether a Json cell holds the engine's text, or an Int cell its digits (then as_text()
  // gives them).
  bool holds_text() const { return std::holds_alternative<std::string>(v_); }

  bool operator==(const CellValue&) const = default;

 private:
  template <class T>
  CellValue(Kind k, T v) : kind_(k), v_(std::move(v)) {}
  Kind kind_;
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, quorvane::Json> v_;
};

std::string_view cell_kind_name(CellValue::Kind k);

struct ResultColumn {
  std::string name;
  std::string data_type;
  std::optional<bool> nullable;
};

// Rows held in one buffer: per cell a tag byte and its value (eight bytes of a number, a
// length and the bytes of a text), a row ended by a tag of its own. Reading hundreds of
// thousands of rows into it costs no allocation per cell, and a cell takes a few bytes more
// than its value; the result writer reads it straight into the answer.
//
// Or, made with an answer, rows written as they arrive straight into that answer as the JSON
// text of its "rows" (the same bytes the result writer makes of packed rows), so that a large
// result is never held twice: such rows are only written (write_json), never read back.
class PackedRows {
 public:
  PackedRows() = default;
  // Writing into `answer` drops what it held before (an earlier statement's rows). A null
  // answer: packed rows.
  explicit PackedRows(std::shared_ptr<json::AnswerBuffer> answer);

  // Whether the rows go straight into an answer.
  bool written() const { return answer_ != nullptr; }

  void null();
  void boolean(bool b);
  void integer(int64_t v);
  void unsigned_integer(uint64_t v);
  void floating(double v);
  // A Decimal, Text, Bytes (the raw bytes), Json (the engine's checked JSON text) or Int (the
  // digits of one beyond 64 bits) cell.
  void text(CellValue::Kind kind, std::string_view s);
  // A Text or Decimal cell given by the inside of the JSON string literal the writer makes of
  // its text: printable ASCII whose only escapes are \" \\ \b \f \n \r \t (rows written into
  // an answer take it as it is).
  void escaped_text(CellValue::Kind kind, std::string_view escaped);
  void add(const CellValue& cell);
  void end_row();
  // Gives every row at least `width` cells: Null cells are added at the end of shorter rows
  // (for readers that learn of a column only after rows were written without it).
  void pad_rows(size_t width);
  // Room for about as many bytes as a reader knows are coming, so the buffer is not regrown;
  // a large one in huge pages. (Rows written into an answer take the room as they come.)
  void reserve(size_t bytes);

  size_t size() const { return rows_; }
  bool empty() const { return rows_ == 0; }
  // Bytes held, and an upper estimate of the JSON text the rows are written as (0 for rows
  // written into an answer: their text is there already).
  size_t bytes() const;
  size_t estimated_json_size() const;

  // std::logic_error for rows written into an answer.
  std::vector<std::vector<CellValue>> unpack() const;
  // Rows written into an answer are spliced in (JsonOut::splice); std::logic_error when a later
  // writer has taken the answer over.
  void write_json(json::JsonOut& out) const;

 private:
  // A large buffer is a mapping of its own that grows by remapping its pages instead of copying
  // them, with huge pages asked for what it adds: a result of hundreds of megabytes read row by
  // row (its size unknown until the end) is neither copied nor faulted in page by page. (The
  // allocator's realloc copies whatever stays below its mapping threshold, up to 32 MiB.)
  class Buffer {
   public:
    Buffer() = default;
    Buffer(const Buffer& o);
    Buffer& operator=(const Buffer& o);
    Buffer(Buffer&& o) noexcept;
    Buffer& operator=(Buffer&& o) noexcept;
    ~Buffer();
    void push_back(char c) {
      if (size_ == cap_) grow(1);
      p_[size_++] = c;
    }
    void append(const char* s, size_t n) {
      if (cap_ - size_ < n) grow(n);
      if (n) std::memcpy(p_ + size_, s, n);
      size_ += n;
    }
    void append(std::string_view s) { append(s.data(), s.size()); }
    void reserve(size_t n);
    size_t size() const { return size_; }
    operator std::string_view() const { return {p_, size_}; }
    std::string_view view() const { return {p_, size_}; }

   private:
    void grow(size_t more);
    void release();
    char* p_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;
    bool mapped_ = false;
  };
  void put_length(size_t n);
  // A cell of at most `most` bytes of JSON written into the answer by `write(json::RawText&)`.
  template <class Write>
  void write_cell(size_t most, Write write);
  void pad_written_rows(size_t width);

  Buffer data_;
  size_t rows_ = 0;
  size_t json_bound_ = 0;  // an upper estimate of the rows' JSON text, cells only
  // Written into an answer: which one, the writer's claim on it, and whether the current row
  // has a cell.
  std::shared_ptr<json::AnswerBuffer> answer_;
  uint64_t generation_ = 0;
  bool in_row_ = false;
};

// The rows of a result: a list of cell lists, as most engines build them, or packed rows (the
// SQL engines' bulk results). Reading a packed result as lists unpacks it once, so readers
// other than the result writer see one form.
class ResultRows {
 public:
  using Row = std::vector<CellValue>;
  using List = std::vector<Row>;

  ResultRows() = default;
  ResultRows(List rows) : list_(std::move(rows)) {}
  ResultRows(std::initializer_list<Row> rows) : list_(rows) {}
  explicit ResultRows(PackedRows packed) : packed_(std::move(packed)) {}
  ResultRows& operator=(List rows) {
    list_ = std::move(rows);
    packed_ = {};
    return *this;
  }
  ResultRows& operator=(std::initializer_list<Row> rows) { return *this = List(rows); }

  size_t size() const { return list_.size() + packed_.size(); }
  bool empty() const { return size() == 0; }

  Row& operator[](size_t i) { return list()[i]; }
  const Row& operator[](size_t i) const { return list()[i]; }
  Row& at(size_t i) { return list().at(i); }
  const Row& at(size_t i) const { return list().at(i); }
  Row& front() { return list().front(); }
  Row& back() { return list().back(); }
  List::iterator begin() { return list().begin(); }
  List::iterator end() { return list().end(); }
  List::const_iterator begin() const { return list().begin(); }
  List::const_iterator end() const { return list().end(); }

  void reserve(size_t n) { list().reserve(n); }
  void resize(size_t n) { list().resize(n); }
  void clear() { *this = List{}; }
  void push_back(Row row) { list().push_back(std::move(row)); }
  template <class... A>
  Row& emplace_back(A&&... a) {
    return list().emplace_back(std::forward<A>(a)...);
  }

  List& list();
  const List& list() const;
  // The two parts as they are, for the result writer: the lists, then the packed rows not
  // yet unpacked (none once read as lists).
  const List& list_part() const { return list_; }
  const PackedRows& packed() const { return packed_; }

 private:
  mutable List list_;
  mutable PackedRows packed_;
};

struct QueryResult {
  std::vector<ResultColumn> columns;
  ResultRows rows;
  std::optional<uint64_t> row_count;
  std::optional<uint64_t> rows_affected;
  uint64_t duration_ms = 0;
  bool truncated = false;
  std::vector<std::string> notices;
};

enum class ObjectKind {
  Namespace,
  Schema,
  Table,
  View,
  Collection,
  Function,
  Column,
  Index,
  KeyNamespace,
  Key
};
std::string_view object_kind_text(ObjectKind k);

struct ExplorerNode {
  std::string id;
  std::string name;
  ObjectKind kind = ObjectKind::Table;
  std::string qualified_name;
  bool has_children = false;
  std::optional<quorvane::Json> metadata;
};

struct ColumnInfo {
  std::string name;
  std::string data_type;
  bool nullable = true;
  std::optional<std::string> default_value;
  bool is_primary_key = false;
  std::optional<std::string> comment;
};

struct IndexInfo {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
  bool primary = false;
  std::optional<std::string> method;
};

struct ForeignKeyInfo {
  std::string name;
  std::vector<std::string> columns;
  std::string referenced_object;
  std::vector<std::string> referenced_columns;
};

struct ObjectStructure {
  ObjectKind kind = ObjectKind::Table;
  std::string qualified_name;
  std::vector<ColumnInfo> columns;
  std::vector<std::string> primary_key;
  std::vector<ForeignKeyInfo> foreign_keys;
  std::vector<IndexInfo> indexes;
  std::optional<std::string> comment;
  std::optional<std::string> ddl;
  bool ddl_is_verbatim = false;
  std::optional<quorvane::Json> sample_document;
  std::optional<int64_t> row_estimate;
  std::optional<quorvane::Json> extra;
};

struct ConnectionDiagnostics {
  bool success = false;
  std::string message;
  std::optional<uint64_t> latency_ms;
  std::optional<std::string> server_version;
};

// One writer per type; keys in the documented order, every key written (absent = null).
void write_json(json::JsonOut& out, const CellValue& v);
void write_json(json::JsonOut& out, const ResultColumn& v);
void write_json(json::JsonOut& out, const QueryResult& v);
void write_json(json::JsonOut& out, const ExplorerNode& v);
void write_json(json::JsonOut& out, const std::vector<ExplorerNode>& v);
void write_json(json::JsonOut& out, const ColumnInfo& v);
void write_json(json::JsonOut& out, const IndexInfo& v);
void write_json(json::JsonOut& out, const ForeignKeyInfo& v);
void write_json(json::JsonOut& out, const ObjectStructure& v);
void write_json(json::JsonOut& out, const ConnectionDiagnostics& v);

// The keys of the types above, from the tables their writers use.
std::vector<json::WireType> wire_types();

}  // namespace quorvane::connectors
