// The binding runtime: one per process, shared by every Node.js environment
// that loaded the addon, shut down by the clean-up hook of the last one.
#pragma once

#include <memory>

#include "status.hpp"
#include "vorn_ipc/runtime.hpp"

namespace vorn_ipc_node {

// Counts `env` in (making the runtime if there is none) and registers the
// hook that counts it out. Fails, counting nothing in, when the system
// refuses the runtime's worker thread.
BindingResult<void> register_environment(napi_env env);

// Starts `task` on the binding runtime with a completion handler that gets
// its result, or the fault it ended with; false when there is no runtime.
// The handler is dropped uncalled if the runtime shuts down first.
template <class T, class Handler>
bool spawn_on_runtime(vorn_ipc::rt::Task<T> task, Handler handler);

// The binding runtime, for the clients' connections to do their I/O on,
// next to the method bodies that wait for it. Whoever locks it keeps it
// only for a bounded step (a connect attempt); empty when there is none.
std::weak_ptr<vorn_ipc::rt::Runtime> io_runtime();

namespace detail {
// Runs `start` with the runtime's executor under the slot's read lock.
bool with_runtime(void (*start)(const vorn_ipc::rt::Executor&, void*), void* arg);
}  // namespace detail

template <class T, class Handler>
bool spawn_on_runtime(vorn_ipc::rt::Task<T> task, Handler handler) {
  struct Args {
    vorn_ipc::rt::Task<T> task;
    Handler handler;
  } args{std::move(task), std::move(handler)};
  return detail::with_runtime(
      [](const vorn_ipc::rt::Executor& ex, void* raw) {
        auto* a = static_cast<Args*>(raw);
        // No strand: the binding runtime's one thread already keeps the
        // steps of a task apart, and a strand per call would cost an
        // allocation and a second queue on every resumption.
        asio::co_spawn(ex, std::move(a->task), std::move(a->handler));
      },
      &args);
}

}  // namespace vorn_ipc_node
