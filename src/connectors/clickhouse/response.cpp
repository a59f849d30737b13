#include "connectors/clickhouse/response.h"

#include <charconv>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "connectors/clickhouse/ch_values.h"
#include "json/json_out.h"
#include "text/hex.h"
#include "text/unicode_text.h"

namespace quorvane::connectors::clickhouse {

namespace {

// Done: the token is read; More: the bytes end inside it (nothing is used up); Bad: not JSON.
enum class Step { Done, More, Bad };

// Deeper values are refused: the reader recurses once per level.
constexpr int kMaxDepth = 256;
// A body that is not JSONCompact is kept by its end only, where an exception would stand.
constexpr size_t kTailKept = 64 * 1024;

bool is_blank(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

const char* skip_blanks(const char* p, const char* end) {
  while (p < end && is_blank(*p)) ++p;
  return p;
}

// Bytes that stand for themselves inside a JSON string: printable ASCII but '"' and '\'.
struct PlainTable {
  bool plain[256] = {};
  constexpr PlainTable() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainTable kPlain;

enum StringFlags { kEscapes = 1, kNonAscii = 2 };

// The first byte in [p, end) that does not stand for itself inside a JSON string ('"', '\\',
// a control character or a byte of a non-ASCII character), or end.
const char* find_special(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // signed: bytes from 0x80 up compare below 0x20 too
    const __m128i hit =
        _mm_or_si128(_mm_cmplt_epi8(v, space),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (const int bits = _mm_movemask_epi8(hit))
      return p + __builtin_ctz(static_cast<unsigned>(bits));
  }
#endif
  while (p < end && kPlain.plain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// `p` at the opening quote: the closing quote's place and what lies between.
Step scan_string(const char* p, const char* end, const char*& close, int& flags) {
  const char* q = p + 1;
  flags = 0;
  while (true) {
    q = find_special(q, end);
    if (q == end) return Step::More;
    const auto c = static_cast<unsigned char>(*q);
    if (c == '"') {
      close = q;
      return Step::Done;
    }
    if (c == '\\') {
      flags |= kEscapes;
      if (end - q < 2) return Step::More;
      q += 2;
      continue;
    }
    if (c < 0x20) return Step::Bad;
    flags |= kNonAscii;
    ++q;
  }
}

bool read_hex4(const char* p, const char* end, uint32_t& v) {
  if (end - p < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = text::hex_digit_value(p[i]);
    if (h < 0) return false;
    v = v << 4 | static_cast<uint32_t>(h);
  }
  return true;
}

// Appends the bytes [p, end) of valid or invalid UTF-8, each invalid byte as U+FFFD.
void append_repaired(std::string& out, const char* p, const char* end) {
  while (p < end) {
    const char* ascii = p;
    while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
    out.append(ascii, p);
    if (p == end) break;
    const std::string_view rest(p, static_cast<size_t>(end - p));
    const size_t n = text::decode_utf8(rest, 0).second;
    if (n == 1)
      text::append_utf8(out, 0xFFFD);  // one per invalid byte, as to_valid_utf8() does
    else
      out.append(p, n);
    p += n;
  }
}

// The text of a string's inside [p, end) (its escapes checked and decoded); false when an
// escape is not JSON. `scratch` holds it when it is not the bytes themselves.
bool string_text(const char* p, const char* end, int flags, std::string& scratch,
                 std::string_view& out) {
  if (flags == 0 || (flags == kNonAscii &&
                     text::is_valid_utf8(std::string_view(p, static_cast<size_t>(end - p))))) {
    out = std::string_view(p, static_cast<size_t>(end - p));
    return true;
  }
  scratch.clear();
  while (p < end) {
    const char* run = p;
    while (p < end && *p != '\\') ++p;
    append_repaired(scratch, run, p);
    if (p == end) break;
    ++p;  // the backslash; scan_string saw the character after it
    const char e = *p++;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        scratch.push_back(e);
        break;
      case 'b':
        scratch.push_back('\b');
        break;
      case 'f':
        scratch.push_back('\f');
        break;
      case 'n':
        scratch.push_back('\n');
        break;
      case 'r':
        scratch.push_back('\r');
        break;
      case 't':
        scratch.push_back('\t');
        break;
      case 'u': {
        uint32_t u;
        if (!read_hex4(p, end, u)) return false;
        p += 4;
        if (u >= 0xDC00 && u <= 0xDFFF) return false;
        if (u >= 0xD800 && u <= 0xDBFF) {
          uint32_t low;
          if (end - p < 6 || p[0] != '\\' || p[1] != 'u' || !read_hex4(p + 2, end, low) ||
              low < 0xDC00 || low > 0xDFFF)
            return false;
          p += 6;
          u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        }
        text::append_utf8(scratch, static_cast<char32_t>(u));
        break;
      }
      default:
        return false;
    }
  }
  out = scratch;
  return true;
}

// `p` at the number's first byte: where its lexeme ends. A number running to the end of the
// bytes may go on in the next ones.
Step scan_number(const char* p, const char* end, const char*& after) {
  const char* q = p;
  if (q < end && *q == '-') ++q;
  if (q == end) return Step::More;
  if (*q == '0') {
    ++q;
  } else if (*q >= '1' && *q <= '9') {
    while (q < end && is_digit(*q)) ++q;
  } else {
    return Step::Bad;
  }
  if (q < end && *q == '.') {
    const char* digits = ++q;
    while (q < end && is_digit(*q)) ++q;
    if (q == digits) return q == end ? Step::More : Step::Bad;
  }
  if (q < end && (*q == 'e' || *q == 'E')) {
    ++q;
    if (q < end && (*q == '+' || *q == '-')) ++q;
    const char* digits = q;
    while (q < end && is_digit(*q)) ++q;
    if (q == digits) return q == end ? Step::More : Step::Bad;
  }
  if (q == end) return Step::More;
  after = q;
  return Step::Done;
}

// `p` at a literal's first byte.
Step scan_literal(const char* p, const char* end, std::string_view word) {
  const size_t have = std::min(word.size(), static_cast<size_t>(end - p));
  if (std::string_view(p, have) != word.substr(0, have)) return Step::Bad;
  return have < word.size() ? Step::More : Step::Done;
}

// Reads one JSON value at `p` (blanks before it skipped) into `out`, moving `p` past it. On
// More or Bad, `p` and what `out` received are to be dropped by the caller.
template <class Out>
Step read_value(const char*& p, const char* end, Out& out, int depth) {
  p = skip_blanks(p, end);
  if (p == end) return Step::More;
  switch (*p) {
    case '"': {
      const char* close;
      int flags;
      if (Step s = scan_string(p, end, close, flags); s != Step::Done) return s;
      if (!out.string(p + 1, close, flags)) return Step::Bad;
      p = close + 1;
      return Step::Done;
    }
    case '[':
    case '{': {
      if (depth >= kMaxDepth) return Step::Bad;
      const bool object = *p == '{';
      const char close = object ? '}' : ']';
      ++p;
      out.open(object);
      p = skip_blanks(p, end);
      if (p == end) return Step::More;
      if (*p == close) {
        ++p;
        out.close(object);
        return Step::Done;
      }
      while (true) {
        if (object) {
          p = skip_blanks(p, end);
          if (p == end) return Step::More;
          if (*p != '"') return Step::Bad;
          const char* key_end;
          int flags;
          if (Step s = scan_string(p, end, key_end, flags); s != Step::Done) return s;
          if (!out.key(p + 1, key_end, flags)) return Step::Bad;
          p = skip_blanks(key_end + 1, end);
          if (p == end) return Step::More;
          if (*p++ != ':') return Step::Bad;
        }
        if (Step s = read_value(p, end, out, depth + 1); s != Step::Done) return s;
        p = skip_blanks(p, end);
        if (p == end) return Step::More;
        if (*p == ',') {
          ++p;
          out.comma();
          continue;
        }
        if (*p != close) return Step::Bad;
        ++p;
        out.close(object);
        return Step::Done;
      }
    }
    case 't':
    case 'f':
    case 'n': {
      const std::string_view word = *p == 't' ? "true" : *p == 'f' ? "false" : "null";
      if (Step s = scan_literal(p, end, word); s != Step::Done) return s;
      p += word.size();
      out.literal(word);
      return Step::Done;
    }
    default: {
      const char* after;
      if (Step s = scan_number(p, end, after); s != Step::Done) return s;
      out.number(std::string_view(p, static_cast<size_t>(after - p)));
      p = after;
      return Step::Done;
    }
  }
}

// A value as compact JSON text: blanks dropped, numbers and plain strings as written, other
// strings re-escaped from their decoded text.
struct CompactText {
  std::string& out;
  std::string scratch;

  bool string(const char* p, const char* end, int flags) {
    if (flags == 0) {
      out.push_back('"');
      out.append(p, end);
      out.push_back('"');
      return true;
    }
    std::string_view text;
    if (!string_text(p, end, flags, scratch, text)) return false;
    json::append_json_string(out, text);
    return true;
  }
  bool key(const char* p, const char* end, int flags) {
    if (!string(p, end, flags)) return false;
    out.push_back(':');
    return true;
  }
  void open(bool object) { out.push_back(object ? '{' : '['); }
  void close(bool object) { out.push_back(object ? '}' : ']'); }
  void comma() { out.push_back(','); }
  void literal(std::string_view w) { out.append(w); }
  void number(std::string_view n) { out.append(n); }
};

// A small tree of one header value ("meta", "rows", "exception" and the keys not read).
struct Node {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  std::string text;               // Number: lexeme; String: text; Bool: "true" or "false"
  std::vector<Node> items;        // of an array; of an object, its values
  std::vector<std::string> keys;  // of an object, one per value
};

struct TreeOut {
  Node root;
  std::vector<Node*> open_nodes;
  bool started = false;
  std::string scratch;
  std::string pending_key;

  Node* add(Node::Kind kind) {
    if (!started) {
      started = true;
      root.kind = kind;
      return &root;
    }
    Node* parent = open_nodes.back();
    if (parent->kind == Node::Kind::Object) parent->keys.push_back(std::move(pending_key));
    Node& n = parent->items.emplace_back();
    n.kind = kind;
    return &n;
  }
  bool string(const char* p, const char* end, int flags) {
    std::string_view text;
    if (!string_text(p, end, flags, scratch, text)) return false;
    add(Node::Kind::String)->text = std::string(text);
    return true;
  }
  bool key(const char* p, const char* end, int flags) {
    std::string_view text;
    if (!string_text(p, end, flags, scratch, text)) return false;
    pending_key = std::string(text);
    return true;
  }
  void open(bool object) {
    open_nodes.push_back(add(object ? Node::Kind::Object : Node::Kind::Array));
  }
  void close(bool) { open_nodes.pop_back(); }
  void comma() {}
  void literal(std::string_view w) {
    Node* n = add(w == "null" ? Node::Kind::Null : Node::Kind::Bool);
    n->text = std::string(w);
  }
  void number(std::string_view lexeme) { add(Node::Kind::Number)->text = std::string(lexeme); }
};

// The one member `key` of an object node; none when missing, and `duplicate` set when twice.
const Node* member(const Node& object, std::string_view key, bool& duplicate) {
  const Node* found = nullptr;
  for (size_t i = 0; i < object.keys.size(); ++i) {
    if (object.keys[i] != key) continue;
    if (found) duplicate = true;
    found = &object.items[i];
  }
  return found;
}

std::string compact_text(const Node& n) {
  std::string out;
  switch (n.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
    case Node::Kind::Number:
      return n.text;
    case Node::Kind::String:
      json::append_json_string(out, n.text);
      return out;
    case Node::Kind::Array:
    case Node::Kind::Object: {
      const bool object = n.kind == Node::Kind::Object;
      out.push_back(object ? '{' : '[');
      for (size_t i = 0; i < n.items.size(); ++i) {
        if (i) out.push_back(',');
        if (object) {
          json::append_json_string(out, n.keys[i]);
          out.push_back(':');
        }
        out += compact_text(n.items[i]);
      }
      out.push_back(object ? '}' : ']');
      return out;
    }
  }
  return out;
}

bool digits_then(std::string_view s, size_t& i) {
  size_t start = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  return i > start;
}

}  // namespace

std::string server_error_text(std::string_view text) {
  text = text::trim(text);
  while (true) {
    const size_t nl = text.find('\n');
    std::string_view line = text::trim(text.substr(0, nl));
    if (!line.empty() || nl == std::string_view::npos) {
      text = line;
      break;
    }
    text = text.substr(nl + 1);
  }
  std::string s;
  size_t i = 6;
  constexpr std::string_view kOldMiddle = ", e.displayText() = ";
  if (text.starts_with("Code: ") && digits_then(text, i) &&
      text.substr(i).starts_with(kOldMiddle)) {
    s = std::string(text.substr(0, i)) + ". ";
    std::string_view rest = text.substr(i + kOldMiddle.size());
    // the old form ends by naming the exception's class again
    if (size_t what = rest.rfind(", e.what() = ");
        what != std::string_view::npos &&
        rest.substr(what + 13).find(' ') == std::string_view::npos)
      rest = rest.substr(0, what);
    s += rest;
  } else {
    s = std::string(text);
  }
  auto [head, cut] = text::prefix_chars(s, text::kMaxQuotedChars);
  if (!cut) return s;
  return std::string(head) + "…";
}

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

ConnectorError status_error(long status, std::string_view body) {
  std::string text = server_error_text(body);
  if (status == 401 || status == 403) return ConnectorError::auth(std::move(text));
  // READONLY: what the request's readonly setting refused.
  const bool refused_write = std::string_view(text).starts_with("Code: 164.");
  ConnectorError e = ConnectorError::query(std::move(text));
  return refused_write ? e.as_write_refused() : e;
}

// The reader is a state machine over the body's structure. Every step reads one whole token
// (a key, a cell, a bracket) or none: bytes that end inside a token wait in `pending` for the
// next piece, so a piece may end anywhere. Rows past the cap are only scanned for their
// brackets, and that scan carries its place from piece to piece.
struct ResponseReader::State {
  enum class At {
    Start,        // before the root object
    FirstKey,     // after "{"
    Key,          // after ","
    Value,        // after a key other than "data" and its ":"
    AfterMember,  // after a member of the root
    DataFirst,    // after "data": [
    RowNext,      // after "," between rows
    AfterRow,     // after a row
    CellFirst,    // after a row's "["
    Cell,         // after "," in a row
    AfterCell,    // after a cell
    SkipRows,     // in "data" past the cap: rows only counted
    End,          // after the root object
    Bad,          // not JSONCompact: only the end is kept
  };

  explicit State(RowReading r) : reading(r) {}

  RowReading reading;
  At at = At::Start;
  std::string pending;  // bytes of an unfinished token
  size_t wanted = 0;    // `pending` is read again once it holds this many bytes

  // the header
  std::string key;
  bool seen_meta = false, seen_data = false, seen_rows = false;
  bool malformed = false;  // JSON, but not a JSONCompact answer
  std::optional<std::string> exception;
  JsonCompactResponse response;
  std::vector<ChTypeClass> classes;
  bool as_cells = false;

  // the rows
  size_t column = 0;
  uint64_t rows_kept = 0;
  std::string scratch;   // a string's decoded text
  std::string compound;  // an array or object cell's compact text
  int skip_depth = 0;
  bool skip_in_string = false, skip_escape = false;

  // a body that is not JSONCompact
  std::string tail;
  bool bad_at_start = false;

  void feed(std::string_view bytes);
  const char* run(const char* p, const char* end);
  Step step(const char*& p, const char* end);
  Step header_value(const char*& p, const char* end);
  Step cell(const char*& p, const char* end);
  void emit(ChValue::Kind kind, bool b, std::string_view text);
  void start_row();
  Step skip_rows(const char*& p, const char* end);
  void go_bad(const char* p, const char* end);
  void keep_tail(std::string_view bytes);
};

void ResponseReader::State::keep_tail(std::string_view bytes) {
  tail.append(bytes);
  if (tail.size() > 2 * kTailKept) tail.erase(0, tail.size() - kTailKept);
}

void ResponseReader::State::go_bad(const char* p, const char* end) {
  bad_at_start = at == At::Start;
  at = At::Bad;
  keep_tail(std::string_view(p, static_cast<size_t>(end - p)));
}

void ResponseReader::State::feed(std::string_view bytes) {
  if (at == At::Bad) return keep_tail(bytes);
  if (pending.empty()) {
    const char* end = bytes.data() + bytes.size();
    // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): `end` bounds it, not a NUL
    const char* p = run(bytes.data(), end);
    if (at == At::Bad) return;
    pending.assign(p, end);
  } else {
    pending.append(bytes);
    if (pending.size() < wanted) return;
    const char* end = pending.data() + pending.size();
    const char* p = run(pending.data(), end);
    if (at == At::Bad) return pending.clear();
    pending.erase(0, static_cast<size_t>(p - pending.data()));
  }
  // A token longer than a piece is read again only once its bytes have doubled: a huge value
  // costs its length a few times over, not once per piece.
  wanted = pending.size() * 2;
}

const char* ResponseReader::State::run(const char* p, const char* end) {
  while (p < end) {
    const char* at_step = p;
    Step s = step(p, end);
    if (s == Step::More) return at_step;
    if (s == Step::Bad) {
      // From where the step stopped (skipped rows end there, not where the piece began), so
      // the end kept is the same however the body was cut into pieces.
      go_bad(p, end);
      return end;
    }
  }
  return p;
}

Step ResponseReader::State::step(const char*& p, const char* end) {
  if (at == At::SkipRows) return skip_rows(p, end);
  if (at == At::Value) return header_value(p, end);
  if (at == At::Cell || at == At::CellFirst) {
    const char* q = skip_blanks(p, end);
    if (q == end) return Step::More;
    if (at == At::CellFirst && *q == ']') {
      p = q + 1;
      if (as_cells) response.cells.end_row();
      at = At::AfterRow;
      return Step::Done;
    }
    p = q;
    Step s = cell(p, end);
    if (s == Step::Done) at = At::AfterCell;
    return s;
  }
  const char* q = skip_blanks(p, end);
  if (q == end) {
    p = q;  // blanks alone are used up
    return Step::Done;
  }
  const char c = *q;
  switch (at) {
    case At::Start:
      if (c != '{') return Step::Bad;
      p = q + 1;
      at = At::FirstKey;
      return Step::Done;
    case At::FirstKey:
    case At::Key: {
      if (c == '}' && at == At::FirstKey) {
        p = q + 1;
        at = At::End;
        return Step::Done;
      }
      if (c != '"') return Step::Bad;
      const char* close;
      int flags;
      if (Step s = scan_string(q, end, close, flags); s != Step::Done) return s;
      std::string_view name;
      if (!string_text(q + 1, close, flags, scratch, name)) return Step::Bad;
      const char* r = skip_blanks(close + 1, end);
      if (r == end) return Step::More;
      if (*r != ':') return Step::Bad;
      r = skip_blanks(r + 1, end);
      if (r == end) return Step::More;
      if (name != "data") {
        key = std::string(name);
        p = r;
        at = At::Value;
        return Step::Done;
      }
      if (*r != '[') {
        malformed = true;  // read as any other member, so the body's end is still found
        key.clear();
        p = r;
        at = At::Value;
        return Step::Done;
      }
      if (seen_data) malformed = true;
      seen_data = true;
      as_cells = reading.cells && seen_meta && !malformed;
      p = r + 1;
      at = At::DataFirst;
      return Step::Done;
    }
    case At::AfterMember:
      if (c == ',') {
        p = q + 1;
        at = At::Key;
        return Step::Done;
      }
      if (c != '}') return Step::Bad;
      p = q + 1;
      at = At::End;
      return Step::Done;
    case At::DataFirst:
    case At::RowNext:
    case At::AfterRow:
      if (at == At::AfterRow && c == ',') {
        p = q + 1;
        at = At::RowNext;
        return Step::Done;
      }
      if (at != At::RowNext && c == ']') {
        p = q + 1;
        at = At::AfterMember;
        return Step::Done;
      }
      if (at == At::AfterRow || c != '[') {
        if (at != At::AfterRow && c != '[') malformed = true;
        return Step::Bad;
      }
      p = q + 1;
      start_row();
      return Step::Done;
    case At::AfterCell:
      if (c == ',') {
        p = q + 1;
        at = At::Cell;
        return Step::Done;
      }
      if (c != ']') return Step::Bad;
      p = q + 1;
      if (as_cells) response.cells.end_row();
      at = At::AfterRow;
      return Step::Done;
    case At::End:
      return Step::Bad;
    default:
      return Step::Bad;
  }
}

Step ResponseReader::State::header_value(const char*& p, const char* end) {
  TreeOut tree;
  const char* q = p;
  if (Step s = read_value(q, end, tree, 0); s != Step::Done) return s;
  p = q;
  at = At::AfterMember;
  const Node& v = tree.root;
  if (key == "meta") {
    if (seen_meta) malformed = true;
    seen_meta = true;
    if (v.kind != Node::Kind::Array) {
      malformed = true;
      return Step::Done;
    }
    for (const Node& m : v.items) {
      bool duplicate = false;
      const Node* name = m.kind == Node::Kind::Object ? member(m, "name", duplicate) : nullptr;
      const Node* type = m.kind == Node::Kind::Object ? member(m, "type", duplicate) : nullptr;
      if (duplicate || !name || !type || name->kind != Node::Kind::String ||
          type->kind != Node::Kind::String) {
        malformed = true;
        return Step::Done;
      }
      response.meta.push_back({name->text, type->text});
      classes.push_back(type_class(type->text));
    }
  } else if (key == "rows") {
    if (seen_rows) malformed = true;
    seen_rows = true;
    const std::string& t = v.text;
    auto [e, ec] = std::from_chars(t.data(), t.data() + t.size(), response.rows);
    if (v.kind != Node::Kind::Number || ec != std::errc() || e != t.data() + t.size())
      malformed = true;
  } else if (key == "exception") {
    exception = v.kind == Node::Kind::String ? v.text : compact_text(v);
  }
  return Step::Done;
}

void ResponseReader::State::start_row() {
  column = 0;
  if (as_cells && reading.max_rows != 0 && rows_kept >= reading.max_rows) {
    ++response.rows_over_cap;
    skip_depth = 1;
    skip_in_string = skip_escape = false;
    at = At::SkipRows;
    return;
  }
  ++rows_kept;
  if (!as_cells) response.data.emplace_back().reserve(response.meta.size());
  at = At::CellFirst;
}

namespace {

// The first '"' or '\\' in [p, end), or end.
const char* find_in_string(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int hits =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (hits) return p + __builtin_ctz(static_cast<unsigned>(hits));
  }
#endif
  while (p < end && *p != '"' && *p != '\\') ++p;
  return p;
}

// The first '"', '[', ']', '{' or '}' in [p, end), or end.
const char* find_structure(const char* p, const char* end) {
#ifdef __SSE2__
  // '[' and '{', ']' and '}' differ in one bit only
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  const __m128i bit = _mm_set1_epi8(0x20);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i folded = _mm_or_si128(v, bit);
    const int hits = _mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote),
                     _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close))));
    if (hits) return p + __builtin_ctz(static_cast<unsigned>(hits));
  }
#endif
  while (p < end && *p != '"' && *p != '[' && *p != ']' && *p != '{' && *p != '}') ++p;
  return p;
}

}  // namespace

// Rows past the cap: their brackets and strings are followed, nothing else is looked at, up to
// the end of "data"; the place inside a row is carried from piece to piece.
Step ResponseReader::State::skip_rows(const char*& p, const char* end) {
  const char* q = p;
  while (q < end) {
    if (skip_escape) {  // the byte after a backslash that ended the last piece
      skip_escape = false;
      ++q;
      continue;
    }
    if (skip_in_string) {
      q = find_in_string(q, end);
      if (q == end) break;
      if (*q == '\\') {
        if (end - q < 2) {
          skip_escape = true;
          q = end;
          break;
        }
        q += 2;
        continue;
      }
      skip_in_string = false;
      ++q;
      continue;
    }
    if (skip_depth == 0) {  // between rows
      const char c = *q;
      if (is_blank(c) || c == ',') {
        ++q;  // a malformed sequence of commas passes: these rows are only counted
        continue;
      }
      if (c == '[') {
        ++q;
        skip_depth = 1;
        ++response.rows_over_cap;
        continue;
      }
      if (c != ']') {
        p = q;
        return Step::Bad;
      }
      p = q + 1;
      at = At::AfterMember;
      return Step::Done;
    }
    q = find_structure(q, end);
    if (q == end) break;
    const char c = *q++;
    if (c == '"') {
      skip_in_string = true;
    } else if (c == '[' || c == '{') {
      ++skip_depth;
    } else {
      --skip_depth;
    }
  }
  p = end;
  return Step::Done;
}

void ResponseReader::State::emit(ChValue::Kind kind, bool b, std::string_view text) {
  if (as_cells) {
    // Cells beyond "meta" read as String ones, as a value past the last column does.
    pack_cell(response.cells, kind, b, text,
              column < classes.size() ? classes[column] : ChTypeClass::Text);
  } else {
    response.data.back().push_back({kind, b, std::string(text)});
  }
  ++column;
}

Step ResponseReader::State::cell(const char*& p, const char* end) {
  const char c = *p;
  if (c == '"') {
    const char* close;
    int flags;
    if (Step s = scan_string(p, end, close, flags); s != Step::Done) return s;
    std::string_view text;
    if (!string_text(p + 1, close, flags, scratch, text)) return Step::Bad;
    emit(ChValue::Kind::String, false, text);
    p = close + 1;
    return Step::Done;
  }
  if (c == '-' || is_digit(c)) {
    const char* after;
    if (Step s = scan_number(p, end, after); s != Step::Done) return s;
    emit(ChValue::Kind::Number, false, std::string_view(p, static_cast<size_t>(after - p)));
    p = after;
    return Step::Done;
  }
  if (c == 't' || c == 'f' || c == 'n') {
    const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
    if (Step s = scan_literal(p, end, word); s != Step::Done) return s;
    emit(c == 'n' ? ChValue::Kind::Null : ChValue::Kind::Bool, c == 't', {});
    p += word.size();
    return Step::Done;
  }
  if (c != '[' && c != '{') return Step::Bad;
  compound.clear();
  CompactText out{compound, {}};
  const char* q = p;
  if (Step s = read_value(q, end, out, 1); s != Step::Done) return s;
  emit(ChValue::Kind::Compound, false, compound);
  p = q;
  return Step::Done;
}

ResponseReader::ResponseReader(RowReading reading) : s_(std::make_unique<State>(reading)) {}
ResponseReader::~ResponseReader() = default;

void ResponseReader::feed(std::string_view bytes) {
  s_->feed(bytes);
}

size_t ResponseReader::held_bytes() const {
  return s_->pending.size() + s_->tail.size() + s_->scratch.size() + s_->compound.size();
}

ConnectorResult<HttpOutcome> ResponseReader::finish() {
  State& s = *s_;
  if (s.at != State::At::Bad && !s.pending.empty()) {
    // what waited for more bytes than came: read it as it is
    const char* end = s.pending.data() + s.pending.size();
    const char* p = s.run(s.pending.data(), end);
    if (s.at != State::At::Bad && skip_blanks(p, end) != end) s.go_bad(p, end);
    s.pending.clear();
  }
  if (s.at == State::At::Start) return HttpOutcome{};  // nothing but blanks
  if (s.at != State::At::End) {
    if (s.at != State::At::Bad) s.go_bad(s.pending.data(), s.pending.data());
    if (auto ex = trailing_exception(s.tail))
      return std::unexpected(ConnectorError::query(server_error_text(*ex)));
    if (s.bad_at_start && text::trim(s.tail) == "Ok.") return HttpOutcome{};
    return HttpOutcome{std::nullopt, true};
  }
  if (s.exception) return std::unexpected(ConnectorError::query(server_error_text(*s.exception)));
  if (s.malformed || !s.seen_meta || !s.seen_data || !s.seen_rows)
    return HttpOutcome{std::nullopt, true};
  return HttpOutcome{std::move(s.response), false};
}

ConnectorResult<HttpOutcome> parse_response_body(long status, std::string_view body,
                                                 RowReading reading) {
  if (status < 200 || status > 299) return std::unexpected(status_error(status, body));
  ResponseReader reader(reading);
  reader.feed(body);
  return reader.finish();
}

}  // namespace quorvane::connectors::clickhouse
