#pragma once
// libcurl's handles as owning pointers, and its one-time global set-up, for every part that
// speaks HTTP through it (the AI provider, the ClickHouse client).

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace quorvane::net {

// curl_global_init is not thread-safe: the first HTTP user of any thread runs it, once.
inline void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
  void operator()(CURLU* p) const { curl_url_cleanup(p); }
  void operator()(curl_slist* p) const { curl_slist_free_all(p); }
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlFree>;

}  // namespace quorvane::net
