/* Per-host CA certificates for the TLS client. The TLS client declares these
 * hooks; the camera cloud services (kavo_ipc_sdk, its CA cache) implement
 * them, so a program that links the TLS client links kavo_ipc_sdk too.
 *
 * cloud_append_ca_for_url: parses the CA cached for the host into chain;
 *   its result is not judged by the TLS client.
 * cloud_replace_ca: fetches the host's CA again from the cloud. Called by
 *   the TLS client after a failed handshake, once the failed session is
 *   freed; the cache ignores calls made while it is itself fetching (the
 *   certificate request may run over TLS and fail too). */
#ifndef TLS_CA_HOOKS_H
#define TLS_CA_HOOKS_H

#include <mbedtls/x509_crt.h>

#ifdef __cplusplus
extern "C" {
#endif

int cloud_append_ca_for_url(mbedtls_x509_crt* chain, const char* host);
int cloud_replace_ca(const char* host);

#ifdef __cplusplus
}
#endif
#endif
