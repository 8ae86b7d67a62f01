// The P2P senders' RTP packers, read back by a depacketiser written here
// from RFC 3550, RFC 6184 (FU-A) and RFC 7798 (FU), and the ADTS reader over
// an ffmpeg-made AAC stream.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "command_output.h"
#include "kavo_ipc_rtp_pack.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Header fields are held in host byte order. The payload is a copy, so a test can reuse its packet
// buffer while an earlier Rtp is still in use.
struct Rtp {
  int version, marker, pt;
  uint16_t seq;
  uint32_t ts, ssrc;
  Bytes payload;
};

// Checks that the low six bits of byte 0 are zero, because padding, an extension or CSRC entries
// would move the payload away from byte 12, where it is cut here.
Rtp Parse(const uint8_t* p, uint32_t len) {
  Rtp r{};
  EXPECT_GE(len, 12u);
  r.version = p[0] >> 6;
  EXPECT_EQ(p[0] & 0x3F, 0) << "padding, extension or CSRCs set";
  r.marker = p[1] >> 7;
  r.pt = p[1] & 0x7F;
  r.seq = static_cast<uint16_t>(p[2] << 8 | p[3]);
  // The top byte is widened to uint32_t first. A byte of 0x80 or more shifted left by 24 would not
  // fit a signed int.
  r.ts = static_cast<uint32_t>(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7];
  r.ssrc = static_cast<uint32_t>(p[8]) << 24 | p[9] << 16 | p[10] << 8 | p[11];
  r.payload.assign(p + 12, p + len);
  return r;
}

// Rebuilds NAL units from single-NAL packets and fragmentation units.
struct Depacketiser {
  explicit Depacketiser(bool is_h265) : h265(is_h265) {}
  bool h265;
  std::vector<Bytes> units;
  // Holds the unit being rebuilt. Its content counts only while in_fu is true, from a start
  // fragment to its end fragment.
  Bytes partial;
  bool in_fu = false;
  // Passes single packets through and joins fragments. A failed ASSERT leaves only this function,
  // not the calling test, so the caller also checks how many units came out.
  void Add(const Rtp& r) {
    const Bytes& p = r.payload;
    ASSERT_FALSE(p.empty());
    // H.264 keeps the type in the low five bits (0x65 gives 5), H.265 in bits 1 to 6 (0x26 gives
    // 19).
    const int type = h265 ? (p[0] >> 1) & 0x3F : p[0] & 0x1F;
    const int fu_type = h265 ? 49 : 28;
    if (type != fu_type) {
      ASSERT_FALSE(in_fu) << "single packet inside a fragmented unit";
      units.push_back(p);
      return;
    }
    // H.264 fragments start with an indicator and an FU header. H.265 has a two-byte payload
    // header before the FU header, so in both cases the FU header is the last of these bytes.
    const size_t hdr = h265 ? 3 : 2;
    ASSERT_GE(p.size(), hdr);
    const uint8_t fu = p[hdr - 1];
    // The start bit opens a unit. The original NAL header is not sent in fragments, so it is
    // rebuilt here from the payload header and the FU type.
    if (fu & 0x80) {
      ASSERT_FALSE(in_fu);
      in_fu = true;
      partial.clear();
      if (h265) {
        // Keeps the forbidden bit and the top layer id bit and swaps type 49 for the real one. For
        // example 0x62 with FU header 0x93 gives 0x13 << 1 = 0x26.
        partial.push_back(static_cast<uint8_t>((p[0] & 0x81) | (fu & 0x3F) << 1));
        partial.push_back(p[1]);
      } else {
        // Forbidden bit and NRI come from the indicator, the type from the FU header: 0x7C and
        // 0x85 give 0x60 | 5 = 0x65.
        partial.push_back(static_cast<uint8_t>((p[0] & 0xE0) | (fu & 0x1F)));
      }
    }
    ASSERT_TRUE(in_fu) << "fragment without a start";
    partial.insert(partial.end(), p.begin() + hdr, p.end());
    // An end fragment may carry no payload at all. It still closes the unit.
    if (fu & 0x40) {
      units.push_back(partial);
      in_fu = false;
    }
  }
};

// Builds a unit with a body that repeats only every 256 bytes, so a lost, doubled or shifted
// 1250-byte fragment shows up in the comparison. Neighbouring bytes differ by 7, so the body
// cannot contain a start code. len must be at least 1.
Bytes Unit(size_t len, uint8_t h0, uint8_t h1 = 0x01) {
  Bytes u(len);
  u[0] = h0;
  if (len > 1) u[1] = h1;
  for (size_t i = 2; i < len; i++) u[i] = static_cast<uint8_t>(i * 7 + 3);
  return u;
}

// Uses EXPECT because gtest's ASSERT works only in functions returning void. Callers keep annexb
// in a named variable for as long as they use the result.
kavo_nalu_t Describe(const Bytes& annexb) {
  kavo_nalu_t n{};
  EXPECT_EQ(kavo_ipc_get_annexb_nalu(&n, annexb.data(), static_cast<int>(annexb.size())), 0);
  return n;
}

Bytes WithStartCode(const Bytes& unit) {
  Bytes b{0, 0, 0, 1};
  b.insert(b.end(), unit.begin(), unit.end());
  return b;
}

struct FragCase {
  const char* name;
  bool h265;
  size_t len;                      // the NAL unit, header included
  // Mode 0 sends the whole unit, 1 a start, 2 a middle and 3 the end. Offsets count from the first
  // byte after the NAL header, which is one byte in H.264 and two in H.265.
  std::vector<std::pair<int, uint32_t>> steps;  // mode, offset
  std::vector<uint32_t> lengths;   // packet lengths
};

TEST(RtpPack, FragmentsRebuildTheUnitByteForByte) {
  // A fragment packet is 12 RTP bytes, 2 (H.264) or 3 (H.265) header bytes and up to 1250 body
  // bytes: 1264 or 1265. A 1251-byte H.264 unit has exactly 1250 bytes after its header, so its
  // end packet is 12 + 2 + 0 = 14.
  const FragCase cases[] = {
      {"h264 1250: one single-NAL packet", false, 1250, {{0, 0}}, {1262}},
      {"h264 1251: start and an empty end", false, 1251, {{1, 0}, {3, 1250}}, {1264, 14}},
      {"h264 3751: start, one middle, 1250-byte end", false, 3751, {{1, 0}, {2, 1250}, {3, 2500}},
       {1264, 1264, 1264}},
      {"h265 1252: one packet", true, 1252, {{0, 0}}, {1264}},
      {"h265 1253: start and a 1-byte end", true, 1253, {{1, 0}, {3, 1250}}, {1265, 16}},
  };
  uint8_t pkt[4096];
  for (const FragCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes unit = c.h265 ? Unit(c.len, 0x26, 0x01) : Unit(c.len, 0x65);
    const Bytes annexb = WithStartCode(unit);
    const kavo_nalu_t n = Describe(annexb);
    // The described length leaves out the four start code bytes.
    ASSERT_EQ(n.len, c.len);
    Depacketiser d(c.h265);
    // Counters outlive a case, so the first sequence number is not known in advance. Only the step
    // from one packet to the next is checked.
    int prev_seq = -1;
    for (size_t i = 0; i < c.steps.size(); i++) {
      uint32_t len = 0;
      // Four different bytes, so a wrong byte order in the timestamp would show.
      const uint32_t pts = 0x12345678;
      const int rc = c.h265 ? kavo_ipc_pack_h265_rtp_pack(&n, c.steps[i].second, c.steps[i].first, pkt, &len, pts, 1)
                            : kavo_ipc_pack_h264_rtp_pack(&n, c.steps[i].second, c.steps[i].first, pkt, &len, pts, 1);
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(len, c.lengths[i]) << "packet " << i;
      const Rtp r = Parse(pkt, len);
      EXPECT_EQ(r.version, 2);
      EXPECT_EQ(r.pt, c.h265 ? 95 : 96);
      EXPECT_EQ(r.ssrc, 10u);
      EXPECT_EQ(r.ts, 0x12345678u);
      // The marker bit belongs on the last packet of the unit only. A single packet is also the
      // last one.
      EXPECT_EQ(r.marker, i + 1 == c.steps.size() ? 1 : 0) << "packet " << i;
      if (prev_seq >= 0) {
        // The cast lets 65535 be followed by 0.
        EXPECT_EQ(r.seq, static_cast<uint16_t>(prev_seq + 1));
      }
      prev_seq = r.seq;
      d.Add(r);
    }
    // Must stop the test on a mismatch, since units[0] is read next.
    ASSERT_EQ(d.units.size(), 1u);
    EXPECT_EQ(d.units[0], unit);
  }
}

TEST(RtpPack, HeaderBitsOfSinglePacketsAndFragments) {
  uint8_t pkt[2048];
  uint32_t len = 0;
  // H.264: the forbidden bit is cleared in the single packet and in the FU
  // indicator; NRI and type stay.
  const Bytes h264 = WithStartCode(Unit(2000, 0xE5));
  // 0xE5 is 1110 0101. The fields are expected as masked bits, not shifted down: 0x80, 0x60 and
  // type 5.
  const kavo_nalu_t a = Describe(h264);
  EXPECT_EQ(a.forbidden_bit, 0x80);
  EXPECT_EQ(a.nal_reference_idc, 0x60);
  EXPECT_EQ(a.nal_unit_type, 5);
  ASSERT_EQ(kavo_ipc_pack_h264_rtp_pack(&a, 0, 1, pkt, &len, 0, 2), 0);
  EXPECT_EQ(pkt[12], 0x7C);  // NRI 3, type 28
  EXPECT_EQ(pkt[13], 0x85);  // start, type 5
  const Bytes small = WithStartCode(Unit(100, 0xE5));
  const kavo_nalu_t b = Describe(small);
  ASSERT_EQ(kavo_ipc_pack_h264_rtp_pack(&b, 0, 0, pkt, &len, 0, 2), 0);
  // 0xE5 without the forbidden bit.
  EXPECT_EQ(pkt[12], 0x65);
  // H.265: the FU's payload header keeps the layer id and temporal id.
  const Bytes h265 = WithStartCode(Unit(3000, 0x27, 0x0B));  // type 19, layer 33, tid 3
  const kavo_nalu_t c = Describe(h265);
  ASSERT_EQ(kavo_ipc_pack_h265_rtp_pack(&c, 1250, 3, pkt, &len, 0, 2), 0);
  EXPECT_EQ(pkt[12], (49 << 1) | 0x01);
  EXPECT_EQ(pkt[13], 0x0B);
  // End bit plus the real type, with the start bit clear.
  EXPECT_EQ(pkt[14], 0x40 | 19);
  // 12 RTP bytes, 3 header bytes and the 2998 - 1250 body bytes left, 1763 in all.
  EXPECT_EQ(len, 13u + 3000 - 1250);
}

// Slots 7, 8 and 9 are used by no other test here. The fixed numbers expected below hold only for
// counters nobody has advanced before in this process, so new tests should stay off these slots.
TEST(RtpPack, CountersRunPerSlotAndCodecAcrossSessions) {
  uint8_t pkt[2048];
  uint32_t len = 0;
  const Bytes unit = WithStartCode(Unit(50, 0x41));
  const kavo_nalu_t n = Describe(unit);
  // Reads whatever packet was written last, so it must be called straight after a pack call.
  auto seq = [&] { return Parse(pkt, len).seq; };
  ASSERT_EQ(kavo_ipc_pack_h264_rtp_pack(&n, 0, 0, pkt, &len, 0, 7), 0);
  const uint16_t first = seq();
  ASSERT_EQ(kavo_ipc_pack_h264_rtp_pack(&n, 0, 0, pkt, &len, 0, 7), 0);
  EXPECT_EQ(seq(), static_cast<uint16_t>(first + 1));
  // Another slot and another codec count on their own.
  ASSERT_EQ(kavo_ipc_pack_h264_rtp_pack(&n, 0, 0, pkt, &len, 0, 8), 0);
  EXPECT_EQ(seq(), 1);
  // The unit carries an H.264 header byte, but only the sequence number matters here.
  ASSERT_EQ(kavo_ipc_pack_h265_rtp_pack(&n, 0, 0, pkt, &len, 0, 7), 0);
  EXPECT_EQ(seq(), 1);
  // A later session in slot 7 goes on with the slot's numbering.
  ASSERT_EQ(kavo_ipc_pack_h264_rtp_pack(&n, 0, 0, pkt, &len, 0, 7), 0);
  EXPECT_EQ(seq(), static_cast<uint16_t>(first + 2));

  // AAC: sequence numbers 0, 2, ... and SSRC fields 0, 4, ...
  const Bytes raw(371, 0x5A);
  ASSERT_EQ(kavo_ipc_pack_aac_rtp(raw.data(), raw.size(), &len, pkt, 9), 0);
  Rtp r = Parse(pkt, len);
  // 12 RTP bytes and a 4-byte AU header section precede the raw frame.
  EXPECT_EQ(len, 16u + 371);
  EXPECT_EQ(r.seq, 0);
  EXPECT_EQ(r.ssrc, 0u);
  EXPECT_EQ(r.pt, 97);
  EXPECT_EQ(r.marker, 1);
  EXPECT_EQ(r.ts, 0u);
  // 0x0010 says that 16 bits of AU header follow, and these hold the frame size shifted left by
  // three: 371 gives 0x0B, 0x98.
  EXPECT_EQ(Bytes(r.payload.begin(), r.payload.begin() + 4), (Bytes{0x00, 0x10, 371 >> 5, (371 << 3) & 0xFF}));
  EXPECT_EQ(Bytes(r.payload.begin() + 4, r.payload.end()), raw);
  ASSERT_EQ(kavo_ipc_pack_aac_rtp(raw.data(), raw.size(), &len, pkt, 9), 0);
  r = Parse(pkt, len);
  EXPECT_EQ(r.seq, 2);
  EXPECT_EQ(r.ssrc, 4u);
}

// An oversized frame is not an error: the call returns 0 and sets the length to 0. A caller must
// look at the length before sending.
TEST(RtpPack, AudioPayloadTypesAndSizeLimits) {
  uint8_t pkt[2048];
  uint32_t len = 0;
  const Bytes frame(1414, 0x33);
  const struct {
    int codec, pt;
  } codecs[] = {{133, 0}, {134, 8}, {129, 99}};
  for (const auto& c : codecs) {
    ASSERT_EQ(kavo_ipc_pack_pcm_rtp(frame.data(), 320, c.codec, &len, pkt, 0xABCD, 4), 0);
    const Rtp r = Parse(pkt, len);
    EXPECT_EQ(r.pt, c.pt) << c.codec;
    EXPECT_EQ(r.marker, 0);
    EXPECT_EQ(r.ssrc, 11u);
    EXPECT_EQ(r.ts, 0xABCDu);
    EXPECT_EQ(len, 332u);
  }
  // 1414 bytes is the largest PCM frame accepted, giving 12 + 1414 = 1426. One byte more yields no
  // packet.
  ASSERT_EQ(kavo_ipc_pack_pcm_rtp(frame.data(), 1414, 133, &len, pkt, 0, 4), 0);
  EXPECT_EQ(len, 1426u);
  Bytes big(1417, 1);
  ASSERT_EQ(kavo_ipc_pack_pcm_rtp(big.data(), 1415, 133, &len, pkt, 0, 4), 0);
  EXPECT_EQ(len, 0u);
  // The AAC limit is 1416 bytes, giving 16 + 1416 = 1432.
  ASSERT_EQ(kavo_ipc_pack_aac_rtp(big.data(), 1416, &len, pkt, 4), 0);
  EXPECT_EQ(len, 1432u);
  ASSERT_EQ(kavo_ipc_pack_aac_rtp(big.data(), 1417, &len, pkt, 4), 0);
  EXPECT_EQ(len, 0u);
}

TEST(RtpPack, StartCodeSearch) {
  struct Case {
    const char* name;
    Bytes data;
    int offset, nal_len;
  };
  // The offset is that of the start code itself, and the length counts the start code and runs up
  // to the next one. In the two-unit case that is 4 + 2 = 6.
  const Case cases[] = {
      {"4-byte code, one unit", {0, 0, 0, 1, 0x65, 1, 2, 3}, 0, 8},
      {"3-byte code after garbage", {9, 9, 0, 0, 1, 0x41, 1, 2, 3}, 2, 7},
      {"two units", {0, 0, 0, 1, 0x67, 5, 0, 0, 0, 1, 0x68, 6, 7, 8, 9}, 0, 6},
      {"code in the last four bytes", {7, 7, 7, 7, 0, 0, 1, 0x65}, -1, 0},
      {"no code", {1, 2, 3, 4, 5, 6, 7, 8}, -1, 0},
  };
  for (const Case& c : cases) {
    int nal = 0;
    EXPECT_EQ(kavo_ipc_get_nal_offset(c.data.data(), static_cast<int>(c.data.size()), &nal), c.offset) << c.name;
    // The length is compared only where a start code was found.
    if (c.offset >= 0) {
      EXPECT_EQ(nal, c.nal_len) << c.name;
    }
  }
  int nal = 0;
  const Bytes three{0, 0, 1};
  EXPECT_EQ(kavo_ipc_get_nal_offset(three.data(), 3, &nal), -1);
  EXPECT_EQ(kavo_ipc_get_nal_offset(nullptr, 10, &nal), -1);
}

TEST(RtpPack, RefusedInputs) {
  uint8_t pkt[2048];
  uint32_t len = 0;
  kavo_nalu_t n{};
  // The third byte is 2, so this is neither a 3-byte nor a 4-byte start code.
  const Bytes bad{0, 0, 2, 0x65, 1, 2};
  EXPECT_EQ(kavo_ipc_get_annexb_nalu(&n, bad.data(), static_cast<int>(bad.size())), -1);
  const Bytes tiny{0, 0, 1};
  EXPECT_EQ(kavo_ipc_get_annexb_nalu(&n, tiny.data(), 3), -1);
  // A start code with no header byte behind it.
  const Bytes bare{0, 0, 0, 1};
  EXPECT_EQ(kavo_ipc_get_annexb_nalu(&n, bare.data(), 4), -1);
  const Bytes huge(307201, 0);
  EXPECT_EQ(kavo_ipc_get_annexb_nalu(&n, huge.data(), static_cast<int>(huge.size())), -1);

  const Bytes unit = WithStartCode(Unit(3000, 0x65));
  const kavo_nalu_t u = Describe(unit);
  // Single and start packets must begin at offset 0.
  EXPECT_EQ(kavo_ipc_pack_h264_rtp_pack(&u, 10, 0, pkt, &len, 0, 0), -1);
  EXPECT_EQ(kavo_ipc_pack_h264_rtp_pack(&u, 10, 1, pkt, &len, 0, 0), -1);
  EXPECT_EQ(kavo_ipc_pack_h265_rtp_pack(&u, 10, 1, pkt, &len, 0, 0), -1);
  EXPECT_EQ(kavo_ipc_pack_h264_rtp_pack(nullptr, 0, 0, pkt, &len, 0, 0), -1);
  // Valid slots run from 0 to KAVO_RTP_SLOT_NUM - 1.
  EXPECT_EQ(kavo_ipc_pack_h264_rtp_pack(&u, 0, 0, pkt, &len, 0, KAVO_RTP_SLOT_NUM), -1);
  // A middle fragment that would run past the unit's end.
  EXPECT_EQ(kavo_ipc_pack_h264_rtp_pack(&u, 2000, 2, pkt, &len, 0, 0), -1);
  // A unit of one header byte can be described, but the packer refuses it.
  const Bytes one = WithStartCode(Bytes{0x65});
  const kavo_nalu_t o = Describe(one);
  EXPECT_EQ(kavo_ipc_pack_h264_rtp_pack(&o, 0, 0, pkt, &len, 0, 0), -1);
  // Mode 4 sends nothing.
  len = 99;
  // The length was preset to 99, so the zero below must come from the packer.
  EXPECT_EQ(kavo_ipc_pack_h264_rtp_pack(&u, 0, 4, pkt, &len, 0, 0), 0);
  EXPECT_EQ(len, 0u);
  // The audio packers and the ADTS reader answer null input with -2, unlike the -1 of the video
  // packer.
  EXPECT_EQ(kavo_ipc_pack_pcm_rtp(nullptr, 10, 133, &len, pkt, 0, 0), -2);
  EXPECT_EQ(kavo_ipc_pack_aac_rtp(nullptr, 10, &len, pkt, 0), -2);
  kavo_adts_header_t h{};
  EXPECT_EQ(kavo_ipc_parse_adts_header(nullptr, &h), -2);
  // The sync word is twelve set bits. 0xE1 breaks it in the second byte.
  const uint8_t not_aac[7] = {0xFF, 0xE1, 0, 0, 0, 0, 0};
  EXPECT_EQ(kavo_ipc_parse_adts_header(not_aac, &h), -1);
}

TEST(RtpPack, AdtsHeadersWalkAnFfmpegStream) {
  char tmpl[] = "/tmp/adtsXXXXXX";
  // mkdtemp writes the chosen name into tmpl, so it has to be a writable array.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string file = dir + "/s.aac";
  int st = 0;
  const std::string out = command_output(
      "ffmpeg -nostdin -v error -y -f lavfi -i sine=f=1000:sample_rate=8000 -t 2 -ac 1 -c:a aac -f adts '" +
          file + "' 2>&1",
      &st);
  ASSERT_EQ(st, 0) << "ffmpeg is needed (package ffmpeg): " << out;
  // ffprobe counts the packets independently, and the frames walked below must match that number.
  const std::string packets = command_output("ffprobe -v error -count_packets -select_streams a:0 -show_entries "
                                             "stream=nb_read_packets -of csv=p=0 '" + file + "'");
  std::ifstream in(file, std::ios::binary);
  const Bytes data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The stream is in memory by now, so the directory can go before the loop, whose ASSERTs may
  // leave the test early.
  std::filesystem::remove_all(dir);
  size_t pos = 0;
  int frames = 0;
  // Seven bytes is an ADTS header without a CRC.
  while (pos + 7 <= data.size()) {
    kavo_adts_header_t h{};
    ASSERT_EQ(kavo_ipc_parse_adts_header(data.data() + pos, &h), 0) << "at " << pos;
    EXPECT_EQ(h.profile, 1) << "AAC LC is profile 1 in ADTS";
    EXPECT_EQ(h.sf_index, 11) << "8000 Hz";
    EXPECT_EQ(h.channel_configuration, 1);
    EXPECT_EQ(h.protection_absent, 1);
    EXPECT_EQ(h.layer, 0);
    // Guarantees progress: a frame length of 0 would keep the loop at the same position for ever.
    ASSERT_GE(h.aac_frame_length, 7);
    pos += h.aac_frame_length;
    frames++;
  }
  // A cut-off tail leaves pos short of the end, and an overlong last frame carries it past.
  EXPECT_EQ(pos, data.size()) << "the frame lengths do not cover the stream";
  EXPECT_EQ(frames, atoi(packets.c_str()));
}

}  // namespace
