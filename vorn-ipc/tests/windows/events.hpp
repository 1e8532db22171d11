// Reading a discovery's event channel from a test thread, with a limit.
#pragma once

#include <chrono>
#include <optional>

#include "vorn_ipc/runtime.hpp"
#include "vorn_ipc/server_discovery.hpp"
#include "vorn_ipc/windows/discovery.hpp"

namespace stage {

using vorn_ipc::server_discovery::ServerEvent;
using vorn_ipc::server_discovery::ServerEventReceiver;
using Received = vorn_ipc::rt::RecvResult<ServerEvent>;

// Boxed: Asio's || flattens a variant result into its own variant, which
// with_timeout does not expect.
struct Boxed {
  Received value;
};
inline vorn_ipc::rt::Task<Boxed> recv_boxed(ServerEventReceiver* rx) {
  auto next = rx->recv();
  co_return Boxed{co_await std::move(next)};
}

inline vorn_ipc::rt::Task<std::optional<Received>> recv_within(ServerEventReceiver* rx,
                                                               std::chrono::milliseconds limit) {
  auto next = recv_boxed(rx);
  auto bounded = vorn_ipc::rt::with_timeout(std::move(next), limit);
  auto r = co_await std::move(bounded);
  if (!r) co_return std::nullopt;
  co_return std::move(r->value);
}

// A watcher's pauses far beyond any wait of a test, so that a watcher that
// paused before a read it owes shows as a missing event, however loaded the
// machine.
inline vorn_ipc::server_discovery::windows::WatcherTiming far_pauses() {
  using namespace std::chrono_literals;
  vorn_ipc::server_discovery::windows::WatcherTiming timing;
  timing.missing_key_wait = 120s;
  timing.change_wait = 120s;
  timing.error_sleep = 120s;
  return timing;
}

class EventTap {
 public:
  explicit EventTap(ServerEventReceiver rx) : rx_(std::move(rx)) {}
  // The next event, or nullopt when none comes within `limit` (or the
  // channel reports something else).
  std::optional<ServerEvent> next(std::chrono::milliseconds limit) {
    auto r = runtime_.block_on(recv_within(&rx_, limit));
    if (!r) return std::nullopt;
    if (auto* e = std::get_if<ServerEvent>(&*r)) return *e;
    return std::nullopt;
  }
  // True when the channel reports closed within `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    auto r = runtime_.block_on(recv_within(&rx_, limit));
    return r && std::holds_alternative<vorn_ipc::rt::Closed>(*r);
  }

 private:
  vorn_ipc::rt::Runtime runtime_{1};
  ServerEventReceiver rx_;
};

}  // namespace stage
