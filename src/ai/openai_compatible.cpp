/*
 * Builds and sends one chat-completions POST through libcurl's multi interface and turns the reply
 * into an AiResponse. complete() checks the key and URL, then builds the prompt with the key and
 * known secrets masked, then the request. net::drive_transfer runs the multi loop while on_header
 * and on_body fill a Received record on the same thread; a cancellation callback only sets an
 * atomic flag and wakes the multi handle. After the loop it checks cancellation, the two time
 * limits, body size, transport result and HTTP status, in that order, before first_choice_content
 * parses the body.
 */
#include "ai/openai_compatible.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "ai/context.h"
#include "core/redact.h"
#include "core/url.h"
#include "json/json_out.h"
#include "net/curl_handles.h"
#include "net/transfer.h"
#include "text/ascii.h"
#include "text/unicode_text.h"

namespace quorvane::ai {
namespace {

using net::CurlFree;
using net::CurlPtr;
using net::init_curl_once;

// Such a byte in a header value would end the header line and start another one.
bool has_control_byte(std::string_view s) {
  // Bytes 0x00 to 0x1F and DEL count, so a tab in the key is refused as well as CR and LF.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The easy handle inside its multi handle; destruction drops the connection at once.
struct Transfer {
  CURLM* multi = nullptr;
  CurlPtr<CURL> easy;
  // The easy handle leaves the multi handle before the multi handle is cleaned up. The member
  // `easy` is destroyed after this body runs, so its own cleanup comes last. With no multi handle,
  // only the easy handle is freed.
  ~Transfer() {
    if (multi) {
      if (easy) curl_multi_remove_handle(multi, easy.get());
      curl_multi_cleanup(multi);
    }
  }
};

using Clock = std::chrono::steady_clock;

// What the callbacks collect. Written only on the thread that drives the transfer.
struct Received {
  // Lets on_header read the status code of the response whose header block just ended.
  CURL* easy = nullptr;
  bool headers_done = false;  // the final (non-1xx) response's headers have all arrived
  bool too_large = false;
  std::string body;
  Clock::time_point last_heard = Clock::now();  // the request's start, then the latest byte
};

// libcurl calls this once per header line, interim 1xx responses included, and an empty line ends
// each block. headers_done is set only when the status at that moment is at least 200, so a "100
// Continue" block leaves it false. Each line also counts as contact for the silence limit.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Received*>(user);
  r->last_heard = Clock::now();
  std::string_view line(data, size * n);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) r->headers_done = true;
  }
  return size * n;
}

// The limit is checked before appending: with 16 MiB already held, any further byte trips it.
// Returning less than len makes libcurl end the transfer with a write error, which complete()
// reports through too_large.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Received*>(user);
  r->last_heard = Clock::now();
  const size_t len = size * n;
  if (r->body.size() + len > kMaxResponseBytes) {
    r->too_large = true;
    return 0;  // aborts the transfer
  }
  r->body.append(data, len);
  return len;
}

using Known = std::span<const std::string_view>;

// Both mask every known secret in the text first, so a key echoed in a server's error body or in
// the URL is masked before it reaches the error.
AiError request_error(std::string_view text, Known known) {
  return AiError::request(redact_secrets(text, known));
}
AiError bad_response(std::string_view text, Known known) {
  return AiError::bad_response(redact_secrets(text, known));
}

// The first choice's content of a chat-completions answer: the text, nullopt for none, or
// an error when the body is not a ChatCompletionResponse.
std::expected<std::optional<std::string>, AiError> first_choice_content(const std::string& body,
                                                                        Known known) {
  const auto decode_error = [known] {
    return std::unexpected(bad_response("error decoding response body", known));
  };
  // Parsing with no callback and exceptions off turns malformed JSON into a discarded value
  // instead of throwing.
  auto root = Json::parse(body, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return decode_error();
  auto choices = root.find("choices");
  if (choices == root.end() || !choices->is_array()) return decode_error();
  std::optional<std::string> first;
  // Every choice is checked, not only the first: any choice that is not an object or has no
  // message object makes the whole body a decode error. A null or missing content is skipped, and
  // only index 0's string is kept. A first choice with null content therefore yields nullopt even
  // when later choices hold text.
  for (size_t i = 0; i < choices->size(); ++i) {
    const Json& choice = (*choices)[i];
    if (!choice.is_object()) return decode_error();
    auto message = choice.find("message");
    if (message == choice.end() || !message->is_object()) return decode_error();
    auto content = message->find("content");
    if (content == message->end() || content->is_null()) continue;
    if (!content->is_string()) return decode_error();
    if (i == 0) first = content->get<std::string>();
  }
  return first;
}

}  // namespace

namespace {

bool secret_parameter(std::string_view name) {
  using text::equals_ascii_lower;
  // The four extra names match ASCII case-insensitively, so "Key" or "SIG" count; other names are
  // left to is_secret_name.
  return is_secret_name(name) || equals_ascii_lower(name, "key") ||
         equals_ascii_lower(name, "auth") || equals_ascii_lower(name, "sig") ||
         equals_ascii_lower(name, "signature");
}

// The query of `url` (after "?", before "#"), or nullopt.
std::optional<std::pair<size_t, size_t>> query_span(std::string_view url) {
  const size_t q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  size_t end = url.find('#', q);
  if (end == std::string_view::npos) end = url.size();
  return std::pair{q + 1, end};
}

}  // namespace

std::optional<std::string> base_url_problem(std::string_view base_url) {
  // The checks run in this order and the first problem found is the sentence returned.
  if (base_url.find('\0') != std::string_view::npos) {
    return "A NUL byte isn't valid in the AI base URL.";
  }
  // Refused when locate_userinfo finds a location whose at or ambiguous flag is set.
  if (auto loc = core::locate_userinfo(base_url); loc && (loc->at || loc->ambiguous)) {
    return "The AI base URL can't hold a user name or password; enter the API key in its own "
           "field.";
  }
  if (auto span = query_span(base_url)) {
    const std::string_view query = base_url.substr(span->first, span->second - span->first);
    // Names are form-decoded before matching, so a percent-encoded spelling of "key" is caught as
    // well.
    for (const auto& [name, value] : core::form_decode(query)) {
      if (secret_parameter(name)) {
        return fmt::format(
            "The AI base URL can't carry a secret in its query ('{}'); enter the API key in its "
            "own field.",
            name);
      }
    }
  }
  return std::nullopt;
}

std::string masked_base_url(std::string_view base_url) {
  // Starts from redact_secrets' output and finds the query span again in that string, because
  // masking can change its length.
  std::string out = redact_secrets(base_url);
  auto span = query_span(out);
  if (!span) return out;
  std::string query;
  size_t start = span->first;
  // Each '&'-separated piece keeps its raw name and gets "=***" as its value when the decoded name
  // looks secret; pieces without '=' are copied unchanged. "?a=1&Key=abc#f" becomes
  // "?a=1&Key=***#f". The bound is <= so the last piece, which ends at the span's end, is
  // processed; start then moves past the end.
  while (start <= span->second) {
    size_t amp = out.find('&', start);
    if (amp == std::string::npos || amp > span->second) amp = span->second;
    std::string_view piece = std::string_view(out).substr(start, amp - start);
    const size_t eq = piece.find('=');
    const auto decoded = core::form_decode(piece.substr(0, eq));
    if (!query.empty()) query.push_back('&');
    if (eq != std::string_view::npos && !decoded.empty() && secret_parameter(decoded[0].first)) {
      query.append(piece.substr(0, eq));
      query.append("=***");
    } else {
      query.append(piece);
    }
    start = amp + 1;
  }
  return out.substr(0, span->first) + query + out.substr(span->second);
}

std::string chat_completions_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/chat/completions";
}

std::string chat_request_body(std::string_view model, std::string_view prompt) {
  json::JsonOut out;
  out.begin_object();
  out.key("model");
  out.string(model);
  out.key("messages");
  out.begin_array();
  // The system message always comes before the user prompt; JsonOut escapes both contents.
  for (auto [role, content] : {std::pair{std::string_view("system"), kSystemMessage},
                               std::pair{std::string_view("user"), prompt}}) {
    out.begin_object();
    out.key("role");
    out.string(role);
    out.key("content");
    out.string(content);
    out.end_object();
  }
  out.end_array();
  out.key("temperature");
  out.floating(0.2);
  out.end_object();
  return out.take();
}

std::string_view status_reason(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    // Any code without a case here, 306 among them, reads "<unknown status code>".
    default:
      return "<unknown status code>";
  }
}

OpenAiCompatibleProvider::OpenAiCompatibleProvider(std::string base_url, std::string model,
                                                   std::string api_key,
                                                   std::vector<std::string> known_secrets,
                                                   std::chrono::milliseconds silence_limit,
                                                   std::chrono::milliseconds request_limit)
    : base_url_(std::move(base_url)),
      model_(std::move(model)),
      api_key_(std::move(api_key)),
      known_secrets_(std::move(known_secrets)),
      silence_limit_(silence_limit),
      request_limit_(request_limit) {}

std::expected<AiResponse, AiError> OpenAiCompatibleProvider::complete(
    const AiRequest& request, const runtime::CancellationToken& cancel) {
  // The key checks come before any network work, and a key of only spaces counts as missing.
  if (text::trim(api_key_).empty()) return std::unexpected(AiError::missing_api_key());
  if (cancel.is_cancelled()) return std::unexpected(AiError::request(std::string(kCancelledText)));
  const auto builder_error = [] { return std::unexpected(AiError::request("builder error")); };
  // The key ends up in an Authorization header line, where a CR or LF would start a new header.
  if (has_control_byte(api_key_)) return builder_error();
  // A NUL would end the URL early, and the request would go somewhere else than configured.
  if (base_url_.find('\0') != std::string::npos) return builder_error();

  // The views point into members that live for the whole call, so `known` stays valid throughout;
  // the key is always first.
  std::vector<std::string_view> known_list = {api_key_};
  for (const auto& k : known_secrets_) known_list.push_back(k);
  const Known known = known_list;
  const std::string prompt = build_prompt(request, known);
  init_curl_once();

  // Only an absolute http(s) URL: no file or other protocol is ever read or written.
  CurlPtr<CURLU> url(curl_url());
  // The composed chat-completions URL is parsed here; a string the parser rejects never reaches a
  // handle.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, chat_completions_url(base_url_).c_str(), 0) !=
                  CURLUE_OK) {
    return builder_error();
  }
  std::string url_text;
  {
    char* scheme = nullptr;
    char* full = nullptr;
    // Reads back the scheme and the normalised full URL. libcurl allocates both strings, and the
    // owners below free them even when a read failed.
    bool ok = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
              curl_url_get(url.get(), CURLUPART_URL, &full, 0) == CURLUE_OK;
    CurlPtr<char> scheme_owner(scheme), full_owner(full);
    if (!ok) return builder_error();
    std::string_view s(scheme);
    if (s != "http" && s != "https") return builder_error();
    // The normalised text is used only in the sending-error message.
    url_text = full;
  }

  const std::string body = chat_request_body(model_, prompt);
  CurlPtr<curl_slist> headers;
  // Once the list is non-empty, curl_slist_append returns the same head. Releasing first keeps
  // reset from freeing the list it has just grown, and a null result leaves the old list owned.
  for (const std::string& h :
       {std::string("Content-Type: application/json"), "Authorization: Bearer " + api_key_}) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (!next) return builder_error();
    (void)headers.release();
    headers.reset(next);
  }

  // body, headers and url are declared earlier, so they outlive t, whose destructor releases the
  // easy handle that refers to them. got is declared before t, so it also outlives the handle
  // whose callbacks write into it.
  Received got;
  Transfer t;
  t.easy.reset(curl_easy_init());
  t.multi = curl_multi_init();
  if (!t.easy || !t.multi) return builder_error();
  CURL* e = t.easy.get();
  got.easy = e;
  curl_easy_setopt(e, CURLOPT_CURLU, url.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // the key never goes to another host
  curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);         // verbose output prints the key
  // Keeps libcurl from using signals, which a call made from an arbitrary thread needs.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // POSTFIELDS is not copied, so body must stay alive until the transfer ends.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &got);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &got);
  if (curl_multi_add_handle(t.multi, e) != CURLM_OK) return builder_error();

  // Atomic because the cancellation callback may set it from another thread.
  std::atomic<bool> cancelled{false};
  net::TransferEnd end;
  const Clock::time_point began = Clock::now();
  // Restarts the silence clock at the real send, so time spent building the request does not
  // count.
  got.last_heard = began;
  bool overdue = false;
  {
    CURLM* multi = t.multi;
    // The callback only sets the flag and wakes the multi wait, so the predicate runs soon after a
    // cancel.
    auto registration = cancel.on_cancel([&cancelled, multi] {
      cancelled = true;
      curl_multi_wakeup(multi);
    });
    // The callbacks that note each byte run on this thread, inside the loop.
    end = net::drive_transfer(multi, [&] {
      const Clock::time_point now = Clock::now();
      overdue = now - began > request_limit_;
      return cancelled.load() || overdue || now - got.last_heard > silence_limit_;
    });
  }  // the registration is gone: nothing touches the multi handle from another thread now
  // Cancellation is checked before the limits, so a cancel near a limit still reads as cancelled.
  if (cancelled) return std::unexpected(AiError::request(std::string(kCancelledText)));
  // overdue holds the last verdict of the predicate and tells the two stop reasons apart. When
  // both limits were passed, the request limit is reported.
  if (end.stopped && overdue) {
    return std::unexpected(AiError::request(fmt::format(
        "the AI service had not finished its answer after {:g} seconds; the request was given up",
        std::chrono::duration<double>(request_limit_).count())));
  }
  if (end.stopped) {
    return std::unexpected(AiError::request(
        fmt::format("the AI service sent nothing for {:g} seconds; the request was given up",
                    std::chrono::duration<double>(silence_limit_).count())));
  }
  const CURLcode result = end.result;

  // Checked before the curl result, because the abort it caused also leaves the result not OK.
  if (got.too_large) return std::unexpected(bad_response("response body too large", known));
  // A failed transfer with no final headers is a sending error; once headers have arrived, the
  // status decides.
  if (result != CURLE_OK && !got.headers_done) {
    return std::unexpected(
        request_error(fmt::format("error sending request for url ({})", url_text), known));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // The body is shown only when the transfer completed, repaired to valid UTF-8. A 429 reads
  // "provider returned 429 Too Many Requests: ..." and {:03} pads a status of 0 to "000".
  if (status < 200 || status > 299) {
    const std::string text = result == CURLE_OK ? text::to_valid_utf8(got.body) : std::string();
    return std::unexpected(request_error(
        fmt::format("provider returned {:03} {}: {}", status, status_reason(status), text), known));
  }
  // A 2xx status whose body transfer failed partway.
  if (result != CURLE_OK) {
    return std::unexpected(bad_response("request or response body error", known));
  }

  auto first = first_choice_content(got.body, known);
  if (!first) return std::unexpected(first.error());
  auto& content = *first;
  // nullopt covers both an empty choices array and a first choice with null or missing content.
  if (!content) return std::unexpected(bad_response("no choices in response", known));
  AiResponse out;
  // The SQL block is extracted before the message text is moved out.
  out.suggested_sql = extract_sql_block(*content);
  out.message = std::move(*content);
  return out;
}

}  // namespace quorvane::ai
