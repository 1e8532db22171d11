// One exchange (the module through attempt_bootstrap) and the driver's
// attempts, pauses and metrics, against bootstrap services served over the
// emulation.
#include <gtest/gtest.h>

#include <functional>

#include "macos_support.hpp"
#include "vorn_ipc/macos/bootstrap.hpp"
#include "xpc_bootstrap_macos.h"
#include "xpc_bootstrap_macos_wait.hpp"

namespace {

using namespace macos_test;
using namespace vorn_ipc;
using bootstrap::BootstrapError;
using bootstrap::macos::AttemptInput;
using bootstrap::macos::DriverHooks;
using bootstrap::macos::ExchangeFunction;
using Service = BootstrapService;
using Strings = std::vector<std::string>;

// Turns each metric into one string, the name followed by its labels as {key=value,...} in the
// order the labels iterate, so a test can compare the whole sequence at once. For example, name
// tls_fingerprint_exchange_succeeded with retries=0 and side=client gives
// tls_fingerprint_exchange_succeeded{retries=0,side=client}. A mutex guards the list because
// abandoned attempts can record from runtime threads while the test reads.
class RecordingSink : public metrics::MetricsSink {
 public:
  void record(const std::string& name, metrics::Labels labels) override {
    std::string text = name;
    if (!labels.empty()) {
      text += "{";
      // The closing brace goes after the entry whose key equals the last key, and a comma goes
      // after every other entry; a name without labels gets no braces.
      for (const auto& [k, v] : labels) text += k + "=" + v + (k == labels.rbegin()->first ? "}" : ",");
    }
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(text));
  }
  // Returns a copy taken under the lock, so the caller can compare it while other threads keep
  // recording.
  Strings records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
 private:
  std::mutex mutex_;
  Strings records_;
};

// The module's exchange with a reply wait short enough for a test.
ExchangeFunction exchange_waiting(std::chrono::milliseconds wait) {
  // Has the ExchangeFunction signature and forwards every argument to the module's exchange,
  // adding the captured reply wait as the last argument.
  return [wait](const char* fingerprint, std::int32_t disabled, char** server, char** error) {
    return xpc_bootstrap_macos::exchange(fingerprint, disabled, server, error, wait);
  };
}

// 64 characters, the length of a SHA-256 hex digest; the request each test receives must carry
// exactly this value.
const std::string CLIENT_FP(64, 'c');
// The same digits as SERVER_FP with the letters upper-cased; a server that answers with it must
// leave SERVER_FP as the result, which shows the driver lower-cases it.
const std::string SERVER_FP_UPPER = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
const std::string SERVER_FP = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";

class MacosBootstrap : public EmulationTest {};

// ---------------------------------------------------------------------------
// One attempt

struct AttemptCase {
  const char* name;
  std::optional<std::vector<Service::Answer>> service;  // none: no service
  // Valid signs this executable with sign_self, OtherTeam signs it under the identifier pair given
  // in the loop, and None deletes the emulated signatures so the peer is unsigned.
  enum class Signature { Valid, None, OtherTeam } signature = Signature::Valid;
  // When true, the attempt is told to skip the code-signing requirement, and an unsigned peer's
  // reply is accepted.
  bool code_signing_disabled = false;
  std::optional<std::string> fingerprint;           // expected success
  BootstrapError::Kind kind = BootstrapError::Kind::Connection;
  std::string message = {};                         // expected failure
  // False only when no service exists, since then nothing can receive the request.
  bool request_received = true;
};

TEST_F(MacosBootstrap, AttemptTurnsEachReplyIntoAFingerprintOrAnError) {
  using K = BootstrapError::Kind;
  using S = AttemptCase::Signature;
  const std::vector<AttemptCase> cases = {
      {"fingerprint, lower-cased", std::vector{Service::reply({{"serverFingerprint", SERVER_FP_UPPER}})}, S::Valid,
       false, SERVER_FP},
      {"error wins", std::vector{Service::reply({{"error", "not now"}, {"serverFingerprint", SERVER_FP}})}, S::Valid,
       false, std::nullopt, K::Connection, "not now"},
      {"neither entry", std::vector{Service::reply({{"other", "x"}})}, S::Valid, false, std::nullopt, K::Connection,
       "No server fingerprint in reply"},
      {"fingerprint not a string", std::vector{Service::reply({{"serverFingerprint", 42}})}, S::Valid, false,
       std::nullopt, K::Connection, "No server fingerprint in reply"},
      {"closed without a reply", std::vector{Service::close()}, S::Valid, false, std::nullopt, K::Connection,
       "XPC connection interrupted"},
      {"never answers", std::vector{Service::silent()}, S::Valid, false, std::nullopt, K::Connection,
       "XPC bootstrap timed out"},
      {"no such service", std::nullopt, S::Valid, false, std::nullopt, K::Connection, "XPC connection invalid",
       false},
      // The requirement guards the reply: the request reaches any peer.
      {"unsigned peer", std::vector{Service::reply({{"serverFingerprint", SERVER_FP}})}, S::None, false, std::nullopt,
       K::Connection, "XPC connection invalid"},
      {"another team's peer", std::vector{Service::reply({{"serverFingerprint", SERVER_FP}})}, S::OtherTeam, false,
       std::nullopt, K::Connection, "XPC connection invalid"},
      {"unsigned peer, requirement left out", std::vector{Service::reply({{"serverFingerprint", SERVER_FP}})},
       S::None, true, SERVER_FP},
  };
  // The cases share one process and one emulation root, so each case sets its own signing state
  // and its own service, and each gets a fresh sink.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.signature == S::Valid) sign_self();
    if (c.signature == S::OtherTeam) emu::sign_executable("/proc/self/exe", {SERVER_ID, "AAAAAAAAAA", true});
    if (c.signature == S::None) {
      // Deleting the emulated signature store leaves this executable with no signature, which the
      // peer check refuses unless code signing is disabled.
      std::filesystem::remove_all(root() / "macos" / "code-signatures");
    }
    std::optional<Service> service;
    // The service answers each connection with the next answer in its list; the "no such service"
    // case leaves it empty, so nothing is listening.
    if (c.service) service.emplace(*c.service);

    auto sink = std::make_shared<RecordingSink>();
    cert::ClientCertificate certificate;
    certificate.fingerprint = CLIENT_FP;
    // Only the silent service's wait is meant to run out, and even that one
    // must leave the request time to be delivered, on a thread of its own,
    // on a loaded machine; a reply must beat it.
    const bool silent = c.service && c.service->front().kind == Service::Answer::Kind::Silent;
    // The silent case waits 2000 ms and every other case waits 10000 ms, a limit a reply has to
    // beat.
    const auto wait = silent ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(10000);
    auto outcome =
        bootstrap::macos::attempt_bootstrap(AttemptInput{certificate, sink, c.code_signing_disabled, exchange_waiting(wait)});

    // A success records exactly two metrics. Every failure, including a timeout, records one
    // connection failure with reason xpc_error.
    if (c.fingerprint) {
      ASSERT_TRUE(outcome.ok()) << outcome.error().message();
      EXPECT_EQ(outcome.value(), *c.fingerprint);
      EXPECT_EQ(sink->records(), (Strings{"tls_bootstrap_connection_succeeded", "tls_code_signing_succeeded{side=client}"}));
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().kind(), c.kind);
      EXPECT_EQ(outcome.error().message(), c.message);
      EXPECT_EQ(sink->records(), Strings{"tls_bootstrap_connection_failed{reason=xpc_error}"});
    }
    if (service) {
      // The request arrives on a thread of the service, so the test blocks until one has come;
      // when none is expected, it takes the current list without waiting.
      auto requests = c.request_received ? service->wait_for_requests(1) : service->requests();
      if (c.request_received) {
        ASSERT_EQ(requests.size(), 1u);
        // The request body holds only the client fingerprint, keyed clientFingerprint.
        EXPECT_EQ(requests[0], (nlohmann::json{{"clientFingerprint", CLIENT_FP}}));
      } else {
        EXPECT_TRUE(requests.empty());
      }
    }
  }
}

// "ab\0cd" is five bytes with the nul at index 2, which is the position the message reports. It
// fails as a Protocol error, records no metric, and never opens a connection, so the empty
// exchange function is never called.
TEST_F(MacosBootstrap, FingerprintWithNulIsRefusedBeforeAnyConnection) {
  sign_self();
  Service service({Service::reply({{"serverFingerprint", SERVER_FP}})});
  auto sink = std::make_shared<RecordingSink>();
  cert::ClientCertificate certificate;
  certificate.fingerprint = std::string("ab\0cd", 5);
  auto outcome = bootstrap::macos::attempt_bootstrap(AttemptInput{certificate, sink, false, {}});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().kind(), BootstrapError::Kind::Protocol);
  EXPECT_EQ(outcome.error().message(), "Invalid fingerprint string: nul byte found in provided data at position: 2");
  EXPECT_TRUE(sink->records().empty());
  EXPECT_EQ(service.connections(), 0u);
}

// Calls the C entry points directly: each call uses the next answer of the service, and each
// string returned must be released with xpc_bootstrap_free_string.
TEST_F(MacosBootstrap, ModuleStringsComeAsHeapCopiesThroughTheCInterface) {
  sign_self();
  Service service({Service::reply({{"serverFingerprint", "AB"}}), Service::reply({{"error", "busy"}})});
  // Both outputs start as a non-null value, so the asserts below show that each call sets both
  // outputs and nulls the one it does not fill.
  char* server = reinterpret_cast<char*>(1);
  char* error = reinterpret_cast<char*>(1);
  // A reply carrying a fingerprint returns 0 and fills server only.
  ASSERT_EQ(xpc_bootstrap_exchange(CLIENT_FP.c_str(), 0, &server, &error), 0);
  ASSERT_NE(server, nullptr);
  EXPECT_STREQ(server, "AB");  // lower-casing is the driver's business
  EXPECT_EQ(error, nullptr);
  xpc_bootstrap_free_string(server);

  // The second answer carries an error, so the call returns 1 and fills error only.
  ASSERT_EQ(xpc_bootstrap_exchange(CLIENT_FP.c_str(), 0, &server, &error), 1);
  EXPECT_EQ(server, nullptr);
  EXPECT_STREQ(error, "busy");
  xpc_bootstrap_free_string(error);
  // Freeing a null pointer is accepted, so a caller can free both outputs without checking them
  // first.
  xpc_bootstrap_free_string(nullptr);
}

// ---------------------------------------------------------------------------
// The driver

struct DriverRun {
  bool ok = false;
  // Each run gets its own state holder, so a fingerprint or certificate left by one run never
  // shows up in another.
  std::shared_ptr<bootstrap::SharedTlsState> tls = std::make_shared<bootstrap::SharedTlsState>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // Measured around block_on alone, so it includes every attempt and every pause between attempts.
  std::chrono::steady_clock::duration elapsed{};
  Strings records_at_return;  // abandoned attempts may record later
};

// Attempts that must end by themselves get a limit no load reaches.
// `before_teardown` runs once the driver has returned, before its runtime
// waits for the attempts it abandoned.
DriverRun run_driver(DriverHooks hooks, std::chrono::milliseconds attempt_limit = std::chrono::milliseconds(10000),
                     const std::function<void()>& before_teardown = {}) {
  // Runs the driver to completion on a runtime of its own, for client "client-1", with
  // attempt_limit as the per-attempt timeout.
  DriverRun run;
  Timing timing;
  timing.bootstrap_attempt_timeout = attempt_limit;
  rt::Runtime runtime(2);
  auto start = std::chrono::steady_clock::now();
  run.ok = runtime.block_on(bootstrap::macos::run_macos_with(std::move(hooks), "client-1", run.tls, run.sink, timing));
  run.elapsed = std::chrono::steady_clock::now() - start;
  // Taken as soon as the driver returns, before any abandoned attempt can add to the list.
  run.records_at_return = run.sink->records();
  // The runtime is still alive here, and its destructor at the end of this function is what waits
  // for the abandoned attempts.
  if (before_teardown) before_teardown();
  return run;
}

TEST_F(MacosBootstrap, ImmediateAnswerIsStoredLowerCased) {
  sign_self();
  Service service({Service::reply({{"serverFingerprint", SERVER_FP_UPPER}})});
  // The first hook is empty, so the driver uses its own certificate generation; that slot takes a
  // certificate generator, as the certificate failure test shows.
  auto run = run_driver({{}, exchange_waiting(std::chrono::milliseconds(10000))});
  ASSERT_TRUE(run.ok);
  auto state = run.tls->copy();
  EXPECT_EQ(state.server_fingerprint, SERVER_FP);
  ASSERT_TRUE(state.client_cert);
  ASSERT_EQ(service.requests().size(), 1u);
  // The driver stores the certificate it made, and the request carries that certificate's
  // fingerprint.
  EXPECT_EQ(service.requests()[0]["clientFingerprint"], state.client_cert->fingerprint);
  EXPECT_EQ(run.sink->records(),
            (Strings{"tls_server_discovered", "tls_cert_generation_succeeded{side=client}",
                     "tls_bootstrap_connection_succeeded", "tls_code_signing_succeeded{side=client}",
                     "tls_fingerprint_exchange_succeeded{retries=0,side=client}"}));
}

// The first connection is closed without a reply and the second one answers. Accepting them at
// least 100 ms apart shows the first pause, and retries=1 counts one failed attempt before the
// success.
TEST_F(MacosBootstrap, ConnectionErrorThenSuccessPausesAndCountsOneRetry) {
  sign_self();
  Service service({Service::close(), Service::reply({{"serverFingerprint", SERVER_FP}})});
  auto run = run_driver({{}, exchange_waiting(std::chrono::milliseconds(10000))});
  ASSERT_TRUE(run.ok);
  EXPECT_EQ(run.tls->copy().server_fingerprint, SERVER_FP);
  auto accepted = service.accepted_at();
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_GE(accepted[1] - accepted[0], std::chrono::milliseconds(100));
  EXPECT_EQ(run.sink->records(),
            (Strings{"tls_server_discovered", "tls_cert_generation_succeeded{side=client}",
                     "tls_bootstrap_connection_failed{reason=xpc_error}", "tls_bootstrap_connection_succeeded",
                     "tls_code_signing_succeeded{side=client}",
                     "tls_fingerprint_exchange_succeeded{retries=1,side=client}"}));
}

struct FailureCase {
  const char* name;
  std::optional<std::vector<Service::Answer>> service;
  bool signed_peer = true;
  // The driver's own timeout for each attempt.
  std::chrono::milliseconds attempt_limit{10000};
  // The module's reply wait inside each attempt.
  std::chrono::milliseconds module_wait{10000};
  // The reason label expected on the one final failure metric.
  std::string reason;
  // "tls_bootstrap_connection_failed" records; none expected when abandoned
  // attempts record them at times of their own.
  std::optional<std::size_t> connection_failures;
};

// Each case fails three times, with pauses of 100 and 200 ms between the attempts, and the final
// metric names the reason of the last attempt.
TEST_F(MacosBootstrap, RetryableFailuresTakeThreeAttemptsThenReportTheLastReason) {
  using std::chrono::milliseconds;
  const std::vector<FailureCase> cases = {
      {"error wins", std::vector{Service::reply({{"error", "no"}, {"serverFingerprint", SERVER_FP}})}, true,
       milliseconds(10000), milliseconds(10000), "xpc_error", 3},
      {"neither entry", std::vector{Service::reply(nlohmann::json::object())}, true, milliseconds(10000),
       milliseconds(10000), "xpc_error", 3},
      {"no service", std::nullopt, true, milliseconds(10000), milliseconds(10000), "xpc_error", 3},
      {"unsigned peer", std::vector{Service::reply({{"serverFingerprint", SERVER_FP}})}, false, milliseconds(10000),
       milliseconds(10000), "xpc_error", 3},
      // A silent server: whichever limit ends the attempt first decides. The
      // other is far enough off that no load lets it win; the module's wait
      // leaves each connection time to be made before it gives up.
      {"silent, the driver's limit first", std::vector{Service::silent()}, true, milliseconds(200),
       milliseconds(10000), "timeout", std::nullopt},
      {"silent, the module's wait first", std::vector{Service::silent()}, true, milliseconds(10000),
       milliseconds(2000), "xpc_error", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Signatures are cleared first so that signing done by an earlier case does not carry over
    // into an unsigned case.
    std::filesystem::remove_all(root() / "macos" / "code-signatures");
    if (c.signed_peer) sign_self();
    std::optional<Service> service;
    if (c.service) service.emplace(*c.service);

    // Abandoned attempts may connect after the driver returned; the service
    // goes before the runtime waits for them, which ends their waits.
    std::size_t connections = 0;
    // Waits for all three connections to arrive, then destroys the service, which ends any module
    // wait still running before the runtime joins the abandoned attempts.
    auto run = run_driver({{}, exchange_waiting(c.module_wait)}, c.attempt_limit, [&] {
      if (service) connections = service->wait_for_connections(3);
      service.reset();
    });
    EXPECT_FALSE(run.ok);
    // One final failure; abandoned attempts may still record after it.
    const auto& records = run.records_at_return;
    auto is_final = [](const std::string& r) { return r.starts_with("tls_fingerprint_exchange_failed"); };
    // Counted in the snapshot taken at return; records added later by abandoned attempts are not
    // counted.
    ASSERT_EQ(std::count_if(records.begin(), records.end(), is_final), 1);
    EXPECT_EQ(*std::find_if(records.begin(), records.end(), is_final),
              "tls_fingerprint_exchange_failed{reason=" + c.reason + ",side=client}");
    if (c.connection_failures) {
      EXPECT_EQ(std::count(records.begin(), records.end(), "tls_bootstrap_connection_failed{reason=xpc_error}"),
                static_cast<long>(*c.connection_failures));
    }
    // No server fingerprint is stored after a failed run.
    EXPECT_FALSE(run.tls->copy().server_fingerprint);
    // Two pauses, of 100 and 200 ms.
    EXPECT_GE(run.elapsed, std::chrono::milliseconds(300));
    if (c.service) {
      // Three attempts mean three connections whenever a service exists.
      EXPECT_EQ(connections, 3u);
    }
  }
}

TEST_F(MacosBootstrap, FailuresThatAreNotRetriedEndAfterOneAttempt) {
  struct Case {
    const char* name;
    ExchangeFunction exchange;
    std::string reason;
  };
  // Atomic because the exchange runs on the runtime's threads while the test reads the count.
  std::atomic<int> calls{0};
  const std::vector<Case> cases = {
      {"success without a fingerprint",
       [&](const char*, std::int32_t, char** server, char** error) {
         ++calls;
         *server = nullptr;
         *error = nullptr;
         return 0;
       },
       "invalid_format"},
      {"the attempt itself fails",
       [&](const char*, std::int32_t, char**, char**) -> std::int32_t {
         ++calls;
         // An exception thrown by the exchange ends the run as a verification_error after one
         // call.
         throw std::runtime_error("boom");
       },
       "verification_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, because the two exchange lambdas share one counter.
    calls = 0;
    auto run = run_driver({{}, c.exchange});
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(run.sink->records().back(), "tls_fingerprint_exchange_failed{reason=" + c.reason + ",side=client}");
    // The certificate is stored before the exchange runs, so it stays stored after the exchange
    // fails.
    EXPECT_TRUE(run.tls->copy().client_cert);
  }
}

TEST_F(MacosBootstrap, CertificateFailureEndsBeforeAnyConnection) {
  sign_self();
  Service service({Service::reply({{"serverFingerprint", SERVER_FP}})});
  // A certificate generator that always fails with a key-pair error, which the metric reports as
  // key_generation_error.
  auto fail = [](const std::string&) -> Result<cert::ClientCertificate, cert::CertGenerationError> {
    return err(cert::CertGenerationError(cert::CertGenerationError::Kind::KeyPair, "no randomness"));
  };
  // The exchange slot is empty and is never reached: the run stops after the one generation
  // attempt, so the service sees no connection and no certificate is stored.
  auto run = run_driver({fail, {}});
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(service.connections(), 0u);
  EXPECT_FALSE(run.tls->copy().client_cert);
  EXPECT_EQ(run.sink->records(),
            (Strings{"tls_server_discovered",
                     "tls_cert_generation_failed{attemptCount=1,reason=key_generation_error,side=client}"}));
}

}  // namespace
