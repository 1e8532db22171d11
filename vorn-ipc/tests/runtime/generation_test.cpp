// The generation watch. Where the order of the steps matters, the test's own
// thread drives a runtime without workers (rt::Runtime(0)) through run and
// poll; the threaded cases are there for ThreadSanitizer.
#include "vorn_ipc/runtime/generation.hpp"
#include "vorn_ipc/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

using namespace std::chrono_literals;
using namespace vorn_ipc;

namespace {

TEST(GenerationWatch, WakesAndEnds) {
  rt::Runtime runtime(0);
  auto sender = std::make_unique<rt::GenerationSender>(0);
  auto rx = sender->subscribe();
  auto fut = asio::co_spawn(runtime.executor(), rx.changed(), asio::use_future);
  runtime.context().poll();
  EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);
  sender->publish(5);
  runtime.context().poll();
  EXPECT_TRUE(fut.get());
  EXPECT_EQ(rx.latest(), 5u);
  auto rx2 = sender->subscribe();
  auto fut2 = asio::co_spawn(runtime.executor(), rx2.changed(), asio::use_future);
  runtime.context().poll();
  sender.reset();
  runtime.context().poll();
  EXPECT_FALSE(fut2.get());
}

}  // namespace
