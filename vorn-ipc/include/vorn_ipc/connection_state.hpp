// The connection state the host sees, its two JSON forms, and the discovery
// timer that turns a lingering "connecting" into "service_not_found".
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "vorn_ipc/event_emitter.hpp"
#include "vorn_ipc/json.hpp"
#include "vorn_ipc/runtime.hpp"

namespace vorn_ipc::connection_state {

enum class ConnectionErrorCode { BootstrapFailed, ConnectionFailed, HandshakeFailed, ServiceNotFound };

std::string_view error_code_text(ConnectionErrorCode code);

class ConnectionState {
 public:
  enum class Status { Connecting, Connected, Failed };

  ConnectionState() = default;  // connecting

  static ConnectionState connecting() { return {Status::Connecting, ConnectionErrorCode::BootstrapFailed}; }
  static ConnectionState connected() { return {Status::Connected, ConnectionErrorCode::BootstrapFailed}; }
  static ConnectionState failed(ConnectionErrorCode code) { return {Status::Failed, code}; }

  Status status() const { return status_; }
  // Meaningful only when failed.
  ConnectionErrorCode error_code() const { return code_; }
  std::string_view status_text() const;

  // {"status":...} with "errorCode" first when failed (keys in byte order).
  json::Value to_event_payload() const;
  // {"status":...,"errorCode":...}: "status" first, as getConnectionState returns it.
  std::string to_state_text() const;

  bool operator==(const ConnectionState& o) const {
    return status_ == o.status_ && (status_ != Status::Failed || code_ == o.code_);
  }

 private:
  ConnectionState(Status s, ConnectionErrorCode c) : status_(s), code_(c) {}
  Status status_ = Status::Connecting;
  ConnectionErrorCode code_ = ConnectionErrorCode::BootstrapFailed;
};

// The state behind its lock. The lock is only ever held for a read, or for
// one change together with its event, so a plain mutex serves.
struct SharedState {
  std::mutex mutex;
  ConnectionState state = ConnectionState::connecting();
  ConnectionState get() {
    std::lock_guard lock(mutex);
    return state;
  }
};

void emit_connection_state_changed(event_emitter::EventEmitter& emitter, const ConnectionState& state);

// Starts the detached discovery timer on the caller's executor.
void spawn_discovery_timeout(const rt::Executor& ex, std::uint64_t generation, rt::GenerationReceiver receiver,
                             std::shared_ptr<SharedState> state, event_emitter::SharedEmitter emitter,
                             std::chrono::milliseconds timeout);

}  // namespace vorn_ipc::connection_state
