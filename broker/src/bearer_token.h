// The bearer token a broker expects. Only its SHA-256 is kept, and presented tokens are
// compared in constant time.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace korvane::broker {

class BearerToken {
 public:
  void set(std::string_view token);
  // True when `authorization` is "Bearer " followed by the token.
  bool admits(std::string_view authorization) const;

 private:
  mutable std::mutex mutex_;
  std::string digest_;
};

}  // namespace korvane::broker
