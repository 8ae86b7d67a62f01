/* The seeds of the LAN keys: the pre-activation key of the TCP control
 * protocol, the discovery key of the UDP broadcast and the AP-mode key of
 * the pairing receiver are each the MD5 digest of a 16-byte seed. The seeds
 * are settings with built-in defaults that the mobile application shares;
 * a product build or a test replaces them with lan_seed_set before the LAN
 * services start. Read by the LAN protocol, the discovery broadcast and the
 * AP-mode receiver; the keys never reach a log. */
#ifndef LAN_SEEDS_H
#define LAN_SEEDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LAN_SEED_LEN 16

typedef enum {
    LAN_SEED_PRE_ACTIVE = 0, /* TCP frames before activation */
    LAN_SEED_DISCOVERY = 1,  /* the discovery broadcast */
    LAN_SEED_AP_CFG = 2,     /* AP-mode configuration datagrams */
    LAN_SEED_COUNT
} LAN_SEED_E;

/* 0; -2 for a bad selector or NULL. */
int lan_seed_set(LAN_SEED_E which, const uint8_t seed[LAN_SEED_LEN]);
/* Back to the built-in defaults (tests). */
void lan_seed_reset(void);
/* The 16-byte key of the seed (its MD5 digest). 0; -2 as above. */
int lan_seed_key(LAN_SEED_E which, uint8_t key[16]);

#ifdef __cplusplus
}
#endif
#endif
