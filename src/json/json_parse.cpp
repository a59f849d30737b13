/*
 * Reads outside JSON text into a Json value through the library's SAX interface. parse_json_text
 * first checks that the bytes are UTF-8, then feeds a Builder that places each value into the
 * innermost open container, which it tracks as a stack of pointers. Integers too wide for 64 bits
 * are kept as their digits in a binary value tagged kBigIntegerSubtype, which big_integer_digits
 * reads back. A failure comes back as a ParseFailure whose kind and byte the two text functions
 * turn into messages.
 */
#include "json/json_parse.h"

#include <fmt/format.h>

#include <vector>

#include "text/unicode_text.h"

namespace quorvane::json {
namespace {

// An optional "-" then one or more decimal digits and nothing else: "-12" passes, while "-", ""
// and "1.0" do not.
bool is_integer_text(const std::string& s) {
  size_t i = s.starts_with('-') ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Builds the value bottom-up on an explicit stack: nothing recurses, whatever the nesting.
class Builder {
 public:
  explicit Builder(size_t max_nesting) : max_nesting_(max_nesting) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool b) { return put(Json(b)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  // The library hands an integer token that does not fit 64 bits to number_float. Its text is all
  // digits, so it is kept as digits rather than as the rounded double; "1.5" or "1e3" fall through
  // to a double.
  bool number_float(Json::number_float_t v, const std::string& raw) {
    if (is_integer_text(raw)) {
      return put(
          Json::binary(Json::binary_t::container_type(raw.begin(), raw.end()), kBigIntegerSubtype));
    }
    return put(Json(v));
  }
  bool string(std::string& s) { return put(Json(std::move(s))); }
  bool binary(Json::binary_t& b) { return put(Json(std::move(b))); }

  bool start_object(size_t) { return open(Json::object()); }
  bool start_array(size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    // Appended, never looked up: a repeated key stays as a second member for the reader.
    auto& members = stack_.back()->get_ref<Json::object_t&>();
    members.emplace_back(std::move(k), nullptr);
    slot_ = &members.back().second;
    return true;
  }

  // Returning false stops the parse. The position is kept only when the stop is not a nesting
  // refusal, which is reported without a byte.
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception&) {
    if (!too_deep_) error_byte_ = position;
    return false;
  }

  bool too_deep() const { return too_deep_; }
  size_t error_byte() const { return error_byte_; }
  Json take() { return std::move(root_); }

 private:
  // Where the next value goes: the member slot named by the last key, the end of the
  // innermost array, or the root.
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    // Pointers on the stack stay valid because a container gets no new element while one of its
    // children is still open, so its storage does not move under them. Placing a container before
    // pushing it means the stack holds its final address.
    Json* top = stack_.back();
    if (top->is_array()) {
      auto& items = top->get_ref<Json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json container) {
    // With max_nesting 2, "[[1]]" opens at stack sizes 0 and 1 and passes, while "[[[1]]]" meets
    // size 2 at its third bracket and stops as too deep.
    if (stack_.size() >= max_nesting_) {
      too_deep_ = true;
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  size_t max_nesting_;
  Json root_;
  std::vector<Json*> stack_;  // the open containers, innermost last
  // Set by key to the member just appended, and filled by the next value placed while an object is
  // innermost.
  Json* slot_ = nullptr;
  bool too_deep_ = false;
  size_t error_byte_ = 0;
};

}  // namespace

std::expected<Json, ParseFailure> parse_json_text(std::string_view text, size_t max_nesting) {
  if (!text::is_valid_utf8(text)) {
    // Finds the offset of the first invalid byte by decoding forward: for "ab\xFF" the loop stops
    // at byte 2.
    size_t i = 0;
    while (i < text.size()) {
      auto [c, n] = text::decode_utf8(text, i);
      if (c == 0xFFFD && n == 1) break;  // an invalid byte; a real U+FFFD takes three
      i += n;
    }
    return std::unexpected(ParseFailure{ParseFailure::Kind::InvalidUtf8, i});
  }
  Builder b(max_nesting);
  // The final true asks for strict parsing, so text after the value is a syntax error.
  const bool ok = Json::sax_parse(text, &b, nlohmann::detail::input_format_t::json, true);
  // Checked before ok, since a nesting refusal also makes the parse return false.
  if (b.too_deep()) return std::unexpected(ParseFailure{ParseFailure::Kind::TooDeep, 0});
  if (!ok) return std::unexpected(ParseFailure{ParseFailure::Kind::Syntax, b.error_byte()});
  return b.take();
}

std::string arguments_failure_text(const ParseFailure& f) {
  switch (f.kind) {
    case ParseFailure::Kind::InvalidUtf8:
      return "The arguments are not valid UTF-8.";
    case ParseFailure::Kind::TooDeep:
      return fmt::format("The arguments nest deeper than {} levels.", kMaxNesting);
    case ParseFailure::Kind::Syntax:
      break;
  }
  return fmt::format("The arguments are not valid JSON (at byte {}).", f.byte);
}

std::string stored_failure_text(const ParseFailure& f) {
  switch (f.kind) {
    case ParseFailure::Kind::InvalidUtf8:
      return fmt::format("invalid UTF-8 at byte {}", f.byte);
    case ParseFailure::Kind::TooDeep:
      return fmt::format("nested deeper than {} levels", kMaxNesting);
    case ParseFailure::Kind::Syntax:
      break;
  }
  return fmt::format("invalid JSON at byte {}", f.byte);
}

// Only a binary value tagged with kBigIntegerSubtype counts; any other value gives nullopt.
std::optional<std::string> big_integer_digits(const Json& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& b = v.get_binary();
  if (!b.has_subtype() || b.subtype() != kBigIntegerSubtype) return std::nullopt;
  return std::string(b.begin(), b.end());
}

}  // namespace quorvane::json
