// The client's error for everything on the connection. The display texts
// are the messages JavaScript receives.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "vorn_ipc/io_error.hpp"
#include "vorn_ipc/json.hpp"

namespace vorn_ipc::rpc {

inline constexpr std::uint64_t REQUEST_TIMEOUT_SECS = 10;

class RpcError {
 public:
  enum class Kind {
    Handshake,
    MessageTooLarge,
    Network,
    NotConnected,
    RequestTimeout,
    ResponseChannelClosed,
    Serialization,
    TlsConfig,
    TlsFingerprintMismatch,
    TlsHandshake,
  };

  static RpcError handshake(std::string text) { return {Kind::Handshake, std::move(text)}; }
  static RpcError message_too_large() { return {Kind::MessageTooLarge, {}}; }
  static RpcError network(IoError io) { return RpcError(Kind::Network, {}, {}, std::move(io)); }
  static RpcError not_connected() { return {Kind::NotConnected, {}}; }
  // `secs` is the request time limit in force, written into the text.
  static RpcError request_timeout(std::uint64_t secs = REQUEST_TIMEOUT_SECS) {
    return {Kind::RequestTimeout, std::to_string(secs)};
  }
  static RpcError response_channel_closed() { return {Kind::ResponseChannelClosed, {}}; }
  static RpcError serialization(json::Error e) { return {Kind::Serialization, std::move(e.message)}; }
  static RpcError tls_config(std::string text) { return {Kind::TlsConfig, std::move(text)}; }
  static RpcError tls_fingerprint_mismatch(std::string expected, std::string got) {
    return RpcError(Kind::TlsFingerprintMismatch, std::move(expected), std::move(got), {});
  }
  static RpcError tls_handshake(std::string text) { return {Kind::TlsHandshake, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The payload text (handshake/config/handshake texts, the JSON failure,
  // the expected fingerprint of a mismatch).
  const std::string& text() const { return text_; }
  const std::string& got() const { return got_; }
  const IoError& io() const { return io_; }

  // The display text.
  std::string to_string() const;

 private:
  RpcError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  RpcError(Kind k, std::string text, std::string got, IoError io)
      : kind_(k), text_(std::move(text)), got_(std::move(got)), io_(std::move(io)) {}
  Kind kind_;
  std::string text_;
  std::string got_;
  IoError io_;
};

}  // namespace vorn_ipc::rpc
