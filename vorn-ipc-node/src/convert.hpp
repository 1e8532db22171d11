// Conversions of JavaScript values into the binding's types.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "status.hpp"

namespace vorn_ipc_node {

// A UTF-8 copy of a string; anything else fails with the conversion's
// status and a description of the value.
BindingResult<std::string> get_string(napi_env env, napi_value value);
BindingResult<bool> get_bool(napi_env env, napi_value value);
BindingResult<std::vector<std::string>> get_string_array(napi_env env, napi_value value);

// What the constructor's first argument holds.
struct ClientOptions {
  std::string protocol_version;
  std::string client_id;
  std::string client_version;
  std::vector<std::string> features;
  std::optional<bool> tls_enabled;
};

// Reads the keys in their fixed order; the first failure ends the reading.
BindingResult<ClientOptions> get_client_options(napi_env env, napi_value options);

}  // namespace vorn_ipc_node
