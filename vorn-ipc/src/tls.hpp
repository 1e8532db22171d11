// The pinned TLS 1.3 client. Internal: keeps OpenSSL out of the public
// headers.
#pragma once

#include <asio/ssl.hpp>

#include <chrono>
#include <memory>

#include "vorn_ipc/bootstrap.hpp"
#include "vorn_ipc/result.hpp"
#include "vorn_ipc/rpc_error.hpp"
#include "vorn_ipc/runtime.hpp"

namespace vorn_ipc::tls {

// One TLS connection with the configuration made for it alone, so nothing
// resumes across connections. The stream keeps the socket's executor: the
// caller performs every read and write on that executor (a strand), which
// is what keeps the two directions from touching the TLS state at once.
struct TlsConnection {
  explicit TlsConnection(asio::ssl::context ctx, asio::ip::tcp::socket socket)
      : context(std::move(ctx)), stream(std::move(socket), context) {}
  asio::ssl::context context;
  asio::ssl::stream<asio::ip::tcp::socket> stream;
};

// Runs the TLS handshake over a connected socket (consumed; closed on every
// failure), presenting the client certificate of `params` and accepting only
// the server certificate whose SHA-256 equals its server fingerprint.
rt::Task<Result<std::unique_ptr<TlsConnection>, rpc::RpcError>> connect_tls(asio::ip::tcp::socket socket,
                                                                            const bootstrap::TlsState& params,
                                                                            std::chrono::milliseconds handshake_timeout);

}  // namespace vorn_ipc::tls
