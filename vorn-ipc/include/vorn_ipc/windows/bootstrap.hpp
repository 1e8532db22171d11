// The Windows bootstrap: the pipe name from the registry, a fresh client
// certificate, and up to three attempts of the named-pipe exchange with a
// pipe server whose executable carries the expected Authenticode signature.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vorn_ipc/bootstrap.hpp"
#include "vorn_ipc/cert.hpp"
#include "vorn_ipc/metrics.hpp"
#include "vorn_ipc/result.hpp"
#include "vorn_ipc/runtime.hpp"
#include "vorn_ipc/timing.hpp"

namespace vorn_ipc::bootstrap::windows {

inline constexpr std::uint32_t MAX_BOOTSTRAP_RESPONSE_LEN = 1024;
inline constexpr std::uint64_t PIPE_NAME_RETRY_DELAYS_MS[] = {500, 1000, 2000};
// Exchanges whose driver stopped waiting end by their own I/O limit; at
// most this many of one client run at once, and that client's further
// attempts fail at once. Counted per client, so that clients facing a
// silent server do not use up each other's attempts.
inline constexpr int MAX_RUNNING_EXCHANGES = 4;

// The exchanges of one client that are queued or running, abandoned ones
// included.
struct ExchangeBudget {
  std::atomic<int> running{0};
};

// "BootstrapPipeName" of the server's registry key, or nullopt.
std::optional<std::string> read_bootstrap_pipe_name();

// One blocking exchange over \\.\pipe\<pipe_name>: the server fingerprint,
// lower-cased, or the failure. Its pipe I/O ends after `io_limit`.
Result<std::string, BootstrapError> attempt_bootstrap(const std::string& pipe_name,
                                                      const cert::ClientCertificate& client_cert,
                                                      const std::shared_ptr<metrics::MetricsSink>& metrics,
                                                      bool code_signing_disabled,
                                                      std::chrono::milliseconds io_limit = std::chrono::seconds(5));

// The bootstrap driver of a client whose exchanges count against `budget`.
rt::Task<bool> run_windows(std::string client_id, std::shared_ptr<SharedTlsState> tls_state,
                           std::shared_ptr<metrics::MetricsSink> metrics, Timing timing,
                           std::shared_ptr<ExchangeBudget> budget);

// The BootstrapDriver of one client: run_windows with a budget of its own.
BootstrapDriver make_windows_driver();

}  // namespace vorn_ipc::bootstrap::windows
