// The core client object: configuration, the shared state that the
// connection loop and the host's calls work on, and the client thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "vorn_ipc/bootstrap.hpp"
#include "vorn_ipc/connection_loop.hpp"
#include "vorn_ipc/connection_state.hpp"
#include "vorn_ipc/event_emitter.hpp"
#include "vorn_ipc/metrics.hpp"
#include "vorn_ipc/rpc.hpp"
#include "vorn_ipc/server_discovery.hpp"
#include "vorn_ipc/timing.hpp"

namespace vorn_ipc::client {

class VornIpcClient {
 public:
  VornIpcClient(event_emitter::SharedEmitter emitter, std::string protocol_version, std::string client_id,
                std::string client_version, bool tls_enabled);
  // Dropping never blocks: a running loop's thread is detached and ends by
  // itself once the dropped discovery has closed its channel.
  ~VornIpcClient();
  VornIpcClient(const VornIpcClient&) = delete;
  VornIpcClient& operator=(const VornIpcClient&) = delete;

  // Replaces the offered features.
  VornIpcClient& with_features(std::vector<std::string> features);
  // The platform's bootstrap driver, used while TLS is on.
  VornIpcClient& with_bootstrap_driver(bootstrap::BootstrapDriver driver);
  // Time limits; the defaults are the production values.
  VornIpcClient& with_timing(Timing timing);
  VornIpcClient& with_metrics(std::shared_ptr<metrics::MetricsSink> sink);
  VornIpcClient& with_echo_observer(std::shared_ptr<metrics::EchoObserver> observer);
  // A runtime whose threads also run the host's calls: connections do their
  // I/O there, so a request, its response and the events need no thread of
  // the loop's. The client keeps no share of it.
  VornIpcClient& with_io_runtime(std::weak_ptr<rt::Runtime> io);

  // Takes a discovery whose monitoring runs and the receiver of its channel,
  // and runs the connection loop on a thread of its own. When the system
  // refuses that thread, the client is left as it was (a loop already
  // running goes on) and the given discovery is dropped.
  Result<void, std::error_code> start(std::unique_ptr<server_discovery::ServerDiscovery> discovery,
                                      server_discovery::ServerEventReceiver events);
  // Drops the discovery and waits for the loop's thread.
  void stop();

  rt::Task<Result<rpc::RpcMessage, rpc::RpcError>> send_request(std::string action, json::Value data);
  rt::Task<Result<void, rpc::RpcError>> send_response(std::string id, std::string action, json::Value data);
  // As the two above, for messages framed already (rpc::frame_message), so
  // that a caller can do that work where it suits it; a request gives its
  // response as serialize_rpc_message writes it.
  rt::Task<Result<std::string, rpc::RpcError>> send_request_frame(rpc::OutgoingFrame request);
  rt::Task<Result<void, rpc::RpcError>> send_response_frame(rpc::OutgoingFrame response);
  rt::Task<connection_state::ConnectionState> get_connection_state();
  std::vector<std::string> get_accepted_features();

 private:
  std::shared_ptr<rt::AsyncMutex<rpc::RPCClient>> rpc_;
  std::mutex discovery_mutex_;
  std::unique_ptr<server_discovery::ServerDiscovery> discovery_;
  std::mutex loop_thread_mutex_;
  std::thread loop_thread_;
  event_emitter::SharedEmitter emitter_;
  std::shared_ptr<connection_state::SharedState> state_;
  std::string protocol_version_;
  std::string client_id_;
  std::string client_version_;
  std::vector<std::string> features_;
  std::shared_ptr<AcceptedFeatures> accepted_features_;
  std::shared_ptr<bootstrap::SharedTlsState> tls_state_;
  std::shared_ptr<metrics::MetricsSink> metrics_;
  std::shared_ptr<metrics::EchoObserver> echo_observer_;
  Timing timing_;
  bool tls_enabled_;
  bootstrap::BootstrapDriver bootstrap_driver_;
  std::weak_ptr<rt::Runtime> io_runtime_;
};

}  // namespace vorn_ipc::client
