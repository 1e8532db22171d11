/* The part of the Win32 API that the Windows adapters call, for Linux.
 * Declarations follow the Windows SDK's names, types and values; the
 * behaviour lives in the emulation library (state under the emulation root,
 * see docs/emulation.md). Text is UTF-16 as on Windows, so WCHAR is
 * char16_t here (wchar_t is 32-bit on Linux). */
#pragma once

#include <cstdarg>
#include <cstdint>

typedef std::uint32_t DWORD;
typedef std::uint32_t ULONG;
typedef std::int32_t LONG;
typedef LONG LSTATUS;
typedef LONG HRESULT;
typedef int BOOL;
typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
// UTF-16 code units, so every text parameter and buffer size below counts char16_t units, not
// bytes.
typedef char16_t WCHAR;
typedef std::uintptr_t ULONG_PTR;
typedef std::intptr_t LONG_PTR;
// The emulation hands out small integer ids cast to pointers, so a HANDLE is only a key into its
// handle table and is never dereferenced.
typedef void* HANDLE;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;
typedef DWORD* PDWORD;
typedef ULONG* PULONG;
typedef BYTE* LPBYTE;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef DWORD REGSAM;
// HKEY__ is never defined; only the pointer value identifies a key.
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef struct HWND__* HWND;
typedef struct _SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

#define WINAPI
// Functions return these as BOOL, and the emulation tests arguments with != FALSE, so any non-zero
// value counts as true.
#define TRUE 1
#define FALSE 0
// WaitForMultipleObjects takes this value as "no deadline"; any other value is a timeout in
// milliseconds.
#define INFINITE 0xFFFFFFFFu
// Casting -1 through LONG_PTR gives the all-ones pointer, distinct from null: CreateFileW fails
// with this, while CreateEventW fails with null.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
// The cast through LONG sign-extends the value before it widens to a pointer, matching the SDK's
// definition on 64-bit targets.
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))

/* System error codes. */
#define ERROR_SUCCESS 0L
// FormatMessageW has a text for each code in this list except ERROR_MR_MID_NOT_FOUND.
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_DATA 13L
#define ERROR_GEN_FAILURE 31L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_BAD_FILE_TYPE 222L
// A pipe connect refused with EAGAIN, meaning the listener's queue is full, maps to this code.
#define ERROR_PIPE_BUSY 231L
#define ERROR_NO_DATA 232L
#define ERROR_PIPE_NOT_CONNECTED 233L
#define ERROR_MORE_DATA 234L
// FormatMessageW's own error for an id it has no text for.
#define ERROR_MR_MID_NOT_FOUND 317L
// The result of an overlapped transfer that was cancelled, or whose pipe was closed, before it
// completed.
#define ERROR_OPERATION_ABORTED 995L
// GetOverlappedResult without waiting, while the transfer is still running.
#define ERROR_IO_INCOMPLETE 996L
// The last error when ReadFile or WriteFile returns FALSE because an overlapped transfer was
// queued rather than failed.
#define ERROR_IO_PENDING 997L
#define ERROR_KEY_DELETED 1018L
#define ERROR_NOT_FOUND 1168L
#define ERROR_TIMEOUT 1460L

/* Registry. */
#define KEY_READ 0x20019u
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u
#define REG_NOTIFY_CHANGE_LAST_SET 0x4u

/* Waits. */
#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 258u
// Shares its value with INFINITE, but this one is only returned and INFINITE is only passed in.
#define WAIT_FAILED 0xFFFFFFFFu

/* Files and pipes. */
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
#define FILE_SHARE_DELETE 0x4u
// The only creation mode CreateFileW accepts.
#define OPEN_EXISTING 3u
// Stored on the pipe at open; without it, ReadFile and WriteFile block even when given an
// OVERLAPPED.
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

/* Processes. */
#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
#define SYNCHRONIZE 0x00100000u

/* Messages. */
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x200u
// FormatMessageW rejects any call without this flag.
#define FORMAT_MESSAGE_FROM_SYSTEM 0x1000u

// For pipes the emulation keeps the outcome here: Internal holds an error code, or STATUS_PENDING
// while a transfer runs; InternalHigh holds the bytes moved; hEvent, if it is an event handle, is
// reset when a transfer is queued and set when it finishes.
typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
} GUID;

/* WinTrust and Crypt32. */
#define WINTRUST_ACTION_GENERIC_VERIFY_V2 \
  { 0xaac56b, 0xcd44, 0x11d0, { 0x8c, 0xc2, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee } }
#define WTD_UI_NONE 2u
#define WTD_REVOKE_NONE 0u
#define WTD_CHOICE_FILE 1u
#define WTD_STATEACTION_VERIFY 1u
#define WTD_STATEACTION_CLOSE 2u
#define WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT 0x80u
#define WTD_CACHE_ONLY_URL_RETRIEVAL 0x1000u
#define WTD_DISABLE_MD2_MD4 0x2000u
#define TRUST_E_PROVIDER_UNKNOWN ((HRESULT)0x800B0001)
#define TRUST_E_NOSIGNATURE ((HRESULT)0x800B0100)
#define TRUST_E_BAD_DIGEST ((HRESULT)0x80096010)
#define TRUST_E_FAIL ((HRESULT)0x800B010B)
#define CERT_E_EXPIRED ((HRESULT)0x800B0101)
#define CERT_E_UNTRUSTEDROOT ((HRESULT)0x800B0109)
#define CRYPT_E_FILE_ERROR ((HRESULT)0x80092003)
#define CERT_NAME_SIMPLE_DISPLAY_TYPE 4u

typedef struct WINTRUST_FILE_INFO_ {
  DWORD cbStruct;
  LPCWSTR pcwszFilePath;
  HANDLE hFile;
  GUID* pgKnownSubject;
} WINTRUST_FILE_INFO;

// A verify call (dwStateAction VERIFY) leaves a state in hWVTStateData until a CLOSE call with the
// same structure; open_trust_state_count() counts the states still open.
typedef struct _WINTRUST_DATA {
  DWORD cbStruct;
  LPVOID pPolicyCallbackData;
  LPVOID pSIPClientData;
  DWORD dwUIChoice;
  DWORD fdwRevocationChecks;
  DWORD dwUnionChoice;
  union {
    WINTRUST_FILE_INFO* pFile;
    void* pCatalog;
    void* pBlob;
    void* pSgnr;
    void* pCert;
  };
  DWORD dwStateAction;
  HANDLE hWVTStateData;
  WCHAR* pwszURLReference;
  DWORD dwProvFlags;
  DWORD dwUIContext;
  void* pSignatureSettings;
} WINTRUST_DATA;

// Incomplete type: callers only pass the pointer from WTHelperGetProvCertFromChain on to
// CertGetNameStringW.
typedef struct _CERT_CONTEXT CERT_CONTEXT;
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

typedef struct _CRYPT_PROVIDER_CERT {
  DWORD cbStruct;
  PCCERT_CONTEXT pCert;
} CRYPT_PROVIDER_CERT;

// Both are opaque to callers and only passed between the WTHelper functions.
typedef struct _CRYPT_PROVIDER_SGNR CRYPT_PROVIDER_SGNR;
typedef struct _CRYPT_PROVIDER_DATA CRYPT_PROVIDER_DATA;

extern "C" {

// The value is per thread, as on Windows; every failing emulated call sets it.
DWORD GetLastError(void);
void SetLastError(DWORD code);
// size counts WCHARs including the NUL; the return value excludes it, and is 0 on failure.
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPWSTR buffer, DWORD size,
                     va_list* arguments);

BOOL CloseHandle(HANDLE handle);
// Named events are refused with ERROR_NOT_SUPPORTED.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manual_reset, BOOL initial_state, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Waits for any one handle only; wait_all and more than 64 handles are refused.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);
void Sleep(DWORD milliseconds);

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM desired, PHKEY result);
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watch_subtree, DWORD filter, HANDLE event, BOOL asynchronous);
LSTATUS RegCloseKey(HKEY key);

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share_mode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD creation, DWORD flags, HANDLE template_file);
BOOL GetNamedPipeServerProcessId(HANDLE pipe, PULONG server_process_id);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written, LPOVERLAPPED overlapped);
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait);
// Only asks pending transfers to stop; their result still has to be collected with
// GetOverlappedResult.
BOOL CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);
DWORD GetFileAttributesW(LPCWSTR name);

HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD process_id);
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR name, PDWORD size);

LONG WinVerifyTrust(HWND window, GUID* action, LPVOID data);
CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE state);
CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* data, DWORD signer, BOOL counter_signer,
                                                    DWORD counter_signer_index);
CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* signer, DWORD cert);
DWORD CertGetNameStringW(PCCERT_CONTEXT cert, DWORD type, DWORD flags, void* type_para, LPWSTR name, DWORD size);

}  // extern "C"
