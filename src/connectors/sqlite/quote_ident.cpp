/*
 * Quotes a SQLite identifier in double quotes through the shared SQL quoting helper.
 */
#include "connectors/sqlite/quote_ident.h"

#include "sql/sql_util.h"

namespace quorvane::connectors::sqlite {

std::string quote_ident(std::string_view name) {
  return quote_identifier(name, '"');
}

}  // namespace quorvane::connectors::sqlite
