#pragma once
// The provider that posts one chat-completions request to an OpenAI-compatible service at a
// configured base URL, with a model name and an API key, and answers the first choice's text
// with the statement of its first fenced block.
//
// One provider serves one request and is then released; complete() may run on any thread. The
// transfer runs on libcurl's multi interface, so a cancelled request is dropped at once
// without waiting for the server. Nothing here logs the prompt, the key or the answer.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/types.h"

namespace quorvane::ai {

inline constexpr std::string_view kSystemMessage =
    "You are a careful database assistant. You only ever propose SQL for the user to review "
    "\u2014 you never execute anything yourself.";

// A larger body (of any status) fails with BadResponse("response body too large").
inline constexpr size_t kMaxResponseBytes = 16u << 20;

// A request that has received nothing from the service for this long (no response headers and
// no byte of the body since the request began or since the last byte) is given up. A service
// that is still answering, however slowly, is waited for.
inline constexpr std::chrono::milliseconds kSilenceLimit{120'000};

// However the service answers, a request ends this long after it began: one that drips a byte
// now and then would keep the silence limit from ever being reached.
inline constexpr std::chrono::milliseconds kRequestLimit{300'000};

class OpenAiCompatibleProvider final : public AiProvider {
 public:
  // Kept exactly as given; nothing is validated until complete(). `known_secrets` are further
  // secrets the caller holds for this request (the connection's passwords): like the key, they
  // are masked in the prompt and in every error text. `silence_limit`: see kSilenceLimit;
  // `request_limit`: see kRequestLimit (each is noticed within about a second of its end).
  OpenAiCompatibleProvider(std::string base_url, std::string model, std::string api_key,
                           std::vector<std::string> known_secrets = {},
                           std::chrono::milliseconds silence_limit = kSilenceLimit,
                           std::chrono::milliseconds request_limit = kRequestLimit);

  std::string_view id() const override { return "openai_compatible"; }

  // Failures, as AiError:
  // - MissingApiKey: the key is empty after trimming (nothing is sent);
  // - Request("builder error"): the URL is not an absolute http(s) URL or holds a NUL byte, or
  //   the key holds a control character (nothing is sent);
  // - Request("error sending request for url ({url})"): no response headers arrived;
  // - Request("provider returned {code} {reason}: {body}"): a status outside 2xx, with the
  //   body repaired to UTF-8 and masked (the key and the known secrets wherever they stand, as
  //   in every error text here);
  // - BadResponse("response body too large" | "request or response body error" |
  //   "error decoding response body" | "no choices in response");
  // - Request("the AI service sent nothing for {n} seconds; the request was given up") after
  //   the silence limit;
  // - Request("the AI service had not finished its answer after {n} seconds; the request was
  //   given up") at the request limit;
  // - Request("operation was cancelled") once `cancel` is cancelled.
  std::expected<AiResponse, AiError> complete(const AiRequest& request,
                                              const runtime::CancellationToken& cancel) override;

 private:
  std::string base_url_;
  std::string model_;
  std::string api_key_;
  std::vector<std::string> known_secrets_;
  std::chrono::milliseconds silence_limit_;
  std::chrono::milliseconds request_limit_;
};

// Why a base URL is refused, as the guidance sentence shown to the user, or nullopt: a NUL
// byte, user information (a user name or password) or a query parameter with a secret-looking
// name (is_secret_name, or key, auth, sig, signature) would keep a secret in the settings,
// where only the key's own field belongs in the credential store.
std::optional<std::string> base_url_problem(std::string_view base_url);

// The base URL for display: user information and the values of secret-looking query
// parameters masked.
std::string masked_base_url(std::string_view base_url);

// The chat-completions URL of a base URL: trailing "/" removed, then "/chat/completions".
std::string chat_completions_url(std::string_view base_url);
// The request body: {"model","messages":[system, user],"temperature":0.2}.
std::string chat_request_body(std::string_view model, std::string_view prompt);
// The standard reason phrase of an HTTP status code, "<unknown status code>" for others.
std::string_view status_reason(long code);

}  // namespace quorvane::ai
