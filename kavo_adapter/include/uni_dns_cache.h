/* DNS cache of the socket adapter: host names resolved to IPv4 addresses
 * (host byte order) through a table of 8 hosts with one lock.
 * Callers: the platform start-up (init), the HTTP and TLS clients, the MQTT
 * client and unw_tcp_connect_host (resolve, and clear after a failed
 * connection to a cached address).
 *
 * Names are matched exactly and without regard to ASCII case: a cached
 * "a.test" answers "A.Test" but never "a.test.evil", and clearing one name
 * clears no other. Entries never expire. The table and its lock exist from
 * program start, so a lookup or clear before the platform start-up is safe
 * and works; init/deinit only mark the cache's life cycle, which lets the
 * platform start-up succeed only once. */
#ifndef UNI_DNS_CACHE_H
#define UNI_DNS_CACHE_H

#include <stdint.h>

#include "kavo_error.h"

#ifdef __cplusplus
extern "C" {
#endif

#define UNW_DNS_CACHE_SLOTS    (8)
/* Longest name kept in the cache; longer names resolve but are not cached. */
#define UNW_DNS_CACHE_NAME_MAX (127)
#define UNW_RESOLVE_FAILED     (-3000)

/* 0; -1 when the cache was started already. */
int unw_dns_cache_init(void);
/* Empties the table and ends the life cycle; 0; -1 when not started. */
int unw_dns_cache_deinit(void);

/* A numeric dotted IPv4 text is taken as it is (no lookup, nothing cached);
 * any other name is answered from the cache or resolved by the system and
 * cached while a slot is free (a full cache stores nothing). The lock is
 * held during the lookup, so concurrent resolutions wait for each other.
 * 0 or -3000 (NULL/empty host, NULL out, lookup failure). */
int unw_resolve_host(const char* host, uint32_t* addr);
/* Empties the slot of exactly this host (case ignored) and prints
 * "clean dns info for %s\n" when there was one. 0; -1 for NULL. */
int unw_dns_cache_clear_host(const char* host);
/* Empties all slots; 0. */
int unw_dns_cache_clear_all(void);

#ifdef __cplusplus
}
#endif
#endif
