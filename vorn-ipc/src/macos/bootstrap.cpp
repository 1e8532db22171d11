#include "vorn_ipc/macos/bootstrap.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <string_view>

#include "macos_module_text.hpp"
#include "vorn_ipc/unicode.hpp"
#include "xpc_bootstrap_macos.h"

namespace vorn_ipc::bootstrap::macos {

namespace {

using Kind = BootstrapError::Kind;

// What the pool hands back: an outcome, or how the job ended without one.
struct AttemptResult {
  std::optional<Result<std::string, BootstrapError>> outcome;
  std::string failure;
};

AttemptResult run_attempt(AttemptInput input) {
  try {
    return {attempt_bootstrap(std::move(input)), {}};
  } catch (const std::exception& e) {
    return {std::nullopt, std::string("attempt failed: ") + e.what()};
  } catch (...) {
    return {std::nullopt, "attempt failed"};
  }
}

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

// Frees a text of the module on every path.
struct ModuleText {
  char* text = nullptr;
  ~ModuleText() { xpc_bootstrap_free_string(text); }
};

}  // namespace

Result<std::string, BootstrapError> attempt_bootstrap(AttemptInput input) {
  const std::string& fingerprint = input.certificate.fingerprint;
  if (auto nul = fingerprint.find('\0'); nul != std::string::npos) {
    return err(BootstrapError(Kind::Protocol, "Invalid fingerprint string: nul byte found in provided data at position: " +
                                                  std::to_string(nul)));
  }
  ExchangeFunction exchange = input.exchange ? input.exchange : ExchangeFunction(&xpc_bootstrap_exchange);
  ModuleText server;
  ModuleText error;
  std::int32_t result =
      exchange(fingerprint.c_str(), input.code_signing_disabled ? 1 : 0, &server.text, &error.text);
  if (result != 0) {
    std::string message =
        error.text ? macos_module_text::utf8_lossy(error.text) : std::string("Unknown XPC bootstrap error");
    metrics::record(input.metrics, "tls_bootstrap_connection_failed", metrics::labels({{"reason", "xpc_error"}}));
    return err(BootstrapError(Kind::Connection, std::move(message)));
  }
  if (!server.text) return err(BootstrapError(Kind::Protocol, "XPC returned success but no server fingerprint"));
  auto server_fingerprint = unicode::to_lower_unicode(macos_module_text::utf8_lossy(server.text));
  metrics::record(input.metrics, "tls_bootstrap_connection_succeeded");
  metrics::record(input.metrics, "tls_code_signing_succeeded", metrics::labels({{"side", "client"}}));
  return server_fingerprint;
}

rt::Task<bool> run_macos(std::string client_id, std::shared_ptr<SharedTlsState> tls_state,
                         std::shared_ptr<metrics::MetricsSink> metrics, Timing timing) {
  return run_macos_with({}, std::move(client_id), std::move(tls_state), std::move(metrics), std::move(timing));
}

rt::Task<bool> run_macos_with(DriverHooks hooks, std::string client_id, std::shared_ptr<SharedTlsState> tls_state,
                              std::shared_ptr<metrics::MetricsSink> sink, Timing timing) {
  metrics::record(sink, "tls_server_discovered");

  CertificateGenerator generate =
      hooks.generate_certificate ? hooks.generate_certificate : CertificateGenerator(&cert::ClientCertificate::generate);
  auto made = generate(client_id);
  if (!made) {
    // Both kinds of certificate failure are recorded alike.
    metrics::record(sink, "tls_cert_generation_failed",
                    metrics::labels({{"side", "client"}, {"reason", "key_generation_error"}, {"attemptCount", "1"}}));
    co_return false;
  }
  cert::ClientCertificate certificate = std::move(made).value();
  metrics::record(sink, "tls_cert_generation_succeeded", metrics::labels({{"side", "client"}}));
  {
    std::lock_guard lock(tls_state->mutex);
    tls_state->state.client_cert = certificate.clone();
  }

  const auto limit_secs = std::chrono::duration_cast<std::chrono::seconds>(timing.bootstrap_attempt_timeout).count();
  for (int attempt = 1;; ++attempt) {
    AttemptInput input{certificate.clone(), sink, false, hooks.exchange};
    auto job = [input = std::move(input)]() mutable { return run_attempt(std::move(input)); };

    // An attempt past its limit is abandoned, not interrupted: it runs on
    // in the pool until the module's own wait ends, and its outcome is lost.
    std::optional<AttemptResult> finished;
    try {
      auto blocking = rt::spawn_blocking(std::move(job));
      auto bounded = rt::with_timeout(std::move(blocking), timing.bootstrap_attempt_timeout);
      finished = co_await std::move(bounded);
    } catch (const std::exception& e) {
      finished = AttemptResult{std::nullopt, std::string("attempt abandoned: ") + e.what()};
    }

    std::optional<BootstrapError> error;
    if (!finished) {
      error.emplace(Kind::Timeout, "XPC timed out after " + std::to_string(limit_secs) + "s");
    } else if (!finished->outcome) {
      error.emplace(Kind::TaskPanic, std::move(finished->failure));
    } else if (finished->outcome->ok()) {
      {
        std::lock_guard lock(tls_state->mutex);
        tls_state->state.server_fingerprint = std::move(*finished->outcome).value();
      }
      metrics::record(sink, "tls_fingerprint_exchange_succeeded",
                      metrics::labels({{"side", "client"}, {"retries", std::to_string(attempt - 1)}}));
      co_return true;
    } else {
      error.emplace(std::move(*finished->outcome).error());
    }

    if (error->is_retryable() && attempt < BOOTSTRAP_MAX_ATTEMPTS) {
      const auto& delays = timing.bootstrap_retry_delays;
      auto pause = delays.empty() ? Timing::ms{0} : delays[std::min<std::size_t>(attempt - 1, delays.size() - 1)];
      auto sleep = rt::sleep_for(pause);
      co_await std::move(sleep);
      continue;
    }
    metrics::record(sink, "tls_fingerprint_exchange_failed",
                    metrics::labels({{"side", "client"}, {"reason", std::string(failure_reason(*error))}}));
    co_return false;
  }
}

}  // namespace vorn_ipc::bootstrap::macos
