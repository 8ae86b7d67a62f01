/* Per-host CA certificate cache of the camera cloud services: up to 10 CA
 * certificates, each kept with the host or URL text it was fetched for, that
 * the TLS client adds to its chain when it connects to that host, and
 * fetches again after a failed handshake. Implements the hooks declared by
 * the TLS client (tls_ca_hooks.h); the cloud log upload asks for new hosts.
 *
 * The certificate request itself (a cloud API call over HTTPS) is given as a
 * fetch function until the cloud API calls are in place. The cache lock is
 * never held while fetching, and fetch failures that occur while the cache
 * is fetching do not start another fetch. */
#ifndef CLOUD_CA_CACHE_H
#define CLOUD_CA_CACHE_H

#include <mbedtls/x509_crt.h>
#include "tls_ca_hooks.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CLOUD_CA_CACHE_SLOTS 10
#define CLOUD_CA_TEXT_MAX 255
#define OPRT_CA_NOT_FOUND (-901)
#define OPRT_CA_GET_FAILED (-803)

/* Asks the cloud for the host's certificate. On success returns 0 and the
 * reply's "result" text (base64 DER, allocated with Malloc, freed by the
 * cache) in *result, which is NULL when the reply had none. */
typedef int (*cloud_ca_fetch_fn)(const char* host, char** result);

void cloud_ca_set_fetcher(cloud_ca_fetch_fn fn);

/* (chain, text): -2 NULL; -901 nothing cached; else the parse result. */
int cloud_append_ca_for_url(mbedtls_x509_crt* chain, const char* host);
/* Fetches the entry's certificate again (3 attempts). 0; -1 no entry (or a
 * fetch already running on this thread); -3 no memory; -803 no result. */
int cloud_replace_ca(const char* host);
/* Makes sure a CA is cached for host (3 attempts; a full cache gives up its
 * oldest entry). 0; -2 NULL; -803 the fetch failed. type is not used. */
int cloud_require_new_ca(const char* host, int type);
/* Empties the cache. */
void cloud_ca_cache_clear(void);

#ifdef __cplusplus
}
#endif
#endif
