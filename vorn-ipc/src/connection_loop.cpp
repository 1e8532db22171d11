#include "vorn_ipc/connection_loop.hpp"

namespace vorn_ipc::client {

using connection_state::ConnectionErrorCode;
using connection_state::ConnectionState;
using server_discovery::ServerEvent;

std::string_view time_to_ready_bucket(std::uint64_t ms) {
  if (ms == 0) return "0_1";
  if (ms < 5) return "1_5";
  if (ms < 10) return "5_10";
  if (ms < 50) return "10_50";
  if (ms < 100) return "50_100";
  if (ms < 500) return "100_500";
  if (ms < 1000) return "500_1000";
  if (ms < 5000) return "1000_5000";
  return "5000_plus";
}

namespace {

class Loop {
 public:
  Loop(LoopInputs in, rt::Executor ex)
      : in_(std::move(in)), ex_(std::move(ex)), echo_(in_.rpc, in_.echo_observer, in_.timing) {}
  // The connection's write half outlives the loop, its I/O does not,
  // wherever it runs: nothing the server sends afterwards is delivered and
  // later sends fail at once, as when the loop's own runtime ends. The loop's
  // end does not disconnect: the socket stays open until the next
  // disconnect drops the write half.
  ~Loop() {
    if (connection_end_) (*connection_end_)();
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  rt::Task<void> run() {
    spawn_timer();
    for (;;) {
      auto next = in_.events.recv();
      auto event = co_await std::move(next);
      auto* server_event = std::get_if<ServerEvent>(&event);
      // Closed, or fell more than a channel's worth behind: either way the
      // loop ends, leaving state and connection as they are.
      if (server_event == nullptr) co_return;

      auto lock = in_.rpc->lock();
      auto rpc = co_await std::move(lock);
      // A fault inside an event (memory running out in the TLS set-up, a
      // driver that throws) ends that event as its step would have failed;
      // it must not end the loop, which alone reacts to the discovery.
      bool faulted = false;
      try {
        if (server_event->tag == ServerEvent::Tag::ServerLost) {
          step_ = Step::Lost;
          auto handle = on_server_lost(*rpc);
          co_await std::move(handle);
        } else {
          step_ = in_.tls_enabled ? Step::Bootstrap : Step::Connect;
          auto handle = on_server_available(*rpc, server_event->port);
          co_await std::move(handle);
        }
      } catch (...) {
        faulted = true;
      }
      if (faulted) {
        try {
          auto failed = fail_step(*rpc);
          co_await std::move(failed);
        } catch (...) {
          // Nothing is left to report the failure with; the next event
          // starts afresh.
        }
      }
    }
  }

 private:
  // Where a server-available event stands, for what a fault there gives.
  enum class Step { Lost, Bootstrap, Connect, Handshake };

  // The end of an event whose step faulted: a connection it may have left
  // goes, and the state becomes the failure of that step. A lost server has
  // no failed state of its own.
  rt::Task<void> fail_step(rpc::RPCClient& rpc) {
    if (step_ == Step::Lost) co_return;
    if (step_ != Step::Bootstrap) {
      auto disconnect = rpc.disconnect();
      co_await std::move(disconnect);
    }
    set_state(ConnectionState::failed(step_ == Step::Bootstrap ? ConnectionErrorCode::BootstrapFailed
                                      : step_ == Step::Connect ? ConnectionErrorCode::ConnectionFailed
                                                               : ConnectionErrorCode::HandshakeFailed));
  }

  void set_state(ConnectionState s) {
    std::lock_guard lock(in_.state->mutex);
    in_.state->state = s;
    connection_state::emit_connection_state_changed(*in_.emitter, s);
  }

  void publish_generation() { generation_sender_.publish(++generation_); }

  void spawn_timer() {
    connection_state::spawn_discovery_timeout(ex_, generation_, generation_sender_.subscribe(), in_.state,
                                              in_.emitter, in_.timing.discovery_timeout);
  }

  rt::Task<void> on_server_lost(rpc::RPCClient& rpc) {
    echo_.stop();
    auto disconnect = rpc.disconnect();
    co_await std::move(disconnect);
    in_.tls_state->clear();
    bool was_connected;
    {
      std::lock_guard lock(in_.state->mutex);
      was_connected = in_.state->state.status() == ConnectionState::Status::Connected;
      if (was_connected) {
        metrics::record(in_.metrics, "tls_server_restart_detected");
        in_.state->state = ConnectionState::connecting();
        connection_state::emit_connection_state_changed(*in_.emitter, in_.state->state);
      }
    }
    if (was_connected) {
      publish_generation();
      spawn_timer();
    }
  }

  rt::Task<void> on_server_available(rpc::RPCClient& rpc, std::uint16_t port) {
    auto started = rt::Clock::now();
    auto disconnect = rpc.disconnect();
    co_await std::move(disconnect);
    publish_generation();
    set_state(ConnectionState::connecting());

    std::optional<bootstrap::TlsState> tls;
    if (in_.tls_enabled) {
      bool bootstrapped = false;
      if (in_.bootstrap_driver) {
        auto boot = in_.bootstrap_driver(in_.client_id, in_.tls_state, in_.metrics, in_.timing);
        bootstrapped = co_await std::move(boot);
      }
      if (!bootstrapped) {
        set_state(ConnectionState::failed(ConnectionErrorCode::BootstrapFailed));
        co_return;
      }
      tls = in_.tls_state->copy();
      step_ = Step::Connect;
    }

    const std::string address = "127.0.0.1:" + std::to_string(port);
    for (int attempt = 1;; ++attempt) {
      // Held for the attempt: the shared runtime must outlast the socket
      // made on it until the stream is registered with it.
      auto io = in_.io_runtime.lock();
      auto connect = rpc.connect(address, tls, io ? io->executor() : ex_);
      auto connected = co_await std::move(connect);
      io.reset();
      if (connected.ok()) {
        connection_end_ = rpc.connection_end();
        break;
      }
      auto kind = connected.error().kind();
      bool retryable = kind == rpc::RpcError::Kind::Network || kind == rpc::RpcError::Kind::TlsHandshake;
      if (!retryable || attempt >= CONNECT_MAX_ATTEMPTS) {
        set_state(ConnectionState::failed(ConnectionErrorCode::ConnectionFailed));
        co_return;
      }
      const auto& delays = in_.timing.connect_retry_delays;
      auto delay = delays.empty() ? Timing::ms{0} : delays[std::min<std::size_t>(attempt - 1, delays.size() - 1)];
      auto pause = rt::sleep_for(delay);
      co_await std::move(pause);
    }

    step_ = Step::Handshake;
    auto handshake =
        rpc.perform_handshake(in_.protocol_version, in_.client_id, in_.client_version, in_.features);
    auto accepted = co_await std::move(handshake);
    if (!accepted.ok()) {
      auto disconnect_again = rpc.disconnect();
      co_await std::move(disconnect_again);
      set_state(ConnectionState::failed(ConnectionErrorCode::HandshakeFailed));
      co_return;
    }

    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(rt::Clock::now() - started).count();
    metrics::record(in_.metrics, "tls_time_to_ready_ms",
                    metrics::labels({{"appId", in_.client_id},
                                     {"duration_ms", std::string(time_to_ready_bucket(
                                                         static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed))))}}));
    {
      std::lock_guard lock(in_.accepted_features->mutex);
      in_.accepted_features->list = std::move(accepted.value());
    }
    std::lock_guard lock(in_.state->mutex);
    in_.state->state = ConnectionState::connected();
    connection_state::emit_connection_state_changed(*in_.emitter, in_.state->state);
    publish_generation();
    echo_.restart(ex_);
  }

  LoopInputs in_;
  rt::Executor ex_;
  Step step_ = Step::Lost;
  // The end of the latest connection this loop made.
  std::optional<rpc::ConnectionEnd> connection_end_;
  std::uint64_t generation_ = 0;
  rt::GenerationSender generation_sender_{0};
  echo_health::EchoMonitorHandle echo_;
};

}  // namespace

// GCC 12 pairs this coroutine frame's operator delete with the wrong
// allocation function (a false positive of that compiler; Asio's frame
// allocates and frees through its own pair).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
rt::Task<void> connection_loop(LoopInputs inputs, rt::Executor runtime) {
  Loop loop(std::move(inputs), std::move(runtime));
  auto run = loop.run();
  co_await std::move(run);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace vorn_ipc::client
