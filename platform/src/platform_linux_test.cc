#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain_registry.h"
#include "korvane/file_io.h"
#include "korvane/linux_platform.h"
#include "korvane/testing/process.h"

namespace korvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::vector<std::string> identifiers(Platform& platform) {
  auto domains = platform.domains();
  EXPECT_TRUE(domains.has_value());
  std::vector<std::string> out;
  if (domains) {
    for (const auto& d : *domains) out.push_back(d.identifier);
  }
  return out;
}

class platform_LinuxPlatform : public ::testing::Test {
 protected:
  LinuxPlatformPaths paths() const { return {scratch_.path() / "state", scratch_.path() / "data"}; }
  // Each object stands for another process of the same user.
  LinuxPlatform process() const { return LinuxPlatform(paths()); }

  testing::ScratchFolder scratch_;
};

TEST_F(platform_LinuxPlatform, RegistrationIsSeenByLaterProcesses) {
  {
    auto first = process();
    ASSERT_TRUE(first.addDomain({"alpha", "Alpha", false}).has_value());
    ASSERT_TRUE(first.addDomain({"beta", "Beta", true}).has_value());
  }
  auto later = process();
  auto domains = later.domains();
  ASSERT_TRUE(domains.has_value());
  ASSERT_EQ(domains->size(), 2u);
  EXPECT_EQ((*domains)[0].identifier, "alpha");
  EXPECT_EQ((*domains)[0].displayName, "Alpha");
  EXPECT_FALSE((*domains)[0].hidden);
  EXPECT_TRUE((*domains)[0].userEnabled);
  EXPECT_FALSE((*domains)[0].disconnected);
  EXPECT_TRUE((*domains)[1].hidden);
  EXPECT_TRUE(std::filesystem::is_directory(later.domainRoot("alpha")));
  EXPECT_EQ(modeOf(scratch_.path() / "state/korvane/file-provider/domains.json"), 0600u);
}

TEST_F(platform_LinuxPlatform, AddingAListedDomainStoresItsHiddenFlagAndName) {
  auto platform = process();
  ASSERT_TRUE(platform.addDomain({"alpha", "Alpha", false}).has_value());
  auto other = process();
  auto listed = other.domains();
  ASSERT_TRUE(listed.has_value());
  Domain changed = listed->front();
  changed.hidden = true;
  changed.displayName = "Alpha 2";
  ASSERT_TRUE(other.addDomain(changed).has_value());
  auto again = process().domains();
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), 1u);
  EXPECT_TRUE(again->front().hidden);
  EXPECT_EQ(again->front().displayName, "Alpha 2");
}

TEST_F(platform_LinuxPlatform, RegistrationThatLostTheRaceFailsWith516) {
  auto loser = process();
  auto winner = process();
  ASSERT_THAT(identifiers(loser), IsEmpty());
  ASSERT_THAT(identifiers(winner), IsEmpty());
  ASSERT_TRUE(winner.addDomain({"alpha", "Alpha", false}).has_value());

  auto lost = loser.addDomain({"alpha", "Alpha", true});
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(lost.error().is(kCocoaErrorDomain, cocoa::kFileWriteFileExists));
  // The loser's attempt changed nothing.
  auto listed = loser.domains();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE(listed->front().hidden);
  // Having listed it, the loser may now change it.
  EXPECT_TRUE(loser.addDomain({"alpha", "Alpha", true}).has_value());
}

TEST_F(platform_LinuxPlatform, ConcurrentChangesFromManyProcessesAreAllKept) {
  constexpr int kWriters = 4;
  constexpr int kEach = 15;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([this, w] {
      auto platform = process();
      for (int i = 0; i < kEach; ++i) {
        auto added = platform.addDomain({"d" + std::to_string(w) + "-" + std::to_string(i), "D", false});
        EXPECT_TRUE(added.has_value());
      }
    });
  }
  for (auto& t : writers) t.join();
  auto platform = process();
  EXPECT_EQ(identifiers(platform).size(), static_cast<std::size_t>(kWriters * kEach));
}

TEST_F(platform_LinuxPlatform, IdentifiersThatAreNotAFolderNameAreRefused) {
  auto platform = process();
  for (const char* bad : {"", ".", "..", "../escape", "a/b"}) {
    SCOPED_TRACE(bad);
    auto added = platform.addDomain({bad, "Bad", false});
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().domain(), kCocoaErrorDomain);
  }
  EXPECT_THAT(identifiers(platform), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "data/korvane/escape"));
}

TEST_F(platform_LinuxPlatform, ManagerExistsOnlyForRegisteredDomains) {
  auto platform = process();
  EXPECT_EQ(platform.managerForDomain({"alpha", "Alpha"}), nullptr);
  ASSERT_TRUE(platform.addDomain({"alpha", "Alpha"}).has_value());
  EXPECT_NE(platform.managerForDomain({"alpha", "whatever name"}), nullptr);
}

TEST_F(platform_LinuxPlatform, SignalsAndErrorResolutionsAreRecordedPerDomain) {
  auto platform = process();
  ASSERT_TRUE(platform.addDomain({"alpha", "Alpha"}).has_value());
  ASSERT_TRUE(platform.addDomain({"beta", "Beta"}).has_value());
  auto manager = platform.managerForDomain({"alpha", "Alpha"});
  ASSERT_NE(manager, nullptr);
  ASSERT_TRUE(manager->signalEnumerator(kWorkingSetContainerItemIdentifier).has_value());
  ASSERT_TRUE(manager->signalEnumerator(kWorkingSetContainerItemIdentifier).has_value());
  ASSERT_TRUE(platform.reportError("alpha", fp::kNotAuthenticated).has_value());
  ASSERT_TRUE(platform.reportError("alpha", fp::kCannotSynchronize).has_value());
  ASSERT_TRUE(manager->signalErrorResolved(Error::fileProvider(fp::kNotAuthenticated)).has_value());

  auto registry = process().registeredDomains();
  ASSERT_TRUE(registry.has_value());
  const auto& alpha = (*registry)[0];
  EXPECT_EQ(alpha.signals.at(kWorkingSetContainerItemIdentifier.value), 2);
  EXPECT_THAT(alpha.errors, ElementsAre(fp::kCannotSynchronize));
  EXPECT_THAT((*registry)[1].signals, IsEmpty());
}

TEST_F(platform_LinuxPlatform, UserVisibleLocations) {
  auto platform = process();
  ASSERT_TRUE(platform.addDomain({"alpha", "Alpha"}).has_value());
  auto manager = platform.managerForDomain({"alpha", "Alpha"});
  ASSERT_NE(manager, nullptr);
  const auto root = scratch_.path() / "data/korvane/CloudStorage/alpha";

  auto rootURL = manager->userVisibleURL(kRootContainerItemIdentifier);
  ASSERT_TRUE(rootURL.has_value());
  EXPECT_EQ(**rootURL, root);
  auto item = manager->userVisibleURL(ItemIdentifier{"Report 2024.pdf"});
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(**item, root / "Report 2024.pdf");

  for (const auto& identifier : {kWorkingSetContainerItemIdentifier, kTrashContainerItemIdentifier, ItemIdentifier{".."},
                                 ItemIdentifier{"../../etc/passwd"}, ItemIdentifier{""}}) {
    SCOPED_TRACE(identifier.value);
    auto none = manager->userVisibleURL(identifier);
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(none.error().is(kFileProviderErrorDomain, fp::kNoSuchItem));
  }
}

class CountingObserver final : public EnumerationObserver {
 public:
  void didEnumerateItems(std::vector<ItemPtr> items) override { count += static_cast<int>(items.size()); }
  void finishEnumeratingUpToPage(std::optional<Page> next) override {
    finished = true;
    nextPage = std::move(next);
  }
  void finishEnumeratingWithError(Error e) override { error = std::move(e); }
  int count = 0;
  bool finished = false;
  std::optional<Page> nextPage;
  std::optional<Error> error;
};

TEST_F(platform_LinuxPlatform, PendingSetIsEmptyAndStabilisationReturns) {
  auto platform = process();
  ASSERT_TRUE(platform.addDomain({"alpha", "Alpha"}).has_value());
  auto manager = platform.managerForDomain({"alpha", "Alpha"});
  ASSERT_NE(manager, nullptr);
  auto observer = std::make_shared<CountingObserver>();
  manager->enumeratorForPendingItems()->enumerateItems(observer, kInitialPageSortedByName);
  EXPECT_TRUE(observer->finished);
  EXPECT_EQ(observer->count, 0);
  EXPECT_FALSE(observer->nextPage.has_value());
  EXPECT_TRUE(manager->waitForStabilization().has_value());
  auto temporary = manager->temporaryDirectory();
  ASSERT_TRUE(temporary.has_value());
  EXPECT_EQ(modeOf(*temporary), 0700u);
}

TEST_F(platform_LinuxPlatform, RemovalEndsTheDomainAndItsManager) {
  auto platform = process();
  ASSERT_TRUE(platform.addDomain({"alpha", "Alpha"}).has_value());
  ASSERT_TRUE(platform.addDomain({"beta", "Beta"}).has_value());
  auto manager = platform.managerForDomain({"alpha", "Alpha"});
  ASSERT_NE(manager, nullptr);
  ASSERT_TRUE(writeFileAtomically(platform.domainRoot("alpha") / "local.txt", "data").has_value());
  ASSERT_TRUE(writeFileAtomically(platform.domainRoot("beta") / "kept.txt", "data").has_value());

  ASSERT_TRUE(platform.removeDomain({"alpha", "Alpha"}, DomainRemovalMode::kRemoveAll).has_value());
  ASSERT_TRUE(platform.removeDomain({"beta", "Beta"}, DomainRemovalMode::kPreserveDirtyUserData).has_value());
  EXPECT_THAT(identifiers(platform), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(platform.domainRoot("alpha")));
  EXPECT_TRUE(std::filesystem::exists(platform.domainRoot("beta") / "kept.txt"));
  EXPECT_EQ(platform.managerForDomain({"alpha", "Alpha"}), nullptr);

  auto signal = manager->signalEnumerator(kWorkingSetContainerItemIdentifier);
  ASSERT_FALSE(signal.has_value());
  EXPECT_TRUE(signal.error().is(kFileProviderErrorDomain, fp::kNoSuchItem));
  auto observer = std::make_shared<CountingObserver>();
  manager->enumeratorForPendingItems()->enumerateItems(observer, kInitialPageSortedByName);
  ASSERT_TRUE(observer->error.has_value());
  EXPECT_TRUE(observer->error->is(kFileProviderErrorDomain, fp::kNoSuchItem));

  auto again = platform.removeDomain({"alpha", "Alpha"}, DomainRemovalMode::kRemoveAll);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(kFileProviderErrorDomain, fp::kNoSuchItem));
}

TEST_F(platform_LinuxPlatform, UserAndSystemSwitchesAreStored) {
  auto platform = process();
  ASSERT_TRUE(platform.addDomain({"alpha", "Alpha"}).has_value());
  ASSERT_TRUE(platform.setUserEnabled("alpha", false).has_value());
  ASSERT_TRUE(platform.setDisconnected("alpha", true).has_value());
  auto listed = process().domains();
  ASSERT_TRUE(listed.has_value());
  EXPECT_FALSE(listed->front().userEnabled);
  EXPECT_TRUE(listed->front().disconnected);
  auto missing = platform.setUserEnabled("nobody", true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(kFileProviderErrorDomain, fp::kNoSuchItem));
}

TEST_F(platform_LinuxPlatform, ContainerIsAPrivateFolderNamedByTheGroup) {
  auto platform = process();
  auto container = platform.containerForGroup("group.de.korvane.drive");
  ASSERT_TRUE(container.has_value());
  EXPECT_EQ(*container, scratch_.path() / "data/korvane/group-containers/group.de.korvane.drive");
  EXPECT_EQ(modeOf(*container), 0700u);
  EXPECT_FALSE(platform.containerForGroup("../elsewhere").has_value());
  EXPECT_FALSE(platform.containerForGroup("").has_value());
}

TEST_F(platform_LinuxPlatform, DamagedRegistryIsReportedNotOverwritten) {
  auto platform = process();
  std::filesystem::create_directories(scratch_.path() / "state/korvane/file-provider");
  const auto file = scratch_.path() / "state/korvane/file-provider/domains.json";
  ASSERT_TRUE(writeFileAtomically(file, "{\"domains\": [{\"identifier\": 3}]}").has_value());
  auto listed = platform.domains();
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().domain(), kCocoaErrorDomain);
  EXPECT_FALSE(platform.addDomain({"alpha", "Alpha"}).has_value());
  EXPECT_EQ(readWholeFile(file).value(), "{\"domains\": [{\"identifier\": 3}]}");
}

TEST(platform_LinuxPlatformPaths, FollowTheXDGVariablesThenHome) {
  struct Case {
    const char* state;
    const char* data;
    const char* home;
    const char* wantState;
    const char* wantData;
  };
  const Case cases[] = {
      {"/x/state", "/x/data", "/home/u", "/x/state", "/x/data"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/state", "/home/u/.local/share"},
      {"relative/state", "/x/data", "/home/u", "/home/u/.local/state", "/x/data"},
      {"", "", "/home/u", "/home/u/.local/state", "/home/u/.local/share"},
  };
  auto set = [](const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  const char* saved[] = {std::getenv("XDG_STATE_HOME"), std::getenv("XDG_DATA_HOME"), std::getenv("HOME")};
  const std::optional<std::string> keep[] = {saved[0] ? std::optional<std::string>(saved[0]) : std::nullopt,
                                             saved[1] ? std::optional<std::string>(saved[1]) : std::nullopt,
                                             saved[2] ? std::optional<std::string>(saved[2]) : std::nullopt};
  for (const auto& c : cases) {
    set("XDG_STATE_HOME", c.state);
    set("XDG_DATA_HOME", c.data);
    set("HOME", c.home);
    auto paths = LinuxPlatformPaths::fromEnvironment();
    ASSERT_TRUE(paths.has_value());
    EXPECT_EQ(paths->stateHome, c.wantState);
    EXPECT_EQ(paths->dataHome, c.wantData);
  }
  set("XDG_STATE_HOME", keep[0] ? keep[0]->c_str() : nullptr);
  set("XDG_DATA_HOME", keep[1] ? keep[1]->c_str() : nullptr);
  set("HOME", keep[2] ? keep[2]->c_str() : nullptr);
}

TEST(platform_LinuxPlatformPaths, WithoutAHomeEveryOperationFails) {
  LinuxPlatform platform(std::nullopt);
  EXPECT_FALSE(platform.domains().has_value());
  EXPECT_FALSE(platform.addDomain({"alpha", "Alpha"}).has_value());
  EXPECT_EQ(platform.managerForDomain({"alpha", "Alpha"}), nullptr);
  EXPECT_FALSE(platform.containerForGroup("group.de.korvane.drive").has_value());
}

}  // namespace
}  // namespace korvane
