// What the macOS tests share: a fresh emulation root per test, applications
// that run and exit, a collector of the discovery module's reports, and a
// bootstrap service that answers as each test scripts it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorn_emu/macos.hpp"

extern char** environ;

namespace macos_test {

using namespace std::chrono_literals;
namespace emu = vorn_emu::macos;

inline constexpr const char* SERVER_ID = "com.corvantine.Vorn.Halvane";
inline constexpr const char* SUITE = "com.corvantine.Vorn";
inline constexpr const char* SERVICE = "com.corvantine.Vorn.Halvane.bootstrap";

// Each test publishes into a root of its own (short: socket paths are
// limited to 107 bytes).
class EmulationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/vemu-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    root_ = dir;
    ::setenv("VORN_EMU_ROOT", dir, 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }

  static void write_port(const nlohmann::json& value) { emu::write_defaults(SUITE, {{"serverPort", value}}); }
  static void remove_port() { emu::write_defaults(SUITE, nlohmann::json::object()); }
  // This test program serves the bootstrap service; a record for its
  // executable makes it a signed server.
  static void sign_self() { emu::sign_executable("/proc/self/exe", {SERVER_ID, "CVN7H4LV2Q", true}); }

 private:
  std::filesystem::path root_;
};

// A running application: a process of its own with an entry under its pid.
class App {
 public:
  explicit App(const std::optional<std::string>& bundle_id) {
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
    if (::posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) throw std::runtime_error("spawn");
    emu::publish_running_application(pid_, bundle_id);
  }
  ~App() {
    exit();
    emu::remove_running_application(pid_);
  }
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // The process ends; its entry stays behind, as after a crash.
  void exit() {
    if (!running_) return;
    running_ = false;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool running_ = true;
};

// The reports that reach the module's C callbacks, as "available N" and
// "lost".
class Reports {
 public:
  static void on_available(std::uint16_t port, void* self) {
    static_cast<Reports*>(self)->add("available " + std::to_string(port));
  }
  static void on_lost(void* self) { static_cast<Reports*>(self)->add("lost"); }

  std::vector<std::string> now() {
    std::lock_guard lock(mutex_);
    return list_;
  }
  std::vector<std::string> wait_for(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return list_.size() >= count; });
    return list_;
  }
  // Absence can only be shown by waiting: true when nothing beyond `count`
  // reports arrives within `quiet`.
  bool stays_at(std::size_t count, std::chrono::milliseconds quiet = 300ms) {
    std::unique_lock lock(mutex_);
    return !cv_.wait_for(lock, quiet, [&] { return list_.size() > count; });
  }

 private:
  void add(std::string report) {
    {
      std::lock_guard lock(mutex_);
      list_.push_back(std::move(report));
    }
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> list_;
};

// The bootstrap Mach service, served from a thread of this program. Each
// connection takes the next scripted answer (the last one repeats).
class BootstrapService {
 public:
  struct Answer {
    enum class Kind { Reply, Close, Silent } kind = Kind::Reply;
    nlohmann::json reply = nlohmann::json::object();
  };
  static Answer reply(nlohmann::json dictionary) { return {Answer::Kind::Reply, std::move(dictionary)}; }
  static Answer close() { return {Answer::Kind::Close, {}}; }
  static Answer silent() { return {Answer::Kind::Silent, {}}; }

  explicit BootstrapService(std::vector<Answer> script) : script_(std::move(script)), listener_(SERVICE) {
    thread_ = std::thread([this] { serve(); });
  }
  ~BootstrapService() {
    listener_.shutdown();
    thread_.join();
  }

  // Connections taken, and the requests received on them (none for a
  // client that sent nothing).
  std::size_t connections() {
    std::lock_guard lock(mutex_);
    return accepted_at_.size();
  }
  std::vector<nlohmann::json> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::chrono::steady_clock::time_point> accepted_at() {
    std::lock_guard lock(mutex_);
    return accepted_at_;
  }
  // Waits until `n` connections have been taken (or the limit passes); their
  // count. An abandoned attempt may connect after its caller gave up.
  std::size_t wait_for_connections(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return accepted_at_.size() >= n; });
    return accepted_at_.size();
  }
  // The requests once `n` have been received (or the limit passes).
  std::vector<nlohmann::json> wait_for_requests(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
    return requests_;
  }

 private:
  void serve() {
    std::vector<emu::MachServiceListener::Peer> silent_peers;
    for (std::size_t n = 0;; ++n) {
      auto peer = listener_.accept();
      if (!peer) return;
      {
        std::lock_guard lock(mutex_);
        accepted_at_.push_back(std::chrono::steady_clock::now());
      }
      changed_.notify_all();
      auto request = peer->read_message();
      if (!request) continue;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(*request);
      }
      changed_.notify_all();
      const Answer& answer = script_[std::min(n, script_.size() - 1)];
      if (answer.kind == Answer::Kind::Reply) peer->write_message(answer.reply);
      if (answer.kind == Answer::Kind::Silent) silent_peers.push_back(std::move(*peer));
    }
  }

  std::vector<Answer> script_;
  emu::MachServiceListener listener_;
  std::mutex mutex_;
  std::condition_variable changed_;  // a connection taken or a request received
  std::vector<std::chrono::steady_clock::time_point> accepted_at_;
  std::vector<nlohmann::json> requests_;
  std::thread thread_;
};

}  // namespace macos_test
