// The broker client's two process-wide HTTP sessions over libcurl, and one transfer on them.
#pragma once

#include <curl/curl.h>

#include <array>
#include <mutex>
#include <stop_token>
#include <vector>

#include "korvane/error.h"

namespace korvane::detail {

class CurlSession;

// A transfer's libcurl handles, lent by a session and given back (reset) when the lease ends, so
// that requests in a row do not build and tear down handles each time. The easy handle comes
// configured with the session's settings and nothing else. Move-only.
class CurlLease {
 public:
  CurlLease() = default;
  CurlLease(CurlLease&& other) noexcept;
  CurlLease& operator=(CurlLease&& other) noexcept;
  ~CurlLease();

  explicit operator bool() const { return easy_ != nullptr; }
  CURL* easy() const { return easy_; }
  CURLM* multi() const { return multi_; }

 private:
  friend class CurlSession;
  CurlLease(CurlSession* session, CURL* easy, CURLM* multi) : session_(session), easy_(easy), multi_(multi) {}
  void giveBack();

  CurlSession* session_ = nullptr;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
};

// A libcurl share handle (connection cache and DNS shared between requests; no cookies), the time
// limits of the session and a pool of idle transfer handles. Created once, never destroyed before
// exit. Thread-safe.
class CurlSession {
 public:
  // idle_seconds: a request fails when nothing moves for that long; total_seconds: 0 for no limit.
  CurlSession(long idle_seconds, long total_seconds);
  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;

  // Handles for one transfer; an empty lease when libcurl cannot make them.
  CurlLease lease();

  static CurlSession& data();     // call, json, item
  static CurlSession& content();  // download

 private:
  friend class CurlLease;
  struct Idle {
    CURL* easy;
    CURLM* multi;
  };

  // Applies the session's settings to a fresh or reset easy handle.
  void configure(CURL* easy) const;
  void giveBack(CURL* easy, CURLM* multi);

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  CURLSH* share_;
  long idle_seconds_;
  long total_seconds_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex idle_mutex_;
  std::vector<Idle> idle_;  // guarded by idle_mutex_
};

// Runs the lease's easy handle to completion on its multi handle. A stop request on `stop` aborts
// it within milliseconds and yields CURLE_ABORTED_BY_CALLBACK.
CURLcode perform(const CurlLease& lease, std::stop_token stop);

}  // namespace korvane::detail
