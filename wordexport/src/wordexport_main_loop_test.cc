/*
 * Drives a MainLoop in short slices until a timer has fired or posted work has run, with a five
 * second limit so that a broken loop fails instead of hanging.
 */
#include "main_loop.h"

#include <gtest/gtest.h>

#include <thread>

namespace wordexport {
namespace {

using namespace std::chrono_literals;

TEST(wordexport_main_loop, RepeatingTimerFiresEachIntervalUntilInvalidated) {
  MainLoop loop;
  int fired = 0;
  const auto timer = loop.addRepeatingTimer(20ms, [&] { ++fired; });
  const auto deadline = MainLoop::Clock::now() + 5s;
  while (fired < 3 && MainLoop::Clock::now() < deadline) {
    loop.runUntil(MainLoop::Clock::now() + 20ms);
  }
  EXPECT_GE(fired, 3) << "the timer repeats";
  loop.invalidate(timer);
  const int before = fired;
  // Three intervals long, so a timer still active would have fired.
  loop.runUntil(MainLoop::Clock::now() + 60ms);
  EXPECT_EQ(fired, before);
}

TEST(wordexport_main_loop, WorkPostedFromAnotherThreadRunsOnTheLoopThread) {
  MainLoop loop;
  std::thread::id ranOn;
  bool done = false;
  // A plain bool is enough, because the posted work runs on the thread that reads it.
  std::thread worker([&] { loop.post([&] { ranOn = std::this_thread::get_id(); done = true; }); });
  const auto deadline = MainLoop::Clock::now() + 5s;
  while (!done && MainLoop::Clock::now() < deadline) loop.runUntil(MainLoop::Clock::now() + 20ms);
  worker.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace wordexport
