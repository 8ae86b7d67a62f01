/* DNS cache of the socket adapter (8 host slots). Only its life cycle is
 * here so far: the platform start-up creates it, and a second creation
 * fails with -1, which makes the platform start-up succeed only once. */
#ifndef UNI_DNS_CACHE_H
#define UNI_DNS_CACHE_H

#include "kavo_error.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0; -1 when the cache exists already; the mutex error. */
int unw_dns_cache_init(void);
/* Frees the cache; 0; -1 when it does not exist. */
int unw_dns_cache_deinit(void);

#ifdef __cplusplus
}
#endif
#endif
