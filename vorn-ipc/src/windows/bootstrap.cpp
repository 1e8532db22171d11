// The Windows bootstrap driver.
#include "vorn_ipc/windows/bootstrap.hpp"

#include <atomic>
#include <chrono>
#include <string_view>

namespace vorn_ipc::bootstrap::windows {

namespace {

using metrics::labels;
using Kind = BootstrapError::Kind;

// An exchange's own pipe I/O limit runs this much longer than the driver's
// wait for it, so that a server that never answers ends the attempt as its
// timeout however the two are scheduled, and the abandoned exchange still
// ends by itself soon after.
constexpr std::chrono::milliseconds EXCHANGE_IO_GRACE{1000};

// Holds one place of a client's budget until the exchange ends.
struct ExchangeSlot {
  explicit ExchangeSlot(std::shared_ptr<ExchangeBudget> b) : budget(std::move(b)) {}
  ~ExchangeSlot() { budget->running.fetch_sub(1); }
  std::shared_ptr<ExchangeBudget> budget;
};

// A place among the client's MAX_RUNNING_EXCHANGES, or null when all are
// taken.
std::shared_ptr<ExchangeSlot> take_exchange_slot(const std::shared_ptr<ExchangeBudget>& budget) {
  if (budget->running.fetch_add(1) >= MAX_RUNNING_EXCHANGES) {
    budget->running.fetch_sub(1);
    return nullptr;
  }
  return std::make_shared<ExchangeSlot>(budget);
}

struct AttemptPayload {
  std::string pipe_name;
  cert::ClientCertificate client_cert;
  std::shared_ptr<metrics::MetricsSink> metrics;
  bool code_signing_disabled = false;
  std::chrono::milliseconds io_limit;
};

// The job of the next attempt, with its own copy of the payload.
Result<AttemptJob, BootstrapError> start_exchange(const AttemptPayload& payload,
                                                   const std::shared_ptr<ExchangeBudget>& budget) {
  // Jobs that were given up on end by their own I/O limit; this bound keeps
  // a server that never answers from piling them up meanwhile.
  auto slot = take_exchange_slot(budget);
  if (!slot) return err(BootstrapError(Kind::TaskPanic, "No worker free for the bootstrap exchange"));
  return AttemptJob([payload, slot]() mutable {
    auto outcome = attempt_bootstrap(payload.pipe_name, payload.client_cert, payload.metrics,
                                     payload.code_signing_disabled, payload.io_limit);
    slot.reset();
    return outcome;
  });
}

std::string_view failure_reason(const BootstrapError& e) {
  switch (e.kind()) {
    case Kind::Connection:
      return "pipe_error";
    case Kind::Io:
      return "read_error";
    case Kind::Timeout:
      return "timeout";
    case Kind::Protocol:
      return "invalid_format";
    default:
      return "verification_error";
  }
}

}  // namespace

rt::Task<bool> run_windows(std::string client_id, std::shared_ptr<SharedTlsState> tls_state,
                           std::shared_ptr<metrics::MetricsSink> metrics, Timing timing,
                           std::shared_ptr<ExchangeBudget> budget) {
  auto pipe_name = read_bootstrap_pipe_name();
  for (auto delay : timing.pipe_name_retry_delays) {
    if (pipe_name) break;
    auto pause = rt::sleep_for(delay);
    co_await std::move(pause);
    pipe_name = read_bootstrap_pipe_name();
  }
  if (!pipe_name) {
    metrics::record(metrics, "tls_server_pid_not_found", labels({{"reason", "registry_missing"}}));
    co_return false;
  }
  metrics::record(metrics, "tls_server_discovered");

  auto client_cert = adopt_client_certificate(cert::ClientCertificate::generate(client_id), *tls_state, metrics);
  if (!client_cert) co_return false;

  AttemptPayload payload{std::move(*pipe_name), std::move(*client_cert), metrics, false,
                         timing.bootstrap_attempt_timeout + EXCHANGE_IO_GRACE};
  ExchangeAttempts attempts{[payload = std::move(payload), budget = std::move(budget)] {
                              return start_exchange(payload, budget);
                            },
                            "Bootstrap",
                            &failure_reason};
  auto exchanged =
      run_exchange_attempts(std::move(attempts), std::move(tls_state), std::move(metrics), std::move(timing));
  co_return co_await std::move(exchanged);
}

BootstrapDriver make_windows_driver() {
  return [budget = std::make_shared<ExchangeBudget>()](std::string client_id, std::shared_ptr<SharedTlsState> tls_state,
                                                       std::shared_ptr<metrics::MetricsSink> metrics, Timing timing) {
    return run_windows(std::move(client_id), std::move(tls_state), std::move(metrics), std::move(timing), budget);
  };
}

}  // namespace vorn_ipc::bootstrap::windows
