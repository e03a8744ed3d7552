#include "curl_session.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

namespace korvane::detail {

namespace {

// Idle handles kept per session: enough for the transfers that usually run at once.
constexpr std::size_t kMaximumIdle = 8;

// The broker is on loopback and answers most requests within this time of their start. Until then
// a transfer watches its connection without sleeping, so that an answer is taken as it arrives
// rather than after a wake-up of the thread (tens of microseconds where idle processors sleep
// deeply, as on a virtual machine); after it, every wait sleeps. The price is at most this much
// processor time per request.
constexpr auto kSpin = std::chrono::microseconds(150);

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

// The data kind is used as an index, so each kind has its own mutex and a thread in the DNS cache
// does not hold up one in the connection cache.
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
  // The idle limit also bounds connecting. With the limit of 1 byte per second below, a data()
  // request fails after 120 seconds of near silence.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, idle_seconds_);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, idle_seconds_);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, total_seconds_);
}

CurlSession& CurlSession::data() {
  // The session is allocated and not deleted, so threads still running at exit do not find it
  // destroyed.
  static auto* session = new CurlSession(120, 0);
  return *session;
}

CurlSession& CurlSession::content() {
  static auto* session = new CurlSession(900, 1800);
  return *session;
}

CurlLease CurlSession::lease() {
  {
    std::lock_guard lock(idle_mutex_);
    if (!idle_.empty()) {
      const Idle handles = idle_.back();
      idle_.pop_back();
      return CurlLease(this, handles.easy, handles.multi);
    }
  }
  CURL* easy = curl_easy_init();
  CURLM* multi = easy != nullptr ? curl_multi_init() : nullptr;
  if (multi == nullptr) {
    curl_easy_cleanup(easy);
    return {};
  }
  configure(easy);
  return CurlLease(this, easy, multi);
}

void CurlSession::giveBack(CURL* easy, CURLM* multi) {
  // Nothing of a request survives in the handle: its options, callbacks and user pointers are
  // dropped here, and only the session's settings are put back.
  curl_easy_reset(easy);
  // Runs before the pair is visible to others, so a pair taken from the pool is already
  // configured.
  configure(easy);
  {
    std::lock_guard lock(idle_mutex_);
    if (idle_.size() < kMaximumIdle) {
      idle_.push_back(Idle{easy, multi});
      return;
    }
  }
  curl_multi_cleanup(multi);
  curl_easy_cleanup(easy);
}

CurlLease::CurlLease(CurlLease&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      easy_(std::exchange(other.easy_, nullptr)),
      multi_(std::exchange(other.multi_, nullptr)) {}

CurlLease& CurlLease::operator=(CurlLease&& other) noexcept {
  if (this != &other) {
    // The pair held until now goes back first; overwriting it would lose it to the pool.
    giveBack();
    session_ = std::exchange(other.session_, nullptr);
    easy_ = std::exchange(other.easy_, nullptr);
    multi_ = std::exchange(other.multi_, nullptr);
  }
  return *this;
}

CurlLease::~CurlLease() { giveBack(); }

void CurlLease::giveBack() {
  if (easy_ != nullptr) session_->giveBack(easy_, multi_);
  session_ = nullptr;
  easy_ = nullptr;
  multi_ = nullptr;
}

CURLcode perform(const CurlLease& lease, std::stop_token stop) {
  CURL* easy = lease.easy();
  CURLM* multi = lease.multi();
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  {
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    int running = 1;
    const auto spin_until = std::chrono::steady_clock::now() + kSpin;
    bool spinning = true;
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
      if (spinning) {
        int ready = 0;
        while (ready == 0 && !stop.stop_requested() && std::chrono::steady_clock::now() < spin_until) {
          curl_multi_poll(multi, nullptr, 0, 0, &ready);
          if (ready == 0) std::this_thread::yield();  // to any thread that wants this processor
        }
        spinning = ready > 0;  // once the time is up, every wait sleeps
        if (ready > 0 || stop.stop_requested()) continue;
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(multi, easy);
  return result;
}

}  // namespace korvane::detail
