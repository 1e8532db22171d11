// The bootstrap seam: the platform driver makes the client certificate,
// exchanges fingerprints with the server over a verified local channel and
// stores what the TLS connection needs in TlsState.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vorn_ipc/cert.hpp"
#include "vorn_ipc/io_error.hpp"
#include "vorn_ipc/metrics.hpp"
#include "vorn_ipc/result.hpp"
#include "vorn_ipc/runtime.hpp"
#include "vorn_ipc/timing.hpp"

namespace vorn_ipc::bootstrap {

inline constexpr int BOOTSTRAP_MAX_ATTEMPTS = 3;
inline constexpr std::uint64_t BOOTSTRAP_ATTEMPT_TIMEOUT_SECS = 5;
inline constexpr std::uint64_t BOOTSTRAP_RETRY_DELAYS_MS[] = {100, 200};

class BootstrapError {
 public:
  enum class Kind { CertGeneration, CodeSigning, Connection, Io, Protocol, TaskPanic, Timeout, TransportNotFound };

  BootstrapError(Kind k, std::string message) : kind_(k), message_(std::move(message)) {}
  static BootstrapError io(IoError e) {
    BootstrapError b(Kind::Io, e.text());
    b.io_ = std::move(e);
    return b;
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::optional<IoError>& io_error() const { return io_; }
  // "cert_generation", "code_signing", "connection", "io", "protocol",
  // "task_panic", "timeout", "transport_not_found"
  std::string_view label() const;
  // Only connection, I/O and timeout failures are worth another attempt.
  bool is_retryable() const;

 private:
  Kind kind_;
  std::string message_;
  std::optional<IoError> io_;
};

struct TlsState {
  std::optional<std::string> server_fingerprint;
  std::optional<cert::ClientCertificate> client_cert;
};

// TlsState behind its plain mutex, held only for one read or write.
struct SharedTlsState {
  std::mutex mutex;
  TlsState state;

  TlsState copy() {
    std::lock_guard lock(mutex);
    return state;
  }
  void clear() {
    std::lock_guard lock(mutex);
    state = {};
  }
};

// What the connection loop calls, once per server-available event while TLS
// is on: true when TlsState now holds this event's client certificate and
// the server's fingerprint.
using BootstrapDriver = std::function<rt::Task<bool>(std::string client_id, std::shared_ptr<SharedTlsState> tls_state,
                                                     std::shared_ptr<metrics::MetricsSink> metrics, Timing timing)>;

// ---------------------------------------------------------------------------
// What the platform drivers share.

// Records how making the event's client certificate went ("side" client)
// and, when it was made, stores a copy in `tls_state`; the certificate for
// the attempts, or nullopt when the bootstrap ends here.
std::optional<cert::ClientCertificate> adopt_client_certificate(
    Result<cert::ClientCertificate, cert::CertGenerationError> made, SharedTlsState& tls_state,
    const std::shared_ptr<metrics::MetricsSink>& metrics);

// The blocking body of one exchange attempt: the server's fingerprint, or
// why not. An exception that escapes it ends the attempt as TaskPanic.
using AttemptJob = std::function<Result<std::string, BootstrapError>()>;

// How one platform's exchange attempts are made and reported.
struct ExchangeAttempts {
  // The job of the next attempt, or the error that stands for that attempt
  // when it cannot be started.
  std::function<Result<AttemptJob, BootstrapError>()> start;
  // An attempt past its limit fails with "<timeout_subject> timed out after <n>s".
  std::string timeout_subject;
  // The "reason" label of the final failure.
  std::string_view (*failure_reason)(const BootstrapError&) = nullptr;
};

// Up to BOOTSTRAP_MAX_ATTEMPTS attempts, each on the runtime's pool for
// blocking jobs and waited for at most `timing.bootstrap_attempt_timeout`;
// another one follows, after its pause from `timing.bootstrap_retry_delays`,
// only a retryable failure. A success stores the fingerprint in `tls_state`.
// Records "tls_fingerprint_exchange_succeeded" or, once, for the last
// failure, "tls_fingerprint_exchange_failed".
rt::Task<bool> run_exchange_attempts(ExchangeAttempts attempts, std::shared_ptr<SharedTlsState> tls_state,
                                     std::shared_ptr<metrics::MetricsSink> metrics, Timing timing);

}  // namespace vorn_ipc::bootstrap
