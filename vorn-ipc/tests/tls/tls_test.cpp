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

// The entries that `openssl s_server -trace` lists under a ClientHello
// section, up to the next line of the same or a lesser indent.
std::vector<std::string> trace_section(const std::vector<std::string>& lines, const std::string& header) {
  auto indent = [](const std::string& l) { return l.find_first_not_of(' '); };
  std::vector<std::string> items;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(header) == std::string::npos) continue;
    for (std::size_t j = i + 1; j < lines.size() && indent(lines[j]) > indent(lines[i]); ++j)
      items.push_back(lines[j].substr(indent(lines[j])));
    break;
  }
  return items;
}

TEST_F(TlsAgainstPeers, ClientHelloOffersExactlyTheProfileAndDropSendsNoCloseNotify) {
  auto server = start_s_server("ec", {"-trace"});
  auto connected = connect(server.port, fingerprint_of_pem(cert_file("ec")));
  ASSERT_TRUE(connected.ok()) << connected.error().text();
  ASSERT_TRUE(server.process->wait_for("ClientHello"));
  ASSERT_TRUE(server.process->wait_for("ServerHello")) << server.process->transcript();
  const auto& lines = server.process->lines();

  using Items = std::vector<std::string>;
  EXPECT_EQ(trace_section(lines, "cipher_suites"),
            (Items{"{0x13, 0x02} TLS_AES_256_GCM_SHA384", "{0x13, 0x01} TLS_AES_128_GCM_SHA256",
                   "{0x13, 0x03} TLS_CHACHA20_POLY1305_SHA256", "{0x00, 0xFF} TLS_EMPTY_RENEGOTIATION_INFO_SCSV"}));
  EXPECT_EQ(trace_section(lines, "supported_groups"),
            (Items{"ecdh_x25519 (29)", "secp256r1 (P-256) (23)", "secp384r1 (P-384) (24)"}));
  EXPECT_EQ(trace_section(lines, "extension_type=signature_algorithms"), (Items{"ecdsa_secp256r1_sha256 (0x0403)"}));
  EXPECT_EQ(trace_section(lines, "extension_type=supported_versions"), (Items{"TLS 1.3 (772)"}));
  auto sni = trace_section(lines, "extension_type=server_name");
  ASSERT_EQ(sni.size(), 1u);
  EXPECT_NE(sni[0].find(".localhost"), std::string::npos) << sni[0];
  EXPECT_EQ(server.process->transcript().find("application_layer_protocol_negotiation"), std::string::npos);


  // Dropped without close_notify: the server reads a bare end of stream.
  ASSERT_TRUE(server.process->wait_for("CIPHER is"));
  const std::size_t established = lines.size();
  connected.value().reset();
  ASSERT_TRUE(server.process->wait_for("CONNECTION CLOSED")) << server.process->transcript();
  const std::vector<std::string> after(lines.begin() + static_cast<std::ptrdiff_t>(established), lines.end());
  EXPECT_EQ(std::count(after.begin(), after.end(), "Received Record"), 0) << server.process->transcript();
  EXPECT_EQ(std::count(after.begin(), after.end(), "ERROR"), 1) << server.process->transcript();
}

TEST_F(TlsAgainstPeers, WrongPinIsAMismatchAndTheServerGetsHandshakeFailure) {
  auto server = start_s_server("ec", {"-trace"});
  const std::string actual = fingerprint_of_pem(cert_file("ec"));
  const std::string pinned = upper(fingerprint_of_pem(cert_file("rsa")));

  auto connected = connect(server.port, pinned);
  ASSERT_FALSE(connected.ok());
  const auto& error = connected.error();
  ASSERT_EQ(error.kind(), Kind::TlsFingerprintMismatch) << error.text();
  EXPECT_EQ(error.text(), pinned);  // as held, not lower-cased
  const std::string verdict = "Server fingerprint mismatch: expected " + fingerprint_of_pem(cert_file("rsa")) +
                              ", got " + actual;
  EXPECT_NE(error.got().find(verdict), std::string::npos) << error.got();

  auto alert = server.process->wait_for("description=");
  ASSERT_TRUE(alert) << server.process->transcript();
  EXPECT_NE(alert->find("Level=fatal(2), description=handshake failure(40)"), std::string::npos) << *alert;
}

TEST_F(TlsAgainstPeers, PinIsLowerCasedButOtherwiseTakenLiterally) {
  auto server = start_node();
  const std::string digest = fingerprint_of_pem(cert_file("ec"));
  std::string with_colons;
  for (std::size_t i = 0; i < digest.size(); i += 2) with_colons += (i ? ":" : "") + digest.substr(i, 2);
  struct Case {
    std::string pin;
    bool connects;
  } cases[] = {
      {upper(digest), true},
      {with_colons, false},
      {upper(with_colons), false},
      {digest + "\n", false},
      {" " + digest, false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("pin \"" + c.pin + "\"");
    auto connected = connect(server.port, c.pin);
    if (c.connects) {
      EXPECT_TRUE(connected.ok()) << connected.error().got();
      continue;
    }
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().kind(), Kind::TlsFingerprintMismatch) << connected.error().text();
    EXPECT_EQ(connected.error().text(), c.pin);
  }
}

TEST_F(TlsAgainstPeers, ServersOutsideTheProfileFailTheHandshake) {
  struct Case {
    const char* what;
    std::string cert;
    std::vector<std::string> args;
  } cases[] = {
      {"TLS 1.2 only", "ec", {"-tls1_2"}},
      {"RSA certificate", "rsa", {"-tls1_3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = start_s_server(c.cert, c.args);
    // The right pin: only the protocol profile can fail here.
    auto connected = connect(server.port, fingerprint_of_pem(cert_file(c.cert)));
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().kind(), Kind::TlsHandshake) << connected.error().text();
    EXPECT_FALSE(connected.error().text().empty());
  }
}

// A TCP peer that takes the connection and answers nothing, reporting what
// it received before the client closed the connection.
enum class RawPeer { Silent, HangsUpOnFirstBytes };
struct RawPeerSaw {
  std::size_t bytes = 0;
  bool client_closed = false;
};

rt::Task<RawPeerSaw> raw_peer(asio::ip::tcp::acceptor* acceptor, RawPeer behaviour) {
  auto accepting = acceptor->async_accept(asio::use_awaitable);
  asio::ip::tcp::socket socket = co_await std::move(accepting);
  RawPeerSaw saw;
  std::array<char, 4096> buf;
  for (;;) {
    std::error_code ec;
    auto reading = socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    saw.bytes += co_await std::move(reading);
    if (ec) {
      saw.client_closed = ec == asio::error::eof;
      co_return saw;
    }
    if (behaviour == RawPeer::HangsUpOnFirstBytes) co_return saw;
  }
}

TEST(TlsConnectFailures, AbandonedConnectionsAreClosedWithTheRightError) {
  auto client = cert::ClientCertificate::generate("limits");
  ASSERT_TRUE(client.ok());
  bootstrap::TlsState complete{std::string(64, 'a'), client.value()};
  struct Case {
    const char* what;
    RawPeer peer;
    bootstrap::TlsState params;
    Kind kind;
    std::string text;  // contained in the error text
    bool peer_sees_hello;
  } cases[] = {
      {"no fingerprint", RawPeer::Silent, {}, Kind::TlsConfig, "No server fingerprint", false},
      {"no certificate", RawPeer::Silent, {std::string(64, 'a'), std::nullopt}, Kind::TlsConfig,
       "No client certificate", false},
      {"silent server", RawPeer::Silent, complete, Kind::TlsHandshake, "TLS handshake timed out after 300 ms", true},
      {"server hangs up", RawPeer::HangsUpOnFirstBytes, complete, Kind::TlsHandshake, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rt::Runtime runtime(2);
    asio::ip::tcp::acceptor acceptor(runtime.executor(), {asio::ip::make_address_v4("127.0.0.1"), 0});
    auto peer = asio::co_spawn(asio::make_strand(runtime.executor()),
                               rt::with_timeout(raw_peer(&acceptor, c.peer), 5s), asio::use_future);
    const auto limit = 300ms;  // as in the silent server's text
    const auto started = std::chrono::steady_clock::now();
    auto connected = run(runtime, dial(acceptor.local_endpoint().port(), c.params, limit));
    const auto took = std::chrono::steady_clock::now() - started;

    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().kind(), c.kind);
    EXPECT_NE(connected.error().text().find(c.text), std::string::npos) << connected.error().text();
    EXPECT_LT(took, 3s);
    if (c.kind == Kind::TlsHandshake && c.peer == RawPeer::Silent) {
      EXPECT_GE(took, limit);
    }

    auto saw = peer.get();
    ASSERT_TRUE(saw) << "the client left the connection open";
    EXPECT_EQ(saw->bytes > 0, c.peer_sees_hello);
    if (c.peer == RawPeer::Silent) {
      EXPECT_TRUE(saw->client_closed);
    }
  }
}

TEST(TlsHandshakeErrors, OnlyTheExactWordsMakeAMismatch) {
  struct Case {
    std::string text;
    Kind kind;
  } cases[] = {
      {"certificate verify failed: Server fingerprint mismatch: expected ab, got cd", Kind::TlsFingerprintMismatch},
      {"fingerprint mismatch", Kind::TlsFingerprintMismatch},
      {"Server Fingerprint Mismatch", Kind::TlsHandshake},
      {"FINGERPRINT MISMATCH", Kind::TlsHandshake},
      {"stream truncated", Kind::TlsHandshake},
  };
  for (const auto& c : cases) {
    auto e = tls::detail::handshake_failure(c.text, "PINNED");
    EXPECT_EQ(e.kind(), c.kind) << c.text;
    if (c.kind == Kind::TlsFingerprintMismatch) {
      EXPECT_EQ(e.text(), "PINNED");
      EXPECT_EQ(e.got(), c.text);
    } else {
      EXPECT_EQ(e.text(), c.text);
    }
  }
}

}  // namespace
