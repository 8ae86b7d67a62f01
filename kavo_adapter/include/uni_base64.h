/* Standard base64 (RFC 4648 alphabet, '=' padding) for the cloud SDK.
 * Callers: the signed HTTPS API, the payload codec, the device database
 * (type-7 fields, Wi-Fi credentials) and the camera cloud services. The
 * decoder is fed by cloud, LAN and radio input, so it validates every
 * character and never writes beyond the capacity it is given. */
#ifndef UNI_BASE64_H
#define UNI_BASE64_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The encoding alphabet. */
extern const char base64char[];

/* Decoder results besides the byte count. */
#define BASE64_ERR_BAD_INPUT   (-1) /* character outside the alphabet, bad padding or length */
#define BASE64_ERR_INVALID     (-2) /* NULL argument */
#define BASE64_ERR_SMALL_BUF   (-4) /* decoded bytes would not fit the output */

/* Writes 4 * ceil(len / 3) characters and a NUL into out, which must hold
 * that many plus one; returns out (NULL for a NULL argument). */
char* base64_encode(const uint8_t* data, char* out, size_t len);

/* Decodes the NUL-terminated text into out (at most outCap bytes). The text
 * length must be a multiple of four and '=' may appear only as the last one
 * or two characters. Returns the number of bytes, or a negative code above;
 * on error the output content is unspecified but never overrun. */
int base64_decode(const char* text, uint8_t* out, size_t outCap);

#ifdef __cplusplus
}
#endif
#endif
