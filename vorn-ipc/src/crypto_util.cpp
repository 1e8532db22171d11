/*
 * Small OpenSSL-backed helpers: a one-shot SHA-256 digest, lowercase hex rendering, and draining
 * the thread's error queue into one message.
 */
#include "crypto_util.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace vorn_ipc::crypto {

Sha256 sha256(std::span<const std::uint8_t> data) {
  Sha256 digest{};
  unsigned int len = 0;
  // Only fails when the library cannot allocate; nothing sensible remains.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 || len != digest.size())
    throw std::runtime_error("SHA-256 failed");
  return digest;
}

std::string to_hex(std::span<const std::uint8_t> data) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    // High nibble first: byte 0xA5 becomes "a5".
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0x0F]);
  }
  return out;
}

std::string take_openssl_error(const std::string& fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  const char* reason = ERR_reason_error_string(code);
  // The library's short reason text is preferred; buf, holding the full formatted error string, is
  // used only when no reason is registered for the code.
  return fallback + ": " + (reason ? reason : buf);
}

}  // namespace vorn_ipc::crypto
