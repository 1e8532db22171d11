// RPCClient: length-framed RpcMessages over one connection to the server.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn_ipc/bootstrap.hpp"
#include "vorn_ipc/event_emitter.hpp"
#include "vorn_ipc/result.hpp"
#include "vorn_ipc/rpc_error.hpp"
#include "vorn_ipc/rpc_message.hpp"
#include "vorn_ipc/runtime.hpp"
#include "vorn_ipc/timing.hpp"

namespace vorn_ipc::rpc {

inline constexpr std::uint32_t MAX_FRAME_LEN = 1'048'576;

// The body length that a received frame's 4 little-endian length bytes
// announce; nullopt when it is over MAX_FRAME_LEN, and then nothing of the
// body is read.
inline std::optional<std::uint32_t> frame_body_length(const std::array<unsigned char, 4>& header) {
  std::uint32_t len = std::uint32_t(header[0]) | std::uint32_t(header[1]) << 8 | std::uint32_t(header[2]) << 16 |
                      std::uint32_t(header[3]) << 24;
  if (len > MAX_FRAME_LEN) return std::nullopt;
  return len;
}

// A message written out ahead of its send, so that the work of writing it
// can be done off the connection's thread: its id, and the 4 length bytes
// and the body in one buffer.
struct OutgoingFrame {
  std::string id;
  std::string bytes;
};

// Frames `message`; fails for a serialisation failure or a body too long
// for the length field (which a send reports only while connected, see
// RPCClient::unframed).
Result<OutgoingFrame, RpcError> frame_message(const RpcMessage& message);
// Fills in the 4 length bytes ahead of a body written behind them; fails
// for a body too long for the length field.
Result<void, RpcError> seal_frame(OutgoingFrame& frame);

// The message that a response's text (as a request's wait hands it on)
// holds, or the request's failure.
Result<RpcMessage, RpcError> response_message(Result<std::string, RpcError> answer);

class IpcTransportStream;  // transport.hpp (internal)
class WriteHalf;
class ReadHalf;
namespace detail {
struct PendingMap;
class ListenerHandle;
struct ListenerGate;
}

// Ends one connection's I/O as the end of the runtime that stands for its
// life would: its listener stops without an event, a frame write in flight
// stops and reports that end, and a send through its write half, which
// stays in the slot, fails at once. Its socket stays open until that write
// half goes (the next disconnect or connect, or the client's end) or the
// runtime that does its I/O goes. Once it has returned, nothing of that
// connection reaches the emitter. Calling it again does nothing.
class ConnectionEnd {
 public:
  void operator()() const;

 private:
  friend class RPCClient;
  struct Target;
  explicit ConnectionEnd(std::shared_ptr<const Target> target) : target_(std::move(target)) {}
  std::shared_ptr<const Target> target_;
};

class RPCClient {
 public:
  explicit RPCClient(event_emitter::SharedEmitter emitter, Timing timing = {});
  ~RPCClient();
  RPCClient(const RPCClient&) = delete;
  RPCClient& operator=(const RPCClient&) = delete;

  // Opens the transport to `address` ("127.0.0.1:PORT"), with TLS when
  // `tls` is given, starts the listener and emits "rpc-connected". The
  // connection's I/O and its listener run on `io`, the executor of a
  // runtime (the connection loop's own, or one the host shares with it).
  // Requests still waiting fail with ResponseChannelClosed, whether or not
  // the new connection comes up.
  rt::Task<Result<void, RpcError>> connect(std::string address, std::optional<bootstrap::TlsState> tls,
                                           rt::Executor io);
  rt::Task<Result<void, RpcError>> send_message(RpcMessage message);
  // As send_message, for a message framed already.
  rt::Task<Result<void, RpcError>> send_frame(OutgoingFrame frame);
  // Waits for the response up to the request time limit, counted after the
  // write. A request whose task is cancelled leaves nothing behind.
  rt::Task<Result<RpcMessage, RpcError>> send_request(std::string action, json::Value data);
  // As send_request, for a request framed already (frame_message of a
  // message from RpcMessage::new_request), with the response as
  // serialize_rpc_message writes it.
  rt::Task<Result<std::string, RpcError>> send_request_frame(OutgoingFrame frame);
  rt::Task<Result<void, RpcError>> send_response(std::string id, std::string action, json::Value data);
  // Always succeeds; emits "rpc-disconnected" when a connection was held.
  rt::Task<void> disconnect();
  // The application handshake; the accepted features on success. Taken by
  // value: the task may start after the caller's temporaries are gone.
  rt::Task<Result<std::vector<std::string>, RpcError>> perform_handshake(std::string protocol_version,
                                                                         std::string client_id,
                                                                         std::string client_version,
                                                                         std::vector<std::string> features);

  // The end of the connection held now; nullopt when none is held.
  std::optional<ConnectionEnd> connection_end() const;

  bool is_connected() const;
  std::size_t pending_count() const;
  // What sending a message that could not be framed gives: NotConnected
  // without a connection, whatever the message, else `failure`. Framing
  // comes first only so that it is done outside the locks.
  RpcError unframed(RpcError failure) const;

 private:
  friend class ConnectionEnd;
  struct Shared;
  // Spawns the listener on the stream's strand; only connect calls it.
  static detail::ListenerHandle start_listener(ReadHalf reader, std::shared_ptr<detail::PendingMap> pending,
                                               event_emitter::SharedEmitter emitter);
  static rt::Task<void> listen(ReadHalf reader, std::shared_ptr<detail::PendingMap> pending,
                               event_emitter::SharedEmitter emitter, std::shared_ptr<detail::ListenerGate> gate);
  static void handle_response(detail::PendingMap& pending, const std::string& id, std::string text);
  // What the listener does with a body it has read.
  enum class FrameTaken { Next, Broken, Aborted };
  static FrameTaken take_frame(std::string_view body, detail::PendingMap& pending,
                               event_emitter::EventEmitter& emitter, detail::ListenerGate& gate);

  std::shared_ptr<Shared> shared_;
};

}  // namespace vorn_ipc::rpc
