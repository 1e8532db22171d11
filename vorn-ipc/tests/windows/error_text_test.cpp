// Windows' own texts for system errors in the "(os error N)" messages, from
// real Winsock failures under Wine.
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "vorn_ipc/io_error.hpp"
#include "vorn_ipc/rpc_error.hpp"

namespace {

using asio::ip::tcp;

std::string network_text(const std::error_code& ec) {
  return vorn_ipc::rpc::RpcError::network(vorn_ipc::IoError::from(ec)).to_string();
}

TEST(WindowsErrorText, RefusedAndTimedOutConnectionsCarryTheSystemsDescription) {
  asio::io_context io;
  // A port that was just free, so nothing listens there.
  tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::endpoint closed = probe.local_endpoint();
  probe.close();
  tcp::socket socket(io);
  std::error_code refused;
  socket.connect(closed, refused);
  ASSERT_EQ(refused.value(), WSAECONNREFUSED) << refused.message();

  // A connect attempt that runs out of time ends with this code.
  std::error_code timed_out = asio::error::timed_out;
  ASSERT_EQ(timed_out.value(), WSAETIMEDOUT);

  struct Case {
    std::error_code ec;
    const char* expected;
  } cases[] = {
      {refused, "Network error: Connection refused. (os error 10061)"},
      // Wine's message table has no text for this code (Windows' has), so
      // this is the text of a code the system cannot describe.
      {timed_out, "Network error: Unknown error (os error 10060)"},
  };
  for (const auto& c : cases) EXPECT_EQ(network_text(c.ec), c.expected);
}

}  // namespace
