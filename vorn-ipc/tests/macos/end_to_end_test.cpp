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

namespace {

using namespace macos_test;
using namespace vorn_ipc;

class MacosEndToEnd : public EmulationTest {};

// Waits up to 20 seconds for an output line of the server that holds the named event, then parses
// it. A missing line gives null and an unparsable one a discarded value, so callers check
// is_object() rather than the line.
nlohmann::json event_line(vorn_ipc::testing::PeerProcess& server, const std::string& name) {
  auto line = server.wait_for("\"event\":\"" + name + "\"", std::chrono::seconds(20));
  if (!line) return nullptr;
  return nlohmann::json::parse(*line, nullptr, false);
}

// True when `wanted` occurs at least `times` times, so a state the client passes through more than
// once can be counted.
bool has(const std::vector<vorn_test::Event>& events, const vorn_test::Event& wanted, std::size_t times = 1) {
  return static_cast<std::size_t>(std::count(events.begin(), events.end(), wanted)) >= times;
}

TEST_F(MacosEndToEnd, ClientFindsTheServerBootstrapsAndConnectsWithTls) {
  // The server runs as a process of its own, told to use the macOS platform and this test's
  // emulation root, so the client's discovery sees what it publishes.
  vorn_ipc::testing::PeerProcess server(
      {"node", VORN_SOURCE_DIR "/stand-in-server/cli.js", "--platform", "macos", "--root", root().string()});
  auto ready = event_line(server, "ready");
  ASSERT_TRUE(ready.is_object()) << server.transcript();

  auto emitter = std::make_shared<vorn_test::RecordingEmitter>();
  client::VornIpcClient client(emitter, "1.0", "e2e", "0.1", /*tls_enabled=*/true);
  client.with_bootstrap_driver(bootstrap::macos::run_macos);
  auto [discovery, events] = macos_bridge::make_macos_discovery();
  EXPECT_TRUE(discovery->start_monitoring());
  // The discovery adapter and its event channel are moved into the client, which uses them from
  // here on.
  EXPECT_TRUE(client.start(std::move(discovery), std::move(events)));

  ASSERT_TRUE(emitter->wait_until([](const auto& e) { return has(e, vorn_test::state_event("connected")); },
                                  std::chrono::seconds(20)))
      << server.transcript();
  auto bootstrap = event_line(server, "bootstrap");
  auto connected = event_line(server, "client-connected");
  ASSERT_TRUE(bootstrap.is_object() && connected.is_object()) << server.transcript();
  // The fingerprint the server logs at bootstrap must equal the one it logs for the connected
  // client, tying the TLS connection to the bootstrapped certificate.
  EXPECT_EQ(connected["fingerprint"], bootstrap["fingerprint"]);

  // The server's process ends: its application is gone, and so is the
  // connection.
  ::kill(ready["pid"].get<int>(), SIGKILL);
  // Two "connecting" states are needed because the first came before "connected"; the second shows
  // the client went back to connecting after the loss.
  EXPECT_TRUE(emitter->wait_until(
      [](const auto& e) { return has(e, vorn_test::state_event("connecting"), 2); }, std::chrono::seconds(20)));
  client.stop();
}

}  // namespace
