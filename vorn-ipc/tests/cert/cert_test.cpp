// The client certificate, checked byte by byte with a DER reader of the
// test's own and cross-checked with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "cert_internal.hpp"
#include "crypto_util.hpp"

using namespace vorn_ipc;
using Bytes = std::vector<std::uint8_t>;

namespace {

// One DER element: its tag, the length of its header and its content. The
// reader insists on definite lengths in their shortest form.
struct Element {
  // One byte only: the reader takes the first byte as the whole tag.
  std::uint8_t tag = 0;
  // The tag and length bytes together: 2 for short form, 2 plus the count byte's value for long
  // form.
  std::size_t header = 0;
  std::span<const std::uint8_t> content;
  std::span<const std::uint8_t> whole;
  Bytes bytes() const { return {whole.begin(), whole.end()}; }
};

// For "30 81 87": the count is 1 and the length is 0x87 = 135, so the header is 3 and the element
// spans 138 bytes. consumed receives that span, so callers can step past it.
Element read_element(std::span<const std::uint8_t> in, std::size_t* consumed = nullptr) {
  Element e;
  if (in.size() < 2) throw std::runtime_error("truncated header");
  e.tag = in[0];
  std::size_t len = in[1];
  std::size_t header = 2;
  if (len & 0x80) {
    std::size_t count = len & 0x7F;
    if (count == 0 || count > 4 || in.size() < 2 + count) throw std::runtime_error("bad long-form length");
    // Rejects padding such as "82 00 90", which is not the shortest form.
    if (in[2] == 0) throw std::runtime_error("length with a leading zero");
    len = 0;
    for (std::size_t i = 0; i < count; ++i) len = (len << 8) | in[2 + i];
    // A length under 0x80 must use the short form, so "81 7F" is refused.
    if (len < 0x80) throw std::runtime_error("long form for a short length");
    header += count;
  }
  if (in.size() < header + len) throw std::runtime_error("truncated content");
  e.header = header;
  e.content = in.subspan(header, len);
  e.whole = in.subspan(0, header + len);
  if (consumed) *consumed = header + len;
  return e;
}

// The elements inside a constructed element, which must fill it exactly.
std::vector<Element> children(const Element& parent) {
  // A child that overruns what is left throws, and the test reports that exception.
  std::vector<Element> out;
  for (auto rest = parent.content; !rest.empty();) {
    std::size_t used = 0;
    out.push_back(read_element(rest, &used));
    rest = rest.subspan(used);
  }
  return out;
}

Bytes hex_bytes(const std::string& hex) {
  Bytes out;
  // Steps three characters per byte, so exactly one separator is expected between pairs: "A0 03"
  // reads "A0" at 0 and "03" at 3.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 3) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The raw content bytes, undecoded, so names and times are compared byte for byte.
std::string text_of(const Element& e) { return {e.content.begin(), e.content.end()}; }

const Bytes ECDSA_WITH_SHA256 = hex_bytes("30 0A 06 08 2A 86 48 CE 3D 04 03 02");
// 26 bytes. The 91-byte public key element checked below is this prefix followed by the 65-byte
// point.
const Bytes SPKI_PREFIX = hex_bytes("30 59 30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 86 48 CE 3D 03 01 07 03 42 00");
const Bytes CLIENT_AUTH_ONLY =
    hex_bytes("A3 17 30 15 30 13 06 03 55 1D 25 04 0C 30 0A 06 08 2B 06 01 05 05 07 03 02");

// The parts of a generated certificate, after checking its whole layout.
struct Parsed {
  Bytes serial;  // the whole INTEGER
  Bytes name;    // the whole Name (issuer, equal to the subject)
  // The UTF8String's content exactly as encoded.
  std::string common_name;
  std::pair<Element, Element> validity;
  Bytes point;  // 65 bytes
};

// EXPECT failures let checking go on. The early returns stop indexing past a short element list,
// and the .at() calls throw instead of reading out of range.
Parsed check_layout(const cert::ClientCertificate& c) {
  Parsed p;
  std::size_t used = 0;
  Element certificate = read_element(c.cert_der, &used);
  EXPECT_EQ(used, c.cert_der.size()) << "bytes after the certificate";
  EXPECT_EQ(certificate.tag, 0x30);
  auto top = children(certificate);
  EXPECT_EQ(top.size(), 3u);
  if (top.size() != 3) return p;

  EXPECT_EQ(top[0].tag, 0x30);
  auto tbs = children(top[0]);
  EXPECT_EQ(tbs.size(), 8u);
  if (tbs.size() != 8) return p;
  EXPECT_EQ(tbs[0].bytes(), hex_bytes("A0 03 02 01 02"));
  EXPECT_EQ(tbs[1].tag, 0x02);
  p.serial = tbs[1].bytes();
  EXPECT_EQ(tbs[2].bytes(), ECDSA_WITH_SHA256);
  // The certificate is self-issued: both Name elements must match byte for byte.
  EXPECT_EQ(tbs[3].bytes(), tbs[5].bytes()) << "issuer and subject differ";
  p.name = tbs[5].bytes();

  // Name: SEQUENCE { SET { SEQUENCE { OID 2.5.4.3, UTF8String } } }
  EXPECT_EQ(tbs[5].tag, 0x30);
  auto rdns = children(tbs[5]);
  EXPECT_EQ(rdns.size(), 1u);
  EXPECT_EQ(rdns.at(0).tag, 0x31);
  auto attributes = children(rdns.at(0));
  EXPECT_EQ(attributes.size(), 1u);
  auto type_and_value = children(attributes.at(0));
  EXPECT_EQ(type_and_value.size(), 2u);
  EXPECT_EQ(type_and_value.at(0).bytes(), hex_bytes("06 03 55 04 03"));
  EXPECT_EQ(type_and_value.at(1).tag, 0x0C);
  p.common_name = text_of(type_and_value.at(1));

  EXPECT_EQ(tbs[4].tag, 0x30);
  auto times = children(tbs[4]);
  EXPECT_EQ(times.size(), 2u);
  // Left empty when the count is wrong, so the caller's time checks fail rather than crash.
  if (times.size() == 2) p.validity = {times[0], times[1]};

  auto spki = tbs[6].bytes();
  EXPECT_EQ(spki.size(), 91u);
  EXPECT_TRUE(std::equal(SPKI_PREFIX.begin(), SPKI_PREFIX.end(), spki.begin()));
  // Whatever follows the 26-byte prefix; the size checks around it keep this at 65.
  p.point.assign(spki.begin() + SPKI_PREFIX.size(), spki.end());
  EXPECT_EQ(p.point.size(), 65u);
  EXPECT_EQ(p.point.at(0), 0x04);

  EXPECT_EQ(tbs[7].bytes(), CLIENT_AUTH_ONLY);
  EXPECT_EQ(top[1].bytes(), ECDSA_WITH_SHA256);

  // signatureValue: BIT STRING, no unused bits, SEQUENCE { INTEGER r, INTEGER s }
  EXPECT_EQ(top[2].tag, 0x03);
  // The BIT STRING's first content byte is its unused-bit count, which must be zero.
  EXPECT_EQ(top[2].content[0], 0x00);
  // Parses the signature after that count byte; used must then cover the rest exactly.
  Element sig = read_element(top[2].content.subspan(1), &used);
  EXPECT_EQ(used, top[2].content.size() - 1);
  EXPECT_EQ(sig.tag, 0x30);
  EXPECT_LE(sig.whole.size(), 72u);
  auto rs = children(sig);
  EXPECT_EQ(rs.size(), 2u);
  for (auto& i : rs) EXPECT_EQ(i.tag, 0x02);

  // The key document, field by field.
  EXPECT_EQ(c.key_der.size(), 138u);
  Bytes key(c.key_der);
  auto at = [&](std::size_t offset, std::size_t len) { return Bytes(key.begin() + offset, key.begin() + offset + len); };
  EXPECT_EQ(at(0, 3), hex_bytes("30 81 87"));
  EXPECT_EQ(at(3, 3), hex_bytes("02 01 00"));
  EXPECT_EQ(at(6, 21), hex_bytes("30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 86 48 CE 3D 03 01 07"));
  EXPECT_EQ(at(27, 2), hex_bytes("04 6D"));
  EXPECT_EQ(at(29, 2), hex_bytes("30 6B"));
  EXPECT_EQ(at(31, 3), hex_bytes("02 01 01"));
  EXPECT_EQ(at(34, 2), hex_bytes("04 20"));
  EXPECT_EQ(at(68, 2), hex_bytes("A1 44"));
  EXPECT_EQ(at(70, 3), hex_bytes("03 42 00"));
  // 73 + 65 = 138, so the key document ends with the same point the certificate carries.
  EXPECT_EQ(at(73, 65), p.point) << "the key's public point is not the certificate's";

  // Lowercase hex of the SHA-256 digest of the whole certificate document.
  EXPECT_EQ(c.fingerprint, crypto::to_hex(crypto::sha256(c.cert_der)));
  EXPECT_EQ(c.fingerprint.size(), 64u);
  EXPECT_EQ(c.fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  return p;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// OpenSSL reads both documents, checks the self-signature and that the
// private key signs what the certificate's key verifies.
void check_with_openssl(const cert::ClientCertificate& c) {
  const unsigned char* p = c.cert_der.data();
  // d2i_X509 advances p. The unique_ptr frees the certificate on every path, including the early
  // returns of a failed ASSERT.
  std::unique_ptr<X509, X509Free> x509(d2i_X509(nullptr, &p, static_cast<long>(c.cert_der.size())));
  ASSERT_TRUE(x509);
  unsigned char* reencoded = nullptr;
  int len = i2d_X509(x509.get(), &reencoded);
  // i2d_X509 allocates the buffer when given a null pointer. An identical re-encoding shows that
  // the generator's bytes are already canonical.
  EXPECT_EQ(Bytes(reencoded, reencoded + len), c.cert_der) << "not in canonical DER";
  OPENSSL_free(reencoded);
  // OpenSSL numbers versions from zero, so 2 means version 3.
  EXPECT_EQ(X509_get_version(x509.get()), 2);
  // A get0 pointer is owned by the certificate and is not freed here.
  EVP_PKEY* cert_key = X509_get0_pubkey(x509.get());
  ASSERT_TRUE(cert_key);
  EXPECT_EQ(X509_verify(x509.get(), cert_key), 1) << "self-signature does not verify";

  const unsigned char* k = c.key_der.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(c.key_der.size())));
  ASSERT_TRUE(key);
  // 1 means the private key's public half equals the certificate's key.
  EXPECT_EQ(EVP_PKEY_eq(key.get(), cert_key), 1);

  // sizeof counts the terminating NUL, so signing and verifying both cover it.
  const unsigned char message[] = "proof of possession";
  unsigned char sig[80];
  // In and out: the buffer's capacity going in, the signature's length coming out.
  size_t sig_len = sizeof sig;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
  ASSERT_EQ(EVP_DigestSign(md.get(), sig, &sig_len, message, sizeof message), 1);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> vmd(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestVerifyInit(vmd.get(), nullptr, EVP_sha256(), nullptr, cert_key), 1);
  EXPECT_EQ(EVP_DigestVerify(vmd.get(), sig, sig_len, message, sizeof message), 1);
}

std::chrono::system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  using namespace std::chrono;
  // Calendar fields become a UTC time point, with optional milliseconds to show that fractions are
  // dropped.
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
}

TEST(ClientCertificate, LayoutIsExactAndOpenSslAgrees) {
  auto generated = cert::ClientCertificate::generate("client-42");
  ASSERT_TRUE(generated.ok()) << generated.error().to_string();
  const auto& c = generated.value();
  Parsed p = check_layout(c);
  // The generator prefixes the id given to generate.
  EXPECT_EQ(p.common_name, "corvantine-vorn-client-client-42");
  // The serial is derived from the digest of the public point, so it is tied to the key.
  EXPECT_EQ(p.serial, cert::detail::serial_number(crypto::sha256(p.point)));
  check_with_openssl(c);
}

TEST(ClientCertificate, ClientIdIsCopiedByteForByteWithLongFormLengthsWhenLong) {
  std::string long_id;
  while (long_id.size() < 200) long_id += "клиент-Σ-客户端-";
  struct Case {
    std::string id;
    bool long_form;
  } cases[] = {{"", false}, {"ünï\xE2\x80\x8B-\xF0\x9F\x94\x91", false}, {long_id, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto generated = cert::ClientCertificate::generate(c.id);
    ASSERT_TRUE(generated.ok());
    Parsed p = check_layout(generated.value());
    EXPECT_EQ(p.common_name, "corvantine-vorn-client-" + c.id);
    // The Name's own header is long-form exactly when the id is long.
    EXPECT_EQ(p.name.at(1) >= 0x80, c.long_form);
    check_with_openssl(generated.value());
  }
}

// The expected texts show notBefore as five minutes before now and notAfter as 365 days after.
// Both are truncated to whole seconds: 12:00:00.999 gives "...120000Z". A year from 1950 to 2049
// gets tag 0x17 and a two-digit year, and any other year gets 0x18 and four digits. So 2049-12-01
// plus 365 days is "20501201000000Z", and 1950-01-01 00:01 minus five minutes is
// "19491231235600Z".
TEST(ClientCertificate, ValidityTimesDropTheFractionAndPickTheirOwnType) {
  struct Case {
    std::chrono::system_clock::time_point now;
    std::uint8_t before_tag;
    std::string before;
    std::uint8_t after_tag;
    std::string after;
  } cases[] = {
      // 365 days across a leap day end one calendar day before the anniversary.
      {utc(2027, 3, 1, 0, 2, 30), 0x17, "270228235730Z", 0x17, "280229000230Z"},
      {utc(2030, 6, 15, 12, 0, 0, 999), 0x17, "300615115500Z", 0x17, "310615120000Z"},
      {utc(2049, 12, 1, 0, 0, 0), 0x17, "491130235500Z", 0x18, "20501201000000Z"},
      {utc(1950, 1, 1, 0, 1, 0), 0x18, "19491231235600Z", 0x17, "510101000100Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    // A fixed clock makes the validity texts predictable.
    auto generated = cert::detail::generate_at("clock", c.now);
    ASSERT_TRUE(generated.ok());
    Parsed p = check_layout(generated.value());
    EXPECT_EQ(p.validity.first.tag, c.before_tag);
    EXPECT_EQ(text_of(p.validity.first), c.before);
    EXPECT_EQ(p.validity.second.tag, c.after_tag);
    EXPECT_EQ(text_of(p.validity.second), c.after);
  }
}

TEST(ClientCertificate, SerialIsTheShortestNonNegativeIntegerOfTheDigestPrefix) {
  // A stand-alone digest whose bytes are 0x11 + index, with head overwriting the first ones.
  auto digest_starting = [](Bytes head) {
    crypto::Sha256 d;
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(0x11 + i);
    std::copy(head.begin(), head.end(), d.begin());
    return d;
  };
  auto integer = [](Bytes content) {
    // Short-form length only, which suffices for contents up to 21 bytes.
    Bytes out{0x02, static_cast<std::uint8_t>(content.size())};
    out.insert(out.end(), content.begin(), content.end());
    return out;
  };
  // The 20-byte prefix past `head` continues 0x11 + index.
  auto tail_from = [](std::size_t index) {
    // From index to 19: the part of the 20-byte prefix that head left untouched.
    Bytes t;
    for (std::size_t i = index; i < 20; ++i) t.push_back(static_cast<std::uint8_t>(0x11 + i));
    return t;
  };
  auto join = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    crypto::Sha256 digest;
    Bytes serial;
  } cases[] = {
      {"top bit cleared", digest_starting({0xC5}), integer(join({0x45}, tail_from(1)))},
      {"first byte 00 dropped", digest_starting({0x00, 0x12}), integer(join({0x12}, tail_from(2)))},
      {"first byte 80 becomes 00 and is dropped", digest_starting({0x80, 0x05}), integer(join({0x05}, tail_from(2)))},
      {"high next byte keeps 20 bytes with a leading 00", digest_starting({0x80, 0x9A}),
       integer(join({0x00, 0x9A}, tail_from(2)))},
      {"several zero bytes dropped", digest_starting({0x00, 0x00, 0x7F}), integer(join({0x7F}, tail_from(3)))},
      {"zero throughout", digest_starting(Bytes(20, 0x00)), Bytes{0x02, 0x01, 0x00}},
      {"only the top bit set", digest_starting(join({0x80}, Bytes(19, 0x00))), Bytes{0x02, 0x01, 0x00}},
  };
  for (const auto& c : cases) {
    // For "80 9A": the top bit is cleared, giving 00 9A…. The 00 stays because 0x9A's top bit
    // would otherwise make the integer negative. With "80 05" the 00 goes, leaving 19 bytes.
    EXPECT_EQ(cert::detail::serial_number(c.digest), c.serial) << c.what;
  }
}

TEST(ClientCertificate, EveryCallMakesANewKeySerialAndFingerprint) {
  const auto now = std::chrono::system_clock::now();
  // Same id and same instant, so any difference between a and b comes from the fresh key.
  auto a = cert::detail::generate_at("same", now);
  auto b = cert::detail::generate_at("same", now);
  ASSERT_TRUE(a.ok() && b.ok());
  Parsed pa = check_layout(a.value());
  Parsed pb = check_layout(b.value());
  EXPECT_NE(pa.point, pb.point);
  EXPECT_NE(a.value().key_der, b.value().key_der);
  EXPECT_NE(pa.serial, pb.serial);
  EXPECT_NE(a.value().fingerprint, b.value().fingerprint);
}

TEST(CertGenerationError, DisplayTextNamesTheStep) {
  using K = cert::CertGenerationError::Kind;
  // to_string names the failed step by kind and then appends the message.
  EXPECT_EQ(cert::CertGenerationError(K::KeyPair, "no entropy").to_string(), "Key pair generation failed: no entropy");
  EXPECT_EQ(cert::CertGenerationError(K::Certificate, "bad").to_string(), "Certificate generation failed: bad");
}

}  // namespace
