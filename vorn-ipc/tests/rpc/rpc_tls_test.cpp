// Framed messages over the pinned TLS connection, against a server built on
// Node's tls module: both directions at once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "peer_process.hpp"
#include "rpc_test_support.hpp"

using namespace std::chrono_literals;
using namespace vorn_ipc;
using namespace vorn_ipc::testing;
namespace fs = std::filesystem;

namespace {

// Answers every request with {"status":"success","data": its data}; a
// "flood" request first makes it send `count` requests of its own with
// `size` bytes of padding. Responses from the client are reported on stdout.
constexpr const char* NODE_SERVER = R"JS(
'use strict';
const tls = require('tls');
const fs = require('fs');
const crypto = require('crypto');
const [certFile, keyFile] = process.argv.slice(2);
const frame = (message) => {
  const body = Buffer.from(JSON.stringify(message), 'utf8');
  const header = Buffer.alloc(4);
  header.writeUInt32LE(body.length, 0);
  return Buffer.concat([header, body]);
};
const server = tls.createServer({
  cert: new crypto.X509Certificate(fs.readFileSync(certFile)).toString(),
  key: crypto.createPrivateKey({key: fs.readFileSync(keyFile), format: 'der', type: 'pkcs8'})
      .export({format: 'pem', type: 'pkcs8'}),
  requestCert: true,
  rejectUnauthorized: false,
  minVersion: 'TLSv1.3',
}, (socket) => {
  let pending = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    while (pending.length >= 4) {
      const len = pending.readUInt32LE(0);
      if (pending.length < 4 + len) break;
      const message = JSON.parse(pending.subarray(4, 4 + len).toString('utf8'));
      pending = pending.subarray(4 + len);
      if (message.type !== 'request') {
        console.log('response ' + JSON.stringify(message));
        continue;
      }
      if (message.action === 'flood') {
        for (let i = 0; i < message.data.count; i++) {
          socket.write(frame({id: 'server-' + i, action: 'tick', type: 'request',
                              data: {seq: i, pad: 'p'.repeat(message.data.size)}}));
        }
      }
      socket.write(frame({id: message.id, action: message.action, type: 'response',
                          data: {status: 'success', data: message.data}}));
    }
  });
  socket.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => console.log('ready ' + server.address().port));
)JS";

// Fixture for one test: a fresh directory under /tmp holding the Node script and the server's
// certificate and key in DER, a running Node server, the port it chose, and tls_, which pins the
// server by fingerprint and carries the client's own certificate.
class RpcOverTls : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-rpc-tls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Two separate identities are generated. The server's certificate and key reach Node only
    // through files, while the client keeps just the server's fingerprint. The server asks for the
    // client's certificate but does not reject one it cannot verify.
    auto server_cert = cert::ClientCertificate::generate("stand-in-server");
    auto client_cert = cert::ClientCertificate::generate("rpc-test");
    ASSERT_TRUE(server_cert.ok() && client_cert.ok());
    write(dir_ / "server.js", NODE_SERVER);
    write(dir_ / "cert.der", {server_cert.value().cert_der.begin(), server_cert.value().cert_der.end()});
    write(dir_ / "key.der", {server_cert.value().key_der.begin(), server_cert.value().key_der.end()});
    tls_.server_fingerprint = server_cert.value().fingerprint;
    tls_.client_cert = std::move(client_cert).value();

    // The server runs as `node server.js cert.der key.der`, matching the script's
    // process.argv.slice(2). The script reads the key as PKCS#8 DER.
    server_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        "node", (dir_ / "server.js").string(), (dir_ / "cert.der").string(), (dir_ / "key.der").string()});
    // listen(0) binds a free port, and the script then prints "ready <port>". With "ready 40123",
    // for example, the text after the first space gives 40123.
    auto ready = server_->wait_for("ready ");
    ASSERT_TRUE(ready) << server_->transcript();
    port_ = std::stoi(ready->substr(ready->find(' ') + 1));
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }
  // The file is opened in binary mode so that DER bytes are written exactly as given.
  static void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

  fs::path dir_;
  bootstrap::TlsState tls_;
  std::unique_ptr<PeerProcess> server_;
  int port_ = 0;
  // The client's connection and requests run on this runtime's four worker threads.
  rt::Runtime runtime_{4};
};

TEST_F(RpcOverTls, FramesFlowBothWaysAtOnce) {
  // TICKS has to equal the "count" sent in the flood request below, because the events are checked
  // against it.
  constexpr int TICKS = 40;
  constexpr int UPLOADS = 8;
  auto emitter = std::make_shared<CapturingEmitter>();
  rpc::RPCClient client(emitter);
  auto connected = run(runtime_, client.connect("127.0.0.1:" + std::to_string(port_), tls_, runtime_.executor()));
  ASSERT_TRUE(connected.ok()) << connected.error().to_string();

  // The server's requests stream in while the uploads are being written.
  auto flood = start(runtime_, client.send_request("flood", json::parse(R"({"count":40,"size":100000})").value()));
  // Each upload is 300,000 copies of one letter, 'a' for i = 0 through 'h' for i = 7. All of them
  // are started before any is awaited, so about 2.4 MB goes up while the flood's 40 × 100,000-byte
  // requests come down.
  std::vector<std::future<std::optional<Result<rpc::RpcMessage, rpc::RpcError>>>> uploads;
  for (int i = 0; i < UPLOADS; ++i)
    uploads.push_back(start(runtime_, client.send_request("upload", std::string(300'000, char('a' + i)))));

  // The server echoes data back inside data.data. Each reply must therefore equal its own upload's
  // letter, which shows that responses reach the request with their id.
  for (int i = 0; i < UPLOADS; ++i) {
    auto reply = await_result(uploads[i], 20s);
    ASSERT_TRUE(reply.ok()) << reply.error().to_string();
    EXPECT_EQ(reply.value().data["data"], std::string(300'000, char('a' + i)));
  }
  ASSERT_TRUE(await_result(flood, 20s).ok());

  // One CONNECTED event comes first and then one event per server request. The id "server-i" and
  // seq i, checked in order, show that no frame was lost, merged or reordered. The 100,000-byte
  // pad shows that each frame arrived whole.
  auto events = emitter->wait_for(1 + TICKS, 20s);
  ASSERT_EQ(events.size(), 1u + TICKS);
  EXPECT_EQ(events[0], CONNECTED);
  for (int i = 0; i < TICKS; ++i) {
    auto request = json::parse(events[1 + i].data).value();
    EXPECT_EQ(request["id"], "server-" + std::to_string(i));
    EXPECT_EQ(request["data"]["seq"], i);
    EXPECT_EQ(request["data"]["pad"].get<std::string>().size(), 100'000u);
  }

  // The reply answers the server's first tick. The server logs every non-request frame as
  // "response " plus its JSON. substr(9) drops that nine-character prefix, and the expected text
  // shows that the data is sent as given, with no status wrapper.
  auto answered = run(runtime_, client.send_response("server-0", "tick", json::Value("done")));
  ASSERT_TRUE(answered.ok()) << answered.error().to_string();
  auto line = server_->wait_for("response ");
  ASSERT_TRUE(line) << server_->transcript();
  EXPECT_EQ(line->substr(9), R"({"id":"server-0","action":"tick","type":"response","data":"done"})");
  // The result of the disconnect is not checked.
  run(runtime_, client.disconnect());
}

}  // namespace
