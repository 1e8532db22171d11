/* The macOS XPC bootstrap module: one exchange of certificate fingerprints
 * with the Vorn server's bootstrap Mach service, whose peer must meet the
 * server's code-signing requirement. Texts are NUL-terminated UTF-8; every
 * text the module returns is a heap copy released only with
 * xpc_bootstrap_free_string. */
#ifndef XPC_BOOTSTRAP_MACOS_H
#define XPC_BOOTSTRAP_MACOS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sends clientFingerprint and waits up to 5 seconds for the reply. Returns
 * 0 with the server's fingerprint in *serverFingerprint and null in *error,
 * or 1 with null in *serverFingerprint and the reason in *error. A non-zero
 * codeSigningDisabled leaves the peer requirement out. */
int32_t xpc_bootstrap_exchange(const char* clientFingerprint, int32_t codeSigningDisabled, char** serverFingerprint,
                               char** error);

/* Frees a text returned by xpc_bootstrap_exchange; null is ignored. */
void xpc_bootstrap_free_string(char* text);

#ifdef __cplusplus
}
#endif

#endif
