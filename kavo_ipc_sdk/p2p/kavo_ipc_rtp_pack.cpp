// RTP packers of the P2P senders: RFC 3550 headers, RFC 6184 (H.264) and
// RFC 7798 (H.265) single-NAL packets and fragmentation units, RFC 3640 AAC
// with one AU header, and G.711/PCM as the bare payload.
#include "kavo_ipc_rtp_pack.h"

#include <string.h>

#include <atomic>

#include "kavo_ipc_ring_buffer.h"
#include "uni_log.h"

namespace {

// Length cap for kavo_ipc_get_annexb_nalu when the ring buffer gives no positive maximum, as
// before channel 0 is initialised.
constexpr int kDefaultMaxFrame = 307200;
// Audio frames above these limits are not split: the packer reports a packet length of 0 and
// returns 0.
constexpr uint32_t kPcmMaxFrame = 1414;
constexpr uint32_t kAacMaxFrame = 1416;
constexpr uint8_t kPtH264 = 96;
constexpr uint8_t kPtH265 = 95;
constexpr uint8_t kPtAac = 97;
constexpr uint32_t kSsrcVideo = 10;
constexpr uint32_t kSsrcAudio = 11;

// Counters per slot. One caller packs a slot at a time; the atomics only
// keep readers of other slots' counters well-defined.
struct Counters {
    // The video and PCM packers increment before use, so a slot's first packet carries 1, and the
    // 16-bit counter wraps from 65535 to 0 as RTP expects.
    std::atomic<uint16_t> h264{0};
    std::atomic<uint16_t> h265{0};
    std::atomic<uint16_t> audio{0};
    std::atomic<uint16_t> aac_seq{0};
    std::atomic<uint32_t> aac_ssrc{0};
};
Counters g_slots[KAVO_RTP_SLOT_NUM];

bool SlotOk(int slot) { return slot >= 0 && slot < KAVO_RTP_SLOT_NUM; }

// RTP fields are big-endian, the opposite of the media record header. Bits above the low 16 are
// dropped.
void Put16(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void Header(uint8_t* p, bool marker, uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc)
{
    // 0x80 is RTP version 2 with no padding, no extension and no contributing sources, so the
    // header is 12 bytes long. The marker shares the next byte with the payload type: type 96 with
    // the marker set gives 0xE0.
    p[0] = 0x80;
    p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (pt & 0x7F));
    Put16(p + 2, seq);
    Put32(p + 4, ts);
    Put32(p + 8, ssrc);
}

// 4 for 00 00 00 01 at p, 3 for 00 00 01, else 0; n bytes may be read.
int StartCodeAt(const uint8_t* p, int n)
{
    // The length test comes first, so no byte past n is read.
    if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
    if (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
    return 0;
}

// The checks both video packers share; false when the packet is refused.
bool VideoArgsOk(const kavo_nalu_t* nalu, uint32_t offset, int mode, uint8_t* pkt,
                 uint32_t* pkt_len, int slot)
{
    if (nalu == nullptr || nalu->buf == nullptr || pkt == nullptr || pkt_len == nullptr) {
        PR_ERR("input param error[%p][%p][%p]\n", static_cast<const void*>(nalu),
               static_cast<void*>(pkt), static_cast<void*>(pkt_len));
        return false;
    }
    // A whole unit and a first fragment both begin at the start of the payload. Any other offset
    // would mark bytes from the middle as the beginning of a unit.
    if ((mode == KAVO_RTP_NAL_SINGLE || mode == KAVO_RTP_NAL_FU_START) && offset != 0) {
        PR_ERR("param error[%d][%d]", mode, static_cast<int>(offset));
        return false;
    }
    if (!SlotOk(slot)) {
        PR_ERR("slot index error [%d]", slot);
        return false;
    }
    return true;
}

// Payload bytes from offset a of a NAL payload of n bytes in mode, or -1
// when the fragment does not lie inside it.
long FragmentBytes(int mode, uint32_t a, uint32_t n)
{
    // The last fragment takes whatever is left, including nothing when a equals n, while start and
    // middle fragments are exactly KAVO_RTP_FRAGMENT_LEN long. The caller therefore has to switch
    // to the end mode once the remainder fits its packet buffer.
    if (mode == KAVO_RTP_NAL_FU_END) return a <= n ? static_cast<long>(n - a) : -1;
    return a + KAVO_RTP_FRAGMENT_LEN <= n ? KAVO_RTP_FRAGMENT_LEN : -1;
}

}  // namespace

// Finds the first start code and measures up to the next one, or to the end of the data. The
// returned offset and length both include the start code. For 00 00 00 01 67 AA 00 00 01 68 BB the
// result is offset 0 and length 6. Calling again with data advanced by offset plus length yields
// the next unit. On failure nal_len is left as it was.
extern "C" int kavo_ipc_get_nal_offset(const uint8_t* data, int len, int* nal_len)
{
    if (data == nullptr || nal_len == nullptr || len < 4) {
        PR_ERR("input param error [%p] [%p] [%d]", static_cast<const void*>(data),
               static_cast<void*>(nal_len), len);
        return -1;
    }
    int first = -1, sc = 0;
    // A start code is recognised only where at least five bytes remain, so a length of 4 passes
    // the argument check but always ends in -1.
    for (int i = 0; i <= len - 5; i++) {
        if ((sc = StartCodeAt(data + i, len - i)) != 0) {
            first = i;
            break;
        }
    }
    if (first < 0) return -1;
    int next = len;
    // Resumes behind the start code just found, otherwise the tail of a four-byte code would match
    // again as a three-byte one.
    for (int i = first + sc; i <= len - 5; i++) {
        if (StartCodeAt(data + i, len - i) != 0) {
            next = i;
            break;
        }
    }
    *nal_len = next - first;
    return first;
}

extern "C" int kavo_ipc_get_annexb_nalu(kavo_nalu_t* nalu, const uint8_t* data, int len)
{
    int max = kavo_ipc_ring_buffer_get_max_frame_size();
    if (max <= 0) max = kDefaultMaxFrame;
    if (nalu == nullptr || data == nullptr || len > max || len <= 3) {
        PR_ERR("error param [%p] [%p] [%d]\n", static_cast<void*>(nalu),
               static_cast<const void*>(data), len);
        return -1;
    }
    // The start code must sit at the very first byte; nothing is searched for here.
    const int sc = StartCodeAt(data, len);
    if (sc == 0) {
        PR_ERR("nalu head not 00 00 00 01 or 00 00 01");
        return -1;
    }
    // The header byte must follow the start code.
    if (len <= sc) {
        PR_ERR("error param [%p] [%p] [%d]\n", static_cast<void*>(nalu),
               static_cast<const void*>(data), len);
        return -1;
    }
    const uint8_t h = data[sc];
    nalu->startcodeprefix_len = sc;
    // Everything behind the start code counts as one unit, header byte included. Later start codes
    // are not looked for, so the caller passes one unit at a time.
    nalu->len = static_cast<uint32_t>(len - sc);
    // The flags are masked but not shifted down: a header byte of 0x67 gives forbidden_bit 0,
    // nal_reference_idc 0x60 and nal_unit_type 7.
    nalu->forbidden_bit = h & 0x80;
    nalu->nal_reference_idc = h & 0x60;
    nalu->nal_unit_type = h & 0x1F;
    // Points into the caller's data, which must stay valid as long as the unit is used.
    nalu->buf = data + sc;
    return 0;
}

namespace {

// One video packet of either codec: H.264 NAL units have a one-byte header
// and FU-A fragments, H.265 ones a two-byte header and FU fragments.
int PackVideo(bool h265, const kavo_nalu_t* nalu, uint32_t offset, int mode, uint8_t* pkt,
              uint32_t* pkt_len, uint32_t pts, int slot)
{
    if (!VideoArgsOk(nalu, offset, mode, pkt, pkt_len, slot)) return -1;
    const uint32_t hdr = h265 ? 2 : 1;
    // H.264 refuses units of 0 or 1 bytes; H.265 fragments need the header.
    if (h265 ? (mode != KAVO_RTP_NAL_SINGLE && nalu->len < hdr) : nalu->len <= 1) {
        PR_ERR("nalu len error [%d]", static_cast<int>(nalu->len));
        return -1;
    }
    // Has to run before FragmentBytes, which would treat an unknown mode as a middle fragment.
    if (mode < KAVO_RTP_NAL_SINGLE || mode > KAVO_RTP_NAL_FU_END) {
        // Nothing to send, and no sequence number spent on it.
        PR_ERR("param error[%d][%d]", mode, static_cast<int>(offset));
        *pkt_len = 0;
        return 0;
    }
    long take = 0;
    // Fragment offsets count from behind the NAL header. The length check above keeps len - hdr
    // from wrapping below zero.
    if (mode != KAVO_RTP_NAL_SINGLE &&
        (take = FragmentBytes(mode, offset, nalu->len - hdr)) < 0) {
        PR_ERR("param error[%d][%d]", mode, static_cast<int>(offset));
        return -1;
    }
    // All refusals are behind us. Taking the sequence number only now means a failed call leaves
    // no gap that a receiver would read as packet loss.
    Counters& c = g_slots[slot];
    const uint16_t seq = h265 ? ++c.h265 : ++c.h264;
    // The marker goes on the packet that completes a NAL unit, not only on the last unit of a
    // picture.
    const bool marker = mode == KAVO_RTP_NAL_SINGLE || mode == KAVO_RTP_NAL_FU_END;
    Header(pkt, marker, h265 ? kPtH265 : kPtH264, seq, pts, kSsrcVideo);
    uint8_t* p = pkt + KAVO_RTP_HEADER_LEN;
    const uint8_t* h = nalu->buf;
    if (mode == KAVO_RTP_NAL_SINGLE) {
        memcpy(p, h, nalu->len);
        if (!h265) p[0] = h[0] & 0x7F;  // the forbidden bit goes
        *pkt_len = KAVO_RTP_HEADER_LEN + nalu->len;
        return 0;
    }
    uint8_t type;
    if (h265) {
        type = (h[0] >> 1) & 0x3F;
        // Keeps the forbidden bit and the top layer bit and replaces the unit type with 49, the
        // H.265 fragmentation unit. A first byte of 0x26, type 19, becomes 0x62, and the FU header
        // of the start fragment is 0x93.
        p[0] = static_cast<uint8_t>((h[0] & 0x81) | (49 << 1));
        p[1] = h[1];
    } else {
        type = h[0] & 0x1F;
        // Keeps the reference bits and sets type 28, FU-A. A header of 0x65 becomes 0x7C, followed
        // by FU header 0x85 for the start, 0x05 for the middle and 0x45 for the end.
        p[0] = static_cast<uint8_t>((h[0] & 0x60) | 28);
    }
    p[hdr] = static_cast<uint8_t>(type | (mode == KAVO_RTP_NAL_FU_START ? 0x80 : 0) |
                                  (mode == KAVO_RTP_NAL_FU_END ? 0x40 : 0));
    // The original NAL header is left out, because the receiver rebuilds it from the bytes written
    // above.
    memcpy(p + hdr + 1, h + hdr + offset, static_cast<size_t>(take));
    *pkt_len = KAVO_RTP_HEADER_LEN + hdr + 1 + static_cast<uint32_t>(take);
    return 0;
}

}  // namespace

extern "C" int kavo_ipc_pack_h264_rtp_pack(const kavo_nalu_t* nalu, uint32_t offset, int mode,
                                           uint8_t* pkt, uint32_t* pkt_len, uint32_t pts, int slot)
{
    return PackVideo(false, nalu, offset, mode, pkt, pkt_len, pts, slot);
}

extern "C" int kavo_ipc_pack_h265_rtp_pack(const kavo_nalu_t* nalu, uint32_t offset, int mode,
                                           uint8_t* pkt, uint32_t* pkt_len, uint32_t pts, int slot)
{
    return PackVideo(true, nalu, offset, mode, pkt, pkt_len, pts, slot);
}

extern "C" int kavo_ipc_pack_pcm_rtp(const uint8_t* frame, uint32_t len, int codec,
                                     uint32_t* pkt_len, uint8_t* pkt, uint32_t pts, int slot)
{
    if (frame == nullptr || pkt_len == nullptr || pkt == nullptr || !SlotOk(slot)) {
        PR_ERR("input param error\n");
        return -2;
    }
    // Oversized input still returns 0, so the caller must look at pkt_len before sending. No
    // sequence number is used.
    if (len > kPcmMaxFrame) {
        *pkt_len = 0;
        return 0;
    }
    // 0 and 8 are the static RTP payload types of G.711 mu-law and A-law; every other codec value
    // gets the dynamic type 99.
    const uint8_t pt = codec == 133 ? 0 : codec == 134 ? 8 : 99;
    Header(pkt, false, pt, ++g_slots[slot].audio, pts, kSsrcAudio);
    memcpy(pkt + KAVO_RTP_HEADER_LEN, frame, len);
    *pkt_len = KAVO_RTP_HEADER_LEN + len;
    return 0;
}

extern "C" int kavo_ipc_parse_adts_header(const uint8_t* d, kavo_adts_header_t* h)
{
    if (d == nullptr || h == nullptr) {
        PR_ERR("input param error[%p][%p]", static_cast<const void*>(d), static_cast<void*>(h));
        return -2;
    }
    // Clearing first means that data without the sync word leaves an all-zero header behind the
    // -1. There is no length argument: the caller must supply at least the seven bytes d[0] to
    // d[6].
    memset(h, 0, sizeof *h);
    if (d[0] != 0xFF || (d[1] & 0xF0) != 0xF0) {
        PR_ERR("not aac data");
        return -1;
    }
    h->id = (d[1] >> 3) & 0x01;
    h->layer = (d[1] >> 1) & 0x03;
    h->protection_absent = d[1] & 0x01;
    h->profile = (d[2] >> 6) & 0x03;
    h->sf_index = (d[2] >> 2) & 0x0F;
    h->private_bit = (d[2] >> 1) & 0x01;
    // The three bits straddle two bytes: a low bit of 0 in d[2] and 0x80 in d[3] give 2 channels.
    h->channel_configuration = static_cast<uint8_t>(((d[2] & 0x01) << 2) | ((d[3] >> 6) & 0x03));
    h->original_copy = (d[3] >> 5) & 0x01;
    h->home = (d[3] >> 4) & 0x01;
    // Thirteen bits from three bytes, 2 + 8 + 3. With the low bits of d[3] at 0, d[4] at 0x20 and
    // the top bits of d[5] at 0 the length is 256. ADTS counts its own header in this length.
    h->aac_frame_length =
        static_cast<uint16_t>(((d[3] & 0x03) << 11) | (d[4] << 3) | ((d[5] >> 5) & 0x07));
    h->adts_buffer_fullness = static_cast<uint16_t>(((d[5] & 0x1F) << 6) | ((d[6] >> 2) & 0x3F));
    // ADTS stores the number of blocks minus one, so 0 stands for a single block.
    h->number_of_raw_data_blocks = d[6] & 0x03;
    return 0;
}

extern "C" void kavo_ipc_show_adts_info(const kavo_adts_header_t* h)
{
    if (h == nullptr) return;
    PR_DEBUG("adts id:%d layer:%d protection_absent:%d profile:%d sf_index:%d private:%d "
             "channels:%d original:%d home:%d frame_length:%d fullness:%d blocks:%d",
             h->id, h->layer, h->protection_absent, h->profile, h->sf_index, h->private_bit,
             h->channel_configuration, h->original_copy, h->home, h->aac_frame_length,
             h->adts_buffer_fullness, h->number_of_raw_data_blocks);
}

extern "C" int kavo_ipc_pack_aac_rtp(const uint8_t* raw, uint32_t size, uint32_t* pkt_len,
                                     uint8_t* pkt, int slot)
{
    if (raw == nullptr || pkt_len == nullptr || pkt == nullptr || !SlotOk(slot)) {
        PR_ERR("input param error\n");
        return -2;
    }
    PR_DEBUG("%p %p %d", static_cast<const void*>(raw), static_cast<void*>(pkt),
             static_cast<int>(size));
    if (size > kAacMaxFrame) {
        *pkt_len = 0;
        return 0;
    }
    Counters& c = g_slots[slot];
    const uint16_t seq = c.aac_seq.fetch_add(2);
    const uint32_t ssrc = c.aac_ssrc.fetch_add(4);
    Header(pkt, true, kPtAac, seq, 0, ssrc);
    uint8_t* p = pkt + KAVO_RTP_HEADER_LEN;
    // The AU-headers-length field is counted in bits: 0x0010 announces one 16-bit AU header.
    p[0] = 0x00;
    p[1] = 0x10;
    // The AU header holds a 13-bit size followed by a 3-bit index of 0. A size of 300 is stored as
    // 300 << 3 = 2400, bytes 09 60. The size limit above keeps the value well within 13 bits.
    p[2] = static_cast<uint8_t>(size >> 5);
    p[3] = static_cast<uint8_t>(size << 3);
    memcpy(p + 4, raw, size);
    *pkt_len = KAVO_RTP_HEADER_LEN + 4 + size;
    PR_DEBUG("rtp_len [%d] ", static_cast<int>(*pkt_len));
    return 0;
}
