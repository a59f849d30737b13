#include "connectors/sqlite/quote_ident.h"

namespace quorvane::connectors::sqlite {

std::string quote_ident(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace quorvane::connectors::sqlite
