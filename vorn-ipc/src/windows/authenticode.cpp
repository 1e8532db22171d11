/*
 * Checks a file's Authenticode signature with WinVerifyTrust and then compares the first signer's
 * display name with EXPECTED_SIGNER_NAME. reason() turns the outcome into a short label that is
 * empty only for Valid. verify_authenticode opens a verification state, passes it to check_signer
 * only when trust succeeds, and closes the state on both paths before returning.
 */
#include "vorn_ipc/windows/authenticode.hpp"

#include "win32.hpp"
#include "win32_text.hpp"

namespace vorn_ipc::authenticode {

std::string_view SignatureVerification::reason() const {
  switch (kind) {
    case Kind::Valid:
      return {};
    case Kind::VerificationError:
      return "verification_error";
    case Kind::InvalidSignature:
      return "invalid_signature";
    case Kind::SignerMismatch:
      return "signer_mismatch";
    case Kind::Unsigned:
      return "unsigned";
  }
  // Reached only for a kind value outside the listed enumerators.
  return "verification_error";
}

namespace {

// Only A–Z are folded; every other byte, non-ASCII included, must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

SignatureVerification unsigned_signature() { return {SignatureVerification::Kind::Unsigned, 0, {}, {}}; }

SignatureVerification check_signer(HANDLE state) {
  using Kind = SignatureVerification::Kind;
  CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(state);
  // Index 0 with FALSE selects the primary signer, not a countersigner; cert index 0 is that
  // signer's own certificate.
  CRYPT_PROVIDER_SGNR* signer = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
  CRYPT_PROVIDER_CERT* cert = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
  if (!cert || !cert->pCert) return unsigned_signature();
  WCHAR name[256] = {};
  // The returned count includes the terminating NUL, so 1 means an empty name, and an empty name
  // is reported as unsigned.
  DWORD n = CertGetNameStringW(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
  if (n < 2) return unsigned_signature();
  // n - 1 drops the NUL from the converted name.
  std::string actual = win32::from_wide(name, n - 1);
  if (equals_ignoring_ascii_case(actual, EXPECTED_SIGNER_NAME)) return {Kind::Valid, 0, {}, {}};
  return {Kind::SignerMismatch, 0, std::string(EXPECTED_SIGNER_NAME), std::move(actual)};
}

}  // namespace

SignatureVerification verify_authenticode(const std::string& path) {
  using Kind = SignatureVerification::Kind;
  win32::WString wide_path = win32::to_wide(path);

  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = wide_path.c_str();
  file.hFile = nullptr;
  file.pgKnownSubject = nullptr;

  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_DISABLE_MD2_MD4;

  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  auto no_window = static_cast<HWND>(INVALID_HANDLE_VALUE);
  LONG status = WinVerifyTrust(no_window, &action, &data);
  SignatureVerification result;
  // On failure the state is closed here, because check_signer is never reached.
  if (status != 0) {
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(no_window, &action, &data);
    bool examinable = GetFileAttributesW(wide_path.c_str()) != INVALID_FILE_ATTRIBUTES;
    // A missing signature or a file error on a path whose attributes cannot be read is reported as
    // VerificationError without a status. Every other failure is InvalidSignature and keeps the
    // WinVerifyTrust status.
    if ((status == TRUST_E_NOSIGNATURE || status == CRYPT_E_FILE_ERROR) && !examinable)
      return {Kind::VerificationError, 0, {}, {}};
    return {Kind::InvalidSignature, static_cast<std::int32_t>(status), {}, {}};
  }
  // The signer is read while the state is still open; it is closed only afterwards.
  result = check_signer(data.hWVTStateData);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(no_window, &action, &data);
  return result;
}

}  // namespace vorn_ipc::authenticode
