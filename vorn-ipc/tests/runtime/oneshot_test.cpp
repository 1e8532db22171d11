// The one-shot channel. Where the order of the steps matters, the test's own
// thread drives a runtime without workers (rt::Runtime(0)) through run and
// poll; the threaded cases are there for ThreadSanitizer.
#include "vorn_ipc/runtime/oneshot.hpp"
#include "vorn_ipc/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

using namespace std::chrono_literals;
using namespace vorn_ipc;

namespace {

TEST(Oneshot, DeliversValueOrClosure) {
  rt::Runtime runtime(2);
  auto [tx, rx] = rt::oneshot<int>();
  std::thread sender([tx = std::move(tx)]() mutable { tx.send(7); });
  EXPECT_EQ(runtime.run(rx.recv()), std::optional<int>(7));
  sender.join();

  auto [tx2, rx2] = rt::oneshot<int>();
  { auto dropped = std::move(tx2); }
  EXPECT_EQ(runtime.run(rx2.recv()), std::nullopt);
}

// A bounded one-shot receive: the value sent before or during the wait, the
// sender's drop, and the limit running out, which a late value cannot undo.
TEST(Oneshot, ReceiveWithALimit) {
  rt::Runtime runtime(2);
  {
    auto [tx, rx] = rt::oneshot<int>();
    tx.send(7);
    auto r = runtime.run(rx.recv_for(1s));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, 7);
  }
  {
    auto [tx, rx] = rt::oneshot<int>();
    auto fut = asio::co_spawn(runtime.executor(), rx.recv_for(5s), asio::use_future);
    std::thread([tx = std::move(tx)]() mutable { tx.send(8); }).join();
    auto r = fut.get();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, 8);
  }
  {
    auto [tx, rx] = rt::oneshot<int>();
    { auto gone = std::move(tx); }
    auto r = runtime.run(rx.recv_for(1s));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  {
    auto [tx, rx] = rt::oneshot<int>();
    auto r = runtime.run(rx.recv_for(20ms));
    EXPECT_FALSE(r);
    tx.send(9);
  }
}

// A value that arrives while the receiver is still parking may resume it on
// another worker at once, which ends its frame, deadline timer and all: the
// parking must touch nothing of that frame once the sender can see it.
// Threaded, for the sanitizers: the sender runs on the other worker and sends
// as soon as the receiver starts, so it often lands inside the parking.
TEST(Oneshot, AValueSentWhileTheReceiverParksResumesItOnAnotherWorker) {
  rt::Runtime runtime(3);
  for (int i = 0; i < 2000; ++i) {
    auto [tx, rx] = rt::oneshot<int>();
    std::atomic<bool> started{false};
    auto receive = [&started](rt::OneshotReceiver<int> rx) -> rt::Task<std::optional<std::optional<int>>> {
      started.store(true, std::memory_order_release);
      started.notify_one();
      co_return co_await rx.recv_for(5s);
    };
    auto fut = asio::co_spawn(runtime.executor(), receive(std::move(rx)), asio::use_future);
    asio::post(runtime.executor(), [&started, i, tx = std::move(tx)]() mutable {
      started.wait(false, std::memory_order_acquire);
      tx.send(i);
    });
    auto r = fut.get();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, i);
  }
}

}  // namespace
