/*
 * Turns an RpcError into readable text chosen by its kind, adding the stored detail: text_ for
 * most kinds, the I/O error's text for network failures, and both text_ and got_ for a fingerprint
 * mismatch.
 */
#include "vorn_ipc/rpc_error.hpp"

namespace vorn_ipc::rpc {

std::string RpcError::to_string() const {
  switch (kind_) {
    case Kind::Handshake:
      return "Handshake error: " + text_;
    case Kind::MessageTooLarge:
      return "Message too large";
    case Kind::Network:
      return "Network error: " + io_.text();
    case Kind::NotConnected:
      return "Not connected";
    case Kind::RequestTimeout:
      // text_ already holds the seconds as text, so "5" gives "Request timed out after 5s".
      return "Request timed out after " + text_ + "s";
    case Kind::ResponseChannelClosed:
      return "Response channel closed";
    case Kind::Serialization:
      return "Serialization error: " + text_;
    case Kind::TlsConfig:
      return "TLS config error: " + text_;
    case Kind::TlsFingerprintMismatch:
      return "TLS fingerprint mismatch: expected " + text_ + ", got " + got_;
    case Kind::TlsHandshake:
      return "TLS handshake error: " + text_;
  }
  // Reached only when kind_ matches none of the listed cases, which yields an empty string.
  return {};
}

}  // namespace vorn_ipc::rpc
