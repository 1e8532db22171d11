// The macOS emulation: what the macOS adapters need from NSWorkspace,
// NSUserDefaults, XPC and Dispatch, kept as files and Unix-domain sockets
// under one root directory so that a separate server process can publish
// into it. The layout is described in docs/emulation.md.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorn_emu::macos {

// <root>/macos, the root being $VORN_EMU_ROOT, or /tmp/vorn-emu-<uid> when
// that is unset.
std::filesystem::path root();

// A watch on emulated state. Destroying it ends the watch and waits for a
// notification in progress, except when it is destroyed from inside that
// notification.
class Watch {
 public:
  virtual ~Watch() = default;
};

// ---------------------------------------------------------------------------
// Running applications

struct RunningApplication {
  int pid = 0;
  std::optional<std::string> bundle_identifier;
};

// The entries whose process runs, in ascending pid order.
std::vector<RunningApplication> running_applications();
// Calls `on_change` after every change of the list: an entry written or
// removed, or a listed process ending. With `initial`, also once before it
// returns.
std::unique_ptr<Watch> watch_running_applications(std::function<void()> on_change, bool initial);

// What an application (the stand-in server, a test) does to appear.
void publish_running_application(int pid, const std::optional<std::string>& bundle_identifier);
void remove_running_application(int pid);

// ---------------------------------------------------------------------------
// User-defaults suites

// Whether a suite of this name can be made (it must be a plain file name).
bool is_valid_suite_name(const std::string& suite);
// The value stored under `key`, none when the suite or the key is absent.
std::optional<nlohmann::json> defaults_value(const std::string& suite, const std::string& key);
// Calls `on_change` whenever a replacement or removal of the suite changes
// the value of `key` (a rewrite that leaves it as it was notifies nothing).
// With `initial`, also once before it returns.
std::unique_ptr<Watch> watch_defaults(const std::string& suite, const std::string& key,
                                      std::function<void()> on_change, bool initial);
// Change notifications delivered so far in this process, and a bounded wait
// for their number to reach `count`: a test lets one change be seen before
// it makes the next, which read together with it would notify nothing.
std::size_t defaults_notifications();
bool wait_for_defaults_notifications(std::size_t count, std::chrono::milliseconds limit);
// Replaces the whole suite.
void write_defaults(const std::string& suite, const nlohmann::json& object);

// ---------------------------------------------------------------------------
// Code signing

struct CodeSignature {
  std::string identifier;
  std::string team_identifier;
  bool anchor_apple = false;
};

// Records the signature of an executable (keyed by the SHA-256 of its bytes).
void sign_executable(const std::filesystem::path& executable, const CodeSignature& signature);

// A requirement of the one form the emulation evaluates:
//   anchor apple generic and identifier "ID" and certificate leaf[subject.OU] = "TEAM"
struct PeerRequirement {
  std::string identifier;
  std::string team_identifier;
};
std::optional<PeerRequirement> parse_requirement(const std::string& text);
// Whether the executable that process `pid` runs carries a signature that
// meets the requirement.
bool process_satisfies(int pid, const PeerRequirement& requirement);

// ---------------------------------------------------------------------------
// Mach services and XPC

enum class XpcError { ConnectionInvalid, ConnectionInterrupted, TerminationImminent, Unknown };

// A reply: a dictionary (a JSON object whose string entries are the
// dictionary's string entries) or an error.
struct XpcReply {
  std::optional<nlohmann::json> dictionary;
  XpcError error = XpcError::Unknown;
};

// The client end of a connection to a Mach service. Like an XPC connection
// it connects lazily, on the first message; the reply handler runs exactly
// once, on a thread of the connection.
class MachServiceConnection {
 public:
  explicit MachServiceConnection(std::string service_name);
  // Cancels and waits for the connection's thread.
  ~MachServiceConnection();
  MachServiceConnection(const MachServiceConnection&) = delete;
  MachServiceConnection& operator=(const MachServiceConnection&) = delete;

  // False when the requirement is not of the form the emulation evaluates.
  bool set_peer_requirement(const std::string& requirement);
  // One message per connection. A missing service, or a peer that does not
  // meet the requirement, gets XpcError::ConnectionInvalid and is sent
  // nothing.
  void send_message_with_reply(nlohmann::json request, std::function<void(XpcReply)> handler);
  // Ends the connection; a reply still outstanding becomes
  // XpcError::ConnectionInvalid.
  void cancel();

 private:
  struct State;
  std::string service_name_;
  std::optional<PeerRequirement> requirement_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// The server end: a listening socket published under the service's name.
class MachServiceListener {
 public:
  class Peer {
   public:
    explicit Peer(int fd) : fd_(fd) {}
    Peer(Peer&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Peer& operator=(Peer&&) = delete;
    ~Peer();
    // The request, or none when the client went away or sent no dictionary.
    std::optional<nlohmann::json> read_message();
    bool write_message(const nlohmann::json& dictionary);

   private:
    int fd_;
  };

  // Replaces whatever socket was published under that name.
  explicit MachServiceListener(std::string service_name);
  // Withdraws the service.
  ~MachServiceListener();
  MachServiceListener(const MachServiceListener&) = delete;
  MachServiceListener& operator=(const MachServiceListener&) = delete;

  // The next client, or none once shut down.
  std::optional<Peer> accept();
  // Makes accept() return none, now and from then on.
  void shutdown();

 private:
  std::filesystem::path path_;
  int fd_;
  int stop_fd_ = -1;
};

// ---------------------------------------------------------------------------
// Dispatch

class Semaphore {
 public:
  void signal();
  // True when a signal was taken before `deadline`.
  bool wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  long count_ = 0;
};

}  // namespace vorn_emu::macos
