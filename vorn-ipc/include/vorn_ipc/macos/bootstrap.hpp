// The macOS bootstrap: a fresh client certificate, then up to three
// fingerprint exchanges with the server's XPC bootstrap service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vorn_ipc/bootstrap.hpp"
#include "vorn_ipc/cert.hpp"
#include "vorn_ipc/metrics.hpp"
#include "vorn_ipc/result.hpp"
#include "vorn_ipc/runtime.hpp"
#include "vorn_ipc/timing.hpp"

namespace vorn_ipc::bootstrap::macos {

// The bootstrap module's exchange, shaped like xpc_bootstrap_exchange;
// returned texts are released with xpc_bootstrap_free_string.
using ExchangeFunction = std::function<std::int32_t(const char* client_fingerprint, std::int32_t code_signing_disabled,
                                                    char** server_fingerprint, char** error)>;
using CertificateGenerator =
    std::function<Result<cert::ClientCertificate, cert::CertGenerationError>(const std::string& client_id)>;

struct AttemptInput {
  cert::ClientCertificate certificate;
  std::shared_ptr<metrics::MetricsSink> metrics;
  bool code_signing_disabled = false;
  ExchangeFunction exchange;  // xpc_bootstrap_exchange when empty
};

// One exchange, blocking: the server's fingerprint, lower-cased.
Result<std::string, BootstrapError> attempt_bootstrap(AttemptInput input);

// The bootstrap of one server-available event; a bootstrap::BootstrapDriver.
rt::Task<bool> run_macos(std::string client_id, std::shared_ptr<SharedTlsState> tls_state,
                         std::shared_ptr<metrics::MetricsSink> metrics, Timing timing);

// What run_macos calls, replaceable by tests.
struct DriverHooks {
  CertificateGenerator generate_certificate;  // ClientCertificate::generate when empty
  ExchangeFunction exchange;                  // xpc_bootstrap_exchange when empty
};
rt::Task<bool> run_macos_with(DriverHooks hooks, std::string client_id, std::shared_ptr<SharedTlsState> tls_state,
                              std::shared_ptr<metrics::MetricsSink> metrics, Timing timing);

}  // namespace vorn_ipc::bootstrap::macos
