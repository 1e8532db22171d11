#include "transport.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace vorn_ipc::rpc {

namespace detail {

// The streams of one io_context and whether it still takes work. Its
// LifeService tells it first when the context shuts down and again when the
// context's services are destroyed.
struct ContextLife {
  std::mutex mutex;
  bool accepting = true;
  std::unordered_set<IpcTransportStream*> streams;

  void shutting_down() {
    std::lock_guard lock(mutex);
    accepting = false;
  }
  // The socket, reactor, timer and strand services are still there: what
  // still holds a stream of this context is left with an empty shell.
  void going() {
    std::lock_guard lock(mutex);
    accepting = false;
    for (auto* stream : streams) stream->release_io();
  }
};

}  // namespace detail

namespace {

using asio::ip::tcp;

// Services shut down and are destroyed newest first. This one is made after
// every service that a stream needs when it is destroyed, so it goes first.
class LifeService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit LifeService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), life_(std::make_shared<detail::ContextLife>()) {}
  ~LifeService() override { life_->going(); }
  void shutdown() override { life_->shutting_down(); }
  const std::shared_ptr<detail::ContextLife>& life() const { return life_; }

 private:
  std::shared_ptr<detail::ContextLife> life_;
};

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// "a.b.c.d:port" or "[v6]:port", nothing else.
std::optional<tcp::endpoint> parse_numeric(std::string_view text) {
  std::error_code ec;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto ip = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    auto port = parse_port(text.substr(close + 2));
    if (ec || !port) return std::nullopt;
    return tcp::endpoint(ip, *port);
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  auto port = parse_port(text.substr(colon + 1));
  if (ec || !port) return std::nullopt;
  return tcp::endpoint(ip, *port);
}

struct Resolved {
  std::error_code ec;
  std::vector<tcp::endpoint> endpoints;
};

rt::Task<Result<std::vector<tcp::endpoint>, IoError>> endpoints_for(std::string address, rt::Clock::duration limit) {
  using Endpoints = std::vector<tcp::endpoint>;
  if (auto numeric = parse_numeric(address)) co_return Endpoints{*numeric};
  auto colon = address.rfind(':');
  if (colon == std::string::npos) co_return err(IoError::other("invalid socket address"));
  auto port = parse_port(std::string_view(address).substr(colon + 1));
  if (!port) co_return err(IoError::other("invalid port value"));

  auto job = [host = address.substr(0, colon), service = std::to_string(*port)]() {
    Resolved out;
    asio::io_context scratch;
    tcp::resolver resolver(scratch);
    auto results = resolver.resolve(host, service, tcp::resolver::numeric_service, out.ec);
    for (const auto& entry : results) out.endpoints.push_back(entry.endpoint());
    return out;
  };
  auto resolve = rt::spawn_blocking(std::move(job));
  auto limited = rt::with_timeout(std::move(resolve), limit);
  auto resolved = co_await std::move(limited);
  if (!resolved) co_return err(IoError::from(asio::error::timed_out));
  if (resolved->ec) co_return err(IoError::from(resolved->ec));
  if (resolved->endpoints.empty()) co_return err(IoError::other("could not resolve to any addresses"));
  co_return std::move(resolved->endpoints);
}

// A non-blocking, close-on-exec stream socket with no option of ours set:
// TCP_NODELAY stays off. Writes never raise SIGPIPE: on Linux Asio sends
// with MSG_NOSIGNAL, on macOS the socket is marked SO_NOSIGPIPE.
std::error_code open_socket(tcp::socket& socket, const tcp& protocol) {
  std::error_code ec;
#if defined(_WIN32)
  socket.open(protocol, ec);
  if (!ec) {
    SOCKET handle = socket.native_handle();
    ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
  }
#else
#if defined(__linux__)
  int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {errno, std::system_category()};
#else
  int fd = ::socket(protocol.family(), SOCK_STREAM, 0);
  if (fd < 0) return {errno, std::system_category()};
  bool ok = ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
#if defined(__APPLE__)
  int on = 1;
  ok = ok && ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) == 0;
#endif
  if (!ok) {
    ec.assign(errno, std::system_category());
    ::close(fd);
    return ec;
  }
#endif
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
#endif
  return ec;
}

}  // namespace

struct StreamRelease {
  void operator()(IpcTransportStream* stream) const {
    auto life = stream->life_;
    std::lock_guard lock(life->mutex);
    life->streams.erase(stream);
    delete stream;
  }
};

IpcTransportStream::IpcTransportStream(rt::Executor strand, std::shared_ptr<detail::ContextLife> life,
                                       Variant stream)
    : strand_(std::move(strand)), life_(std::move(life)), stream_(std::move(stream)) {}

IpcTransportStream::IpcTransportStream(IpcTransportStream&&) noexcept = default;
IpcTransportStream::~IpcTransportStream() = default;

asio::ip::tcp::socket& IpcTransportStream::socket() {
  if (auto* plain = std::get_if<Plain>(&stream_)) return *plain;
  return std::get<Tls>(stream_)->stream.next_layer();
}

void IpcTransportStream::release_io() {
  stream_ = std::monostate();
  strand_ = rt::Executor();
}

std::mutex& IpcTransportStream::life_mutex() { return life_->mutex; }
bool IpcTransportStream::accepting_locked() const { return life_->accepting && !ended_; }

void IpcTransportStream::end_io(const std::weak_ptr<IpcTransportStream>& stream) {
  auto held = stream.lock();
  if (!held) return;
  std::lock_guard lock(held->life_mutex());
  if (!held->accepting_locked()) return;
  held->ended_ = true;
  asio::post(held->strand_, [stream] {
    auto live = stream.lock();
    if (!live || std::holds_alternative<std::monostate>(live->stream_)) return;
    live->end_signal_->emit(asio::cancellation_type::terminal);
  });
}

bool IpcTransportStream::io_ended() {
  std::lock_guard lock(life_mutex());
  return !accepting_locked();
}

rt::Task<Result<IpcTransportStream, RpcError>> IpcTransportStream::connect(std::string address,
                                                                           std::optional<bootstrap::TlsState> tls,
                                                                           Timing timing, rt::Executor io) {
  // A runtime that one thread runs keeps the stream's steps apart by itself;
  // a strand there would only add a trip through its queue to every step.
  rt::Executor strand = rt::runs_on_one_thread(io) ? io : rt::Executor(asio::make_strand(io));

  auto lookup = endpoints_for(std::move(address), timing.tcp_connect_timeout);
  auto endpoints = co_await std::move(lookup);
  if (!endpoints) co_return err(RpcError::network(std::move(endpoints).error()));

  // The first address that connects wins; when none does, the last error.
  std::optional<IoError> last;
  for (const auto& endpoint : endpoints.value()) {
    Plain socket(strand);
    {
      // The services that destroying a stream needs exist before its
      // LifeService: socket, reactor and strand above, the timers of a TLS
      // stream here.
      asio::steady_timer timers(strand);
    }
    auto life = asio::use_service<LifeService>(asio::query(strand, asio::execution::context)).life();
    if (auto ec = open_socket(socket, endpoint.protocol())) {
      last = IoError::from(ec);
      continue;
    }
    auto attempt = rt::with_io_deadline(timing.tcp_connect_timeout, [&](auto token) {
      return socket.async_connect(endpoint, std::move(token));
    });
    auto ec = co_await std::move(attempt);
    if (ec) {
      last = IoError::from(ec);
      continue;
    }
    if (!tls) co_return IpcTransportStream(strand, std::move(life), std::move(socket));

    auto handshake = tls::connect_tls(std::move(socket), *tls, timing.tls_handshake_timeout);
    auto connection = co_await std::move(handshake);
    if (!connection) co_return err(std::move(connection).error());
    co_return IpcTransportStream(strand, std::move(life), std::move(connection).value());
  }
  co_return err(RpcError::network(last ? std::move(*last) : IoError::other("could not resolve to any addresses")));
}

rt::Task<std::pair<std::error_code, std::size_t>> IpcTransportStream::read_some(asio::mutable_buffer buffer) {
  std::error_code ec;
  std::size_t n = 0;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  if (auto* plain = std::get_if<Plain>(&stream_)) {
    auto op = plain->async_read_some(buffer, token);
    n = co_await std::move(op);
  } else if (auto* tls = std::get_if<Tls>(&stream_)) {
    auto op = (*tls)->stream.async_read_some(buffer, token);
    n = co_await std::move(op);
  } else {
    ec = asio::error::not_connected;
  }
  // A read that brings nothing and no error would be asked again for ever.
  if (!ec && n == 0 && buffer.size() > 0) ec = asio::error::eof;
  co_return std::pair{ec, n};
}

bool ReadHalf::next_buffered(std::string_view& body) {
  if (!large_.empty()) large_ = std::string();
  auto next = carver_.next();
  if (next.kind != FrameCarver::Kind::Frame) return false;
  body = next.body;
  return true;
}

rt::Task<bool> ReadHalf::read_frame(std::string_view& body) {
  if (!large_.empty()) large_ = std::string();
  for (;;) {
    auto next = carver_.next();
    switch (next.kind) {
      case FrameCarver::Kind::Frame:
        body = next.body;
        co_return true;
      case FrameCarver::Kind::TooLong:
        co_return false;
      case FrameCarver::Kind::NeedMore: {
        auto room = carver_.room();
        auto read = stream_->read_some(asio::buffer(room.data(), room.size()));
        auto [ec, n] = co_await std::move(read);
        if (ec) co_return false;
        carver_.filled(n);
        break;
      }
      case FrameCarver::Kind::Large: {
        // Allocated only now that the length has passed its check; the rest
        // of the body goes straight to its place.
        large_.assign(next.length, '\0');
        std::size_t have = carver_.take_large(large_);
        while (have < large_.size()) {
          auto read = stream_->read_some(asio::buffer(large_.data() + have, large_.size() - have));
          auto [ec, n] = co_await std::move(read);
          if (ec) co_return false;
          have += n;
        }
        body = large_;
        co_return true;
      }
    }
  }
}

rt::Task<std::error_code> IpcTransportStream::write_frame(std::string_view header, std::string_view body,
                                                          rt::Clock::duration limit) {
  if (auto* plain = std::get_if<Plain>(&stream_)) {
    // One gather write: the body never waits on Nagle behind its own header.
    std::array<asio::const_buffer, 2> parts{asio::buffer(header), asio::buffer(body)};
    auto write =
        rt::with_io_deadline(limit, [&](auto token) { return asio::async_write(*plain, parts, std::move(token)); });
    auto ec = co_await std::move(write);
    co_return ec;
  }
  if (auto* tls = std::get_if<Tls>(&stream_)) {
    // Asio's TLS stream encrypts one buffer per step, which would put the
    // length into a record of its own; joined, the frame leaves as one. A
    // frame built in one buffer is written as it stands: copying a large
    // one here would hold up every other connection on this thread.
    std::string joined;
    std::string_view frame(header.data(), header.size() + body.size());
    if (header.data() + header.size() != body.data()) {
      joined.reserve(header.size() + body.size());
      joined.append(header).append(body);
      frame = joined;
    }
    auto write = rt::with_io_deadline(
        limit, [&](auto token) { return asio::async_write((*tls)->stream, asio::buffer(frame), std::move(token)); });
    auto ec = co_await std::move(write);
    co_return ec;
  }
  co_return std::error_code(asio::error::not_connected);
}

bool IpcTransportStream::spawn_on_strand(rt::Task<void> task) {
  auto spawn = [signal = end_signal_, task = std::move(task)](const rt::Executor& strand) mutable {
    asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(signal->slot(), asio::detached));
  };
  // Already on the one thread that runs the stream: the task starts here,
  // up to its first wait, instead of queueing behind the caller's step.
  rt::Executor here;
  {
    std::lock_guard lock(life_mutex());
    if (!accepting_locked()) return false;
    auto* own = strand_.target<asio::io_context::executor_type>();
    if (own != nullptr && own->running_in_this_thread()) here = strand_;
  }
  if (!here) return post(std::move(spawn));
  spawn(here);
  return true;
}

std::pair<ReadHalf, WriteHalf> split(IpcTransportStream stream) {
  auto* moved = new IpcTransportStream(std::move(stream));
  {
    std::lock_guard lock(moved->life_->mutex);
    moved->life_->streams.insert(moved);
  }
  std::shared_ptr<IpcTransportStream> shared(moved, StreamRelease{});
  return {ReadHalf(shared), WriteHalf(shared)};
}

std::optional<std::string> frame_header(std::size_t body_len) {
  if (body_len > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  auto len = static_cast<std::uint32_t>(body_len);
  std::string header(4, '\0');
  for (int i = 0; i < 4; ++i) header[i] = static_cast<char>((len >> (8 * i)) & 0xff);
  return header;
}

}  // namespace vorn_ipc::rpc
