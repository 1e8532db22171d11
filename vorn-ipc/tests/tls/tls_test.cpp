// The pinned TLS client against independent servers: Node's tls module and
// `openssl s_server`, each started on 127.0.0.1 with a port the OS picks.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "crypto_util.hpp"
#include "peer_process.hpp"
#include "tls.hpp"
#include "tls_internal.hpp"

using namespace std::chrono_literals;
using namespace vorn_ipc;
using vorn_ipc::testing::PeerProcess;
namespace fs = std::filesystem;

namespace {

using ConnectResult = Result<std::unique_ptr<tls::TlsConnection>, rpc::RpcError>;
using Kind = rpc::RpcError::Kind;

// Reports every session and every failed handshake on stdout, and answers
// each chunk of data with its upper-case form.
constexpr const char* NODE_SERVER = R"JS(
'use strict';
const tls = require('tls');
const fs = require('fs');
const crypto = require('crypto');
const [certFile, keyFile, maxVersion] = process.argv.slice(2);
const server = tls.createServer({
  cert: fs.readFileSync(certFile),
  key: fs.readFileSync(keyFile),
  requestCert: true,
  rejectUnauthorized: false,
  maxVersion,
}, (socket) => {
  const peer = socket.getPeerCertificate();
  console.log('session ' + JSON.stringify({
    protocol: socket.getProtocol(),
    cipher: socket.getCipher().standardName,
    servername: socket.servername,
    alpn: socket.alpnProtocol,
    clientCertSha256: peer && peer.raw ? crypto.createHash('sha256').update(peer.raw).digest('hex') : null,
    clientCommonName: peer && peer.subject ? peer.subject.CN : null,
  }));
  socket.on('data', (data) => socket.write(data.toString('latin1').toUpperCase(), 'latin1'));
  socket.on('error', () => {});
});
server.on('tlsClientError', (e) => console.log('client-error ' + e.message));
server.listen(0, '127.0.0.1', () => console.log('ready ' + server.address().port));
)JS";

struct Server {
  std::unique_ptr<PeerProcess> process;
  std::uint16_t port = 0;
};

std::string fingerprint_of_pem(const fs::path& pem) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(pem.c_str(), "r"), fclose);
  if (!file) return {};
  std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return {};
  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  std::string hex = crypto::to_hex(crypto::sha256({der, static_cast<std::size_t>(len)}));
  OPENSSL_free(der);
  return hex;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

rt::Task<ConnectResult> dial(std::uint16_t port, bootstrap::TlsState params, std::chrono::milliseconds limit) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  auto connecting = socket.async_connect(endpoint, asio::use_awaitable);
  co_await std::move(connecting);
  auto handshake = tls::connect_tls(std::move(socket), params, limit);
  co_return co_await std::move(handshake);
}

rt::Task<std::string> round_trip(tls::TlsConnection* connection, std::string text) {
  auto writing = asio::async_write(connection->stream, asio::buffer(text), asio::use_awaitable);
  co_await std::move(writing);
  std::string answer(text.size(), '\0');
  auto reading = asio::async_read(connection->stream, asio::buffer(answer), asio::use_awaitable);
  co_await std::move(reading);
  co_return answer;
}

template <class T>
rt::Task<std::optional<T>> optional_of(rt::Task<T> task) {
  co_return co_await std::move(task);
}

// block_on for results without a default value.
template <class T>
T run(rt::Runtime& runtime, rt::Task<T> task) {
  return *runtime.block_on(optional_of(std::move(task)));
}

class TlsAgainstPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vorn-tls-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = new fs::path(tmpl);
    make_cert("ec", {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
    make_cert("rsa", {"-newkey", "rsa:2048"});
    std::ofstream(*dir_ / "server.js") << NODE_SERVER;
    auto client = cert::ClientCertificate::generate("tls-test");
    ASSERT_TRUE(client.ok());
    client_cert_ = new cert::ClientCertificate(std::move(client).value());
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    delete client_cert_;
  }

  static void make_cert(const std::string& name, std::vector<std::string> key_args) {
    std::vector<std::string> argv = {"openssl", "req", "-x509", "-nodes", "-subj", "/CN=vorn-test-server", "-days", "2",
                                     "-keyout", (*dir_ / (name + "-key.pem")).string(),
                                     "-out", (*dir_ / (name + "-cert.pem")).string()};
    argv.insert(argv.end(), key_args.begin(), key_args.end());
    PeerProcess openssl(argv);
    ASSERT_EQ(openssl.wait_exit(), 0) << openssl.transcript();
  }

  static fs::path cert_file(const std::string& name) { return *dir_ / (name + "-cert.pem"); }
  static fs::path key_file(const std::string& name) { return *dir_ / (name + "-key.pem"); }

  static Server start_node(const std::string& cert = "ec", const std::string& max_version = "TLSv1.3") {
    Server s;
    s.process = std::make_unique<PeerProcess>(std::vector<std::string>{
        "node", (*dir_ / "server.js").string(), cert_file(cert).string(), key_file(cert).string(), max_version});
    auto ready = s.process->wait_for("ready ");
    EXPECT_TRUE(ready) << s.process->transcript();
    if (ready) s.port = static_cast<std::uint16_t>(std::stoi(ready->substr(ready->find(' ') + 1)));
    return s;
  }

  // Line-buffered, so what it prints about a handshake arrives as it
  // happens.
  static Server start_s_server(const std::string& cert, std::vector<std::string> extra) {
    std::vector<std::string> argv = {"stdbuf", "-oL", "-eL", "openssl", "s_server", "-accept", "127.0.0.1:0",
                                     "-cert", cert_file(cert).string(), "-key", key_file(cert).string(),
                                     "-Verify", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Server s;
    s.process = std::make_unique<PeerProcess>(argv);
    auto ready = s.process->wait_for("ACCEPT ");
    EXPECT_TRUE(ready) << s.process->transcript();
    if (ready) s.port = static_cast<std::uint16_t>(std::stoi(ready->substr(ready->rfind(':') + 1)));
    return s;
  }

  static bootstrap::TlsState params(std::optional<std::string> pin) {
    bootstrap::TlsState state;
    state.server_fingerprint = std::move(pin);
    state.client_cert = client_cert_->clone();
    return state;
  }

  ConnectResult connect(std::uint16_t port, std::optional<std::string> pin, std::chrono::milliseconds limit = 10s) {
    return run(runtime_, dial(port, params(std::move(pin)), limit));
  }

  static inline fs::path* dir_ = nullptr;
  static inline cert::ClientCertificate* client_cert_ = nullptr;
  rt::Runtime runtime_{2};
};

TEST_F(TlsAgainstPeers, NodeServerSeesThePinnedProfileAndBytesFlowBothWays) {
  auto server = start_node();
  auto connected = connect(server.port, fingerprint_of_pem(cert_file("ec")));
  ASSERT_TRUE(connected.ok()) << connected.error().text();

  auto line = server.process->wait_for("session ");
  ASSERT_TRUE(line) << server.process->transcript();
  auto session = nlohmann::json::parse(line->substr(line->find(' ') + 1));
  EXPECT_EQ(session["protocol"], "TLSv1.3");
  EXPECT_EQ(session["cipher"], "TLS_AES_256_GCM_SHA384");
  EXPECT_EQ(session["servername"], "localhost");
  EXPECT_EQ(session["alpn"], false);
  EXPECT_EQ(session["clientCertSha256"], client_cert_->fingerprint);
  EXPECT_EQ(session["clientCommonName"], "corvantine-vorn-client-tls-test");

  auto answer = runtime_.block_on(round_trip(connected.value().get(), "ping \x01 over tls"));
  EXPECT_EQ(answer, "PING \x01 OVER TLS");
}

}  // namespace
