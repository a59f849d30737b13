#pragma once
// The offline provider, the default: it sends nothing anywhere and answers at once with a
// fixed text per task. For generate_query it proposes a placeholder SELECT with a table name
// guessed from the request; for improve_query it hands the query back unchanged. Stateless and
// thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "ai/types.h"

namespace quorvane::ai {

inline constexpr std::string_view kMockHeader =
    "(Mock AI \u2014 local, offline, no data leaves this machine)";

class MockAiProvider final : public AiProvider {
 public:
  std::string_view id() const override { return "mock"; }
  // Never fails and never waits; the token is not consulted.
  std::expected<AiResponse, AiError> complete(const AiRequest& request,
                                              const runtime::CancellationToken& cancel) override;
};

// The lower-cased (full Unicode lower-casing) first word of at least 3 UTF-8 bytes that does
// not begin with an ASCII digit; words are split at every character that is neither
// alphanumeric (any script) nor "_". nullopt when there is none.
std::optional<std::string> first_identifier_like_word(std::string_view text);

}  // namespace quorvane::ai
