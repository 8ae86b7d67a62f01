/* The payload codec: the device's JSON texts into the protected payloads of
 * MQTT PUBLISHes (channel 1, versions "2.1" and "2.2") and LAN frames
 * (channel 0, "3.1", "3.2", "3.3"), and received payloads back into plain
 * text. The version, the local key (AES-128-ECB) and the signature's key
 * are the device's own (a consistent snapshot of gw_cntl); the version
 * characters a payload carries are not looked at. Callers: the MQTT
 * application and the LAN protocol. Stateless except for the MQTT replay
 * window it consults (mqc_pcmcd.h). */
#ifndef PACK_DATA_H
#define PACK_DATA_H

#include <stdint.h>

#include "uni_time.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PACK_CMD_LAN  0
#define PACK_CMD_MQTT 1

#define OPRT_PACK_CRC_FAILED (-939)

/* data: the device's JSON text (a JSON object for the LAN). 0 and a new
 * payload (Malloc'd, with a NUL after *out_len bytes; the caller Frees it);
 * -2 NULL arguments or data that is not JSON; -1 bad cmd, no matching
 * version, a LAN text without "}"; -3 no memory; AES codes. */
int pack_data_with_cmd(uint8_t cmd, const char* data, int protocol, int seq, uint8_t** out,
                       uint32_t* out_len);
/* 0 and a new NUL-terminated text (Malloc'd; the caller Frees it); -2 NULL
 * or a length of 14 or less; -1 bad cmd, no matching version, signature
 * mismatch, bad base64, no "}" in the text, a replayed MQTT payload;
 * -939 MQTT CRC mismatch; -3 no memory; AES codes. */
int parse_data_with_cmd(uint8_t cmd, const uint8_t* data, uint32_t len, char** out);

/* Tests: the clock of the "t" member (NULL: the time service). */
typedef TIME_T (*pack_clock_fn)(void);
void pack_data_set_clock(pack_clock_fn fn);

#ifdef __cplusplus
}
#endif
#endif
