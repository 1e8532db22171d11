/*
 * Turns a JSON failure into a GenericFailure with a prefixed message.
 */
#include "json_text.hpp"

namespace vorn_ipc_node {

BindingError json_err(const vorn_ipc::json::Error& error) {
  return BindingError{STATUS_GENERIC_FAILURE, "JSON error: " + error.message};
}

}  // namespace vorn_ipc_node
