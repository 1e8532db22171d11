// The pool for blocking jobs. Where the order of the steps matters, the test's own
// thread drives a runtime without workers (rt::Runtime(0)) through run and
// poll; the threaded cases are there for ThreadSanitizer.
#include "vorn_ipc/runtime/blocking.hpp"
#include "vorn_ipc/runtime/runtime.hpp"
#include "vorn_ipc/runtime/time_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <system_error>

#include "thread_refusal.hpp"

using namespace std::chrono_literals;
using namespace vorn_ipc;

namespace {

TEST(Blocking, AJobIsAbandonedOnTimeout) {
  rt::Runtime runtime(2);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto job = rt::spawn_blocking([released] {
    released.wait();
    return 1;
  });
  auto r = runtime.run(rt::with_timeout(std::move(job), 20ms));
  EXPECT_FALSE(r.has_value());
  release.set_value();
  EXPECT_EQ(runtime.run(rt::spawn_blocking([] { return 2; })), 2);
}

TEST(Blocking, AThrowingJobFailsItsWaiterOnly) {
  rt::Runtime runtime(0);
  auto job = rt::spawn_blocking([]() -> int { throw std::runtime_error("job broke"); });
  EXPECT_THROW(runtime.run(std::move(job)), std::runtime_error);
  EXPECT_EQ(runtime.run(rt::spawn_blocking([] { return 3; })), 3);
}

// The system runs out of threads while the pool is being made: the waiter
// fails, no thread of the pool is left behind, and the next use makes it.
TEST(Blocking, APoolWhoseThreadsAreRefusedFailsItsWaiterAndIsMadeAtTheNextUse) {
  rt::Runtime runtime(0);
  bool ran = false;
  {
    thread_refusal::Refusal refusal(/*allowed=*/3);
    EXPECT_THROW(runtime.run(rt::spawn_blocking([&ran] { return ran = true; })), std::system_error);
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(runtime.run(rt::spawn_blocking([] { return 4; })), 4);
}

}  // namespace
