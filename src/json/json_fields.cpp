/*
 * Reads a value against a field table in one of two forms: an object, whose keys are matched to
 * fields with each field read at most once and required ones checked afterwards, or an array of
 * exactly the table's length, read by position from `first`. find_tag finds a tag the same two
 * ways. The first problem met is returned.
 */
#include "json/json_fields.h"

#include <fmt/format.h>

#include <vector>

namespace quorvane::json {

std::string with_elements(std::string_view what, size_t n) {
  // "1 element", but "0 elements" and "3 elements".
  return fmt::format("{} with {} element{}", what, n, n == 1 ? "" : "s");
}

Problem read_fields(const Json& v, std::string_view what, std::span<const Field> fields,
                    size_t first) {
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != it.key()) continue;
        // A repeated key is rejected even when its first value was read without a problem.
        if (seen[i]) return duplicate_field(fields[i].key);
        if (auto p = fields[i].read(it.value())) return p;
        seen[i] = true;
        break;
      }
    }
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i]) return missing_field(fields[i].key);
    return std::nullopt;
  }
  if (v.is_array()) {
    // An array of 4 read from `first` = 1 gives 3 values, which a 3-field table accepts.
    const size_t given = v.size() - first;
    if (given != fields.size()) return invalid_length(given, with_elements(what, fields.size()));
    for (size_t i = 0; i < fields.size(); ++i)
      if (auto p = fields[i].read(v[first + i])) return p;
    return std::nullopt;
  }
  return invalid_type(v, what);
}

ReadResult<const Json*> find_tag(const Json& v, std::string_view tag, std::string_view what) {
  if (v.is_object()) {
    auto it = v.find(tag);
    if (it == v.end()) return std::unexpected(missing_field(tag));
    return &*it;
  }
  if (v.is_array()) {
    // An empty array has no first element to serve as the tag.
    if (v.empty()) return std::unexpected(invalid_length(0, what));
    return &v[0];
  }
  return std::unexpected(invalid_type(v, what));
}

}  // namespace quorvane::json
