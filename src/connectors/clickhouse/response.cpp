#include "connectors/clickhouse/response.h"

#include <charconv>
#include <memory>

#include "connectors/clickhouse/ch_values.h"
#include "json/json.h"
#include "text/unicode_text.h"

namespace quorvane::connectors::clickhouse {

namespace {

// A JSON tree whose numbers keep their lexemes; built by the SAX reader below.
struct Node {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // Number: lexeme; String: text
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
};

void write_string(std::string& out, const std::string& s) {
  out += Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void write_compact(std::string& out, const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      out += "null";
      break;
    case Node::Kind::Bool:
      out += n.boolean ? "true" : "false";
      break;
    case Node::Kind::Number:
      out += n.text;
      break;
    case Node::Kind::String:
      write_string(out, n.text);
      break;
    case Node::Kind::Array: {
      out += '[';
      for (size_t i = 0; i < n.items.size(); ++i) {
        if (i) out += ',';
        write_compact(out, n.items[i]);
      }
      out += ']';
      break;
    }
    case Node::Kind::Object: {
      out += '{';
      for (size_t i = 0; i < n.members.size(); ++i) {
        if (i) out += ',';
        write_string(out, n.members[i].first);
        out += ':';
        write_compact(out, n.members[i].second);
      }
      out += '}';
      break;
    }
  }
}

// The types of the columns "meta" names so far; a malformed entry counts as a String column
// (the answer is then refused anyway).
std::vector<ChTypeClass> column_classes(const Node& root) {
  std::vector<ChTypeClass> classes;
  for (const auto& [k, v] : root.members) {
    if (k != "meta") continue;
    classes.clear();
    for (const Node& m : v.items) {
      ChTypeClass c = ChTypeClass::Text;
      for (const auto& [mk, mv] : m.members)
        if (mk == "type" && mv.kind == Node::Kind::String) c = type_class(mv.text);
      classes.push_back(c);
    }
  }
  return classes;
}

// Reads an answer into a tree, except the rows of the root's "data" array, which go straight
// into `rows` (a value that is an array or object as its compact text), or as cells into
// `cells` when the reading asks for them and "meta" came first: an answer of many rows then
// costs no tree node per value, and read as cells no allocation per value either.
class TreeReader final : public nlohmann::json_sax<Json> {
 public:
  TreeReader(RowReading reading, size_t body_size) : reading_(reading), body_size_(body_size) {}

  Node root;
  std::vector<std::vector<ChValue>> rows;
  PackedRows cells;
  uint64_t rows_over_cap = 0;
  bool rows_malformed = false;  // "data" held something other than arrays of values

  bool null() override {
    if (in_rows()) return row_value(ChValue::Kind::Null, false, {}, "null");
    return put(Node{});
  }
  bool boolean(bool b) override {
    if (in_rows()) return row_value(ChValue::Kind::Bool, b, {}, b ? "true" : "false");
    Node n;
    n.kind = Node::Kind::Bool;
    n.boolean = b;
    return put(std::move(n));
  }
  bool number_integer(number_integer_t v) override { return integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return integer(v); }
  bool number_float(number_float_t, const string_t& lexeme) override { return number(lexeme); }
  bool string(string_t& s) override {
    if (in_rows()) {
      if (compound_.empty()) return row_value(ChValue::Kind::String, false, s, {});
      separate();
      write_string(compound_text_, s);
      return true;
    }
    Node n;
    n.kind = Node::Kind::String;
    n.text = std::move(s);
    return put(std::move(n));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    if (in_rows()) return open_in_rows('{');
    Node n;
    n.kind = Node::Kind::Object;
    return open(std::move(n));
  }
  bool key(string_t& k) override {
    if (in_rows()) {
      separate();
      write_string(compound_text_, k);
      compound_text_ += ':';
      after_key_ = true;
      return true;
    }
    stack_.back()->members.emplace_back(std::move(k), Node{});
    return true;
  }
  bool end_object() override {
    if (in_rows()) return close_in_rows('}');
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (in_rows()) return open_in_rows('[');
    if (stack_.size() == 1 && stack_.back() == &root && root.kind == Node::Kind::Object &&
        root.members.back().first == "data") {
      rows_depth_ = 1;  // the data array itself
      bool have_meta = false;
      for (const auto& [k, v] : root.members) {
        if (k != "meta") continue;
        row_width_ = v.items.size();  // the server sends "meta" first
        have_meta = true;
      }
      if (reading_.cells && have_meta) {
        as_cells_ = true;
        classes_ = column_classes(root);
        // Unless capped, the rows are most of the answer, and their cells take about as many
        // bytes as their JSON text, a few more for short values: room to spare costs address
        // space only, growing past the room a copy of them all.
        if (reading_.max_rows == 0) cells.reserve(body_size_ + body_size_ / 2);
      }
      return true;
    }
    Node n;
    n.kind = Node::Kind::Array;
    return open(std::move(n));
  }
  bool end_array() override {
    if (in_rows()) {
      if (!compound_.empty()) return close_in_rows(']');
      if (rows_depth_ == 2) {  // a row ends
        rows_depth_ = 1;
        if (as_cells_ && keep_row_) cells.end_row();
        return true;
      }
      rows_depth_ = 0;  // the data array ends: it stands in the tree as an empty array
      Node n;
      n.kind = Node::Kind::Array;
      return put(std::move(n));
    }
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::vector<Node*> stack_;  // the open arrays and objects of the tree, innermost last
  bool started_ = false;
  // Inside "data": 1 between rows, 2 inside a row; 0 outside.
  int rows_depth_ = 0;
  size_t row_width_ = 0;
  // The open arrays and objects of a row value, innermost last: whether one has a member yet.
  std::vector<bool> compound_;
  std::string compound_text_;
  bool after_key_ = false;
  RowReading reading_;
  size_t body_size_;
  bool as_cells_ = false;
  std::vector<ChTypeClass> classes_;  // of the columns, read as cells
  uint64_t rows_begun_ = 0;
  bool keep_row_ = true;
  size_t column_ = 0;  // of the next cell in the row

  bool in_rows() const { return rows_depth_ > 0; }

  void separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (compound_.back()) compound_text_ += ',';
    compound_.back() = true;
  }
  // A scalar of the rows; `json` is its text inside a compound value when not `text`.
  bool row_value(ChValue::Kind kind, bool b, std::string_view text, std::string_view json) {
    if (!compound_.empty()) {
      separate();
      compound_text_ += json.empty() ? text : json;
      return true;
    }
    if (rows_depth_ != 2) {
      rows_malformed = true;
      return true;
    }
    put_cell(kind, b, text);
    return true;
  }
  void put_cell(ChValue::Kind kind, bool b, std::string_view text) {
    if (!as_cells_) {
      rows.back().push_back({kind, b, std::string(text)});
      return;
    }
    // Cells beyond "meta" read as String ones, as result_from() reads them.
    if (keep_row_)
      pack_cell(cells, kind, b, text,
                column_ < classes_.size() ? classes_[column_] : ChTypeClass::Text);
    ++column_;
  }
  bool open_in_rows(char bracket) {
    if (compound_.empty()) {
      if (rows_depth_ == 1 && bracket == '[') {  // a row begins
        rows_depth_ = 2;
        if (as_cells_) {
          ++rows_begun_;
          keep_row_ = reading_.max_rows == 0 || rows_begun_ <= reading_.max_rows;
          if (!keep_row_) ++rows_over_cap;
          column_ = 0;
        } else {
          rows.emplace_back().reserve(row_width_);
        }
        return true;
      }
      if (rows_depth_ == 1) rows_malformed = true;
      compound_text_.clear();
    } else {
      separate();
    }
    compound_text_ += bracket;
    compound_.push_back(false);
    return true;
  }
  bool close_in_rows(char bracket) {
    compound_text_ += bracket;
    compound_.pop_back();
    if (compound_.empty() && rows_depth_ == 2)
      put_cell(ChValue::Kind::Compound, false, compound_text_);
    return true;
  }
  template <class I>
  bool integer(I v) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
    return number(std::string_view(digits, end));
  }
  bool number(std::string_view lexeme) {
    if (in_rows()) return row_value(ChValue::Kind::Number, false, lexeme, {});
    Node n;
    n.kind = Node::Kind::Number;
    n.text = std::string(lexeme);
    return put(std::move(n));
  }
  Node* place(Node n) {
    if (stack_.empty()) {
      if (started_) return nullptr;
      started_ = true;
      root = std::move(n);
      return &root;
    }
    Node* parent = stack_.back();
    if (parent->kind == Node::Kind::Array) {
      parent->items.push_back(std::move(n));
      return &parent->items.back();
    }
    parent->members.back().second = std::move(n);
    return &parent->members.back().second;
  }
  bool put(Node n) { return place(std::move(n)) != nullptr; }
  bool open(Node n) {
    Node* at = place(std::move(n));
    if (!at) return false;
    stack_.push_back(at);
    return true;
  }
};

ChValue to_value(Node&& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      return ChValue::null();
    case Node::Kind::Bool:
      return {ChValue::Kind::Bool, n.boolean, {}};
    case Node::Kind::Number:
      return ChValue::number(std::move(n.text));
    case Node::Kind::String:
      return ChValue::string(std::move(n.text));
    default: {
      ChValue v{ChValue::Kind::Compound, false, {}};
      write_compact(v.text, n);
      return v;
    }
  }
}

const Node* member(const Node& object, std::string_view key, bool& duplicate) {
  const Node* found = nullptr;
  for (const auto& [k, v] : object.members) {
    if (k != key) continue;
    if (found) duplicate = true;
    found = &v;
  }
  return found;
}

// The response of a JSONCompact tree; nullopt when the tree is not one.
std::optional<JsonCompactResponse> read_compact(TreeReader& reader) {
  Node& root = reader.root;
  if (root.kind != Node::Kind::Object) return std::nullopt;
  bool duplicate = false;
  const Node* meta = member(root, "meta", duplicate);
  const Node* data = member(root, "data", duplicate);
  const Node* rows = member(root, "rows", duplicate);
  if (duplicate || !meta || !data || !rows) return std::nullopt;
  if (meta->kind != Node::Kind::Array || data->kind != Node::Kind::Array ||
      rows->kind != Node::Kind::Number)
    return std::nullopt;
  JsonCompactResponse r;
  {
    const std::string& t = rows->text;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), r.rows);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  }
  for (const Node& m : meta->items) {
    if (m.kind != Node::Kind::Object) return std::nullopt;
    bool dup = false;
    const Node* name = member(m, "name", dup);
    const Node* type = member(m, "type", dup);
    if (dup || !name || !type || name->kind != Node::Kind::String ||
        type->kind != Node::Kind::String)
      return std::nullopt;
    r.meta.push_back({name->text, type->text});
  }
  if (reader.rows_malformed) return std::nullopt;
  r.data = std::move(reader.rows);
  r.cells = std::move(reader.cells);
  r.rows_over_cap = reader.rows_over_cap;
  return r;
}

bool digits_then(std::string_view s, size_t& i) {
  size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > start;
}

}  // namespace

std::optional<std::string> trailing_exception(std::string_view body) {
  body = text::trim(body);
  for (size_t at = body.rfind("Code: "); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : body.rfind("Code: ", at - 1)) {
    size_t i = at + 6;
    if (!digits_then(body, i)) continue;
    std::string_view rest = body.substr(i);
    if (rest.starts_with(", e.displayText() = ") || rest.starts_with(". DB::Exception: "))
      return std::string(body.substr(at));
  }
  return std::nullopt;
}

ConnectorResult<HttpOutcome> parse_response_body(long status, std::string_view body,
                                                 RowReading reading) {
  body = text::trim(body);
  if (status < 200 || status > 299) {
    if (status == 401 || status == 403)
      return std::unexpected(ConnectorError::auth(std::string(body)));
    return std::unexpected(ConnectorError::query(std::string(body)));
  }
  if (body.empty()) return HttpOutcome{};
  TreeReader reader(reading, body.size());
  bool parsed = false;
  try {
    parsed = Json::sax_parse(body, &reader, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (parsed) {
    if (reader.root.kind == Node::Kind::Object) {
      bool duplicate = false;
      if (const Node* ex = member(reader.root, "exception", duplicate)) {
        Node copy = *ex;
        std::string text =
            copy.kind == Node::Kind::String ? copy.text : to_value(std::move(copy)).text;
        return std::unexpected(ConnectorError::query(std::string(text::trim(text))));
      }
    }
    if (auto r = read_compact(reader)) return HttpOutcome{std::move(*r), false};
  } else if (auto ex = trailing_exception(body)) {
    return std::unexpected(ConnectorError::query(std::move(*ex)));
  }
  if (body == "Ok.") return HttpOutcome{};
  return HttpOutcome{std::nullopt, true};
}

}  // namespace quorvane::connectors::clickhouse
