// The real watchdog: a run that is still waiting after 45 seconds ends with 124 and writes nothing.
// This test really waits that long.
#include <gtest/gtest.h>

#include "korvane/testing/process.h"

namespace korvane {
namespace {

TEST(host_WatchdogCli, RunBlockedReadingStandardInputEndsWith124) {
  testing::ScratchFolder scratch;
  const auto environment = testing::isolatedEnvironment(scratch.path());
  // Standard input stays open and empty, so configure waits for it forever.
  const auto started = std::chrono::steady_clock::now();
  auto run = testing::runProcess({KORVANE_DRIVE_HOST, "configure", "-"}, {environment, "", false});
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(run.status, 124);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_GE(waited, std::chrono::seconds(45));
  EXPECT_LT(waited, std::chrono::seconds(60));
}

}  // namespace
}  // namespace korvane
