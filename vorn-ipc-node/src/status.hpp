// How failures of Node-API calls and of the binding itself are recorded and
// how they reach JavaScript.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "napi.hpp"
#include "vorn_ipc/result.hpp"

namespace vorn_ipc_node {

// A Node-API status; its name is the `code` JavaScript sees.
struct NodeApiStatus {
  napi_status value = napi_ok;
  std::string_view name() const;
  bool operator==(const NodeApiStatus&) const = default;
};

inline constexpr NodeApiStatus STATUS_INVALID_ARG{napi_invalid_arg};
inline constexpr NodeApiStatus STATUS_GENERIC_FAILURE{napi_generic_failure};
inline constexpr NodeApiStatus STATUS_PENDING_EXCEPTION{napi_pending_exception};

struct BindingError {
  NodeApiStatus status;
  std::string reason;
};

template <class T>
using BindingResult = vorn_ipc::Result<T, BindingError>;

// The single gate of every Node-API call: a failed call becomes a
// BindingError with the status that Node-API recorded for it. `reason` is a
// text, or a callable that makes one, called only on failure.
template <class Reason>
BindingResult<void> check(napi_env env, napi_status status, Reason&& reason) {
  if (status == napi_ok) return {};
  const napi_extended_error_info* info = nullptr;
  if (napi_get_last_error_info(env, &info) == napi_ok && info != nullptr && info->error_code != napi_ok) {
    status = info->error_code;
  }
  if constexpr (std::is_invocable_v<Reason>) {
    return vorn_ipc::err(BindingError{{status}, std::string(reason())});
  } else {
    return vorn_ipc::err(BindingError{{status}, std::string(reason)});
  }
}

// An Error object with `message` = reason and `code` = the status name.
BindingResult<napi_value> create_error(napi_env env, const BindingError& error);

// Throws `error` into JavaScript, unless an exception is already pending:
// that one is thrown instead (it is what the failed call raised).
void throw_error(napi_env env, const BindingError& error);

}  // namespace vorn_ipc_node
