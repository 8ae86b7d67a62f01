/* G.711 conversion between 16-bit linear PCM (machine byte order) and one
 * A-law or mu-law code per sample. The WebRTC viewer sessions encode the
 * door station's audio with it; the application decodes G.711 talk-back
 * with it before playing. No state. */
#ifndef KAVO_G711_H
#define KAVO_G711_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The law flag: 0 is A-law, any other value mu-law. */
#define KAVO_G711_ALAW 0
#define KAVO_G711_ULAW 1

/* len: input bytes (an odd last byte is ignored); one code per sample into
 * out, their number into *out_count (when given). 0; -1 when pcm or out is
 * NULL. */
int kavo_g711_encode(uint8_t law, const int16_t* pcm, uint32_t len, uint8_t* out,
                     uint32_t* out_count);
/* Halves a 16 kHz input without filtering: code i is sample 2i, len / 4
 * codes. 0; -1 as above. */
int kavo_g711_encode_16K(uint8_t law, const int16_t* pcm, uint32_t len, uint8_t* out,
                         uint32_t* out_count);
/* count codes into count samples; *out_len (when given) their bytes. 0; -1
 * when codes or pcm is NULL. */
int kavo_g711_decode(uint8_t law, const uint8_t* codes, uint32_t count, int16_t* pcm,
                     uint32_t* out_len);

#ifdef __cplusplus
}
#endif
#endif
