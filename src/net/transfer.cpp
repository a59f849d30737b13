/*
 * Loops perform, drain finished messages, then poll up to one second. The stop callback is asked
 * before each round, and the loop returns at once when it answers true.
 */
#include "net/transfer.h"

namespace quorvane::net {

TransferEnd drive_transfer(CURLM* multi, const std::function<bool()>& stop_requested) {
  TransferEnd end;
  while (true) {
    if (stop_requested()) {
      end.stopped = true;
      return end;
    }
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        end.result = m->data.result;
        end.finished = true;
      }
    }
    if (end.finished || running == 0) break;
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
  }
  // Reached when perform or poll fails, or when no handles remain without a DONE message having
  // been read.
  if (!end.finished) end.result = CURLE_RECV_ERROR;
  return end;
}

}  // namespace quorvane::net
