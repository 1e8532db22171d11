/*
 * Names and classifies bootstrap failures, adopts a freshly made client certificate into the
 * shared TLS state, and drives the retried fingerprint exchange. run_exchange_attempts asks its
 * ExchangeAttempts for a blocking job, runs it on the blocking pool under the per-attempt limit of
 * Timing, and turns each way the job can end into a BootstrapError. A success stores the server
 * fingerprint under the shared TLS state's mutex and records a success metric. Only retryable
 * failures are retried, with the configured pauses, before a single failure metric ends the run.
 */
#include "vorn_ipc/bootstrap.hpp"

#include <chrono>
#include <exception>
#include <utility>

namespace vorn_ipc::bootstrap {

// These labels are the reason strings of metrics; a kind outside the switch yields an empty label.
std::string_view BootstrapError::label() const {
  switch (kind_) {
    case Kind::CertGeneration:
      return "cert_generation";
    case Kind::CodeSigning:
      return "code_signing";
    case Kind::Connection:
      return "connection";
    case Kind::Io:
      return "io";
    case Kind::Protocol:
      return "protocol";
    case Kind::TaskPanic:
      return "task_panic";
    case Kind::Timeout:
      return "timeout";
    case Kind::TransportNotFound:
      return "transport_not_found";
  }
  return {};
}

// Any other kind, such as CodeSigning or Protocol, ends the exchange run at its first occurrence.
bool BootstrapError::is_retryable() const {
  return kind_ == Kind::Connection || kind_ == Kind::Io || kind_ == Kind::Timeout;
}

// On success the certificate is kept twice: the shared state gets a clone under its mutex, and the
// caller gets the original back. On failure nothing in the shared state changes.
std::optional<cert::ClientCertificate> adopt_client_certificate(
    Result<cert::ClientCertificate, cert::CertGenerationError> made, SharedTlsState& tls_state,
    const std::shared_ptr<metrics::MetricsSink>& sink) {
  if (!made) {
    // Both kinds of certificate failure are recorded alike.
    metrics::record(sink, "tls_cert_generation_failed",
                    metrics::labels({{"side", "client"}, {"reason", "key_generation_error"}, {"attemptCount", "1"}}));
    return std::nullopt;
  }
  cert::ClientCertificate certificate = std::move(made).value();
  metrics::record(sink, "tls_cert_generation_succeeded", metrics::labels({{"side", "client"}}));
  {
    std::lock_guard lock(tls_state.mutex);
    tls_state.state.client_cert = certificate.clone();
  }
  return certificate;
}

namespace {

using Kind = BootstrapError::Kind;

// What the pool hands back: the job's outcome, or how the job ended without
// one.
struct JobEnd {
  std::optional<Result<std::string, BootstrapError>> outcome;
  std::string failure;
};

// Turns an escaping exception into failure text, so a throwing job reaches the driver as a
// TaskPanic and does not end the coroutine.
JobEnd run_job(const AttemptJob& job) {
  try {
    return {job(), {}};
  } catch (const std::exception& e) {
    return {std::nullopt, e.what()};
  } catch (...) {
    return {std::nullopt, "attempt failed"};
  }
}

}  // namespace

// Each pass has one outcome: co_return true on a stored fingerprint, a pause and a further pass on
// a retryable error below the attempt cap, or co_return false after one failure metric.
rt::Task<bool> run_exchange_attempts(ExchangeAttempts attempts, std::shared_ptr<SharedTlsState> tls_state,
                                     std::shared_ptr<metrics::MetricsSink> sink, Timing timing) {
  const auto limit = timing.bootstrap_attempt_timeout;
  // duration_cast truncates: a limit of 2500 ms reads as "2s" in the timeout message.
  const auto limit_secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  for (int attempt = 1;; ++attempt) {
    std::optional<BootstrapError> error;
    auto started = attempts.start();
    if (!started) {
      error.emplace(std::move(started).error());
    } else {
      auto job = [job = std::move(started).value()] { return run_job(job); };
      // An attempt past its limit is abandoned, not interrupted: it runs on
      // in the pool until its own limits end it, and its outcome is lost.
      std::optional<JobEnd> end;
      try {
        auto blocking = rt::spawn_blocking(std::move(job));
        auto bounded = rt::with_timeout(std::move(blocking), limit);
        end = co_await std::move(bounded);
      } catch (const std::exception& e) {
        end = JobEnd{std::nullopt, e.what()};
      }

      // An empty end means the limit passed first.
      if (!end) {
        error.emplace(Kind::Timeout, attempts.timeout_subject + " timed out after " + std::to_string(limit_secs) + "s");
      } else if (!end->outcome) {
        error.emplace(Kind::TaskPanic, std::move(end->failure));
      } else if (!end->outcome->ok()) {
        error.emplace(std::move(*end->outcome).error());
      } else {
        {
          std::lock_guard lock(tls_state->mutex);
          tls_state->state.server_fingerprint = std::move(*end->outcome).value();
        }
        metrics::record(sink, "tls_fingerprint_exchange_succeeded",
                        metrics::labels({{"side", "client"}, {"retries", std::to_string(attempt - 1)}}));
        co_return true;
      }
    }

    // When the delay table is shorter than the attempts, the next attempt starts at once.
    if (error->is_retryable() && attempt < BOOTSTRAP_MAX_ATTEMPTS) {
      // The pause after attempt n is entry n.
      auto index = static_cast<std::size_t>(attempt - 1);
      if (index < timing.bootstrap_retry_delays.size()) {
        auto pause = rt::sleep_for(timing.bootstrap_retry_delays[index]);
        co_await std::move(pause);
      }
      continue;
    }
    metrics::record(sink, "tls_fingerprint_exchange_failed",
                    metrics::labels({{"side", "client"}, {"reason", std::string(attempts.failure_reason(*error))}}));
    co_return false;
  }
}

}  // namespace vorn_ipc::bootstrap
