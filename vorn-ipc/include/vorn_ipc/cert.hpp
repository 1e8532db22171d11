// The client's fresh self-signed certificate, made for every connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vorn_ipc/result.hpp"

namespace vorn_ipc::cert {

class CertGenerationError {
 public:
  enum class Kind { KeyPair, Certificate };
  CertGenerationError(Kind k, std::string description) : kind_(k), description_(std::move(description)) {}
  Kind kind() const { return kind_; }
  const std::string& description() const { return description_; }
  // "Key pair generation failed: ..." or "Certificate generation failed: ..."
  std::string to_string() const;

 private:
  Kind kind_;
  std::string description_;
};

struct ClientCertificate {
  std::vector<std::uint8_t> cert_der;
  std::vector<std::uint8_t> key_der;  // PKCS#8, always 138 bytes
  std::string fingerprint;            // lowercase hex SHA-256 of cert_der

  // A new P-256 key and a self-signed certificate for
  // "corvantine-vorn-client-" + client_id.
  static Result<ClientCertificate, CertGenerationError> generate(const std::string& client_id);
  ClientCertificate clone() const { return *this; }
};

}  // namespace vorn_ipc::cert
