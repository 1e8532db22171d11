// The parts of the TLS client that tests check on their own.
#pragma once

#include <string>
#include <string_view>

#include "vorn_ipc/rpc_error.hpp"

namespace vorn_ipc::tls::detail {

// Constant-time equality of the pinned and the computed fingerprint; texts
// of different lengths differ at once.
bool fingerprint_matches(std::string_view expected, std::string_view computed);

// The error of a failed handshake with display text `text`:
// TlsFingerprintMismatch when the text says "fingerprint mismatch" (exactly),
// TlsHandshake otherwise. `pinned` is the server fingerprint as configured.
rpc::RpcError handshake_failure(std::string text, const std::string& pinned);

}  // namespace vorn_ipc::tls::detail
