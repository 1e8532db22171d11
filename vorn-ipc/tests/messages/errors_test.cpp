/*
 * Checks the display text of each RpcError kind, the label and retry flag of each BootstrapError
 * kind, and how metrics::labels folds repeated label names. Each test walks a table of inputs and
 * expected outputs in a loop, so a new kind needs only a new row.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "vorn_ipc/bootstrap.hpp"
#include "vorn_ipc/metrics.hpp"
#include "vorn_ipc/rpc_error.hpp"

namespace vorn_ipc {
namespace {

using rpc::RpcError;

TEST(RpcErrorText, EveryKindDisplaysItsText) {
  // An RpcError built from an errno carries the system text and the error number, so EPIPE gives
  // "Broken pipe (os error 32)", while IoError::other keeps only its own text. The serialization
  // row reuses the JSON parser's message for "[1,": EOF at column 3, the last character read.
  const std::pair<RpcError, std::string> cases[] = {
      {RpcError::handshake("unsupported protocol"), "Handshake error: unsupported protocol"},
      {RpcError::message_too_large(), "Message too large"},
      {RpcError::network(IoError::from_errno(EPIPE)), "Network error: Broken pipe (os error 32)"},
      {RpcError::network(IoError::other("early eof")), "Network error: early eof"},
      {RpcError::not_connected(), "Not connected"},
      {RpcError::request_timeout(), "Request timed out after 10s"},
      {RpcError::response_channel_closed(), "Response channel closed"},
      {RpcError::serialization(json::parse("[1,").error()),
       "Serialization error: EOF while parsing a list at line 1 column 3"},
      {RpcError::tls_config("no key"), "TLS config error: no key"},
      {RpcError::tls_fingerprint_mismatch("ab", "cd"), "TLS fingerprint mismatch: expected ab, got cd"},
      {RpcError::tls_handshake("alert"), "TLS handshake error: alert"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
}

TEST(BootstrapErrorKinds, LabelsAndRetries) {
  using Kind = bootstrap::BootstrapError::Kind;
  struct Case {
    Kind kind;
    const char* label;
    bool retryable;
  };
  // Only Connection, Io and Timeout are retryable here. A new kind needs a row with its label and
  // its flag, or the table no longer covers every kind.
  const Case cases[] = {
      {Kind::CertGeneration, "cert_generation", false}, {Kind::CodeSigning, "code_signing", false},
      {Kind::Connection, "connection", true},           {Kind::Io, "io", true},
      {Kind::Protocol, "protocol", false},              {Kind::TaskPanic, "task_panic", false},
      {Kind::Timeout, "timeout", true},                 {Kind::TransportNotFound, "transport_not_found", false},
  };
  for (const auto& c : cases) {
    bootstrap::BootstrapError e(c.kind, "message");
    EXPECT_EQ(e.label(), c.label);
    EXPECT_EQ(e.is_retryable(), c.retryable) << c.label;
  }
  // The io factory fed an errno (a refused connection) must land on the same kind, and so the same
  // label and retry flag, as the plain constructor with Kind::Io.
  auto io = bootstrap::BootstrapError::io(IoError::from_errno(ECONNREFUSED));
  EXPECT_EQ(io.label(), "io");
  EXPECT_TRUE(io.is_retryable());
}

TEST(MetricLabels, LastValueOfANameWins) {
  // A name given twice keeps its last value, so "side" ends up as "server".
  EXPECT_EQ(metrics::labels({{"side", "client"}, {"side", "server"}}), (metrics::Labels{{"side", "server"}}));
  // An empty value still makes a label, and the order the pairs are given in does not change the
  // result.
  EXPECT_EQ(metrics::labels({{"b", "2"}, {"a", ""}}), (metrics::Labels{{"a", ""}, {"b", "2"}}));
  EXPECT_TRUE(metrics::labels({}).empty());
}

}  // namespace
}  // namespace vorn_ipc
