// A platform whose managers can be given a different answer for single calls, on top of another
// platform (usually a MemoryPlatform) that does the real work.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "korvane/memory_platform.h"

namespace korvane::testing {

struct ManagerHooks {
  // Runs instead of the target manager's waitForStabilization.
  std::function<Status()> waitForStabilization;
  // Runs instead of the target manager's userVisibleURL.
  std::function<Result<std::optional<std::filesystem::path>>(const ItemIdentifier&)> userVisibleURL;
};

class HookedManager final : public DomainManager {
 public:
  HookedManager(std::shared_ptr<DomainManager> target, const ManagerHooks& hooks) : target_(std::move(target)), hooks_(hooks) {}
  Status signalEnumerator(const ItemIdentifier& container) override { return target_->signalEnumerator(container); }
  Status signalErrorResolved(const Error& error) override { return target_->signalErrorResolved(error); }
  Status waitForStabilization() override {
    return hooks_.waitForStabilization ? hooks_.waitForStabilization() : target_->waitForStabilization();
  }
  Result<std::optional<std::filesystem::path>> userVisibleURL(const ItemIdentifier& item) override {
    return hooks_.userVisibleURL ? hooks_.userVisibleURL(item) : target_->userVisibleURL(item);
  }
  std::shared_ptr<Enumerator> enumeratorForPendingItems() override { return target_->enumeratorForPendingItems(); }
  Result<std::filesystem::path> temporaryDirectory() override { return target_->temporaryDirectory(); }

 private:
  std::shared_ptr<DomainManager> target_;
  const ManagerHooks& hooks_;
};

class HookedPlatform final : public ForwardingPlatform {
 public:
  explicit HookedPlatform(Platform& target) : ForwardingPlatform(target) {}
  std::shared_ptr<DomainManager> managerForDomain(const Domain& domain) override {
    auto manager = target_.managerForDomain(domain);
    if (!manager) return nullptr;
    return std::make_shared<HookedManager>(std::move(manager), hooks);
  }
  Status addDomain(const Domain& domain) override { return addDomainHook ? addDomainHook(domain) : target_.addDomain(domain); }
  Result<std::vector<Domain>> domains() override { return domainsHook ? domainsHook() : target_.domains(); }

  // Set before a run; read by the managers handed out.
  ManagerHooks hooks;
  // Run instead of the target's addDomain and domains.
  std::function<Status(const Domain&)> addDomainHook;
  std::function<Result<std::vector<Domain>>()> domainsHook;
};

}  // namespace korvane::testing
