// Thread-safe functions: the record that guards one against use after the
// host has finalised it, and the event emitter built on one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "status.hpp"
#include "vorn_ipc/event_emitter.hpp"

namespace vorn_ipc_node {

// One thread-safe function. The holder of the last strong reference
// releases it; the host's finaliser only holds a weak one and marks the
// function aborted, after which nothing touches it any more.
class TsfnHandle {
 public:
  struct Params {
    napi_value func = nullptr;  // none for a function without JavaScript callee
    const char* resource_name = "";
    void* context = nullptr;
    // Keeps `context` alive for as long as the function can be called back.
    std::shared_ptr<void> context_owner;
    napi_threadsafe_function_call_js call_js = nullptr;
  };

  static BindingResult<std::shared_ptr<TsfnHandle>> create(napi_env env, const Params& params);

  TsfnHandle() = default;
  ~TsfnHandle();
  TsfnHandle(const TsfnHandle&) = delete;
  TsfnHandle& operator=(const TsfnHandle&) = delete;

  // Queues `item`; "Closing" once the function is finalised or closing. The
  // item stays the caller's unless the result is Ok.
  NodeApiStatus call(void* item, napi_threadsafe_function_call_mode mode);

 private:
  static void finalize(napi_env env, void* finalize_data, void* hint);

  // The state lives apart from the handle and the finaliser holds it
  // strongly: the host may finalise the function while the handle's last
  // reference is being dropped on another thread, and then the handle must
  // still see that before it releases the function.
  struct Control {
    // The calls in flight, and CLOSED once the function is finalised or a
    // call has found it closing (Node-API has then dropped this thread's
    // share). The finaliser sets CLOSED and waits for the calls in flight,
    // which never block, so that none of them touches the function after
    // the host has freed it. On a line of its own: only the threads that
    // call touch it, once on the way in and once on the way out.
    static constexpr std::uint32_t CLOSED = 1u << 31;
    alignas(64) std::atomic<std::uint32_t> state{0};
    std::shared_ptr<void> context_owner;
  };
  // One call's claim on the function; open unless the function is closed.
  class Use;

  napi_threadsafe_function function_ = nullptr;
  std::shared_ptr<Control> control_ = std::make_shared<Control>();
};

// One queued event.
struct EmitEvent {
  std::string name;
  std::string payload;
};

// One event on its way through the host's queue.
struct QueuedEvent;
class EventPool;

// The core's only EventEmitter: hands each event to the JavaScript thread,
// where the host's callback gets the name and the payload text.
class TsfnEmitter final : public vorn_ipc::event_emitter::EventEmitter {
 public:
  static BindingResult<std::shared_ptr<TsfnEmitter>> create(napi_env env, napi_value callback);

  vorn_ipc::Result<void, std::string> emit(std::string_view event, const vorn_ipc::json::Value& data) override;
  vorn_ipc::Result<void, std::string> emit_text(std::string_view event, std::string_view payload) override;

 private:
  TsfnEmitter(std::shared_ptr<TsfnHandle> handle, std::shared_ptr<EventPool> pool)
      : handle_(std::move(handle)), pool_(std::move(pool)) {}
  vorn_ipc::Result<void, std::string> queue(QueuedEvent* item);
  std::shared_ptr<TsfnHandle> handle_;
  std::shared_ptr<EventPool> pool_;
};

}  // namespace vorn_ipc_node
