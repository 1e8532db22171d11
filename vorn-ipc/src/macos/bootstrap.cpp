/*
 * Runs the macOS bootstrap, with run_macos being run_macos_with with no hooks. It records
 * discovery, makes a client certificate from the hook's generator or ClientCertificate::generate,
 * and passes it through adopt_client_certificate. It then hands a factory of XPC attempts to
 * run_exchange_attempts, which labels failures with failure_reason.
 */
#include "vorn_ipc/macos/bootstrap.hpp"

#include <string_view>

namespace vorn_ipc::bootstrap::macos {

namespace {

using Kind = BootstrapError::Kind;

// Timeout maps to "timeout", Connection to "xpc_error", Protocol to "invalid_format", and every
// other kind to "verification_error".
std::string_view failure_reason(const BootstrapError& error) {
  switch (error.kind()) {
    case Kind::Connection:
      return "xpc_error";
    case Kind::Timeout:
      return "timeout";
    case Kind::Protocol:
      return "invalid_format";
    default:
      return "verification_error";
  }
}

}  // namespace

rt::Task<bool> run_macos(std::string client_id, std::shared_ptr<SharedTlsState> tls_state,
                         std::shared_ptr<metrics::MetricsSink> metrics, Timing timing) {
  return run_macos_with({}, std::move(client_id), std::move(tls_state), std::move(metrics), std::move(timing));
}

rt::Task<bool> run_macos_with(DriverHooks hooks, std::string client_id, std::shared_ptr<SharedTlsState> tls_state,
                              std::shared_ptr<metrics::MetricsSink> sink, Timing timing) {
  metrics::record(sink, "tls_server_discovered");

  CertificateGenerator generate =
      hooks.generate_certificate ? hooks.generate_certificate : CertificateGenerator(&cert::ClientCertificate::generate);
  auto certificate = adopt_client_certificate(generate(client_id), *tls_state, sink);
  // Without an adopted certificate no exchange is attempted and the bootstrap reports false.
  if (!certificate) co_return false;

  // Every attempt runs with its own copy of the input.
  AttemptInput input{std::move(*certificate), sink, false, hooks.exchange};
  ExchangeAttempts attempts{
      [input = std::move(input)]() -> Result<AttemptJob, BootstrapError> {
        // Each job copies the factory's input once more, so it can move its copy into
        // attempt_bootstrap while later attempts still find the certificate.
        return AttemptJob([input]() mutable { return attempt_bootstrap(std::move(input)); });
      },
      "XPC", &failure_reason};
  auto exchanged = run_exchange_attempts(std::move(attempts), std::move(tls_state), std::move(sink), std::move(timing));
  co_return co_await std::move(exchanged);
}

}  // namespace vorn_ipc::bootstrap::macos
