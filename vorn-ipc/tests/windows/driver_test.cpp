/*
 * Checks the client side of the Windows TLS bootstrap, run_windows: reading the pipe name from the
 * registry with retries, making a client certificate, connecting to the pipe, checking code
 * signing and exchanging fingerprints, with retries for some failures. Each test publishes a pipe
 * name in the staged registry and serves it with a stage::PipeServer whose reply function decides
 * each answer. It then runs one bootstrap to the end on a two-thread runtime. Results are read
 * from the SharedTlsState and from the metrics a RecordingSink kept in order. Retry delays are cut
 * to 50, 100 and 200 ms, so waits can be measured and the tests stay short.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "recording_sink.hpp"
#include "stage.hpp"
#include "vorn_ipc/json.hpp"
#include "vorn_ipc/windows/bootstrap.hpp"
#include "vorn_win32_emu/emu.hpp"

using namespace std::chrono_literals;
using namespace vorn_ipc;
using Clock = std::chrono::steady_clock;
using stage::Metric;

namespace {

// The stored server fingerprint must equal this all-lower-case string, although good_reply sends
// its first part in upper case.
const std::string SERVER_FP = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string PIPE = "vorn-driver";

// Ignores the request and answers with one framed JSON body carrying the server fingerprint.
stage::Reply good_reply(const std::string&) {
  return {stage::frame("{\"fingerprint\":\"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef\"}")};
}

// Gives an empty string when the request does not parse or has no fingerprint field, so a bad
// request shows as a failed comparison rather than a crash.
std::string sent_fingerprint(const std::string& request) {
  auto body = json::parse(request);
  return body ? body.value().value("fingerprint", "") : "";
}

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    stage::reset();
    // Makes the code-signing check pass; the untrusted case further down resets the stage and
    // leaves this out.
    stage::trust_this_process();
    // Three delays allow four pipe-name reads in all, the last one 50 + 100 + 200 = 350 ms after
    // the first.
    timing.pipe_name_retry_delays = {50ms, 100ms, 200ms};
  }
  void publish_pipe_name(const std::string& name) {
    // Stored as REG_SZ: UTF-16 text and then two zero bytes as terminator. Widening each char on
    // its own holds only for ASCII names.
    stage::set_value("BootstrapPipeName", stage::reg::SZ, stage::utf16(std::u16string(name.begin(), name.end())) + '\0' + '\0');
  }
  bool run() { return runtime.block_on(bootstrap::windows::run_windows("client-1", tls, sink, timing, budget)); }
  Metric last(const std::string& name) {
    auto all = sink->named(name);
    // A default Metric when none of that name was recorded, so label checks fail instead of
    // reading past the end.
    return all.empty() ? Metric{} : all.back();
  }

  rt::Runtime runtime{2};
  std::shared_ptr<bootstrap::SharedTlsState> tls = std::make_shared<bootstrap::SharedTlsState>();
  std::shared_ptr<stage::RecordingSink> sink = std::make_shared<stage::RecordingSink>();
  // Tracks this client's running exchanges; a test can fill it by hand to stop any new exchange.
  std::shared_ptr<bootstrap::windows::ExchangeBudget> budget = std::make_shared<bootstrap::windows::ExchangeBudget>();
  Timing timing;
};

TEST_F(Driver, StoresTheCertificateAndTheServersFingerprint) {
  publish_pipe_name(PIPE);
  stage::PipeServer server(PIPE, good_reply);
  ASSERT_TRUE(run());
  auto state = tls->copy();
  EXPECT_EQ(state.server_fingerprint, SERVER_FP);
  ASSERT_TRUE(state.client_cert);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(sent_fingerprint(server.requests()[0]), state.client_cert->fingerprint);
  // A full success records these five metrics, and in this order.
  EXPECT_EQ(sink->names(), (std::vector<std::string>{"tls_server_discovered", "tls_cert_generation_succeeded",
                                                     "tls_bootstrap_connection_succeeded", "tls_code_signing_succeeded",
                                                     "tls_fingerprint_exchange_succeeded"}));
  EXPECT_EQ(last("tls_cert_generation_succeeded").labels, metrics::labels({{"side", "client"}}));
  EXPECT_EQ(last("tls_fingerprint_exchange_succeeded").labels,
            metrics::labels({{"side", "client"}, {"retries", "0"}}));
}

TEST_F(Driver, WithoutAPipeNameNoCertificateIsMade) {
  // A DWORD where a string is expected counts as no pipe name, so every read fails with reason
  // registry_missing and no certificate is made.
  stage::set_value("BootstrapPipeName", stage::reg::DWORD, std::string("\x01\x00\x00\x00", 4));
  auto start = Clock::now();
  EXPECT_FALSE(run());
  EXPECT_GE(Clock::now() - start, 350ms);  // all four reads
  EXPECT_EQ(sink->names(), std::vector<std::string>{"tls_server_pid_not_found"});
  EXPECT_EQ(last("tls_server_pid_not_found").labels, metrics::labels({{"reason", "registry_missing"}}));
  EXPECT_FALSE(tls->copy().client_cert);
}

TEST_F(Driver, APipeNamePublishedLateIsFoundByALaterRead) {
  stage::PipeServer server(PIPE, good_reply);
  // Published just before the third read opens the key.
  vorn_win32_emu::before_call("RegOpenKeyExW", 3, [this] { publish_pipe_name(PIPE); });
  auto start = Clock::now();
  EXPECT_TRUE(run());
  // The third read comes after the 50 ms and 100 ms delays.
  EXPECT_GE(Clock::now() - start, 150ms);  // the third read, after 50 + 100 ms
}

TEST_F(Driver, ConnectionFailuresAreRetriedAfter100And200Ms) {
  // No server listens on this name, so all three connection attempts fail, with at least 100 ms
  // and then 200 ms between them. A single exchange failure is recorded, with reason pipe_error.
  // The certificate was already made, but no server fingerprint is stored.
  publish_pipe_name("vorn-nobody-serves");
  EXPECT_FALSE(run());
  auto failures = sink->named("tls_bootstrap_connection_failed");
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_GE(failures[1].at - failures[0].at, 100ms);
  EXPECT_GE(failures[2].at - failures[1].at, 200ms);
  EXPECT_LT(failures[2].at - failures[0].at, 2s);
  EXPECT_EQ(sink->named("tls_fingerprint_exchange_failed").size(), 1u);
  EXPECT_EQ(last("tls_fingerprint_exchange_failed").labels,
            metrics::labels({{"side", "client"}, {"reason", "pipe_error"}}));
  auto state = tls->copy();
  EXPECT_TRUE(state.client_cert);
  EXPECT_FALSE(state.server_fingerprint);
}

// A pipe broken on every attempt: retried, and the last failure's own reason.
TEST_F(Driver, ReadFailuresAreRetriedAndTheLastOneIsAReadError) {
  publish_pipe_name(PIPE);
  // An empty Reply closes the pipe without answering, so each attempt connects and sends its
  // request before the read fails.
  stage::PipeServer server(PIPE, [](const std::string&) { return stage::Reply{}; });  // closes unanswered
  EXPECT_FALSE(run());
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(sink->named("tls_fingerprint_exchange_failed").size(), 1u);
  EXPECT_EQ(last("tls_fingerprint_exchange_failed").labels,
            metrics::labels({{"side", "client"}, {"reason", "read_error"}}));
}

// Abandoned exchanges count against their own client only: three clients
// facing one silent server each get their three attempts, although nine
// exchanges run at once. Each client's cap still holds.
TEST_F(Driver, EachClientHasItsOwnBudgetOfExchanges) {
  publish_pipe_name(PIPE);
  timing.bootstrap_attempt_timeout = 200ms;
  // Replies with ("", true) never answer, so every attempt runs until bootstrap_attempt_timeout.
  stage::PipeServer server(PIPE, [](const std::string&) { return stage::Reply{"", true}; });
  std::vector<std::shared_ptr<stage::RecordingSink>> sinks;
  std::vector<std::future<bool>> runs;
  for (int client = 0; client < 3; ++client) {
    sinks.push_back(std::make_shared<stage::RecordingSink>());
    runs.push_back(asio::co_spawn(
        asio::make_strand(runtime.context()),
        bootstrap::windows::run_windows("client-" + std::to_string(client), std::make_shared<bootstrap::SharedTlsState>(),
                                        sinks.back(), timing, std::make_shared<bootstrap::windows::ExchangeBudget>()),
        asio::use_future));
  }
  for (std::size_t client = 0; client < runs.size(); ++client) {
    SCOPED_TRACE(client);
    EXPECT_FALSE(runs[client].get());
    auto failed = sinks[client]->named("tls_fingerprint_exchange_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed.back().labels, metrics::labels({{"side", "client"}, {"reason", "timeout"}}));
  }

  // A client whose own places are all taken gets no exchange at all.
  budget->running = bootstrap::windows::MAX_RUNNING_EXCHANGES;
  EXPECT_FALSE(run());
  EXPECT_EQ(sink->named("tls_bootstrap_connection_succeeded").size(), 0u);
  EXPECT_EQ(last("tls_fingerprint_exchange_failed").labels,
            metrics::labels({{"side", "client"}, {"reason", "verification_error"}}));
  budget->running = 0;
  // Clearing the budget, then waiting for all nine exchanges the three clients left behind to
  // close their pipes.
  EXPECT_TRUE(server.wait_for_client_closes(9, 10s));
}

TEST_F(Driver, SuccessOnTheThirdAttemptWithOneCertificate) {
  publish_pipe_name(PIPE);
  std::atomic<int> connections{0};
  stage::PipeServer server(PIPE, [&](const std::string& r) {
    // The first two connections close at once; the third gets the good reply, so the success
    // reports two retries and all three requests carry one certificate's fingerprint.
    return ++connections < 3 ? stage::Reply{} : good_reply(r);  // the first two close at once
  });
  ASSERT_TRUE(run());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  auto state = tls->copy();
  for (const auto& r : requests) EXPECT_EQ(sent_fingerprint(r), state.client_cert->fingerprint);
  EXPECT_EQ(state.server_fingerprint, SERVER_FP);
  EXPECT_EQ(last("tls_fingerprint_exchange_succeeded").labels,
            metrics::labels({{"side", "client"}, {"retries", "2"}}));
  EXPECT_EQ(sink->named("tls_fingerprint_exchange_failed").size(), 0u);
  EXPECT_EQ(sink->named("tls_cert_generation_succeeded").size(), 1u);
}

TEST_F(Driver, ThreeSilentAttemptsTimeOutAndEndByThemselves) {
  publish_pipe_name(PIPE);
  timing.bootstrap_attempt_timeout = 200ms;
  stage::PipeServer server(PIPE, [](const std::string&) { return stage::Reply{"", true}; });
  auto start = Clock::now();
  EXPECT_FALSE(run());
  auto took = Clock::now() - start;
  // 900 ms is 3 x 200 ms for the timeouts plus 100 + 200 ms of pauses.
  EXPECT_GE(took, 900ms);  // 3 x 200 ms and the 100 + 200 ms pauses
  EXPECT_LT(took, 8s);     // well short of three default 5 s limits
  EXPECT_EQ(last("tls_fingerprint_exchange_failed").labels,
            metrics::labels({{"side", "client"}, {"reason", "timeout"}}));
  // The abandoned exchanges end by their own I/O limit and close their pipes;
  // each had connected, however late its job ran.
  EXPECT_TRUE(server.wait_for_client_closes(3, 10s));
  EXPECT_EQ(sink->named("tls_bootstrap_connection_succeeded").size(), 3u);
  // Each abandoned exchange must have closed its handles by now.
  EXPECT_EQ(vorn_win32_emu::open_handle_count(), 0u);
}

TEST_F(Driver, ProtocolAndCodeSigningFailuresAreNotRetried) {
  struct {
    const char* name;
    bool trusted;
    std::string reply;
    std::string reason;
  } cases[] = {
      {"protocol", true, stage::frame("{}"), "invalid_format"},
      {"code signing", false, stage::frame("{}"), "verification_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh stage and sink for each case; only the trusted case sets trust again.
    stage::reset();
    if (c.trusted) stage::trust_this_process();
    sink = std::make_shared<stage::RecordingSink>();
    publish_pipe_name(PIPE);
    stage::PipeServer server(PIPE, [&](const std::string&) { return stage::Reply{c.reply}; });
    EXPECT_FALSE(run());
    // One connection and one failure show that neither kind of failure is retried.
    EXPECT_EQ(sink->named("tls_bootstrap_connection_succeeded").size(), 1u);
    EXPECT_EQ(sink->named("tls_fingerprint_exchange_failed").size(), 1u);
    EXPECT_EQ(last("tls_fingerprint_exchange_failed").labels,
              metrics::labels({{"side", "client"}, {"reason", c.reason}}));
  }
}

}  // namespace
