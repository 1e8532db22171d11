// What the RPC tests share: an emitter that records what it is given, a
// plain-socket peer on 127.0.0.1 that the test thread drives step by step,
// and helpers to run client tasks on a runtime.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn_ipc/event_emitter.hpp"
#include "vorn_ipc/json.hpp"
#include "vorn_ipc/rpc.hpp"
#include "vorn_ipc/runtime.hpp"

namespace vorn_ipc::testing {

struct Event {
  std::string name;
  std::string data;  // the payload as compact JSON text
  bool operator==(const Event&) const = default;
};

void PrintTo(const Event& e, std::ostream* os);

class CapturingEmitter : public event_emitter::EventEmitter {
 public:
  Result<void, std::string> emit(std::string_view event, const json::Value& data) override;
  std::vector<Event> events() const;
  // The events once there are at least `count` of them (bounded wait).
  std::vector<Event> wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

inline const Event CONNECTED{"rpc-connected", "{}"};
inline const Event DISCONNECTED{"rpc-disconnected", "{}"};

// A frame: 4 little-endian length bytes and the body.
std::string frame(std::string_view body);
std::string frame_header(std::uint32_t len);

// One accepted connection, read and written with blocking calls that give
// up after a few seconds, so a broken test fails instead of hanging.
class PeerConnection {
 public:
  explicit PeerConnection(int fd);
  ~PeerConnection();
  PeerConnection(PeerConnection&& o) noexcept;
  PeerConnection& operator=(PeerConnection&&) = delete;

  std::string read_exact(std::size_t n);
  // One frame's body.
  std::string read_frame();
  json::Value read_message();
  void write(std::string_view bytes);
  void send(const json::Value& message);
  // Answers a request with a response carrying `data`.
  void respond(const json::Value& request, json::Value data);
  // True when the client closes its end (read sees the end of the stream).
  bool sees_end_of_stream();
  // Reads what has arrived without waiting for more: true when neither the
  // end of the stream nor a reset was among it.
  bool still_open();
  void set_nodelay();
  // Closes with a reset instead of an orderly end.
  void reset();
  void close();

 private:
  int fd_ = -1;
};

class PeerServer {
 public:
  explicit PeerServer(int backlog = 16);
  ~PeerServer();
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  PeerConnection accept();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 that nobody listens on.
std::uint16_t closed_port();

template <class T>
rt::Task<std::optional<T>> optional_of(rt::Task<T> task) {
  co_return co_await std::move(task);
}

// Starts a task on the runtime; the result arrives through the future
// (wrapped, since results have no default value).
template <class T>
std::future<std::optional<T>> start(rt::Runtime& runtime, rt::Task<T> task) {
  return asio::co_spawn(asio::make_strand(runtime.executor()), optional_of(std::move(task)), asio::use_future);
}

template <class T>
T run(rt::Runtime& runtime, rt::Task<T> task) {
  return *start(runtime, std::move(task)).get();
}

inline void run(rt::Runtime& runtime, rt::Task<void> task) { runtime.block_on(std::move(task)); }

// The result of a future that must come within `limit`.
template <class T>
T await_result(std::future<std::optional<T>>& future, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
  return *future.get();
}

// A connected client and its peer, for the tests that need both.
class ConnectedClient : public ::testing::Test {
 protected:
  void connect(Timing timing = {});

  rt::Runtime runtime_{4};
  std::shared_ptr<CapturingEmitter> emitter_ = std::make_shared<CapturingEmitter>();
  PeerServer server_;
  std::unique_ptr<rpc::RPCClient> client_;
  std::optional<PeerConnection> peer_;
};

}  // namespace vorn_ipc::testing
