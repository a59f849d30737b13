/*
 * Sends one HTTP POST through libcurl and streams each piece of the answer, with its status code,
 * to a caller's callback. Every transfer runs on its own multi handle, so a TransferStop attached
 * to that handle can wake it from another thread and end the transfer as a cancellation. Transfers
 * made through one HttpClient share its DNS and connection caches, guarded by the lock callbacks.
 * The status code is returned as a value, whatever it is; only transport failures become errors,
 * split into connection, timeout, cancelled and query errors.
 */
#include "connectors/clickhouse/http_client.h"

#include "net/curl_handles.h"
#include "net/transfer.h"
#include "text/percent.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quorvane::connectors::clickhouse {

namespace {

using net::CurlFree;
using net::CurlPtr;
using net::init_curl_once;

// A piece of an answer is at most this large: fewer, larger pieces for a reader to take.
constexpr long kReceiveBuffer = 256 * 1024;

// Per-transfer context for on_body. status stays 0 until the first piece arrives.
struct Receiving {
  CURL* easy = nullptr;
  const BodyChunk* on_body = nullptr;
  long status = 0;
};

// Reads the status code once, on the first piece, so the callback knows it from the start of the
// answer. If the callback returns false, the transfer ends with a write error, which http_post
// reports as a query error.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Receiving*>(user);
  if (r->status == 0) curl_easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &r->status);
  // A short count makes the client end the transfer with a write error.
  return (*r->on_body)(r->status, std::string_view(data, size * n)) ? size * n : 0;
}

// These codes become connection errors. A timeout counts only when the post has no overall limit:
// with one set, http_post reports a Timeout first.
bool is_connection_failure(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Each kind of shared data gets a mutex chosen by its number modulo 8. The share's user data is
// the client, so a transfer using the share needs that client to stay alive and at the same
// address.
struct ShareLock {
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HttpClient*>(user)->locks_[static_cast<size_t>(data) % 8].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpClient*>(user)->locks_[static_cast<size_t>(data) % 8].unlock();
  }
};

HttpClient::HttpClient() {
  init_curl_once();
  CURLSH* sh = curl_share_init();
  if (!sh) return;  // transfers then simply keep their own caches
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &ShareLock::lock);
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &ShareLock::unlock);
  curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
  // Only the DNS and connection caches are shared, so a later request can reuse an open
  // connection.
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  share_ = sh;
}

HttpClient::~HttpClient() {
  if (share_) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

// Waking the multi handle makes drive_transfer check stopped() without waiting out its poll.
void TransferStop::stop() {
  core::MutexLock lock(mutex_);
  stopped_ = true;
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

bool TransferStop::stopped() const {
  core::MutexLock lock(mutex_);
  return stopped_;
}

// Refuses when a stop has already come, or when gate_ reports that sending is over; the caller
// then sends nothing.
bool TransferStop::attach(void* multi) {
  core::MutexLock lock(mutex_);
  if (stopped_ || (gate_ && !gate_->sending())) return false;
  multi_ = multi;
  return true;
}

// Runs before the multi handle is cleaned up, so a later stop() never wakes a freed handle.
void TransferStop::detach() {
  core::MutexLock lock(mutex_);
  multi_ = nullptr;
}

std::string query_url(std::string_view base_url,
                      const std::vector<std::pair<std::string, std::string>>& params) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string url(base_url);
  url += '/';
  char sep = '?';
  for (const auto& [key, value] : params) {
    url += sep;
    sep = '&';
    url += key;
    url += '=';
    url += text::form_encode(value);
  }
  return url;
}

bool loopback_url(std::string_view url) {
  init_curl_once();
  CurlPtr<CURLU> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
    return false;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return false;
  CurlPtr<char> owner(host);
  std::string_view h(host);
  if (h == "localhost" || h == "[::1]") return true;
  // 127.0.0.0/8 written as a dotted quad: curl has normalised other IPv4 spellings by now
  if (!h.starts_with("127.")) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

ConnectorResult<long> http_post(const HttpClient& client, const HttpPost& post, TransferStop* stop,
                                const BodyChunk& body) {
  init_curl_once();
  const auto query_error = [](std::string text) {
    return std::unexpected(ConnectorError::query(std::move(text)));
  };
  // Only an absolute http(s) URL: no file or other protocol is ever read or written.
  CurlPtr<CURLU> url(curl_url());
  if (!url) return query_error("out of memory");
  if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, post.url.c_str(), 0); uc != CURLUE_OK)
    return query_error(std::string("invalid URL: ") + curl_url_strerror(uc));
  {
    char* scheme = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
      return query_error("invalid URL: no scheme");
    CurlPtr<char> owner(scheme);
    std::string_view s(scheme);
    if (s != "http" && s != "https") return query_error("invalid URL: not http or https");
  }

  // An empty "Content-Type:" header stops curl from adding its form content type.
  CurlPtr<curl_slist> headers(curl_slist_append(nullptr, "Content-Type:"));  // none is sent
  if (!headers) return query_error("out of memory");
  CurlPtr<CURL> easy(curl_easy_init());
  CURLM* multi = curl_multi_init();
  // Declared after easy, so it is destroyed first and the handle leaves the multi before easy is
  // freed. url and headers, declared earlier, outlive both.
  struct MultiGuard {
    CURLM* multi;
    CURL* easy = nullptr;
    ~MultiGuard() {
      if (!multi) return;
      if (easy) curl_multi_remove_handle(multi, easy);
      curl_multi_cleanup(multi);
    }
  } guard{multi};
  if (!easy || !multi) return query_error("out of memory");
  CURL* e = easy.get();
  Receiving received{e, &body, 0};
  char error_text[CURL_ERROR_SIZE] = {0};
  const std::string user = post.user;
  const std::string password = post.password.value_or("");
  curl_easy_setopt(e, CURLOPT_CURLU, url.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // credentials never go to another host
  curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);         // verbose output prints the credentials
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Loopback requests skip any proxy that the environment sets.
  if (loopback_url(post.url)) curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  if (client.share()) curl_easy_setopt(e, CURLOPT_SHARE, static_cast<CURLSH*>(client.share()));
  curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  curl_easy_setopt(e, CURLOPT_USERNAME, user.c_str());
  curl_easy_setopt(e, CURLOPT_PASSWORD, password.c_str());
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // curl keeps a pointer to the body rather than a copy, so post.body must stay alive until the
  // transfer has ended.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, post.body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post.body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  if (post.connect_limit.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(post.connect_limit.count()));
  if (post.limit.count() > 0)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(post.limit.count()));
  // A fresh connection that is never reused, so this request shares no connection with others.
  if (post.own_connection) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  }
  if (curl_multi_add_handle(multi, e) != CURLM_OK)
    return query_error("could not start the request");
  guard.easy = e;

  // Stopped before the transfer started: the guard removes the handle and nothing is sent.
  if (stop && !stop->attach(multi)) return std::unexpected(ConnectorError::cancelled());
  const net::TransferEnd end =
      net::drive_transfer(multi, [stop] { return stop != nullptr && stop->stopped(); });
  if (stop) stop->detach();  // nobody wakes the multi handle from now on
  if (end.stopped) return std::unexpected(ConnectorError::cancelled());
  const CURLcode result = end.result;
  if (result == CURLE_OPERATION_TIMEDOUT && post.limit.count() > 0)
    return std::unexpected(ConnectorError::timeout(static_cast<uint64_t>(post.limit.count())));
  if (result != CURLE_OK) {
    std::string text = error_text[0] ? std::string(error_text) : curl_easy_strerror(result);
    if (is_connection_failure(result))
      return std::unexpected(ConnectorError::connection(std::move(text)));
    return query_error(std::move(text));
  }
  // getinfo fills in the status even when the body was empty, where on_body never ran.
  long status = received.status;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace quorvane::connectors::clickhouse
