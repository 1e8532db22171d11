// The asynchronous mutex. Where the order of the steps matters, the test's own
// thread drives a runtime without workers (rt::Runtime(0)) through run and
// poll; the threaded cases are there for ThreadSanitizer.
#include "vorn_ipc/runtime/mutex.hpp"
#include "vorn_ipc/runtime/runtime.hpp"
#include "vorn_ipc/runtime/time_limit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

using namespace std::chrono_literals;
using namespace vorn_ipc;

namespace {

// The lock goes to its waiters in the order they came.
TEST(AsyncMutex, HandsOverInArrivalOrder) {
  rt::Runtime runtime(0);
  auto mutex = std::make_shared<rt::AsyncMutex<std::vector<int>>>();
  auto held = mutex->try_lock();
  auto take = [](std::shared_ptr<rt::AsyncMutex<std::vector<int>>> mutex, int n) -> rt::Task<void> {
    auto g = co_await mutex->lock();
    g->push_back(n);
  };
  for (int i = 0; i < 3; ++i) rt::spawn_detached(runtime.executor(), take(mutex, i));
  runtime.context().poll();  // all three wait
  held->unlock();
  runtime.context().poll();
  auto g = mutex->try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, (std::vector<int>{0, 1, 2}));
}

// The lock is handed to a waiter whose runtime then goes away before the
// waiter could resume: the lock must come free again.
TEST(AsyncMutex, ALockHandedToAWaiterWhoseRuntimeStopsComesFree) {
  auto mutex = std::make_shared<rt::AsyncMutex<int>>();
  auto held = mutex->try_lock();
  bool got = false;
  {
    rt::Runtime other(0);
    auto locker = [](std::shared_ptr<rt::AsyncMutex<int>> mutex, bool* got) -> rt::Task<void> {
      auto g = co_await mutex->lock();
      *got = true;
    };
    rt::spawn_detached(other.executor(), locker(mutex, &got));
    other.context().poll();  // parks on the mutex
    held->unlock();          // hands the lock over; the wake-up waits in `other`
  }
  EXPECT_FALSE(got);
  EXPECT_TRUE(mutex->try_lock());
}

TEST(AsyncMutex, WaitIsCancelledByTimeout) {
  rt::Runtime runtime(2);
  auto mutex = std::make_shared<rt::AsyncMutex<int>>();
  auto held = mutex->try_lock();
  auto attempt = [](std::shared_ptr<rt::AsyncMutex<int>> mutex) -> rt::Task<bool> {
    auto lock = mutex->lock();
    auto r = co_await rt::with_timeout(std::move(lock), 20ms);
    co_return r.has_value();
  };
  bool got = runtime.run(attempt(mutex));
  EXPECT_FALSE(got);
  held->unlock();
  // The abandoned waiter must not have kept the lock.
  EXPECT_TRUE(mutex->try_lock());
}

TEST(AsyncMutex, SerialisesAndTryLockSkipsWhileHeld) {
  rt::Runtime runtime(4);
  auto mutex = std::make_shared<rt::AsyncMutex<int>>();
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::vector<std::future<void>> done;
  auto critical = [](std::shared_ptr<rt::AsyncMutex<int>> mutex, std::atomic<int>* inside,
                     std::atomic<int>* max_inside) -> rt::Task<void> {
    auto guard = co_await mutex->lock();
    int now = ++*inside;
    int prev = max_inside->load();
    while (now > prev && !max_inside->compare_exchange_weak(prev, now)) {
    }
    co_await rt::sleep_for(1ms);
    ++*guard;
    --*inside;
  };
  for (int i = 0; i < 50; ++i) {
    done.push_back(asio::co_spawn(asio::make_strand(runtime.executor()), critical(mutex, &inside, &max_inside),
                                  asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(max_inside.load(), 1);
  auto g = mutex->try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, 50);
  EXPECT_FALSE(mutex->try_lock());
}

}  // namespace
