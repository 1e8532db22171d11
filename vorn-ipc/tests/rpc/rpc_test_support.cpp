/*
 * Implements the shared test doubles: an emitter that records each event under a mutex and wakes
 * anyone waiting, helpers for length-prefixed framing, and a blocking loopback TCP peer driven by
 * the test thread. ConnectedClient::connect builds a fresh client, connects it through the
 * runtime, then accepts the server side so that peer_ is paired with that client. The peer's read
 * and write loops run until the full count is done, because recv and send may move fewer bytes per
 * call.
 */
#include "rpc_test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <vector>

namespace vorn_ipc::testing {

namespace {

// Reads errno, so it must be called straight after the failing call, before anything else can
// change it.
void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Generous: a sanitizer build under a full parallel test run can take
// seconds to serialise a large frame.
void set_timeouts(int fd) {
  // With these set, a recv or send that stays blocked for 30 seconds returns -1 with EAGAIN, and
  // the callers turn that into an exception.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

void PrintTo(const Event& e, std::ostream* os) { *os << e.name << " " << e.data; }

Result<void, std::string> CapturingEmitter::emit(std::string_view event, const json::Value& data) {
  // A payload that cannot be written is recorded as "<unwritable>", so emit still returns success.
  auto text = json::dump(data);
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), text ? text.value() : "<unwritable>"});
  // Every waiter wakes and checks its own count again.
  changed_.notify_all();
  return {};
}

std::vector<Event> CapturingEmitter::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Event> CapturingEmitter::wait_for(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // On timeout this returns whatever has been recorded, which may be fewer than `count`, so
  // callers check the size.
  changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
  return events_;
}

std::string frame_header(std::uint32_t len) {
  std::string h(4, '\0');
  // Byte i holds bits 8i to 8i+7; for example, 258 becomes 02 01 00 00.
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((len >> (8 * i)) & 0xff);
  return h;
}

std::string frame(std::string_view body) {
  return frame_header(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

PeerConnection::PeerConnection(int fd) : fd_(fd) { set_timeouts(fd_); }
PeerConnection::~PeerConnection() { close(); }
// The moved-from object keeps -1, so its destructor closes nothing.
PeerConnection::PeerConnection(PeerConnection&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

std::string PeerConnection::read_exact(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
    // The peer closed before all `n` bytes arrived.
    if (r == 0) throw std::runtime_error("peer: end of stream");
    if (r < 0) fail("peer: recv");
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string PeerConnection::read_frame() {
  auto h = read_exact(4);
  std::uint32_t len = 0;
  // Decodes the header in reverse, starting from the highest byte: 02 01 00 00 gives 258.
  for (int i = 3; i >= 0; --i) len = len << 8 | static_cast<unsigned char>(h[i]);
  return read_exact(len);
}

json::Value PeerConnection::read_message() {
  auto parsed = json::parse(read_frame());
  if (!parsed) throw std::runtime_error("peer: bad frame: " + parsed.error().message);
  return parsed.value();
}

void PeerConnection::write(std::string_view bytes) {
  std::size_t put = 0;
  while (put < bytes.size()) {
    // With MSG_NOSIGNAL, a send to a reset connection fails with EPIPE instead of raising SIGPIPE.
    ssize_t r = ::send(fd_, bytes.data() + put, bytes.size() - put, MSG_NOSIGNAL);
    if (r < 0) fail("peer: send");
    put += static_cast<std::size_t>(r);
  }
}

void PeerConnection::send(const json::Value& message) { write(frame(json::dump(message).value())); }

void PeerConnection::respond(const json::Value& request, json::Value data) {
  json::Value response = json::Value::object();
  // The id and action are copied from the request, so the client can match this response to it.
  response["id"] = request.at("id");
  response["action"] = request.at("action");
  response["type"] = "response";
  response["data"] = std::move(data);
  send(response);
}

namespace {
// Reads and drops what arrives until the end of the stream (0) or an error
// (-1 and errno; EAGAIN once nothing more is there when `flags` say not to
// wait).
ssize_t drain(int fd, int flags) {
  std::vector<char> drained(64 * 1024);
  for (;;) {
    ssize_t r = ::recv(fd, drained.data(), drained.size(), flags);
    if (r <= 0) return r;
  }
}
}  // namespace

// Blocks until the end of the stream or an error; a receive timeout (EAGAIN) counts as false.
bool PeerConnection::sees_end_of_stream() { return drain(fd_, 0) == 0 || errno == ECONNRESET; }

// EAGAIN here means the buffer is empty and no end of stream or reset has arrived.
bool PeerConnection::still_open() { return drain(fd_, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK); }

void PeerConnection::set_nodelay() {
  int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void PeerConnection::reset() {
  // Linger on with a zero timeout makes close send a reset instead of an orderly end.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

void PeerConnection::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

PeerServer::PeerServer(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port lets the kernel choose one, which getsockname then reads back.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  if (::listen(fd_, backlog) != 0) fail("listen");
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

PeerServer::~PeerServer() { ::close(fd_); }

PeerConnection PeerServer::accept() {
  pollfd p{fd_, POLLIN, 0};
  // Waits at most 5 seconds for a connection, so a client that never connects makes the test fail
  // instead of hang.
  if (::poll(&p, 1, 5000) != 1) throw std::runtime_error("peer: nobody connected");
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) fail("accept");
  return PeerConnection(fd);
}

std::uint16_t closed_port() {
  // The listening socket closes when `s` is destroyed, so the returned port no longer has a
  // listener.
  PeerServer s;
  return s.port();
}

void ConnectedClient::connect(Timing timing) {
  // Builds a new client with `timing` on every call; emplace then replaces any earlier peer
  // connection and closes it.
  client_ = std::make_unique<rpc::RPCClient>(emitter_, timing);
  auto connected = run(runtime_, client_->connect(server_.address(), std::nullopt, runtime_.executor()));
  ASSERT_TRUE(connected.ok()) << connected.error().to_string();
  peer_.emplace(server_.accept());
}

}  // namespace vorn_ipc::testing
