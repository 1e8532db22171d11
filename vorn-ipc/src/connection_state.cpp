/*
 * Turns a connection state into the text and event payload it is shown as, and times discovery.
 * spawn_discovery_timeout starts a detached task that waits for either a newer generation from the
 * loop's sender or the timeout. It acts only when the time runs out while the generation is
 * unchanged and the shared state still reads connecting. It then sets failed with ServiceNotFound
 * and emits the change, all under the state's mutex.
 */
#include "vorn_ipc/connection_state.hpp"

namespace vorn_ipc::connection_state {

std::string_view error_code_text(ConnectionErrorCode code) {
  switch (code) {
    case ConnectionErrorCode::BootstrapFailed:
      return "bootstrap_failed";
    case ConnectionErrorCode::ConnectionFailed:
      return "connection_failed";
    case ConnectionErrorCode::HandshakeFailed:
      return "handshake_failed";
    case ConnectionErrorCode::ServiceNotFound:
      return "service_not_found";
  }
  return "";
}

std::string_view ConnectionState::status_text() const {
  switch (status_) {
    case Status::Connecting:
      return "connecting";
    case Status::Connected:
      return "connected";
    case Status::Failed:
      return "failed";
  }
  return "";
}

// Only a failed state carries errorCode, e.g. {"status":"failed","errorCode":"handshake_failed"};
// the other states have status alone.
json::Value ConnectionState::to_event_payload() const {
  json::Value payload = json::Value::object();
  payload["status"] = status_text();
  if (status_ == Status::Failed) payload["errorCode"] = error_code_text(code_);
  return payload;
}

// Builds the same shape as to_event_payload straight into a string, e.g. {"status":"connecting"}.
std::string ConnectionState::to_state_text() const {
  std::string out = "{\"status\":";
  json::write_string(status_text(), out);
  if (status_ == Status::Failed) {
    out += ",\"errorCode\":";
    json::write_string(error_code_text(code_), out);
  }
  out += '}';
  return out;
}

void emit_connection_state_changed(event_emitter::EventEmitter& emitter, const ConnectionState& state) {
  (void)emitter.emit(event_emitter::CONNECTION_STATE_CHANGED, state.to_event_payload());
}

namespace {

// Completes once a generation other than `generation` is published, or the
// loop that publishes them is gone.
rt::Task<void> generation_moved_on(rt::GenerationReceiver* receiver, std::uint64_t generation) {
  // The latest value is checked before each wait, so a generation published before the task first
  // ran is not missed; changed() giving false ends the wait too.
  for (;;) {
    if (receiver->latest() != generation) co_return;
    auto changed = receiver->changed();
    bool alive = co_await std::move(changed);
    if (!alive) co_return;
  }
}

rt::Task<void> discovery_timeout(std::uint64_t generation, rt::GenerationReceiver receiver,
                                 std::shared_ptr<SharedState> state, event_emitter::SharedEmitter emitter,
                                 std::chrono::milliseconds timeout) {
  auto moved_on = generation_moved_on(&receiver, generation);
  auto wait = rt::with_timeout(std::move(moved_on), timeout);
  // If the wait completed in time, the generation moved on or its sender is gone, and the timer
  // has nothing to do.
  if (co_await std::move(wait)) co_return;

  std::lock_guard lock(state->mutex);
  // A server-available event may have begun between the time running out and
  // this lock: its "connecting" is not the one this timer was set for.
  if (receiver.latest() != generation) co_return;
  // Any state other than connecting, such as connected or an earlier failure, is left as it is.
  if (state->state.status() != ConnectionState::Status::Connecting) co_return;
  state->state = ConnectionState::failed(ConnectionErrorCode::ServiceNotFound);
  emit_connection_state_changed(*emitter, state->state);
}

}  // namespace

void spawn_discovery_timeout(const rt::Executor& ex, std::uint64_t generation, rt::GenerationReceiver receiver,
                             std::shared_ptr<SharedState> state, event_emitter::SharedEmitter emitter,
                             std::chrono::milliseconds timeout) {
  rt::spawn_detached(ex, discovery_timeout(generation, std::move(receiver), std::move(state), std::move(emitter),
                                           timeout));
}

}  // namespace vorn_ipc::connection_state
