/*
 * Checks the Windows server discovery in two ways: single reads of the server registration with
 * read_server_registration, and the background watcher made by WindowsServerDiscovery::create.
 * Each test starts from a reset stage, writes ServerPort and ServerPid values, starts staged
 * processes with chosen image names, and reads the resulting ServerEvent values through an
 * EventTap on the event channel. Single reads share one DiscoveryState across calls, so events
 * follow changes of the accepted port rather than each read. Watcher tests push all but one pause
 * of WatcherTiming far off, so that only one route (change notification, missing-key re-read or
 * periodic re-read) can deliver the event in time.
 */
#include "vorn_ipc/windows/discovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "events.hpp"
#include "stage.hpp"

using namespace std::chrono_literals;
using namespace vorn_ipc::server_discovery;
using namespace vorn_ipc::server_discovery::windows;
using Clock = std::chrono::steady_clock;

namespace {

// The image name a staged process must end in to count as the server.
const std::string SERVER_EXE(EXPECTED_SERVER_IMAGE_NAME);

class Discovery : public ::testing::Test {
 protected:
  // Resetting first means no value or process from an earlier test can be seen by this one.
  void SetUp() override { stage::reset(); }

  // One check against a fresh state; the event it sent, if any.
  std::optional<ServerEvent> check_once(DiscoveryState& state) {
    // A new channel for each call, so the tap holds only what this one read sent; next(0ms) takes
    // an event already queued without waiting for more.
    auto [tx, rx] = server_event_channel();
    stage::EventTap tap(std::move(rx));
    read_server_registration(state, tx);
    return tap.next(0ms);
  }

  void publish(std::uint32_t port, std::uint32_t pid) {
    stage::set_dword("ServerPort", port);
    stage::set_dword("ServerPid", pid);
  }
};

// Builds raw value data byte by byte, for values whose type or length a plain DWORD write cannot
// produce.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

struct RegistrationCase {
  const char* name;
  std::function<void(std::uint32_t pid)> publish;
  // The port the read must accept and report, or nullopt when it must send nothing and leave
  // state.port empty.
  std::optional<std::uint16_t> port;  // nullopt: not accepted
};

// Every case rewrites the key and uses a new DiscoveryState, so acceptance depends only on that
// case's values, and the event and state.port must agree.
TEST_F(Discovery, OneCheckAcceptsOnlyAWellFormedRegistrationOfTheServerExecutable) {
  stage::Process server(SERVER_EXE);
  auto dword = [](const char* n, std::uint32_t v) { stage::set_dword(n, v); };
  const RegistrationCase cases[] = {
      {"acceptable", [&](std::uint32_t pid) { dword("ServerPort", 4242), dword("ServerPid", pid); }, 4242},
      {"highest port", [&](std::uint32_t pid) { dword("ServerPort", 65535), dword("ServerPid", pid); }, 65535},
      {"port big-endian",
       [&](std::uint32_t pid) {
         stage::set_value("ServerPort", stage::reg::DWORD_BE, bytes({0x00, 0x00, 0x10, 0x92}));
         dword("ServerPid", pid);
       },
       4242},
      {"port 0", [&](std::uint32_t pid) { dword("ServerPort", 0), dword("ServerPid", pid); }, std::nullopt},
      {"port 65536", [&](std::uint32_t pid) { dword("ServerPort", 65536), dword("ServerPid", pid); }, std::nullopt},
      {"pid 0", [&](std::uint32_t) { dword("ServerPort", 4242), dword("ServerPid", 0); }, std::nullopt},
      {"port REG_QWORD",
       [&](std::uint32_t pid) {
         stage::set_value("ServerPort", stage::reg::QWORD, bytes({0x92, 0x10, 0, 0, 0, 0, 0, 0}));
         dword("ServerPid", pid);
       },
       std::nullopt},
      {"port REG_DWORD of 8 bytes",
       [&](std::uint32_t pid) {
         stage::set_value("ServerPort", stage::reg::DWORD, bytes({0x92, 0x10, 0, 0, 0, 0, 0, 0}));
         dword("ServerPid", pid);
       },
       std::nullopt},
      {"pid REG_SZ",
       [&](std::uint32_t pid) {
         dword("ServerPort", 4242);
         stage::set_value("ServerPid", stage::reg::SZ, stage::utf16(u"1234") + std::string(2, '\0'));
       },
       std::nullopt},
      {"pid missing", [&](std::uint32_t) { dword("ServerPort", 4242); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without deleting first, a ServerPid left by the previous case would turn "pid missing" into
    // an acceptable registration.
    stage::delete_key();
    c.publish(server.pid());
    DiscoveryState state;
    auto event = check_once(state);
    if (c.port) {
      EXPECT_EQ(event, ServerEvent::available(*c.port));
      EXPECT_EQ(state.port, c.port);
    } else {
      EXPECT_EQ(event, std::nullopt);
      EXPECT_EQ(state.port, std::nullopt);
    }
  }
}

// Only the end of the image path is compared, and without regard to letter case: an upper-case
// name and a name with extra leading characters pass, while a trailing ".bak" or a different name
// fails.
TEST_F(Discovery, OnlyTheEndOfThePathCountsAndLetterCaseIsIgnored) {
  struct {
    std::string file;
    bool accepted;
  } cases[] = {
      {"Corvantine-Vorn-Halvane-Local-Server-HELPER.EXE", true},
      {"x" + SERVER_EXE, true},  // no separator needed before the name
      {"corvantine-vorn-halvane-local-server-helper.exe.bak", false},
      {"vorn-server.exe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    stage::Process server(c.file);
    publish(4242, server.pid());
    DiscoveryState state;
    EXPECT_EQ(check_once(state).has_value(), c.accepted);
  }
}

// 4242 gives available; the same port under another pid sends nothing, since events follow the
// accepted port, not the pid; 5353 gives available with no lost before it; deleting the key gives
// lost and clears the port; a second read after the loss sends nothing more.
TEST_F(Discovery, EventsFollowChangesOfTheAcceptedState) {
  stage::Process server(SERVER_EXE);
  stage::Process other_server(SERVER_EXE);
  DiscoveryState state;
  publish(4242, server.pid());
  EXPECT_EQ(check_once(state), ServerEvent::available(4242));
  // The same port from another server process: nothing to report.
  publish(4242, other_server.pid());
  EXPECT_EQ(check_once(state), std::nullopt);
  // A new port: available again, with no loss before it.
  publish(5353, other_server.pid());
  EXPECT_EQ(check_once(state), ServerEvent::available(5353));
  stage::delete_key();
  EXPECT_EQ(check_once(state), ServerEvent::lost());
  EXPECT_EQ(state.port, std::nullopt);
  EXPECT_EQ(check_once(state), std::nullopt);
}

// Its starter's handle keeps an ended process's object, and so its image,
// within reach; the end itself must still count.
TEST_F(Discovery, AServerThatHasEndedIsLostWhileAHandleToItIsOpen) {
  stage::Process server(SERVER_EXE);
  DiscoveryState state;
  publish(4242, server.pid());
  EXPECT_EQ(check_once(state), ServerEvent::available(4242));
  // The Process object still holds its handle here, yet the read must treat the ended server as
  // gone.
  server.end();
  EXPECT_EQ(check_once(state), ServerEvent::lost());
  // The image path of an ended process is not returned, even while a handle to it is open.
  EXPECT_EQ(process_image_path(server.pid()), std::nullopt);
}

using stage::far_pauses;

// The watcher, with production pauses unless a test needs them otherwise.
TEST_F(Discovery, WatcherReportsAnAcceptableRegistrationFirstAndAtOnce) {
  stage::Process server(SERVER_EXE);
  publish(4242, server.pid());
  // With every pause far off, the first event can only come from the watcher's first read at
  // start.
  auto [discovery, rx] = WindowsServerDiscovery::create(far_pauses());
  stage::EventTap tap(std::move(rx));
  EXPECT_TRUE(discovery->start_monitoring());
  EXPECT_EQ(tap.next(10s), ServerEvent::available(4242));
}

// Found by the re-read every 2 s while the key is missing; the other pauses
// are far off, so that only that re-read can find it in time.
TEST_F(Discovery, WatcherFindsARegistrationThatAppearsLater) {
  stage::Process server(SERVER_EXE);
  auto timing = far_pauses();
  // Only the missing-key re-read keeps its default length, taken from a default WatcherTiming.
  timing.missing_key_wait = WatcherTiming{}.missing_key_wait;
  auto [discovery, rx] = WindowsServerDiscovery::create(timing);
  stage::EventTap tap(std::move(rx));
  EXPECT_TRUE(discovery->start_monitoring());
  // Nothing can be reported while the key is absent.
  EXPECT_EQ(tap.next(300ms), std::nullopt);
  auto published = Clock::now();
  publish(4242, server.pid());
  EXPECT_EQ(tap.next(10s), ServerEvent::available(4242));
  // The bound leaves room for one missing-key re-read after publishing, but not for any of the far
  // pauses.
  EXPECT_LT(Clock::now() - published, 4500ms);
}

// A watcher that has reported an acceptable registration of `server`.
struct ReportingWatcher {
  // Publishes port 4242 for server, keeps default timing except change_wait, and returns only
  // after the first available event, so each test starts from an accepted registration.
  ReportingWatcher(const stage::Process& server, std::chrono::milliseconds change_wait) {
    stage::set_dword("ServerPort", 4242);
    stage::set_dword("ServerPid", server.pid());
    WatcherTiming timing;
    timing.change_wait = change_wait;
    auto [created, rx] = WindowsServerDiscovery::create(timing);
    discovery = std::move(created);
    tap.emplace(std::move(rx));
    EXPECT_TRUE(discovery->start_monitoring());
    EXPECT_EQ(tap->next(10s), ServerEvent::available(4242));
  }
  std::unique_ptr<WindowsServerDiscovery> discovery;
  // Optional because the tap can only be built from the receiver once create has returned.
  std::optional<stage::EventTap> tap;
};

// A re-read far off: only the change notification can bring the new port.
TEST_F(Discovery, WatcherFollowsAPortChangeThroughTheNotification) {
  stage::Process server(SERVER_EXE);
  // A 120 s change_wait means the periodic re-read cannot come within the 10 s wait below.
  ReportingWatcher watcher(server, 120s);
  stage::set_dword("ServerPort", 5353);
  EXPECT_EQ(watcher.tap->next(10s), ServerEvent::available(5353));
  EXPECT_EQ(watcher.tap->next(500ms), std::nullopt);  // in particular no loss
}

// Deleting the key signals no notification; the periodic re-read finds the
// loss.
TEST_F(Discovery, WatcherFindsTheKeysDeletionByItsReRead) {
  stage::Process server(SERVER_EXE);
  // A 1500 ms change_wait lets the periodic re-read notice the deletion well within the 10 s wait.
  ReportingWatcher watcher(server, 1500ms);
  stage::delete_key();
  EXPECT_EQ(watcher.tap->next(10s), ServerEvent::lost());
}

TEST_F(Discovery, DroppingEndsTheWatcherPromptlyAndClosesTheChannel) {
  stage::Process server(SERVER_EXE);
  // Covers a watcher blocked on a change notification and one waiting for the key to appear; in
  // both, dropping it must return in under 5 s and close the channel.
  for (bool key_present : {true, false}) {
    SCOPED_TRACE(key_present ? "waiting for a change" : "waiting for the key");
    if (key_present) publish(4242, server.pid());
    else stage::delete_key();
    // Waiting out a pause would take two minutes.
    auto [discovery, rx] = WindowsServerDiscovery::create(far_pauses());
    stage::EventTap tap(std::move(rx));
    EXPECT_TRUE(discovery->start_monitoring());
    if (key_present) ASSERT_EQ(tap.next(10s), ServerEvent::available(4242));
    else std::this_thread::sleep_for(100ms);
    auto start = Clock::now();
    discovery.reset();
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_TRUE(tap.closed_within(10s));
  }
}

}  // namespace
