// The pieces of certificate generation that tests drive directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto_util.hpp"
#include "vorn_ipc/cert.hpp"

namespace vorn_ipc::cert::detail {

// generate() with the wall clock reading supplied.
Result<ClientCertificate, CertGenerationError> generate_at(const std::string& client_id,
                                                           std::chrono::system_clock::time_point now);

// The serial number INTEGER (tag, length and content) for the SHA-256 digest
// of the public point.
std::vector<std::uint8_t> serial_number(const crypto::Sha256& point_digest);

// A certificate time (tag, length and content): UTCTime for the years 1950 to
// 2049, GeneralizedTime otherwise; nullopt for a year GeneralizedTime cannot
// hold.
std::optional<std::vector<std::uint8_t>> encode_time(std::chrono::sys_seconds t);

}  // namespace vorn_ipc::cert::detail
