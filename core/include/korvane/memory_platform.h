// MemoryPlatform: a complete file provider system that lives in one process, for tests.
//
// Domains, managers, signals, error resolutions and pending sets are kept in memory; the app-group
// container, the domains' root folders and temporary directories are real folders below a root
// directory given at construction, because the code under test reads and writes real files.
//
// It is scriptable: fail the next call(s) of a kind with a chosen error, hold calls of a kind until
// released, and look at what was called. Thread-safe.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvane/platform.h"

namespace korvane {

class MemoryPlatform final : public Platform {
 public:
  enum class Call {
    kDomains,
    kAddDomain,
    kRemoveDomain,
    kManagerForDomain,
    kSignalEnumerator,
    kSignalErrorResolved,
    kWaitForStabilization,
    kUserVisibleURL,
    kTemporaryDirectory,
    kPendingEnumeration,
  };

  // `root` must exist; the platform creates its folders below it.
  explicit MemoryPlatform(std::filesystem::path root);
  ~MemoryPlatform() override;

  // --- Platform ---
  Result<std::vector<Domain>> domains() override;
  Status addDomain(const Domain& domain) override;
  Status removeDomain(const Domain& domain, DomainRemovalMode mode) override;
  std::shared_ptr<DomainManager> managerForDomain(const Domain& domain) override;
  std::optional<std::filesystem::path> containerForGroup(std::string_view group) const override;

  // --- scripting ---
  // The next `times` calls of `call` fail with `error` (before doing anything).
  void failNext(Call call, Error error, int times = 1);
  // Calls of `call` block from now on until release(call). Calls already blocked stay blocked.
  void hold(Call call);
  void release(Call call);
  // Blocks until at least `count` calls of `call` are being held.
  void waitUntilHeld(Call call, int count = 1);
  // Runs before each addDomain does its work (after scripted failures); lets a test register the
  // same domain "from another process" to stage a race.
  void setBeforeAdd(std::function<void(const Domain&)> hook);

  // How many times `call` was made (including failed and held ones).
  int callCount(Call call) const;
  // Registers or changes a domain directly, as a user or the platform would.
  void putDomain(const Domain& domain);
  // Makes the container lookup fail (as where the app group is missing).
  void setContainerAvailable(bool available);
  // While false, signalErrorResolved fails with File Provider -2001.
  void setExtensionReachable(bool reachable);
  // The pending set of a domain, as pages; each page is a list of item identifiers.
  void setPendingPages(const std::string& domain, std::vector<std::vector<ItemIdentifier>> pages);
  // Signals and resolved errors recorded per domain, in call order.
  std::vector<ItemIdentifier> signalledContainers(const std::string& domain) const;
  std::vector<Error> resolvedErrors(const std::string& domain) const;
  // How many pending-set enumerators of that domain were invalidated.
  int invalidatedPendingEnumerators(const std::string& domain) const;

  // The root folder of a domain (its user-visible location) and its temporary directory.
  std::filesystem::path domainRoot(const std::string& domain) const;
  std::filesystem::path temporaryDirectory(const std::string& domain) const;

 private:
  class Manager;
  class PendingEnumerator;
  struct DomainState;

  // Records the call, blocks while held, and returns the scripted failure if one is due.
  std::optional<Error> enter(Call call);
  // REQUIRES: mutex_ held.
  DomainState* findLocked(const std::string& identifier);

  const std::filesystem::path root_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DomainState> domains_;
  std::map<Call, std::vector<Error>> failures_;
  std::map<Call, bool> held_;
  std::map<Call, int> holding_;
  std::map<Call, int> calls_;
  std::function<void(const Domain&)> before_add_;
  bool container_available_ = true;
  bool extension_reachable_ = true;
};

// Forwards every call to another platform; tests derive from it to override just the call they
// want to change.
class ForwardingPlatform : public Platform {
 public:
  explicit ForwardingPlatform(Platform& target) : target_(target) {}
  Result<std::vector<Domain>> domains() override { return target_.domains(); }
  Status addDomain(const Domain& domain) override { return target_.addDomain(domain); }
  Status removeDomain(const Domain& domain, DomainRemovalMode mode) override {
    return target_.removeDomain(domain, mode);
  }
  std::shared_ptr<DomainManager> managerForDomain(const Domain& domain) override {
    return target_.managerForDomain(domain);
  }
  std::optional<std::filesystem::path> containerForGroup(std::string_view group) const override {
    return target_.containerForGroup(group);
  }

 protected:
  Platform& target_;
};

}  // namespace korvane
