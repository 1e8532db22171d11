// Test doubles shared by the core's test areas: an emitter that records
// events, a discovery fed by the test, and a small framed-JSON server on
// 127.0.0.1 that plays the Vorn server over plain TCP.
#pragma once

#include <asio.hpp>
#include <nlohmann/json.hpp>
#include <sys/socket.h>

#include <cerrno>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorn_ipc/event_emitter.hpp"
#include "vorn_ipc/server_discovery.hpp"

namespace vorn_test {

struct Event {
  std::string name;
  std::string payload;  // compact JSON
  bool operator==(const Event&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Event& e) { return os << e.name << " " << e.payload; }

class RecordingEmitter : public vorn_ipc::event_emitter::EventEmitter {
 public:
  vorn_ipc::Result<void, std::string> emit(std::string_view name, const vorn_ipc::json::Value& data) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), data.dump()});
    cv_.notify_all();
    return {};
  }

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Waits until `count` events have been recorded (or the limit passes) and
  // returns what is there.
  std::vector<Event> wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return events_.size() >= count; });
    return events_;
  }

  // Waits until an event satisfies `pred`.
  bool wait_until(const std::function<bool(const std::vector<Event>&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return pred(events_); });
  }

  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

inline Event state_event(const std::string& status, const std::string& code = "") {
  if (code.empty()) return {"connection-state-changed", "{\"status\":\"" + status + "\"}"};
  return {"connection-state-changed", "{\"errorCode\":\"" + code + "\",\"status\":\"" + status + "\"}"};
}
inline Event connected_event() { return {"rpc-connected", "{}"}; }
inline Event disconnected_event() { return {"rpc-disconnected", "{}"}; }

// A discovery whose events the test sends.
class ScriptedDiscovery : public vorn_ipc::server_discovery::ServerDiscovery {
 public:
  explicit ScriptedDiscovery(vorn_ipc::server_discovery::ServerEventSender sender) : sender_(std::move(sender)) {}
  vorn_ipc::Result<void, std::error_code> start_monitoring() override { return {}; }
  const vorn_ipc::server_discovery::ServerEventSender& sender() const { return sender_; }

 private:
  vorn_ipc::server_discovery::ServerEventSender sender_;
};

// A framed-JSON server on 127.0.0.1:0. Each received request is handed to
// `answer`, which returns the "data" of the response, or nullopt for no
// answer at all. Runs on its own thread.
class FrameServer {
 public:
  using Answer = std::function<std::optional<nlohmann::json>(const nlohmann::json& request)>;

  FrameServer() : FrameServer(default_answer(nlohmann::json::array({"a", "b"}))) {}
  explicit FrameServer(Answer answer)
      : answer_(std::move(answer)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FrameServer() { close(); }

  void close() {
    asio::post(io_, [this] {
      asio::error_code ec;
      acceptor_.close(ec);
      for (auto& s : sockets_) s->close(ec);
    });
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  // Waits until `n` connections have been accepted (or the limit passes).
  int wait_for_connections(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return connections_.load() >= n; });
    return connections_.load();
  }
  std::vector<nlohmann::json> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits until `n` requests with this action have been read (or the limit
  // passes); their count.
  std::size_t wait_for_requests(const std::string& action, std::size_t n,
                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return count_locked(action) >= n; });
    return count_locked(action);
  }
  // Waits until the server has read to the end of `n` connections, all that
  // their clients sent included (or the limit passes); their count.
  int wait_for_ended(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return ended_ >= n; });
    return ended_;
  }
  // Whether the client has closed connection `index` (0 for the first
  // accepted), without waiting: its end of stream is there to read. What the
  // client sent before must have been read already.
  bool client_closed(std::size_t index) {
    int fd;
    {
      std::lock_guard lock(mutex_);
      fd = fds_.at(index);
    }
    char byte;
    auto r = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }
  std::size_t request_count(const std::string& action) {
    std::lock_guard lock(mutex_);
    return count_locked(action);
  }

  static nlohmann::json success(nlohmann::json features = nlohmann::json::array()) {
    return {{"status", "success"}, {"data", {{"features", features}}}};
  }
  static Answer default_answer(nlohmann::json features) {
    return [features](const nlohmann::json& req) -> std::optional<nlohmann::json> {
      if (req["action"] == "echo") return nlohmann::json{{"status", "success"}, {"data", "echo"}};
      return success(features);
    };
  }

 private:
  void accept() {
    acceptor_.async_accept([this](asio::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      {
        std::lock_guard lock(mutex_);
        ++connections_;
        fds_.push_back(socket.native_handle());
      }
      changed_.notify_all();
      auto s = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
      sockets_.push_back(s);
      read_header(s);
      accept();
    });
  }
  std::size_t count_locked(const std::string& action) const {
    std::size_t n = 0;
    for (auto& r : requests_)
      if (r.value("action", "") == action) ++n;
    return n;
  }
  void ended() {
    {
      std::lock_guard lock(mutex_);
      ++ended_;
    }
    changed_.notify_all();
  }
  void read_header(std::shared_ptr<asio::ip::tcp::socket> s) {
    auto header = std::make_shared<std::array<unsigned char, 4>>();
    asio::async_read(*s, asio::buffer(*header), [this, s, header](asio::error_code ec, std::size_t) {
      if (ec) return ended();
      std::uint32_t len = (*header)[0] | ((*header)[1] << 8) | ((*header)[2] << 16) | ((std::uint32_t)(*header)[3] << 24);
      auto body = std::make_shared<std::string>(len, '\0');
      asio::async_read(*s, asio::buffer(*body), [this, s, body](asio::error_code ec, std::size_t) {
        if (ec) return ended();
        auto req = nlohmann::json::parse(*body);
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(req);
        }
        changed_.notify_all();
        if (req["type"] == "request") {
          if (auto data = answer_(req)) {
            nlohmann::json resp = {{"id", req["id"]}, {"action", req["action"]}, {"type", "response"}, {"data", *data}};
            auto out = std::make_shared<std::string>(frame(resp.dump()));
            asio::async_write(*s, asio::buffer(*out), [out](asio::error_code, std::size_t) {});
          }
        }
        read_header(s);
      });
    });
  }
  static std::string frame(const std::string& body) {
    std::string out(4, '\0');
    std::uint32_t n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return out + body;
  }

  Answer answer_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = acceptor_.local_endpoint().port();
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> sockets_;
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::condition_variable changed_;  // a connection accepted, a request read, or a connection's end
  std::vector<nlohmann::json> requests_;
  int ended_ = 0;
  std::vector<int> fds_;  // of the accepted sockets, in order
};

// A port on which nothing listens (bound, then released).
inline std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace vorn_test
