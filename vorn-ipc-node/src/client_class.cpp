// The VornIpcClient class: constructor, methods and their work.
#include <array>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>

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

  auto native = std::make_unique<NativeClient>(NativeClient{std::move(core), std::move(settle).value(), std::make_shared<CallOrder>()});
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

// Data texts longer than this are read and framed on the runtime's pool: the
// binding worker runs every connection's I/O, which must not wait for them.
// A shorter one costs less there than the trip to the pool and back would.
constexpr std::size_t LARGE_DATA = 64 * 1024;

using vorn_ipc::rpc::OutgoingFrame;
using FrameOutcome = BindingResult<OutgoingFrame>;

BindingError client_error(const vorn_ipc::rpc::RpcError& error) {
  return BindingError{STATUS_GENERIC_FAILURE, error.to_string()};
}

BindingError serialization_error(vorn_ipc::json::Error error) {
  return client_error(vorn_ipc::rpc::RpcError::serialization(std::move(error)));
}

// The host's data text goes into the frame as it is checked: no value is
// built of it. A text that is not JSON fails first, as it always has.
FrameOutcome frame_for_host(std::string id, std::string_view action, std::string_view type,
                            std::string_view data_text) {
  OutgoingFrame frame{std::move(id), std::string(4, '\0')};
  frame.bytes.reserve(data_text.size() + frame.id.size() + action.size() + 64);
  auto written = vorn_ipc::rpc::append_rpc_message_text(frame.id, action, type, data_text, frame.bytes);
  if (!written) {
    auto& failure = written.error();
    return vorn_ipc::err(failure.in_data ? json_err(failure.error) : serialization_error(std::move(failure.error)));
  }
  auto sealed = vorn_ipc::rpc::seal_frame(frame);
  if (!sealed) return vorn_ipc::err(client_error(sealed.error()));
  return frame;
}

FrameOutcome frame_request(std::string action, std::string_view data_text) {
  auto id = vorn_ipc::rpc::new_request_id();
  if (!id) {
    // The data's failure still comes first.
    auto checked = vorn_ipc::json::normalize(data_text);
    if (!checked) return vorn_ipc::err(json_err(checked.error()));
    return vorn_ipc::err(serialization_error(std::move(id).error()));
  }
  return frame_for_host(std::move(id).value(), action, "request", data_text);
}

FrameOutcome frame_response(std::string id, std::string action, std::string_view data_text) {
  return frame_for_host(std::move(id), action, "response", data_text);
}

// Runs `job` here when the work is small, else on the runtime's pool.
template <class Job>
vorn_ipc::rt::Task<std::invoke_result_t<Job>> run_sized(bool large, Job job) {
  if (!large) co_return job();
  auto pooled = vorn_ipc::rt::spawn_blocking([job = std::move(job)]() mutable { return std::optional(job()); });
  auto done = co_await std::move(pooled);
  co_return std::move(*done);
}

// The client's turn for a call with data; the next call's comes once this
// one has queued for the client's lock.
vorn_ipc::rt::Task<CallOrder::Guard> take_turn(std::shared_ptr<CallOrder> order) {
  if (auto free = order->try_lock()) co_return std::move(*free);
  auto wait = order->lock();
  co_return co_await std::move(wait);
}

vorn_ipc::rt::Task<Outcome> send_request_work(WorkTarget target, std::vector<std::string> args) {
  auto turn = take_turn(target.order);
  auto guard = co_await std::move(turn);
  const bool large = args[1].size() > LARGE_DATA;
  auto frame = run_sized(large, [action = std::move(args[0]), text = std::move(args[1])]() mutable {
    return frame_request(std::move(action), text);
  });
  auto framed = co_await std::move(frame);
  if (!framed) co_return std::move(framed).error();
  auto request = target.core->send_request_frame(std::move(framed).value());
  // The request is queued for the client's lock before the next call runs:
  // that one resumes only after this task's next suspension.
  guard.unlock();
  // The listener wrote the response's text as it read the frame.
  auto response = co_await std::move(request);
  if (!response) co_return client_error(response.error());
  co_return std::move(response).value();
}

vorn_ipc::rt::Task<Outcome> send_response_work(WorkTarget target, std::vector<std::string> args) {
  auto turn = take_turn(target.order);
  auto guard = co_await std::move(turn);
  const bool large = args[2].size() > LARGE_DATA;
  auto frame = run_sized(large, [id = std::move(args[0]), action = std::move(args[1]),
                                 text = std::move(args[2])]() mutable {
    return frame_response(std::move(id), std::move(action), text);
  });
  auto framed = co_await std::move(frame);
  if (!framed) co_return std::move(framed).error();
  auto response = target.core->send_response_frame(std::move(framed).value());
  guard.unlock();
  auto sent = co_await std::move(response);
  if (!sent) co_return client_error(sent.error());
  co_return Undefined{};
}

vorn_ipc::rt::Task<Outcome> get_connection_state_work(WorkTarget target, std::vector<std::string>) {
  auto read = target.core->get_connection_state();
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
