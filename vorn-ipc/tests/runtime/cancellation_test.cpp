// The cancellation token. Where the order of the steps matters, the test's own
// thread drives a runtime without workers (rt::Runtime(0)) through run and
// poll; the threaded cases are there for ThreadSanitizer.
#include "vorn_ipc/runtime/cancellation.hpp"
#include "vorn_ipc/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

using namespace std::chrono_literals;
using namespace vorn_ipc;

namespace {

TEST(CancellationToken, WakesWaiters) {
  rt::Runtime runtime(0);
  rt::CancellationToken token;
  auto fut = asio::co_spawn(runtime.executor(), token.wait(), asio::use_future);
  runtime.context().poll();
  EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);
  auto copy = token;
  copy.cancel();
  runtime.context().poll();
  fut.get();
  EXPECT_TRUE(token.is_cancelled());
  // A wait after the cancellation completes at once.
  runtime.run(token.wait());
}

}  // namespace
