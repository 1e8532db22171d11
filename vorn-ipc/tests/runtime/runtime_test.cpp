// The runtime itself. Where the order of the steps matters, the test's own
// thread drives a runtime without workers (rt::Runtime(0)) through run and
// poll; the threaded cases are there for ThreadSanitizer.
#include "vorn_ipc/runtime/runtime.hpp"

#include "vorn_ipc/runtime/cancellation.hpp"
#include "vorn_ipc/runtime/mutex.hpp"
#include "vorn_ipc/runtime/oneshot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

using namespace std::chrono_literals;
using namespace vorn_ipc;

namespace {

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

// A task that never started holds the sender of a waiter whose own frame
// holds the sender of a second waiter. Destroying the runtime drops the
// unstarted task, which wakes the first waiter; dropping that wake-up must
// not happen under the anchor's lock, where the second waiter's wake-up
// would take the same lock again.
TEST(Runtime, ShutdownWithChainedWakeUpsEnds) {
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

TEST(Runtime, AWorkerThatCannotStartFailsTheConstructorOnly) {
  int started = 0;
  auto starter = [&started](std::function<void()> body) {
    if (started++ == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  EXPECT_THROW(rt::Runtime(3, starter), std::system_error);
  EXPECT_EQ(started, 2);
}

TEST(Runtime, SaysWhetherExactlyOneThreadRunsIt) {
  struct Case {
    const char* what;
    unsigned workers;
    bool one_thread;
  } cases[] = {{"one worker", 1, true}, {"driven by its caller", 0, false}, {"several workers", 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rt::Runtime runtime(c.workers);
    EXPECT_EQ(rt::runs_on_one_thread(runtime.executor()), c.one_thread);
  }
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
