/*
 * Builds a self-signed P-256 client certificate and its private key by hand-assembling DER, with
 * no certificate-building library. A fresh key pair supplies the public point, which fixes the
 * serial number, and the private scalar, which signs the to-be-signed body. Every element is made
 * by element(), which prefixes a tag and a minimal DER length to its concatenated parts. Private
 * material is held in SecretBytes, which wipes it on destruction. The result holds the certificate
 * DER, a PKCS#8 key document and the hex SHA-256 of the certificate.
 */
#include "vorn_ipc/cert.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <span>

#include "cert_internal.hpp"
#include "crypto_util.hpp"

namespace vorn_ipc::cert {

std::string CertGenerationError::to_string() const {
  switch (kind_) {
    case Kind::KeyPair:
      return "Key pair generation failed: " + description_;
    case Kind::Certificate:
      return "Certificate generation failed: " + description_;
  }
  return description_;
}

namespace detail {

namespace {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

constexpr std::uint8_t TAG_INTEGER = 0x02;
constexpr std::uint8_t TAG_BIT_STRING = 0x03;
constexpr std::uint8_t TAG_OCTET_STRING = 0x04;
constexpr std::uint8_t TAG_UTF8_STRING = 0x0C;
constexpr std::uint8_t TAG_UTC_TIME = 0x17;
constexpr std::uint8_t TAG_GENERALIZED_TIME = 0x18;
constexpr std::uint8_t TAG_SEQUENCE = 0x30;
constexpr std::uint8_t TAG_SET = 0x31;
constexpr std::uint8_t TAG_EXPLICIT_1 = 0xA1;

constexpr std::size_t SCALAR_LEN = 32;
constexpr std::size_t POINT_LEN = 65;
constexpr std::size_t SERIAL_LEN = 20;

// The constant parts of the layout, each a complete DER element.
constexpr std::uint8_t VERSION_V3[] = {0xA0, 0x03, 0x02, 0x01, 0x02};
constexpr std::uint8_t ECDSA_WITH_SHA256[] = {0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
constexpr std::uint8_t EC_P256_ALGORITHM[] = {0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01,
                                              0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr std::uint8_t OID_COMMON_NAME[] = {0x06, 0x03, 0x55, 0x04, 0x03};
constexpr std::uint8_t CLIENT_AUTH_EXTENSIONS[] = {0xA3, 0x17, 0x30, 0x15, 0x30, 0x13, 0x06, 0x03, 0x55,
                                                   0x1D, 0x25, 0x04, 0x0C, 0x30, 0x0A, 0x06, 0x08, 0x2B,
                                                   0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02};
constexpr std::uint8_t PKCS8_VERSION_0[] = {0x02, 0x01, 0x00};
constexpr std::uint8_t EC_PRIVATE_KEY_VERSION_1[] = {0x02, 0x01, 0x01};

constexpr const char* COMMON_NAME_PREFIX = "corvantine-vorn-client-";

void append(Bytes& out, ByteView part) { out.insert(out.end(), part.begin(), part.end()); }

// Short form below 128, otherwise 0x80 plus the count of big-endian length bytes: 127 gives 7F,
// 128 gives 81 80, and 300 gives 82 01 2C.
void append_length(Bytes& out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
    return;
  }
  std::uint8_t be[sizeof(std::size_t)];
  std::size_t count = 0;
  for (; n != 0; n >>= 8) be[count++] = static_cast<std::uint8_t>(n & 0xFF);
  out.push_back(static_cast<std::uint8_t>(0x80 | count));
  while (count > 0) out.push_back(be[--count]);
}

// The reserve covers the tag and a length of up to five bytes.
Bytes element(std::uint8_t tag, std::initializer_list<ByteView> parts) {
  std::size_t len = 0;
  for (auto p : parts) len += p.size();
  Bytes out;
  out.reserve(len + 6);
  out.push_back(tag);
  append_length(out, len);
  for (auto p : parts) append(out, p);
  return out;
}

ByteView text_bytes(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Private material wiped when it goes out of scope.
struct SecretBytes {
  SecretBytes() = default;
  explicit SecretBytes(Bytes b) : bytes(std::move(b)) {}
  SecretBytes(SecretBytes&& o) noexcept : bytes(std::move(o.bytes)) {}
  // Without assignment, held bytes leave only by a move or are wiped by the destructor.
  SecretBytes& operator=(SecretBytes&&) = delete;
  Bytes bytes;
  ~SecretBytes() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BnClearFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct KeyPair {
  Pkey pkey;
  SecretBytes scalar;  // d, 32 bytes big-endian
  Bytes point;         // 04 || X || Y
};

// The OpenSSL key stays in pkey for signing, and its raw parts are copied out for the DER
// encoding.
Result<KeyPair, CertGenerationError> make_key_pair() {
  auto fail = [](const char* what) {
    return err(CertGenerationError(CertGenerationError::Kind::KeyPair, crypto::take_openssl_error(what)));
  };
  KeyPair kp;
  kp.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!kp.pkey) return fail("P-256 key generation");

  BIGNUM* raw_d = nullptr;
  if (EVP_PKEY_get_bn_param(kp.pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw_d) != 1) return fail("reading the private key");
  std::unique_ptr<BIGNUM, BnClearFree> d(raw_d);
  kp.scalar.bytes.resize(SCALAR_LEN);
  // The scalar is left-padded with zeros to exactly 32 bytes; any other result counts as a
  // failure.
  if (BN_bn2binpad(d.get(), kp.scalar.bytes.data(), SCALAR_LEN) != static_cast<int>(SCALAR_LEN))
    return fail("encoding the private key");

  kp.point.resize(POINT_LEN);
  std::size_t point_len = 0;
  // Only a 65-byte uncompressed point, starting with 0x04, is accepted, since the encodings embed
  // it as is.
  if (EVP_PKEY_get_octet_string_param(kp.pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, kp.point.data(), kp.point.size(),
                                      &point_len) != 1 ||
      point_len != POINT_LEN || kp.point[0] != 0x04)
    return fail("reading the public point");
  return kp;
}

// PKCS#8 PrivateKeyInfo around an ECPrivateKey that carries the public key
// and leaves the curve to the outer algorithm identifier.
Bytes private_key_document(const KeyPair& kp) {
  // Each intermediate that contains the scalar is a SecretBytes, so it is wiped when this function
  // returns; the public parts need no wiping.
  SecretBytes private_octets{element(TAG_OCTET_STRING, {kp.scalar.bytes})};
  constexpr std::uint8_t no_unused_bits[] = {0x00};
  Bytes public_bits = element(TAG_BIT_STRING, {no_unused_bits, kp.point});
  Bytes public_field = element(TAG_EXPLICIT_1, {public_bits});
  SecretBytes ec_private_key{element(TAG_SEQUENCE, {EC_PRIVATE_KEY_VERSION_1, private_octets.bytes, public_field})};
  SecretBytes wrapped{element(TAG_OCTET_STRING, {ec_private_key.bytes})};
  return element(TAG_SEQUENCE, {PKCS8_VERSION_0, EC_P256_ALGORITHM, wrapped.bytes});
}

// A Name with one RDN holding one common-name attribute, the prefix followed by the client id as
// UTF8String.
Bytes name_for(const std::string& client_id) {
  std::string common_name = COMMON_NAME_PREFIX + client_id;
  Bytes value = element(TAG_UTF8_STRING, {text_bytes(common_name)});
  Bytes attribute = element(TAG_SEQUENCE, {OID_COMMON_NAME, value});
  Bytes rdn = element(TAG_SET, {attribute});
  return element(TAG_SEQUENCE, {rdn});
}

// Two-pass signing: the first call gives an upper bound, and the DER ECDSA signature can come out
// shorter, hence the resize.
Result<Bytes, CertGenerationError> sign(EVP_PKEY* pkey, ByteView tbs) {
  auto fail = [](const char* what) {
    return err(CertGenerationError(CertGenerationError::Kind::Certificate, crypto::take_openssl_error(what)));
  };
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey) != 1)
    return fail("preparing the signature");
  std::size_t len = 0;
  if (EVP_DigestSign(md.get(), nullptr, &len, tbs.data(), tbs.size()) != 1) return fail("sizing the signature");
  Bytes signature(len);
  if (EVP_DigestSign(md.get(), signature.data(), &len, tbs.data(), tbs.size()) != 1) return fail("signing");
  signature.resize(len);
  return signature;
}

}  // namespace

// The first 20 digest bytes, with the top bit cleared so the INTEGER is positive, and leading
// zeros dropped for minimal DER. For example 00 00 9A … skips two bytes, and 9A has its top bit
// set, so a 00 byte is put back in front. An all-zero prefix encodes as INTEGER 0.
Bytes serial_number(const crypto::Sha256& point_digest) {
  std::uint8_t serial[SERIAL_LEN];
  std::copy_n(point_digest.begin(), SERIAL_LEN, serial);
  serial[0] &= 0x7F;
  std::size_t skip = 0;
  while (skip < SERIAL_LEN && serial[skip] == 0) ++skip;
  ByteView value(serial + skip, SERIAL_LEN - skip);
  constexpr std::uint8_t zero[] = {0x00};
  if (value.empty()) return element(TAG_INTEGER, {zero});
  if (value[0] & 0x80) return element(TAG_INTEGER, {zero, value});
  return element(TAG_INTEGER, {value});
}

// 2049-12-31T23:59:59 becomes UTCTime "491231235959Z", and 2050-01-01T00:00:00 becomes
// GeneralizedTime "20500101000000Z". Year 10000 gives nullopt.
std::optional<Bytes> encode_time(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss hms(t - day);
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) return std::nullopt;
  const bool utc_time = year >= 1950 && year <= 2049;
  char text[16];
  const int hh = static_cast<int>(hms.hours().count());
  const int mi = static_cast<int>(hms.minutes().count());
  const int ss = static_cast<int>(hms.seconds().count());
  const unsigned mo = static_cast<unsigned>(ymd.month());
  const unsigned dd = static_cast<unsigned>(ymd.day());
  // The 15 characters of the longest form plus the terminator fit the 16-byte buffer.
  int n = utc_time ? std::snprintf(text, sizeof text, "%02d%02u%02u%02d%02d%02dZ", year % 100, mo, dd, hh, mi, ss)
                   : std::snprintf(text, sizeof text, "%04d%02u%02u%02d%02d%02dZ", year, mo, dd, hh, mi, ss);
  ByteView content(reinterpret_cast<const std::uint8_t*>(text), static_cast<std::size_t>(n));
  return element(utc_time ? TAG_UTC_TIME : TAG_GENERALIZED_TIME, {content});
}

Result<ClientCertificate, CertGenerationError> generate_at(const std::string& client_id,
                                                           std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto key = make_key_pair();
  if (!key) return err(std::move(key).error());
  KeyPair& kp = key.value();

  // Validity starts five minutes before now, which allows for clock skew between the peers, and
  // ends 365 days after now.
  auto not_before = encode_time(floor<seconds>(now - seconds(300)));
  auto not_after = encode_time(floor<seconds>(now + seconds(365 * 86'400)));
  if (!not_before || !not_after)
    return err(CertGenerationError(CertGenerationError::Kind::Certificate, "validity time out of range"));

  const Bytes serial = serial_number(crypto::sha256(kp.point));
  const Bytes name = name_for(client_id);
  const Bytes validity = element(TAG_SEQUENCE, {*not_before, *not_after});
  constexpr std::uint8_t no_unused_bits[] = {0x00};
  const Bytes public_bits = element(TAG_BIT_STRING, {no_unused_bits, kp.point});
  const Bytes public_key_info = element(TAG_SEQUENCE, {EC_P256_ALGORITHM, public_bits});
  // The same name is used as issuer and subject, which makes the certificate self-signed. The
  // parts follow TBSCertificate order.
  const Bytes tbs = element(TAG_SEQUENCE, {VERSION_V3, serial, ECDSA_WITH_SHA256, name, validity, name,
                                           public_key_info, CLIENT_AUTH_EXTENSIONS});

  auto signature = sign(kp.pkey.get(), tbs);
  if (!signature) return err(std::move(signature).error());
  const Bytes signature_bits = element(TAG_BIT_STRING, {no_unused_bits, signature.value()});

  ClientCertificate out;
  out.cert_der = element(TAG_SEQUENCE, {tbs, ECDSA_WITH_SHA256, signature_bits});
  out.key_der = private_key_document(kp);
  // The fingerprint is over the complete certificate DER, signature included.
  out.fingerprint = crypto::to_hex(crypto::sha256(out.cert_der));
  return out;
}

}  // namespace detail

// Reads the wall clock once and delegates, so tests can fix the time through generate_at.
Result<ClientCertificate, CertGenerationError> ClientCertificate::generate(const std::string& client_id) {
  return detail::generate_at(client_id, std::chrono::system_clock::now());
}

}  // namespace vorn_ipc::cert
