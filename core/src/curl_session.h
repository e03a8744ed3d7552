// The broker client's two process-wide HTTP sessions over libcurl, and one transfer on them.
#pragma once

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <stop_token>

#include "korvane/error.h"

namespace korvane::detail {

// A libcurl share handle (connection cache and DNS shared between requests; no cookies) plus the
// time limits of the session. Created once, never destroyed before exit.
class CurlSession {
 public:
  // idle_seconds: a request fails when nothing moves for that long; total_seconds: 0 for no limit.
  CurlSession(long idle_seconds, long total_seconds);
  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;

  // Applies the session's settings to a fresh easy handle.
  void configure(CURL* easy) const;

  static CurlSession& data();     // call, json, item
  static CurlSession& content();  // download

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  CURLSH* share_;
  long idle_seconds_;
  long total_seconds_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// Runs `easy` to completion. A stop request on `stop` aborts it within milliseconds and yields
// CURLE_ABORTED_BY_CALLBACK.
CURLcode perform(CURL* easy, std::stop_token stop);

}  // namespace korvane::detail
