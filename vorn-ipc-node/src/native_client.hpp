// The native side of one JavaScript VornIpcClient.
#pragma once

#include <memory>

#include "promise.hpp"
#include "status.hpp"
#include "tsfn.hpp"
#include "vorn_ipc/client.hpp"

namespace vorn_ipc_node {

inline constexpr char CLASS_NAME[] = "VornIpcClient";

// Attached to the JavaScript object with napi_wrap. The core client is
// shared with the work of pending promise calls, so that the environment's
// tear-down, which finalises every object, cannot pull it from under them.
struct NativeClient {
  std::shared_ptr<vorn_ipc::client::VornIpcClient> core;
  // Brings the outcome of every promise call of this client back to the
  // JavaScript thread. One per client rather than per call: a call then
  // costs the JavaScript thread no function to create and close. It holds
  // the event loop no longer than the client's event function already does,
  // and a pending call keeps its client, and so both, alive.
  std::shared_ptr<TsfnHandle> settle;
  std::shared_ptr<CallOrder> order = std::make_shared<CallOrder>();
};

// The native object of `receiver`, which must be a VornIpcClient.
BindingResult<NativeClient*> unwrap_client(napi_env env, napi_value receiver);

}  // namespace vorn_ipc_node
