// The Windows build's client end to end over the emulation: discovery from
// the registry, the pipe bootstrap with its Authenticode check, and TLS to
// the stand-in server, a separate Node process that publishes itself as the
// Windows server does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <thread>
#include <stdexcept>
#include <string>

#include "support/test_support.hpp"
#include "vorn_emu/common.hpp"
#include "vorn_ipc/client.hpp"
#include "vorn_ipc/windows/bootstrap.hpp"
#include "vorn_ipc/windows/discovery.hpp"

using namespace std::chrono_literals;
using namespace vorn_ipc;
namespace fs = std::filesystem;

extern char** environ;

namespace {

// The stand-in server, run from a link to node named as the server
// executable, so that discovery and the code-signing check see it as such.
class StandInServer {
 public:
  StandInServer() {
    fs::path root = vorn_emu::root();
    fs::path exe = root / "bin" / std::string(server_discovery::windows::EXPECTED_SERVER_IMAGE_NAME);
    fs::create_directories(exe.parent_path());
    fs::path node = find_node();
    std::error_code ec;
    fs::create_hard_link(node, exe, ec);
    if (ec) fs::copy_file(node, exe, fs::copy_options::overwrite_existing);

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = exe.string();
    std::string script = std::string(VORN_REPO_DIR) + "/stand-in-server/cli.js";
    std::string root_arg = root.string();
    char platform[] = "windows";
    char platform_flag[] = "--platform";
    char root_flag[] = "--root";
    char* argv[] = {program.data(), script.data(), platform_flag, platform, root_flag, root_arg.data(), nullptr};
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start the stand-in server");
  }

  ~StandInServer() { stop(); }

  void stop() {
    if (stdin_ < 0) return;
    close(stdin_);  // the end of its input stops the server and unpublishes
    stdin_ = -1;
    // Its output ends when it does; a server that hangs is killed.
    char chunk[4096];
    pollfd p{stdout_, POLLIN, 0};
    while (poll(&p, 1, 5000) > 0 && read(stdout_, chunk, sizeof chunk) > 0) {
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(stdout_);
  }

  // The next event line with this name, within `limit`.
  std::optional<nlohmann::json> wait_for(const std::string& name, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
        auto line = nlohmann::json::parse(buffer_.substr(0, nl), nullptr, false);
        buffer_.erase(0, nl + 1);
        if (line.is_object() && line.value("event", "") == name) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = read(stdout_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  static fs::path find_node() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
      fs::path p = fs::path(dir) / "node";
      if (fs::exists(p)) return fs::canonical(p);
    }
    throw std::runtime_error("node not found");
  }

  pid_t pid_ = 0;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
};

TEST(EndToEnd, TheWindowsClientConnectsWithTlsToAPublishedServer) {
  StandInServer server;
  auto ready = server.wait_for("ready", 20s);
  ASSERT_TRUE(ready) << "the stand-in server did not start";

  auto emitter = std::make_shared<vorn_test::RecordingEmitter>();
  client::VornIpcClient client(emitter, "1.0", "e2e", "0.1.0", true);
  client.with_bootstrap_driver(bootstrap::windows::make_windows_driver());
  auto [discovery, events] = server_discovery::windows::make_windows_discovery();
  EXPECT_TRUE(discovery->start_monitoring());
  EXPECT_TRUE(client.start(std::move(discovery), std::move(events)));

  auto connected = server.wait_for("client-connected", 20s);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(emitter->wait_until(
      [](const std::vector<vorn_test::Event>& events) {
        return std::find(events.begin(), events.end(), vorn_test::state_event("connected")) != events.end();
      },
      20s));
  auto events_seen = emitter->events();
  EXPECT_NE(std::find(events_seen.begin(), events_seen.end(), vorn_test::connected_event()), events_seen.end());
  EXPECT_EQ(events_seen.front(), vorn_test::state_event("connecting"));

  // The server goes away and removes its registration: the client learns
  // of the loss from the registry and lets the connection go.
  emitter->clear();
  server.stop();
  EXPECT_TRUE(emitter->wait_until(
      [](const std::vector<vorn_test::Event>& events) {
        return std::find(events.begin(), events.end(), vorn_test::state_event("connecting")) != events.end() &&
               std::find(events.begin(), events.end(), vorn_test::disconnected_event()) != events.end();
      },
      20s));
  client.stop();
}

}  // namespace
