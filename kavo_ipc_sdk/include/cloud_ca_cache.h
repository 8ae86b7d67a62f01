/* Per-host CA certificate cache of the camera cloud services: ten entries,
 * each a host name, the certificate the cloud gave for it (base64 DER,
 * decoded and checked to parse) and the feature that asked (1 cloud
 * recording, 2 notifications, 9 log upload). The TLS client adds the
 * host's certificate to its chain before every handshake and asks for it
 * again after a failed one (tls_ca_hooks.h); the uploaders ask for the
 * store's host before they connect.
 *
 * The cache lock is never held while the cloud is asked: a fetch reserves
 * its free entry first, so two concurrent requests never take the same
 * entry, and lookups skip reserved entries. A replacement keeps the old
 * certificate usable until the new one is stored. The certificate request
 * is itself an HTTPS call: a failed handshake made while this thread is
 * fetching starts no nested fetch. */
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

/* Asks the cloud for the host's certificate: 0 and the reply's text (base64
 * DER, Malloc'd, freed by the cache; NULL when the reply had none). */
typedef int (*cloud_ca_fetch_fn)(const char* host, char** result);

/* The SDK's init installs the cloud's certificate request
 * (http_iot_ca_fetch); without one every fetch fails. */
void cloud_ca_set_fetcher(cloud_ca_fetch_fn fn);

/* -2 NULL; -901 nothing cached; else the parser's result. */
int cloud_append_ca_for_url(mbedtls_x509_crt* chain, const char* host);
/* Fetches the cached host's certificate again (3 attempts). 0; -1 not
 * cached (or this thread is fetching already); -2 NULL; -3 no memory; -803
 * the fetch failed or gave no certificate. */
int cloud_replace_ca(const char* host);
/* Makes sure a certificate for host is cached (3 attempts). 0; -1 no free
 * entry ("can not store more CA"); -2 NULL or a name over 255 characters;
 * -3 no memory; -803 the fetch failed or gave no certificate. */
int cloud_require_new_ca(const char* host, int ca_type);
/* Empties the cache. */
void cloud_ca_cache_clear(void);

#ifdef __cplusplus
}
#endif
#endif
