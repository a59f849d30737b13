#include "connectors/result_types.h"

#include <sys/mman.h>

#include <array>
#include <cstdint>

namespace quorvane::connectors {

std::string base64_encode(std::string_view raw) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((raw.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  for (; i + 3 <= raw.size(); i += 3) {
    const uint32_t n = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const size_t rest = raw.size() - i;
  if (rest > 0) {
    uint32_t n = p[i] << 16;
    if (rest == 2) n |= p[i + 1] << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

CellValue CellValue::bytes(std::string_view raw) {
  return bytes_base64(base64_encode(raw));
}

std::optional<CellValue> CellValue::json_text(std::string_view text) {
  // accept() reads without building a tree and refuses invalid UTF-8 inside strings; outside
  // them any byte that is not JSON is a syntax error.
  if (!quorvane::Json::accept(text)) return std::nullopt;
  return CellValue(Kind::Json, std::string(text));
}

std::string_view cell_kind_name(CellValue::Kind k) {
  static constexpr std::array<std::string_view, 8> kNames = {"Null",    "Bool", "Int",   "Float",
                                                             "Decimal", "Text", "Bytes", "Json"};
  return kNames[static_cast<size_t>(k)];
}

std::string_view object_kind_text(ObjectKind k) {
  static constexpr std::array<std::string_view, 10> kTexts = {
      "namespace", "schema", "table", "view",          "collection",
      "function",  "column", "index", "key_namespace", "key"};
  return kTexts[static_cast<size_t>(k)];
}

namespace {
void write_strings(json::JsonOut& out, const std::vector<std::string>& v) {
  out.begin_array();
  for (const auto& s : v) out.string(s);
  out.end_array();
}
template <class T>
void write_list(json::JsonOut& out, const std::vector<T>& v) {
  out.begin_array();
  for (const auto& e : v) write_json(out, e);
  out.end_array();
}
void write_optional_bool(json::JsonOut& out, const std::optional<bool>& b) {
  b ? out.boolean(*b) : out.null();
}
}  // namespace

void write_json(json::JsonOut& out, const CellValue& v) {
  // Cells are the bulk of every answer: written with fixed prefixes, not key by key.
  std::string& s = out.text();
  out.raw("");
  switch (v.kind()) {
    case CellValue::Kind::Null:
      s.append("{\"t\":\"Null\"}");
      return;
    case CellValue::Kind::Bool:
      s.append(v.as_bool() ? "{\"t\":\"Bool\",\"v\":true}" : "{\"t\":\"Bool\",\"v\":false}");
      return;
    case CellValue::Kind::Int:
      s.append("{\"t\":\"Int\",\"v\":");
      break;
    case CellValue::Kind::Float:
      s.append("{\"t\":\"Float\",\"v\":");
      break;
    case CellValue::Kind::Decimal:
      s.append("{\"t\":\"Decimal\",\"v\":");
      break;
    case CellValue::Kind::Text:
      s.append("{\"t\":\"Text\",\"v\":");
      break;
    case CellValue::Kind::Bytes:
      s.append("{\"t\":\"Bytes\",\"v\":");
      break;
    case CellValue::Kind::Json:
      s.append("{\"t\":\"Json\",\"v\":");
      break;
  }
  json::JsonOut inner(s);
  constexpr int64_t kMaxSafeInteger = (int64_t{1} << 53) - 1;
  switch (v.kind()) {
    case CellValue::Kind::Int:
      if (v.as_int() > kMaxSafeInteger || v.as_int() < -kMaxSafeInteger) {
        inner.string(std::to_string(v.as_int()));
      } else {
        inner.integer(v.as_int());
      }
      break;
    case CellValue::Kind::Float:
      inner.floating(v.as_float());
      break;
    case CellValue::Kind::Json:
      if (v.holds_text())
        inner.raw(v.as_text());
      else
        inner.value(v.as_json());
      break;
    default:
      inner.string(v.as_text());
      break;
  }
  s.push_back('}');
}

void write_json(json::JsonOut& out, const ResultColumn& v) {
  out.begin_object();
  out.key("name");
  out.string(v.name);
  out.key("dataType");
  out.string(v.data_type);
  out.key("nullable");
  write_optional_bool(out, v.nullable);
  out.end_object();
}

namespace {
// Close upper estimate of the text a result writes, so the output grows once instead of
// doubling (and copying) its way through tens of megabytes.
size_t estimated_json_size(const QueryResult& v) {
  size_t n = 256;
  for (const auto& row : v.rows) {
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

// A large answer is tens of megabytes of fresh memory: ask for huge pages so that filling it
// takes a few dozen page faults instead of thousands (each costly, more so in a VM).
void advise_huge_pages(std::string& text) {
  constexpr uintptr_t kPage = 4096;
  if (text.capacity() < (uintptr_t{8} << 20)) return;
  const auto begin = reinterpret_cast<uintptr_t>(text.data() + text.size());
  const auto end = reinterpret_cast<uintptr_t>(text.data() + text.capacity());
  const uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
  const uintptr_t last = end & ~(kPage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}
}  // namespace

void write_json(json::JsonOut& out, const QueryResult& v) {
  out.text().reserve(out.text().size() + estimated_json_size(v));
  advise_huge_pages(out.text());
  out.begin_object();
  out.key("columns");
  write_list(out, v.columns);
  out.key("rows");
  out.begin_array();
  for (const auto& row : v.rows) write_list(out, row);
  out.end_array();
  out.key("rowCount");
  out.optional_unsigned(v.row_count);
  out.key("rowsAffected");
  out.optional_unsigned(v.rows_affected);
  out.key("durationMs");
  out.unsigned_integer(v.duration_ms);
  out.key("truncated");
  out.boolean(v.truncated);
  out.key("notices");
  write_strings(out, v.notices);
  out.end_object();
}

void write_json(json::JsonOut& out, const ExplorerNode& v) {
  out.begin_object();
  out.key("id");
  out.string(v.id);
  out.key("name");
  out.string(v.name);
  out.key("kind");
  out.string(object_kind_text(v.kind));
  out.key("qualifiedName");
  out.string(v.qualified_name);
  out.key("hasChildren");
  out.boolean(v.has_children);
  out.key("metadata");
  out.optional_value(v.metadata);
  out.end_object();
}

void write_json(json::JsonOut& out, const std::vector<ExplorerNode>& v) {
  write_list(out, v);
}

void write_json(json::JsonOut& out, const ColumnInfo& v) {
  out.begin_object();
  out.key("name");
  out.string(v.name);
  out.key("dataType");
  out.string(v.data_type);
  out.key("nullable");
  out.boolean(v.nullable);
  out.key("default");
  out.optional_string(v.default_value);
  out.key("isPrimaryKey");
  out.boolean(v.is_primary_key);
  out.key("comment");
  out.optional_string(v.comment);
  out.end_object();
}

void write_json(json::JsonOut& out, const IndexInfo& v) {
  out.begin_object();
  out.key("name");
  out.string(v.name);
  out.key("columns");
  write_strings(out, v.columns);
  out.key("unique");
  out.boolean(v.unique);
  out.key("primary");
  out.boolean(v.primary);
  out.key("method");
  out.optional_string(v.method);
  out.end_object();
}

void write_json(json::JsonOut& out, const ForeignKeyInfo& v) {
  out.begin_object();
  out.key("name");
  out.string(v.name);
  out.key("columns");
  write_strings(out, v.columns);
  out.key("referencedObject");
  out.string(v.referenced_object);
  out.key("referencedColumns");
  write_strings(out, v.referenced_columns);
  out.end_object();
}

void write_json(json::JsonOut& out, const ObjectStructure& v) {
  out.begin_object();
  out.key("kind");
  out.string(object_kind_text(v.kind));
  out.key("qualifiedName");
  out.string(v.qualified_name);
  out.key("columns");
  write_list(out, v.columns);
  out.key("primaryKey");
  write_strings(out, v.primary_key);
  out.key("foreignKeys");
  write_list(out, v.foreign_keys);
  out.key("indexes");
  write_list(out, v.indexes);
  out.key("comment");
  out.optional_string(v.comment);
  out.key("ddl");
  out.optional_string(v.ddl);
  out.key("ddlIsVerbatim");
  out.boolean(v.ddl_is_verbatim);
  out.key("sampleDocument");
  out.optional_value(v.sample_document);
  out.key("rowEstimate");
  out.optional_integer(v.row_estimate);
  out.key("extra");
  out.optional_value(v.extra);
  out.end_object();
}

void write_json(json::JsonOut& out, const ConnectionDiagnostics& v) {
  out.begin_object();
  out.key("success");
  out.boolean(v.success);
  out.key("message");
  out.string(v.message);
  out.key("latencyMs");
  out.optional_unsigned(v.latency_ms);
  out.key("serverVersion");
  out.optional_string(v.server_version);
  out.end_object();
}

}  // namespace quorvane::connectors
