/*
 * Checks the text and JSON that the status view makes out of plain status values. The tests build
 * these values themselves and pass the current time in as an argument, so rates and times left
 * come out the same on every run, with no daemon or tool involved. The first tests fix the small
 * pieces: byte counts, durations, bars and transfer lines. The later ones expect those pieces
 * inside whole frames, where event times also depend on the time zone that the fixture sets.
 */
#include "status_view.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>

#include <gtest/gtest.h>

namespace korvane::statusview {
namespace {

using control::DomainStatus;
using control::Event;
using control::Transfer;

// Start and event times are in nanoseconds, so this factor turns seconds into them.
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMiB = std::int64_t{1} << 20;
// 64 bits wide, as products such as 5 * kGiB do not fit into 32 bits.
constexpr std::int64_t kGiB = std::int64_t{1} << 30;
// 2027-01-02 10:00:00 UTC.
constexpr std::int64_t kNow = std::int64_t{1'798'884'000} * kSecond;

class platform_StatusView : public ::testing::Test {
 protected:
  // tzset makes the C library take over the changed TZ, which not every time function does by
  // itself. Both calls act on the whole process and are not undone.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// Uses a suite name of its own, because GoogleTest does not allow TEST and TEST_F under one name.
// Nothing here prints a clock time, so the fixture's time zone is not needed.
TEST(platform_StatusViewUnits, BytesDurationsAndBars) {
  // Negative counts show as 0, and whole bytes have no decimal. kMiB - 1 is 1023.999 KiB, which
  // would round to "1024.0 KiB", so the unit has to step up to "1.0 MiB". The largest value must
  // not overflow on the way.
  const std::pair<std::int64_t, const char*> bytes[] = {
      {-5, "0 B"},          {0, "0 B"},           {1023, "1023 B"},           {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},    {kMiB - 1, "1.0 MiB"}, {kGiB * 6 / 5, "1.2 GiB"}, {5 * kGiB, "5.0 GiB"},
      {std::numeric_limits<std::int64_t>::max(), "8.0 EiB"}};
  for (const auto& [count, text] : bytes) EXPECT_EQ(humanBytes(count), text) << count;

  // At most two units are shown, so seconds are dropped from one hour on: 7500 s is 2 h and 300 s,
  // thus "2 h 5 min".
  const std::pair<std::int64_t, const char*> durations[] = {
      {-3, "0 s"}, {59, "59 s"}, {60, "1 min 0 s"}, {3599, "59 min 59 s"}, {3600, "1 h 0 min"}, {7500, "2 h 5 min"}};
  for (const auto& [seconds, text] : durations) EXPECT_EQ(humanDuration(seconds), text) << seconds;

  struct Bar {
    std::int64_t done, total;
    int width;
    const char* text;
  };
  // Too much done fills the bar and a negative amount leaves it empty. 1 of 3 at width 4 is 1.33
  // cells and draws one.
  const Bar bars[] = {{0, 10, 10, "[----------]"}, {5, 10, 10, "[#####-----]"}, {10, 10, 10, "[##########]"},
                      {15, 10, 10, "[##########]"}, {-1, 10, 4, "[----]"},        {1, 3, 4, "[#---]"},
                      {kGiB, 4 * kGiB, 20, "[#####---------------]"}};
  for (const auto& bar : bars) EXPECT_EQ(progressBar(bar.done, bar.total, bar.width), bar.text) << bar.done;
}

TEST(platform_StatusViewUnits, TransferLinesWithRateTimeLeftAndUnknownTotals) {
  struct Case {
    Transfer transfer;
    const char* line;
    std::optional<std::int64_t> left;
  };
  // The first case has 10 MiB in 10 s, so 1 MiB/s, and the remaining 30 MiB take 30 s. In the
  // second, 12288 bytes in 10 s are 1228 B/s, shown as 1.2 KiB/s. The last start lies so far back
  // that its distance to kNow does not fit into a signed 64-bit number. Its rate shows as 0 B/s,
  // yet a time left is still given.
  const Case cases[] = {
      {{"a/b.iso", false, 10 * kMiB, 40 * kMiB, kNow - 10 * kSecond},
       "↓ a/b.iso  [#####---------------] 25%  10.0 MiB of 40.0 MiB  1.0 MiB/s  30 s left", 30},
      // Unknown total: the bytes so far and the rate, no bar and no time left.
      {{"c.txt", true, 12288, 0, kNow - 10 * kSecond}, "↑ c.txt  12.0 KiB so far  1.2 KiB/s", std::nullopt},
      // Just begun: no rate yet, so no time left either.
      {{"d", true, 0, 100, kNow}, "↑ d  [--------------------] 0%  0 B of 100 B", std::nullopt},
      // A start in the future (another clock) gives no rate rather than a negative one.
      {{"e", false, 50, 100, kNow + kSecond}, "↓ e  [##########----------] 50%  50 B of 100 B", std::nullopt},
      {{"f", false, 100, 100, kNow - kSecond}, "↓ f  [####################] 100%  100 B of 100 B  100 B/s", 0},
      // A rate so slow that the time left would be centuries is capped at a year.
      {{"g", false, 1, kGiB, std::numeric_limits<std::int64_t>::min()},
       "↓ g  [--------------------] 0%  1 B of 1.0 GiB  0 B/s  8760 h 0 min left", 365 * 24 * 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transfer.path);
    EXPECT_EQ(transferLine(c.transfer, kNow), c.line);
    // Checked apart from the line because the line does not tell the whole story: the finished
    // transfer has 0 seconds left, but its text leaves the time out.
    EXPECT_EQ(secondsLeft(c.transfer, kNow), c.left);
  }
}

TEST_F(platform_StatusView, AFrameShowsEveryPartOfEachDomain) {
  DomainStatus busy;
  busy.mounted = true;
  busy.pending = 3;
  busy.cachedBytes = kGiB * 6 / 5;
  busy.cacheLimit = kGiB;
  busy.pinnedBytes = 2 * kGiB;
  // The empty path is the domain's root and is shown as "(root folder)".
  busy.pinned = {"", "Berichte"};
  // 1 MiB in 2 s gives 512 KiB/s, and the 3 MiB still to come take 6 s. The second has no known
  // total, so it gets no bar.
  busy.transfers = {Transfer{"Berichte/Q1.pdf", false, kMiB, 4 * kMiB, kNow - 2 * kSecond},
                    Transfer{"neu.txt", true, 2048, 0, kNow - 2 * kSecond}};
  busy.conflicts = {Event{kNow - 60 * kSecond, "Konflikt: Q1 (Kopie).txt"}};
  busy.errors = {Event{kNow - 3600 * kSecond, "Senden fehlgeschlagen"}};
  DomainStatus offline;
  // This code is shown as "offline", while the other code below is shown as an error with its
  // number.
  offline.errorCode = -1004;
  offline.cachedBytes = 10;
  DomainStatus failing;
  failing.errorCode = -1000;
  // The expected text names only the error, so an error takes precedence over pending changes.
  failing.pending = 1;
  DomainStatus one;
  one.pending = 1;
  DomainStatus full;
  full.pending = 2;
  full.diskFull = true;
  DomainStatus fullSaved;
  fullSaved.diskFull = true;

  // One domain for each state, in the order they must appear in. A default status counts as saved,
  // and nullopt as not served, which leaves just the heading line.
  const std::vector<DomainView> domains = {{"acme", "Acme", busy},        {"off", "Off", offline},
                                           {"auth", "Auth", failing},     {"one", "One", one},
                                           {"full", "Full", full},        {"kept", "Kept", fullSaved},
                                           {"idle", "Idle", DomainStatus{}}, {"gone", "Gone", std::nullopt}};
  // Compares the whole text, so order, indentation and left-out parts count too. A cache limit of
  // 0 reads as "no limit".
  EXPECT_EQ(renderText(domains, kNow),
            "Acme (acme): pending: 3 changes not yet sent\n"
            "  kept on this device: 1.2 GiB of 1.0 GiB\n"
            "  pinned files exceed the cache limit (2.0 GiB pinned)\n"
            "  pinned (2.0 GiB):\n"
            "    (root folder)\n"
            "    Berichte\n"
            "  transfers:\n"
            "    ↓ Berichte/Q1.pdf  [#####---------------] 25%  1.0 MiB of 4.0 MiB  512.0 KiB/s  6 s left\n"
            "    ↑ neu.txt  2.0 KiB so far  1.0 KiB/s\n"
            "  last conflicts:\n"
            "    2027-01-02 09:59:00  Konflikt: Q1 (Kopie).txt\n"
            "  last errors:\n"
            "    2027-01-02 09:00:00  Senden fehlgeschlagen\n"
            "Off (off): offline\n"
            "  kept on this device: 10 B, no limit\n"
            "Auth (auth): error -1000\n"
            "  kept on this device: 0 B, no limit\n"
            "One (one): pending: 1 change not yet sent\n"
            "  kept on this device: 0 B, no limit\n"
            "Full (full): pending: 2 changes not yet sent; the disk of this device is full, they wait until it has "
            "room\n"
            "  kept on this device: 0 B, no limit\n"
            "Kept (kept): saved; the disk of this device is full\n"
            "  kept on this device: 0 B, no limit\n"
            "Idle (idle): saved\n"
            "  kept on this device: 0 B, no limit\n"
            "Gone (gone): not served\n");
  EXPECT_EQ(renderText({}, kNow), "no domain is registered\n");
}

TEST_F(platform_StatusView, PinnedBytesUpToTheLimitOrWithoutOneAreNoExcess) {
  struct Case {
    std::int64_t limit, pinned;
    bool exceeds;
  };
  // Only more than the limit is an excess: equal is allowed, one byte more is not, and a limit of
  // 0 means there is none.
  for (const auto& c : {Case{kGiB, kGiB, false}, Case{kGiB, kGiB + 1, true}, Case{0, kGiB, false}}) {
    DomainStatus status;
    status.cacheLimit = c.limit;
    status.pinnedBytes = c.pinned;
    const auto text = renderText({{"d", "D", status}}, kNow);
    EXPECT_EQ(text.find("exceed") != std::string::npos, c.exceeds) << text;
  }
}

TEST_F(platform_StatusView, JsonCarriesTheNumbersAndDerivedRates) {
  DomainStatus status;
  status.mounted = true;
  status.errorCode = -1004;
  // Different numbers for the three sizes, so that mixed-up fields would be noticed.
  status.cachedBytes = 5;
  status.cacheLimit = 6;
  status.pinnedBytes = 7;
  status.pinned = {"a"};
  status.transfers = {Transfer{"a/x", true, 10 * kMiB, 40 * kMiB, kNow - 10 * kSecond},
                      Transfer{"a/y", false, 0, 0, kNow}};
  status.conflicts = {Event{1, "c"}};
  const auto json = renderJson({{"d", "D", status}, {"n", "N", std::nullopt}}, kNow);
  const auto& d = json.at("domains").at(0);
  EXPECT_EQ(d.at("state"), "offline");
  EXPECT_EQ(d.at("errorCode"), -1004);
  EXPECT_EQ(d.at("cachedBytes"), 5);
  EXPECT_EQ(d.at("cacheLimit"), 6);
  EXPECT_EQ(d.at("pinnedBytes"), 7);
  EXPECT_EQ(d.at("pinned"), nlohmann::json::array({"a"}));
  // JSON carries the plain number of bytes per second: 10 MiB in 10 s is exactly kMiB.
  EXPECT_EQ(d.at("transfers").at(0).at("bytesPerSecond"), kMiB);
  EXPECT_EQ(d.at("transfers").at(0).at("secondsLeft"), 30);
  EXPECT_EQ(d.at("transfers").at(0).at("upload"), true);
  // This transfer starts at kNow, so there is no rate yet. The keys are present with null, as at()
  // would throw if they were missing.
  EXPECT_EQ(d.at("transfers").at(1).at("bytesPerSecond"), nullptr);
  EXPECT_EQ(d.at("transfers").at(1).at("secondsLeft"), nullptr);
  // The time stays in raw nanoseconds and is not formatted as in the text view.
  EXPECT_EQ(d.at("conflicts"), nlohmann::json::parse(R"([{"timeNs":1,"text":"c"}])"));
  EXPECT_EQ(d.at("errors"), nlohmann::json::array());
  // The whole object is compared: a domain that is not served has no number fields at all, not
  // even as null.
  EXPECT_EQ(json.at("domains").at(1), nlohmann::json::parse(R"({"identifier":"n","displayName":"N","state":"not served"})"));
}

}  // namespace
}  // namespace korvane::statusview
