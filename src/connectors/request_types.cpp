/*
 * Reads sort and page requests from JSON and writes a sort direction back as text. Each struct is
 * accepted either as an object with named keys or as a positional array. Every reader stops at the
 * first error it meets and returns it. The object forms ignore unknown keys and require some keys,
 * and a null sort or filter reads as absent in both forms.
 */
#include "connectors/request_types.h"

namespace quorvane::connectors {

std::string_view sort_direction_text(SortDirection d) {
  // Every value other than Asc is written as "desc".
  return d == SortDirection::Asc ? "asc" : "desc";
}

json::ReadResult<SortDirection> read_sort_direction(const Json& v) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a sort direction"));
  const auto& s = v.get_ref<const std::string&>();
  if (s == "asc") return SortDirection::Asc;
  if (s == "desc") return SortDirection::Desc;
  // Matching is exact and case-sensitive: "ASC" fails and lists both accepted words.
  return std::unexpected(json::unknown_variant(s, {"asc", "desc"}));
}

json::ReadResult<SortSpec> read_sort_spec(const Json& v) {
  SortSpec spec;
  if (v.is_array()) {
    // The array form is exactly [column, direction], e.g. ["name", "desc"].
    if (v.size() != 2) return std::unexpected(json::invalid_length(v.size(), "2 elements"));
    auto column = json::read_string(v[0]);
    if (!column) return std::unexpected(column.error());
    auto dir = read_sort_direction(v[1]);
    if (!dir) return std::unexpected(dir.error());
    return SortSpec{std::move(*column), *dir};
  }
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct SortSpec"));
  bool have_column = false, have_direction = false;
  // Keys are read in the object's order and a bad value returns at once, before the required keys
  // are checked; other keys are ignored.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "column") {
      auto column = json::read_string(it.value());
      if (!column) return std::unexpected(column.error());
      spec.column = std::move(*column);
      have_column = true;
    } else if (it.key() == "direction") {
      auto dir = read_sort_direction(it.value());
      if (!dir) return std::unexpected(dir.error());
      spec.direction = *dir;
      have_direction = true;
    }
  }
  // column is checked before direction, so an empty object reports the missing column.
  if (!have_column) return std::unexpected(json::missing_field("column"));
  if (!have_direction) return std::unexpected(json::missing_field("direction"));
  return spec;
}

namespace {
// null means no sort rather than an error, in both the array and the object form.
json::ReadResult<std::optional<SortSpec>> read_sort_member(const Json& v) {
  if (v.is_null()) return std::optional<SortSpec>{};
  auto spec = read_sort_spec(v);
  if (!spec) return std::unexpected(spec.error());
  return std::optional<SortSpec>{std::move(*spec)};
}

json::ReadResult<std::optional<std::string>> read_filter_member(const Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = json::read_string(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>{std::move(*s)};
}
}  // namespace

json::ReadResult<FetchOptions> read_fetch_options(const Json& v) {
  FetchOptions o;
  if (v.is_array()) {
    // The array form is [limit, offset, sort, filter], where sort and filter may be null, e.g.
    // [50, 0, null, "x"].
    if (v.size() != 4) return std::unexpected(json::invalid_length(v.size(), "4 elements"));
    auto limit = json::read_u32(v[0]);
    if (!limit) return std::unexpected(limit.error());
    auto offset = json::read_u32(v[1]);
    if (!offset) return std::unexpected(offset.error());
    auto sort = read_sort_member(v[2]);
    if (!sort) return std::unexpected(sort.error());
    auto filter = read_filter_member(v[3]);
    if (!filter) return std::unexpected(filter.error());
    return FetchOptions{*limit, *offset, std::move(*sort), std::move(*filter)};
  }
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct FetchOptions"));
  // sort and filter have no such flags: when missing they stay absent.
  bool have_limit = false, have_offset = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const auto& k = it.key();
    if (k == "limit") {
      auto limit = json::read_u32(it.value());
      if (!limit) return std::unexpected(limit.error());
      o.limit = *limit;
      have_limit = true;
    } else if (k == "offset") {
      auto offset = json::read_u32(it.value());
      if (!offset) return std::unexpected(offset.error());
      o.offset = *offset;
      have_offset = true;
    } else if (k == "sort") {
      auto sort = read_sort_member(it.value());
      if (!sort) return std::unexpected(sort.error());
      o.sort = std::move(*sort);
    } else if (k == "filter") {
      auto filter = read_filter_member(it.value());
      if (!filter) return std::unexpected(filter.error());
      o.filter = std::move(*filter);
    }
  }
  // limit is checked before offset, so an object missing both reports limit.
  if (!have_limit) return std::unexpected(json::missing_field("limit"));
  if (!have_offset) return std::unexpected(json::missing_field("offset"));
  return o;
}

}  // namespace quorvane::connectors
