#pragma once

#include <string>
#include <string_view>

namespace quorvane::connectors::sqlite {

// `name` in double quotes, every double quote inside it doubled: the only way an identifier
// enters SQL text in this engine, and the display form of qualified names.
std::string quote_ident(std::string_view name);

}  // namespace quorvane::connectors::sqlite
