// The Authenticode check of an executable file: a trusted signature whose
// signer is the server's maker.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn_ipc::authenticode {

// The simple display name of the server's code-signing certificate.
inline constexpr std::string_view EXPECTED_SIGNER_NAME = "Corvantine Platform Inc.";

struct SignatureVerification {
  enum class Kind {
    Valid,              // trusted, and the signer's name matches
    VerificationError,  // no signature or a file error, and the file cannot be examined
    InvalidSignature,   // the trust check failed; `status` holds its result
    SignerMismatch,     // trusted, but signed by `actual` instead of `expected`
    Unsigned,           // trusted, but no signer certificate or name could be read
  };
  Kind kind = Kind::VerificationError;
  std::int32_t status = 0;
  std::string expected;
  std::string actual;

  // The reason label of a failure; empty for Valid.
  std::string_view reason() const;
};

// Blocking.
SignatureVerification verify_authenticode(const std::string& path);

}  // namespace vorn_ipc::authenticode
