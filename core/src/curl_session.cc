#include "curl_session.h"

#include <cstdlib>

namespace korvane::detail {

namespace {

void initialiseOnce() {
  static const bool initialised = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)initialised;
}

}  // namespace

CurlSession::CurlSession(long idle_seconds, long total_seconds)
    : idle_seconds_(idle_seconds), total_seconds_(total_seconds) {
  initialiseOnce();
  share_ = curl_share_init();
  if (share_ == nullptr) std::abort();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlSession::lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlSession::unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

void CurlSession::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<CurlSession*>(self)->locks_[static_cast<std::size_t>(data)].lock();
}

void CurlSession::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<CurlSession*>(self)->locks_[static_cast<std::size_t>(data)].unlock();
}

void CurlSession::configure(CURL* easy) const {
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Redirects are answers like any other: never followed.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
  // The broker is on loopback: a proxy from the environment must never see its token.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, idle_seconds_);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, idle_seconds_);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, total_seconds_);
}

CurlSession& CurlSession::data() {
  static auto* session = new CurlSession(120, 0);
  return *session;
}

CurlSession& CurlSession::content() {
  static auto* session = new CurlSession(900, 1800);
  return *session;
}

CURLcode perform(CURL* easy, std::stop_token stop) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  curl_multi_add_handle(multi, easy);
  CURLcode result = CURLE_OK;
  {
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    int running = 1;
    for (;;) {
      if (stop.stop_requested()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        result = CURLE_OUT_OF_MEMORY;
        break;
      }
      if (running == 0) {
        int queued = 0;
        result = CURLE_GOT_NOTHING;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
          if (message->msg == CURLMSG_DONE) result = message->data.result;
        }
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  return result;
}

}  // namespace korvane::detail
