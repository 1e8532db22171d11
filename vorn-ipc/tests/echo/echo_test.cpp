/*
 * Runs the echo health check and its monitor against a local FrameServer whose answers each test
 * scripts. Fixture owns a two-thread runtime, a recording emitter and the shared RpcLock.
 * Connecting and each echo block on that runtime. An echo result flattens to "ok" or the error
 * text, so the tests compare exact strings. The monitor is checked through an Observer that stamps
 * each result with its arrival time.
 */
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "vorn_ipc/echo_health.hpp"

using namespace std::chrono_literals;
using namespace vorn_test;
using namespace vorn_ipc;

namespace {

struct Fixture {
  rt::Runtime runtime{2};
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  std::shared_ptr<echo_health::RpcLock> rpc;

  // The RpcLock is built in place with the emitter and timing; the connect and every echo share
  // it.
  explicit Fixture(Timing t = {}) { rpc = std::make_shared<echo_health::RpcLock>(std::in_place, emitter, t); }

  static rt::Task<bool> connect_task(std::shared_ptr<echo_health::RpcLock> rpc, std::string address,
                                     rt::Executor io) {
    // The guard lives until the coroutine returns, so the lock is held for the whole connect.
    auto lock = rpc->lock();
    auto guard = co_await std::move(lock);
    auto connect = guard->connect(std::move(address), std::nullopt, io);
    auto r = co_await std::move(connect);
    co_return r.ok();
  }
  void connect(std::uint16_t port) {
    // ASSERT inside a void member fails the test and returns from connect only.
    ASSERT_TRUE(runtime.block_on(connect_task(rpc, "127.0.0.1:" + std::to_string(port), runtime.executor())));
  }
  // Checks that must be answered get a limit no load reaches; the one meant
  // to time out passes its own.
  std::string echo(std::chrono::milliseconds limit = 10s) {
    auto r = runtime.block_on(echo_health::perform_echo(rpc, limit));
    return r.ok() ? "ok" : r.error();
  }
};

// Copies data into the answer, which ignores the request and sends the same reply every time.
FrameServer::Answer echo_answer(nlohmann::json data) {
  return [data](const nlohmann::json&) -> std::optional<nlohmann::json> { return data; };
}

struct EchoCase {
  const char* name;
  nlohmann::json data;
  std::string expected;
};

class EchoJudging : public ::testing::TestWithParam<EchoCase> {};

TEST_P(EchoJudging, JudgesTheResponseData) {
  FrameServer server(echo_answer(GetParam().data));
  Fixture f;
  f.connect(server.port());
  EXPECT_EQ(f.echo(), GetParam().expected);
  // The connect records no request, so the first one the server saw is the echo.
  auto req = server.requests().at(0);
  EXPECT_EQ(req["action"], "echo");
  EXPECT_EQ(req["data"], "echo");
}

// Failure texts show the status or payload as Some with the text quoted and escaped, or None when
// it is missing or not a string. Status matching is case-sensitive, and extra members are ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, EchoJudging,
    ::testing::Values(
        EchoCase{"Success", {{"status", "success"}, {"data", "echo"}}, "ok"},
        EchoCase{"ExtraMembersIgnored", {{"status", "success"}, {"data", "echo"}, {"extra", 1}}, "ok"},
        EchoCase{"DataNotAnObject", "echo", "Echo response status: None"},
        EchoCase{"StatusInOtherCase", {{"status", "Success"}, {"data", "echo"}},
                 "Echo response status: Some(\"Success\")"},
        EchoCase{"StatusWithQuoteAndNewline", {{"status", "a\"b\n"}}, "Echo response status: Some(\"a\\\"b\\n\")"},
        EchoCase{"PayloadNotAString", {{"status", "success"}, {"data", 5}}, "Echo payload mismatch: None"},
        EchoCase{"PayloadDiffers", {{"status", "success"}, {"data", "ECHO"}},
                 "Echo payload mismatch: Some(\"ECHO\")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Echo, FailsWithoutAnswerNotConnectedOrWhenBusy) {
  FrameServer silent([](const nlohmann::json&) -> std::optional<nlohmann::json> { return std::nullopt; });
  Fixture f;
  // Before any connect the echo fails at once with the client's own error.
  EXPECT_EQ(f.echo(), "RPC error: Not connected");
  f.connect(silent.port());
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(f.echo(100ms), "Echo timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - began, 100ms);
  // Confirms the timed-out echo did reach the server, so the later count of 1 rules out the busy
  // check.
  ASSERT_EQ(silent.wait_for_requests("echo", 1), 1u);
  {
    // Holding the lock makes perform_echo's own attempt fail; it reports busy instead of waiting.
    auto held = f.rpc->try_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(f.echo(), "RPC client busy, skipping echo");
  }
  // The busy check sent nothing.
  EXPECT_EQ(silent.requests().size(), 1u);
}

struct Observer : metrics::EchoObserver {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<metrics::EchoResult> results;
  std::vector<std::chrono::steady_clock::time_point> at;
  // Results and their arrival times are appended under one lock, so at[i] always belongs to
  // results[i].
  void on_echo_result(const metrics::EchoResult& r) override {
    std::lock_guard lock(mutex);
    results.push_back(r);
    at.push_back(std::chrono::steady_clock::now());
    cv.notify_all();
  }
  void wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    // Gives up after 10 s without failing; the caller's own size checks report a shortfall.
    cv.wait_for(lock, 10s, [&] { return results.size() >= n; });
  }
};

TEST(Echo, MonitorCountsFailuresInARowAndPacesFromTheEndOfEachCheck) {
  auto answered = std::make_shared<std::atomic<int>>(0);
  FrameServer server([answered](const nlohmann::json&) -> std::optional<nlohmann::json> {
    // Counts answers across all checks: the first three get a non-success status, and every later
    // one succeeds.
    int n = ++*answered;
    if (n <= 3) return nlohmann::json{{"status", "nope"}};
    return nlohmann::json{{"status", "success"}, {"data", "echo"}};
  });
  Timing t;
  t.echo_interval = 100ms;
  t.echo_timeout = 10s;  // every check is answered: none may time out
  Fixture f(t);
  f.connect(server.port());
  auto observer = std::make_shared<Observer>();
  echo_health::EchoMonitorHandle handle(f.rpc, observer, t);
  auto started = std::chrono::steady_clock::now();
  handle.restart(f.runtime.executor());
  observer->wait_for(4);
  handle.stop();
  handle.stop();  // harmless
  std::lock_guard lock(observer->mutex);
  ASSERT_GE(observer->results.size(), 4u);
  std::vector<std::uint32_t> counts;
  for (int i = 0; i < 4; ++i) counts.push_back(observer->results[i].consecutive_failures);
  // Each failure adds one to the count, and the first success resets it to 0.
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{1, 2, 3, 0}));
  EXPECT_TRUE(observer->results[3].success);
  EXPECT_GE(observer->at[0] - started, 100ms);
  // Each report comes at least an interval after the previous one, so the pause starts when a
  // check ends.
  for (int i = 1; i < 4; ++i) EXPECT_GE(observer->at[i] - observer->at[i - 1], 100ms);
}

TEST(Echo, StopEndsTheMonitorBeforeItsNextCheck) {
  FrameServer server;
  Timing t;
  t.echo_interval = 100ms;
  Fixture f(t);
  f.connect(server.port());
  auto observer = std::make_shared<Observer>();
  echo_health::EchoMonitorHandle handle(f.rpc, observer, t);
  handle.restart(f.runtime.executor());
  observer->wait_for(1);
  handle.stop();
  std::size_t seen;
  {
    std::lock_guard lock(observer->mutex);
    seen = observer->results.size();
  }
  // Three intervals, during which a monitor that kept running would report again.
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(observer->mutex);
  EXPECT_LE(observer->results.size(), seen + 1);  // a check under way may still report
}

}  // namespace
