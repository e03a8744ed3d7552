/*
 * Drives the Linux platform against real files in a scratch folder and checks both what its calls
 * return and what they leave on disk. The state shared between platform objects is the domain
 * registry, a JSON file below the state folder, so a test plays several processes by building
 * several platform objects over the same paths. Domains must be added before a manager can be had
 * for them, and the manager then reports signals, errors and item locations against that registry.
 * A second fixture adds a control server with a fake handler, to show when the daemon's answer
 * counts and when the registry's does.
 */
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bookmarks.h"
#include "control.h"
#include "domain_registry.h"
#include "fake_control_handler.h"
#include "korvane/file_io.h"
#include "korvane/linux_platform.h"
#include "korvane/testing/process.h"

namespace korvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The mask drops the file type bits and keeps the permission bits with setuid, setgid and sticky:
// a regular file's 0100600 comes back as 0600. If stat fails, the zeroed struct makes the result 0
// and the test is marked failed but goes on.
unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A failed listing marks the test failed and yields an empty vector, so an IsEmpty check on the
// result cannot hide the failure. Listing is also more than a read for the platform object passed
// in: it settles which domains that object may change afterwards, which the race test relies on.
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
  // Fills in the state and data folders only. Tests that need a config or runtime folder set it on
  // their own copy, so bookmarks and the daemon stay out of the other tests.
  LinuxPlatformPaths paths() const { return {scratch_.path() / "state", scratch_.path() / "data"}; }
  // Each object stands for another process of the same user.
  LinuxPlatform process() const { return LinuxPlatform(paths()); }

  // GoogleTest builds a new fixture for each test, so no registry carries over from one test to
  // the next. The folder outlives the platforms and managers that a test body holds as locals.
  testing::ScratchFolder scratch_;
};

TEST_F(platform_LinuxPlatform, RegistrationIsSeenByLaterProcesses) {
  {
    // The inner scope destroys this object before the next one is built, so what the later one
    // sees can only have come from disk.
    auto first = process();
    ASSERT_TRUE(first.addDomain({"alpha", "Alpha", false}).has_value());
    ASSERT_TRUE(first.addDomain({"beta", "Beta", true}).has_value());
  }
  auto later = process();
  auto domains = later.domains();
  ASSERT_TRUE(domains.has_value());
  // Fatal, because the checks below index both elements. They also rely on domains being listed in
  // the order they were added.
  ASSERT_EQ(domains->size(), 2u);
  EXPECT_EQ((*domains)[0].identifier, "alpha");
  EXPECT_EQ((*domains)[0].displayName, "Alpha");
  EXPECT_FALSE((*domains)[0].hidden);
  // Neither this flag nor the disconnected one was given to addDomain, so these two checks fix the
  // defaults of a new domain: enabled and connected.
  EXPECT_TRUE((*domains)[0].userEnabled);
  EXPECT_FALSE((*domains)[0].disconnected);
  EXPECT_TRUE((*domains)[1].hidden);
  // Registering a domain also creates its root folder; no other call here would have made it.
  EXPECT_TRUE(std::filesystem::is_directory(later.domainRoot("alpha")));
  EXPECT_EQ(modeOf(scratch_.path() / "state/korvane/file-provider/domains.json"), 0600u);
}

TEST_F(platform_LinuxPlatform, AddingAListedDomainStoresItsHiddenFlagAndName) {
  auto platform = process();
  ASSERT_TRUE(platform.addDomain({"alpha", "Alpha", false}).has_value());
  auto other = process();
  // This object did not add the domain itself, so it has to list it before it may store a change.
  // Without the listing, addDomain would treat the call as a new registration of a taken
  // identifier.
  auto listed = other.domains();
  ASSERT_TRUE(listed.has_value());
  Domain changed = listed->front();
  changed.hidden = true;
  changed.displayName = "Alpha 2";
  ASSERT_TRUE(other.addDomain(changed).has_value());
  auto again = process().domains();
  ASSERT_TRUE(again.has_value());
  // A size of one shows that the entry was replaced in place and not added a second time under the
  // same identifier.
  ASSERT_EQ(again->size(), 1u);
  EXPECT_TRUE(again->front().hidden);
  EXPECT_EQ(again->front().displayName, "Alpha 2");
}

TEST_F(platform_LinuxPlatform, RegistrationThatLostTheRaceFailsWith516) {
  auto loser = process();
  auto winner = process();
  // Both objects read the registry while it is still empty. That leaves the loser with an outdated
  // view once the winner has registered, which is the situation under test.
  ASSERT_THAT(identifiers(loser), IsEmpty());
  ASSERT_THAT(identifiers(winner), IsEmpty());
  ASSERT_TRUE(winner.addDomain({"alpha", "Alpha", false}).has_value());

  // The hidden flag differs from the winner's on purpose: had this call written anything, the
  // listing below would show true instead of false.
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

// Four writers add 15 domains each, under distinct names from d0-0 to d3-14, so 60 must be listed
// at the end. If two writers read the same registry and each wrote back its own version, one
// addition would vanish and the count would fall short.
TEST_F(platform_LinuxPlatform, ConcurrentChangesFromManyProcessesAreAllKept) {
  constexpr int kWriters = 4;
  constexpr int kEach = 15;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value because the loop changes it while threads run. Each
    // thread builds its own platform, so the writers cannot be kept apart by state inside one
    // object.
    writers.emplace_back([this, w] {
      auto platform = process();
      for (int i = 0; i < kEach; ++i) {
        auto added = platform.addDomain(
            {std::string("d").append(std::to_string(w)).append("-").append(std::to_string(i)), "D", false});
        EXPECT_TRUE(added.has_value());
      }
    });
  }
  for (auto& t : writers) t.join();
  auto platform = process();
  EXPECT_EQ(identifiers(platform).size(), static_cast<std::size_t>(kWriters * kEach));
}

// An identifier becomes one folder name below the CloudStorage folder, so separators and dot names
// must be refused before any folder is made. Unchecked, "../escape" would lead from
// data/korvane/CloudStorage to data/korvane/escape, the path the last check looks for.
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
  // The lookup goes by identifier alone; a display name that differs from the registered one does
  // not matter.
  EXPECT_NE(platform.managerForDomain({"alpha", "whatever name"}), nullptr);
}

TEST_F(platform_LinuxPlatform, SignalsAndErrorResolutionsAreRecordedPerDomain) {
  auto platform = process();
  ASSERT_TRUE(platform.addDomain({"alpha", "Alpha"}).has_value());
  ASSERT_TRUE(platform.addDomain({"beta", "Beta"}).has_value());
  auto manager = platform.managerForDomain({"alpha", "Alpha"});
  ASSERT_NE(manager, nullptr);
  // Signalled twice because the registry keeps a count per container, not a flag: the value read
  // back below must be 2.
  ASSERT_TRUE(manager->signalEnumerator(kWorkingSetContainerItemIdentifier).has_value());
  ASSERT_TRUE(manager->signalEnumerator(kWorkingSetContainerItemIdentifier).has_value());
  ASSERT_TRUE(platform.reportError("alpha", fp::kNotAuthenticated).has_value());
  ASSERT_TRUE(platform.reportError("alpha", fp::kCannotSynchronize).has_value());
  // Two errors are outstanding at this point. Resolving one must remove just that code and leave
  // the other in the list.
  ASSERT_TRUE(manager->signalErrorResolved(Error::fileProvider(fp::kNotAuthenticated)).has_value());

  // Read through a fresh object, so the values come from the stored registry. Alpha was added
  // first and is element 0; beta, element 1, must have picked up none of alpha's signals.
  auto registry = process().registeredDomains();
  ASSERT_TRUE(registry.has_value());
  const auto& alpha = (*registry)[0];
  EXPECT_EQ(alpha.signals.at(kWorkingSetContainerItemIdentifier.value), 2);
  EXPECT_THAT(alpha.errors, ElementsAre(fp::kCannotSynchronize));
  EXPECT_THAT((*registry)[1].signals, IsEmpty());
}

// With no daemon to ask, a location is worked out from the registry: the domain's root folder,
// with the item identifier appended as one file name.
TEST_F(platform_LinuxPlatform, UserVisibleLocations) {
  auto platform = process();
  ASSERT_TRUE(platform.addDomain({"alpha", "Alpha"}).has_value());
  auto manager = platform.managerForDomain({"alpha", "Alpha"});
  ASSERT_NE(manager, nullptr);
  const auto root = scratch_.path() / "data/korvane/CloudStorage/alpha";

  auto rootURL = manager->userVisibleURL(kRootContainerItemIdentifier);
  ASSERT_TRUE(rootURL.has_value());
  // The result holds an optional location, so the first star unwraps the result and the second the
  // location itself.
  EXPECT_EQ(**rootURL, root);
  auto item = manager->userVisibleURL(ItemIdentifier{"Report 2024.pdf"});
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(**item, root / "Report 2024.pdf");

  // None of these may be turned into a path. The working set and the trash have no folder here,
  // and the others would leave the root if appended: "../../etc/passwd" below CloudStorage/alpha
  // would resolve to data/korvane/etc/passwd.
  for (const auto& identifier : {kWorkingSetContainerItemIdentifier, kTrashContainerItemIdentifier, ItemIdentifier{".."},
                                 ItemIdentifier{"../../etc/passwd"}, ItemIdentifier{""}}) {
    SCOPED_TRACE(identifier.value);
    auto none = manager->userVisibleURL(identifier);
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(none.error().is(kFileProviderErrorDomain, fp::kNoSuchItem));
  }
}

// Keeps what an enumeration delivers so that a test can look at it afterwards. Counts and items
// add up over calls, so tests use a new observer for each enumeration. Success and failure are
// kept apart: finishing sets the flag and the next page, while an error fills only the error
// field.
class CountingObserver final : public EnumerationObserver {
 public:
  void didEnumerateItems(std::vector<ItemPtr> page) override {
    count += static_cast<int>(page.size());
    items.insert(items.end(), page.begin(), page.end());
  }
  // An empty next page means that the enumeration has reached its end; otherwise the value is what
  // to pass to the next enumerateItems call.
  void finishEnumeratingUpToPage(std::optional<Page> next) override {
    finished = true;
    nextPage = std::move(next);
  }
  void finishEnumeratingWithError(Error e) override { error = std::move(e); }
  int count = 0;
  std::vector<ItemPtr> items;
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
  // The observer is read straight after this call with no waiting, so the enumerator has to call
  // back before it returns.
  manager->enumeratorForPendingItems()->enumerateItems(observer, kInitialPageSortedByName);
  EXPECT_TRUE(observer->finished);
  EXPECT_EQ(observer->count, 0);
  EXPECT_FALSE(observer->nextPage.has_value());
  EXPECT_TRUE(manager->waitForStabilization().has_value());
  auto temporary = manager->temporaryDirectory();
  ASSERT_TRUE(temporary.has_value());
  // The temporary folder must be open to its owner only.
  EXPECT_EQ(modeOf(*temporary), 0700u);
}

TEST_F(platform_LinuxPlatform, RemovalEndsTheDomainAndItsManager) {
  auto platform = process();
  ASSERT_TRUE(platform.addDomain({"alpha", "Alpha"}).has_value());
  ASSERT_TRUE(platform.addDomain({"beta", "Beta"}).has_value());
  // Fetched before the removal and held past it, to see how a manager behaves once its domain is
  // gone.
  auto manager = platform.managerForDomain({"alpha", "Alpha"});
  ASSERT_NE(manager, nullptr);
  // One file in each root, so that the two removal modes can be told apart: alpha's folder must go
  // with its content, while beta's must survive although beta is no longer registered.
  ASSERT_TRUE(writeFileAtomically(platform.domainRoot("alpha") / "local.txt", "data").has_value());
  ASSERT_TRUE(writeFileAtomically(platform.domainRoot("beta") / "kept.txt", "data").has_value());

  ASSERT_TRUE(platform.removeDomain({"alpha", "Alpha"}, DomainRemovalMode::kRemoveAll).has_value());
  ASSERT_TRUE(platform.removeDomain({"beta", "Beta"}, DomainRemovalMode::kPreserveDirtyUserData).has_value());
  EXPECT_THAT(identifiers(platform), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(platform.domainRoot("alpha")));
  EXPECT_TRUE(std::filesystem::exists(platform.domainRoot("beta") / "kept.txt"));
  EXPECT_EQ(platform.managerForDomain({"alpha", "Alpha"}), nullptr);

  // The shared pointer keeps the object alive, but each call still depends on the registry, where
  // alpha is no longer listed.
  auto signal = manager->signalEnumerator(kWorkingSetContainerItemIdentifier);
  ASSERT_FALSE(signal.has_value());
  EXPECT_TRUE(signal.error().is(kFileProviderErrorDomain, fp::kNoSuchItem));
  auto observer = std::make_shared<CountingObserver>();
  // This call returns no result of its own, so the missing domain has to be reported through the
  // observer's error callback.
  manager->enumeratorForPendingItems()->enumerateItems(observer, kInitialPageSortedByName);
  ASSERT_TRUE(observer->error.has_value());
  EXPECT_TRUE(observer->error->is(kFileProviderErrorDomain, fp::kNoSuchItem));

  // Removing twice is an error, not a silent success.
  auto again = platform.removeDomain({"alpha", "Alpha"}, DomainRemovalMode::kRemoveAll);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(kFileProviderErrorDomain, fp::kNoSuchItem));
}

// The root folder of a removed domain is deleted only once nothing is mounted on it any more, so
// the removal never deletes through the mount into the account's files. A bind mount stands in
// for the daemon's mount; "unmounting" happens once the registry no longer lists the domain, as
// the daemon does.
TEST_F(platform_LinuxPlatform, RemovalNeverDeletesThroughAMountedRootFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind-mounting a root folder needs root";
  auto platform = process();
  ASSERT_TRUE(platform.addDomain({"alpha", "Alpha"}).has_value());
  const auto root = platform.domainRoot("alpha");
  const auto drive = scratch_.path() / "drive";
  std::filesystem::create_directories(drive);
  ASSERT_TRUE(writeFileAtomically(drive / "on-the-broker.txt", "remote").has_value());
  // The mount needs the root folder that addDomain created. From here on, a file deleted below the
  // root would be deleted from the drive folder too.
  if (::mount(drive.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
  }
  // Removal has to unlist the domain first and then wait for the unmount; in the opposite order it
  // would wait for a thread that is itself waiting for an empty registry. If a fatal check ends
  // the test early, the jthread destructor requests a stop and joins, so the mount is detached
  // before the scratch folder is removed.
  std::jthread daemon([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto listed = process().registeredDomains();
      // A failed read does not count as an empty registry; the loop just tries again after the
      // pause.
      if (listed && listed->empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::umount2(root.c_str(), MNT_DETACH);
  });

  ASSERT_TRUE(platform.removeDomain({"alpha", "Alpha"}, DomainRemovalMode::kRemoveAll).has_value());
  // After the join the mount is certainly detached, so the checks below look at the real root path
  // and not at the mounted drive.
  daemon.join();
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_TRUE(std::filesystem::exists(drive / "on-the-broker.txt"));
}

TEST_F(platform_LinuxPlatform, AVisibleDomainHasExactlyOneSidebarBookmark) {
  auto withConfig = paths();
  withConfig.configHome = scratch_.path() / "config";
  LinuxPlatform platform(withConfig);
  const auto file = bookmarks::fileIn(*withConfig.configHome);
  // Entries of other programs, one with a label and one without. They must come through every
  // change byte for byte and stay ahead of the domains' lines. The closing newline lets the
  // expected text be built by plain appending.
  const std::string others = "file:///home/ann/Music\nsmb://nas/share NAS\n";
  std::filesystem::create_directories(file.parent_path());
  // An unusual mode is chosen so that the check further down can tell whether rewriting the file
  // keeps its permissions or resets them.
  ASSERT_TRUE(writeFileAtomically(file, others, 0640).has_value());
  // Builds the expected line for a domain: the URI of its root folder, a space, the name and a
  // newline.
  const auto line = [&](std::string_view identifier, std::string_view name) {
    return bookmarks::folderURI(platform.domainRoot(identifier)) + " " + std::string(name) + "\n";
  };

  ASSERT_TRUE(platform.addDomain({"alpha", "Alpha"}).has_value());
  ASSERT_TRUE(platform.addDomain({"beta", "Beta", true}).has_value());
  // Beta was added hidden, so only alpha has a line.
  EXPECT_EQ(readWholeFile(file).value(), others + line("alpha", "Alpha"));
  // Storing an unchanged flag, or a changed name, leaves the file alone.
  ASSERT_TRUE(platform.addDomain({"alpha", "Alpha renamed"}).has_value());
  EXPECT_EQ(readWholeFile(file).value(), others + line("alpha", "Alpha"));

  ASSERT_TRUE(platform.addDomain({"alpha", "Alpha", true}).has_value());
  EXPECT_EQ(readWholeFile(file).value(), others);
  ASSERT_TRUE(platform.addDomain({"beta", "Beta", false}).has_value());
  ASSERT_TRUE(platform.addDomain({"alpha", "Alpha", false}).has_value());
  // Showing a domain again appends its line at the end. Beta was shown first, so it now stands
  // before alpha, the reverse of the order of registration.
  EXPECT_EQ(readWholeFile(file).value(), others + line("beta", "Beta") + line("alpha", "Alpha"));
  EXPECT_EQ(modeOf(file), 0640u);

  ASSERT_TRUE(platform.removeDomain({"beta", "Beta"}, DomainRemovalMode::kRemoveAll).has_value());
  EXPECT_EQ(readWholeFile(file).value(), others + line("alpha", "Alpha"));
}

// A daemon serving the domains: a control server in this process stands in for it.
class platform_LinuxPlatformWithDaemon : public platform_LinuxPlatform {
 protected:
  // The server must be listening on the socket below the runtime folder before the platform is
  // used, since the platform finds the daemon by that path. A fatal failure here keeps the test
  // body from running, so tests can use the manager without a null check.
  void SetUp() override {
    paths_ = paths();
    paths_.runtimeDir = scratch_.path() / "runtime";
    auto server = control::ControlServer::start(control::socketPath(paths_), daemon_);
    ASSERT_TRUE(server.has_value()) << server.error().describe();
    server_ = std::move(*server);
    platform_ = std::make_unique<LinuxPlatform>(paths_);
    ASSERT_TRUE(platform_->addDomain({"alpha", "Alpha"}).has_value());
    manager_ = platform_->managerForDomain({"alpha", "Alpha"});
    ASSERT_NE(manager_, nullptr);
  }

  // Reads the registry anew at each call, so a test can compare states before and after a step.
  // The fixture registers a single domain, so the first entry is alpha; a failed or empty listing
  // gives a default entry instead.
  RegisteredDomain registered() const {
    auto domains = platform_->registeredDomains();
    EXPECT_TRUE(domains.has_value());
    return domains && !domains->empty() ? domains->front() : RegisteredDomain{};
  }

  LinuxPlatformPaths paths_;
  // Declared ahead of the server that is started with it. Members are destroyed in reverse order,
  // so the server goes first and its handler is still there until then.
  control::FakeHandler daemon_;
  std::unique_ptr<control::ControlServer> server_;
  std::unique_ptr<LinuxPlatform> platform_;
  std::shared_ptr<DomainManager> manager_;
};

TEST_F(platform_LinuxPlatformWithDaemon, SignalsAndResolutionsAreRecordedAndToldToTheDaemon) {
  ASSERT_TRUE(platform_->reportError("alpha", fp::kNotAuthenticated).has_value());
  ASSERT_TRUE(manager_->signalEnumerator(kWorkingSetContainerItemIdentifier).has_value());
  ASSERT_TRUE(manager_->signalErrorResolved(Error::fileProvider(fp::kNotAuthenticated)).has_value());
  // Exactly these two calls in this order: neither the registration in SetUp nor reportError adds
  // an entry to the handler's list.
  EXPECT_THAT(daemon_.calls(), ElementsAre("signalEnumerator alpha NSFileProviderWorkingSetContainerItemIdentifier",
                                           "signalErrorResolved alpha NSFileProviderErrorDomain / -1000"));
  EXPECT_EQ(registered().signals.at(kWorkingSetContainerItemIdentifier.value), 1);
  EXPECT_THAT(registered().errors, IsEmpty());

  // A domain the daemon does not serve yet takes the signal from the registry later.
  daemon_.failure_ = Error::fileProvider(fp::kNoSuchItem);
  // The daemon's "no such item" is taken as success here because the registry has already counted
  // the signal; the count rises from 1 to 2.
  EXPECT_TRUE(manager_->signalEnumerator(kWorkingSetContainerItemIdentifier).has_value());
  EXPECT_EQ(registered().signals.at(kWorkingSetContainerItemIdentifier.value), 2);

  // Whatever else the daemon answers reaches the caller, -2001 included (the caller retries it).
  for (const auto& error : {Error::fileProvider(fp::kProviderNotFound), Error::cocoa(cocoa::kFileWriteUnknown)}) {
    SCOPED_TRACE(error.describe());
    daemon_.failure_ = error;
    auto resolved = manager_->signalErrorResolved(Error::fileProvider(fp::kServerUnreachable));
    ASSERT_FALSE(resolved.has_value());
    EXPECT_TRUE(resolved.error().is(error.domain(), error.code()));
  }
  // A domain switched off is not served; its resolution is the registry's alone.
  daemon_.failure_ = Error::fileProvider(fp::kProviderNotFound);
  // The same answer that was an error for an enabled domain is now expected to be ignored, because
  // a disabled domain has no daemon behind it. The domain is enabled again below so that the last
  // check tests the ordinary case.
  ASSERT_TRUE(platform_->setUserEnabled("alpha", false).has_value());
  EXPECT_TRUE(manager_->signalErrorResolved(Error::fileProvider(fp::kServerUnreachable)).has_value());
  ASSERT_TRUE(platform_->setUserEnabled("alpha", true).has_value());

  daemon_.failure_ = Error::cocoa(cocoa::kFileWriteUnknown);
  auto signal = manager_->signalEnumerator(kWorkingSetContainerItemIdentifier);
  // A real failure of the daemon is passed on for signals as well, not just for resolutions.
  ASSERT_FALSE(signal.has_value());
  EXPECT_TRUE(signal.error().is(kCocoaErrorDomain, cocoa::kFileWriteUnknown));
}

TEST_F(platform_LinuxPlatformWithDaemon, StabilisationAndLocationsComeFromTheDaemon) {
  ASSERT_TRUE(manager_->waitForStabilization().has_value());
  EXPECT_EQ(daemon_.calls().back(), "waitForStabilization alpha 30000");
  daemon_.failures_.emplace("waitForStabilization", Error::cocoa(cocoa::kUserCancelled));
  auto settled = manager_->waitForStabilization();
  ASSERT_FALSE(settled.has_value());
  EXPECT_TRUE(settled.error().is(kCocoaErrorDomain, cocoa::kUserCancelled));
  // Nothing is in flight for a domain the daemon does not serve.
  daemon_.failures_.insert_or_assign("waitForStabilization", Error::fileProvider(fp::kNoSuchItem));
  EXPECT_TRUE(manager_->waitForStabilization().has_value());

  const auto root = platform_->domainRoot("alpha");
  // The path has nothing in common with the identifier "item-7". Had the location been worked out
  // from the registry, it would be the root followed by item-7, so a match proves that the daemon
  // was asked.
  daemon_.location_ = root / "Reports" / "Q1.pdf";
  auto located = manager_->userVisibleURL(ItemIdentifier{"item-7"});
  ASSERT_TRUE(located.has_value());
  EXPECT_EQ(*located, root / "Reports" / "Q1.pdf");

  // Taken up by the daemon between its "not served" and the status question: asked again.
  daemon_.notYetServedLocations_ = 1;
  located = manager_->userVisibleURL(ItemIdentifier{"item-7"});
  ASSERT_TRUE(located.has_value()) << located.error().describe();
  EXPECT_EQ(*located, root / "Reports" / "Q1.pdf");

  // An item the serving daemon does not know has no location...
  daemon_.failures_.emplace("userVisibleURL", Error::fileProvider(fp::kNoSuchItem));
  // The location request and the status question together decide the outcome: "no such item" is
  // final only while the daemon reports the domain as served.
  located = manager_->userVisibleURL(ItemIdentifier{"item-7"});
  ASSERT_FALSE(located.has_value());
  EXPECT_TRUE(located.error().is(kFileProviderErrorDomain, fp::kNoSuchItem));
  // ...while for a domain it does not serve, the location is the registry's, as without a daemon.
  daemon_.failures_.emplace("domainStatus", Error::fileProvider(fp::kNoSuchItem));
  located = manager_->userVisibleURL(kRootContainerItemIdentifier);
  ASSERT_TRUE(located.has_value());
  EXPECT_EQ(*located, root);
}

TEST_F(platform_LinuxPlatformWithDaemon, PendingSetIsReadPageByPageFromTheDaemon) {
  // The index goes into the identifier, the file name and the size, so an item that is lost,
  // repeated or out of order shows up in the checks on the last one.
  for (int i = 0; i < 150; ++i) {
    daemon_.pending_.push_back(control::PendingItem{"id-" + std::to_string(i), "folder-1", std::to_string(i) + ".txt",
                                                    "public.plain-text", i, {"c", "m"}, capability::kAllowsReading});
  }
  auto enumerator = manager_->enumeratorForPendingItems();
  auto first = std::make_shared<CountingObserver>();
  enumerator->enumerateItems(first, kInitialPageSortedByName);
  ASSERT_TRUE(first->finished);
  EXPECT_EQ(first->count, 100);
  // The next page is the offset of the first item not yet delivered, written as text: 100 of 150
  // items are done, so the following page starts at item 100.
  ASSERT_EQ(first->nextPage, "100");
  auto second = std::make_shared<CountingObserver>();
  enumerator->enumerateItems(second, *first->nextPage);
  ASSERT_TRUE(second->finished);
  // The remaining 150 - 100 = 50 items fit in one page, so no further page is offered.
  EXPECT_EQ(second->count, 50);
  EXPECT_FALSE(second->nextPage.has_value());
  // The last item must be number 149, with each field carried over from the daemon's entry.
  const auto& item = *second->items.back();
  EXPECT_EQ(item.itemIdentifier().value, "id-149");
  EXPECT_EQ(item.parentItemIdentifier(), ItemIdentifier{"folder-1"});
  EXPECT_EQ(item.filename(), "149.txt");
  EXPECT_EQ(item.contentType(), "public.plain-text");
  EXPECT_EQ(item.documentSize(), 149);
  EXPECT_EQ(item.itemVersion(), (ItemVersion{"c", "m"}));

  auto bad = std::make_shared<CountingObserver>();
  // Text that is not an offset is answered as an expired page, which tells the caller to start
  // over from the initial page.
  enumerator->enumerateItems(bad, "not a page");
  ASSERT_TRUE(bad->error.has_value());
  EXPECT_TRUE(bad->error->is(kFileProviderErrorDomain, fp::kPageExpired));

  // A domain the daemon does not serve has nothing pending, so the enumeration finishes empty
  // instead of failing. A different error, set below, must reach the observer.
  daemon_.failures_.emplace("pendingItems", Error::fileProvider(fp::kNoSuchItem));
  auto unserved = std::make_shared<CountingObserver>();
  enumerator->enumerateItems(unserved, kInitialPageSortedByName);
  ASSERT_TRUE(unserved->finished);
  EXPECT_EQ(unserved->count, 0);
  daemon_.failures_.insert_or_assign("pendingItems", Error::cocoa(cocoa::kFileReadUnknown));
  auto failed = std::make_shared<CountingObserver>();
  enumerator->enumerateItems(failed, kInitialPageSortedByName);
  ASSERT_TRUE(failed->error.has_value());
  EXPECT_TRUE(failed->error->is(kCocoaErrorDomain, cocoa::kFileReadUnknown));
}

TEST_F(platform_LinuxPlatform, UserAndSystemSwitchesAreStored) {
  auto platform = process();
  ASSERT_TRUE(platform.addDomain({"alpha", "Alpha"}).has_value());
  ASSERT_TRUE(platform.setUserEnabled("alpha", false).has_value());
  ASSERT_TRUE(platform.setDisconnected("alpha", true).has_value());
  // Listed by another object, so both switches must have been written to the registry. They are
  // independent: one is off and the other on for the same domain.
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
  // The group name is used as a folder name, so one that would lead out of the group-containers
  // folder is refused, as with domain identifiers.
  EXPECT_FALSE(platform.containerForGroup("../elsewhere").has_value());
  EXPECT_FALSE(platform.containerForGroup("").has_value());
}

TEST_F(platform_LinuxPlatform, ContainerThatOthersCouldReachIsRefusedOrTightened) {
  const auto container = scratch_.path() / "data/korvane/group-containers/group.de.korvane.drive";
  const auto elsewhere = scratch_.path() / "elsewhere";
  // Each case puts something else at the container's path. A folder of the user's own with too
  // wide a mode is expected to be tightened and used; something other than a real folder is
  // refused.
  const struct {
    const char* name;
    std::function<void()> prepare;
    bool usable;
  } cases[] = {
      {"own folder open to everyone", [&] { std::filesystem::create_directory(container); ::chmod(container.c_str(), 0777); }, true},
      {"own folder open to the group", [&] { std::filesystem::create_directory(container); ::chmod(container.c_str(), 0750); }, true},
      {"symbolic link to a private folder",
       [&] {
         // The link's target is private and owned by the same user, so a refusal can only be due
         // to the link itself.
         std::filesystem::create_directory(elsewhere);
         ::chmod(elsewhere.c_str(), 0700);
         std::filesystem::create_directory_symlink(elsewhere, container);
       },
       false},
      {"a file", [&] { ASSERT_TRUE(writeFileAtomically(container, "x")); }, false},
  };
  auto platform = process();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(container.parent_path());
    // Clears what the previous case left. Removing a symbolic link does not touch its target, so
    // the target folder is removed separately; otherwise an old one could influence a later case.
    std::filesystem::remove_all(container);
    std::filesystem::remove_all(elsewhere);
    c.prepare();
    auto found = platform.containerForGroup("group.de.korvane.drive");
    EXPECT_EQ(found.has_value(), c.usable);
    // The mode is checked only where a container was granted. For the link, stat would follow it
    // and report on the target folder.
    if (c.usable) {
      EXPECT_EQ(modeOf(container), 0700u);
    }
  }
}

TEST_F(platform_LinuxPlatform, ContainerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  const auto container = scratch_.path() / "data/korvane/group-containers/group.de.korvane.drive";
  std::filesystem::create_directories(container);
  ::chmod(container.c_str(), 0700);
  // The folder already has the right mode, so ownership is the only reason left to refuse it.
  // Giving a folder away needs root, hence the skip above.
  ASSERT_EQ(::chown(container.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(process().containerForGroup("group.de.korvane.drive").has_value());
  EXPECT_EQ(modeOf(container), 0700u);
}

TEST_F(platform_LinuxPlatform, DamagedRegistryIsReportedNotOverwritten) {
  auto platform = process();
  std::filesystem::create_directories(scratch_.path() / "state/korvane/file-provider");
  const auto file = scratch_.path() / "state/korvane/file-provider/domains.json";
  // This is well-formed JSON whose identifier is a number instead of a string, so the failure must
  // come from checking the content and not from parsing alone.
  ASSERT_TRUE(writeFileAtomically(file, "{\"domains\": [{\"identifier\": 3}]}").has_value());
  auto listed = platform.domains();
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().domain(), kCocoaErrorDomain);
  EXPECT_FALSE(platform.addDomain({"alpha", "Alpha"}).has_value());
  // Adding a domain has to read the registry first and give up when that fails. Starting from an
  // empty list instead would wipe out the entries in the damaged file.
  EXPECT_EQ(readWholeFile(file).value(), "{\"domains\": [{\"identifier\": 3}]}");
}

TEST(platform_LinuxPlatformPaths, FollowTheXDGVariablesThenHome) {
  struct Case {
    const char* state;
    const char* data;
    const char* config;
    const char* runtime;
    const char* home;
    const char* wantState;
    const char* wantData;
    const char* wantConfig;
    const char* wantRuntime;  // nullptr: none
  };
  // An XDG variable counts only if it holds an absolute path. Unset, relative and empty values
  // alike fall back to a folder below HOME, so "relative/state" gives /home/u/.local/state. Each
  // variable is judged alone: the third case keeps /x/data although its neighbours are relative.
  // The runtime folder has no fallback and stays unset.
  const Case cases[] = {
      {"/x/state", "/x/data", "/x/config", "/run/user/7", "/home/u", "/x/state", "/x/data", "/x/config", "/run/user/7"},
      {nullptr, nullptr, nullptr, nullptr, "/home/u", "/home/u/.local/state", "/home/u/.local/share", "/home/u/.config",
       nullptr},
      {"relative/state", "/x/data", "relative/config", "relative/run", "/home/u", "/home/u/.local/state", "/x/data",
       "/home/u/.config", nullptr},
      {"", "", "", "", "/home/u", "/home/u/.local/state", "/home/u/.local/share", "/home/u/.config", nullptr},
  };
  // A null value removes the variable, which is a different case from setting it to an empty
  // string.
  auto set = [](const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  const char* names[] = {"XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "HOME"};
  std::vector<std::optional<std::string>> keep;
  // The values are copied because the pointer from getenv may no longer be valid once the variable
  // is changed. An empty optional records that a variable was not set at all.
  for (const char* name : names) {
    const char* value = std::getenv(name);
    keep.push_back(value ? std::optional<std::string>(value) : std::nullopt);
  }
  for (const auto& c : cases) {
    set("XDG_STATE_HOME", c.state);
    set("XDG_DATA_HOME", c.data);
    set("XDG_CONFIG_HOME", c.config);
    set("XDG_RUNTIME_DIR", c.runtime);
    set("HOME", c.home);
    auto paths = LinuxPlatformPaths::fromEnvironment();
    ASSERT_TRUE(paths.has_value());
    EXPECT_EQ(paths->stateHome, c.wantState);
    EXPECT_EQ(paths->dataHome, c.wantData);
    EXPECT_EQ(paths->configHome, std::filesystem::path(c.wantConfig));
    EXPECT_EQ(paths->runtimeDir, c.wantRuntime ? std::optional<std::filesystem::path>(c.wantRuntime) : std::nullopt);
  }
  // Restores the environment for the tests that run later in this process. Names and saved values
  // share an index, and a variable that was unset before is unset again.
  for (std::size_t i = 0; i < keep.size(); ++i) set(names[i], keep[i] ? keep[i]->c_str() : nullptr);
}

TEST(platform_LinuxPlatformPaths, WithoutAHomeEveryOperationFails) {
  // Stands for an environment in which no folders could be determined. Each call must report
  // failure in its own way: an error where it returns a result, and a null pointer for the
  // manager.
  LinuxPlatform platform(std::nullopt);
  EXPECT_FALSE(platform.domains().has_value());
  EXPECT_FALSE(platform.addDomain({"alpha", "Alpha"}).has_value());
  EXPECT_EQ(platform.managerForDomain({"alpha", "Alpha"}), nullptr);
  EXPECT_FALSE(platform.containerForGroup("group.de.korvane.drive").has_value());
}

}  // namespace
}  // namespace korvane
