// The export time limit, really waited for: each event is answered within the per-event time-out,
// but together they take longer than the whole export may.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wordexport_blackbox.h"

namespace wordexport::testing {
namespace {

TEST(wordexport_timeout, AnExportStillRunningAfter26SecondsIsStopped) {
  XdgSandbox sandbox;
  sandbox.installWord(R"({"delay":{"setd":15}})");
  sandbox.write("src.docx", "x");
  const auto start = std::chrono::steady_clock::now();
  const ProgramResult result = sandbox.runRunner(
      {sandbox.path("src.docx"), sandbox.path("out.pdf"), sandbox.path("receipt.json")});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Zeitüberschreitung beim Word-Hintergrundexport.\n");
  // Ended by the 26 s limit, not by the 20 s per-event time-out or the stand-in's 30 s of delays.
  EXPECT_GE(elapsed, std::chrono::seconds(26));
  EXPECT_LT(elapsed, std::chrono::seconds(29));
  const auto receipt = nlohmann::json::parse(sandbox.read("receipt.json"));
  EXPECT_TRUE(ProcessGone(receipt["pid"].get<pid_t>(), receipt["launchedAt"].get<double>()));
}

}  // namespace
}  // namespace wordexport::testing
