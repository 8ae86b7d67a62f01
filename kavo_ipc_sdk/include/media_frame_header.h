/* The 24-byte little-endian record header written in front of every frame
 * in SD-card ".media" files and in cloud-storage slices, and the one place
 * that turns it into bytes and back. SD stream storage, SD playback and
 * download, and the cloud recorder call it; nobody else lays out or reads
 * these bytes by hand.
 *
 * Layout: u32 type @0, u32 size @4, u64 timestamp (ms) @8, u64 pts @16; the
 * payload of `size` bytes follows directly, the next header follows the
 * payload with no gap. */
#ifndef MEDIA_FRAME_HEADER_H
#define MEDIA_FRAME_HEADER_H

#include <stddef.h>
#include <stdint.h>

#include "kavo_ipc_ring_buffer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MEDIA_FRAME_HEADER_LEN 24u

typedef struct {
    uint32_t type;      /* media_frame_type_t of the frame */
    uint32_t size;      /* payload bytes after the header */
    uint64_t timestamp; /* wall-clock POSIX ms (ring node timestamp) */
    uint64_t pts;       /* producer pts (ring node pts, microseconds) */
} media_frame_header_t;

/* The header of a ring-buffer node: type, size, timestamp, pts. */
void media_frame_header_from_node(const ring_buffer_node_t* node, media_frame_header_t* hdr);

/* Writes the 24 header bytes. Returns 24, or -2 for a missing argument or
 * an output shorter than 24 bytes. */
int media_frame_header_pack(const media_frame_header_t* hdr, uint8_t* out, size_t outLen);

/* Reads a header from the first 24 bytes of `in`. Returns 24, or -2 for a
 * missing argument or fewer than 24 bytes. Field values are not judged. */
int media_frame_header_parse(const uint8_t* in, size_t inLen, media_frame_header_t* hdr);

/* Bounded walk over a buffer holding a sequence of records. */
typedef struct {
    const uint8_t* buf;
    size_t len;
    size_t pos; /* offset of the next header */
} media_record_reader_t;

void media_record_reader_init(media_record_reader_t* rd, const uint8_t* buf, size_t len);

/* Takes the next record: 0 with the header and a pointer to its payload
 * inside the buffer; 1 at the clean end of the buffer; -2 when the header or
 * the payload is cut short, or the payload is larger than maxPayload
 * (0 = no limit). On -2 the position does not move. */
int media_record_next(media_record_reader_t* rd, uint32_t maxPayload,
                      media_frame_header_t* hdr, const uint8_t** payload);

#ifdef __cplusplus
}
#endif
#endif
