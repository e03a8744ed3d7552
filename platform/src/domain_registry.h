// The per-user registry of domains: one JSON file, changed only under an exclusive lock on a
// separate lock file and replaced atomically, so concurrent processes never lose each other's
// changes and a reader without the lock sees a whole registry.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "korvane/error.h"
#include "korvane/linux_platform.h"

namespace korvane {

class DomainRegistry {
 public:
  // `folder` holds domains.json and domains.lock; it is created on the first change.
  explicit DomainRegistry(std::filesystem::path folder);

  // The registered domains in registration order; an absent registry is an empty one.
  // A registry that cannot be decoded fails with Cocoa 4864/4865.
  Result<std::vector<RegisteredDomain>> read() const;

  // Runs `change` on the current domains while holding the lock; when it succeeds, the changed
  // list is written before the lock is given up. `change` must not call back into the registry.
  Status update(const std::function<Status(std::vector<RegisteredDomain>&)>& change);

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
  std::filesystem::path lock_;
};

// Encoding of the registry file, exposed for tests.
std::string encodeRegistry(const std::vector<RegisteredDomain>& domains);
Result<std::vector<RegisteredDomain>> decodeRegistry(std::string_view text);

}  // namespace korvane
