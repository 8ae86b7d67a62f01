// The 24-byte media record header and the record walk over a buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kavo_ipc_media.h"
#include "media_frame_header.h"

namespace {

// Pairs the four fields, in the order type, size, timestamp, pts, with their expected
// little-endian bytes.
struct HeaderCase {
    media_frame_header_t hdr;
    uint8_t bytes[24];
};

// The type is at byte 0, the size at 4, the timestamp at 8 and the pts at 16. The first row uses
// uneven values, so a swapped byte shows: 0x1234 must appear as 34 12 00 00. The second fills the
// size and timestamp to their full width, and the third sets only the lowest pts byte.
const HeaderCase kCases[] = {
    {{1, 0x1234, 0x0000018BCFE56800ull, 0x0102030405060708ull},
     {0x01, 0x00, 0x00, 0x00, 0x34, 0x12, 0x00, 0x00, 0x00, 0x68, 0xE5, 0xCF,
      0x8B, 0x01, 0x00, 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
    {{3, 0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull, 0},
     {0x03, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {{0, 0, 0, 1},
     {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
};

// Packing and parsing are each checked against the table, not only against each other, so the same
// mistake in both would still be caught.
TEST(MediaFrameHeader, PacksAndParsesByteExact)
{
    for (const HeaderCase& k : kCases) {
        uint8_t out[24];
        ASSERT_EQ(24, media_frame_header_pack(&k.hdr, out, sizeof out));
        EXPECT_EQ(0, std::memcmp(out, k.bytes, 24));
        media_frame_header_t back{};
        ASSERT_EQ(24, media_frame_header_parse(k.bytes, 24, &back));
        EXPECT_EQ(k.hdr.type, back.type);
        EXPECT_EQ(k.hdr.size, back.size);
        EXPECT_EQ(k.hdr.timestamp, back.timestamp);
        EXPECT_EQ(k.hdr.pts, back.pts);
    }
}

TEST(MediaFrameHeader, TimestampPrecedesPts)
{
    media_frame_header_t h{E_VIDEO_I_FRAME, 10, 0x1111111111111111ull, 0x2222222222222222ull};
    uint8_t out[24];
    ASSERT_EQ(24, media_frame_header_pack(&h, out, sizeof out));
    // Checks the first and last byte of each field: the timestamp fills bytes 8 to 15 and the pts
    // bytes 16 to 23.
    EXPECT_EQ(0x11, out[8]);
    EXPECT_EQ(0x11, out[15]);
    EXPECT_EQ(0x22, out[16]);
    EXPECT_EQ(0x22, out[23]);
}

// 23 bytes is one short of a header. Short buffers and null pointers share the result -2.
TEST(MediaFrameHeader, RefusesShortBuffersAndMissingArguments)
{
    media_frame_header_t h{};
    uint8_t buf[24] = {};
    EXPECT_EQ(-2, media_frame_header_pack(&h, buf, 23));
    EXPECT_EQ(-2, media_frame_header_pack(nullptr, buf, 24));
    EXPECT_EQ(-2, media_frame_header_pack(&h, nullptr, 24));
    EXPECT_EQ(-2, media_frame_header_parse(buf, 23, &h));
    EXPECT_EQ(-2, media_frame_header_parse(nullptr, 24, &h));
    EXPECT_EQ(-2, media_frame_header_parse(buf, 24, nullptr));
}

// The timestamp and pts have the same width, so a swap would compile silently; the two different
// values expose it.
TEST(MediaFrameHeader, BuiltFromRingNodeInFieldOrder)
{
    uint8_t payload[3] = {1, 2, 3};
    ring_buffer_node_t n{};
    n.type = E_AUDIO_FRAME;
    n.data = payload;
    n.size = 3;
    n.pts = 40000;
    n.timestamp = 1700000000123ull;
    media_frame_header_t h{};
    media_frame_header_from_node(&n, &h);
    EXPECT_EQ(3u, h.type);
    EXPECT_EQ(3u, h.size);
    EXPECT_EQ(1700000000123ull, h.timestamp);
    EXPECT_EQ(40000ull, h.pts);
}

// Builds a stream in which each header is followed directly by its payload. Timestamps start at
// 1000 and grow by 40 per record, with the pts a thousand times the timestamp, so the third record
// carries 1080.
std::vector<uint8_t> records(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& recs)
{
    std::vector<uint8_t> out;
    uint64_t ts = 1000;
    for (const auto& r : recs) {
        media_frame_header_t h{r.first, static_cast<uint32_t>(r.second.size()), ts, ts * 1000};
        uint8_t hb[24];
        media_frame_header_pack(&h, hb, sizeof hb);
        out.insert(out.end(), hb, hb + 24);
        out.insert(out.end(), r.second.begin(), r.second.end());
        ts += 40;
    }
    return out;
}

TEST(MediaRecordReader, WalksRecordsWithoutGaps)
{
    // The middle record has no payload: it must still be returned as a record, and the next header
    // follows at once.
    auto buf = records({{1, {9, 9, 9, 9, 9}}, {3, {}}, {0, {7, 7}}});
    media_record_reader_t rd;
    media_record_reader_init(&rd, buf.data(), buf.size());
    media_frame_header_t h;
    const uint8_t* p = nullptr;
    ASSERT_EQ(0, media_record_next(&rd, 0, &h, &p));
    EXPECT_EQ(1u, h.type);
    EXPECT_EQ(5u, h.size);
    // The payload pointer points into the caller's buffer, so that buffer must outlive its use.
    EXPECT_EQ(buf.data() + 24, p);
    ASSERT_EQ(0, media_record_next(&rd, 0, &h, &p));
    EXPECT_EQ(3u, h.type);
    EXPECT_EQ(0u, h.size);
    ASSERT_EQ(0, media_record_next(&rd, 0, &h, &p));
    EXPECT_EQ(0u, h.type);
    EXPECT_EQ(7, p[1]);
    EXPECT_EQ(1080u, h.timestamp);
    // A clean end gives 1, which callers can tell from the -2 of a damaged record.
    EXPECT_EQ(1, media_record_next(&rd, 0, &h, &p));
}

struct CutCase {
    const char* name;
    size_t cut;          // bytes removed from the end
    uint32_t maxPayload; // 0 = none
    int recordsBefore;   // good records before the refusal
};

// Makes a failing case print its name instead of the raw bytes of the struct.
void PrintTo(const CutCase& k, std::ostream* os) { *os << k.name; }
class MediaRecordCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(MediaRecordCut, RefusesAndStaysPut)
{
    const CutCase& k = GetParam();
    // 24 + 50 + 24 + 100 bytes
    auto buf = records({{1, std::vector<uint8_t>(50, 1)}, {0, std::vector<uint8_t>(100, 2)}});
    buf.resize(buf.size() - k.cut);
    media_record_reader_t rd;
    media_record_reader_init(&rd, buf.data(), buf.size());
    media_frame_header_t h;
    const uint8_t* p;
    for (int i = 0; i < k.recordsBefore; ++i) ASSERT_EQ(0, media_record_next(&rd, k.maxPayload, &h, &p));
    // The position is saved after the good records, to prove that a refusal does not move the
    // reader.
    const size_t pos = rd.pos;
    EXPECT_EQ(-2, media_record_next(&rd, k.maxPayload, &h, &p));
    EXPECT_EQ(pos, rd.pos);
}

// The full buffer is 198 bytes and the second record starts at 74. Cutting 1 leaves 99 of its 100
// payload bytes, cutting 100 leaves its header alone, and cutting 110 leaves 14 of the 24 header
// bytes. Limits of 49 and 99 are one below the payloads of 50 and 100. The names become test name
// suffixes, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, MediaRecordCut,
    ::testing::Values(CutCase{"payloadShortByOne", 1, 0, 1}, CutCase{"onlyHeaderLeft", 100, 0, 1},
                      CutCase{"headerCut", 110, 0, 1}, CutCase{"firstPayloadTooBig", 0, 49, 0},
                      CutCase{"secondPayloadTooBig", 0, 99, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MediaRecordReader, HugeSizeFieldDoesNotWrap)
{
    // In 32 bits, 24 + 0xFFFFFFF0 wraps to 8, which would seem to fit in this 32-byte buffer. The
    // size must be compared without that wrap.
    media_frame_header_t h{1, 0xFFFFFFF0u, 0, 0};
    uint8_t hb[32] = {};
    media_frame_header_pack(&h, hb, sizeof hb);
    media_record_reader_t rd;
    media_record_reader_init(&rd, hb, sizeof hb);
    const uint8_t* p;
    EXPECT_EQ(-2, media_record_next(&rd, 0, &h, &p));
}

TEST(MediaInfo, DescriptionIs152Words)
{
    EXPECT_EQ(152u * 4u, sizeof(ipc_media_info_t));
    ipc_media_info_t info{};
    info.audio_sample[9] = 8000;
    info.audio_databits[9] = 16;
    // 8000 samples of 16 bits are 128000 bits per second, and 128000 / 1024 is 125; dividing by
    // 1000 would give 128.
    EXPECT_EQ(125u, ipc_media_audio_ring_bitrate(&info, 9));
}

}  // namespace
