// The discovery module and its bridge over the emulated running
// applications and user defaults.
#include <gtest/gtest.h>

#include "macos_support.hpp"
#include "server_discovery.hpp"
#include "server_discovery_macos.h"
#include "vorn_ipc/macos/macos_bridge.hpp"
#include "vorn_ipc/runtime.hpp"

namespace {

using namespace macos_test;
using Strings = std::vector<std::string>;
using vorn_ipc::server_discovery::ServerEvent;

// The module through its C interface, reporting into a Reports.
class Discovery {
 public:
  explicit Discovery(const char* bundle_id = SERVER_ID) : handle_(server_discovery_create(bundle_id)) {}
  ~Discovery() {
    server_discovery_stop(handle_);
    server_discovery_destroy(handle_);
  }
  void start(Reports& reports) {
    server_discovery_start(handle_, &Reports::on_available, &Reports::on_lost, &reports);
  }

 private:
  server_discovery_handle* handle_;
};

class MacosDiscovery : public EmulationTest {};

struct StartCase {
  const char* name;
  std::vector<std::optional<std::string>> running;  // bundle identifiers
  std::optional<nlohmann::json> port;
  Strings reported;  // before start returns
};

TEST_F(MacosDiscovery, FirstReportComesBeforeStartReturns) {
  const std::vector<StartCase> cases = {
      {"nothing runs", {}, 8080, {"lost"}},
      {"server runs with a port", {"com.example.Other", SERVER_ID}, 8080, {"available 8080"}},
      {"server runs, key absent", {SERVER_ID}, std::nullopt, {}},
      {"server runs, port as text", {SERVER_ID}, "8080", {}},
      {"only a case variant runs", {"com.corvantine.vorn.halvane", std::nullopt}, 8080, {"lost"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<App>> apps;
    for (const auto& id : c.running) apps.push_back(std::make_unique<App>(id));
    if (c.port) {
      write_port(*c.port);
    } else {
      remove_port();
    }
    Reports reports;
    Discovery discovery;
    discovery.start(reports);
    EXPECT_EQ(reports.now(), c.reported);
  }
}

TEST_F(MacosDiscovery, PortIsObservedOnlyWhileTheServerRuns) {
  write_port(8080);
  Reports reports;
  Discovery discovery;
  discovery.start(reports);
  ASSERT_EQ(reports.now(), Strings{"lost"});

  write_port(9090);
  EXPECT_TRUE(reports.stays_at(1));

  auto server = std::make_unique<App>(SERVER_ID);
  EXPECT_EQ(reports.wait_for(2), (Strings{"lost", "available 9090"}));

  // The exit ends the port observation before it is reported.
  server->exit();
  EXPECT_EQ(reports.wait_for(3), (Strings{"lost", "available 9090", "lost"}));
  write_port(7070);
  EXPECT_TRUE(reports.stays_at(3));

  App again(SERVER_ID);
  EXPECT_EQ(reports.wait_for(4), (Strings{"lost", "available 9090", "lost", "available 7070"}));
  EXPECT_TRUE(reports.stays_at(4));
}

TEST_F(MacosDiscovery, EveryNumberFoundIsReportedCutTo16Bits) {
  App server(SERVER_ID);
  remove_port();
  Reports reports;
  Discovery discovery;
  discovery.start(reports);
  EXPECT_TRUE(reports.now().empty());

  // Each step waits for its report, so the next write is a change of its own.
  const std::vector<std::pair<nlohmann::json, std::string>> steps = {
      {8080, "available 8080"}, {70000, "available 4464"}, {0, "available 0"}, {-1, "available 65535"},
      {8081.9, "available 8081"}};
  std::size_t count = 0;
  for (const auto& [value, report] : steps) {
    write_port(value);
    auto list = reports.wait_for(++count);
    ASSERT_EQ(list.size(), count) << value;
    EXPECT_EQ(list.back(), report) << value;
  }

  // A rewrite that leaves the port as it was notifies nothing.
  write_port(8080);
  ASSERT_EQ(reports.wait_for(++count).back(), "available 8080");
  write_port(8080);
  EXPECT_TRUE(reports.stays_at(count));
  // A change that finds no number (a removal, a text) reports nothing; the
  // next number is reported even though it is the port reported last. Each
  // change is let through on its own: read together, removal and rewrite
  // would leave the value as it was and notify nothing.
  for (const auto& no_number : {nlohmann::json(nullptr), nlohmann::json("9090")}) {
    auto seen = emu::defaults_notifications();
    if (no_number.is_null()) remove_port();
    else write_port(no_number);
    ASSERT_TRUE(emu::wait_for_defaults_notifications(seen + 1, 5s));
    EXPECT_EQ(reports.now().size(), count);
    write_port(8080);
    EXPECT_EQ(reports.wait_for(++count).back(), "available 8080");
  }
  EXPECT_TRUE(reports.stays_at(count));
}

TEST_F(MacosDiscovery, ServerCountsAsRunningWhileAnyInstanceRuns) {
  auto first = std::make_unique<App>(SERVER_ID);
  auto second = std::make_unique<App>(SERVER_ID);
  write_port(8080);
  Reports reports;
  Discovery discovery;
  discovery.start(reports);
  ASSERT_EQ(reports.now(), Strings{"available 8080"});

  first->exit();
  EXPECT_TRUE(reports.stays_at(1));
  // Still observing the port.
  write_port(9090);
  EXPECT_EQ(reports.wait_for(2), (Strings{"available 8080", "available 9090"}));

  second->exit();
  EXPECT_EQ(reports.wait_for(3), (Strings{"available 8080", "available 9090", "lost"}));
  EXPECT_TRUE(reports.stays_at(3));
}

TEST_F(MacosDiscovery, OtherApplicationsComingAndGoingReportNothing) {
  App server(SERVER_ID);
  write_port(8080);
  Reports reports;
  Discovery discovery;
  discovery.start(reports);
  ASSERT_EQ(reports.now(), Strings{"available 8080"});

  {
    App other("com.example.Other");
    App unnamed(std::nullopt);
    App lookalike("com.corvantine.vorn.halvane");
    other.exit();
  }
  EXPECT_TRUE(reports.stays_at(1));

  server.exit();
  EXPECT_EQ(reports.wait_for(2), (Strings{"available 8080", "lost"}));
}

// --- The bridge ------------------------------------------------------------

struct Drained {
  std::vector<ServerEvent> events;
  bool closed = false;
};

// rt::with_timeout flattens a std::variant result into its own, so the
// received value travels in a struct.
struct Received {
  vorn_ipc::rt::RecvResult<ServerEvent> value;
};
vorn_ipc::rt::Task<Received> receive(vorn_ipc::server_discovery::ServerEventReceiver* rx) {
  auto recv = rx->recv();
  co_return Received{co_await std::move(recv)};
}

vorn_ipc::rt::Task<Drained> drain(vorn_ipc::server_discovery::ServerEventReceiver* rx) {
  Drained out;
  for (;;) {
    auto next = receive(rx);
    auto bounded = vorn_ipc::rt::with_timeout(std::move(next), std::chrono::milliseconds(5000));
    auto r = co_await std::move(bounded);
    if (!r) co_return out;
    if (auto* e = std::get_if<ServerEvent>(&r->value)) {
      out.events.push_back(*e);
      continue;
    }
    // A receiver that fell behind is told so and reads on.
    if (std::holds_alternative<vorn_ipc::rt::Lagged>(r->value)) continue;
    out.closed = true;
    co_return out;
  }
}

TEST_F(MacosDiscovery, BridgeQueuesTheFirstReportAndDroppingClosesTheChannel) {
  vorn_ipc::rt::Runtime runtime(1);
  {
    auto [discovery, events] = vorn_ipc::macos_bridge::make_macos_discovery();
    EXPECT_TRUE(discovery->start_monitoring());
    discovery.reset();
    auto drained = runtime.block_on(drain(&events));
    EXPECT_EQ(drained.events, std::vector<ServerEvent>{ServerEvent::lost()});
    EXPECT_TRUE(drained.closed);
  }

  App server(SERVER_ID);
  write_port(8080);
  auto [discovery, events] = vorn_ipc::macos_bridge::make_macos_discovery();
  EXPECT_TRUE(discovery->start_monitoring());
  discovery.reset();
  // Nothing reaches the dropped adapter's callbacks any more.
  write_port(9090);
  auto drained = runtime.block_on(drain(&events));
  EXPECT_EQ(drained.events, std::vector<ServerEvent>{ServerEvent::available(8080)});
  EXPECT_TRUE(drained.closed);

  vorn_ipc::macos_bridge::c_on_available(1, nullptr);
  vorn_ipc::macos_bridge::c_on_lost(nullptr);
}

// Reports keep arriving on the emulation's threads while adapters are
// dropped; none may reach a freed context (the sanitizer builds watch).
TEST_F(MacosDiscovery, DroppingWhileReportsArriveIsSafe) {
  App server(SERVER_ID);
  write_port(1);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int port = 2; !done; ++port) write_port(port % 60000 + 1);
  });
  vorn_ipc::rt::Runtime runtime(1);
  for (int i = 0; i < 20; ++i) {
    auto [discovery, events] = vorn_ipc::macos_bridge::make_macos_discovery();
    EXPECT_TRUE(discovery->start_monitoring());
    std::this_thread::yield();
    discovery.reset();
    EXPECT_TRUE(runtime.block_on(drain(&events)).closed);
  }
  done = true;
  writer.join();
}

// The observers are started and stopped from the notification threads (the
// server's launch and exit) and stopped from the JavaScript thread at once;
// their observation slot must take these one at a time (the sanitizer builds
// watch).
TEST(MacosObservers, StartAndStopFromTwoThreadsAreSerialised) {
  namespace sd = server_discovery_macos;
  struct Quiet : sd::Observation {};
  struct Platform : sd::Workspace, sd::UserDefaults {
    std::vector<sd::RunningApplication> running_applications() override { return {}; }
    std::unique_ptr<sd::Observation> observe_running_applications(std::function<void()> handler) override {
      handler();
      return std::make_unique<Quiet>();
    }
    std::optional<sd::DefaultsObject> value_for_key(const std::string&) override { return std::nullopt; }
    std::unique_ptr<sd::Observation> observe_key(const std::string&, std::function<void()> handler) override {
      handler();
      return std::make_unique<Quiet>();
    }
  };
  auto platform = std::make_shared<Platform>();
  auto applications = std::make_shared<sd::WorkspaceBasedApplicationsObserver>(platform);
  sd::DefaultsBasedPortObserver port(platform);
  std::thread other([&] {
    for (int i = 0; i < 2000; ++i) {
      applications->start(SERVER_ID, [](bool) {});
      port.start([](std::uint16_t) {});
    }
  });
  for (int i = 0; i < 2000; ++i) {
    applications->stop();
    port.stop();
  }
  other.join();
}

}  // namespace
