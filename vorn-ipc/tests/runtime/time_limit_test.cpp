// Time limits. Where the order of the steps matters, the test's own
// thread drives a runtime without workers (rt::Runtime(0)) through run and
// poll; the threaded cases are there for ThreadSanitizer.
#include "vorn_ipc/runtime/time_limit.hpp"
#include "vorn_ipc/runtime/broadcast.hpp"
#include "vorn_ipc/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <variant>

using namespace std::chrono_literals;
using namespace vorn_ipc;

namespace {

TEST(TimeLimit, KeepsAVariantResultWhole) {
  rt::Runtime runtime(0);
  auto [tx, rx] = rt::broadcast<int>(32);
  { auto gone = std::move(tx); }
  auto recv = rx.recv();
  auto r = runtime.run(rt::with_timeout(std::move(recv), 1s));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<rt::Closed>(*r));
}

TEST(TimeLimit, RethrowsAFailureAtOnce) {
  // The limit is short enough that, were the failure lost to the timer, the
  // test would soon see "timed out", and long enough that a loaded machine
  // never lets the timer win fairly.
  rt::Runtime runtime(0);
  auto failing = []() -> rt::Task<int> {
    throw std::runtime_error("broken");
    co_return 0;
  };
  auto failing_void = []() -> rt::Task<void> {
    throw std::runtime_error("broken too");
    co_return;
  };
  EXPECT_THROW(runtime.run(rt::with_timeout(failing(), 1s)), std::runtime_error);
  EXPECT_THROW(runtime.run(rt::with_timeout(failing_void(), 1s)), std::runtime_error);
}

}  // namespace
