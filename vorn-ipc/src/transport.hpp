// The byte stream to the server: one TCP connection on loopback, plain or
// carrying TLS 1.3, and the two halves that the listener and the writers use.
//
// Every step on a stream runs on the connection's strand: the socket is made
// on it, the listener runs on it and each frame write is spawned onto it. The
// strand is what keeps a read step and a write step from touching the TLS
// connection state at the same time; nothing else locks the stream. On a
// runtime that exactly one thread runs, that thread keeps them apart, and
// the runtime's own executor serves as the strand.
//
// A split stream may outlive the runtime that drives it (the RPC client
// keeps its write half after the connection loop's runtime has ended).
// Neither a socket nor a strand may be destroyed after its io_context, so
// when that context goes away it takes the stream's socket, TLS state and
// strand with it, and later use of the stream fails instead.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "frame_carver.hpp"
#include "tls.hpp"
#include "vorn_ipc/bootstrap.hpp"
#include "vorn_ipc/result.hpp"
#include "vorn_ipc/rpc_error.hpp"
#include "vorn_ipc/runtime.hpp"
#include "vorn_ipc/timing.hpp"

namespace vorn_ipc::rpc {

namespace detail {
struct ContextLife;
}
struct StreamRelease;
class ReadHalf;
class WriteHalf;

class IpcTransportStream {
 public:
  using Plain = asio::ip::tcp::socket;
  using Tls = std::unique_ptr<tls::TlsConnection>;
  // Empty once its runtime has taken the I/O objects back.
  using Variant = std::variant<std::monostate, Plain, Tls>;

  // Connects to `address` ("host:port"; a numeric address is used as it
  // stands, anything else is resolved on the blocking pool), then runs the
  // TLS handshake when `tls` is given. The TCP step is bounded by
  // `timing.tcp_connect_timeout`, the handshake by
  // `timing.tls_handshake_timeout`. The stream gets a strand of its own on
  // `io`, the executor of the runtime that drives it (not a strand: the
  // connection must not queue behind whoever opened it).
  static rt::Task<Result<IpcTransportStream, RpcError>> connect(std::string address,
                                                                std::optional<bootstrap::TlsState> tls,
                                                                Timing timing, rt::Executor io);

  IpcTransportStream(IpcTransportStream&&) noexcept;
  IpcTransportStream& operator=(IpcTransportStream&&) = delete;
  ~IpcTransportStream();

  bool is_tls() const { return std::holds_alternative<Tls>(stream_); }
  asio::ip::tcp::socket& socket();

  // Reads what the stream has, at least one byte (none only with an error).
  // Runs on the connection's strand.
  rt::Task<std::pair<std::error_code, std::size_t>> read_some(asio::mutable_buffer buffer);
  // Writes one frame (its 4 length bytes and its body) so that both leave
  // in one piece, bounded by `limit`. On TLS a written frame is on the wire
  // when this completes; there is nothing left to flush. Runs on the
  // connection's strand.
  rt::Task<std::error_code> write_frame(std::string_view header, std::string_view body, rt::Clock::duration limit);

  // Runs `handler(strand)` on the connection's strand unless the runtime
  // that owns the socket is shutting down, in which case nothing runs and it
  // is false. Never runs it inline.
  template <class Handler>
  bool post(Handler handler);
  // Starts `task` on the connection's strand, as post does, or at once, up
  // to its first wait, when called on the one thread that runs the stream;
  // end_io cancels it. One such task at a time: each takes the place of the
  // one before in end_io's reach.
  bool spawn_on_strand(rt::Task<void> task);

  // Ends the stream's I/O as the end of the runtime it stands for would:
  // nothing more is posted to it (sends through it fail at once), and on
  // the strand, after what runs there now, the task spawned onto it is
  // cancelled. The socket stays open, as the objects do, until both halves
  // have gone or the runtime goes; the listener is aborted by its own
  // handle.
  static void end_io(const std::weak_ptr<IpcTransportStream>& stream);
  // True once end_io has run or the runtime no longer takes work: what
  // still runs on the stream has been cut off by that end.
  bool io_ended();

 private:
  friend struct StreamRelease;
  friend struct detail::ContextLife;
  friend std::pair<ReadHalf, WriteHalf> split(IpcTransportStream stream);
  IpcTransportStream(rt::Executor strand, std::shared_ptr<detail::ContextLife> life, Variant stream);
  // Destroys the socket, the TLS state and the strand while their context
  // can still take it.
  void release_io();
  std::mutex& life_mutex();
  bool accepting_locked() const;

  rt::Executor strand_;
  std::shared_ptr<detail::ContextLife> life_;
  Variant stream_;
  // Set by end_io, under the life mutex.
  bool ended_ = false;
  // What end_io cancels the tasks spawned onto the strand with; emitted on
  // the strand only.
  std::shared_ptr<asio::cancellation_signal> end_signal_ = std::make_shared<asio::cancellation_signal>();
};

template <class Handler>
bool IpcTransportStream::post(Handler handler) {
  std::lock_guard lock(life_mutex());
  if (!accepting_locked()) return false;
  asio::post(strand_, [strand = strand_, handler = std::move(handler)]() mutable { handler(strand); });
  return true;
}

// Both halves share the stream; it closes when the last of them goes.
//
// The read half takes what the stream has in one step and carves every
// frame out of its own buffer: a burst of small frames then costs one read
// of the stream and one completion, not two per frame, and no allocation.
class ReadHalf {
 public:
  explicit ReadHalf(std::shared_ptr<IpcTransportStream> stream) : stream_(std::move(stream)) {}
  IpcTransportStream& stream() { return *stream_; }
  // A reference that does not keep the stream open.
  std::weak_ptr<IpcTransportStream> watch() const { return stream_; }

  // The next frame's body when it is buffered whole already; false when
  // that takes a read (or the stream cannot go on), and then read_frame
  // says which. The body stays valid until the next call of either.
  bool next_buffered(std::string_view& body);
  // Reads until the next frame is whole and sets its body; false when the
  // stream fails or ends, or the frame's length is over the limit (nothing
  // of its body is read then). Runs on the connection's strand.
  rt::Task<bool> read_frame(std::string_view& body);

 private:
  std::shared_ptr<IpcTransportStream> stream_;
  FrameCarver carver_;
  // The body of a frame too long for the carver's buffer, of exactly its
  // length; freed once the next frame is asked for.
  std::string large_;
};

class WriteHalf {
 public:
  explicit WriteHalf(std::shared_ptr<IpcTransportStream> stream) : stream_(std::move(stream)) {}
  IpcTransportStream& stream() { return *stream_; }

  // Set once a frame has broken off: what follows it on the stream would be
  // read as garbage, so later frames fail with the same error.
  std::optional<IoError> broken;

 private:
  std::shared_ptr<IpcTransportStream> stream_;
};

std::pair<ReadHalf, WriteHalf> split(IpcTransportStream stream);

// The 4 little-endian length bytes of a frame whose body has `body_len`
// bytes; nullopt when the length does not fit the 32-bit field.
std::optional<std::string> frame_header(std::size_t body_len);

}  // namespace vorn_ipc::rpc
