/* CRC-32 (IEEE 802.3, reflected 0xEDB88320) and CRC-8 (Dallas/Maxim,
 * reflected 0x8C) of the cloud SDK. Callers: the key-value store, the LAN
 * frames, the MQTT wake-up packet, the Wi-Fi pairing decoders and the hash
 * map (which uses the CRC-32 table). Lengths cover the whole buffer. */
#ifndef UNI_CRC_H
#define UNI_CRC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Initial value 0xFFFFFFFF, final inversion: "123456789" -> 0xCBF43926. */
uint32_t crc32_calc(const void* data, size_t len);
/* Initial value 0, no final inversion: "123456789" -> 0xA1. */
uint8_t crc8_calc(const void* data, size_t len);
/* The 256-entry CRC-32 table. */
const uint32_t* crc32_table(void);

#ifdef __cplusplus
}
#endif
#endif
