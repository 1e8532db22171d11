/*
 * Stands in for Mach services and XPC with Unix-domain stream sockets named after the service in
 * the mach-services state directory. Each message is a frame: a four-byte little-endian length,
 * then that many bytes of JSON, which must be an object. A client connection runs one exchange on
 * its own thread: connect, judge the peer, write the request, read one reply. An eventfd in the
 * shared State lets cancel() wake each of its waits, and the listener accepts peers until
 * shutdown() writes its own eventfd.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>

#include "files.hpp"
#include "vorn_emu/macos.hpp"

namespace vorn_emu::macos {

namespace {

// Frames announcing more than 1 MiB are refused before their body is allocated.
constexpr std::uint32_t MAX_MESSAGE_LEN = 1 << 20;

std::filesystem::path service_path(const std::string& name) { return detail::state_dir("mach-services") / name; }

std::optional<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto& s = path.native();
  // sun_path must also hold the terminating NUL, so a path that fills it exactly is refused too.
  if (s.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// Done: every byte moved; Closed: the peer ended or a call failed; Cancelled: the cancel
// descriptor became readable.
enum class Io { Done, Closed, Cancelled };

// Moves the whole buffer, waiting on the socket and on `cancel_fd` (-1 for
// none) without polling.
Io transfer(int fd, int cancel_fd, char* data, std::size_t len, bool writing) {
  while (len > 0) {
    pollfd fds[2] = {{fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0}, {cancel_fd, POLLIN, 0}};
    int n = ::poll(fds, cancel_fd >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Io::Closed;
    // Cancellation wins over readiness, and since nothing reads the eventfd it stays readable, so
    // every later transfer on that connection returns Cancelled as well.
    if (cancel_fd >= 0 && fds[1].revents) return Io::Cancelled;
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE;
    // MSG_DONTWAIT keeps a spurious wakeup from blocking here.
    ssize_t done = writing ? ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT) : ::recv(fd, data, len, MSG_DONTWAIT);
    if (done < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (done <= 0) return Io::Closed;
    data += done;
    len -= static_cast<std::size_t>(done);
  }
  return Io::Done;
}

Io write_frame(int fd, int cancel_fd, const nlohmann::json& dictionary) {
  std::string body = dictionary.dump();
  auto len = static_cast<std::uint32_t>(body.size());
  // Little-endian order: a 300-byte body gives the header bytes 0x2C, 0x01, 0, 0.
  char header[4] = {static_cast<char>(len), static_cast<char>(len >> 8), static_cast<char>(len >> 16),
                    static_cast<char>(len >> 24)};
  if (auto r = transfer(fd, cancel_fd, header, 4, true); r != Io::Done) return r;
  return transfer(fd, cancel_fd, body.data(), body.size(), true);
}

// The dictionary, or why there is none; Done without a dictionary is a
// frame that holds none.
struct Frame {
  Io io = Io::Done;
  std::optional<nlohmann::json> dictionary;
};

Frame read_frame(int fd, int cancel_fd) {
  unsigned char header[4];
  if (auto r = transfer(fd, cancel_fd, reinterpret_cast<char*>(header), 4, false); r != Io::Done) return {r, {}};
  // header[3] is widened first because a byte of 128 or more shifted left by 24 does not fit in an
  // int.
  std::uint32_t len = header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::uint32_t>(header[3]) << 24;
  // An oversized length yields Done without a dictionary, and the body is left unread in the
  // stream.
  if (len > MAX_MESSAGE_LEN) return {};
  std::string body(len, '\0');
  if (auto r = transfer(fd, cancel_fd, body.data(), len, false); r != Io::Done) return {r, {}};
  auto value = nlohmann::json::parse(body, nullptr, false);
  // Only JSON objects count as dictionaries; an array, a number or malformed text makes a frame
  // without one.
  if (value.is_discarded() || !value.is_object()) return {};
  return {Io::Done, std::move(value)};
}

int peer_pid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // On the client end this names the process that called listen on the service socket; -1 on
  // failure leads to a missing /proc entry and so to an unmet requirement.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return cred.pid;
}

}  // namespace

// ---------------------------------------------------------------------------
// Client end

struct MachServiceConnection::State {
  // Shared with the exchange thread, so the descriptor stays open while a detached thread still
  // runs.
  int cancel_fd = ::eventfd(0, EFD_CLOEXEC);
  std::atomic<bool> used{false};
  ~State() { ::close(cancel_fd); }
};

namespace {

XpcReply exchange(int cancel_fd, const std::filesystem::path& path, const std::optional<PeerRequirement>& requirement,
                  const nlohmann::json& request) {
  const XpcReply invalid{std::nullopt, XpcError::ConnectionInvalid};
  auto addr = address_of(path);
  if (!addr) return invalid;
  // Non-blocking, so connecting to a listener whose backlog is full fails with EAGAIN at once
  // instead of waiting.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return invalid;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno == EAGAIN) {
      // The service is there but takes nobody in: like a message queued to a
      // server that never reads it, this waits until the connection ends.
      pollfd p{cancel_fd, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    }
    return invalid;
  }
  // The requirement guards what comes from the peer, not what goes to it:
  // the request reaches any peer, and a reply from one that does not meet
  // the requirement is dropped and ends the connection. The peer is judged
  // by the executable it ran when it took the connection.
  const bool peer_satisfies = !requirement || process_satisfies(peer_pid(fd), *requirement);

  if (auto r = write_frame(fd, cancel_fd, request); r != Io::Done) {
    return r == Io::Cancelled ? invalid : XpcReply{std::nullopt, XpcError::ConnectionInterrupted};
  }
  auto frame = read_frame(fd, cancel_fd);
  if (frame.io == Io::Cancelled) return invalid;
  if (frame.io == Io::Closed) return {std::nullopt, XpcError::ConnectionInterrupted};
  if (!peer_satisfies) return invalid;
  // A frame without a dictionary maps to Unknown; a real dictionary also carries Unknown, which is
  // not meant to be read when dictionary is set.
  if (!frame.dictionary) return {std::nullopt, XpcError::Unknown};
  return {std::move(frame.dictionary), XpcError::Unknown};
}

}  // namespace

MachServiceConnection::MachServiceConnection(std::string service_name)
    : service_name_(std::move(service_name)), state_(std::make_shared<State>()) {}

MachServiceConnection::~MachServiceConnection() {
  cancel();
  if (thread_.joinable()) {
    // Destroyed from the reply handler on the connection's own thread: joining itself would
    // deadlock, so the thread is left to finish alone.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

bool MachServiceConnection::set_peer_requirement(const std::string& requirement) {
  requirement_ = parse_requirement(requirement);
  return requirement_.has_value();
}

void MachServiceConnection::send_message_with_reply(nlohmann::json request, std::function<void(XpcReply)> handler) {
  if (state_->used.exchange(true)) {
    handler({std::nullopt, XpcError::ConnectionInvalid});
    return;
  }
  // Shared so that the same handler is still reachable from the catch below once the thread lambda
  // holds a copy.
  auto reply = std::make_shared<std::function<void(XpcReply)>>(std::move(handler));
  try {
    // The thread gets its own copies of the path and requirement, so a later set_peer_requirement
    // does not affect this message.
    thread_ = std::thread([state = state_, path = service_path(service_name_), requirement = requirement_,
                           request = std::move(request), reply] {
      (*reply)(exchange(state->cancel_fd, path, requirement, request));
    });
  } catch (const std::system_error&) {
    // The system delivers the reply on a queue of its own; standing in for
    // it without a thread, the message is lost as with a connection that
    // broke.
    (*reply)({std::nullopt, XpcError::ConnectionInterrupted});
  }
}

void MachServiceConnection::cancel() {
  std::uint64_t one = 1;
  // The eventfd stays readable, so cancel may be called any number of times; a cancel before the
  // exchange starts makes it return ConnectionInvalid at its first wait.
  [[maybe_unused]] auto n = ::write(state_->cancel_fd, &one, sizeof one);
}

// ---------------------------------------------------------------------------
// Server end

MachServiceListener::Peer::~Peer() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<nlohmann::json> MachServiceListener::Peer::read_message() {
  // With no cancel descriptor the server side blocks until the whole frame or the client's close
  // arrives.
  auto frame = read_frame(fd_, -1);
  return frame.dictionary;
}

bool MachServiceListener::Peer::write_message(const nlohmann::json& dictionary) {
  return write_frame(fd_, -1, dictionary) == Io::Done;
}

MachServiceListener::MachServiceListener(std::string service_name)
    : path_(service_path(service_name)), fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  auto addr = address_of(path_);
  std::error_code ec;
  // A socket file left by an earlier listener would make bind fail, so it is removed first.
  std::filesystem::remove(path_, ec);
  if (fd_ < 0 || !addr || ::bind(fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(fd_, 16) != 0) {
    int e = errno;
    if (fd_ >= 0) ::close(fd_);
    throw std::system_error(e, std::generic_category(), "listen on " + path_.string());
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
}

MachServiceListener::~MachServiceListener() {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  ::close(fd_);
  ::close(stop_fd_);
}

std::optional<MachServiceListener::Peer> MachServiceListener::accept() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // A stop wins even when a client is waiting, and since the eventfd stays readable every later
    // accept returns none too.
    if (n < 0 || fds[1].revents) return std::nullopt;
    int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer >= 0) return Peer(peer);
    // Transient accept failures go back to poll; any other failure ends accepting.
    if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) return std::nullopt;
  }
}

void MachServiceListener::shutdown() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
}

}  // namespace vorn_emu::macos
