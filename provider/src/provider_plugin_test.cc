// The plug-in as a platform loads it: dlopen, the one entry point, and an extension that works.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "korvane/provider/plugin.h"
#include "provider_test.h"

namespace korvane::provider {
namespace {

using testing::BrokerRequest;

// Loads the plug-in afresh for each test and looks up its entry point by name, so the tests reach
// it only through the C-style factory. The domain, platform and broker come from the base fixture.
class provider_plugin : public testing::ProviderTest {
 protected:
  void SetUp() override {
    library_ = ::dlopen(KORVANE_DRIVE_PROVIDER_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << ::dlerror();
    create_ = reinterpret_cast<KorvaneDriveProviderCreateExtension>(::dlsym(library_, KORVANE_DRIVE_PROVIDER_ENTRY_POINT));
    ASSERT_NE(create_, nullptr) << ::dlerror();
  }
  // Runs even when an assertion in SetUp failed, hence the null check. Extensions held by a test
  // are locals and so are destroyed before this unloads the code their destructors run.
  void TearDown() override {
    if (library_ != nullptr) ::dlclose(library_);
  }

  void* library_ = nullptr;
  KorvaneDriveProviderCreateExtension create_ = nullptr;
};

TEST_F(provider_plugin, CreatesAWorkingExtensionForEachDomain) {
  const DriveRecord record = testing::fileRecord("doc", "x");
  // The record is captured by value because the handler runs on one of the broker's server
  // threads.
  broker_.on("GET", "/item", [record](const BrokerRequest&) { return testing::json(testing::recordJSON(record)); });

  std::unique_ptr<ReplicatedExtension> extension(create_(KORVANE_DRIVE_PROVIDER_ABI_VERSION, &domain_, &platform_));
  ASSERT_NE(extension, nullptr);
  testing::Recorder<ItemPtr, std::optional<Error>> done;
  extension->itemForIdentifier(ItemIdentifier{"doc"}, done.handler());
  // The answer comes through a callback, so the test blocks here until the recorder has it or
  // gives up; an empty result fails the next assertion.
  auto call = done.wait();
  ASSERT_TRUE(call);
  ASSERT_FALSE(std::get<1>(*call)) << std::get<1>(*call)->describe();
  EXPECT_EQ(std::get<0>(*call)->filename(), record.name);
  EXPECT_EQ(std::get<0>(*call)->itemVersion(), (ItemVersion{"r1", "m1"}));

  auto enumerator = extension->enumeratorForContainer(kRootContainerItemIdentifier);
  EXPECT_TRUE(enumerator && *enumerator);
  // Dropping the object leaves nothing to wait for; the plug-in stays loaded for tasks that finish.
  extension.reset();
  // A second domain gets an object of its own.
  Domain other{"fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210", "Other"};
  std::unique_ptr<ReplicatedExtension> second(create_(KORVANE_DRIVE_PROVIDER_ABI_VERSION, &other, &platform_));
  EXPECT_NE(second, nullptr);
}

TEST_F(provider_plugin, RefusesOtherVersionsAndMissingArguments) {
  // Each call changes one argument of an otherwise valid set, so a null result can only come from
  // that argument. Both a newer version and zero are refused.
  EXPECT_EQ(create_(KORVANE_DRIVE_PROVIDER_ABI_VERSION + 1, &domain_, &platform_), nullptr);
  EXPECT_EQ(create_(0, &domain_, &platform_), nullptr);
  EXPECT_EQ(create_(KORVANE_DRIVE_PROVIDER_ABI_VERSION, nullptr, &platform_), nullptr);
  EXPECT_EQ(create_(KORVANE_DRIVE_PROVIDER_ABI_VERSION, &domain_, nullptr), nullptr);
}

}  // namespace
}  // namespace korvane::provider
