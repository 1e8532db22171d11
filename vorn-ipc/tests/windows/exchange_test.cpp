/*
 * Tests the Windows pipe bootstrap exchange and the Authenticode check against staged pipe servers
 * and signed files. Each Exchange test resets the stage and trusts this process, so the
 * code-signing step succeeds and any failure comes from the exchange itself. attempt sends the
 * client fingerprint over the named pipe and yields the server's fingerprint or a BootstrapError,
 * recording metrics into sink. The cases cover the request bytes, reply length and JSON rules,
 * refused pipe names and connections, the I/O limit, and how verify_authenticode maps signatures
 * to kinds, reasons and status codes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "recording_sink.hpp"
#include "stage.hpp"
#include "vorn_ipc/windows/authenticode.hpp"
#include "vorn_ipc/windows/bootstrap.hpp"

using namespace std::chrono_literals;
using namespace vorn_ipc;
using bootstrap::BootstrapError;
using bootstrap::windows::attempt_bootstrap;
using Kind = BootstrapError::Kind;
using Clock = std::chrono::steady_clock;

namespace {

const std::string CLIENT_FP(64, 'c');
const std::string SERVER_FP = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

cert::ClientCertificate client_cert() {
  cert::ClientCertificate c;
  c.fingerprint = CLIENT_FP;
  return c;
}

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// A body of exactly `n` bytes that holds the server fingerprint.
std::string padded_reply(std::size_t n) {
  // The head is 16 + 64 + 9 = 89 bytes; with the closing quote and brace, n - 91 pad bytes make
  // exactly n. So n must be at least 91; for n = 1024 the pad is 933 bytes.
  std::string head = "{\"fingerprint\":\"" + SERVER_FP + "\",\"pad\":\"";
  return head + std::string(n - head.size() - 2, 'x') + "\"}";
}

class Exchange : public ::testing::Test {
 protected:
  void SetUp() override {
    stage::reset();
    // Without this the staged server, which runs in this process, fails the signature check, as
    // the unsigned-server test shows.
    stage::trust_this_process();
  }
  // The false keeps the code-signing check on, and no limit is passed, so the default I/O limit
  // applies.
  Result<std::string, BootstrapError> attempt(const std::string& pipe) {
    return attempt_bootstrap(pipe, client_cert(), sink, false);
  }
  std::shared_ptr<stage::RecordingSink> sink = std::make_shared<stage::RecordingSink>();
};

TEST_F(Exchange, SendsTheFingerprintAndReturnsTheServersLowerCased) {
  stage::PipeServer server("vorn-exchange-ok", [](const std::string&) {
    // Upper-casing the reply shows that the returned fingerprint is lower-cased rather than passed
    // through.
    return stage::Reply{stage::frame("{\"fingerprint\":\"" + upper(SERVER_FP) + "\"}")};
  });
  auto r = attempt("vorn-exchange-ok");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r.value(), SERVER_FP);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], "{\"fingerprint\":\"" + CLIENT_FP + "\"}");
  // 16 bytes of prefix, 64 of fingerprint and 2 closing bytes: the request is the bare JSON with
  // no spaces.
  EXPECT_EQ(server.requests()[0].size(), 82u);
  EXPECT_EQ(sink->names(),
            (std::vector<std::string>{"tls_bootstrap_connection_succeeded", "tls_code_signing_succeeded"}));
  // A successful check carries only the side label; failures add a reason.
  EXPECT_EQ(sink->all()[1].labels, metrics::labels({{"side", "client"}}));
}

TEST_F(Exchange, RepliesAreCheckedForLengthJsonAndTheFingerprint) {
  struct {
    const char* name;
    std::string reply;
    std::optional<std::string> fingerprint;  // else: the failure below
    Kind kind;
    std::string message_prefix;
  } cases[] = {
      {"1024 bytes", stage::frame(padded_reply(1024)), SERVER_FP, {}, ""},
      {"1025 bytes", stage::frame(padded_reply(1025)), std::nullopt, Kind::Protocol,
       "Response length too large: 1025 bytes"},
      {"length 0", stage::frame(""), std::nullopt, Kind::Protocol, "Invalid JSON response: "},
      {"number fingerprint", stage::frame("{\"fingerprint\":5}"), std::nullopt, Kind::Protocol,
       "Missing fingerprint in response"},
      {"array", stage::frame("[\"" + SERVER_FP + "\"]"), std::nullopt, Kind::Protocol,
       "Missing fingerprint in response"},
      {"no fingerprint", stage::frame("{\"other\":\"x\"}"), std::nullopt, Kind::Protocol,
       "Missing fingerprint in response"},
      {"trailing whitespace", stage::frame("{\"fingerprint\":\"" + SERVER_FP + "\"} \n\t\r"), SERVER_FP, {}, ""},
      {"trailing byte", stage::frame("{\"fingerprint\":\"" + SERVER_FP + "\"}x"), std::nullopt, Kind::Protocol,
       "Invalid JSON response: "},
      {"unchecked fingerprint text", stage::frame("{\"fingerprint\":\"\u00c9T\u00c9\"}"), "\u00e9t\u00e9", {}, ""},
      {"closed before the length", "", std::nullopt, Kind::Io, ""},
      {"closed inside the body", stage::frame("{\"fingerprint\":\"").substr(0, 10), std::nullopt, Kind::Io, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pipe = "vorn-replies-" + std::to_string(n++);
    stage::PipeServer server(pipe, [&](const std::string&) { return stage::Reply{c.reply}; });
    auto r = attempt(pipe);
    if (c.fingerprint) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r.value(), *c.fingerprint);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.kind);
      // rfind at position 0 tests for a prefix; the empty prefix of the Io cases always matches.
      EXPECT_EQ(r.error().message().rfind(c.message_prefix, 0), 0u) << r.error().message();
      if (c.kind == Kind::Io) {
        EXPECT_TRUE(r.error().io_error());
      }
    }
  }
}

TEST_F(Exchange, AMissingOrBusyPipeFailsAtOnceAsAConnectionFailure) {
  stage::BusyPipe busy("vorn-busy");
  // A missing pipe and one with no free instance fail the same way, without waiting for the pipe
  // to free up.
  for (std::string pipe : {"vorn-missing", "vorn-busy"}) {
    SCOPED_TRACE(pipe);
    auto start = Clock::now();
    auto r = attempt(pipe);
    EXPECT_LT(Clock::now() - start, 5s);  // no waiting for a free instance
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Connection);
    // The message begins with the full pipe path, so the pipe name in it is the one asked for.
    EXPECT_EQ(r.error().message().rfind("\\\\.\\pipe\\" + pipe + ": ", 0), 0u) << r.error().message();
  }
  auto failures = sink->named("tls_bootstrap_connection_failed");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].labels, metrics::labels({{"reason", "pipe_error"}}));
  // Only the two connection failures are recorded; no code-signing metric follows a failed
  // connection.
  EXPECT_EQ(sink->all().size(), 2u);
}

TEST_F(Exchange, PipeNamesWithSeparatorsAreRefusedBeforeOpening) {
  stage::PipeServer server("vorn-target", [](const std::string&) {
    return stage::Reply{stage::frame("{\"fingerprint\":\"" + SERVER_FP + "\"}")};
  });
  // The third name has an embedded NUL, kept by the explicit length of 12; each name is refused
  // before the pipe is opened.
  for (const std::string& name : {std::string("..\\vorn-target"), std::string("x/../vorn-target"), std::string("vorn-target\0", 12)}) {
    auto r = attempt(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Connection);
  }
  // None of the three names reached the server, so no request arrived.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(sink->named("tls_bootstrap_connection_failed").size(), 3u);
}

TEST_F(Exchange, AServerThatNeverAnswersIsLeftAfterTheIoLimit) {
  stage::PipeServer server("vorn-silent", [](const std::string&) { return stage::Reply{"", true}; });
  auto start = Clock::now();
  // The fifth argument sets the I/O limit for this attempt.
  auto r = attempt_bootstrap("vorn-silent", client_cert(), sink, false, 300ms);
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Io);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 4s);  // the limit given, not the default 5 s
}

TEST(Authenticode, SignerNameAndTrustVerdicts) {
  using SV = authenticode::SignatureVerification;
  stage::reset();
  struct {
    const char* name;
    std::string path;
    SV::Kind kind;
    std::string reason;
  } cases[] = {
      {"expected signer in other letter case", stage::signed_file(stage::Signed::ExpectedOtherCase), SV::Kind::Valid,
       ""},
      {"signer with a trailing space", stage::signed_file(stage::Signed::TrailingSpace), SV::Kind::SignerMismatch,
       "signer_mismatch"},
      {"unsigned", stage::signed_file(stage::Signed::Unsigned), SV::Kind::InvalidSignature, "invalid_signature"},
      {"tampered", stage::signed_file(stage::Signed::Tampered), SV::Kind::InvalidSignature, "invalid_signature"},
  };
  // Signer names compare without regard to letter case but byte for byte otherwise, so a trailing
  // space is a mismatch; an unsigned or tampered file is an invalid signature.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = authenticode::verify_authenticode(c.path);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.reason(), c.reason);
    // A mismatch reports both names, so the trailing space shows in actual.
    if (c.kind == SV::Kind::SignerMismatch) {
      EXPECT_EQ(v.expected, "Corvantine Platform Inc.");
      EXPECT_EQ(v.actual, "Corvantine Platform Inc. ");
    }
  }
  auto unsigned_file = authenticode::verify_authenticode(stage::signed_file(stage::Signed::Unsigned));
  EXPECT_EQ(static_cast<std::uint32_t>(unsigned_file.status), 0x800B0100u);  // TRUST_E_NOSIGNATURE
}

// WinVerifyTrust answers a file it cannot open with the open's own error,
// which is neither of the two codes that lead to the metadata check.
TEST(Authenticode, AMissingFileIsAnInvalidSignatureWithTheOpensError) {
  struct {
    const char* path;
    std::uint32_t status;
  } cases[] = {
      {"Z:\\nonexistent-vorn-dir\\server.exe", 3u},  // ERROR_PATH_NOT_FOUND
      {"Z:\\tmp\\nonexistent-vorn-server.exe", 2u},   // ERROR_FILE_NOT_FOUND
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The status is the open's own error code, and the reason is the same as for a bad signature.
    auto v = authenticode::verify_authenticode(c.path);
    EXPECT_EQ(v.kind, authenticode::SignatureVerification::Kind::InvalidSignature);
    EXPECT_EQ(static_cast<std::uint32_t>(v.status), c.status);
    EXPECT_EQ(v.reason(), "invalid_signature");
  }
}

}  // namespace
