// The binding's form of JSON failures.
#pragma once

#include "status.hpp"
#include "vorn_ipc/json.hpp"

namespace vorn_ipc_node {

// "JSON error: " and the failure's description, as a GenericFailure.
BindingError json_err(const vorn_ipc::json::Error& error);

}  // namespace vorn_ipc_node
