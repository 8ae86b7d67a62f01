// Serialiser and parser of the 24-byte media record header.
#include "media_frame_header.h"

namespace {

void put_le32(uint8_t* p, uint32_t v)
{
    // Shifting the value instead of copying its memory gives the same byte order on any host:
    // 0x01020304 is written as 04 03 02 01.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_le64(uint8_t* p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get_le32(const uint8_t* p)
{
    uint32_t v = 0;
    // Starts at the highest byte, so p[0] is shifted in last and ends up lowest.
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

uint64_t get_le64(const uint8_t* p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

extern "C" {

void media_frame_header_from_node(const ring_buffer_node_t* node, media_frame_header_t* hdr)
{
    if (node == nullptr || hdr == nullptr) return;
    hdr->type = static_cast<uint32_t>(node->type);
    hdr->size = node->size;
    hdr->timestamp = node->timestamp;
    hdr->pts = node->pts;
}

int media_frame_header_pack(const media_frame_header_t* hdr, uint8_t* out, size_t outLen)
{
    if (hdr == nullptr || out == nullptr || outLen < MEDIA_FRAME_HEADER_LEN) return -2;
    put_le32(out + 0, hdr->type);
    put_le32(out + 4, hdr->size);
    put_le64(out + 8, hdr->timestamp);
    put_le64(out + 16, hdr->pts);
    return static_cast<int>(MEDIA_FRAME_HEADER_LEN);
}

int media_frame_header_parse(const uint8_t* in, size_t inLen, media_frame_header_t* hdr)
{
    if (in == nullptr || hdr == nullptr || inLen < MEDIA_FRAME_HEADER_LEN) return -2;
    hdr->type = get_le32(in + 0);
    hdr->size = get_le32(in + 4);
    hdr->timestamp = get_le64(in + 8);
    hdr->pts = get_le64(in + 16);
    return static_cast<int>(MEDIA_FRAME_HEADER_LEN);
}

void media_record_reader_init(media_record_reader_t* rd, const uint8_t* buf, size_t len)
{
    if (rd == nullptr) return;
    rd->buf = buf;
    // A null buffer counts as empty, so the first media_record_next returns 1 and never touches
    // the pointer.
    rd->len = buf != nullptr ? len : 0;
    rd->pos = 0;
}

int media_record_next(media_record_reader_t* rd, uint32_t maxPayload,
                      media_frame_header_t* hdr, const uint8_t** payload)
{
    // The position test keeps the unsigned subtraction below from wrapping.
    if (rd == nullptr || hdr == nullptr || payload == nullptr || rd->pos > rd->len) return -2;
    const size_t left = rd->len - rd->pos;
    if (left == 0) return 1;
    media_frame_header_t h;
    // Parsing into a local leaves the caller's header and payload pointer untouched when the
    // record is refused.
    if (media_frame_header_parse(rd->buf + rd->pos, left, &h) < 0) return -2;
    if (maxPayload != 0 && h.size > maxPayload) return -2;
    // The parse succeeded, so at least 24 bytes are left and the subtraction cannot wrap. With 30
    // bytes left, a size of 6 fits and 7 is refused.
    if (h.size > left - MEDIA_FRAME_HEADER_LEN) return -2;
    *hdr = h;
    *payload = rd->buf + rd->pos + MEDIA_FRAME_HEADER_LEN;
    // Moves only after every check has passed, which lets a caller retry from the same record.
    rd->pos += MEDIA_FRAME_HEADER_LEN + h.size;
    return 0;
}

}  // extern "C"
