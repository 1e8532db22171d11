// The runtime: an io_context with its workers, and starting tasks on it.
#pragma once

#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "vorn_ipc/runtime/detail/parking.hpp"

namespace vorn_ipc::rt {

namespace detail {
// Marks the context of a runtime that exactly one worker runs and nothing
// else drives.
class OneThreadService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit OneThreadService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void shutdown() override {}
};
}  // namespace detail

// True when `ex` runs on the context of a runtime with exactly one worker:
// its handlers never run side by side, so what uses it needs no strand to
// keep its steps apart.
inline bool runs_on_one_thread(const Executor& ex) {
  return asio::has_service<detail::OneThreadService>(asio::query(ex, asio::execution::context));
}

// ---------------------------------------------------------------------------
// Runtime

class Runtime {
 public:
  // Starts one worker thread running `body`; throws when the system refuses.
  using WorkerStarter = std::function<std::thread(std::function<void()> body)>;
  // As many workers as the process has CPUs it may run on.
  static constexpr unsigned PER_CPU = ~0u;

  // `worker_threads` 0 makes a runtime that only the thread calling run()
  // drives. Throws std::system_error, with nothing left running, when a
  // worker cannot be started.
  explicit Runtime(unsigned worker_threads = PER_CPU, WorkerStarter start = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return context_.get_executor(); }
  asio::io_context& context() { return context_; }

  // Runs a task to completion from a thread that is not one of this
  // runtime's workers. Exceptions of the task are rethrown here.
  template <class T>
  T block_on(Task<T> task) {
    auto future = asio::co_spawn(asio::make_strand(context_), std::move(task), asio::use_future);
    return future.get();
  }

  // Runs a task to completion. A runtime without workers is driven by the
  // calling thread until the task has finished; one with workers is left
  // to them, as block_on does.
  template <class T>
  T run(Task<T> task) {
    auto future = asio::co_spawn(asio::make_strand(context_), std::move(task), asio::use_future);
    if (!workers_.empty()) return future.get();
    // The task's completion is itself a handler that runs here, so each
    // round either finishes the task or waits for the next event.
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (context_.run_one() == 0) break;  // stopped: the future says why
    }
    return future.get();
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
};

// How many CPUs this process may run on (its affinity), at least 1.
unsigned usable_cpus();


// ---------------------------------------------------------------------------
// Tasks

// Starts a task on its own strand of `ex`; nobody waits for it.
template <class Ex>
void spawn_detached(const Ex& ex, Task<void> task) {
  asio::co_spawn(asio::make_strand(ex), std::move(task), asio::detached);
}


// True once the running coroutine has been asked to stop.
inline Task<bool> cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

inline Task<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace vorn_ipc::rt
