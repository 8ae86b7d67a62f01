/* Replay window of the cloud's binary-header payloads: a (source, sequence)
 * pair that was already accepted is refused; a fresh pair never is. Pairs
 * are remembered for MQC_PCMCD_WINDOW_S seconds (the MQTT application
 * refuses messages whose "t" is older than that once the clock is synced)
 * and at most MQC_PCMCD_MAX pairs. Called by the payload codec on the
 * MQTT channel's thread and by the MQTT application. */
#ifndef MQC_PCMCD_H
#define MQC_PCMCD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MQC_PCMCD_WINDOW_S 600
#define MQC_PCMCD_MAX 4096

/* 0 when the pair was not accepted before; -1 replayed. */
int mqc_pcmcd_check(uint32_t source, uint32_t seq);
/* Records an accepted pair: 0, or -1 when it was recorded already (a
 * replay that raced the first copy). */
int mqc_pcmcd_commit(uint32_t source, uint32_t seq);
void mqc_pcmcd_clear(void);

#ifdef __cplusplus
}
#endif
#endif
