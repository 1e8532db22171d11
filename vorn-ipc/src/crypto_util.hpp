// Digest, hex and OpenSSL error helpers for the certificate and TLS modules.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace vorn_ipc::crypto {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::span<const std::uint8_t> data);

// Lowercase hexadecimal, two characters per byte, no separators.
std::string to_hex(std::span<const std::uint8_t> data);

// The reason of the oldest entry on this thread's OpenSSL error queue, or
// `fallback` when the queue is empty. Empties the queue.
std::string take_openssl_error(const std::string& fallback);

}  // namespace vorn_ipc::crypto
