// The one-shot channel. Where the order of the steps matters, the test's own
// thread drives a runtime without workers (rt::Runtime(0)) through run and
// poll; the threaded cases are there for ThreadSanitizer.
#include "vorn_ipc/runtime/oneshot.hpp"
#include "vorn_ipc/runtime/runtime.hpp"

#include <gtest/gtest.h>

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

}  // namespace
