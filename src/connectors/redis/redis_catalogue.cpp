/*
 * Serves the Redis explorer tree, key descriptions and paged key contents over links borrowed from
 * the connector's manager. browse and scan_keys walk SCAN with a glob pattern up to kScanMax
 * names, and group keys into namespaces by the text before their first colon. describe_object
 * reads TYPE, TTL and a per-type size, while fetch_data runs fetch_on through run_guarded, where
 * the key's TYPE decides how its contents become a Page of packed rows. The as_* helpers turn raw
 * replies into typed results, sending link failures and wrongly shaped replies through
 * map_redis_err.
 */
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>

#include "connectors/redis/redis_connector.h"
#include "connectors/run_guarded.h"
#include "sql/sql_util.h"
#include "text/unicode_text.h"

namespace quorvane::connectors::redis {

namespace {

// Cap on the names or elements one scan gathers; browse and hash or set pages stop near it, so a
// key or element past it is not shown.
constexpr size_t kScanMax = 5000;
// COUNT hint sent with every SCAN-family call; the server may return more or fewer per page.
constexpr const char* kScanCount = "500";

using Reply = std::expected<RedisValue, LinkFailure>;

ConnectorError expected_key() {
  return ConnectorError::invalid_input("expected a key name");
}
ConnectorError no_such_key(std::string_view key) {
  return ConnectorError::not_found(fmt::format("no such key: {}", key));
}
ConnectorError failure(LinkFailure f) {
  return map_redis_err(std::move(f.text));
}
ConnectorError failure(std::string text) {
  return map_redis_err(std::move(text));
}

// A namespace node's id: the text before a key's first ":" (not its first character) and that
// ":". Such a path names the namespace's keys, never one key.
bool is_namespace_id(std::string_view id) {
  // "user:" is a namespace id; ":" (colon at 0) and "user:1" (colon not last) are not.
  const auto colon = id.find(':');
  return colon != std::string_view::npos && colon != 0 && colon + 1 == id.size();
}

// The key a data or structure path names: the node's own id, its last element, exactly as
// the key is spelt (a key node's path is its parent's path plus its id). A lone namespace id
// names no key.
ConnectorResult<std::string> key_of(const ObjectPath& path) {
  // An empty path or a root-level namespace node is rejected; any other path yields its last
  // element, so a key named "a:" listed under namespace "a:" still resolves from the path ["a:",
  // "a:"].
  if (path.empty() || (path.size() == 1 && is_namespace_id(path.front())))
    return std::unexpected(expected_key());
  return path.back();
}

// SCAN's MATCH reads * ? [ ] and \ as a glob; a key name holding them matches only itself
// once they are escaped.
std::string glob_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Example: key "a*b" becomes "a\*b", so MATCH finds that one name instead of every key
    // starting with a and ending with b.
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

ConnectorResult<int64_t> as_int(Reply v) {
  // Link failures and non-integer replies both become ConnectorErrors through map_redis_err.
  if (!v) return std::unexpected(failure(std::move(v.error())));
  if (v->kind != RedisValue::Kind::Int)
    return std::unexpected(failure("response was not an integer"));
  return v->integer;
}

ConnectorResult<std::string> as_text(Reply v) {
  if (!v) return std::unexpected(failure(std::move(v.error())));
  // An Okay reply is turned into the text "OK"; otherwise only Status and Bulk replies give their
  // text.
  if (v->kind == RedisValue::Kind::Okay) return std::string("OK");
  if (v->kind != RedisValue::Kind::Status && v->kind != RedisValue::Kind::Bulk)
    return std::unexpected(failure("response was not a string"));
  return std::move(v->text);
}

ConnectorResult<std::vector<std::string>> as_bytes_list(RedisValue v) {
  if (v.kind != RedisValue::Kind::Array)
    return std::unexpected(failure("response was not an array"));
  std::vector<std::string> out;
  out.reserve(v.items.size());
  // Each item's text is taken as is, whatever the item's kind.
  for (auto& item : v.items) out.push_back(std::move(item.text));
  return out;
}

// A SCAN-family reply: the next cursor and the flat list of names or elements.
ConnectorResult<std::pair<uint64_t, std::vector<std::string>>> as_cursor_page(Reply v) {
  if (!v) return std::unexpected(failure(std::move(v.error())));
  if (v->kind != RedisValue::Kind::Array || v->items.size() != 2 ||
      v->items[0].kind != RedisValue::Kind::Bulk)
    return std::unexpected(failure("response was not a cursor and a list"));
  uint64_t cursor = 0;
  const auto& c = v->items[0].text;
  // The cursor arrives as decimal text and must parse completely, so "12x" or an empty string is
  // rejected instead of being read as 12 or 0.
  auto [end, ec] = std::from_chars(c.data(), c.data() + c.size(), cursor);
  if (ec != std::errc() || end != c.data() + c.size())
    return std::unexpected(failure("response held an invalid cursor"));
  auto list = as_bytes_list(std::move(v->items[1]));
  if (!list) return std::unexpected(std::move(list.error()));
  return std::pair{cursor, std::move(*list)};
}

ConnectorResult<std::vector<std::string>> scan_on(RedisLink& link, std::string_view pattern,
                                                  size_t max) {
  std::vector<std::string> names;
  uint64_t cursor = 0;
  // Starts at cursor 0 and follows the server's cursors until it answers 0 (the scan is complete)
  // or max names are held.
  do {
    auto page = as_cursor_page(link.call(
        {"SCAN", std::to_string(cursor), "MATCH", std::string(pattern), "COUNT", kScanCount}));
    if (!page) return std::unexpected(std::move(page.error()));
    for (auto& n : page->second) {
      // One key name that is not valid UTF-8 fails the whole scan instead of being skipped.
      if (!text::is_valid_utf8(n)) return std::unexpected(failure("a key name is not valid UTF-8"));
      names.push_back(std::move(n));
    }
    cursor = page->first;
  } while (cursor != 0 && names.size() < max);
  // The last page can push the count past max, e.g. 4800 held plus a page of 500 gives 5300,
  // trimmed to 5000.
  if (names.size() > max) names.resize(max);
  return names;
}

// The elements of a list or sorted-set range, straight into the page's rows: one cell per
// element, or (member, score) per two; an odd last element is dropped.
class RangeSink : public ReplySink {
 public:
  RangeSink(PackedRows& rows, bool pairs) : rows_(rows), pairs_(pairs) {}
  // Records that the reply's top level is an array; item() refuses elements until then, and
  // was_array lets fetch_on tell an empty array from a reply that was never one.
  void array(uint64_t) override { array_ = true; }
  bool keep(uint64_t) const override { return true; }
  std::expected<void, std::string> item(const ReplyItem& item) override {
    if (!array_) return std::unexpected(std::string("response was not an array"));
    // Only bulk-string elements are accepted; anything else fails the read.
    if (item.value || item.kind != RedisValue::Kind::Bulk)
      return std::unexpected(std::string("response was not a list of strings"));
    if (!pairs_) {
      pack_bytes(rows_, item.bytes);
      rows_.end_row();
    } else if (!member_) {
      member_ = std::string(item.bytes);
    } else {
      pack_bytes(rows_, *member_);
      pack_score(rows_, item.bytes);
      rows_.end_row();
      member_.reset();
    }
    return {};
  }
  bool was_array() const { return array_; }

 private:
  PackedRows& rows_;
  bool pairs_;
  bool array_ = false;
  std::optional<std::string> member_;
};

// Key nodes use the key itself as id, name and qualified name, so key_of gets the exact key back
// from the path.
ExplorerNode key_node(std::string name) {
  ExplorerNode n;
  n.id = name;
  n.name = name;
  n.qualified_name = std::move(name);
  n.kind = ObjectKind::Key;
  return n;
}

ResultColumn text_column(std::string name) {
  return {std::move(name), "string", std::nullopt};
}

// Pairs (hash) or members (set) of a scan until `target` are held, from cursor 0.
ConnectorResult<std::vector<std::string>> scan_elements(RedisLink& link, const char* cmd,
                                                        const std::string& key, size_t per_item,
                                                        uint64_t target) {
  std::vector<std::string> flat;
  uint64_t cursor = 0;
  do {
    auto page = as_cursor_page(link.call({cmd, key, std::to_string(cursor), "COUNT", kScanCount}));
    if (!page) return std::unexpected(std::move(page.error()));
    auto& list = page->second;
    // Only whole items are kept: with per_item 2 a page of 7 entries keeps 6, dropping a field
    // whose value is missing.
    size_t whole = list.size() - list.size() % per_item;
    for (size_t i = 0; i < whole; ++i) flat.push_back(std::move(list[i]));
    cursor = page->first;
  } while (cursor != 0 && flat.size() / per_item < target);
  return flat;
}

struct Page {
  PackedRows rows;
  std::vector<ResultColumn> columns;
  int64_t total = 0;
  bool truncated = false;
};

// Reads one page of a key by its TYPE: a string gives one row, lists and sorted sets use index
// ranges, hashes and sets are scanned from the start, and "none" or any other type fails.
ConnectorResult<Page> fetch_on(RedisLink& link, const std::string& key, uint64_t offset,
                               uint64_t limit) {
  auto type = as_text(link.call({"TYPE", key}));
  if (!type) return std::unexpected(std::move(type.error()));
  Page page;
  // In 64 bits: offset + limit of two 32-bit numbers cannot overflow.
  const uint64_t end = offset + limit;
  const std::string start_text = std::to_string(offset);
  // Range commands take an inclusive stop: offset 10 and limit 5 give end 15 and the range 10..14.
  const std::string stop_text = std::to_string(static_cast<int64_t>(end) - 1);
  if (*type == "string") {
    page.columns = {text_column("value")};
    auto v = link.call({"GET", key});
    if (!v) return std::unexpected(failure(std::move(v.error())));
    // A GET reply that is not a bulk string becomes an empty value; total is 1 for a string.
    pack_bytes(page.rows, v->kind == RedisValue::Kind::Bulk ? std::string_view(v->text) : "");
    page.rows.end_row();
    page.total = 1;
  } else if (*type == "list" || *type == "zset") {
    const bool zset = *type == "zset";
    page.columns =
        zset ? std::vector<ResultColumn>{text_column("member"), {"score", "double", std::nullopt}}
             : std::vector<ResultColumn>{text_column("value")};
    // total counts the whole key, not this page, so callers can page through it.
    auto total = as_int(link.call({zset ? "ZCARD" : "LLEN", key}));
    if (!total) return std::unexpected(std::move(total.error()));
    page.total = *total;
    // A page of no rows asks for nothing: the range offset..offset-1 would read as "to the
    // end" when offset is 0.
    if (limit == 0) return page;
    RangeSink sink(page.rows, zset);
    auto read = zset ? link.call_into({"ZRANGE", key, start_text, stop_text, "WITHSCORES"}, sink)
                     : link.call_into({"LRANGE", key, start_text, stop_text}, sink);
    if (!read) return std::unexpected(failure(std::move(read.error())));
    // A reply that never opened an array packs no rows, so it is checked here instead of passing
    // as an empty page.
    if (!sink.was_array()) return std::unexpected(failure("response was not an array"));
  } else if (*type == "hash" || *type == "set") {
    const bool hash = *type == "hash";
    page.columns = hash ? std::vector<ResultColumn>{text_column("field"), text_column("value")}
                        : std::vector<ResultColumn>{text_column("value")};
    auto total = as_int(link.call({hash ? "HLEN" : "SCARD", key}));
    if (!total) return std::unexpected(std::move(total.error()));
    page.total = *total;
    // Scans take no offset, so elements are read from the start up to end, but a scan stops once
    // kScanMax are held.
    const uint64_t target = std::min<uint64_t>(end, kScanMax);
    if (target == 0) return page;
    const size_t per = hash ? 2 : 1;
    auto flat = scan_elements(link, hash ? "HSCAN" : "SSCAN", key, per, target);
    if (!flat) return std::unexpected(std::move(flat.error()));
    // Example: offset 4990 and limit 20 on a 6000-member set give end 5010 and target 5000; if the
    // scan holds 5000, rows 4990..4999 are packed and truncated is set since min(5010, 6000) =
    // 5010 > 5000.
    const uint64_t held = flat->size() / per;
    // Rows follow the scan's order from offset on; when the scan held fewer than offset items, no
    // rows are packed.
    for (uint64_t i = offset; i < held && i < end; ++i) {
      if (hash) {
        pack_bytes(page.rows, (*flat)[2 * i]);
        pack_bytes(page.rows, (*flat)[2 * i + 1]);
      } else {
        pack_bytes(page.rows, (*flat)[i]);
      }
      page.rows.end_row();
    }
    // The scan stopped at its cap while the page asked for more than it held.
    page.truncated =
        std::min<uint64_t>(end, static_cast<uint64_t>(std::max<int64_t>(page.total, 0))) > held;
  } else if (*type == "none") {
    // TYPE answers "none" for a key that does not exist.
    return std::unexpected(no_such_key(key));
  } else {
    return std::unexpected(ConnectorError::unsupported(
        fmt::format("fetching paginated data for Redis type '{}' is not supported", *type)));
  }
  return page;
}

}  // namespace

// Borrows a link for one scan under a fresh operation id; the result holds at most max names.
ConnectorResult<std::vector<std::string>> RedisConnector::scan_keys(std::string_view pattern,
                                                                    size_t max) const {
  return state_->manager->with_link(RedisManager::next_op_id(),
                                    [&](RedisLink& link) { return scan_on(link, pattern, max); });
}

ConnectorResult<std::vector<ExplorerNode>> RedisConnector::browse(const ObjectPath& path) const {
  std::vector<ExplorerNode> nodes;
  // Root level: a key with a colon past position 0 becomes part of the namespace named by the text
  // before that colon; other keys stay at the root. Namespaces come first, ordered by std::set,
  // then the root keys sorted.
  if (path.empty()) {
    auto names = scan_keys("*", kScanMax);
    if (!names) return std::unexpected(std::move(names.error()));
    std::set<std::string> prefixes;
    std::vector<std::string> plain;
    for (auto& name : *names) {
      auto colon = name.find(':');
      if (colon != std::string::npos && colon != 0)
        prefixes.insert(name.substr(0, colon));
      else
        plain.push_back(std::move(name));
    }
    std::sort(plain.begin(), plain.end());
    for (const auto& prefix : prefixes) {
      ExplorerNode n;
      n.id = prefix + ":";
      n.name = prefix;
      n.qualified_name = prefix;
      n.kind = ObjectKind::KeyNamespace;
      n.has_children = true;
      nodes.push_back(std::move(n));
    }
    for (auto& key : plain) nodes.push_back(key_node(std::move(key)));
    return nodes;
  }
  if (path.size() == 1 && is_namespace_id(path[0])) {
    // The escaped id plus "*" lists every key starting with, say, "user:", including those with
    // more colons; they are shown flat, not nested further.
    auto names = scan_keys(glob_literal(path[0]) + "*", kScanMax);
    if (!names) return std::unexpected(std::move(names.error()));
    std::sort(names->begin(), names->end());
    for (auto& key : *names) nodes.push_back(key_node(std::move(key)));
  }
  return nodes;
}

ConnectorResult<ObjectStructure> RedisConnector::describe_object(const ObjectPath& path) const {
  auto named = key_of(path);
  if (!named) return std::unexpected(std::move(named.error()));
  const std::string key = std::move(*named);
  return state_->manager->with_link(
      RedisManager::next_op_id(), [&](RedisLink& link) -> ConnectorResult<ObjectStructure> {
        auto type = as_text(link.call({"TYPE", key}));
        if (!type) return std::unexpected(std::move(type.error()));
        auto ttl = as_int(link.call({"TTL", key}));
        if (!ttl) return std::unexpected(std::move(ttl.error()));
        // TTL -2 means the key does not exist; -1 means it has no expiry and shows as null.
        if (*ttl == -2) return std::unexpected(no_such_key(key));
        static const std::pair<std::string_view, const char*> kSize[] = {
            {"string", "STRLEN"}, {"list", "LLEN"}, {"set", "SCARD"},
            {"zset", "ZCARD"},    {"hash", "HLEN"}, {"stream", "XLEN"}};
        // Types not in kSize keep size null.
        quorvane::Json size = nullptr;
        for (const auto& [t, cmd] : kSize) {
          if (*type != t) continue;
          auto n = as_int(link.call({cmd, key}));
          if (n) size = *n;
          // A failed size leaves it unknown, but a lost link fails the description.
          if (link.broken()) return std::unexpected(std::move(n.error()));
          break;
        }
        ObjectStructure s;
        s.kind = ObjectKind::Key;
        s.qualified_name = key;
        auto extra = quorvane::Json::object();
        extra["redisType"] = *type;
        extra["ttlSeconds"] = *ttl == -1 ? quorvane::Json(nullptr) : quorvane::Json(*ttl);
        extra["size"] = size;
        s.extra = std::move(extra);
        return s;
      });
}

ConnectorResult<QueryResult> RedisConnector::fetch_data(
    const ObjectPath& path, const FetchOptions& options,
    const runtime::CancellationToken& cancel) const {
  // The key is resolved before run_guarded is called, so a bad path fails without any link work.
  auto named = key_of(path);
  if (!named) return std::unexpected(std::move(named.error()));
  const std::string key = std::move(*named);
  const uint64_t offset = options.offset, limit = options.limit;
  // The operation id is fixed here so the cancel callback can interrupt exactly this fetch's work
  // through manager->interrupt.
  const uint64_t op = RedisManager::next_op_id();
  // Both lambdas capture the shared state and the values by copy, so they keep the connector's
  // state alive for as long as they run.
  auto state = state_;
  return run_guarded<QueryResult>(
      state->run_on, cancel, 0,
      [state, key, offset, limit, op, cancel]() -> ConnectorResult<QueryResult> {
        // Checked again inside, since cancellation can arrive before the work starts.
        if (cancel.is_cancelled()) return std::unexpected(ConnectorError::cancelled());
        const auto start = std::chrono::steady_clock::now();
        auto page = state->manager->with_link(
            op, [&](RedisLink& link) { return fetch_on(link, key, offset, limit); });
        if (!page) return std::unexpected(std::move(page.error()));
        QueryResult r;
        r.columns = std::move(page->columns);
        r.rows = ResultRows(std::move(page->rows));
        // row_count is the key's whole element count, clamped at 0, not the number of rows packed.
        r.row_count = static_cast<uint64_t>(std::max<int64_t>(page->total, 0));
        r.truncated = page->truncated;
        r.duration_ms = elapsed_ms(start);
        return r;
      },
      [state, op] { state->manager->interrupt(op); });
}

}  // namespace quorvane::connectors::redis
