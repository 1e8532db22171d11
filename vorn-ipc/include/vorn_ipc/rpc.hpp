// RPCClient: length-framed RpcMessages over one connection to the server.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "vorn_ipc/bootstrap.hpp"
#include "vorn_ipc/event_emitter.hpp"
#include "vorn_ipc/result.hpp"
#include "vorn_ipc/rpc_error.hpp"
#include "vorn_ipc/rpc_message.hpp"
#include "vorn_ipc/runtime.hpp"
#include "vorn_ipc/timing.hpp"

namespace vorn_ipc::rpc {

inline constexpr std::uint32_t MAX_FRAME_LEN = 1'048'576;

class IpcTransportStream;  // transport.hpp (internal)
class WriteHalf;
class ReadHalf;

class RPCClient {
 public:
  explicit RPCClient(event_emitter::SharedEmitter emitter, Timing timing = {});
  ~RPCClient();
  RPCClient(const RPCClient&) = delete;
  RPCClient& operator=(const RPCClient&) = delete;

  // Opens the transport to `address` ("127.0.0.1:PORT"), with TLS when
  // `tls` is given, starts the listener and emits "rpc-connected".
  rt::Task<Result<void, RpcError>> connect(std::string address, std::optional<bootstrap::TlsState> tls);
  rt::Task<Result<void, RpcError>> send_message(const RpcMessage& message);
  rt::Task<Result<RpcMessage, RpcError>> send_request(std::string action, json::Value data);
  rt::Task<Result<void, RpcError>> send_response(std::string id, std::string action, json::Value data);
  // Always succeeds; emits "rpc-disconnected" when a connection was held.
  rt::Task<void> disconnect();
  // The application handshake; the accepted features on success.
  rt::Task<Result<std::vector<std::string>, RpcError>> perform_handshake(const std::string& protocol_version,
                                                                         const std::string& client_id,
                                                                         const std::string& client_version,
                                                                         const std::vector<std::string>& features);

  bool is_connected() const;
  std::size_t pending_count() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vorn_ipc::rpc
