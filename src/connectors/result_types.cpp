/*
 * Turns engine results into the JSON the user interface receives, each cell an object such as
 * {"t":"Int","v":42}. One set of templated appenders serves both a std::string and a raw writer
 * into an answer buffer, so both give the same bytes. PackedRows takes cells one at a time, either
 * into a tagged byte buffer or, when made with an answer, straight into that answer's JSON. In the
 * buffer each cell is a tag byte followed by eight number bytes or a four-byte length and text,
 * and each row ends with a tag of its own; pad_rows, unpack and write_json all read it through
 * walk_packed. ResultRows keeps cell lists and packed rows side by side and unpacks the packed
 * part once when read as lists. The wire types' keys come from fixed member tables that both their
 * writers and wire_types() use.
 */
#include "connectors/result_types.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "core/freed_memory.h"
#include "core/huge_pages.h"
#include "json/json_fields.h"
#include "text/base64.h"

namespace quorvane::connectors {

// Encodes here, so a Bytes cell only ever holds Base64 text, the same form bytes_base64 takes.
CellValue CellValue::bytes(std::string_view raw) {
  return bytes_base64(text::base64_encode(raw));
}

std::optional<CellValue> CellValue::json_text(std::string_view text) {
  // accept() reads without building a tree and refuses invalid UTF-8 inside strings; outside
  // them any byte that is not JSON is a syntax error.
  if (!quorvane::Json::accept(text)) return std::nullopt;
  return CellValue(Kind::Json, std::string(text));
}

std::string_view cell_kind_name(CellValue::Kind k) {
  // Indexed by the Kind's underlying value, so the names must stay in the enum's order:
  // Kind::Decimal is 4 and gives "Decimal".
  static constexpr std::array<std::string_view, 8> kNames = {"Null",    "Bool", "Int",   "Float",
                                                             "Decimal", "Text", "Bytes", "Json"};
  return kNames[static_cast<size_t>(k)];
}

std::string_view object_kind_text(ObjectKind k) {
  // Same order as ObjectKind: KeyNamespace is 8 and gives "key_namespace".
  static constexpr std::array<std::string_view, 10> kTexts = {
      "namespace", "schema", "table", "view",          "collection",
      "function",  "column", "index", "key_namespace", "key"};
  return kTexts[static_cast<size_t>(k)];
}

namespace {
// Writes a JSON array, each element through the write_json overload for its type.
template <class T>
void write_list(json::JsonOut& out, const std::vector<T>& v) {
  out.begin_array();
  for (const auto& e : v) write_json(out, e);
  out.end_array();
}
}  // namespace

namespace {

// 2^53−1 = 9007199254740991, the largest integer a JavaScript number holds exactly.
constexpr int64_t kMaxSafeInteger = (int64_t{1} << 53) - 1;

// The cells' texts, written with fixed prefixes (cells are the bulk of every answer), to a
// string or straight into an answer (json::RawText): one writer of each, so that both are the
// same bytes.
template <class Out>
void put(Out& s, std::string_view t) {
  // Both outputs offer append(pointer, length), so each appender below is written once for both.
  s.append(t.data(), t.size());
}

// Example: 42 gives {"t":"Int","v":42}, and 9007199254740992, beyond the safe range, gives
// {"t":"Int","v":"9007199254740992"}. A sign and 19 digits fit the 24-byte buffer, so to_chars
// cannot run out of room.
template <class Out>
void append_int_cell(Out& s, int64_t v) {
  put(s, "{\"t\":\"Int\",\"v\":");
  char buf[24];
  const bool safe = v <= kMaxSafeInteger && v >= -kMaxSafeInteger;
  if (!safe) s.push_back('"');
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, static_cast<size_t>(r.ptr - buf));
  put(s, safe ? "}" : "\"}");
}

// Only values beyond the signed range are held unsigned: always written as digits.
template <class Out>
void append_unsigned_cell(Out& s, uint64_t v) {
  put(s, "{\"t\":\"Int\",\"v\":\"");
  // The largest uint64_t has 20 digits, within the 24-byte buffer.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, static_cast<size_t>(r.ptr - buf));
  put(s, "\"}");
}

template <class Out>
void append_float_cell(Out& s, double v) {
  put(s, "{\"t\":\"Float\",\"v\":");
  json::write_json_number(s, v);
  s.push_back('}');
}

// Decimal and Bytes keep their own tag, and every other kind passed here, Text included, is tagged
// Text; the value is escaped as a JSON string.
template <class Out>
void append_text_cell(Out& s, CellValue::Kind kind, std::string_view text) {
  switch (kind) {
    case CellValue::Kind::Decimal:
      put(s, "{\"t\":\"Decimal\",\"v\":");
      break;
    case CellValue::Kind::Bytes:
      put(s, "{\"t\":\"Bytes\",\"v\":");
      break;
    default:
      put(s, "{\"t\":\"Text\",\"v\":");
      break;
  }
  json::write_json_string(s, text);
  s.push_back('}');
}

// Bytes given raw, written as their Base64 (`scratch` holds it on the way).
template <class Out>
void append_raw_bytes_cell(Out& s, std::string_view raw, std::string& scratch) {
  // Cleared and refilled per cell, so one string's capacity is reused across cells instead of
  // allocating for each.
  put(s, "{\"t\":\"Bytes\",\"v\":\"");
  scratch.clear();
  text::append_base64(scratch, raw);
  put(s, scratch);
  put(s, "\"}");
}

// The digits go between quotes as given, unescaped and of any length.
template <class Out>
void append_int_digits_cell(Out& s, std::string_view digits) {
  put(s, "{\"t\":\"Int\",\"v\":\"");
  put(s, digits);
  put(s, "\"}");
}

// The text is inserted unescaped, so it must already be one JSON value.
template <class Out>
void append_json_cell(Out& s, std::string_view json_text) {
  put(s, "{\"t\":\"Json\",\"v\":");
  put(s, json_text);
  s.push_back('}');
}

// The most bytes a cell's JSON takes besides its value's text; a text's escapes take at most
// six bytes per byte, its Base64 four per three.
constexpr size_t kCellFrame = 40;
// Example: 10 bytes of text are bounded by 40 + 60 = 100 bytes.
constexpr size_t escaped_bound(size_t n) {
  return kCellFrame + 6 * n;
}
// Example: 5 raw bytes make (5+2)/3 = 2 groups, 8 Base64 bytes, so 48 in all.
constexpr size_t base64_bound(size_t n) {
  return kCellFrame + (n + 2) / 3 * 4;
}

// Null is 12 bytes, true 21 and false 22; the packed estimates below add one for the comma before
// a cell.
constexpr std::string_view kNullCell = "{\"t\":\"Null\"}";
constexpr std::string_view kTrueCell = "{\"t\":\"Bool\",\"v\":true}";
constexpr std::string_view kFalseCell = "{\"t\":\"Bool\",\"v\":false}";

}  // namespace

// A cell written alone goes through the same appenders as packed rows, so both give the same
// bytes.
void write_json(json::JsonOut& out, const CellValue& v) {
  std::string& s = out.text();
  out.raw("");
  switch (v.kind()) {
    case CellValue::Kind::Null:
      s.append(kNullCell);
      return;
    case CellValue::Kind::Bool:
      s.append(v.as_bool() ? kTrueCell : kFalseCell);
      return;
    case CellValue::Kind::Int:
      // An Int takes one of three forms: an unsigned value above INT64_MAX, digits beyond 64 bits,
      // or a plain int64_t.
      if (v.holds_unsigned())
        append_unsigned_cell(s, v.as_unsigned());
      else if (v.holds_text())
        append_int_digits_cell(s, v.as_text());
      else
        append_int_cell(s, v.as_int());
      return;
    case CellValue::Kind::Float:
      append_float_cell(s, v.as_float());
      return;
    case CellValue::Kind::Json:
      if (v.holds_text()) {
        append_json_cell(s, v.as_text());
      } else {
        // A Json value is dumped compactly with the replace error handler, the same call add()
        // makes, so both paths give the same text.
        append_json_cell(
            s, v.as_json().dump(-1, ' ', false, quorvane::Json::error_handler_t::replace));
      }
      return;
    default:
      // Decimal, Text and Bytes: their stored text, escaped.
      append_text_cell(s, v.kind(), v.as_text());
      return;
  }
}

namespace {

// Tags of the packed form; a Json cell built from a value is held as its text and read back
// as a value.
enum Tag : unsigned char {
  // walk_packed sets each tag's payload: Null, False, True and EndRow carry none; Int, Unsigned
  // and Float carry eight bytes; every other tag carries a four-byte length and that many bytes.
  kTagNull,
  kTagFalse,
  kTagTrue,
  kTagInt,
  kTagUnsigned,
  kTagFloat,
  kTagDecimal,
  kTagText,
  kTagBytes,
  kTagBase64,
  kTagJsonText,
  kTagJsonValue,
  kTagEndRow,
  kTagIntDigits
};

// Only cells that reach text() are mapped here, so an Int is one held as digits.
Tag text_tag(CellValue::Kind kind) {
  switch (kind) {
    case CellValue::Kind::Decimal:
      return kTagDecimal;
    case CellValue::Kind::Bytes:
      return kTagBytes;
    case CellValue::Kind::Json:
      return kTagJsonText;
    case CellValue::Kind::Int:
      return kTagIntDigits;
    default:
      return kTagText;
  }
}

// Walks packed rows: `cell(tag, p, n)` for each cell (a number's eight bytes or a text),
// `row_end()` after each row.
template <class Cell, class RowEnd>
void walk_packed(std::string_view data, Cell cell, RowEnd row_end) {
  // Example: a row [Int 7, Text "ab"] takes 1+8 bytes, then 1+4+2 bytes, then one EndRow byte, 17
  // in all. Numbers and lengths are read in host byte order, as the writers stored them.
  const char* p = data.data();
  const char* const end = p + data.size();
  while (p < end) {
    const auto tag = static_cast<Tag>(*p++);
    switch (tag) {
      case kTagNull:
      case kTagFalse:
      case kTagTrue:
        // p is not advanced: these tags have no payload.
        cell(tag, p, 0);
        break;
      case kTagInt:
      case kTagUnsigned:
      case kTagFloat:
        cell(tag, p, 8);
        p += 8;
        break;
      case kTagEndRow:
        row_end();
        break;
      default: {
        uint32_t n;
        // Read with memcpy, as p is not aligned for a uint32_t.
        std::memcpy(&n, p, 4);
        p += 4;
        cell(tag, p, n);
        p += n;
        break;
      }
    }
  }
}

}  // namespace

// The generation from restart is kept so that write_json can tell whether another PackedRows has
// since restarted the same answer.
PackedRows::PackedRows(std::shared_ptr<json::AnswerBuffer> answer) : answer_(std::move(answer)) {
  if (answer_) generation_ = answer_->restart();
}

// The separator before the cell, and the row's "[" before its first.
template <class Write>
void PackedRows::write_cell(size_t most, Write write) {
  // most + 2 leaves room for the comma before a row and its "[", both written before the row's
  // first cell. advance then moves the answer's end to where the writer stopped.
  json::RawText out{answer_->room(most + 2)};
  if (in_row_) {
    out.push_back(',');
  } else {
    // A comma separates this row from the one before, so none is written before the first row.
    if (rows_ != 0) out.push_back(',');
    out.push_back('[');
    in_row_ = true;
  }
  write(out);
  answer_->advance(out.p);
}

// Each cell adds the length of its longest JSON form (text allowing one escape in eight
// bytes), so the answer's buffer is reserved once, and not much larger than it needs.
void PackedRows::null() {
  if (answer_) return write_cell(kNullCell.size(), [](json::RawText& out) { put(out, kNullCell); });
  data_.push_back(static_cast<char>(kTagNull));
  // 12 bytes of the cell and 1 for its comma.
  json_bound_ += 13;
}
void PackedRows::boolean(bool b) {
  if (answer_)
    return write_cell(kFalseCell.size(),
                      [b](json::RawText& out) { put(out, b ? kTrueCell : kFalseCell); });
  data_.push_back(static_cast<char>(b ? kTagTrue : kTagFalse));
  // false is the longer cell (22 bytes, true 21), so it bounds both, here and in write_cell above.
  json_bound_ += 23;
}
void PackedRows::integer(int64_t v) {
  if (answer_) return write_cell(kCellFrame, [v](json::RawText& out) { append_int_cell(out, v); });
  data_.push_back(static_cast<char>(kTagInt));
  data_.append(reinterpret_cast<const char*>(&v), 8);
  // Forty bytes cover the 15-byte frame, a sign and 19 digits, and the quotes and brace of an
  // unsafe value.
  json_bound_ += 40;
}
void PackedRows::unsigned_integer(uint64_t v) {
  // A value within the signed range is stored as an ordinary Int, so kTagUnsigned only holds
  // values above INT64_MAX.
  if (v <= static_cast<uint64_t>(INT64_MAX)) return integer(static_cast<int64_t>(v));
  if (answer_)
    return write_cell(kCellFrame, [v](json::RawText& out) { append_unsigned_cell(out, v); });
  data_.push_back(static_cast<char>(kTagUnsigned));
  data_.append(reinterpret_cast<const char*>(&v), 8);
  json_bound_ += 40;
}
void PackedRows::floating(double v) {
  if (answer_)
    return write_cell(kCellFrame, [v](json::RawText& out) { append_float_cell(out, v); });
  data_.push_back(static_cast<char>(kTagFloat));
  data_.append(reinterpret_cast<const char*>(&v), 8);
  json_bound_ += 44;
}
void PackedRows::put_length(size_t n) {
  // No engine hands over a value this large (their own limits are 1–2 GB).
  if (n > UINT32_MAX) throw std::length_error("a cell of more than 4 GB");
  const auto len = static_cast<uint32_t>(n);
  // Stored in host byte order and read back by walk_packed with memcpy.
  data_.append(reinterpret_cast<const char*>(&len), 4);
}
void PackedRows::text(CellValue::Kind kind, std::string_view s) {
  if (answer_) {
    switch (kind) {
      case CellValue::Kind::Bytes: {
        // One scratch string per thread, reused for every Bytes cell written into an answer on
        // that thread.
        thread_local std::string scratch;
        return write_cell(base64_bound(s.size()),
                          [s](json::RawText& out) { append_raw_bytes_cell(out, s, scratch); });
      }
      case CellValue::Kind::Json:
        // JSON text and digits go in unescaped, so the frame plus their own length is enough.
        return write_cell(kCellFrame + s.size(),
                          [s](json::RawText& out) { append_json_cell(out, s); });
      case CellValue::Kind::Int:
        return write_cell(kCellFrame + s.size(),
                          [s](json::RawText& out) { append_int_digits_cell(out, s); });
      default:
        return write_cell(escaped_bound(s.size()),
                          [kind, s](json::RawText& out) { append_text_cell(out, kind, s); });
    }
  }
  data_.push_back(static_cast<char>(text_tag(kind)));
  put_length(s.size());
  data_.append(s);
  switch (kind) {
    case CellValue::Kind::Bytes:
      // Example: 5 raw bytes add 22 + 8 = 30.
      json_bound_ += 22 + (s.size() + 2) / 3 * 4;
      break;
    case CellValue::Kind::Json:
      json_bound_ += 18 + s.size();
      break;
    default:
      // Text and Decimal: the frame, the text, and an allowance of one escape per eight bytes.
      json_bound_ += 24 + s.size() + s.size() / 8;
      break;
  }
}
void PackedRows::escaped_text(CellValue::Kind kind, std::string_view escaped) {
  // Written into an answer, the escaped text goes between quotes unchanged, since it is already
  // the inside of the literal the appenders would make.
  if (answer_)
    return write_cell(kCellFrame + escaped.size(), [kind, escaped](json::RawText& out) {
      put(out, kind == CellValue::Kind::Decimal ? "{\"t\":\"Decimal\",\"v\":\""
                                                : "{\"t\":\"Text\",\"v\":\"");
      put(out, escaped);
      put(out, "\"}");
    });
  // Otherwise it is unescaped here, because the packed form holds raw text and write_json escapes
  // it again. \b \f \n \r \t become their control bytes, and any other escaped character, such as
  // \" or \\, stands for itself. Example: a\"b becomes a"b. A backslash as the last byte is kept
  // as it is.
  std::string decoded;
  decoded.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    char c = escaped[i];
    if (c == '\\' && i + 1 < escaped.size()) {
      switch (escaped[++i]) {
        case 'b':
          c = '\b';
          break;
        case 'f':
          c = '\f';
          break;
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        case 't':
          c = '\t';
          break;
        default:
          c = escaped[i];
          break;
      }
    }
    decoded.push_back(c);
  }
  // Stored through text(), so the tag and the JSON estimate are those of an unescaped cell.
  text(kind, decoded);
}

void PackedRows::add(const CellValue& cell) {
  switch (cell.kind()) {
    case CellValue::Kind::Null:
      return null();
    case CellValue::Kind::Bool:
      return boolean(cell.as_bool());
    case CellValue::Kind::Int:
      // An Int held as digits falls through to text() below, which tags it kTagIntDigits.
      if (cell.holds_unsigned()) return unsigned_integer(cell.as_unsigned());
      if (!cell.holds_text()) return integer(cell.as_int());
      break;
    case CellValue::Kind::Float:
      return floating(cell.as_float());
    case CellValue::Kind::Bytes:
      // Bytes cells already hold Base64, so they are written as an escaped string and not encoded
      // again.
      if (answer_) {
        const std::string& b64 = cell.as_text();
        return write_cell(escaped_bound(b64.size()), [&b64](json::RawText& out) {
          append_text_cell(out, CellValue::Kind::Bytes, b64);
        });
      }
      // kTagBase64 marks text that is already encoded, unlike kTagBytes, whose raw bytes are
      // encoded when written or unpacked.
      data_.push_back(static_cast<char>(kTagBase64));
      put_length(cell.as_text().size());
      data_.append(cell.as_text());
      // Base64 needs no escaping, so the frame and the text's own length bound it.
      json_bound_ += 22 + cell.as_text().size();
      return;
    case CellValue::Kind::Json:
      if (!cell.holds_text()) {
        // A Json value is dumped to text once and stored as kTagJsonValue, which unpack parses
        // back into a value.
        const std::string t =
            cell.as_json().dump(-1, ' ', false, quorvane::Json::error_handler_t::replace);
        if (answer_) return text(CellValue::Kind::Json, t);
        data_.push_back(static_cast<char>(kTagJsonValue));
        put_length(t.size());
        data_.append(t);
        json_bound_ += 18 + t.size();
        return;
      }
      break;
    default:
      break;
  }
  // Decimal, Text, digit Ints and Json held as text.
  text(cell.kind(), cell.as_text());
}
void PackedRows::end_row() {
  if (answer_) {
    // Room for an empty row: a comma, "[" and "]".
    json::RawText out{answer_->room(3)};
    if (!in_row_) {
      if (rows_ != 0) out.push_back(',');
      out.push_back('[');
    }
    out.push_back(']');
    answer_->advance(out.p);
    answer_->end_row();
    // Reset so that the next cell opens a new row, with a comma before it.
    in_row_ = false;
    ++rows_;
    return;
  }
  data_.push_back(static_cast<char>(kTagEndRow));
  ++rows_;
}

void PackedRows::pad_rows(size_t width) {
  if (answer_) return pad_written_rows(width);
  // Packed rows are rebuilt into a new buffer, copying each cell's tag and payload as walk_packed
  // hands them over.
  Buffer padded;
  // At most width Null tags are added per row, one byte each.
  padded.reserve(data_.size() + rows_ * width);
  size_t in_row = 0;
  walk_packed(
      data_,
      [&](Tag tag, const char* p, size_t n) {
        padded.push_back(static_cast<char>(tag));
        if (tag == kTagInt || tag == kTagUnsigned || tag == kTagFloat) {
          padded.append(p, 8);
        } else if (tag != kTagNull && tag != kTagFalse && tag != kTagTrue) {
          const auto len = static_cast<uint32_t>(n);
          padded.append(reinterpret_cast<const char*>(&len), 4);
          padded.append(p, n);
        }
        ++in_row;
      },
      [&] {
        // Example: with width 3, a row of one cell gets two kTagNull bytes before its EndRow, and
        // json_bound_ grows by 26.
        for (; in_row < width; ++in_row) {
          padded.push_back(static_cast<char>(kTagNull));
          json_bound_ += 13;
        }
        padded.push_back(static_cast<char>(kTagEndRow));
        in_row = 0;
      });
  data_ = std::move(padded);
}

// The rows' text is read once forwards for where each row ends and how many cells it has,
// then moved backwards within the answer, each row's Null cells written before its "]".
void PackedRows::pad_written_rows(size_t width) {
  struct RowEnd {
    size_t close;  // the place of the row's "]"
    size_t cells;
  };
  std::vector<RowEnd> ends;
  ends.reserve(rows_);
  const std::string_view text = answer_->rows();
  size_t depth = 0, cells = 0;
  // Objects at depth two are a row's cells, and deeper ones inside Json values are not counted.
  // Strings are skipped to their closing quote, with a backslash skipping the byte after it, so
  // brackets inside text are not counted. Depth back at zero marks a row's "]".
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {  // a key or a string: to its closing quote
      for (++i; text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    } else if (c == '[' || c == '{') {
      if (++depth == 2) ++cells;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) {
        ends.push_back({i, cells});
        cells = 0;
      }
    }
  }
  constexpr std::string_view kPad = ",{\"t\":\"Null\"}";
  size_t extra = 0;
  for (const RowEnd& e : ends)
    if (e.cells < width) extra += (width - e.cells) * kPad.size() - (e.cells == 0 ? 1 : 0);
  if (extra == 0) return;
  const size_t length = text.size();
  // room(extra) returns the write position just past the rows, possibly in a moved buffer, so the
  // rows' start is found from it.
  char* const base = answer_->room(extra) - length;  // the rows' start, after any move
  size_t src_end = length;
  size_t dst_end = length + extra;
  std::vector<size_t> moved(ends.size());
  // Rows move from the last to the first. Each destination is at or after its source, so working
  // back to front never overwrites bytes not yet moved.
  for (size_t r = ends.size(); r-- > 0;) {
    const size_t close = ends[r].close;
    const size_t tail = src_end - close;  // the "]" and what follows it up to the next row's
    dst_end -= tail;
    std::memmove(base + dst_end, base + close, tail);
    // Each row's end, just past its "]", in the padded text.
    moved[r] = dst_end + 1;
    // Null cells are written backwards before the "]", for indexes from width−1 down to the row's
    // cell count. Index 0 is the first cell of an empty row and takes no comma.
    for (size_t k = width; k-- > ends[r].cells;) {
      const std::string_view pad = k == 0 ? kPad.substr(1) : kPad;
      dst_end -= pad.size();
      std::memcpy(base + dst_end, pad.data(), pad.size());
    }
    src_end = close;
  }
  // With every row shifted, the answer's end is set past the added bytes and its row ends are
  // replaced.
  answer_->advance(base + length + extra);
  answer_->set_row_ends(moved);
}

size_t PackedRows::bytes() const {
  return answer_ ? answer_->rows().size() : data_.size();
}

size_t PackedRows::estimated_json_size() const {
  if (answer_) return 0;
  // Three bytes per row cover its "[", its "]" and the comma before it.
  return 8 + rows_ * 3 + json_bound_;
}

std::vector<std::vector<CellValue>> PackedRows::unpack() const {
  if (answer_) throw std::logic_error("rows written into an answer are not read back");
  std::vector<std::vector<CellValue>> rows;
  rows.reserve(rows_);
  std::vector<CellValue> row;
  // Cells are collected into row and moved into rows at each EndRow, so cells after the last
  // EndRow are not returned.
  walk_packed(
      data_.view(),
      [&](Tag tag, const char* p, size_t n) {
        switch (tag) {
          case kTagNull:
            row.push_back(CellValue::null());
            break;
          case kTagFalse:
          case kTagTrue:
            row.push_back(CellValue::boolean(tag == kTagTrue));
            break;
          case kTagInt: {
            int64_t v;
            std::memcpy(&v, p, 8);
            row.push_back(CellValue::integer(v));
            break;
          }
          case kTagUnsigned: {
            uint64_t v;
            std::memcpy(&v, p, 8);
            row.push_back(CellValue::unsigned_integer(v));
            break;
          }
          case kTagFloat: {
            double v;
            std::memcpy(&v, p, 8);
            row.push_back(CellValue::floating(v));
            break;
          }
          case kTagDecimal:
            row.push_back(CellValue::decimal(std::string(p, n)));
            break;
          case kTagBytes:
            // The raw bytes are Base64-encoded here, by CellValue::bytes.
            row.push_back(CellValue::bytes(std::string_view(p, n)));
            break;
          case kTagBase64:
            row.push_back(CellValue::bytes_base64(std::string(p, n)));
            break;
          case kTagJsonText:
            row.push_back(*CellValue::json_text(std::string_view(p, n)));
            break;
          case kTagJsonValue:
            // Text that add() dumped from a value is parsed back into a value.
            row.push_back(CellValue::json(quorvane::Json::parse(std::string_view(p, n))));
            break;
          case kTagIntDigits:
            row.push_back(CellValue::integer_digits(std::string(p, n)));
            break;
          default:
            row.push_back(CellValue::text(std::string(p, n)));
            break;
        }
      },
      [&] { rows.push_back(std::exchange(row, {})); });
  return rows;
}

void PackedRows::write_json(json::JsonOut& out) const {
  if (answer_) {
    // A later PackedRows on the same answer restarts it with a new generation, so these rows are
    // no longer its text.
    if (answer_->generation() != generation_)
      throw std::logic_error("the answer holds a later statement's rows");
    // With no rows nothing is spliced, and the caller's array stays empty.
    if (rows_ != 0) out.splice(answer_);
    return;
  }
  std::string& s = out.text();
  bool in_row = false;
  walk_packed(
      data_.view(),
      [&](Tag tag, const char* p, size_t n) {
        // The same separators write_cell makes: a comma between cells, and begin_array before a
        // row's first cell.
        if (in_row) {
          s.push_back(',');
        } else {
          out.begin_array();
          in_row = true;
        }
        switch (tag) {
          case kTagNull:
            s.append(kNullCell);
            break;
          case kTagFalse:
            s.append(kFalseCell);
            break;
          case kTagTrue:
            s.append(kTrueCell);
            break;
          case kTagInt: {
            int64_t v;
            std::memcpy(&v, p, 8);
            append_int_cell(s, v);
            break;
          }
          case kTagUnsigned: {
            uint64_t v;
            std::memcpy(&v, p, 8);
            append_unsigned_cell(s, v);
            break;
          }
          case kTagFloat: {
            double v;
            std::memcpy(&v, p, 8);
            append_float_cell(s, v);
            break;
          }
          case kTagBytes:
            s.append("{\"t\":\"Bytes\",\"v\":\"");
            // Raw bytes are encoded straight into the output, with no intermediate cell.
            text::append_base64(s, std::string_view(p, n));
            s.append("\"}");
            break;
          case kTagBase64:
            append_text_cell(s, CellValue::Kind::Bytes, std::string_view(p, n));
            break;
          case kTagJsonText:
          case kTagJsonValue:
            append_json_cell(s, std::string_view(p, n));
            break;
          case kTagDecimal:
            append_text_cell(s, CellValue::Kind::Decimal, std::string_view(p, n));
            break;
          case kTagIntDigits:
            append_int_digits_cell(s, std::string_view(p, n));
            break;
          default:
            append_text_cell(s, CellValue::Kind::Text, std::string_view(p, n));
            break;
        }
      },
      [&] {
        // An empty row still opens its array here before closing it.
        if (!in_row) out.begin_array();
        out.end_array();
        in_row = false;
      });
}

ResultRows::List& ResultRows::list() {
  // Delegates to the const version. list_ and packed_ are mutable, so unpacking is allowed there,
  // and the cast only drops const from the result.
  return const_cast<List&>(std::as_const(*this).list());
}

const ResultRows::List& ResultRows::list() const {
  // Packed rows are appended after the list rows, in the order query_result_members writes them.
  // The packed part is then emptied, so this happens only once.
  if (!packed_.empty()) {
    auto unpacked = packed_.unpack();
    list_.insert(list_.end(), std::make_move_iterator(unpacked.begin()),
                 std::make_move_iterator(unpacked.end()));
    packed_ = {};
  }
  return list_;
}

// ---- The wire types' members ---------------------------------------------------------------

namespace {

using json::Member;
using json::written;

template <class R, size_t N>
using Table = std::array<Member<R>, N>;

// Written as its text from object_kind_text, not as a number.
void write_object_kind(json::JsonOut& out, ObjectKind k) {
  out.string(object_kind_text(k));
}

const Table<ResultColumn, 3>& result_column_members() {
  // Each table is built once, on first use, and shared by its type's writer and by wire_types(),
  // so the keys written and the keys listed come from one place.
  static const Table<ResultColumn, 3> t = {
      written("name", &ResultColumn::name),
      written("dataType", &ResultColumn::data_type),
      written("nullable", &ResultColumn::nullable),
  };
  return t;
}

const Table<QueryResult, 7>& query_result_members() {
  using R = QueryResult;
  static const Table<R, 7> t = {
      written("columns", &R::columns),
      written("rows", &R::rows,
              [](json::JsonOut& out, const ResultRows& rows) {
                out.begin_array();
                for (const auto& row : rows.list_part()) write_list(out, row);
                rows.packed().write_json(out);
                out.end_array();
              }),
      written("rowCount", &R::row_count),
      written("rowsAffected", &R::rows_affected),
      written("durationMs", &R::duration_ms),
      written("truncated", &R::truncated),
      written("notices", &R::notices),
  };
  return t;
}

const Table<ExplorerNode, 6>& explorer_node_members() {
  using R = ExplorerNode;
  static const Table<R, 6> t = {
      written("id", &R::id),
      written("name", &R::name),
      written("kind", &R::kind, write_object_kind),
      written("qualifiedName", &R::qualified_name),
      written("hasChildren", &R::has_children),
      written("metadata", &R::metadata),
  };
  return t;
}

const Table<ColumnInfo, 6>& column_info_members() {
  using R = ColumnInfo;
  static const Table<R, 6> t = {
      written("name", &R::name),
      written("dataType", &R::data_type),
      written("nullable", &R::nullable),
      written("default", &R::default_value),
      written("isPrimaryKey", &R::is_primary_key),
      written("comment", &R::comment),
  };
  return t;
}

const Table<IndexInfo, 5>& index_info_members() {
  using R = IndexInfo;
  static const Table<R, 5> t = {
      written("name", &R::name),     written("columns", &R::columns),
      written("unique", &R::unique), written("primary", &R::primary),
      written("method", &R::method),
  };
  return t;
}

const Table<ForeignKeyInfo, 4>& foreign_key_members() {
  using R = ForeignKeyInfo;
  static const Table<R, 4> t = {
      written("name", &R::name),
      written("columns", &R::columns),
      written("referencedObject", &R::referenced_object),
      written("referencedColumns", &R::referenced_columns),
  };
  return t;
}

const Table<ObjectStructure, 12>& object_structure_members() {
  using R = ObjectStructure;
  static const Table<R, 12> t = {
      written("kind", &R::kind, write_object_kind),
      written("qualifiedName", &R::qualified_name),
      written("columns", &R::columns),
      written("primaryKey", &R::primary_key),
      written("foreignKeys", &R::foreign_keys),
      written("indexes", &R::indexes),
      written("comment", &R::comment),
      written("ddl", &R::ddl),
      written("ddlIsVerbatim", &R::ddl_is_verbatim),
      written("sampleDocument", &R::sample_document),
      written("rowEstimate", &R::row_estimate),
      written("extra", &R::extra),
  };
  return t;
}

const Table<ConnectionDiagnostics, 4>& diagnostics_members() {
  using R = ConnectionDiagnostics;
  static const Table<R, 4> t = {
      written("success", &R::success),
      written("message", &R::message),
      written("latencyMs", &R::latency_ms),
      written("serverVersion", &R::server_version),
  };
  return t;
}

}  // namespace

void write_json(json::JsonOut& out, const ResultColumn& v) {
  json::write_object<ResultColumn>(out, result_column_members(), v);
}

namespace {
// Close upper estimate of the text a result writes, so the output grows once instead of
// doubling (and copying) its way through tens of megabytes.
size_t estimated_json_size(const QueryResult& v) {
  // 256 covers the keys and the other fields, and each row adds 2 for its brackets. Each cell adds
  // about what the packed estimate allows, but a Json cell held as a value counts only 64.
  size_t n = 256;
  for (const auto& row : v.rows.list_part()) {
    n += 2;
    for (const auto& cell : row) {
      switch (cell.kind()) {
        case CellValue::Kind::Null:
          n += 13;
          break;
        case CellValue::Kind::Bool:
          n += 22;
          break;
        case CellValue::Kind::Int:
        case CellValue::Kind::Float:
          n += 40;
          break;
        case CellValue::Kind::Json:
          n += 64 + (cell.holds_text() ? cell.as_text().size() : 0);
          break;
        default:
          n += 24 + cell.as_text().size() + cell.as_text().size() / 8;
          break;
      }
    }
  }
  return n;
}

// Advises only the capacity past the current text, which reserve has just added.
void advise_spare_capacity(std::string& text) {
  advise_huge_pages(text.data() + text.size(), text.capacity() - text.size());
}
}  // namespace

void PackedRows::reserve(size_t bytes) {
  // Rows written into an answer have no buffer of their own to reserve.
  if (!answer_) data_.reserve(bytes);
}

PackedRows::Buffer::Buffer(const Buffer& o) {
  // Appends into an empty buffer; an empty source copies and allocates nothing.
  append(o.p_, o.size_);
}
PackedRows::Buffer& PackedRows::Buffer::operator=(const Buffer& o) {
  if (this != &o) {
    // size_ is reset and the existing allocation reused, grown only if it is too small.
    size_ = 0;
    append(o.p_, o.size_);
  }
  return *this;
}
PackedRows::Buffer::Buffer(Buffer&& o) noexcept
    : p_(std::exchange(o.p_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      cap_(std::exchange(o.cap_, 0)),
      mapped_(std::exchange(o.mapped_, false)) {}
PackedRows::Buffer& PackedRows::Buffer::operator=(Buffer&& o) noexcept {
  // Swapping hands this buffer's old memory to o, whose destructor releases it.
  std::swap(p_, o.p_);
  std::swap(size_, o.size_);
  std::swap(cap_, o.cap_);
  std::swap(mapped_, o.mapped_);
  return *this;
}
PackedRows::Buffer::~Buffer() {
  release();
}
void PackedRows::Buffer::release() {
  // A mapped buffer is unmapped with its whole page-rounded capacity; otherwise the memory came
  // from realloc, or is null.
  if (mapped_)
    ::munmap(p_, cap_);
  else
    std::free(p_);
}
void PackedRows::Buffer::reserve(size_t n) {
  // Below 1 MiB, realloc. A mapped buffer's capacity is already at least 1 MiB, so it never
  // reaches realloc.
  if (n <= cap_) return;
  constexpr size_t kMapFrom = size_t{1} << 20;
  if (n < kMapFrom) {
    char* p = static_cast<char*>(std::realloc(p_, n));
    if (!p) throw std::bad_alloc();
    p_ = p;
    cap_ = n;
    return;
  }
  // Mappings are whole pages: a request for 1,048,577 bytes becomes 1,052,672, which is 257 pages
  // of 4096.
  n = (n + 4095) & ~size_t{4095};
  void* p = mapped_
                ? ::mremap(p_, cap_, n, MREMAP_MAYMOVE)
                : ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Only the first move into a mapping copies the bytes held from the realloc block; later growth
  // goes through mremap.
  if (!mapped_) {
    if (size_) std::memcpy(p, p_, size_);
    std::free(p_);
  }
  // The whole mapping: advice on a part would split it, and mremap moves only one piece.
  advise_huge_pages(p, n);
  p_ = static_cast<char*>(p);
  cap_ = n;
  mapped_ = true;
}
void PackedRows::Buffer::grow(size_t more) {
  // Example: at size and capacity 4096, one more byte reserves max(4097, 8192, 4096) = 8192.
  reserve(std::max({size_ + more, cap_ * 2, size_t{4096}}));
}

void write_json(json::JsonOut& out, const QueryResult& v) {
  const auto& packed = v.rows.packed();
  // The list rows are estimated here, and the packed rows by their running bound, which is 0 when
  // they were written into an answer.
  const size_t estimate = estimated_json_size(v) + packed.estimated_json_size();
  // Once this answer and what built it are gone, the memory goes back to the system.
  if (estimate >= (size_t{4} << 20)) release_freed_memory_soon();
  // Reserved before writing so that the text grows once, with huge pages asked for the space just
  // reserved.
  out.text().reserve(out.text().size() + estimate);
  advise_spare_capacity(out.text());
  json::write_object<QueryResult>(out, query_result_members(), v);
}

void write_json(json::JsonOut& out, const ExplorerNode& v) {
  json::write_object<ExplorerNode>(out, explorer_node_members(), v);
}

void write_json(json::JsonOut& out, const std::vector<ExplorerNode>& v) {
  write_list(out, v);
}

void write_json(json::JsonOut& out, const ColumnInfo& v) {
  json::write_object<ColumnInfo>(out, column_info_members(), v);
}

void write_json(json::JsonOut& out, const IndexInfo& v) {
  json::write_object<IndexInfo>(out, index_info_members(), v);
}

void write_json(json::JsonOut& out, const ForeignKeyInfo& v) {
  json::write_object<ForeignKeyInfo>(out, foreign_key_members(), v);
}

void write_json(json::JsonOut& out, const ObjectStructure& v) {
  json::write_object<ObjectStructure>(out, object_structure_members(), v);
}

void write_json(json::JsonOut& out, const ConnectionDiagnostics& v) {
  json::write_object<ConnectionDiagnostics>(out, diagnostics_members(), v);
}

std::vector<json::WireType> wire_types() {
  using json::wire_type;
  // One entry per wire type, each from the same member table its writer uses.
  return {
      wire_type<ResultColumn>("ResultColumn", result_column_members()),
      wire_type<QueryResult>("QueryResult", query_result_members()),
      wire_type<ExplorerNode>("ExplorerNode", explorer_node_members()),
      wire_type<ColumnInfo>("ColumnInfo", column_info_members()),
      wire_type<IndexInfo>("IndexInfo", index_info_members()),
      wire_type<ForeignKeyInfo>("ForeignKeyInfo", foreign_key_members()),
      wire_type<ObjectStructure>("ObjectStructure", object_structure_members()),
      wire_type<ConnectionDiagnostics>("ConnectionDiagnostics", diagnostics_members()),
  };
}

}  // namespace quorvane::connectors
