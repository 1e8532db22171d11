// How the core reports to its host. Implementations are called from several
// threads at once, often while the caller holds locks, so `emit` must only
// queue the event and never call back into the client.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vorn_ipc/json.hpp"
#include "vorn_ipc/result.hpp"

namespace vorn_ipc::event_emitter {

inline constexpr std::string_view CONNECTION_STATE_CHANGED = "connection-state-changed";
inline constexpr std::string_view RPC_CONNECTED = "rpc-connected";
inline constexpr std::string_view RPC_DISCONNECTED = "rpc-disconnected";
inline constexpr std::string_view RPC_REQUEST = "rpc-request";

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Hands one event to the host; `data` is only lent for the call. Every
  // caller in the core ignores a failure.
  virtual Result<void, std::string> emit(std::string_view event, const json::Value& data) = 0;
  // Hands over an event whose payload is already written, as `emit` would
  // write it; the text is only lent for the call. An emitter that queues
  // text copies it as it stands; this default reads it back for `emit`.
  virtual Result<void, std::string> emit_text(std::string_view event, std::string_view payload) {
    auto data = json::parse(payload);
    if (!data) return err(std::move(data).error().message);
    return emit(event, data.value());
  }
};

using SharedEmitter = std::shared_ptr<EventEmitter>;

}  // namespace vorn_ipc::event_emitter
