// RTC core without the worker: the option clamps, the transport weights,
// signalling-channel records, and the data channels of one app session fed
// with datagrams built here from the wire format (KCP segment, random IV,
// AES-128-CBC with PKCS#7, HMAC-SHA1 trailer) using mbedtls directly.
#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/md.h>

#include <cstring>
#include <string>
#include <vector>

#include "kavo_rtc_core.h"

using namespace kavo_rtc;

namespace {

// Each row gives raw values and what init_options must leave. Channels cap at 8 (12 becomes 8),
// sessions at 1024, and bitrate is held within 600 to 4000. Buffer floors depend on the slot: in
// the first row 132422 stays in slot 2 but rises to 512000 in slots 1 and 3. 900000 comes down to
// 819200, and slots at or past the channel count are cleared, so the third 700000 in the last row
// becomes 0.
TEST(RtcOptions, ClampTable)
{
    struct Case {
        uint32_t channels, sessions, bitrate;
        std::vector<uint32_t> snd, rcv;
        uint32_t want_channels, want_sessions, want_bitrate;
        std::vector<uint32_t> want_snd, want_rcv;
    };
    const Case cases[] = {
        // as the camera cloud services fill them
        {4, 10, 1000, {4096, 132422, 132422, 132422}, {4096, 1024, 32768, 1024}, 4, 10, 1000,
         {51200, 512000, 132422, 512000, 0, 0, 0, 0}, {51200, 512000, 51200, 512000, 0, 0, 0, 0}},
        {12, 5000, 100, {1, 2, 3, 4, 900000, 819200, 60000, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, 8, 1024, 600,
         {51200, 512000, 51200, 512000, 819200, 819200, 60000, 51200},
         {51200, 512000, 51200, 512000, 51200, 51200, 51200, 51200}},
        {2, 1024, 9000, {700000, 700000, 700000}, {1, 1, 1}, 2, 1024, 4000, {700000, 700000, 0, 0, 0, 0, 0, 0},
         {51200, 512000, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        // Value-initialised so that slots a short vector does not fill stay 0; the first row
        // supplies four of the eight.
        kavo_p2p_rtc_options_t o{};
        o.max_channel_number = c.channels;
        o.max_session_number = c.sessions;
        o.video_bitrate_kbps = c.bitrate;
        for (size_t i = 0; i < c.snd.size(); ++i) o.max_send_buffer_size[i] = c.snd[i];
        for (size_t i = 0; i < c.rcv.size(); ++i) o.max_recv_buffer_size[i] = c.rcv[i];
        init_options(&o);
        EXPECT_EQ(o.max_channel_number, c.want_channels);
        EXPECT_EQ(o.max_session_number, c.want_sessions);
        EXPECT_EQ(o.video_bitrate_kbps, c.want_bitrate);
        EXPECT_EQ(std::vector<uint32_t>(o.max_send_buffer_size, o.max_send_buffer_size + 8), c.want_snd);
        EXPECT_EQ(std::vector<uint32_t>(o.max_recv_buffer_size, o.max_recv_buffer_size + 8), c.want_rcv);
    }
}

// A state of 2 gets 100 and the entries after it get 0: {1,2,0} gives {100,100,0}. States 0 and -1
// weigh nothing. The weight of a 1 depends on the others: the middle entry gets 10 in {0,1,2} but
// 100 in {0,1,1}.
TEST(RtcWeights, Table)
{
    struct Case {
        int i, u, t, wi, wu, wt;
    };
    const Case cases[] = {
        {2, 2, 2, 100, 0, 0},    {1, 2, 0, 100, 100, 0},  {-1, 2, 1, 0, 100, 0},   {1, 1, 2, 100, 10, 100},
        {-1, -1, 2, 0, 0, 100},  {0, 1, 2, 0, 10, 100},   {1, 1, 1, 100, 10, 10},  {1, -1, 0, 100, 0, 0},
        {0, 1, 1, 0, 100, 10},   {-1, 1, -1, 0, 100, 0},  {0, 0, 1, 0, 0, 100},    {-1, -1, -1, 0, 0, 0},
        {0, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        const int st[3] = {c.i, c.u, c.t};
        // -7 is no valid weight in the table, so an entry that compute_weights leaves unwritten
        // fails the comparison.
        int w[3] = {-7, -7, -7};
        compute_weights(st, w);
        EXPECT_EQ(w[0], c.wi) << c.i << c.u << c.t;
        EXPECT_EQ(w[1], c.wu) << c.i << c.u << c.t;
        EXPECT_EQ(w[2], c.wt) << c.i << c.u << c.t;
    }
}

// Cuts the stream into slices with no regard to record boundaries, so one slice may end inside a
// header or hold several records. The piece size must not be 0, or the loop would never advance.
// The callback copies the text at once, so nothing points into the slice after feed returns.
std::vector<std::string> read_records(SigReassembly &r, const std::string &stream, size_t piece)
{
    std::vector<std::string> got;
    for (size_t off = 0; off < stream.size(); off += piece) {
        const std::string p = stream.substr(off, piece);
        r.feed(reinterpret_cast<const uint8_t *>(p.data()), p.size(),
               [&](uint16_t, const char *t, size_t n) { got.emplace_back(t, n); });
    }
    return got;
}

TEST(RtcSigRecord, WrapsWithBigEndianHeaderAndPadding)
{
    // Two bytes of type, two of length, five of text, then three zeros to bring 9 up to a multiple
    // of 4. The explicit 12 is needed because of the embedded zeros, and the literal is split so
    // that \x05 does not swallow the hex letters after it.
    EXPECT_EQ(sigrec_wrap(1, "abcde"), std::string("\x00\x01\x00\x05" "abcde\x00\x00\x00", 12));
    EXPECT_EQ(sigrec_wrap(1, "").size(), 4u);
    // 70000 does not fit the two-byte length field, so the result is empty rather than a record
    // with a truncated length.
    EXPECT_EQ(sigrec_wrap(1, std::string(70000, 'x')), "");
}

TEST(RtcSigRecord, RecordsInAnyPiecesAndOversizeDroppedWhole)
{
    // These sit on both sides of the limit: with the 4-byte header, 4092 makes exactly 4096 and is
    // delivered, while 4093 makes 4097 and is dropped.
    const std::string big(6 * 1024, 'B'), edge(4092, 'E'), over(4093, 'O');
    const std::string stream = sigrec_wrap(1, "first") + sigrec_wrap(2, "other type") + sigrec_wrap(1, big) +
                               sigrec_wrap(1, "after big") + sigrec_wrap(1, edge) + sigrec_wrap(1, over) +
                               sigrec_wrap(1, "last");
    // A piece of 1 splits every header, 5000 can span several records, and 100000 hands over the
    // whole stream in one feed. The result must be the same for all of them.
    for (size_t piece : {1u, 3u, 1300u, 5000u, 100000u}) {
        SigReassembly r;
        const auto got = read_records(r, stream, piece);
        ASSERT_EQ(got.size(), 4u) << "piece " << piece;
        EXPECT_EQ(got[0], "first");
        EXPECT_EQ(got[1], "after big");
        EXPECT_EQ(got[2], edge);
        EXPECT_EQ(got[3], "last");
        // The two drops are the 6 KB and the 4093-byte records. The record of type 2 is skipped
        // without being delivered or counted.
        EXPECT_EQ(r.dropped(), 2u);
        // Padding after the last record must be consumed too, or bytes would remain held.
        EXPECT_EQ(r.held(), 0u);
    }
}

// ---- data channels of one app session ------------------------------------

const uint8_t kKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// Returns the IV followed by the ciphertext. The IV is fixed here, so a given text yields the same
// bytes on each run. pad_override replaces the last plaintext byte, the one that states the pad
// length, to build badly padded messages.
std::string encrypt_message(const std::string &chunk, int pad_override = -1)
{
    // The pad runs from 1 to 16 and is never 0: 20 bytes get 12 more, and 16 bytes get a whole
    // extra block.
    const int pad = 16 - static_cast<int>(chunk.size() % 16);
    std::string plain = chunk + std::string(static_cast<size_t>(pad), static_cast<char>(pad));
    if (pad_override >= 0) plain.back() = static_cast<char>(pad_override);
    uint8_t iv[16];
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(0xA0 + i);
    // The IV has to be copied out before encrypting, because mbedtls_aes_crypt_cbc updates the iv
    // array in place.
    std::string out(reinterpret_cast<char *>(iv), 16);
    std::string cipher(plain.size(), '\0');
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, kKey, 128);
    mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, plain.size(), iv, reinterpret_cast<const uint8_t *>(plain.data()),
                          reinterpret_cast<uint8_t *>(&cipher[0]));
    mbedtls_aes_free(&aes);
    return out + cipher;
}

void put32(std::string &s, uint32_t v)
{
    // Shifting sends the lowest byte first whatever the host's byte order: 1 becomes 01 00 00 00.
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// One KCP push segment (little-endian header) carrying `payload`, then the MAC.
std::vector<uint8_t> datagram(uint32_t conv, uint32_t sn, const std::string &payload, bool good_mac = true)
{
    std::string d;
    put32(d, conv);
    d.push_back(81);
    d.push_back(0);
    // Low byte of the 16-bit window, with the high byte next. With the fields around it the header
    // comes to 24 bytes.
    d.push_back(static_cast<char>(128));
    d.push_back(0);
    put32(d, 0);
    put32(d, sn);
    put32(d, 0);
    put32(d, static_cast<uint32_t>(payload.size()));
    d += payload;
    uint8_t mac[20];
    // The MAC covers the KCP header and the encrypted payload, so it is computed after the header
    // is complete and appended last.
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), kKey, 16, reinterpret_cast<const uint8_t *>(d.data()),
                    d.size(), mac);
    // One flipped bit is enough to spoil the MAC, while length and header stay valid.
    if (!good_mac) mac[7] ^= 0x40;
    std::vector<uint8_t> out(d.begin(), d.end());
    out.insert(out.end(), mac, mac + 20);
    return out;
}

// Builds one session by hand, with two channels, the shared test key and an HMAC context, so that
// datagrams can be fed in and read back without sockets or threads.
class AppChannels : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Channels 0 and 1 exist, which makes conversation 2 the first unknown one in the
        // malformed cases.
        ctx.opt.max_channel_number = 2;
        ctx.opt.max_send_buffer_size[0] = ctx.opt.max_send_buffer_size[1] = 512000;
        ctx.opt.max_recv_buffer_size[0] = ctx.opt.max_recv_buffer_size[1] = 512000;
        std::snprintf(ctx.opt.local_id, sizeof ctx.opt.local_id, "door-1");
        ctx.inbox = kavo_p2p_msg_queue_create();
        s.ctx = &ctx;
        s.p.channel_count = 2;
        s.slab = kavo_p2p_slab_create(KAVO_P2P_MBUF_SIZE, 100);
        ASSERT_EQ(channels_create(&s), 0);
        std::memcpy(s.key, kKey, 16);
        s.key_set = true;
        mbedtls_md_init(&s.hmac);
        // The last argument, 1, asks mbedtls for HMAC buffers; without it the context could do
        // plain hashing but not a keyed MAC.
        ASSERT_EQ(mbedtls_md_setup(&s.hmac, mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), 1), 0);
        ASSERT_EQ(channels_init_aes(&s), 0);
    }
    void TearDown() override
    {
        // The channels go first, while the session's slab and the inbox still exist.
        channels_destroy(&s);
        kavo_p2p_slab_destroy(s.slab);
        mbedtls_md_free(&s.hmac);
        kavo_p2p_msg_queue_destroy(ctx.inbox);
    }
    // Folds both outcomes into one string so a test needs a single comparison: the plaintext on
    // success, or "rc" and the code on failure. An empty channel reads as "rc -3".
    std::string recv(int ch)
    {
        std::vector<uint8_t> buf(4096);
        // Goes in as the buffer's capacity and comes back as the number of bytes received.
        int len = static_cast<int>(buf.size());
        const int rc = channel_recv(&s, s.channels[static_cast<size_t>(ch)].get(), buf.data(), &len, 0);
        return rc == 0 ? std::string(buf.begin(), buf.begin() + len) : "rc " + std::to_string(rc);
    }
    void input(const std::vector<uint8_t> &d) { channel_input(&s, d.data(), d.size()); }
    Context ctx;
    Session s;
};

TEST_F(AppChannels, AuthenticDatagramGivesThePlaintext)
{
    const std::string text = "door opened at 07:12";
    const auto d = datagram(1, 0, encrypt_message(text));
    input(d);
    EXPECT_EQ(recv(1), text);
    // The count is of the whole datagram, not the text: 24 header, 16 IV, 32 ciphertext for the 20
    // characters, and 20 MAC make 92.
    EXPECT_EQ(s.channels[1]->sock_recv_bytes.load(), d.size());
    EXPECT_NE(s.channels[1]->first_data.load(), 0u);
    EXPECT_EQ(recv(1), "rc -3");
}

TEST_F(AppChannels, WrongMacChangesOnlyTheReceiveByteCount)
{
    const auto bad = datagram(1, 0, encrypt_message("forged"), false);
    input(bad);
    input(bad);
    // Bytes are counted even when the MAC fails, so both copies show up here.
    EXPECT_EQ(s.channels[1]->sock_recv_bytes.load(), 2 * bad.size());
    EXPECT_EQ(s.channels[1]->first_data.load(), 0u);
    // KCP must not have seen the forged segment. Had it advanced past 0, the genuine segment 0
    // below would be discarded as a duplicate.
    EXPECT_EQ(s.channels[1]->kcp->rcv_nxt, 0u);
    EXPECT_EQ(recv(1), "rc -3");
    // The genuine segment 0 is still taken afterwards.
    input(datagram(1, 0, encrypt_message("genuine")));
    EXPECT_EQ(recv(1), "genuine");
}

TEST_F(AppChannels, MalformedDatagramsAndMessagesYieldNoData)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> d;
        // Used as a flag: nonzero means the datagram's full size is added to the byte count, zero
        // means the count stays put.
        size_t counted;
    };
    const std::string ok = encrypt_message("sixteen bytes!!!");
    std::vector<Case> cases = {
        {"short", std::vector<uint8_t>(43, 1), 0},
        {"unknown channel", datagram(2, 0, ok), 0},
        {"pad 0", datagram(1, 0, encrypt_message("x", 0)), 1},
        {"pad 17", datagram(1, 0, encrypt_message("x", 17)), 1},
        {"not whole blocks", datagram(1, 0, ok.substr(0, 40)), 1},
        {"iv only", datagram(1, 0, ok.substr(0, 16)), 1},
    };
    for (auto &c : cases) {
        const uint64_t before = s.channels[1]->sock_recv_bytes;
        input(c.d);
        EXPECT_EQ(s.channels[1]->sock_recv_bytes - before, c.counted ? c.d.size() : 0u) << c.what;
        EXPECT_EQ(recv(1), "rc -3") << c.what;
    }
}

TEST_F(AppChannels, SendSplitsIntoPaddedMessages)
{
    Channel *c = s.channels[0].get();
    EXPECT_EQ(channel_send(&s, c, reinterpret_cast<const uint8_t *>("x"), 0, 0), -3);
    std::vector<uint8_t> data(2600, 0x5a);
    EXPECT_EQ(channel_send(&s, c, data.data(), 2600, 0), 2600);
    // 2600 bytes leave as two messages of 1300 plaintext bytes each, both still waiting in KCP.
    EXPECT_EQ(ikcp_waitsnd(c->kcp), 2);
    EXPECT_EQ(channel_send(&s, c, data.data(), 16, 0), 16);
    std::vector<uint32_t> lens;
    // The queue is circular with its head inside the KCP object, so the walk ends on returning to
    // it. The cast works because the list node is the first member of IKCPSEG.
    for (kavo_p2p_list *p = c->kcp->snd_queue.next; p != &c->kcp->snd_queue; p = p->next) {
        lens.push_back(reinterpret_cast<IKCPSEG *>(p)->len);
    }
    // 1300 bytes + 12 pad + IV, twice; 16 bytes + a whole pad block + IV.
    EXPECT_EQ(lens, (std::vector<uint32_t>{1328, 1328, 48}));
    // Counts plaintext, 2600 + 16, without IV or padding.
    EXPECT_EQ(c->write_bytes.load(), 2616u);
    channels_close(&s);
    // After the close both calls must return -13 even with -1 as the last argument, and although
    // sent data is still queued.
    EXPECT_EQ(channel_send(&s, c, data.data(), 16, -1), -13);
    std::vector<uint8_t> buf(16);
    int len = 16;
    EXPECT_EQ(channel_recv(&s, c, buf.data(), &len, -1), -13);
}

TEST_F(AppChannels, SignallingChannelDropsAnOversizeRecordAndKeepsReading)
{
    const std::string msg =
        R"({"header":{"from":"phone-1","to":"door-1","sessionid":"s1","type":"candidate"},"msg":{"candidate":""}})";
    const std::string stream = sigrec_wrap(1, std::string(6 * 1024, 'z')) + sigrec_wrap(1, msg);
    uint32_t sn = 0;
    // The oversize record takes 6148 bytes, so the fifth slice, from 5200, carries its tail and
    // then the whole good record. Sequence numbers rise from 0 because KCP delivers in order.
    for (size_t off = 0; off < stream.size(); off += 1300) {
        input(datagram(kSignalConv, sn++, encrypt_message(stream.substr(off, 1300))));
    }
    int type = -1;
    std::vector<char> buf(8192);
    int len = static_cast<int>(buf.size());
    ASSERT_EQ(kavo_p2p_msg_queue_try_pop(ctx.inbox, &type, buf.data(), &len), len);
    EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(len)), msg);
    // The oversize record must leave nothing in the inbox, not even a partial message.
    EXPECT_EQ(kavo_p2p_msg_queue_size(ctx.inbox), 0);
}

TEST(RtcQueue, WholeMessagesComeOutWhole)
{
    kavo_p2p_msg_queue *q = kavo_p2p_msg_queue_create();
    const std::string big(12 * 1024, 'q'), small = "next";
    kavo_p2p_msg_queue_push(q, 0, big.data(), static_cast<int>(big.size()));
    kavo_p2p_msg_queue_push(q, 1, small.data(), static_cast<int>(small.size()));
    // Reused for both pops, so the text must be read by length: the second message is far shorter
    // than the 12 KB one before it.
    WholeMessage m;
    ASSERT_EQ(pop_whole(q, m, false), 1);
    EXPECT_EQ(std::string(m.buf.data(), static_cast<size_t>(m.length)), big);
    ASSERT_EQ(pop_whole(q, m, true), 1);
    EXPECT_EQ(m.type, 1);
    EXPECT_EQ(std::string(m.buf.data(), static_cast<size_t>(m.length)), small);
    // With the last argument false, an empty open queue gives 0, which keeps it distinct from the
    // -1 of a closed one.
    EXPECT_EQ(pop_whole(q, m, false), 0);
    // Closing comes before the last pop, which passes true: on a closed, empty queue that call
    // must return -1.
    kavo_p2p_msg_queue_close(q);
    EXPECT_EQ(pop_whole(q, m, true), -1);
    kavo_p2p_msg_queue_destroy(q);
}

} // namespace
