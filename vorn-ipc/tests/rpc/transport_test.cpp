// Opening the transport: the socket it makes, the addresses it takes and
// how its failures read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "rpc_test_support.hpp"
#include "transport.hpp"

using namespace std::chrono_literals;
using namespace vorn_ipc;
using namespace vorn_ipc::testing;
using rpc::IpcTransportStream;
using Kind = rpc::RpcError::Kind;

namespace {

using Opened = Result<IpcTransportStream, rpc::RpcError>;

// Runs IpcTransportStream::connect to completion on the runtime. The default Timing applies, and
// with no TLS state the connection is plain TCP.
Opened open(rt::Runtime& runtime, std::string address, Timing timing = {},
            std::optional<bootstrap::TlsState> tls = std::nullopt) {
  return run(runtime, IpcTransportStream::connect(std::move(address), std::move(tls), timing, runtime.executor()));
}

TEST(Transport, PlainSocketIsNonBlockingCloseOnExecAndKeepsNagle) {
  rt::Runtime runtime(2);
  PeerServer server;
  auto opened = open(runtime, server.address());
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  auto peer = server.accept();
  auto& stream = opened.value();
  EXPECT_FALSE(stream.is_tls());
  // The raw descriptor is checked: close-on-exec is set, non-blocking mode is set, and TCP_NODELAY
  // reads back 0, meaning Nagle's algorithm stays on. nodelay starts at -1, so a getsockopt that
  // wrote nothing would fail the check.
  int fd = stream.socket().native_handle();
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  int nodelay = -1;
  socklen_t len = sizeof nodelay;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_EQ(nodelay, 0);
}

TEST(Transport, ResolvesNamesAndRefusesMalformedAddresses) {
  rt::Runtime runtime(2);
  PeerServer server;
  // "localhost" may give ::1 first, where nobody listens: the next address
  // is tried.
  auto named = open(runtime, "localhost:" + std::to_string(server.port()));
  ASSERT_TRUE(named.ok()) << named.error().to_string();
  server.accept();

  // Each case pairs an address with the exact error text expected for it.
  struct Case {
    std::string address;
    std::string text;
  };
  // There are three failing cases. An address with no ":port" fails as an invalid socket address.
  // 65536 is one above the largest 16-bit port. A service name such as "http" is refused because
  // only a numeric port is accepted.
  for (const auto& c : std::vector<Case>{{"127.0.0.1", "Network error: invalid socket address"},
                                         {"127.0.0.1:65536", "Network error: invalid port value"},
                                         {"localhost:http", "Network error: invalid port value"}}) {
    auto opened = open(runtime, c.address);
    ASSERT_FALSE(opened.ok()) << c.address;
    EXPECT_EQ(opened.error().to_string(), c.text);
  }
}

TEST(Transport, RefusedConnectIsANetworkErrorWithTheSystemCode) {
  rt::Runtime runtime(2);
  auto emitter = std::make_shared<CapturingEmitter>();
  rpc::RPCClient client(emitter);
  // A connect refused by the system keeps its OS code, ECONNREFUSED (111) on Linux. The client
  // stays disconnected and emits nothing, not even CONNECTED.
  auto connected = run(runtime, client.connect("127.0.0.1:" + std::to_string(closed_port()), std::nullopt, runtime.executor()));
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().kind(), Kind::Network);
  EXPECT_EQ(connected.error().to_string(), "Network error: Connection refused (os error 111)");
  EXPECT_FALSE(client.is_connected());
  EXPECT_TRUE(emitter->events().empty());
}

// A listener whose accept queue is full drops further connection requests,
// so the connect would wait on its own for a minute or more.
TEST(Transport, TcpConnectIsBounded) {
  rt::Runtime runtime(2);
  // This server is never accepted from. The three non-blocking connects below are meant to fill
  // its accept queue, and their results are ignored.
  PeerServer server(0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server.port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  Timing timing;
  // With a 200 ms bound, the failure reads as ETIMEDOUT (110). The elapsed time must be at least
  // the bound and well under the kernel's own retry time.
  timing.tcp_connect_timeout = 200ms;
  auto began = std::chrono::steady_clock::now();
  auto opened = open(runtime, server.address(), timing);
  auto took = std::chrono::steady_clock::now() - began;
  // The filler sockets are closed before any ASSERT, so a failing check does not leak them.
  for (int fd : fillers) ::close(fd);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().to_string(), "Network error: Connection timed out (os error 110)");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);
}

TEST(Transport, TlsWithoutParametersFailsAfterTheTcpConnectAndCloses) {
  rt::Runtime runtime(2);
  PeerServer server;
  // An empty TlsState lets the TCP connect succeed and then fails the TLS setup for lack of a
  // fingerprint. The peer reading end of stream shows that the socket was closed.
  auto opened = open(runtime, server.address(), {}, bootstrap::TlsState{});
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().to_string(), "TLS config error: No server fingerprint");
  EXPECT_TRUE(server.accept().sees_end_of_stream());
}

// The frame header is the length in four little-endian bytes. For example, 0x01020304 is written
// as 04 03 02 01. 0xffffffff is the largest length allowed, and 2^32 does not fit, so it gives
// nullopt.
TEST(Transport, FrameHeaderIsLittleEndianAndRefusesFourGibibytes) {
  using std::string_literals::operator""s;
  EXPECT_EQ(rpc::frame_header(0), "\0\0\0\0"s);
  EXPECT_EQ(rpc::frame_header(16), "\x10\0\0\0"s);
  EXPECT_EQ(rpc::frame_header(0x01020304), "\x04\x03\x02\x01"s);
  EXPECT_EQ(rpc::frame_header(0xffffffffu), "\xff\xff\xff\xff"s);
  EXPECT_EQ(rpc::frame_header(std::size_t(1) << 32), std::nullopt);
}

// A frame written ahead holds the length and then exactly the text the
// message's writer gives, and fails as that writer does.
TEST(Transport, AFrameWrittenAheadIsTheLengthAndTheMessagesOwnText) {
  // The cases cover non-ASCII text and a control character, -0.0 and 1e300, an empty id and action
  // with null data, and a payload of 70,000 characters, which is more than 65,535. Each frame must
  // be the header for the serializer's text length followed by that text, with the id passed
  // through.
  const rpc::RpcMessage messages[] = {
      {"id-1", "act", "request", json::parse(R"({"b":[1,2.5,-0.0,1e300],"a":"é\u0001"})").value()},
      {"", "", "response", json::Value(nullptr)},
      {"x", "long", "request", json::Value(std::string(70000, 'q'))},
  };
  for (const auto& message : messages) {
    auto framed = rpc::frame_message(message);
    ASSERT_TRUE(framed.ok());
    auto text = rpc::serialize_rpc_message(message).value();
    EXPECT_EQ(framed.value().id, message.id);
    EXPECT_EQ(framed.value().bytes, *rpc::frame_header(text.size()) + text);
  }
  // A lone 0xff byte is never valid UTF-8, so serialization fails, and frame_message reports it as
  // a Serialization error.
  auto broken = rpc::frame_message({"id", "act", "request", json::Value(std::string("\xff"))});
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), rpc::RpcError::Kind::Serialization);
}

}  // namespace
