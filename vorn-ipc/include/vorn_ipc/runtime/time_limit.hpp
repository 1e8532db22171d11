// Running a task for at most a given time. One socket operation is bounded
// with with_io_deadline (io_deadline.hpp) instead: no task races another.
#pragma once

#include <asio/experimental/awaitable_operators.hpp>

#include <exception>
#include <optional>

#include "vorn_ipc/runtime/detail/parking.hpp"

namespace vorn_ipc::rt {

namespace detail {
// asio's `||` flattens a variant result into its own variant, so a value is
// boxed before it races the timer. A failure is boxed too: `||` waits for
// the first operation to *succeed*, so a task that throws would otherwise
// lose the race to the timer and be reported as timed out, late.
template <class T>
struct Boxed {
  std::optional<T> value;
  std::exception_ptr failure;
};
template <class T>
Task<Boxed<T>> boxed(Task<T> task) {
  Boxed<T> out;
  try {
    out.value.emplace(co_await std::move(task));
  } catch (...) {
    out.failure = std::current_exception();
  }
  co_return out;
}
inline Task<Boxed<bool>> boxed(Task<void> task) {
  Boxed<bool> out;
  try {
    co_await std::move(task);
    out.value = true;
  } catch (...) {
    out.failure = std::current_exception();
  }
  co_return out;
}
}  // namespace detail

// Runs `task` for at most `limit`; nullopt when the limit ran out first (the
// task is then cancelled). What the task throws is rethrown at once.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto boxed = detail::boxed(std::move(task));
  auto race = std::move(boxed) || timer.async_wait(asio::use_awaitable);
  auto r = co_await std::move(race);
  if (r.index() == 1) co_return std::nullopt;
  auto& box = std::get<0>(r);
  if (box.failure) std::rethrow_exception(box.failure);
  co_return std::move(box.value);
}

// Same for a task without a value: false when the limit ran out first.
inline Task<bool> with_timeout(Task<void> task, Clock::duration limit) {
  auto limited = with_timeout(detail::boxed(std::move(task)), limit);
  auto r = co_await std::move(limited);
  if (!r) co_return false;
  if (r->failure) std::rethrow_exception(r->failure);
  co_return true;
}

}  // namespace vorn_ipc::rt
