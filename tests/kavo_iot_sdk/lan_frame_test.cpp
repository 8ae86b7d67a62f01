// LAN frames without I/O: the device's frame layout, the reassembly of a
// client's byte stream (split, joined, garbage, refused frames) and the
// checks of one AP-mode datagram; and the settings of the LAN key seeds. The frames are written out here byte by
// byte, independent of the code under test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_output.h"
#include "kv_test_util.h"
#include "lan_frame.h"
#include "lan_seeds.h"
#include "uni_crc.h"

namespace {

// Appends x with the most significant byte first: the shifts are 24, 16, 8 and 0, and the cast
// keeps the low 8 bits of each, so 0x0000AA55 is appended as 00 00 AA 55.
void Be32(std::vector<uint8_t>* v, uint32_t x)
{
    for (int s = 24; s >= 0; s -= 8) v->push_back(static_cast<uint8_t>(x >> s));
}

// What ClientFrame builds from. The defaults describe a sound frame with an empty payload, so a
// test that changes one field breaks just that part of the frame.
struct Spec {
    uint32_t seq = 1;
    uint32_t type = 9;
    std::string payload;
    long len = -1;          // the length field; -1: payload + 8
    uint32_t crc_xor = 0;
    uint32_t suffix = 0x0000AA55;
};

// Builds the frame front to back, because the CRC covers what is already in f: prefix, sequence
// number, type, length and payload. The length field counts the payload plus CRC and suffix. With
// payload "hello" it is 13, and the frame has 16 + 13 = 29 bytes.
std::vector<uint8_t> ClientFrame(const Spec& s)
{
    std::vector<uint8_t> f = {0x00, 0x00, 0x55, 0xAA};
    Be32(&f, s.seq);
    Be32(&f, s.type);
    // An explicit len changes the field alone, not the bytes that follow. The CRC is computed
    // afterwards over that false length, so it still matches and the length is the frame's one
    // fault.
    Be32(&f, s.len < 0 ? static_cast<uint32_t>(s.payload.size() + 8) : static_cast<uint32_t>(s.len));
    f.insert(f.end(), s.payload.begin(), s.payload.end());
    // The XOR is applied to the finished CRC: 0 leaves it right, and a nonzero value is certain to
    // make it wrong.
    Be32(&f, crc32_calc(f.data(), f.size()) ^ s.crc_xor);
    Be32(&f, s.suffix);
    return f;
}

std::vector<uint8_t> Cat(std::vector<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Feeds the stream in chunks of `chunk` bytes; the sequence numbers of the
// frames taken, in order.
std::vector<uint32_t> Frames(const std::vector<uint8_t>& stream, size_t chunk, lan::Reassembler* r)
{
    std::vector<uint32_t> seqs;
    // The last chunk may be shorter, hence the min. chunk must not be 0, or i would never advance.
    // Next is called until it returns false, since one chunk can complete several frames.
    for (size_t i = 0; i < stream.size(); i += chunk) {
        r->Feed(stream.data() + i, std::min(chunk, stream.size() - i));
        lan::Frame f;
        while (r->Next(&f)) seqs.push_back(f.seq);
    }
    return seqs;
}

TEST(LanFrame, DeviceFrameLayout)
{
    const uint8_t p[] = {'a', 'b', 'c'};
    const std::vector<uint8_t> f = lan::BuildDeviceFrame(7, 10, 1, p, 3);
    // A device frame has four bytes more than a client frame: the return code, here 1, between
    // length and payload. The length counts it too: 4 + 3 payload bytes + 4 for the CRC + 4 for
    // the suffix = 15.
    std::vector<uint8_t> want = {0x00, 0x00, 0x55, 0xAA, 0, 0, 0, 7, 0, 0, 0, 10,
                                 0, 0, 0, 15, 0, 0, 0, 1, 'a', 'b', 'c'};
    Be32(&want, crc32_calc(want.data(), want.size()));
    Be32(&want, 0x0000AA55);
    EXPECT_EQ(f, want);
}

// One byte stream and what must come of it: the frames that get through, and how many the
// reassembler counts as refused. Garbage between frames is not counted, as the second case shows
// with refused 0.
struct StreamCase {
    const char* name;
    std::vector<uint8_t> stream;
    std::vector<uint32_t> seqs;  // frames taken, by sequence number
    uint32_t refused;
};

// The parameter is the chunk size in bytes in which Frames feeds each stream.
class LanStream : public ::testing::TestWithParam<size_t> {};

std::vector<StreamCase> StreamCases()
{
    Spec good1, good2;
    good1.seq = 1;
    good1.payload = std::string(40, 'x');
    good2.seq = 2;
    Spec short_len, long_len, bad_suffix, bad_crc, embedded;
    short_len.seq = 10;
    // Less than the 8 bytes that CRC and suffix take, so no payload size could fit it.
    short_len.len = 4;
    long_len.seq = 11;
    // The stream holds only 48 bytes. A reassembler that waited for the 4096 would never reach the
    // sound frame behind, so this one has to be refused by its header.
    long_len.len = 4096;
    bad_suffix.seq = 12;
    bad_suffix.suffix = 0x0000AA56;
    bad_crc.seq = 13;
    bad_crc.crc_xor = 1;
    // A frame whose payload holds a whole frame: taken as one frame.
    embedded.seq = 3;
    // The inner frame has sequence number 2. If the payload were searched for a prefix, 2 would
    // turn up among the frames taken, but only 3 is expected.
    const std::vector<uint8_t> inner = ClientFrame(good2);
    embedded.payload.assign(inner.begin(), inner.end());
    // Contains 00 00 55 followed by 00 instead of AA: three bytes of the prefix match and the
    // fourth does not, so the search has to recover from a near miss.
    const std::vector<uint8_t> junk = {0x01, 0x00, 0x00, 0x55, 0x00, 0xAA, 0x00};
    return {
        {"two frames in a row", Cat({ClientFrame(good1), ClientFrame(good2)}), {1, 2}, 0},
        {"garbage before a frame", Cat({junk, ClientFrame(good1)}), {1}, 0},
        {"length below 8", Cat({ClientFrame(short_len), ClientFrame(good1)}), {1}, 1},
        {"length of 4096", Cat({ClientFrame(long_len), ClientFrame(good2)}), {2}, 1},
        {"wrong suffix", Cat({ClientFrame(bad_suffix), ClientFrame(good1)}), {1}, 1},
        {"wrong CRC", Cat({ClientFrame(bad_crc), ClientFrame(good2)}), {2}, 1},
        {"frame inside a payload", ClientFrame(embedded), {3}, 0},
    };
}

// The expected frames do not depend on the chunk size. Each case gets a new Reassembler, so that
// neither leftover bytes nor the refused count carry over from the case before.
TEST_P(LanStream, SameFramesWhateverTheSegments)
{
    for (const StreamCase& c : StreamCases()) {
        lan::Reassembler r;
        EXPECT_EQ(Frames(c.stream, GetParam(), &r), c.seqs) << c.name << ", chunks of " << GetParam();
        EXPECT_EQ(r.refused(), c.refused) << c.name;
    }
}

// Size 1 splits every field. 24 is a whole frame without payload (16 + 8), and 23 leaves its last
// byte for the next chunk. The longest stream has 88 bytes, so 512 and 100000 deliver everything
// in one Feed.
INSTANTIATE_TEST_SUITE_P(Chunks, LanStream, ::testing::Values(1, 7, 23, 24, 512, 100000));

TEST(LanFrame, PayloadAndHeaderOfATakenFrame)
{
    Spec s;
    s.seq = 0x01020304;
    s.type = 32;
    s.payload = "hello";
    lan::Reassembler r;
    const std::vector<uint8_t> f = ClientFrame(s);
    r.Feed(f.data(), f.size());
    lan::Frame out;
    ASSERT_TRUE(r.Next(&out));
    EXPECT_EQ(out.seq, 0x01020304u);
    EXPECT_EQ(out.type, 32u);
    EXPECT_EQ(std::string(out.payload.begin(), out.payload.end()), "hello");
    // A taken frame leaves nothing behind, CRC and suffix included.
    EXPECT_EQ(r.pending(), 0u);
}

TEST(LanFrame, HalfAFrameWaitsInItsOwnBuffer)
{
    Spec s;
    s.payload = std::string(3000, 'p');
    const std::vector<uint8_t> f = ClientFrame(s);
    lan::Reassembler r;
    // The frame has 3024 bytes, so the first half is 1512: the header is complete, but Next must
    // return false and keep all bytes until the rest arrives.
    r.Feed(f.data(), f.size() / 2);
    lan::Frame out;
    EXPECT_FALSE(r.Next(&out));
    EXPECT_EQ(r.pending(), f.size() / 2);
    r.Feed(f.data() + f.size() / 2, f.size() - f.size() / 2);
    EXPECT_TRUE(r.Next(&out));
    EXPECT_EQ(out.payload.size(), 3000u);
}

TEST(LanFrame, GarbageAloneIsNotHeldForever)
{
    const std::vector<uint8_t> junk(5000, 0x42);
    lan::Reassembler r;
    r.Feed(junk.data(), junk.size());
    lan::Frame out;
    EXPECT_FALSE(r.Next(&out));
    // At most three bytes can still be the start of the four-byte prefix; anything more that is
    // kept would let garbage pile up.
    EXPECT_LT(r.pending(), 4u);
}

struct DatagramCase {
    const char* name;
    std::vector<uint8_t> d;
    lan::Check want;
};

TEST(LanFrame, DatagramChecks)
{
    Spec ok;
    ok.type = 1;
    ok.payload = "{\"ssid\":\"net\",\"token\":\"abc\"}";
    std::vector<uint8_t> whole = ClientFrame(ok);
    // The header is whole and states the full length, but five bytes are gone from the end: that
    // is reported as needing more, not as a bad CRC.
    std::vector<uint8_t> cut(whole.begin(), whole.end() - 5);
    Spec big = ok;
    big.payload = std::string(233, 'b');  // L = 241: 257 bytes
    Spec max = ok;
    max.payload = std::string(232, 'b');  // L = 240: 256 bytes
    Spec crc = ok;
    crc.crc_xor = 0x100;
    Spec tiny = ok;
    tiny.len = 2;
    const std::vector<DatagramCase> cases = {
        {"whole", whole, lan::Check::kOk},
        {"shorter than its length", cut, lan::Check::kNeedMore},
        {"under 24 bytes", std::vector<uint8_t>(whole.begin(), whole.begin() + 20), lan::Check::kNeedMore},
        {"256 bytes", ClientFrame(max), lan::Check::kOk},
        {"over 256 bytes", ClientFrame(big), lan::Check::kBadLength},
        {"wrong CRC", ClientFrame(crc), lan::Check::kBadCrc},
        {"length below 8", ClientFrame(tiny), lan::Check::kBadLength},
    };
    for (const DatagramCase& c : cases) {
        lan::Frame f;
        // The third argument is the size limit. The cases of 256 and 257 bytes show that the limit
        // itself is still accepted.
        EXPECT_EQ(lan::CheckDatagram(c.d.data(), c.d.size(), 256, &f), c.want) << c.name;
    }
}

}  // namespace

namespace {

// Uses EXPECT and not ASSERT, because a fatal gtest assertion can only stand in a function that
// returns void.
std::string KeyHex(LAN_SEED_E which)
{
    uint8_t k[16];
    EXPECT_EQ(lan_seed_key(which, k), 0);
    return ToHex(k, sizeof k);
}

// The digests as Python's hashlib gives them.
std::string Md5Hex(const std::string& text)
{
    // The text goes into the shell command between single quotes, so it must not hold one itself.
    // The empty end keeps Python from adding a newline that would spoil the comparison.
    return command_output("python3 -c 'import hashlib,sys;print(hashlib.md5(sys.argv[1].encode())"
                          ".hexdigest(),end=\"\")' '" + text + "'");
}

TEST(LanSeeds, KeysAreTheDigestsOfTheSettingsWithTheBuiltInDefaults)
{
    // The settings are not tied to a test object, so the test starts from the defaults whatever
    // ran before.
    lan_seed_reset();
    const std::string pre = Md5Hex("bellcam.lan.pre0");
    // An MD5 digest is 32 hex digits. Without Python the output is not that long, and the test
    // stops here instead of reporting wrong keys.
    ASSERT_EQ(pre.size(), 32u) << "python3 is needed (scripts/setup installs it)";
    EXPECT_EQ(KeyHex(LAN_SEED_PRE_ACTIVE), pre);
    EXPECT_EQ(KeyHex(LAN_SEED_DISCOVERY), Md5Hex("bellcam.lan.disc"));
    EXPECT_EQ(KeyHex(LAN_SEED_AP_CFG), Md5Hex("bellcam.ap.cfg.0"));
    // The seed is passed without a length; the digest expected next is that of all 16 characters.
    ASSERT_EQ(lan_seed_set(LAN_SEED_DISCOVERY, reinterpret_cast<const uint8_t*>("0123456789abcdef")), 0);
    EXPECT_EQ(KeyHex(LAN_SEED_DISCOVERY), Md5Hex("0123456789abcdef"));
    EXPECT_EQ(KeyHex(LAN_SEED_PRE_ACTIVE), pre) << "one setting changed another";
    uint8_t k[16];
    // LAN_SEED_COUNT is no seed of its own, and a null seed is no setting: both must give -2.
    EXPECT_EQ(lan_seed_key(LAN_SEED_COUNT, k), -2);
    EXPECT_EQ(lan_seed_set(LAN_SEED_AP_CFG, nullptr), -2);
    // Brings the default back after the change above, and leaves no changed seed to later tests.
    lan_seed_reset();
    EXPECT_EQ(KeyHex(LAN_SEED_DISCOVERY), Md5Hex("bellcam.lan.disc"));
}

}  // namespace
