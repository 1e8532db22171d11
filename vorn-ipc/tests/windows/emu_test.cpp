// What only the emulation can stage: trust verdicts that Wine does not
// give, servers whose process cannot be examined or is unsigned, failing
// system calls, and the emulation's own semantics.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "events.hpp"
#include "recording_sink.hpp"
#include "stage.hpp"
#include "thread_refusal.hpp"
#include "vorn_emu/common.hpp"
#include "vorn_ipc/windows/authenticode.hpp"
#include "vorn_ipc/windows/bootstrap.hpp"
#include "vorn_ipc/windows/discovery.hpp"
#include "vorn_win32_emu/emu.hpp"
#include "win32.hpp"
#include "win32_text.hpp"

using namespace std::chrono_literals;
using namespace vorn_ipc;
using bootstrap::BootstrapError;
using bootstrap::windows::attempt_bootstrap;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

const std::string SERVER_FP = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

cert::ClientCertificate client_cert() {
  cert::ClientCertificate c;
  c.fingerprint = std::string(64, 'c');
  return c;
}

stage::Reply good_reply(const std::string&) { return {stage::frame("{\"fingerprint\":\"" + SERVER_FP + "\"}")}; }

class Emulated : public ::testing::Test {
 protected:
  void SetUp() override { stage::reset(); }
  void TearDown() override {
    // Every path closes what it opened.
    EXPECT_EQ(vorn_win32_emu::open_handle_count(), 0u);
    EXPECT_EQ(vorn_win32_emu::open_trust_state_count(), 0u);
  }
  std::shared_ptr<stage::RecordingSink> sink = std::make_shared<stage::RecordingSink>();
};

TEST_F(Emulated, TrustVerdictsThatWineDoesNotGive) {
  using SV = authenticode::SignatureVerification;
  auto file = [](const std::string& content) {
    auto path = vorn_emu::root() / "files" / (content + ".exe");
    vorn_emu::replace_file(path, content);
    return path;
  };
  struct {
    const char* status;
    std::optional<std::string> signer;
    SV::Kind kind;
    std::int32_t trust_status;
  } cases[] = {
      {"untrusted_root", "Corvantine Platform Inc.", SV::Kind::InvalidSignature, CERT_E_UNTRUSTEDROOT},
      {"expired", "Corvantine Platform Inc.", SV::Kind::InvalidSignature, CERT_E_EXPIRED},
      {"valid", std::nullopt, SV::Kind::Unsigned, 0},  // trusted, but no signer to read
      {"valid", "", SV::Kind::Unsigned, 0},            // a signer without a name
      {"valid", "Corvantine Platform Inc", SV::Kind::SignerMismatch, 0},
      {"valid", "Corvantine Platform Inc.", SV::Kind::Valid, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.signer.value_or("(none)"));
    auto path = file("case-" + std::to_string(n++));
    std::optional<std::string_view> signer;
    if (c.signer) signer = *c.signer;
    ASSERT_TRUE(vorn_win32_emu::record_signature(path, signer, c.status));
    auto v = authenticode::verify_authenticode(path.string());
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.status, c.trust_status);
  }
}

TEST_F(Emulated, TheServerProcessMustCarryTheExpectedSignatureUnlessTheCheckIsOff) {
  stage::PipeServer server("vorn-unsigned", good_reply);  // this process, not trusted
  auto r = attempt_bootstrap("vorn-unsigned", client_cert(), sink, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BootstrapError::Kind::CodeSigning);
  EXPECT_EQ(r.error().message(), "Server code signature verification failed for PID " + std::to_string(getpid()));
  EXPECT_EQ(sink->names(),
            (std::vector<std::string>{"tls_bootstrap_connection_succeeded", "tls_code_signing_failed"}));
  EXPECT_EQ(sink->all()[1].labels, metrics::labels({{"side", "client"}, {"reason", "invalid_signature"}}));
  EXPECT_TRUE(server.requests().empty());

  auto skipped = std::make_shared<stage::RecordingSink>();
  auto ok = attempt_bootstrap("vorn-unsigned", client_cert(), skipped, true);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok.value(), SERVER_FP);
  EXPECT_EQ(skipped->names(),
            (std::vector<std::string>{"tls_bootstrap_connection_succeeded", "tls_code_signing_succeeded"}));
}

TEST_F(Emulated, APipeServerWhoseProcessCannotBeExaminedFailsVerification) {
  // The socket listens on behalf of a process that is gone by the time the
  // client asks who serves the pipe.
  auto path = vorn_win32_emu::pipe_socket_path("vorn-vanished");
  fs::create_directories(path.parent_path());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  pid_t child = fork();
  if (child == 0) {
    listen(fd, 4);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  waitpid(child, nullptr, 0);

  auto r = attempt_bootstrap("vorn-vanished", client_cert(), sink, false);
  close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BootstrapError::Kind::CodeSigning);
  EXPECT_EQ(r.error().message(), "Server code signature verification failed for PID " + std::to_string(child));
  EXPECT_EQ(sink->all().back().labels, metrics::labels({{"side", "client"}, {"reason", "verification_error"}}));
}

// Under Wine the ended process stays visible for a while after its end.
TEST_F(Emulated, AnEndedServerProcessIsNotAccepted) {
  std::uint32_t pid = 0;
  {
    stage::Process server(std::string(server_discovery::windows::EXPECTED_SERVER_IMAGE_NAME));
    pid = server.pid();
  }
  stage::set_dword("ServerPort", 4242);
  stage::set_dword("ServerPid", pid);
  server_discovery::windows::DiscoveryState state;
  auto [tx, rx] = server_discovery::server_event_channel();
  server_discovery::windows::read_server_registration(state, tx);
  EXPECT_EQ(state.port, std::nullopt);
}

TEST_F(Emulated, ErrorTextsAreTheSystems) {
  auto r = attempt_bootstrap("vorn-nobody", client_cert(), sink, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "\\\\.\\pipe\\vorn-nobody: The system cannot find the file specified. (os error 2)");
}

TEST_F(Emulated, WithoutItsStopEventTheWatcherStillWorksAndStopsWithinTheErrorSleep) {
  stage::Process server(std::string(server_discovery::windows::EXPECTED_SERVER_IMAGE_NAME));
  vorn_win32_emu::inject_failure("CreateEventW", 1);  // the stop event
  server_discovery::windows::WatcherTiming timing;
  timing.error_sleep = 300ms;
  auto [discovery, rx] = server_discovery::windows::WindowsServerDiscovery::create(timing);
  stage::EventTap tap(std::move(rx));
  EXPECT_TRUE(discovery->start_monitoring());
  std::this_thread::sleep_for(50ms);
  stage::set_dword("ServerPort", 4242);
  stage::set_dword("ServerPid", server.pid());
  EXPECT_EQ(tap.next(10s), server_discovery::ServerEvent::available(4242));
  discovery.reset();
  EXPECT_TRUE(tap.closed_within(0ms));

  // With the production error sleep, dropping during it takes about its two
  // seconds; the other pauses are far off, so that waiting out one of them
  // would stand out. The watcher's first opening of the key comes after its
  // look at the stop flag, so from then on it sleeps the whole error sleep
  // before it can see the drop.
  vorn_win32_emu::inject_failure("CreateEventW", 1);
  auto production_sleep = stage::far_pauses();
  production_sleep.error_sleep = server_discovery::windows::WatcherTiming{}.error_sleep;
  auto [slow, slow_rx] = server_discovery::windows::WindowsServerDiscovery::create(production_sleep);
  std::promise<Clock::time_point> cycle_began;
  vorn_win32_emu::before_call("RegOpenKeyExW", 1, [&cycle_began] { cycle_began.set_value(Clock::now()); });
  EXPECT_TRUE(slow->start_monitoring());
  auto began_future = cycle_began.get_future();
  ASSERT_EQ(began_future.wait_for(10s), std::future_status::ready);
  const auto began = began_future.get();
  slow.reset();
  auto took = Clock::now() - began;
  EXPECT_GE(took, production_sleep.error_sleep);
  EXPECT_LT(took, 10s);
}

// The port changes at the last moment before the watcher arms its
// notification. With its re-read far off, the watcher reports the new port
// only if it reads after arming.
TEST_F(Emulated, APortChangedJustBeforeTheWatcherArmsIsNotMissed) {
  stage::Process server(std::string(server_discovery::windows::EXPECTED_SERVER_IMAGE_NAME));
  stage::set_dword("ServerPort", 4242);
  stage::set_dword("ServerPid", server.pid());
  vorn_win32_emu::before_call("RegNotifyChangeKeyValue", 1, [] { stage::set_dword("ServerPort", 5353); });
  server_discovery::windows::WatcherTiming timing;
  timing.change_wait = 120s;
  auto [discovery, rx] = server_discovery::windows::WindowsServerDiscovery::create(timing);
  stage::EventTap tap(std::move(rx));
  EXPECT_TRUE(discovery->start_monitoring());
  auto event = tap.next(10s);
  if (event == server_discovery::ServerEvent::available(4242)) event = tap.next(10s);
  EXPECT_EQ(event, server_discovery::ServerEvent::available(5353));
}

TEST_F(Emulated, AWatcherThreadTheSystemRefusesIsReportedAndTheDiscoveryStillDrops) {
  auto [discovery, rx] = server_discovery::windows::WindowsServerDiscovery::create();
  stage::EventTap tap(std::move(rx));
  {
    thread_refusal::Refusal refusal;
    auto started = discovery->start_monitoring();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), std::errc::resource_unavailable_try_again);
  }
  discovery.reset();
  EXPECT_TRUE(tap.closed_within(0ms));
}

TEST_F(Emulated, EventsWaitsAndOneShotNotifications) {
  HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE automatic = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  HANDLE both[2] = {manual, automatic};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);  // auto-reset: taken
  auto start = Clock::now();
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 100), WAIT_TIMEOUT);
  EXPECT_GE(Clock::now() - start, 100ms);
  SetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // manual-reset: stays
  std::thread setter([automatic] {
    std::this_thread::sleep_for(50ms);
    SetEvent(automatic);
  });
  EXPECT_EQ(WaitForSingleObject(automatic, 5000), WAIT_OBJECT_0);
  setter.join();
  CloseHandle(manual);
  CloseHandle(automatic);
  HANDLE closed[1] = {manual};
  EXPECT_EQ(WaitForMultipleObjects(1, closed, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  stage::set_dword("ServerPort", 1);
  HKEY key = nullptr;
  auto name = win32::to_wide(server_discovery::windows::SERVER_REGISTRY_KEY);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  HANDLE changed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(changed, 50), WAIT_TIMEOUT);
  stage::set_dword("ServerPort", 2);
  EXPECT_EQ(WaitForSingleObject(changed, 2000), WAIT_OBJECT_0);
  stage::set_dword("ServerPort", 3);  // one-shot: no second signal
  EXPECT_EQ(WaitForSingleObject(changed, 200), WAIT_TIMEOUT);
  // Deleting the key signals nothing, as on Windows, nor does a new key of
  // the same name: the watcher learns of the loss from its periodic re-read.
  ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE), ERROR_SUCCESS);
  stage::delete_key();
  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"ServerPort", nullptr, &type, nullptr, &size), ERROR_KEY_DELETED);
  stage::set_dword("ServerPort", 4);
  EXPECT_EQ(WaitForSingleObject(changed, 300), WAIT_TIMEOUT);
  CloseHandle(changed);
  RegCloseKey(key);
}

// Executables are hashed on every exchange, so digests are kept per file
// version; a version still within the file system's time resolution is
// hashed every time, as a second write may not move its time.
TEST_F(Emulated, FileDigestsAreKeptOnlyForSettledVersions) {
  auto dir = vorn_emu::root() / "files";
  int fresh = 0;
  auto digest_of = [&](const std::string& content) {  // a new file: never cached
    auto path = dir / ("digest-" + std::to_string(fresh++));
    vorn_emu::replace_file(path, content);
    return vorn_emu::sha256_file(path).value();
  };
  auto overwrite = [](const fs::path& path, const std::string& content, fs::file_time_type time) {
    std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << content;  // same inode
    fs::last_write_time(path, time);
  };
  auto path = dir / "hashed.exe";
  ASSERT_TRUE(vorn_emu::replace_file(path, "AAAA"));

  const auto recent = fs::file_time_type::clock::now();
  overwrite(path, "AAAA", recent);
  EXPECT_EQ(vorn_emu::sha256_file(path), digest_of("AAAA"));
  overwrite(path, "BBBB", recent);
  EXPECT_EQ(vorn_emu::sha256_file(path), digest_of("BBBB"));

  const auto settled = recent - 10s;
  overwrite(path, "CCCC", settled);
  EXPECT_EQ(vorn_emu::sha256_file(path), digest_of("CCCC"));
  overwrite(path, "DDDD", settled);  // the same version to the cache
  std::vector<std::optional<std::string>> seen(4);
  std::vector<std::thread> readers;
  for (auto& s : seen) readers.emplace_back([&s, &path] { s = vorn_emu::sha256_file(path); });
  for (auto& t : readers) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, digest_of("CCCC"));

  overwrite(path, "DDDD", settled + 1ns);
  EXPECT_EQ(vorn_emu::sha256_file(path), digest_of("DDDD"));
  ASSERT_TRUE(vorn_emu::replace_file(path, "EEEE"));  // another inode
  fs::last_write_time(path, settled + 1ns);
  EXPECT_EQ(vorn_emu::sha256_file(path), digest_of("EEEE"));
  EXPECT_FALSE(vorn_emu::sha256_file(dir / "missing.exe"));
}

}  // namespace
