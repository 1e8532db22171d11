#include "json_text.hpp"

namespace vorn_ipc_node {

BindingResult<vorn_ipc::json::Value> parse_json(std::string_view text) {
  auto parsed = vorn_ipc::json::parse(text);
  if (!parsed) return vorn_ipc::err(json_err(parsed.error()));
  return std::move(parsed).value();
}

BindingError json_err(const vorn_ipc::json::Error& error) {
  return BindingError{STATUS_GENERIC_FAILURE, "JSON error: " + error.message};
}

}  // namespace vorn_ipc_node
