#include "tsfn.hpp"

#include <mutex>

namespace vorn_ipc_node {

BindingResult<std::shared_ptr<TsfnHandle>> TsfnHandle::create(napi_env env, const Params& params) {
  auto handle = std::make_shared<TsfnHandle>();
  napi_value name = nullptr;
  auto named = check(env, napi_create_string_utf8(env, params.resource_name, NAPI_AUTO_LENGTH, &name), "");
  if (!named) return vorn_ipc::err(std::move(named).error());
  auto control = std::make_unique<std::shared_ptr<Control>>(handle->control_);
  auto created = check(env,
                       napi_create_threadsafe_function(env, params.func, nullptr, name, 0, 1, control.get(),
                                                       &TsfnHandle::finalize, params.context, params.call_js,
                                                       &handle->function_),
                       "");
  if (!created) return vorn_ipc::err(std::move(created).error());
  control.release();  // the finaliser owns it now
  return handle;
}

TsfnHandle::~TsfnHandle() {
  std::shared_lock lock(control_->lock);
  if (function_ == nullptr || control_->aborted.load()) return;
  // Cannot fail for a live function that still holds our share.
  napi_release_threadsafe_function(function_, napi_tsfn_release);
}

NodeApiStatus TsfnHandle::call(void* item, napi_threadsafe_function_call_mode mode) {
  std::shared_lock lock(control_->lock);
  if (control_->aborted.load()) return {napi_closing};
  napi_status status = napi_call_threadsafe_function(function_, item, mode);
  // A call racing another that has just found the function closing can see
  // it already without this thread's share: that is the same closing.
  if (status == napi_invalid_arg) status = napi_closing;
  if (status == napi_closing) control_->aborted.store(true);
  return {status};
}

void TsfnHandle::finalize(napi_env, void* finalize_data, void*) {
  std::unique_ptr<std::shared_ptr<Control>> control(static_cast<std::shared_ptr<Control>*>(finalize_data));
  std::unique_lock lock((*control)->lock);
  (*control)->aborted.store(true);
}

struct QueuedEvent {
  EmitEvent event;
};

namespace {

void raise_uncaught(napi_env env, napi_value error) { (void)check(env, napi_fatal_exception(env, error), ""); }

void raise_uncaught(napi_env env, BindingError error) {
  auto made = create_error(env, error);
  if (made) raise_uncaught(env, made.value());
}

// Runs on the JavaScript thread for each queued event, in queue order.
void deliver_event(napi_env env, napi_value callback, void*, void* data) {
  std::unique_ptr<QueuedEvent> item(static_cast<QueuedEvent*>(data));
  if (env == nullptr || callback == nullptr) return;  // the environment is going away
  napi_value receiver = nullptr;
  napi_value args[2] = {nullptr, nullptr};
  auto made = check(env, napi_get_undefined(env, &receiver), "");
  if (made) {
    made = check(env, napi_create_string_utf8(env, item->event.name.data(), item->event.name.size(), &args[0]), "");
  }
  if (made) {
    made = check(env, napi_create_string_utf8(env, item->event.payload.data(), item->event.payload.size(), &args[1]),
                 "");
  }
  if (!made) {
    raise_uncaught(env, std::move(made).error());
    return;
  }
  napi_status status = napi_call_function(env, receiver, callback, 2, args, nullptr);
  auto called = check(env, status, "Call JavaScript callback failed in threadsafe function");
  if (called) return;
  if (called.error().status.value == napi_pending_exception) {
    napi_value exception = nullptr;
    if (check(env, napi_get_and_clear_last_exception(env, &exception), "")) raise_uncaught(env, exception);
    return;
  }
  raise_uncaught(env, std::move(called).error());
}

}  // namespace

BindingResult<std::shared_ptr<TsfnEmitter>> TsfnEmitter::create(napi_env env, napi_value callback) {
  TsfnHandle::Params params;
  params.func = callback;
  params.resource_name = "vorn_ipc_node.event";
  params.call_js = &deliver_event;
  auto handle = TsfnHandle::create(env, params);
  if (!handle) return vorn_ipc::err(std::move(handle).error());
  return std::shared_ptr<TsfnEmitter>(new TsfnEmitter(std::move(handle).value()));
}

vorn_ipc::Result<void, std::string> TsfnEmitter::emit(std::string_view event, const vorn_ipc::json::Value& data) {
  auto item = std::make_unique<QueuedEvent>();
  item->event.payload.reserve(128);
  auto written = vorn_ipc::json::dump_to(data, item->event.payload);
  if (!written) return vorn_ipc::err(std::move(written).error().message);
  item->event.name.assign(event);
  return queue(std::move(item));
}

vorn_ipc::Result<void, std::string> TsfnEmitter::emit_text(std::string_view event, std::string payload) {
  auto item = std::make_unique<QueuedEvent>();
  item->event.payload = std::move(payload);
  item->event.name.assign(event);
  return queue(std::move(item));
}

vorn_ipc::Result<void, std::string> TsfnEmitter::queue(std::unique_ptr<QueuedEvent> item) {
  auto status = handle_->call(item.get(), napi_tsfn_nonblocking);
  if (status.value == napi_ok) {
    item.release();  // the host's queue owns it now
    return {};
  }
  if (status.value == napi_queue_full) return {};
  return vorn_ipc::err("threadsafe emit failed: " + std::string(status.name()));
}

}  // namespace vorn_ipc_node
