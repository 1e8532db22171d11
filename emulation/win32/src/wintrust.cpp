// Authenticode from the emulated trust store: <root>/win32/authenticode/
// <SHA-256 of the file>.json records the signer's display name and the
// verdict; a file without an entry is unsigned.
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <set>

#include "internal.hpp"
#include "vorn_emu/common.hpp"
#include "vorn_win32_emu/emu.hpp"

struct _CERT_CONTEXT {
  std::u16string name;
};
struct _CRYPT_PROVIDER_SGNR {
  CRYPT_PROVIDER_CERT cert;
};
struct _CRYPT_PROVIDER_DATA {
  bool has_signer = false;
  _CERT_CONTEXT context;
  _CRYPT_PROVIDER_SGNR signer{};
};

namespace fs = std::filesystem;

namespace vorn_win32_emu {

namespace {

struct TrustStates {
  std::mutex mutex;
  std::set<CRYPT_PROVIDER_DATA*> open;
};
TrustStates& states() {
  static auto* s = new TrustStates;
  return *s;
}

std::filesystem::path entry_path(const std::string& hash) {
  return win32_root() / "authenticode" / (hash + ".json");
}

}  // namespace

std::size_t open_trust_state_count() {
  std::lock_guard lock(states().mutex);
  return states().open.size();
}

bool record_signature(const std::filesystem::path& file, std::optional<std::string_view> signer,
                      std::string_view status) {
  auto hash = vorn_emu::sha256_file(file);
  if (!hash) return false;
  nlohmann::json entry = {{"status", std::string(status)}};
  if (signer) entry["signer"] = std::string(*signer);
  return vorn_emu::replace_file(entry_path(*hash), entry.dump());
}

}  // namespace vorn_win32_emu

using namespace vorn_win32_emu;

extern "C" {

LONG WinVerifyTrust(HWND, GUID* action, LPVOID data_ptr) {
  static const GUID generic_verify_v2 = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  auto* data = static_cast<WINTRUST_DATA*>(data_ptr);
  if (!action || std::memcmp(action, &generic_verify_v2, sizeof(GUID)) != 0) return TRUST_E_PROVIDER_UNKNOWN;
  if (!data || data->cbStruct != sizeof(WINTRUST_DATA)) return ERROR_INVALID_PARAMETER;

  if (data->dwStateAction == WTD_STATEACTION_CLOSE) {
    auto* state = static_cast<CRYPT_PROVIDER_DATA*>(data->hWVTStateData);
    std::lock_guard lock(states().mutex);
    if (states().open.erase(state)) delete state;
    data->hWVTStateData = nullptr;
    return 0;
  }
  if (data->dwStateAction != WTD_STATEACTION_VERIFY || data->dwUnionChoice != WTD_CHOICE_FILE || !data->pFile ||
      data->pFile->cbStruct != sizeof(WINTRUST_FILE_INFO) || !data->pFile->pcwszFilePath)
    return ERROR_INVALID_PARAMETER;

  // As on Windows, a verify leaves a state behind whatever its verdict;
  // only a close releases it.
  auto* state = new CRYPT_PROVIDER_DATA;
  {
    std::lock_guard lock(states().mutex);
    states().open.insert(state);
  }
  data->hWVTStateData = state;

  // A file that cannot be opened answers with the system error of the open,
  // as Windows does: not found, or its directory not found.
  const auto path = unix_path(to_utf8(data->pFile->pcwszFilePath));
  std::error_code ec;
  if (fs::is_directory(path, ec)) return ERROR_ACCESS_DENIED;
  if (!fs::exists(path, ec)) return fs::is_directory(path.parent_path(), ec) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  auto hash = vorn_emu::sha256_file(path);
  if (!hash) return access(path.c_str(), R_OK) != 0 ? ERROR_ACCESS_DENIED : CRYPT_E_FILE_ERROR;
  auto text = vorn_emu::read_file(entry_path(*hash));
  if (!text) return TRUST_E_NOSIGNATURE;
  auto entry = nlohmann::json::parse(*text, nullptr, false);
  if (entry.is_discarded() || !entry.is_object()) return TRUST_E_NOSIGNATURE;
  std::string status = entry.value("status", "");
  if (status == "untrusted_root") return CERT_E_UNTRUSTEDROOT;
  if (status == "expired") return CERT_E_EXPIRED;
  if (status == "tampered") return TRUST_E_BAD_DIGEST;
  if (status != "valid") return TRUST_E_FAIL;
  if (auto signer = entry.find("signer"); signer != entry.end() && signer->is_string()) {
    state->has_signer = true;
    state->context.name = to_utf16(signer->get<std::string>());
    state->signer.cert.cbStruct = sizeof(CRYPT_PROVIDER_CERT);
    state->signer.cert.pCert = &state->context;
  }
  return 0;
}

CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE state) {
  std::lock_guard lock(states().mutex);
  auto* data = static_cast<CRYPT_PROVIDER_DATA*>(state);
  return states().open.count(data) ? data : nullptr;
}

CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* data, DWORD signer, BOOL counter_signer,
                                                    DWORD) {
  if (!data || !data->has_signer || signer != 0 || counter_signer) return nullptr;
  return &data->signer;
}

CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* signer, DWORD cert) {
  if (!signer || cert != 0) return nullptr;
  return &signer->cert;
}

DWORD CertGetNameStringW(PCCERT_CONTEXT cert, DWORD type, DWORD, void*, LPWSTR name, DWORD size) {
  // Like Windows: the count includes the terminating NUL; a missing name is
  // the empty string (a count of 1); a short buffer gets a truncated name.
  std::u16string text = cert && type == CERT_NAME_SIMPLE_DISPLAY_TYPE ? cert->name : std::u16string();
  if (!name || size == 0) return static_cast<DWORD>(text.size() + 1);
  if (text.size() + 1 > size) text.resize(size - 1);
  std::memcpy(name, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(text.size() + 1);
}

}  // extern "C"
