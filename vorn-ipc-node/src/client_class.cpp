// The VornIpcClient class: constructor, methods and their work.
#include <array>
#include <new>
#include <string>
#include <system_error>

#include "class_registry.hpp"
#include "convert.hpp"
#include "json_text.hpp"
#include "native_client.hpp"
#include "platform.hpp"
#include "promise.hpp"
#include "runtime_slot.hpp"
#include "tsfn.hpp"
#include "vorn_ipc/rpc_message.hpp"

namespace vorn_ipc_node {

using vorn_ipc::client::VornIpcClient;

BindingResult<NativeClient*> unwrap_client(napi_env env, napi_value receiver) {
  void* native = nullptr;
  auto unwrapped = check(env, napi_unwrap(env, receiver, &native), [] {
    return std::string("Failed to unwrap exclusive reference of `") + CLASS_NAME + "` type from napi value";
  });
  if (!unwrapped) return vorn_ipc::err(std::move(unwrapped).error());
  return static_cast<NativeClient*>(native);
}

namespace {

void finalize_client(napi_env, void* data, void*) { delete static_cast<NativeClient*>(data); }

BindingResult<napi_value> construct(napi_env env, napi_callback_info info) {
  std::array<napi_value, 2> argv{};
  std::size_t argc = argv.size();
  napi_value self = nullptr;
  auto read = check(env, napi_get_cb_info(env, info, &argc, argv.data(), &self, nullptr),
                    "Failed to initialize napi function call.");
  if (!read) return vorn_ipc::err(std::move(read).error());

  auto options = get_client_options(env, argv[0]);
  if (!options) return vorn_ipc::err(std::move(options).error());
  auto emitter = TsfnEmitter::create(env, argv[1]);
  if (!emitter) return vorn_ipc::err(std::move(emitter).error());
  auto settle = create_settle_function(env);
  if (!settle) return vorn_ipc::err(std::move(settle).error());

  auto& opts = options.value();
  auto core = std::make_shared<VornIpcClient>(std::move(emitter).value(), std::move(opts.protocol_version),
                                              std::move(opts.client_id), std::move(opts.client_version),
                                              opts.tls_enabled.value_or(true));
  core->with_features(std::move(opts.features))
      .with_bootstrap_driver(platform::bootstrap_driver())
      .with_io_runtime(io_runtime());

  auto native = std::make_unique<NativeClient>(NativeClient{std::move(core), std::move(settle).value()});
  auto wrapped = check(env, napi_wrap(env, self, native.get(), &finalize_client, nullptr, nullptr),
                       "Failed to initialize class `constructor`");
  if (!wrapped) return vorn_ipc::err(std::move(wrapped).error());
  native.release();  // the JavaScript object owns it now
  return self;
}

// The receiver's native object, for the synchronous methods.
BindingResult<NativeClient*> receiver_client(napi_env env, napi_callback_info info) {
  napi_value self = nullptr;
  std::size_t argc = 0;
  auto read =
      check(env, napi_get_cb_info(env, info, &argc, nullptr, &self, nullptr), "Failed to initialize napi function call.");
  if (!read) return vorn_ipc::err(std::move(read).error());
  return unwrap_client(env, self);
}

BindingResult<napi_value> undefined_value(napi_env env) {
  napi_value value = nullptr;
  auto made = check(env, napi_get_undefined(env, &value), "Failed to create napi undefined value");
  if (!made) return vorn_ipc::err(std::move(made).error());
  return value;
}

BindingResult<napi_value> start(napi_env env, napi_callback_info info) {
  auto native = receiver_client(env, info);
  if (!native) return vorn_ipc::err(std::move(native).error());
  // A thread that the system refuses is thrown, and the client stays as it
  // was: a loop already running goes on, and a later start may succeed.
  auto refused = [](const char* thread, const std::error_code& code) {
    return BindingError{STATUS_GENERIC_FAILURE, std::string("The ") + thread + " could not be started: " + code.message()};
  };
  auto [discovery, events] = platform::make_discovery();
  auto monitoring = discovery->start_monitoring();
  if (!monitoring) return vorn_ipc::err(refused("server discovery's watcher thread", monitoring.error()));
  auto started = native.value()->core->start(std::move(discovery), std::move(events));
  if (!started) return vorn_ipc::err(refused("client thread", started.error()));
  return undefined_value(env);
}

BindingResult<napi_value> stop(napi_env env, napi_callback_info info) {
  auto native = receiver_client(env, info);
  if (!native) return vorn_ipc::err(std::move(native).error());
  native.value()->core->stop();
  return undefined_value(env);
}

BindingResult<napi_value> get_accepted_features(napi_env env, napi_callback_info info) {
  auto native = receiver_client(env, info);
  if (!native) return vorn_ipc::err(std::move(native).error());
  auto features = native.value()->core->get_accepted_features();
  napi_value array = nullptr;
  auto made = check(env, napi_create_array_with_length(env, features.size(), &array), "Failed to create napi Array");
  if (!made) return vorn_ipc::err(std::move(made).error());
  for (std::uint32_t i = 0; i < features.size(); ++i) {
    napi_value item = nullptr;
    made = check(env, napi_create_string_utf8(env, features[i].data(), features[i].size(), &item),
                 "Failed to create napi string from a feature");
    if (made) {
      made = check(env, napi_set_element(env, array, i, item),
                   [&] { return "Failed to set element with index `" + std::to_string(i) + "`"; });
    }
    if (!made) return vorn_ipc::err(std::move(made).error());
  }
  return array;
}

vorn_ipc::rt::Task<Outcome> send_request_work(std::shared_ptr<VornIpcClient> client, std::vector<std::string> args) {
  auto data = parse_json(args[1]);
  if (!data) co_return std::move(data).error();
  auto request = client->send_request(std::move(args[0]), std::move(data).value());
  auto response = co_await std::move(request);
  if (!response) co_return BindingError{STATUS_GENERIC_FAILURE, response.error().to_string()};
  auto text = vorn_ipc::rpc::serialize_rpc_message(response.value());
  if (!text) co_return json_err(text.error());
  co_return std::move(text).value();
}

vorn_ipc::rt::Task<Outcome> send_response_work(std::shared_ptr<VornIpcClient> client, std::vector<std::string> args) {
  auto data = parse_json(args[2]);
  if (!data) co_return std::move(data).error();
  auto response = client->send_response(std::move(args[0]), std::move(args[1]), std::move(data).value());
  auto sent = co_await std::move(response);
  if (!sent) co_return BindingError{STATUS_GENERIC_FAILURE, sent.error().to_string()};
  co_return Undefined{};
}

vorn_ipc::rt::Task<Outcome> get_connection_state_work(std::shared_ptr<VornIpcClient> client,
                                                      std::vector<std::string>) {
  auto read = client->get_connection_state();
  auto state = co_await std::move(read);
  co_return state.to_state_text();
}

// Adapts a body returning a value or a failure to a Node-API callback that
// returns the value or throws. Memory running out while a call is converted
// or served is thrown to JavaScript like any other failure: escaping this
// noexcept frame, it would end the process.
template <BindingResult<napi_value> (*Body)(napi_env, napi_callback_info)>
napi_value sync_method(napi_env env, napi_callback_info info) noexcept {
  BindingResult<napi_value> result = vorn_ipc::err(BindingError{STATUS_GENERIC_FAILURE, "Out of memory"});
  try {
    result = Body(env, info);
  } catch (const std::bad_alloc&) {
  }
  if (!result) {
    throw_error(env, result.error());
    return nullptr;
  }
  return result.value();
}

template <std::size_t Argc, PromiseWork Work>
napi_value promise_method(napi_env env, napi_callback_info info) noexcept {
  return run_promise_method(env, info, Argc, Work);
}

// The class is recorded while the library loads, before the host can
// register the module: first the class, then its members in order.
[[gnu::constructor(201)]] void record_client_class() { record_class(CLASS_NAME); }

[[gnu::constructor(202)]] void record_client_members() {
  record_members(CLASS_NAME, {
                                 {"constructor", &sync_method<construct>, true},
                                 {"getAcceptedFeatures", &sync_method<get_accepted_features>, false},
                                 {"getConnectionState", &promise_method<0, get_connection_state_work>, false},
                                 {"sendRequest", &promise_method<2, send_request_work>, false},
                                 {"sendResponse", &promise_method<3, send_response_work>, false},
                                 {"start", &sync_method<start>, false},
                                 {"stop", &sync_method<stop>, false},
                             });
}

}  // namespace

}  // namespace vorn_ipc_node
