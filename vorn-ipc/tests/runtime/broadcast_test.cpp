// The broadcast channel. Where the order of the steps matters, the test's own
// thread drives a runtime without workers (rt::Runtime(0)) through run and
// poll; the threaded cases are there for ThreadSanitizer.
#include "vorn_ipc/runtime/broadcast.hpp"
#include "vorn_ipc/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <variant>

using namespace std::chrono_literals;
using namespace vorn_ipc;

namespace {

TEST(Broadcast, QueuesLagsAndCloses) {
  rt::Runtime runtime(0);
  {
    auto [tx, rx] = rt::broadcast<int>(32);
    for (int i = 0; i < 3; ++i) tx.send(i);
    auto copy = tx;
    { auto gone = std::move(tx); }
    { auto gone = std::move(copy); }
    // Queued values come out before the closure.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(std::get<int>(runtime.run(rx.recv())), i);
    EXPECT_TRUE(std::holds_alternative<rt::Closed>(runtime.run(rx.recv())));
  }
  {
    auto [tx, rx] = rt::broadcast<int>(32);
    for (int i = 0; i < 32; ++i) tx.send(i);
    EXPECT_EQ(std::get<int>(runtime.run(rx.recv())), 0);
    auto [tx2, rx2] = rt::broadcast<int>(32);
    for (int i = 0; i < 33; ++i) tx2.send(i);
    EXPECT_TRUE(std::holds_alternative<rt::Lagged>(runtime.run(rx2.recv())));
  }
  {
    auto [tx, rx] = rt::broadcast<int>(32);
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(Broadcast, WakesAWaitingReceiverFromAnotherThread) {
  rt::Runtime runtime(2);
  auto [tx, rx] = rt::broadcast<int>(32);
  auto fut = asio::co_spawn(runtime.executor(), rx.recv(), asio::use_future);
  std::thread([tx = std::move(tx)] { tx.send(42); }).join();
  EXPECT_EQ(std::get<int>(fut.get()), 42);
}

}  // namespace
