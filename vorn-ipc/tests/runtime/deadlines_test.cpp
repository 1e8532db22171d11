// The shared deadline queue, on an io_context that only the test's thread
// runs: run() returns once no deadline is left, and counts the handlers it
// ran, which shows how often the one timer woke.
#include "vorn_ipc/runtime/deadlines.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn_ipc/runtime/oneshot.hpp"

using namespace std::chrono_literals;
using namespace vorn_ipc;

namespace {

TEST(Deadlines, RunInTimeOrderTiesFirstComeAndNeverOnceCancelled) {
  asio::io_context ctx;
  std::vector<std::string> ran;
  const auto base = rt::Clock::now() + 5ms;
  std::vector<rt::Deadline> set;
  auto at = [&](std::chrono::milliseconds offset, std::string name) {
    set.emplace_back(ctx.get_executor(), base + offset, [&ran, name] { ran.push_back(name); });
  };
  at(3ms, "late");
  at(1ms, "early");
  at(2ms, "tie first");
  at(2ms, "tie second");
  at(2ms, "cancelled");
  set.back().cancel();
  // One set by an expiry while the queue runs.
  set.emplace_back(ctx.get_executor(), base, [&] {
    ran.push_back("first");
    set.emplace_back(ctx.get_executor(), base + 4ms, [&ran] { ran.push_back("set while running"); });
  });
  ctx.run();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "early", "tie first", "tie second", "late", "set while running"}));
}

// Waits that share one limit: however many of them end early, the timer
// wakes at most twice (for the first one, already gone, and for the one left).
TEST(Deadlines, ManyEndingEarlyCostNoWakeUps) {
  asio::io_context ctx;
  int expired = 0;
  std::vector<rt::Deadline> set;
  for (int i = 0; i < 1000; ++i) set.emplace_back(ctx.get_executor(), rt::Clock::now() + 20ms, [&] { ++expired; });
  for (int i = 0; i + 1 < 1000; ++i) set[i].cancel();
  EXPECT_LE(ctx.run(), 2u);
  EXPECT_EQ(expired, 1);
}

TEST(Deadlines, AContextThatGoesDropsThemUnrun) {
  bool ran = false;
  rt::Deadline outliving;
  {
    asio::io_context ctx;
    outliving = rt::Deadline(ctx.get_executor(), rt::Clock::now(), [&] { ran = true; });
  }
  outliving.cancel();
  EXPECT_FALSE(ran);
}

// Bounded receives share the queue: the second, set last but due first,
// re-arms the timer earlier and times out; the first is answered before, and
// the third after, that timeout. Only the one meant to time out has a short
// limit, so a loaded machine cannot turn an answer into a timeout.
TEST(Deadlines, BoundedReceivesFirstAnsweredALaterOneTimesOut) {
  asio::io_context ctx;
  auto [tx1, rx1] = rt::oneshot<int>();
  auto [tx2, rx2] = rt::oneshot<int>();
  auto [tx3, rx3] = rt::oneshot<int>();
  using Got = std::optional<std::optional<int>>;
  std::vector<std::optional<Got>> got(3);
  int done = 0;
  auto receive = [&](rt::OneshotReceiver<int>& rx, std::size_t slot, rt::Clock::duration limit, auto then) {
    asio::co_spawn(ctx, rx.recv_for(limit), [&, slot, then](std::exception_ptr e, Got r) mutable {
      EXPECT_FALSE(e);
      got[slot] = r;
      ++done;
      then();
    });
  };
  receive(rx1, 0, 10s, [] {});
  receive(rx2, 1, 20ms, [&tx3 = tx3] { tx3.send(3); });
  receive(rx3, 2, 10s, [] {});
  ctx.poll();  // all three parked
  tx1.send(1);
  while (done < 3) ctx.run_one();
  EXPECT_EQ(got[0], std::optional<Got>(Got(1)));
  EXPECT_EQ(got[1], std::optional<Got>(Got()));
  EXPECT_EQ(got[2], std::optional<Got>(Got(3)));
  tx2.send(2);  // late: nobody waits any more
}

}  // namespace
