#pragma once
// The one loop that drives a libcurl transfer to its end, shared by every HTTP user (the AI
// provider, the ClickHouse client): so that a stop reaches each of them the same way.

#include <curl/curl.h>

#include <functional>

namespace quorvane::net {

struct TransferEnd {
  bool stopped = false;        // `stop_requested` answered true; the transfer was left unfinished
  bool finished = false;       // the multi handle reported the transfer done, with `result`
  CURLcode result = CURLE_OK;  // CURLE_RECV_ERROR when it ended neither finished nor stopped
};

// Drives the single easy handle added to `multi` until it is done, the multi handle fails, or
// `stop_requested()` answers true. The answer is asked before every round; another thread
// that makes it true wakes the loop with curl_multi_wakeup(multi), else it is seen within a
// second. Runs on the calling thread; `multi` is used by no other thread but for the wake-up.
TransferEnd drive_transfer(CURLM* multi, const std::function<bool()>& stop_requested);

}  // namespace quorvane::net
