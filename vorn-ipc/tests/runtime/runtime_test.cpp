#include "vorn_ipc/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

using namespace std::chrono_literals;
using namespace vorn_ipc;

namespace {

// Runs the task with the test's thread driving the runtime too, so that a
// runtime without workers (rt::Runtime(0)) runs its steps in a fixed order.
template <class T>
T run(rt::Runtime& runtime, rt::Task<T> t) {
  return runtime.run(std::move(t));
}

TEST(Runtime, MutexSerialisesAndTryLockSkipsWhileHeld) {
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

TEST(Runtime, MutexWaitIsCancelledByTimeout) {
  rt::Runtime runtime(2);
  auto mutex = std::make_shared<rt::AsyncMutex<int>>();
  auto held = mutex->try_lock();
  auto attempt = [](std::shared_ptr<rt::AsyncMutex<int>> mutex) -> rt::Task<bool> {
    auto lock = mutex->lock();
    auto r = co_await rt::with_timeout(std::move(lock), 20ms);
    co_return r.has_value();
  };
  bool got = run(runtime, attempt(mutex));
  EXPECT_FALSE(got);
  held->unlock();
  // The abandoned waiter must not have kept the lock.
  EXPECT_TRUE(mutex->try_lock());
}

TEST(Runtime, OneshotDeliversValueOrClosure) {
  rt::Runtime runtime(2);
  auto [tx, rx] = rt::oneshot<int>();
  std::thread sender([tx = std::move(tx)]() mutable { tx.send(7); });
  EXPECT_EQ(run(runtime, rx.recv()), std::optional<int>(7));
  sender.join();

  auto [tx2, rx2] = rt::oneshot<int>();
  { auto dropped = std::move(tx2); }
  EXPECT_EQ(run(runtime, rx2.recv()), std::nullopt);
}

TEST(Runtime, BroadcastQueuesLagsAndCloses) {
  rt::Runtime runtime(0);
  {
    auto [tx, rx] = rt::broadcast<int>(32);
    for (int i = 0; i < 3; ++i) tx.send(i);
    auto copy = tx;
    { auto gone = std::move(tx); }
    { auto gone = std::move(copy); }
    // Queued values come out before the closure.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(std::get<int>(run(runtime, rx.recv())), i);
    EXPECT_TRUE(std::holds_alternative<rt::Closed>(run(runtime, rx.recv())));
  }
  {
    auto [tx, rx] = rt::broadcast<int>(32);
    for (int i = 0; i < 32; ++i) tx.send(i);
    EXPECT_EQ(std::get<int>(run(runtime, rx.recv())), 0);
    auto [tx2, rx2] = rt::broadcast<int>(32);
    for (int i = 0; i < 33; ++i) tx2.send(i);
    EXPECT_TRUE(std::holds_alternative<rt::Lagged>(run(runtime, rx2.recv())));
  }
  {
    auto [tx, rx] = rt::broadcast<int>(32);
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(Runtime, BroadcastWakesAWaitingReceiverFromAnotherThread) {
  rt::Runtime runtime(2);
  auto [tx, rx] = rt::broadcast<int>(32);
  auto fut = asio::co_spawn(runtime.executor(), rx.recv(), asio::use_future);
  std::thread([tx = std::move(tx)] { tx.send(42); }).join();
  EXPECT_EQ(std::get<int>(fut.get()), 42);
}

TEST(Runtime, TimeLimitKeepsAVariantResultWhole) {
  rt::Runtime runtime(0);
  auto [tx, rx] = rt::broadcast<int>(32);
  { auto gone = std::move(tx); }
  auto recv = rx.recv();
  auto r = run(runtime, rt::with_timeout(std::move(recv), 1s));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<rt::Closed>(*r));
}

// A bounded one-shot receive: the value sent before or during the wait, the
// sender's drop, and the limit running out, which a late value cannot undo.
TEST(Runtime, OneshotReceiveWithALimit) {
  rt::Runtime runtime(2);
  {
    auto [tx, rx] = rt::oneshot<int>();
    tx.send(7);
    auto r = run(runtime, rx.recv_for(1s));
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
    auto r = run(runtime, rx.recv_for(1s));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  {
    auto [tx, rx] = rt::oneshot<int>();
    auto r = run(runtime, rx.recv_for(20ms));
    EXPECT_FALSE(r);
    tx.send(9);
  }
}

TEST(Runtime, GenerationWatchWakesAndEnds) {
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

TEST(Runtime, CancellationTokenWakesWaiters) {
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
  run(runtime, token.wait());
}

// The lock goes to its waiters in the order they came.
TEST(Runtime, MutexHandsOverInArrivalOrder) {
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

TEST(Runtime, BlockingJobIsAbandonedOnTimeout) {
  rt::Runtime runtime(2);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto job = rt::spawn_blocking([released] {
    released.wait();
    return 1;
  });
  auto r = run(runtime, rt::with_timeout(std::move(job), 20ms));
  EXPECT_FALSE(r.has_value());
  release.set_value();
  EXPECT_EQ(run(runtime, rt::spawn_blocking([] { return 2; })), 2);
}

TEST(Runtime, ShutdownDropsParkedWaitersAndLaterWakesAreHarmless) {
  auto mutex = std::make_shared<rt::AsyncMutex<int>>();
  auto held = mutex->try_lock();
  rt::CancellationToken token;
  {
    rt::Runtime runtime(2);
    auto locker = [](std::shared_ptr<rt::AsyncMutex<int>> mutex) -> rt::Task<void> {
      auto g = co_await mutex->lock();
    };
    rt::spawn_detached(runtime.executor(), locker(mutex));
    rt::spawn_detached(runtime.executor(), token.wait());
    std::this_thread::sleep_for(20ms);
  }
  // The runtime is gone; waking its former waiters must not touch it.
  token.cancel();
  held->unlock();
  EXPECT_TRUE(mutex->try_lock());
}

// Faults of the runtime itself, each on a runtime that only the test thread
// drives, so what happens is fixed by the order of the test's own steps.

TEST(RuntimeFaults, TimeLimitRethrowsAFailureAtOnce) {
  // The limit is short so that, were the failure lost to the timer, the
  // test would see "timed out" instead of waiting the limit out.
  rt::Runtime runtime(0);
  auto failing = []() -> rt::Task<int> {
    throw std::runtime_error("broken");
    co_return 0;
  };
  auto failing_void = []() -> rt::Task<void> {
    throw std::runtime_error("broken too");
    co_return;
  };
  EXPECT_THROW(runtime.run(rt::with_timeout(failing(), 50ms)), std::runtime_error);
  EXPECT_THROW(runtime.run(rt::with_timeout(failing_void(), 50ms)), std::runtime_error);
}

TEST(RuntimeFaults, AThrowingBlockingJobFailsItsWaiterOnly) {
  rt::Runtime runtime(0);
  auto job = rt::spawn_blocking([]() -> int { throw std::runtime_error("job broke"); });
  EXPECT_THROW(runtime.run(std::move(job)), std::runtime_error);
  EXPECT_EQ(runtime.run(rt::spawn_blocking([] { return 3; })), 3);
}

// The lock is handed to a waiter whose runtime then goes away before the
// waiter could resume: the lock must come free again.
TEST(RuntimeFaults, ALockHandedToAWaiterWhoseRuntimeStopsComesFree) {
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

// A task that never started holds the sender of a waiter whose own frame
// holds the sender of a second waiter. Destroying the runtime drops the
// unstarted task, which wakes the first waiter; dropping that wake-up must
// not happen under the anchor's lock, where the second waiter's wake-up
// would take the same lock again.
TEST(RuntimeFaults, ShutdownWithChainedWakeUpsEnds) {
  std::promise<void> ended;
  auto done = ended.get_future();
  std::thread([ended = std::move(ended)]() mutable {
    {
      rt::Runtime runtime(0);
      auto [tx2, rx2] = rt::oneshot<int>();
      auto [tx1, rx1] = rt::oneshot<int>();
      auto wait = [](rt::OneshotReceiver<int> rx) -> rt::Task<void> { (void)co_await rx.recv(); };
      auto wait_holding = [](rt::OneshotReceiver<int> rx, rt::OneshotSender<int> held) -> rt::Task<void> {
        (void)co_await rx.recv();
        held.send(1);
      };
      auto hold = [](rt::OneshotSender<int> held) -> rt::Task<void> {
        held.send(2);
        co_return;
      };
      rt::spawn_detached(runtime.executor(), wait(std::move(rx2)));
      rt::spawn_detached(runtime.executor(), wait_holding(std::move(rx1), std::move(tx2)));
      runtime.context().poll();  // both wait now
      rt::spawn_detached(runtime.executor(), hold(std::move(tx1)));  // never runs
    }
    ended.set_value();
  }).detach();
  if (done.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the runtime's shut-down deadlocked";
    std::_Exit(1);  // the stuck thread cannot be joined
  }
}

TEST(RuntimeFaults, AWorkerThatCannotStartFailsTheConstructorOnly) {
  int started = 0;
  auto starter = [&started](std::function<void()> body) {
    if (started++ == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  EXPECT_THROW(rt::Runtime(3, starter), std::system_error);
  EXPECT_EQ(started, 2);
}

#if defined(__linux__)
TEST(Runtime, WorkersFollowTheCpusTheProcessMayUse) {
  unsigned seen = 0;
  std::thread([&seen] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    if (::sched_setaffinity(0, sizeof one, &one) == 0) seen = rt::usable_cpus();
  }).join();
  EXPECT_EQ(seen, 1u);
  EXPECT_GE(rt::usable_cpus(), 1u);
}
#endif

}  // namespace
