#include "tls.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <optional>
#include <vector>

#include "crypto_util.hpp"
#include "tls_internal.hpp"
#include "vorn_ipc/unicode.hpp"

namespace vorn_ipc::tls {

namespace detail {

bool fingerprint_matches(std::string_view expected, std::string_view computed) {
  if (expected.size() != computed.size()) return false;
  return CRYPTO_memcmp(expected.data(), computed.data(), expected.size()) == 0;
}

rpc::RpcError handshake_failure(std::string text, const std::string& pinned) {
  if (text.find("fingerprint mismatch") != std::string::npos)
    return rpc::RpcError::tls_fingerprint_mismatch(pinned, std::move(text));
  return rpc::RpcError::tls_handshake(std::move(text));
}

}  // namespace detail

namespace {

using asio::ip::tcp;
using Stream = asio::ssl::stream<tcp::socket>;

constexpr const char* CIPHER_SUITES = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* GROUPS = "X25519:P-256:P-384";
// The only scheme offered for the server's CertificateVerify, so the server
// must hold a P-256 key.
constexpr const char* SIGNATURE_SCHEMES = "ecdsa_secp256r1_sha256";
constexpr const char* SERVER_NAME = "localhost";

// Accepts exactly the server certificate whose SHA-256 is the pinned
// fingerprint. Owned by the SSL_CTX it is installed in (freed with it).
struct FingerprintVerifier {
  std::string expected_fingerprint;
  // The end-entity certificate as the server sent it, taken from the
  // Certificate message before the library parses it.
  std::optional<std::vector<std::uint8_t>> leaf_der;
  // Why the certificate was rejected; empty while nothing was rejected.
  std::string rejection;
};

void free_verifier(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<FingerprintVerifier*>(ptr);
}

int verifier_slot() {
  static const int slot = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr, nullptr, free_verifier);
  return slot;
}

std::size_t read_u24(const std::uint8_t* p) { return (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2]; }

// The first certificate of a TLS 1.3 Certificate message: type, 24-bit
// length, request context, 24-bit list length, then entries of a 24-bit
// length and the DER bytes.
std::optional<std::vector<std::uint8_t>> first_certificate(const std::uint8_t* msg, std::size_t len) {
  std::size_t at = 4;
  if (len < at + 1) return std::nullopt;
  at += 1 + msg[at];
  if (len < at + 3) return std::nullopt;
  at += 3;
  if (len < at + 3) return std::nullopt;
  std::size_t cert_len = read_u24(msg + at);
  at += 3;
  if (cert_len == 0 || len < at + cert_len) return std::nullopt;
  return std::vector<std::uint8_t>(msg + at, msg + at + cert_len);
}

void observe_message(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
  const auto* msg = static_cast<const std::uint8_t*>(buf);
  if (write_p != 0 || content_type != SSL3_RT_HANDSHAKE || len < 4 || msg[0] != SSL3_MT_CERTIFICATE) return;
  static_cast<FingerprintVerifier*>(arg)->leaf_der = first_certificate(msg, len);
}

// Replaces chain validation: no authority, name, date or usage is examined.
// A rejection maps to the fatal alert handshake_failure.
int verify_server_cert(X509_STORE_CTX* store, void* arg) {
  auto* verifier = static_cast<FingerprintVerifier*>(arg);
  if (!verifier->leaf_der) {
    verifier->rejection = "Server certificate missing";
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  const std::string computed = crypto::to_hex(crypto::sha256(*verifier->leaf_der));
  if (detail::fingerprint_matches(verifier->expected_fingerprint, computed)) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  verifier->rejection =
      "Server fingerprint mismatch: expected " + verifier->expected_fingerprint + ", got " + computed;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

Result<void, rpc::RpcError> config_error(const char* what) {
  return err(rpc::RpcError::tls_config(crypto::take_openssl_error(what)));
}

// One configuration for one connection attempt: nothing in it outlives the
// connection, so no session can be resumed later.
Result<void, rpc::RpcError> configure(SSL_CTX* ctx, const std::string& expected_fingerprint,
                                      const cert::ClientCertificate& client_cert, FingerprintVerifier*& verifier) {
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return config_error("restricting to TLS 1.3");
  if (SSL_CTX_set_ciphersuites(ctx, CIPHER_SUITES) != 1) return config_error("setting the cipher suites");
  if (SSL_CTX_set1_groups_list(ctx, GROUPS) != 1) return config_error("setting the key-exchange groups");
  if (SSL_CTX_set1_sigalgs_list(ctx, SIGNATURE_SCHEMES) != 1) return config_error("setting the signature schemes");
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);

  const auto& der = client_cert.cert_der;
  if (SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(der.size()), der.data()) != 1)
    return config_error("loading the client certificate");
  const unsigned char* key_bytes = client_cert.key_der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &key_bytes, static_cast<long>(client_cert.key_der.size())));
  if (!info) return config_error("parsing the client key");
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKCS82PKEY(info.get()));
  if (!key) return config_error("loading the client key");
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return config_error("installing the client key");
  if (SSL_CTX_check_private_key(ctx) != 1) return config_error("matching the client key to its certificate");

  auto owned = std::make_unique<FingerprintVerifier>();
  owned->expected_fingerprint = unicode::to_lower_unicode(expected_fingerprint);
  if (SSL_CTX_set_ex_data(ctx, verifier_slot(), owned.get()) != 1) return config_error("installing the verifier");
  verifier = owned.release();
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_server_cert, verifier);
  SSL_CTX_set_msg_callback(ctx, observe_message);
  SSL_CTX_set_msg_callback_arg(ctx, verifier);
  return {};
}

void close_socket(tcp::socket& socket) {
  std::error_code ignored;
  socket.close(ignored);
}

}  // namespace

rt::Task<Result<std::unique_ptr<TlsConnection>, rpc::RpcError>> connect_tls(asio::ip::tcp::socket socket,
                                                                            const bootstrap::TlsState& params,
                                                                            std::chrono::milliseconds handshake_timeout) {
  using R = Result<std::unique_ptr<TlsConnection>, rpc::RpcError>;
  if (!params.server_fingerprint) {
    close_socket(socket);
    co_return R(err(rpc::RpcError::tls_config("No server fingerprint")));
  }
  if (!params.client_cert) {
    close_socket(socket);
    co_return R(err(rpc::RpcError::tls_config("No client certificate")));
  }
  const std::string pinned = *params.server_fingerprint;

  asio::ssl::context context(asio::ssl::context::tls_client);
  FingerprintVerifier* verifier = nullptr;
  if (auto configured = configure(context.native_handle(), pinned, *params.client_cert, verifier); !configured) {
    close_socket(socket);
    co_return R(err(std::move(configured).error()));
  }

  auto connection = std::make_unique<TlsConnection>(std::move(context), std::move(socket));
  // Asio has the record buffers freed whenever they run empty, which costs
  // a 16 KiB allocation on every read and write; one connection keeps its
  // own for its life.
  SSL_clear_mode(connection->stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);
  if (SSL_set_tlsext_host_name(connection->stream.native_handle(), SERVER_NAME) != 1) {
    close_socket(connection->stream.next_layer());
    co_return R(err(rpc::RpcError::tls_config(crypto::take_openssl_error("setting the server name"))));
  }

  auto attempt = rt::with_io_deadline(handshake_timeout, [&](auto token) {
    return connection->stream.async_handshake(asio::ssl::stream_base::client, std::move(token));
  });
  auto outcome = co_await std::move(attempt);
  if (outcome == asio::error::timed_out) {
    close_socket(connection->stream.next_layer());
    co_return R(err(rpc::RpcError::tls_handshake("TLS handshake timed out after " +
                                                 std::to_string(handshake_timeout.count()) + " ms")));
  }
  if (outcome) {
    std::string text = outcome.message();
    if (!verifier->rejection.empty()) text += ": " + verifier->rejection;
    close_socket(connection->stream.next_layer());
    co_return R(err(detail::handshake_failure(std::move(text), pinned)));
  }
  co_return R(std::move(connection));
}

}  // namespace vorn_ipc::tls
