#include "vorn_ipc/client.hpp"

#include <system_error>

namespace vorn_ipc::client {

VornIpcClient::VornIpcClient(event_emitter::SharedEmitter emitter, std::string protocol_version, std::string client_id,
                             std::string client_version, bool tls_enabled)
    : emitter_(std::move(emitter)),
      state_(std::make_shared<connection_state::SharedState>()),
      protocol_version_(std::move(protocol_version)),
      client_id_(std::move(client_id)),
      client_version_(std::move(client_version)),
      accepted_features_(std::make_shared<AcceptedFeatures>()),
      tls_state_(std::make_shared<bootstrap::SharedTlsState>()),
      tls_enabled_(tls_enabled) {
  rpc_ = std::make_shared<echo_health::RpcLock>(std::in_place, emitter_, timing_);
}

VornIpcClient::~VornIpcClient() {
  {
    std::lock_guard lock(discovery_mutex_);
    discovery_.reset();
  }
  std::lock_guard lock(loop_thread_mutex_);
  if (loop_thread_.joinable()) loop_thread_.detach();
}

VornIpcClient& VornIpcClient::with_features(std::vector<std::string> features) {
  features_ = std::move(features);
  return *this;
}

VornIpcClient& VornIpcClient::with_bootstrap_driver(bootstrap::BootstrapDriver driver) {
  bootstrap_driver_ = std::move(driver);
  return *this;
}

VornIpcClient& VornIpcClient::with_timing(Timing timing) {
  timing_ = std::move(timing);
  // The RPC client holds the request limit; nothing runs yet, so a fresh one
  // with the same emitter replaces it.
  rpc_ = std::make_shared<echo_health::RpcLock>(std::in_place, emitter_, timing_);
  return *this;
}

VornIpcClient& VornIpcClient::with_metrics(std::shared_ptr<metrics::MetricsSink> sink) {
  metrics_ = std::move(sink);
  return *this;
}

VornIpcClient& VornIpcClient::with_echo_observer(std::shared_ptr<metrics::EchoObserver> observer) {
  echo_observer_ = std::move(observer);
  return *this;
}

VornIpcClient& VornIpcClient::with_io_runtime(std::weak_ptr<rt::Runtime> io) {
  io_runtime_ = std::move(io);
  return *this;
}

Result<void, std::error_code> VornIpcClient::start(std::unique_ptr<server_discovery::ServerDiscovery> discovery,
                                                   server_discovery::ServerEventReceiver events) {
  LoopInputs inputs;
  inputs.client_id = client_id_;
  inputs.protocol_version = protocol_version_;
  inputs.client_version = client_version_;
  inputs.features = features_;
  inputs.rpc = rpc_;
  inputs.state = state_;
  inputs.emitter = emitter_;
  inputs.events = std::move(events);
  inputs.tls_state = tls_state_;
  inputs.accepted_features = accepted_features_;
  inputs.echo_observer = echo_observer_;
  inputs.metrics = metrics_;
  inputs.tls_enabled = tls_enabled_;
  inputs.bootstrap_driver = bootstrap_driver_;
  inputs.timing = timing_;
  inputs.io_runtime = io_runtime_;

  // The thread comes first: when the system refuses it, nothing of this
  // start is kept (the new discovery goes, with the inputs' receiver), and a
  // loop already running goes on with its own discovery.
  std::thread thread;
  try {
    thread = std::thread([inputs = std::move(inputs)]() mutable {
      try {
        // This thread alone drives the loop's runtime: the loop, the
        // listener, the echo monitor and the timers only ever wait, so one
        // thread serves them all, and each wake-up lands on the thread that
        // is already awake instead of on an idle worker.
        rt::Runtime runtime(0);
        auto loop = connection_loop(std::move(inputs), runtime.executor());
        runtime.run(std::move(loop));
      } catch (...) {
        // A runtime that cannot be made, or a fault inside the loop, ends this
        // thread only; the state stays as it was.
      }
    });
  } catch (const std::system_error& e) {
    return err(e.code());
  }

  {
    std::lock_guard lock(discovery_mutex_);
    discovery_ = std::move(discovery);  // the one replaced closes its channel
  }
  std::lock_guard lock(loop_thread_mutex_);
  if (loop_thread_.joinable()) loop_thread_.detach();
  loop_thread_ = std::move(thread);
  return {};
}

void VornIpcClient::stop() {
  {
    std::unique_ptr<server_discovery::ServerDiscovery> dropped;
    std::lock_guard lock(discovery_mutex_);
    dropped = std::move(discovery_);
  }
  std::lock_guard lock(loop_thread_mutex_);
  if (loop_thread_.joinable()) loop_thread_.join();
}

// The calls below hand their coroutine what it needs of the client as
// arguments: a coroutine starts only when first awaited, and by then its
// client may be gone.
namespace {

rt::Task<Result<std::string, rpc::RpcError>> locked_request(std::shared_ptr<echo_health::RpcLock> rpc,
                                                                rpc::OutgoingFrame request) {
  auto lock = rpc->lock();
  auto guard = co_await std::move(lock);
  auto sent = guard->send_request_frame(std::move(request));
  co_return co_await std::move(sent);
}

rt::Task<Result<void, rpc::RpcError>> locked_response(std::shared_ptr<echo_health::RpcLock> rpc,
                                                      rpc::OutgoingFrame response) {
  auto lock = rpc->lock();
  auto guard = co_await std::move(lock);
  auto sent = guard->send_frame(std::move(response));
  co_return co_await std::move(sent);
}

rt::Task<Result<rpc::RpcMessage, rpc::RpcError>> failed_request(rpc::RpcError error) { co_return err(std::move(error)); }

rt::Task<Result<rpc::RpcMessage, rpc::RpcError>> request_message(rt::Task<Result<std::string, rpc::RpcError>> request) {
  auto answer = co_await std::move(request);
  co_return rpc::response_message(std::move(answer));
}

// A message that could not be framed fails as its send would have: the
// slot is looked at under the client's lock, as for any send, and without a
// connection the answer is NotConnected whatever the message.
template <class T>
rt::Task<Result<T, rpc::RpcError>> unframed(std::shared_ptr<echo_health::RpcLock> rpc, rpc::RpcError failure) {
  auto lock = rpc->lock();
  auto guard = co_await std::move(lock);
  co_return err(guard->unframed(std::move(failure)));
}

rt::Task<connection_state::ConnectionState> read_state(std::shared_ptr<connection_state::SharedState> state) {
  co_return state->get();
}

}  // namespace

rt::Task<Result<rpc::RpcMessage, rpc::RpcError>> VornIpcClient::send_request(std::string action, json::Value data) {
  auto built = rpc::RpcMessage::new_request(std::move(action), std::move(data));
  if (!built) return failed_request(rpc::RpcError::serialization(std::move(built).error()));
  auto framed = rpc::frame_message(built.value());
  if (!framed) return unframed<rpc::RpcMessage>(rpc_, std::move(framed).error());
  return request_message(send_request_frame(std::move(framed).value()));
}

rt::Task<Result<void, rpc::RpcError>> VornIpcClient::send_response(std::string id, std::string action,
                                                                   json::Value data) {
  auto framed = rpc::frame_message(rpc::RpcMessage{std::move(id), std::move(action), "response", std::move(data)});
  if (!framed) return unframed<void>(rpc_, std::move(framed).error());
  return send_response_frame(std::move(framed).value());
}

rt::Task<Result<std::string, rpc::RpcError>> VornIpcClient::send_request_frame(rpc::OutgoingFrame request) {
  return locked_request(rpc_, std::move(request));
}

rt::Task<Result<void, rpc::RpcError>> VornIpcClient::send_response_frame(rpc::OutgoingFrame response) {
  return locked_response(rpc_, std::move(response));
}

rt::Task<connection_state::ConnectionState> VornIpcClient::get_connection_state() { return read_state(state_); }

std::vector<std::string> VornIpcClient::get_accepted_features() {
  std::lock_guard lock(accepted_features_->mutex);
  return accepted_features_->list;
}

}  // namespace vorn_ipc::client
