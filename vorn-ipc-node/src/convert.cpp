/*
 * Turns the constructor's options object into ClientOptions: each key is fetched by name, treated
 * as absent when undefined, and passed to get_string, get_bool or get_string_array, and a failure
 * gets " on ClientOptions.<key>" appended to its reason. A wrong type is reported with
 * describe_value, which shows primitives through string coercion and objects through
 * JSON.stringify, and clears any exception this raises so the caller's error is the one thrown.
 * Running out of memory while copying a string or growing a list comes back as a GenericFailure
 * result, not as an exception.
 */
#include "convert.hpp"

#include <new>
#include <stdexcept>
#include <utility>

namespace vorn_ipc_node {

namespace {

BindingError out_of_memory(const char* what) { return BindingError{STATUS_GENERIC_FAILURE, what}; }

// JSON.stringify(value), or nothing when it cannot be had. Leaves no
// exception behind: a throwing toJSON must not replace the caller's error.
std::optional<std::string> json_text_of(napi_env env, napi_value value) {
  napi_value global = nullptr;
  napi_value json = nullptr;
  napi_value stringify = nullptr;
  napi_value text = nullptr;
  napi_valuetype type = napi_undefined;
  // The chain stops at the first failing step; a stringify result that is not a string (undefined,
  // for an object whose toJSON returns undefined) also counts as no text.
  bool ok = check(env, napi_get_global(env, &global), "") &&
            check(env, napi_get_named_property(env, global, "JSON", &json), "") &&
            check(env, napi_get_named_property(env, json, "stringify", &stringify), "") &&
            check(env, napi_call_function(env, json, stringify, 1, &value, &text), "") &&
            check(env, napi_typeof(env, text, &type), "") && type == napi_string;
  // A cyclic object makes JSON.stringify throw a TypeError; clearing it here leaves the
  // description as just "object".
  if (!ok) {
    bool pending = false;
    if (check(env, napi_is_exception_pending(env, &pending), "") && pending) {
      napi_value ignored = nullptr;
      (void)check(env, napi_get_and_clear_last_exception(env, &ignored), "");
    }
    return std::nullopt;
  }
  auto read = get_string(env, text);
  if (!read) return std::nullopt;
  return std::move(read).value();
}

// Only booleans, numbers and bigints come here, and converting those primitives runs no script, so
// unlike json_text_of this clears no exception.
std::optional<std::string> coerced_text_of(napi_env env, napi_value value) {
  napi_value text = nullptr;
  if (!check(env, napi_coerce_to_string(env, value, &text), "")) return std::nullopt;
  auto read = get_string(env, text);
  if (!read) return std::nullopt;
  return std::move(read).value();
}

// Names the value's type and, where it helps, shows the value.
std::string describe_value(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (!check(env, napi_typeof(env, value, &type), "")) return "an unknown value";
  // An example: a number 42 gives "number 42"; when no text could be had, only the type name is
  // given.
  auto with = [](std::string name, std::optional<std::string> shown) {
    return shown ? name + " " + *shown : name;
  };
  switch (type) {
    case napi_undefined: return "undefined";
    case napi_null: return "null";
    case napi_symbol: return "symbol";
    case napi_external: return "external";
    // A string's text is not shown, only its type name.
    case napi_string: return "string";
    case napi_boolean: return with("boolean", coerced_text_of(env, value));
    case napi_number: return with("number", coerced_text_of(env, value));
    case napi_bigint: return with("bigint", coerced_text_of(env, value));
    // An example: {a:1} gives "object {"a":1}".
    case napi_object: return with("object", json_text_of(env, value));
    case napi_function: {
      // Only a name that is a string is shown, read directly: describing a
      // name of another kind could recurse through functions naming each
      // other, and a throwing getter must not leave its exception behind.
      napi_value name = nullptr;
      napi_valuetype name_type = napi_undefined;
      std::string text;
      if (check(env, napi_get_named_property(env, value, "name", &name), "") &&
          check(env, napi_typeof(env, name, &name_type), "") && name_type == napi_string) {
        if (auto read = get_string(env, name)) text = std::move(read).value();
      } else {
        bool pending = false;
        if (check(env, napi_is_exception_pending(env, &pending), "") && pending) {
          napi_value ignored = nullptr;
          (void)check(env, napi_get_and_clear_last_exception(env, &ignored), "");
        }
      }
      // A function named foo gives "function foo"; an empty or non-string name gives "function
      // anonymous".
      return "function " + (text.empty() ? std::string("anonymous") : text);
    }
  }
  // Reached only for a type that none of the cases above covers.
  return "an unknown value";
}

BindingResult<napi_value> get_property(napi_env env, napi_value object, const char* key) {
  napi_value value = nullptr;
  auto read = check(env, napi_get_named_property(env, object, key, &value),
                    [&] { return std::string("Failed to get property with field `") + key + "`"; });
  if (!read) return vorn_ipc::err(std::move(read).error());
  return value;
}

BindingResult<bool> is_undefined(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  auto typed = check(env, napi_typeof(env, value, &type), "Failed to get type of napi value");
  if (!typed) return vorn_ipc::err(std::move(typed).error());
  return type == napi_undefined;
}

// An example: key "clientId" and reason "Expected string, got number 5" give "Expected string, got
// number 5 on ClientOptions.clientId".
BindingError with_suffix(BindingError error, const char* key) {
  error.reason += std::string(" on ClientOptions.") + key;
  return error;
}

// Reads one key: nullopt when it is absent (or undefined), the converted
// value otherwise. Failures carry the key's suffix.
template <class T, class Convert>
BindingResult<std::optional<T>> get_option(napi_env env, napi_value options, const char* key, Convert convert) {
  auto value = get_property(env, options, key);
  if (!value) return vorn_ipc::err(with_suffix(std::move(value).error(), key));
  auto missing = is_undefined(env, value.value());
  // A failure to read the type carries no key suffix, unlike the two other failures here.
  if (!missing) return vorn_ipc::err(std::move(missing).error());
  // Absent and undefined are the same here; null is not, so it goes to the conversion and fails,
  // for a string key as "Expected string, got null".
  if (missing.value()) return std::optional<T>();
  BindingResult<T> converted = convert(env, value.value());
  if (!converted) return vorn_ipc::err(with_suffix(std::move(converted).error(), key));
  return std::optional<T>(std::move(converted).value());
}

template <class T, class Convert>
BindingResult<T> get_required_option(napi_env env, napi_value options, const char* key, Convert convert) {
  auto value = get_option<T>(env, options, key, convert);
  if (!value) return vorn_ipc::err(std::move(value).error());
  // The missing-field failure is InvalidArg and, unlike conversion failures, has no suffix, for
  // example "Missing field `clientId`".
  if (!value.value()) return vorn_ipc::err(BindingError{STATUS_INVALID_ARG, std::string("Missing field `") + key + "`"});
  return std::move(*value.value());
}

}  // namespace

BindingResult<std::string> get_string(napi_env env, napi_value value) {
  // The first call, with no buffer, gets the UTF-8 byte length without the terminator; for "héllo"
  // that is 6.
  std::size_t length = 0;
  auto sized = check(env, napi_get_value_string_utf8(env, value, nullptr, 0, &length),
                     [&] { return "Expected string, got " + describe_value(env, value); });
  if (!sized) return vorn_ipc::err(std::move(sized).error());
  std::string text;
  // A huge length can make resize throw bad_alloc or length_error; both become the same failure
  // result.
  try {
    text.resize(length);
  } catch (const std::bad_alloc&) {
    return vorn_ipc::err(out_of_memory("Not enough memory to copy a string"));
  } catch (const std::length_error&) {
    return vorn_ipc::err(out_of_memory("Not enough memory to copy a string"));
  }
  // The size given includes one byte for the NUL the API writes, which lands in the std::string's
  // own terminator slot, so 6 bytes need a size of 7.
  auto read = check(env, napi_get_value_string_utf8(env, value, text.data(), length + 1, &length),
                    "Failed to read string");
  if (!read) return vorn_ipc::err(std::move(read).error());
  // Shrinks the text to the byte count the second call actually copied.
  text.resize(length);
  return text;
}

BindingResult<bool> get_bool(napi_env env, napi_value value) {
  bool result = false;
  auto read = check(env, napi_get_value_bool(env, value, &result),
                    [&] { return "Expected boolean, got " + describe_value(env, value); });
  if (!read) return vorn_ipc::err(std::move(read).error());
  return result;
}

BindingResult<std::vector<std::string>> get_string_array(napi_env env, napi_value value) {
  bool is_array = false;
  auto checked = check(env, napi_is_array(env, value, &is_array), "Failed to check given napi value is array");
  if (!checked) return vorn_ipc::err(std::move(checked).error());
  // An object that is not an array is rejected before its length is read, with InvalidArg.
  if (!is_array) return vorn_ipc::err(BindingError{STATUS_INVALID_ARG, "Given napi value is not an array"});
  std::uint32_t length = 0;
  auto sized = check(env, napi_get_array_length(env, value, &length), "Failed to get Array length");
  if (!sized) return vorn_ipc::err(std::move(sized).error());
  // The list grows as its elements are read rather than being sized by the
  // claimed length: a sparse array may claim far more than memory holds, and
  // its first hole must fail as a non-string, not as an allocation.
  std::vector<std::string> items;
  for (std::uint32_t i = 0; i < length; ++i) {
    napi_value element = nullptr;
    auto got = check(env, napi_get_element(env, value, i, &element),
                     [&] { return "Failed to get element with index `" + std::to_string(i) + "`"; });
    if (!got) return vorn_ipc::err(std::move(got).error());
    // The first non-string element ends the reading; ["a", 1] fails at index 1 with "Expected
    // string, got number 1".
    auto text = get_string(env, element);
    if (!text) return vorn_ipc::err(std::move(text).error());
    // Growing the vector can throw bad_alloc when a claimed length is large; that becomes a
    // failure result.
    try {
      items.push_back(std::move(text).value());
    } catch (const std::bad_alloc&) {
      return vorn_ipc::err(out_of_memory("Not enough memory to hold the list"));
    }
  }
  return items;
}

BindingResult<ClientOptions> get_client_options(napi_env env, napi_value options) {
  ClientOptions result;
  auto protocol_version = get_required_option<std::string>(env, options, "protocolVersion", get_string);
  if (!protocol_version) return vorn_ipc::err(std::move(protocol_version).error());
  result.protocol_version = std::move(protocol_version).value();
  auto client_id = get_required_option<std::string>(env, options, "clientId", get_string);
  if (!client_id) return vorn_ipc::err(std::move(client_id).error());
  result.client_id = std::move(client_id).value();
  auto client_version = get_required_option<std::string>(env, options, "clientVersion", get_string);
  if (!client_version) return vorn_ipc::err(std::move(client_version).error());
  result.client_version = std::move(client_version).value();
  auto features = get_required_option<std::vector<std::string>>(env, options, "features", get_string_array);
  if (!features) return vorn_ipc::err(std::move(features).error());
  result.features = std::move(features).value();
  // tlsEnabled is the only optional key; it stays nullopt when absent, and the constructor then
  // uses true.
  auto tls_enabled = get_option<bool>(env, options, "tlsEnabled", get_bool);
  if (!tls_enabled) return vorn_ipc::err(std::move(tls_enabled).error());
  result.tls_enabled = tls_enabled.value();
  return result;
}

}  // namespace vorn_ipc_node
