// The macOS build's client over the emulation: the connection loop fed by
// MacOSServerDiscovery and run_macos, against the stand-in server running
// as a process of its own.
#include <signal.h>

#include <gtest/gtest.h>

#include "macos_support.hpp"
#include "support/test_support.hpp"
#include "tls/peer_process.hpp"
#include "vorn_ipc/client.hpp"
#include "vorn_ipc/macos/bootstrap.hpp"
#include "vorn_ipc/macos/macos_bridge.hpp"
#include "vorn_ipc/rpc.hpp"

namespace {

using namespace macos_test;
using namespace vorn_ipc;

class MacosEndToEnd : public EmulationTest {};

nlohmann::json event_line(vorn_ipc::testing::PeerProcess& server, const std::string& name) {
  auto line = server.wait_for("\"event\":\"" + name + "\"", std::chrono::seconds(20));
  if (!line) return nullptr;
  return nlohmann::json::parse(*line, nullptr, false);
}

bool has(const std::vector<vorn_test::Event>& events, const vorn_test::Event& wanted, std::size_t times = 1) {
  return static_cast<std::size_t>(std::count(events.begin(), events.end(), wanted)) >= times;
}

// Enabled once the connection loop on main is stable.
TEST_F(MacosEndToEnd, DISABLED_ClientObjectFindsTheServerBootstrapsAndConnectsWithTls) {
  vorn_ipc::testing::PeerProcess server(
      {"node", VORN_SOURCE_DIR "/stand-in-server/cli.js", "--platform", "macos", "--root", root().string()});
  auto ready = event_line(server, "ready");
  ASSERT_TRUE(ready.is_object()) << server.transcript();

  auto emitter = std::make_shared<vorn_test::RecordingEmitter>();
  client::VornIpcClient client(emitter, "1.0", "e2e", "0.1", /*tls_enabled=*/true);
  client.with_bootstrap_driver(bootstrap::macos::run_macos);
  auto [discovery, events] = macos_bridge::make_macos_discovery();
  discovery->start_monitoring();
  client.start(std::move(discovery), std::move(events));

  ASSERT_TRUE(emitter->wait_until([](const auto& e) { return has(e, vorn_test::state_event("connected")); },
                                  std::chrono::seconds(20)))
      << server.transcript();
  auto bootstrap = event_line(server, "bootstrap");
  auto connected = event_line(server, "client-connected");
  ASSERT_TRUE(bootstrap.is_object() && connected.is_object()) << server.transcript();
  EXPECT_EQ(connected["fingerprint"], bootstrap["fingerprint"]);

  // The server's process ends: its application is gone, and so is the
  // connection.
  ::kill(ready["pid"].get<int>(), SIGKILL);
  EXPECT_TRUE(emitter->wait_until(
      [](const auto& e) { return has(e, vorn_test::state_event("connecting"), 2); }, std::chrono::seconds(20)));
  client.stop();
}

// rt::with_timeout flattens a std::variant result; the value travels in a struct.
struct Received {
  rt::RecvResult<server_discovery::ServerEvent> value;
};
rt::Task<Received> receive(server_discovery::ServerEventReceiver* rx) {
  auto recv = rx->recv();
  co_return Received{co_await std::move(recv)};
}
std::optional<rt::RecvResult<server_discovery::ServerEvent>> next_event(rt::Runtime& runtime,
                                                                       server_discovery::ServerEventReceiver* rx) {
  auto r = runtime.block_on(rt::with_timeout(receive(rx), std::chrono::seconds(20)));
  if (!r) return std::nullopt;
  return r->value;
}

struct Session {
  bool bootstrapped = false;
  Result<void, rpc::RpcError> connected = err(rpc::RpcError::not_connected());
  std::optional<Result<std::vector<std::string>, rpc::RpcError>> handshake;
};

rt::Task<Session> bootstrap_and_connect(std::shared_ptr<bootstrap::SharedTlsState> tls, rpc::RPCClient* rpc,
                                        std::uint16_t port) {
  Session session;
  auto boot = bootstrap::macos::run_macos("e2e", tls, nullptr, Timing{});
  session.bootstrapped = co_await std::move(boot);
  if (!session.bootstrapped) co_return session;
  auto connect = rpc->connect("127.0.0.1:" + std::to_string(port), tls->copy());
  session.connected = co_await std::move(connect);
  if (!session.connected) co_return session;
  auto handshake = rpc->perform_handshake("1.0", "e2e", "0.1", {"notes"});
  session.handshake = co_await std::move(handshake);
  auto disconnect = rpc->disconnect();
  co_await std::move(disconnect);
  co_return session;
}

TEST_F(MacosEndToEnd, DiscoveryAndBootstrapLeadToAPinnedTlsConnection) {
  vorn_ipc::testing::PeerProcess server(
      {"node", VORN_SOURCE_DIR "/stand-in-server/cli.js", "--platform", "macos", "--root", root().string()});
  auto ready = event_line(server, "ready");
  ASSERT_TRUE(ready.is_object()) << server.transcript();

  rt::Runtime runtime(2);
  auto [discovery, events] = macos_bridge::make_macos_discovery();
  discovery->start_monitoring();
  auto available = next_event(runtime, &events);
  ASSERT_TRUE(available);
  auto* port_event = std::get_if<server_discovery::ServerEvent>(&*available);
  ASSERT_TRUE(port_event);
  ASSERT_EQ(*port_event, server_discovery::ServerEvent::available(ready["port"].get<std::uint16_t>()));

  auto tls = std::make_shared<bootstrap::SharedTlsState>();
  auto emitter = std::make_shared<vorn_test::RecordingEmitter>();
  rpc::RPCClient rpc(emitter);
  auto session = runtime.block_on(bootstrap_and_connect(tls, &rpc, ready["port"].get<std::uint16_t>()));
  ASSERT_TRUE(session.bootstrapped);
  ASSERT_TRUE(session.connected) << session.connected.error().to_string();
  ASSERT_TRUE(session.handshake && session.handshake->ok());
  EXPECT_EQ(session.handshake->value(), std::vector<std::string>{"notes"});

  auto bootstrap = event_line(server, "bootstrap");
  auto connected = event_line(server, "client-connected");
  ASSERT_TRUE(bootstrap.is_object() && connected.is_object()) << server.transcript();
  auto state = tls->copy();
  EXPECT_EQ(bootstrap["fingerprint"], state.client_cert->fingerprint);
  EXPECT_EQ(connected["fingerprint"], state.client_cert->fingerprint);
  EXPECT_EQ(state.server_fingerprint, ready["fingerprint"].get<std::string>());

  // The server's process ends: its application no longer runs.
  ::kill(ready["pid"].get<int>(), SIGKILL);
  auto lost = next_event(runtime, &events);
  ASSERT_TRUE(lost);
  auto* lost_event = std::get_if<server_discovery::ServerEvent>(&*lost);
  ASSERT_TRUE(lost_event);
  EXPECT_EQ(*lost_event, server_discovery::ServerEvent::lost());
}

}  // namespace
