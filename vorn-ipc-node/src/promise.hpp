// The promise-returning methods: their entry on the JavaScript thread, their
// work on the binding runtime, and the settle function that brings the
// outcome back.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "status.hpp"
#include "vorn_ipc/client.hpp"

namespace vorn_ipc_node {

struct Undefined {};
// What a method's work hands back: undefined, a text, or a failure.
using Outcome = std::variant<Undefined, std::string, BindingError>;

// The calls of one client that carry data take their turn in this order
// before they reach the client's lock: the data of a large one is read
// elsewhere meanwhile, and a later small one must not overtake it.
struct CallTurnState {};
using CallOrder = vorn_ipc::rt::AsyncMutex<CallTurnState>;

// What the work of one call reaches of its client.
struct WorkTarget {
  std::shared_ptr<vorn_ipc::client::VornIpcClient> core;
  std::shared_ptr<CallOrder> order;
};

// The work of one call: its client and the call's arguments as texts.
using PromiseWork = vorn_ipc::rt::Task<Outcome> (*)(WorkTarget target, std::vector<std::string> args);

class TsfnHandle;

// The settle function of a client's promise calls.
BindingResult<std::shared_ptr<TsfnHandle>> create_settle_function(napi_env env);

// Reads `argc` string arguments, starts `work` and returns its promise;
// failures before the promise exists are thrown.
napi_value run_promise_method(napi_env env, napi_callback_info info, std::size_t argc, PromiseWork work) noexcept;

// What a work task that ended by an exception settles with.
BindingError fault_outcome(std::exception_ptr fault);

}  // namespace vorn_ipc_node
