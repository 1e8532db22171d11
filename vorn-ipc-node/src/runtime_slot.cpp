#include "runtime_slot.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>

namespace vorn_ipc_node {

namespace {

std::shared_mutex runtime_lock;
// Shared only with connect attempts in flight (io_runtime): the last of them
// to finish shuts it down if the last environment has gone meanwhile.
std::shared_ptr<vorn_ipc::rt::Runtime> runtime;
std::atomic<std::size_t> environments{0};

// Each registration hooks its own token: the host refuses the same hook and
// argument twice in one environment, and the addon may be loaded there again.
void environment_cleanup(void* token) {
  delete static_cast<char*>(token);
  std::shared_ptr<vorn_ipc::rt::Runtime> taken;
  {
    std::unique_lock lock(runtime_lock);
    if (environments.fetch_sub(1) == 1) taken = std::move(runtime);
  }
  // Shutting down drops every task still on it, unsettled; done outside the
  // lock because dropped tasks release what they hold.
  taken.reset();
}

}  // namespace

BindingResult<void> register_environment(napi_env env) {
  {
    std::unique_lock lock(runtime_lock);
    if (!runtime) {
      try {
        // The method bodies and the connections' I/O only wait, never
        // block: one worker serves every client of the process, and a
        // request, its write and its response stay on it.
        runtime = std::make_shared<vorn_ipc::rt::Runtime>(1);
      } catch (const std::system_error& e) {
        // The loading fails with this, and nothing is registered: a later
        // load of the addon tries again.
        return vorn_ipc::err(BindingError{STATUS_GENERIC_FAILURE,
                                          std::string("The binding worker thread could not be started: ") +
                                              e.code().message()});
      } catch (const std::exception& e) {
        static constexpr char LOCATION[] = "vorn_ipc_node";
        std::string message = std::string("Failed to create the binding runtime: ") + e.what();
        napi_fatal_error(LOCATION, NAPI_AUTO_LENGTH, message.c_str(), NAPI_AUTO_LENGTH);
      }
    }
    environments.fetch_add(1);
  }
  auto* token = new char;
  auto hooked = check(env, napi_add_env_cleanup_hook(env, &environment_cleanup, token), "Failed to add clean-up hook");
  if (!hooked) environment_cleanup(token);
  return hooked;
}

std::weak_ptr<vorn_ipc::rt::Runtime> io_runtime() {
  std::shared_lock lock(runtime_lock);
  return runtime;
}

namespace detail {
bool with_runtime(void (*start)(const vorn_ipc::rt::Executor&, void*), void* arg) {
  std::shared_lock lock(runtime_lock);
  if (!runtime) return false;
  start(runtime->executor(), arg);
  return true;
}
}  // namespace detail

}  // namespace vorn_ipc_node
