// The pool for blocking jobs and waiting for one of them.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include "vorn_ipc/runtime/detail/parking.hpp"
#include "vorn_ipc/runtime/runtime.hpp"

namespace vorn_ipc::rt {

namespace detail {
// The pool for blocking jobs of an execution context, made on first use and
// joined when the context goes away (each job is bounded by its own limits).
// When the system refuses one of its threads, none is left running and the
// use that wanted the pool fails with std::system_error; the next use tries
// again.
class BlockingPoolService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  static constexpr unsigned THREADS = 8;
  explicit BlockingPoolService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {
    pool_.emplace(THREADS);
  }
  void shutdown() override { pool_.reset(); }
  asio::io_context& pool() { return pool_->context(); }

 private:
  std::optional<Runtime> pool_;
};
}  // namespace detail

// Runs a blocking function on the pool of the caller's runtime and waits for
// its result. If the waiter is cancelled (a time limit ran out) the job is
// abandoned, not interrupted: it runs to its end and its result is dropped.
// What the job throws is rethrown to the waiter; it never reaches the pool's
// thread, where it would end the process. A pool whose threads the system
// refuses throws std::system_error to the waiter, and the job is not run.
template <class F>
Task<std::invoke_result_t<F>> spawn_blocking(F job) {
  using R = std::invoke_result_t<F>;
  static_assert(std::is_default_constructible_v<R>, "blocking results must be default-constructible");
  using Outcome = std::pair<std::exception_ptr, R>;
  auto ex = co_await asio::this_coro::executor;
  auto& pool = asio::use_service<detail::BlockingPoolService>(asio::query(ex, asio::execution::context)).pool();
  auto enqueue = [&pool, job = std::move(job)](std::shared_ptr<detail::Parked<Outcome>> waiter) mutable {
    asio::post(pool, [waiter = std::move(waiter), job = std::move(job)]() mutable {
      Outcome outcome;
      try {
        outcome.second = job();
      } catch (...) {
        outcome.first = std::current_exception();
      }
      waiter->complete({}, std::move(outcome));
    });
  };
  auto wait = detail::park<Outcome>(std::move(enqueue));
  auto outcome = co_await std::move(wait);
  if (outcome.first) std::rethrow_exception(outcome.first);
  co_return std::move(outcome.second);
}

}  // namespace vorn_ipc::rt
