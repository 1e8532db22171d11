// JSON text from JavaScript and the binding's form of JSON failures.
#pragma once

#include <string_view>

#include "status.hpp"
#include "vorn_ipc/json.hpp"

namespace vorn_ipc_node {

// Exactly one JSON value, whitespace around it allowed, nothing after it.
BindingResult<vorn_ipc::json::Value> parse_json(std::string_view text);

// "JSON error: " and the failure's description, as a GenericFailure.
BindingError json_err(const vorn_ipc::json::Error& error);

}  // namespace vorn_ipc_node
