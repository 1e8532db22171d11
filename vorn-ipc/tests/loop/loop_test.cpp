// The client object and its connection loop, driven by a scripted discovery
// and a real local server.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include "support/test_support.hpp"
#include "thread_refusal.hpp"
#include "vorn_ipc/client.hpp"

using namespace std::chrono_literals;
using namespace vorn_test;
using vorn_ipc::Timing;
using vorn_ipc::client::VornIpcClient;
using vorn_ipc::server_discovery::ServerEvent;

namespace {

// Short pauses and a short discovery limit; the requests (the handshake
// among them), connects and handshakes that must succeed keep their
// production limits, which no load reaches. An echo that times out changes
// no event.
Timing fast_timing() {
  Timing t;
  t.discovery_timeout = 600ms;
  t.echo_interval = 150ms;
  t.echo_timeout = 100ms;
  t.connect_retry_delays = {100ms, 200ms};
  return t;
}

// A bootstrap driver that answers as the test says, counting its calls.
// With `held` it holds its event until the test cancels `release` (at most
// 10 s).
struct ScriptedDriver {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  bool result = true;
  std::chrono::milliseconds delay{0};
  bool held = false;
  vorn_ipc::rt::CancellationToken release;

  static vorn_ipc::rt::Task<bool> run(std::shared_ptr<std::atomic<int>> calls, bool result,
                                      std::chrono::milliseconds delay, bool held,
                                      vorn_ipc::rt::CancellationToken release) {
    ++*calls;
    if (held) {
      auto released = vorn_ipc::rt::with_timeout(release.wait(), 10s);
      co_await std::move(released);
    } else if (delay.count() > 0) {
      co_await vorn_ipc::rt::sleep_for(delay);
    }
    co_return result;
  }
  vorn_ipc::bootstrap::BootstrapDriver driver() const {
    auto calls_ = calls;
    auto result_ = result;
    auto delay_ = delay;
    auto held_ = held;
    auto release_ = release;
    return [calls_, result_, delay_, held_, release_](std::string, std::shared_ptr<vorn_ipc::bootstrap::SharedTlsState>,
                                                      std::shared_ptr<vorn_ipc::metrics::MetricsSink>, Timing) {
      return run(calls_, result_, delay_, held_, release_);
    };
  }
};

struct Harness {
  std::shared_ptr<RecordingEmitter> emitter;
  std::unique_ptr<VornIpcClient> client;
  vorn_ipc::server_discovery::ServerEventSender sender;

  explicit Harness(bool tls = false, Timing timing = fast_timing(), std::vector<std::string> features = {"x"},
                   std::shared_ptr<RecordingEmitter> recorder = std::make_shared<RecordingEmitter>())
      : emitter(std::move(recorder)) {
    client = std::make_unique<VornIpcClient>(emitter, "1.0", "app", "2.0", tls);
    client->with_features(std::move(features)).with_timing(timing);
  }
  // Starts a loop; the events are queued before it runs, as a discovery's
  // first reports are.
  void start(const std::vector<ServerEvent>& first = {}) {
    auto [tx, rx] = vorn_ipc::server_discovery::server_event_channel();
    for (auto& e : first) tx.send(e);
    sender = tx;
    EXPECT_TRUE(client->start(std::make_unique<ScriptedDiscovery>(std::move(tx)), std::move(rx)));
  }
  void send(ServerEvent e) { sender.send(e); }
  void stop() {
    sender = {};
    client->stop();
  }
  std::string state_text() {
    vorn_ipc::rt::Runtime rt(1);
    return rt.block_on(client->get_connection_state()).to_state_text();
  }
};

TEST(Loop, NewClientIsConnectingWithoutAnEvent) {
  Harness h;
  EXPECT_EQ(h.state_text(), R"({"status":"connecting"})");
  EXPECT_TRUE(h.client->get_accepted_features().empty());
  h.stop();  // without start: returns at once
  h.stop();
  EXPECT_TRUE(h.emitter->events().empty());
}

TEST(Loop, FirstConnectionThenASecondServerAvailable) {
  FrameServer server;
  Harness h;
  h.start({ServerEvent::available(server.port())});
  std::vector<Event> expected = {state_event("connecting"), connected_event(), state_event("connected")};
  EXPECT_EQ(h.emitter->wait_for(3), expected);
  EXPECT_EQ(h.client->get_accepted_features(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.state_text(), R"({"status":"connected"})");
  auto hs = server.requests().at(0);
  EXPECT_EQ(hs["action"], "handshake");
  EXPECT_EQ(hs["data"].dump(), R"({"client":"app","features":["x"],"protocolVersion":"1.0","version":"2.0"})");

  h.send(ServerEvent::available(server.port()));
  expected.insert(expected.end(),
                  {disconnected_event(), state_event("connecting"), connected_event(), state_event("connected")});
  EXPECT_EQ(h.emitter->wait_for(7), expected);
  EXPECT_EQ(server.wait_for_connections(2), 2);
  h.stop();
  // stop neither disconnects nor reports.
  EXPECT_EQ(h.emitter->events(), expected);
  EXPECT_EQ(h.client->get_accepted_features(), (std::vector<std::string>{"a", "b"}));
}

// A discovery that tells when it is dropped.
class WatchedDiscovery : public ScriptedDiscovery {
 public:
  WatchedDiscovery(vorn_ipc::server_discovery::ServerEventSender sender, std::shared_ptr<std::atomic<bool>> dropped)
      : ScriptedDiscovery(std::move(sender)), dropped_(std::move(dropped)) {}
  ~WatchedDiscovery() override { dropped_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> dropped_;
};

TEST(Loop, AClientThreadTheSystemRefusesLeavesTheClientAsItWas) {
  FrameServer server;
  Harness h;
  h.start({ServerEvent::available(server.port())});
  std::vector<Event> expected = {state_event("connecting"), connected_event(), state_event("connected")};
  ASSERT_EQ(h.emitter->wait_for(3), expected);

  auto [tx, rx] = vorn_ipc::server_discovery::server_event_channel();
  tx.send(ServerEvent::lost());
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  {
    thread_refusal::Refusal refusal;
    auto started = h.client->start(std::make_unique<WatchedDiscovery>(tx, dropped), std::move(rx));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), std::errc::resource_unavailable_try_again);
  }
  // Nothing of the refused start is kept, and the running loop goes on with
  // its own discovery.
  EXPECT_TRUE(dropped->load());
  h.send(ServerEvent::available(server.port()));
  expected.insert(expected.end(),
                  {disconnected_event(), state_event("connecting"), connected_event(), state_event("connected")});
  EXPECT_EQ(h.emitter->wait_for(7), expected);

  // A later start runs its loop.
  h.start({ServerEvent::available(server.port())});
  expected.insert(expected.end(),
                  {disconnected_event(), state_event("connecting"), connected_event(), state_event("connected")});
  EXPECT_EQ(h.emitter->wait_for(11), expected);
  EXPECT_EQ(server.wait_for_connections(3), 3);
  h.stop();
}

TEST(Loop, BootstrapFailureWithTlsOnMakesNoConnection) {
  FrameServer server;
  Harness h(/*tls=*/true);
  ScriptedDriver driver;
  driver.result = false;
  h.client->with_bootstrap_driver(driver.driver());
  h.start({ServerEvent::available(server.port())});
  std::vector<Event> expected = {state_event("connecting"), state_event("failed", "bootstrap_failed")};
  EXPECT_EQ(h.emitter->wait_for(2), expected);
  h.stop();
  EXPECT_EQ(driver.calls->load(), 1);
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(h.state_text(), R"({"status":"failed","errorCode":"bootstrap_failed"})");
}

TEST(Loop, NetworkFailuresAreRetriedTwiceWithPauses) {
  Harness h;
  auto began = std::chrono::steady_clock::now();
  h.start({ServerEvent::available(closed_port())});
  std::vector<Event> expected = {state_event("connecting"), state_event("failed", "connection_failed")};
  EXPECT_EQ(h.emitter->wait_for(2), expected);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);  // 100 ms + 200 ms of pauses
  h.stop();
}

TEST(Loop, AConfigurationFailureIsNotRetried) {
  // TLS on, and a driver that claims success without storing anything: the
  // connect fails with "No server fingerprint", which is not worth a retry.
  FrameServer server;
  Timing timing = fast_timing();
  timing.connect_retry_delays = {10s, 10s};  // a retry would stand out
  Harness h(/*tls=*/true, timing);
  ScriptedDriver driver;
  h.client->with_bootstrap_driver(driver.driver());
  auto began = std::chrono::steady_clock::now();
  h.start({ServerEvent::available(server.port())});
  std::vector<Event> expected = {state_event("connecting"), state_event("failed", "connection_failed")};
  EXPECT_EQ(h.emitter->wait_for(2), expected);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  h.stop();
  EXPECT_EQ(server.wait_for_connections(1), 1);
}

struct HandshakeCase {
  const char* name;
  std::optional<nlohmann::json> answer;  // nullopt: no answer at all
};

class HandshakeFailure : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeFailure, DisconnectsAndKeepsThePreviousFeatures) {
  FrameServer good;
  auto answer = GetParam().answer;
  FrameServer bad([answer](const nlohmann::json& req) -> std::optional<nlohmann::json> {
    if (req["action"] == "handshake") return answer;
    return nlohmann::json{{"status", "success"}, {"data", "echo"}};
  });
  Timing timing = fast_timing();
  // The unanswered handshake must run into its limit; the good server's
  // must still beat it on a loaded machine.
  if (!answer) timing.request_timeout = 2s;
  Harness h(/*tls=*/false, timing);
  h.start({ServerEvent::available(good.port()), ServerEvent::available(bad.port())});
  std::vector<Event> expected = {state_event("connecting"), connected_event(),    state_event("connected"),
                                 disconnected_event(),      state_event("connecting"), connected_event(),
                                 disconnected_event(),      state_event("failed", "handshake_failed")};
  EXPECT_EQ(h.emitter->wait_for(8), expected);
  h.stop();
  EXPECT_EQ(h.client->get_accepted_features(), (std::vector<std::string>{"a", "b"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandshakeFailure,
    ::testing::Values(HandshakeCase{"StatusNotSuccess", nlohmann::json{{"status", "error"},
                                                                        {"data", {{"errorMessage", "nope"}}}}},
                      HandshakeCase{"NoStatus", nlohmann::json{{"data", {}}}},
                      HandshakeCase{"DataNotAnObject", nlohmann::json("success")},
                      HandshakeCase{"NoAnswer", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Loop, HandshakeFeaturesKeepOnlyStrings) {
  FrameServer server([](const nlohmann::json& req) -> std::optional<nlohmann::json> {
    if (req["action"] == "handshake")
      return nlohmann::json{{"status", "success"},
                            {"data", {{"features", nlohmann::json::array({"s1", 2, {{"o", 1}}, "s2"})}}}};
    return std::nullopt;
  });
  Harness h;
  h.start({ServerEvent::available(server.port())});
  h.emitter->wait_for(3);
  h.stop();
  EXPECT_EQ(h.client->get_accepted_features(), (std::vector<std::string>{"s1", "s2"}));
}

TEST(Loop, ServerLostWhileConnectedRestartsTheDiscoveryTimer) {
  FrameServer server;
  Harness h;
  h.start({ServerEvent::available(server.port())});
  h.emitter->wait_for(3);
  h.send(ServerEvent::lost());
  std::vector<Event> expected = {state_event("connecting"), connected_event(),
                                 state_event("connected"),  disconnected_event(),
                                 state_event("connecting"), state_event("failed", "service_not_found")};
  EXPECT_EQ(h.emitter->wait_for(6), expected);
  // A loss while failed reports nothing and starts no timer.
  h.send(ServerEvent::lost());
  std::this_thread::sleep_for(fast_timing().discovery_timeout + 200ms);
  h.stop();
  EXPECT_EQ(h.emitter->events(), expected);
}

TEST(Loop, DiscoveryTimerFiresOnceWithoutAServer) {
  Harness h;
  h.start({ServerEvent::lost()});  // a loss before anything: nothing, the timer runs on
  std::vector<Event> expected = {state_event("failed", "service_not_found")};
  EXPECT_EQ(h.emitter->wait_for(1), expected);
  std::this_thread::sleep_for(fast_timing().discovery_timeout);
  h.stop();
  EXPECT_EQ(h.emitter->events(), expected);
  EXPECT_EQ(h.state_text(), R"({"status":"failed","errorCode":"service_not_found"})");
}

TEST(Loop, AServerAvailableEventCancelsTheDiscoveryTimer) {
  Harness h;
  h.start({ServerEvent::available(closed_port())});
  std::vector<Event> expected = {state_event("connecting"), state_event("failed", "connection_failed")};
  EXPECT_EQ(h.emitter->wait_for(2), expected);
  std::this_thread::sleep_for(fast_timing().discovery_timeout + 200ms);
  h.stop();
  EXPECT_EQ(h.emitter->events(), expected);
}

TEST(Loop, FallingMoreThanAChannelBehindEndsTheLoop) {
  Harness h;
  std::vector<ServerEvent> flood(33, ServerEvent::lost());
  h.start(flood);
  auto began = std::chrono::steady_clock::now();
  h.client->stop();  // returns although our sender still holds the channel open
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  std::this_thread::sleep_for(fast_timing().discovery_timeout + 200ms);
  EXPECT_TRUE(h.emitter->events().empty());
}

TEST(Loop, StopHandlesQueuedEventsFirst) {
  FrameServer server;
  Harness h;
  h.start({ServerEvent::available(server.port()), ServerEvent::lost(), ServerEvent::available(server.port())});
  h.stop();
  std::vector<Event> expected = {state_event("connecting"), connected_event(),    state_event("connected"),
                                 disconnected_event(),      state_event("connecting"), state_event("connecting"),
                                 connected_event(),         state_event("connected")};
  EXPECT_EQ(h.emitter->events(), expected);
}

TEST(Loop, StopWaitsForTheEventInHand) {
  FrameServer server;
  Harness h(/*tls=*/true);
  ScriptedDriver driver;
  driver.result = false;
  driver.delay = 300ms;
  h.client->with_bootstrap_driver(driver.driver());
  h.start({ServerEvent::available(server.port())});
  h.emitter->wait_for(1);
  h.stop();
  std::vector<Event> expected = {state_event("connecting"), state_event("failed", "bootstrap_failed")};
  EXPECT_EQ(h.emitter->events(), expected);
}

TEST(Loop, StartTwiceEndsTheFirstLoopByItself) {
  FrameServer server;
  Harness h;
  h.start();
  auto first_sender = h.sender;
  h.start({ServerEvent::available(server.port())});
  // The first discovery was dropped: its channel closed once our copy goes.
  first_sender = {};
  std::vector<Event> expected = {state_event("connecting"), connected_event(), state_event("connected")};
  EXPECT_EQ(h.emitter->wait_for(3), expected);
  h.stop();
}

TEST(Loop, DroppingAStartedClientDoesNotBlock) {
  // The loop is busy with a bootstrap that ends only when the test lets it;
  // dropping the client must not wait for it.
  FrameServer server;
  auto h = std::make_unique<Harness>(/*tls=*/true);
  ScriptedDriver driver;
  driver.result = false;
  driver.held = true;
  h->client->with_bootstrap_driver(driver.driver());
  h->start({ServerEvent::available(server.port())});
  h->emitter->wait_for(1);
  auto emitter = h->emitter;
  auto began = std::chrono::steady_clock::now();
  h->sender = {};
  h->client.reset();
  // Waiting would have lasted until the driver's own 10 s ran out.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  h.reset();
  EXPECT_EQ(emitter->events().size(), 1u);
  driver.release.cancel();
  // The detached loop finishes its event by itself.
  EXPECT_EQ(emitter->wait_for(2).back(), state_event("failed", "bootstrap_failed"));
}

TEST(Loop, EchoChecksRunWhileConnected) {
  FrameServer server;
  Harness h;
  h.start({ServerEvent::available(server.port())});
  h.emitter->wait_for(3);
  EXPECT_GE(server.wait_for_requests("echo", 2), 2u);
  h.send(ServerEvent::lost());
  h.emitter->wait_for(5);
  // Every echo sent before the loss has been read once the server reads the
  // connection's end.
  ASSERT_EQ(server.wait_for_ended(1), 1);
  auto after_loss = server.request_count("echo");
  // None may follow: absence can only be shown by waiting.
  std::this_thread::sleep_for(fast_timing().echo_interval * 2);
  EXPECT_EQ(server.request_count("echo"), after_loss);
  h.stop();
}

// Records an event and then throws, the first time one of that name comes.
class FaultyEmitter : public RecordingEmitter {
 public:
  explicit FaultyEmitter(std::string fault_on) : fault_on_(std::move(fault_on)) {}
  vorn_ipc::Result<void, std::string> emit(std::string_view name, const vorn_ipc::json::Value& data) override {
    auto recorded = RecordingEmitter::emit(name, data);
    if (name == fault_on_ && !thrown_.exchange(true)) throw std::runtime_error("emit fault");
    return recorded;
  }

 private:
  std::string fault_on_;
  std::atomic<bool> thrown_{false};
};

vorn_ipc::rt::Task<bool> throws_first_then_fails(std::shared_ptr<std::atomic<int>> calls) {
  if ((*calls)++ == 0) throw std::runtime_error("driver fault");
  co_return false;
}

TEST(Loop, AFaultInTheBootstrapFailsItAndTheLoopGoesOn) {
  FrameServer server;
  Harness h(/*tls=*/true);
  auto calls = std::make_shared<std::atomic<int>>(0);
  h.client->with_bootstrap_driver(
      [calls](std::string, std::shared_ptr<vorn_ipc::bootstrap::SharedTlsState>,
              std::shared_ptr<vorn_ipc::metrics::MetricsSink>, Timing) { return throws_first_then_fails(calls); });
  h.start({ServerEvent::available(server.port()), ServerEvent::available(server.port())});
  std::vector<Event> expected = {state_event("connecting"), state_event("failed", "bootstrap_failed"),
                                 state_event("connecting"), state_event("failed", "bootstrap_failed")};
  EXPECT_EQ(h.emitter->wait_for(4), expected);
  h.stop();
  EXPECT_EQ(calls->load(), 2);
  EXPECT_EQ(server.connections(), 0);
}

TEST(Loop, AFaultWhileConnectingDropsTheConnectionAndFailsIt) {
  FrameServer server;
  Harness h(/*tls=*/false, fast_timing(), {"x"}, std::make_shared<FaultyEmitter>("rpc-connected"));
  h.start({ServerEvent::available(server.port()), ServerEvent::available(server.port())});
  std::vector<Event> expected = {state_event("connecting"), connected_event(),          disconnected_event(),
                                 state_event("failed", "connection_failed"), state_event("connecting"),
                                 connected_event(),         state_event("connected")};
  EXPECT_EQ(h.emitter->wait_for(7), expected);
  h.stop();
  EXPECT_EQ(h.state_text(), R"({"status":"connected"})");
}

// What the host's calls ended with, in the order they ended.
class Outcomes {
 public:
  void note(std::string text) {
    std::lock_guard lock(mutex_);
    list_.push_back(std::move(text));
    changed_.notify_all();
  }
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return list_.size() >= count; });
    return list_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> list_;
};

vorn_ipc::rt::Task<void> request_noting(vorn_ipc::rt::Task<vorn_ipc::Result<vorn_ipc::rpc::RpcMessage,
                                                                            vorn_ipc::rpc::RpcError>> request,
                                        std::string name, std::shared_ptr<RecordingEmitter> emitter,
                                        std::shared_ptr<Outcomes> outcomes) {
  auto reply = co_await std::move(request);
  auto events = emitter->events().size();
  outcomes->note(name + " " + (reply.ok() ? reply.value().data.dump() : reply.error().to_string()) + " after " +
                 std::to_string(events) + " events");
}

TEST(Loop, RequestsWaitBehindTheEventInHandAndBehindEachOther) {
  std::promise<void> handshake_seen;
  std::promise<void> unanswered_seen;
  auto gate = std::make_shared<std::promise<void>>();
  auto open = gate->get_future().share();
  FrameServer server([&, open](const nlohmann::json& req) -> std::optional<nlohmann::json> {
    if (req["action"] == "handshake") {
      handshake_seen.set_value();
      open.wait();  // holds the loop's event until the test lets it go
      return FrameServer::success();
    }
    if (req["action"] == "unanswered") {
      unanswered_seen.set_value();
      return std::nullopt;
    }
    return req["data"];
  });
  Timing timing = fast_timing();
  // "unanswered" must run into its limit; the handshake, held until the
  // test opens the gate, and the answered requests must still beat it.
  timing.request_timeout = 2s;
  Harness h(/*tls=*/false, timing);
  vorn_ipc::rt::Runtime runtime(2);
  auto outcomes = std::make_shared<Outcomes>();
  auto send = [&](const std::string& action) {
    asio::co_spawn(runtime.executor(),
                   request_noting(h.client->send_request(action, action), action, h.emitter, outcomes),
                   asio::detached);
  };
  h.start({ServerEvent::available(server.port())});
  handshake_seen.get_future().wait();
  // Sent while the loop is still connecting: it waits for the event instead
  // of failing as not connected.
  send("early");
  gate->set_value();
  EXPECT_EQ(outcomes->wait_for(1), (std::vector<std::string>{R"(early "early" after 3 events)"}));
  // The first request holds the client until its time limit; the second,
  // which the server would answer at once, goes out only after it.
  send("unanswered");
  unanswered_seen.get_future().wait();
  send("answered");
  EXPECT_EQ(outcomes->wait_for(3),
            (std::vector<std::string>{R"(early "early" after 3 events)", "unanswered Request timed out after 2s after 3 events",
                                      R"(answered "answered" after 3 events)"}));
  h.stop();
}

template <class T>
vorn_ipc::rt::Task<void> store_result(vorn_ipc::rt::Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

// The client's calls take what they need when they are made, so a call
// that outlives its client still runs.
TEST(Loop, CallsMadeBeforeTheirClientWasDroppedStillRun) {
  Harness h;
  auto request = h.client->send_request("a", 1);
  auto response = h.client->send_response("1", "a", 1);
  auto state = h.client->get_connection_state();
  h.client.reset();
  vorn_ipc::rt::Runtime runtime(1);
  std::optional<vorn_ipc::Result<vorn_ipc::rpc::RpcMessage, vorn_ipc::rpc::RpcError>> requested;
  runtime.block_on(store_result(std::move(request), requested));
  ASSERT_TRUE(requested && !requested->ok());
  EXPECT_EQ(requested->error().to_string(), "Not connected");
  std::optional<vorn_ipc::Result<void, vorn_ipc::rpc::RpcError>> responded;
  runtime.block_on(store_result(std::move(response), responded));
  ASSERT_TRUE(responded && !responded->ok());
  EXPECT_EQ(responded->error().to_string(), "Not connected");
  EXPECT_EQ(runtime.block_on(std::move(state)).to_state_text(), R"({"status":"connecting"})");
}

// Without a connection the client's sends fail as not connected whatever
// they carry, text that cannot be written included.
TEST(Loop, SendsWithoutAConnectionFailAsNotConnectedWhateverTheyCarry) {
  const std::string not_utf8 = "a\xC3";
  Harness h;
  vorn_ipc::rt::Runtime runtime(1);
  auto request = [&](std::string action) {
    std::optional<vorn_ipc::Result<vorn_ipc::rpc::RpcMessage, vorn_ipc::rpc::RpcError>> out;
    runtime.block_on(store_result(h.client->send_request(std::move(action), 1), out));
    return out && !out->ok() ? out->error().to_string() : "sent";
  };
  auto response = [&](std::string id, std::string action) {
    std::optional<vorn_ipc::Result<void, vorn_ipc::rpc::RpcError>> out;
    runtime.block_on(store_result(h.client->send_response(std::move(id), std::move(action), 1), out));
    return out && !out->ok() ? out->error().to_string() : "sent";
  };
  EXPECT_EQ(request("echo"), "Not connected");
  EXPECT_EQ(request(not_utf8), "Not connected");
  EXPECT_EQ(response("1", "a"), "Not connected");
  EXPECT_EQ(response(not_utf8, "a"), "Not connected");
  EXPECT_EQ(response("1", not_utf8), "Not connected");
  EXPECT_TRUE(h.emitter->events().empty());
}

// With a runtime shared for I/O the connection lives there, and still its
// I/O ends with the loop; the socket stays open until the next loop's first
// event disconnects, or at the latest until that runtime goes. Once it has
// gone, connections fall back to the loop's own.
using Reply = vorn_ipc::Result<vorn_ipc::rpc::RpcMessage, vorn_ipc::rpc::RpcError>;

TEST(Loop, ConnectionsOnASharedRuntimeEndTheirIOWithTheLoopAndCloseAtTheNextDisconnect) {
  FrameServer server([](const nlohmann::json& req) -> std::optional<nlohmann::json> {
    if (req["action"] == "handshake") return FrameServer::success();
    return req["data"];
  });
  Timing timing = fast_timing();
  timing.echo_interval = 1h;  // only the test's own requests go out
  Harness h(/*tls=*/false, timing);
  auto io = std::make_shared<vorn_ipc::rt::Runtime>(1);
  h.client->with_io_runtime(io);
  h.start({ServerEvent::available(server.port())});
  std::vector<Event> expected = {state_event("connecting"), connected_event(), state_event("connected")};
  const std::vector<Event> reconnected = {disconnected_event(), state_event("connecting"), connected_event(),
                                          state_event("connected")};
  EXPECT_EQ(h.emitter->wait_for(3), expected);
  std::optional<Reply> reply;
  io->block_on(store_result(h.client->send_request("ping", 7), reply));
  ASSERT_TRUE(reply->ok()) << reply->error().to_string();
  EXPECT_EQ(reply->value().data, 7);

  h.stop();
  // The connection's I/O ends with the loop although its runtime lives on:
  // the write half stays, but a send through it fails at once. It runs on
  // that runtime after all that the loop's end left there.
  std::optional<Reply> after_stop;
  io->block_on(store_result(h.client->send_request("ping", 8), after_stop));
  ASSERT_FALSE(after_stop->ok());
  EXPECT_EQ(after_stop->error().to_string(), "Network error: the connection's runtime has shut down");
  EXPECT_EQ(server.request_count("ping"), 1u);
  EXPECT_EQ(h.emitter->events(), expected);
  EXPECT_FALSE(server.client_closed(0)) << "stop closed the connection";

  h.start({ServerEvent::available(server.port())});
  expected.insert(expected.end(), reconnected.begin(), reconnected.end());
  EXPECT_EQ(h.emitter->wait_for(7), expected);
  EXPECT_TRUE(server.client_closed(0)) << "the next disconnect left the connection open";

  h.stop();
  io.reset();
  EXPECT_TRUE(server.client_closed(1)) << "the connection outlived its runtime";
  h.start({ServerEvent::available(server.port())});
  expected.insert(expected.end(), reconnected.begin(), reconnected.end());
  EXPECT_EQ(h.emitter->wait_for(11), expected);
  vorn_ipc::rt::Runtime caller(1);
  std::optional<Reply> on_own;
  caller.block_on(store_result(h.client->send_request("ping", 9), on_own));
  ASSERT_TRUE(on_own->ok()) << on_own->error().to_string();
  EXPECT_EQ(on_own->value().data, 9);
  h.stop();
}

class RecordingSink : public vorn_ipc::metrics::MetricsSink {
 public:
  void record(const std::string& name, vorn_ipc::metrics::Labels labels) override {
    std::lock_guard lock(mutex_);
    records_.emplace_back(name, std::move(labels));
  }
  std::vector<std::pair<std::string, vorn_ipc::metrics::Labels>> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, vorn_ipc::metrics::Labels>> records_;
};

TEST(Loop, RecordsTheTimeToReadyAndTheLossOfAConnectedServer) {
  FrameServer server;
  Harness h;  // with TLS off the time to ready is recorded all the same
  auto sink = std::make_shared<RecordingSink>();
  h.client->with_metrics(sink);
  // The second loss finds the state connecting and records nothing.
  h.start({ServerEvent::available(server.port()), ServerEvent::lost(), ServerEvent::lost()});
  h.stop();
  auto records = sink->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].first, "tls_time_to_ready_ms");
  EXPECT_EQ(records[0].second.size(), 2u);
  EXPECT_EQ(records[0].second.at("appId"), "app");
  const std::set<std::string> buckets = {"0_1",     "1_5",      "5_10",      "10_50",    "50_100",
                                         "100_500", "500_1000", "1000_5000", "5000_plus"};
  EXPECT_TRUE(buckets.count(records[0].second.at("duration_ms"))) << records[0].second.at("duration_ms");
  EXPECT_EQ(records[1], (std::pair<std::string, vorn_ipc::metrics::Labels>{"tls_server_restart_detected", {}}));
}

TEST(Loop, TimeToReadyBuckets) {
  using vorn_ipc::client::time_to_ready_bucket;
  EXPECT_EQ(time_to_ready_bucket(0), "0_1");
  EXPECT_EQ(time_to_ready_bucket(1), "1_5");
  EXPECT_EQ(time_to_ready_bucket(9), "5_10");
  EXPECT_EQ(time_to_ready_bucket(49), "10_50");
  EXPECT_EQ(time_to_ready_bucket(99), "50_100");
  EXPECT_EQ(time_to_ready_bucket(499), "100_500");
  EXPECT_EQ(time_to_ready_bucket(999), "500_1000");
  EXPECT_EQ(time_to_ready_bucket(4999), "1000_5000");
  EXPECT_EQ(time_to_ready_bucket(5000), "5000_plus");
}

}  // namespace
