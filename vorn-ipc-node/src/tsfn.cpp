#include "tsfn.hpp"

#include <mutex>
#include <vector>

namespace vorn_ipc_node {

BindingResult<std::shared_ptr<TsfnHandle>> TsfnHandle::create(napi_env env, const Params& params) {
  auto handle = std::make_shared<TsfnHandle>();
  handle->control_->context_owner = params.context_owner;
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
  // Then the payload is the same text as Latin-1, which the host copies
  // without decoding it.
  bool ascii = false;
};

// Items come back from the JavaScript thread for reuse, so that an event's
// memory is taken and given back on the thread that writes the events. Freed
// on the JavaScript thread, each would go back to the writer's heap under
// that heap's lock, which both threads would then contend for on every
// event of a burst.
class EventPool {
 public:
  EventPool() = default;
  EventPool(const EventPool&) = delete;
  EventPool& operator=(const EventPool&) = delete;
  ~EventPool() {
    for (auto* item : free_) delete item;
  }

  // An item whose payload keeps the capacity of an earlier event.
  std::unique_ptr<QueuedEvent> take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<QueuedEvent> item(free_.back());
        free_.pop_back();
        return item;
      }
    }
    return std::make_unique<QueuedEvent>();
  }

  void give_back(std::unique_ptr<QueuedEvent> item) {
    // What a burst leaves behind stays bounded: a few hundred small items.
    if (item->event.payload.capacity() > MAX_KEPT_PAYLOAD) return;
    std::lock_guard lock(mutex_);
    if (free_.size() >= MAX_KEPT_ITEMS) return;
    free_.push_back(item.release());
  }

 private:
  static constexpr std::size_t MAX_KEPT_ITEMS = 512;
  static constexpr std::size_t MAX_KEPT_PAYLOAD = 4096;
  std::mutex mutex_;
  std::vector<QueuedEvent*> free_;
};

namespace {

bool is_ascii(std::string_view text) {
  unsigned char any = 0;
  for (unsigned char c : text) any |= c;
  return any < 0x80;
}

void raise_uncaught(napi_env env, napi_value error) { (void)check(env, napi_fatal_exception(env, error), ""); }

void raise_uncaught(napi_env env, BindingError error) {
  auto made = create_error(env, error);
  if (made) raise_uncaught(env, made.value());
}

// Runs on the JavaScript thread for each queued event, in queue order.
void deliver_event(napi_env env, napi_value callback, void* context, void* data) {
  std::unique_ptr<QueuedEvent> item(static_cast<QueuedEvent*>(data));
  if (env == nullptr || callback == nullptr) return;  // the environment is going away
  struct GiveBack {
    EventPool& pool;
    std::unique_ptr<QueuedEvent>& item;
    ~GiveBack() { pool.give_back(std::move(item)); }
  } give_back{*static_cast<EventPool*>(context), item};
  napi_value receiver = nullptr;
  napi_value args[2] = {nullptr, nullptr};
  auto made = check(env, napi_get_undefined(env, &receiver), "");
  if (made) {
    made = check(env, napi_create_string_utf8(env, item->event.name.data(), item->event.name.size(), &args[0]), "");
  }
  if (made) {
    const auto& payload = item->event.payload;
    made = check(env,
                 item->ascii ? napi_create_string_latin1(env, payload.data(), payload.size(), &args[1])
                             : napi_create_string_utf8(env, payload.data(), payload.size(), &args[1]),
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
  auto pool = std::make_shared<EventPool>();
  TsfnHandle::Params params;
  params.func = callback;
  params.resource_name = "vorn_ipc_node.event";
  params.context = pool.get();
  params.context_owner = pool;
  params.call_js = &deliver_event;
  auto handle = TsfnHandle::create(env, params);
  if (!handle) return vorn_ipc::err(std::move(handle).error());
  return std::shared_ptr<TsfnEmitter>(new TsfnEmitter(std::move(handle).value(), std::move(pool)));
}

vorn_ipc::Result<void, std::string> TsfnEmitter::emit(std::string_view event, const vorn_ipc::json::Value& data) {
  auto item = pool_->take();
  item->event.payload.clear();
  item->event.payload.reserve(128);
  auto written = vorn_ipc::json::dump_to(data, item->event.payload);
  if (!written) {
    pool_->give_back(std::move(item));
    return vorn_ipc::err(std::move(written).error().message);
  }
  item->event.name.assign(event);
  item->ascii = is_ascii(item->event.payload);
  return queue(item.release());
}

vorn_ipc::Result<void, std::string> TsfnEmitter::emit_text(std::string_view event, std::string payload) {
  auto item = pool_->take();
  // The caller's buffer travels; the one the item brought back is freed
  // here, on the thread that made it.
  item->event.payload.swap(payload);
  item->event.name.assign(event);
  item->ascii = is_ascii(item->event.payload);
  return queue(item.release());
}

vorn_ipc::Result<void, std::string> TsfnEmitter::queue(QueuedEvent* item) {
  auto status = handle_->call(item, napi_tsfn_nonblocking);
  // Ok: the host's queue owns the item now.
  if (status.value == napi_ok) return {};
  pool_->give_back(std::unique_ptr<QueuedEvent>(item));
  if (status.value == napi_queue_full) return {};
  return vorn_ipc::err("threadsafe emit failed: " + std::string(status.name()));
}

}  // namespace vorn_ipc_node
