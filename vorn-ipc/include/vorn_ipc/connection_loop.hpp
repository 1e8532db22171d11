// The connection loop: consumes discovery events one at a time and turns
// each into connection work.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vorn_ipc/bootstrap.hpp"
#include "vorn_ipc/connection_state.hpp"
#include "vorn_ipc/echo_health.hpp"
#include "vorn_ipc/event_emitter.hpp"
#include "vorn_ipc/metrics.hpp"
#include "vorn_ipc/server_discovery.hpp"
#include "vorn_ipc/timing.hpp"

namespace vorn_ipc::client {

inline constexpr int CONNECT_MAX_ATTEMPTS = 3;

struct AcceptedFeatures {
  std::mutex mutex;
  std::vector<std::string> list;
};

// Everything the loop works on: copies of the configuration and shares of
// the client's state.
struct LoopInputs {
  std::string client_id;
  std::string protocol_version;
  std::string client_version;
  std::vector<std::string> features;
  std::shared_ptr<echo_health::RpcLock> rpc;
  std::shared_ptr<connection_state::SharedState> state;
  event_emitter::SharedEmitter emitter;
  server_discovery::ServerEventReceiver events;
  std::shared_ptr<bootstrap::SharedTlsState> tls_state;
  std::shared_ptr<AcceptedFeatures> accepted_features;
  std::shared_ptr<metrics::EchoObserver> echo_observer;
  std::shared_ptr<metrics::MetricsSink> metrics;
  bool tls_enabled = true;
  bootstrap::BootstrapDriver bootstrap_driver;
  Timing timing;
  // Where the connection's I/O and its listener run when the host shares a
  // runtime for them: the thread that already waits for the host's requests
  // then also reads their responses. While it is gone, or when none is
  // given, the loop's own runtime serves.
  std::weak_ptr<rt::Runtime> io_runtime;
};

// Runs until the event channel reports closed or lagged. The loop's own
// tasks (discovery timers, the echo monitor, the listener) go to `runtime`;
// a listener on the shared I/O runtime is ended with the loop, as one on
// `runtime` ends with it.
rt::Task<void> connection_loop(LoopInputs inputs, rt::Executor runtime);

// The "duration_ms" label of the time to ready.
std::string_view time_to_ready_bucket(std::uint64_t elapsed_ms);

}  // namespace vorn_ipc::client
