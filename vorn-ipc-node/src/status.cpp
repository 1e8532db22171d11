/*
 * Turns BindingError values into JavaScript Error objects and throws them. A status name comes
 * from a table indexed by the numeric napi_status; create_error uses it as the error's code and
 * the reason as its message, and throw_error prefers an exception already pending over a new one.
 */
#include "status.hpp"

#include <array>

namespace vorn_ipc_node {

namespace {
// In napi_status order, so each name's index equals its status value; a newer status belongs at
// the end.
constexpr std::array<std::string_view, 23> STATUS_NAMES = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};
}  // namespace

std::string_view NodeApiStatus::name() const {
  auto index = static_cast<std::size_t>(value);
  // Any value past the table, such as 23, reads as Unknown.
  return index < STATUS_NAMES.size() ? STATUS_NAMES[index] : "Unknown";
}

BindingResult<napi_value> create_error(napi_env env, const BindingError& error) {
  auto name = error.status.name();
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value result = nullptr;
  auto made = check(env, napi_create_string_utf8(env, name.data(), name.size(), &code), "Failed to create error code");
  if (!made) return vorn_ipc::err(std::move(made).error());
  made = check(env, napi_create_string_utf8(env, error.reason.data(), error.reason.size(), &message),
               "Failed to create error message");
  if (!made) return vorn_ipc::err(std::move(made).error());
  made = check(env, napi_create_error(env, code, message, &result), "Failed to create error");
  if (!made) return vorn_ipc::err(std::move(made).error());
  return result;
}

void throw_error(napi_env env, const BindingError& error) {
  if (error.status == STATUS_PENDING_EXCEPTION) return;
  bool pending = false;
  if (check(env, napi_is_exception_pending(env, &pending), "") && pending) {
    napi_value exception = nullptr;
    // Clearing and rethrowing keeps the exception the failed call raised as the one JavaScript
    // sees.
    if (check(env, napi_get_and_clear_last_exception(env, &exception), "")) {
      (void)check(env, napi_throw(env, exception), "");
    }
    return;
  }
  auto made = create_error(env, error);
  if (made) (void)check(env, napi_throw(env, made.value()), "");
}

}  // namespace vorn_ipc_node
