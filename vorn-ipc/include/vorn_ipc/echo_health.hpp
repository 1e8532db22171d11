// The echo monitor: while a connection is up, the client checks now and then
// that the server still answers.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vorn_ipc/metrics.hpp"
#include "vorn_ipc/result.hpp"
#include "vorn_ipc/rpc.hpp"
#include "vorn_ipc/runtime.hpp"
#include "vorn_ipc/timing.hpp"

namespace vorn_ipc::echo_health {

using RpcLock = rt::AsyncMutex<rpc::RPCClient>;

// One check: fails with a text when the RPC client is busy, the server does
// not answer in time, the request fails or the answer is not the echo.
rt::Task<Result<void, std::string>> perform_echo(std::shared_ptr<RpcLock> rpc, Timing::ms timeout);

// Starts a detached monitor on `ex`; only `token` ends it.
void spawn_echo_monitor(const rt::Executor& ex, std::shared_ptr<RpcLock> rpc,
                        std::shared_ptr<metrics::EchoObserver> observer, rt::CancellationToken token,
                        Timing timing);

// The connection loop's grip on the running monitor.
class EchoMonitorHandle {
 public:
  EchoMonitorHandle(std::shared_ptr<RpcLock> rpc, std::shared_ptr<metrics::EchoObserver> observer, Timing timing)
      : rpc_(std::move(rpc)), observer_(std::move(observer)), timing_(std::move(timing)) {}

  // Cancels the running monitor, if any; a check under way still completes.
  void stop();
  // Stops the running monitor and starts a new one on `ex`.
  void restart(const rt::Executor& ex);
  bool running() const { return cancel_.has_value(); }

 private:
  std::shared_ptr<RpcLock> rpc_;
  std::shared_ptr<metrics::EchoObserver> observer_;
  Timing timing_;
  std::optional<rt::CancellationToken> cancel_;
};

}  // namespace vorn_ipc::echo_health
