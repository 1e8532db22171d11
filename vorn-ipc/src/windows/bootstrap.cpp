// The Windows bootstrap driver.
#include "vorn_ipc/windows/bootstrap.hpp"

#include <atomic>
#include <exception>

namespace vorn_ipc::bootstrap::windows {

namespace {

using metrics::labels;
using Kind = BootstrapError::Kind;

std::atomic<int> running_exchanges{0};

// What an attempt's job hands back; neither field set means the job ended
// without an answer.
struct AttemptOutcome {
  std::optional<std::string> fingerprint;
  std::optional<BootstrapError> error;
};

struct AttemptPayload {
  std::string pipe_name;
  cert::ClientCertificate client_cert;
  std::shared_ptr<metrics::MetricsSink> metrics;
  bool code_signing_disabled = false;
  std::chrono::milliseconds io_limit;
};

AttemptOutcome run_exchange(const AttemptPayload& payload) {
  struct Slot {
    ~Slot() { running_exchanges.fetch_sub(1); }
  } slot;
  try {
    auto r = attempt_bootstrap(payload.pipe_name, payload.client_cert, payload.metrics, payload.code_signing_disabled,
                               payload.io_limit);
    if (r) return {std::move(r).value(), std::nullopt};
    return {std::nullopt, std::move(r).error()};
  } catch (const std::exception& e) {
    return {std::nullopt, BootstrapError(Kind::TaskPanic, e.what())};
  }
}

// One attempt on the pool for blocking jobs, waited for at most `limit`.
rt::Task<AttemptOutcome> run_attempt(AttemptPayload payload, std::chrono::milliseconds limit) {
  // Jobs that were given up on end by their own I/O limit; this bound keeps
  // a server that never answers from piling them up meanwhile.
  if (running_exchanges.fetch_add(1) >= MAX_RUNNING_EXCHANGES) {
    running_exchanges.fetch_sub(1);
    co_return AttemptOutcome{std::nullopt, BootstrapError(Kind::TaskPanic, "No worker free for the bootstrap exchange")};
  }
  auto job = [payload = std::move(payload)]() { return run_exchange(payload); };
  std::optional<AttemptOutcome> outcome;
  try {
    auto blocking = rt::spawn_blocking(std::move(job));
    auto bounded = rt::with_timeout(std::move(blocking), limit);
    outcome = co_await std::move(bounded);
  } catch (const std::exception& e) {
    co_return AttemptOutcome{std::nullopt, BootstrapError(Kind::TaskPanic, e.what())};
  }
  if (!outcome)
    co_return AttemptOutcome{
        std::nullopt, BootstrapError(Kind::Timeout, "Bootstrap timed out after " +
                                                        std::to_string(limit.count() / 1000) + "s")};
  if (!outcome->fingerprint && !outcome->error)
    outcome->error = BootstrapError(Kind::TaskPanic, "Bootstrap exchange ended without a result");
  co_return std::move(*outcome);
}

std::string failure_reason(const BootstrapError& e) {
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
                           std::shared_ptr<metrics::MetricsSink> metrics, Timing timing) {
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

  auto generated = cert::ClientCertificate::generate(client_id);
  if (!generated) {
    metrics::record(metrics, "tls_cert_generation_failed",
                    labels({{"side", "client"}, {"reason", "key_generation_error"}, {"attemptCount", "1"}}));
    co_return false;
  }
  metrics::record(metrics, "tls_cert_generation_succeeded", labels({{"side", "client"}}));
  const cert::ClientCertificate client_cert = std::move(generated).value();
  {
    std::lock_guard lock(tls_state->mutex);
    tls_state->state.client_cert = client_cert.clone();
  }

  for (int attempt = 1; attempt <= BOOTSTRAP_MAX_ATTEMPTS; ++attempt) {
    AttemptPayload payload{*pipe_name, client_cert.clone(), metrics, false, timing.bootstrap_attempt_timeout};
    auto running = run_attempt(std::move(payload), timing.bootstrap_attempt_timeout);
    AttemptOutcome outcome = co_await std::move(running);
    if (outcome.fingerprint) {
      {
        std::lock_guard lock(tls_state->mutex);
        tls_state->state.server_fingerprint = std::move(*outcome.fingerprint);
      }
      metrics::record(metrics, "tls_fingerprint_exchange_succeeded",
                      labels({{"side", "client"}, {"retries", std::to_string(attempt - 1)}}));
      co_return true;
    }
    const BootstrapError& error = *outcome.error;
    auto pause_index = static_cast<std::size_t>(attempt - 1);
    if (error.is_retryable() && attempt < BOOTSTRAP_MAX_ATTEMPTS) {
      if (pause_index < timing.bootstrap_retry_delays.size()) {
        auto pause = rt::sleep_for(timing.bootstrap_retry_delays[pause_index]);
        co_await std::move(pause);
      }
      continue;
    }
    metrics::record(metrics, "tls_fingerprint_exchange_failed",
                    labels({{"side", "client"}, {"reason", failure_reason(error)}}));
    co_return false;
  }
  co_return false;
}

}  // namespace vorn_ipc::bootstrap::windows
