#include "tsfn.hpp"

#include <cstring>
#include <utility>

#include "item_pool.hpp"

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

class TsfnHandle::Use {
 public:
  explicit Use(Control& control)
      : control_(control), open_((control.state.fetch_add(1) & Control::CLOSED) == 0) {}
  ~Use() {
    if (control_.state.fetch_sub(1) == (Control::CLOSED | 1)) control_.state.notify_all();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  explicit operator bool() const { return open_; }

 private:
  Control& control_;
  bool open_;
};

TsfnHandle::~TsfnHandle() {
  Use use(*control_);
  if (function_ == nullptr || !use) return;
  // Cannot fail for a live function that still holds our share.
  napi_release_threadsafe_function(function_, napi_tsfn_release);
}

NodeApiStatus TsfnHandle::call(void* item, napi_threadsafe_function_call_mode mode) {
  Use use(*control_);
  if (!use) return {napi_closing};
  napi_status status = napi_call_threadsafe_function(function_, item, mode);
  // A call racing another that has just found the function closing can see
  // it already without this thread's share: that is the same closing.
  if (status == napi_invalid_arg) status = napi_closing;
  if (status == napi_closing) control_->state.fetch_or(Control::CLOSED);
  return {status};
}

void TsfnHandle::finalize(napi_env, void* finalize_data, void*) {
  std::unique_ptr<std::shared_ptr<Control>> control(static_cast<std::shared_ptr<Control>*>(finalize_data));
  auto& state = (*control)->state;
  // The host frees the function once this returns.
  for (auto seen = state.fetch_or(Control::CLOSED) | Control::CLOSED; seen != Control::CLOSED;
       seen = state.load()) {
    state.wait(seen);
  }
}

struct QueuedEvent {
  EmitEvent event;
  // Then the payload is the same text as Latin-1, which the host copies
  // without decoding it.
  bool ascii = false;
  QueuedEvent* pool_next = nullptr;
};

// Items come back from the JavaScript thread for reuse, so that an event's
// memory is taken and given back on the thread that writes the events.
// Freed on the JavaScript thread, each would go back to the writer's heap
// under that heap's lock, which both threads would then contend for on
// every event of a burst.
class EventPool {
 public:
  // An item whose payload keeps the capacity of an earlier event.
  std::unique_ptr<QueuedEvent> take() { return items_.take(); }

  void give_back(std::unique_ptr<QueuedEvent> item) {
    // What a burst leaves behind stays bounded: a few hundred small items.
    if (item->event.payload.capacity() > MAX_KEPT_PAYLOAD) return;
    items_.give_back(std::move(item));
  }

 private:
  static constexpr std::size_t MAX_KEPT_ITEMS = 512;
  static constexpr std::size_t MAX_KEPT_PAYLOAD = 4096;
  ItemPool<QueuedEvent> items_{MAX_KEPT_ITEMS};
};

namespace {

bool is_ascii(std::string_view text) {
  // Eight bytes at a time: this runs over every payload.
  std::uint64_t any = 0;
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    any |= word;
  }
  for (; at < text.size(); ++at) any |= static_cast<unsigned char>(text[at]);
  return (any & 0x8080808080808080u) == 0;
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

vorn_ipc::Result<void, std::string> TsfnEmitter::emit_text(std::string_view event, std::string_view payload) {
  auto item = pool_->take();
  // Into the buffer the item brought back: no allocation once it is large
  // enough.
  item->event.payload.assign(payload);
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
