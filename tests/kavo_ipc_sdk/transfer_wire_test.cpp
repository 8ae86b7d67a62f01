// The transfer layer's records and checks without a phone: request headers,
// the login digest, the failed-login limiter, the viewer signature against
// Python's hmac, the option callbacks' refusals and the API's bad inputs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "transfer_fixture.h"
#include "transfer_wire.h"

namespace transfer_test {
namespace {

using transfer::Header;
using transfer::HeaderCheck;

// Builds the 20 bytes of a request header by hand: the mark at offset 0, the request id 42 at 4,
// the command 10 at 12 and the payload length at 16. The multi-byte fields are little-endian, so
// writing the single byte b[12] sets the whole command. The rest stays zero.
std::vector<uint8_t> header_bytes(uint32_t mark, uint32_t len)
{
    std::vector<uint8_t> b(20, 0);
    transfer::put_u32(b.data(), mark);
    transfer::put_u32(b.data() + 4, 42);
    b[12] = 10;
    transfer::put_u32(b.data() + 16, len);
    return b;
}

TEST(TransferWire, HeaderChecks)
{
    // The length limits follow from a 256-byte request buffer: 256 - 20 header bytes leaves 236,
    // so 236 passes and 237 does not. The length 0xffffffff guards against a check that adds
    // first, since 20 + 0xffffffff wraps to 19 in 32 bits and would look small.
    struct Case {
        uint32_t mark, len;
        HeaderCheck want;
    } cases[] = {
        {0x12345678, 0, HeaderCheck::ok},
        {0x12345678, 236, HeaderCheck::ok},
        {0x12345678, 237, HeaderCheck::too_long},
        {0x12345678, 300, HeaderCheck::too_long},
        {0x12345678, 0xffffffff, HeaderCheck::too_long},
        {0x12345679, 8, HeaderCheck::bad_mark},
        {0, 0, HeaderCheck::bad_mark},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> b = header_bytes(c.mark, c.len);
        const Header h = transfer::parse_header(b.data());
        // Parsing passes no judgement: the id and the command have to come out right even for a
        // header that check_header then refuses.
        EXPECT_EQ(h.req_id, 42u);
        EXPECT_EQ(h.cmd, 10);
        EXPECT_EQ(transfer::check_header(h), c.want) << std::hex << c.mark << " " << std::dec << c.len;
    }
}

TEST(TransferWire, ReplyCopiesTheRequestHeader)
{
    // Id and sub-command have distinct bytes, so a swapped byte order or mixed-up fields would
    // show in the comparison.
    Header req;
    req.mark = 0x12345678;
    req.req_id = 0x01020304;
    req.cmd = 5;
    req.sub = 7;
    // Three words of payload make the length field 12 and the whole reply 20 + 12 = 32 bytes. The
    // id, command and sub-command come from the request, while the word at offset 8 is 1 in a
    // reply.
    const std::vector<uint8_t> out = transfer::pack_reply(req, {3, 6, 2});
    const std::vector<uint8_t> want = {0x78, 0x56, 0x34, 0x12, 4, 3, 2, 1, 1, 0, 0, 0, 5, 0, 7, 0, 12, 0, 0, 0,
                                       3,    0,    0,    0,    6, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(out, want);
}

TEST(TransferWire, LoginDigestMatchesHashlib)
{
    // Python computes the expected digest independently, so an error in the layer's own MD5 or in
    // the "||" between password and key can't cancel itself out.
    const std::string want = python("import hashlib;print(hashlib.md5(b\"ad5e1f2a||3f9c2a7b1d4e6f80\").hexdigest())");
    // Stops here because the login records below are built from this digest and would otherwise
    // fail for a misleading reason.
    ASSERT_EQ(want.size(), 32u) << "python3 is missing (scripts/setup installs it)";
    EXPECT_EQ(transfer::login_digest("ad5e1f2a", "3f9c2a7b1d4e6f80"), want);

    // Lays out a 104-byte login record: mark at 0, user at 8, digest at 40. The zero fill ends
    // both strings. Nothing here checks lengths, so a user over 32 characters would run into the
    // digest field, and a digest over 64 would write past the vector.
    auto record = [](uint32_t mark, const std::string& user, const std::string& pw) {
        std::vector<uint8_t> r(104, 0);
        transfer::put_u32(r.data(), mark);
        std::copy(user.begin(), user.end(), r.begin() + 8);
        std::copy(pw.begin(), pw.end(), r.begin() + 40);
        return r;
    };
    std::string upper = want;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    // Apart from the first, each record has one thing wrong, so the result tells which check
    // caught it. The user prefix and the 31-character digest would pass a comparison limited to
    // the length received, and the 33-character one a comparison that stops after 32. The
    // upper-case digest shows that hex case matters.
    struct Case {
        const char* name;
        std::vector<uint8_t> rec;
        transfer::LoginCheck result;
    } cases[] = {
        {"right", record(0x12345678, "admin", want), transfer::LoginCheck::ok},
        {"wrong mark", record(0x12345679, "admin", want), transfer::LoginCheck::bad_mark},
        {"other user", record(0x12345678, "root", want), transfer::LoginCheck::bad_user},
        {"user prefix", record(0x12345678, "admi", want), transfer::LoginCheck::bad_user},
        {"upper-case digest", record(0x12345678, "admin", upper), transfer::LoginCheck::bad_password},
        {"short digest", record(0x12345678, "admin", want.substr(0, 31)), transfer::LoginCheck::bad_password},
        {"longer digest", record(0x12345678, "admin", want + "0"), transfer::LoginCheck::bad_password},
        {"plain password", record(0x12345678, "admin", "ad5e1f2a"), transfer::LoginCheck::bad_password},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(transfer::check_login(c.rec.data(), "admin", "ad5e1f2a", "3f9c2a7b1d4e6f80"), c.result) << c.name;
    }
}

TEST(TransferWire, FailedLoginsAreAnsweredEverLater)
{
    transfer::LoginLimiter l;
    uint64_t now = 1000000;
    // The first two failures cost nothing, the third costs 500 ms, and each further one doubles
    // that up to 16000 after the eighth. The ninth would give 32000 and is held at 30000.
    const uint64_t want_waits[] = {0, 0, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
    for (uint64_t want : want_waits) {
        // Also checks the end of the previous wait: the clock was moved on by exactly that wait,
        // and at that very millisecond a login must be allowed again.
        EXPECT_EQ(l.wait_ms(now), 0u);
        l.on_failure(now);
        EXPECT_EQ(l.wait_ms(now), want) << "after failure " << l.failures();
        // The test passes the time in, so half-minute waits take no real time. Without this step
        // the zero check of the next round would fail from the fourth round on.
        now += l.wait_ms(now);
    }
    // Clears a pending wait as well as the count: the clock has not moved since the last loop
    // step, and the failure that follows is treated as a first one.
    l.on_success();
    EXPECT_EQ(l.wait_ms(now), 0u);
    l.on_failure(now);
    EXPECT_EQ(l.wait_ms(now), 0u) << "a success starts the count again";
}

TEST(TransferWire, PasswordReportedAtMostOncePerInterval)
{
    transfer::LoginLimiter l;
    uint64_t now = 5000;
    EXPECT_TRUE(l.should_report(now));
    // The report is marked as not delivered, yet it still starts the 60000 ms interval. A retry is
    // therefore refused at 59999 and allowed at 60000.
    l.report_done(now, false);
    EXPECT_FALSE(l.should_report(now + 59999));
    EXPECT_TRUE(l.should_report(now + 60000));
    l.report_done(now + 60000, true);
    EXPECT_FALSE(l.should_report(now + 600000)) << "a report that went through ends the reports";
    // Needs a fresh limiter, because the first one already stopped reporting through its delivered
    // report and couldn't show the effect of a success.
    transfer::LoginLimiter m;
    m.on_success();
    EXPECT_FALSE(m.should_report(now)) << "no report once a phone has logged in";
}

// Adds nothing to Transfer; it only gives these tests a suite name of their own while they use its
// start() and shared state.
class TransferApi : public Transfer {};

TEST_F(TransferApi, SignatureIsHmacSha256OfPasswordAndLocalKey)
{
    start();
    const std::string text = "viewer-7|1734480000|nonce-42";
    const std::string sig = python_signature(text);
    // An HMAC-SHA256 is 32 bytes, which base64 turns into 44 characters including the padding. Any
    // other size means Python gave no usable result.
    ASSERT_EQ(sig.size(), 44u) << "python3 is missing (scripts/setup installs it)";
    const int n = static_cast<int>(text.size());
    EXPECT_EQ(kavo_p2p_rtc_auth(text.c_str(), n, sig.c_str(), 44), 0);
    // The first 44 characters are still right here, so this fails only if the given length is
    // checked too. The call with 43 below tests the same from the other side.
    const std::string longer = sig + "=";
    EXPECT_EQ(kavo_p2p_rtc_auth(text.c_str(), n, longer.c_str(), 45), -1);
    std::string changed = sig;
    // Picks a letter that differs from the one in place, so the signature is changed whatever
    // Python returned.
    changed[10] = changed[10] == 'A' ? 'B' : 'A';
    EXPECT_EQ(kavo_p2p_rtc_auth(text.c_str(), n, changed.c_str(), 44), -1);
    EXPECT_EQ(kavo_p2p_rtc_auth(text.c_str(), n, sig.c_str(), 43), -1);
    EXPECT_EQ(kavo_p2p_rtc_auth(nullptr, 0, sig.c_str(), 44), -1);
}

TEST_F(TransferApi, TransportLogTextsUpToTheBufferAreUploaded)
{
    start();
    // The two sizes lie on either side of the limit: 5119 characters and a terminator fill 5120
    // bytes, while 5120 characters leave no room for it.
    const std::string fits(5119, 'x'), too_big(5120, 'y');
    kavo_p2p_rtc_log_cb(fits.c_str(), static_cast<int>(fits.size()));
    kavo_p2p_rtc_log_cb(too_big.c_str(), static_cast<int>(too_big.size()));
    kavo_p2p_rtc_log_cb(nullptr, 4);
    // The transport uploads its own connection logs through the same hook.
    std::lock_guard<std::mutex> lk(shared().mu);
    size_t ours = 0;
    for (const std::string& u : shared().uploads) {
        EXPECT_NE(u, std::string(5119, 'y')) << "an over-long text was cut and sent";
        // Catches a cut at another length too: any upload holding 64 of these letters in a row
        // must have come from the refused text.
        EXPECT_EQ(u.find(std::string(64, 'y')), std::string::npos);
        ours += u == fits;
    }
    // Counts exact matches instead of the size of the list, which may also hold the transport's
    // own uploads.
    EXPECT_EQ(ours, 1u);
}

TEST_F(TransferApi, SignallingCallbacksDropMissingArguments)
{
    start();
    // Takes the lock for one search and releases it on return, so it isn't held while the
    // callbacks below run.
    auto log_has = [](const char* t) {
        std::lock_guard<std::mutex> lk(shared().mu);
        return shared().sdk_log.find(t) != std::string::npos;
    };
    EXPECT_TRUE(log_has("no encrypt")) << "no hardware AES operations are registered";
    // Makes sure the text is absent beforehand; otherwise the later check could be met by an older
    // line.
    EXPECT_FALSE(log_has("input error"));
    const char* msg = "{\"header\":{}}";
    kavo_p2p_rtc_moto_signaling_cb(nullptr, msg, 13);
    kavo_p2p_rtc_moto_signaling_cb("", msg, 13);
    kavo_p2p_lan_signaling_cb("phone", nullptr, 0);
    EXPECT_TRUE(log_has("input error"));
    // One log line would satisfy the check above, so the counters are what prove that none of the
    // three calls got through.
    EXPECT_EQ(shared().moto_sent.load(), 0);
    EXPECT_EQ(shared().lan_sent.load(), 0);
    // Complete arguments do reach the senders, which shows that the zeros before came from the
    // refusals and not from hooks that were never connected.
    kavo_p2p_rtc_moto_signaling_cb("m0to-1", msg, 13);
    kavo_p2p_lan_signaling_cb("phone", msg, 13);
    EXPECT_EQ(shared().moto_sent.load(), 1);
    EXPECT_EQ(shared().lan_sent.load(), 1);
}

TEST_F(TransferApi, BadInitRecordsAreRefused)
{
    // Must run before any init, so this test leaves out start(). The online count is -1 without a
    // module and 0 once it is up with no phone.
    EXPECT_EQ(kavo_ipc_tranfser_close(), -1) << "close before init";
    EXPECT_EQ(kavo_ipc_get_client_online_num(), -1);
    EXPECT_EQ(kavo_ipc_tranfser_init(nullptr), -2);
    ipc_transfer_init_t in = init_record(5);
    in.on_event_cb = nullptr;
    EXPECT_EQ(kavo_ipc_tranfser_init(&in), -2);
    in = init_record(5);
    in.on_rev_audio_cb = nullptr;
    EXPECT_EQ(kavo_ipc_tranfser_init(&in), -2);
    in = init_record(5);
    // A second init returns -1, so the 0 here also shows that the refused records did not count as
    // an init.
    ASSERT_EQ(kavo_ipc_tranfser_init(&in), 0);
    EXPECT_EQ(kavo_ipc_get_client_online_num(), 0);
    // A second init is refused but takes the new callbacks.
    ipc_transfer_init_t again = init_record(5);
    again.on_event_cb = [](int, uint32_t*) { return 5; };
    EXPECT_EQ(kavo_ipc_tranfser_init(&again), -1);
    EXPECT_EQ(__event_cb, again.on_event_cb);
    EXPECT_EQ(kavo_ipc_tranfser_close(), 0);
}

TEST_F(TransferApi, MoreThanFiveViewersAreCappedAtFive)
{
    // Session i reads the ring buffer as reader 5 + i, and readers 10 and up
    // belong to the WebRTC viewers: a sixth slot would share reader 10.
    start(31);
    // With five slots the readers are 5 to 9, so the last one still stays below 10.
    const transfer::Module& m = transfer::module();
    ASSERT_EQ(m.sessions.size(), 5u);
    for (const transfer::Session& s : m.sessions) EXPECT_LT(transfer::reader_of(s), 10u);
}

TEST_F(TransferApi, WireCodesOfTheMediaDescription)
{
    // Each row calls one mapping. Known video codes move up by 16 (4 gives 20) and known audio
    // codes by 28 (105 gives 133). Unknown ones fall back to 18 and 129. Sample rates must match
    // exactly: 44000 gives 7, but 44100 falls back to 0, the code of 8000. Likewise 12 bits is
    // sent as 16, and two channels get the same code as none.
    struct Case {
        uint32_t (*fn)(uint32_t);
        uint32_t in, want;
    } cases[] = {
        {transfer::wire_video_codec, 1, 17}, {transfer::wire_video_codec, 2, 18}, {transfer::wire_video_codec, 4, 20},
        {transfer::wire_video_codec, 50, 18}, {transfer::wire_video_codec, 0, 18},
        {transfer::wire_audio_codec, 101, 129}, {transfer::wire_audio_codec, 105, 133},
        {transfer::wire_audio_codec, 109, 137}, {transfer::wire_audio_codec, 100, 129},
        {transfer::wire_audio_codec, 150, 129}, {transfer::wire_sample, 8000, 0}, {transfer::wire_sample, 11000, 1},
        {transfer::wire_sample, 44000, 7}, {transfer::wire_sample, 48000, 8}, {transfer::wire_sample, 44100, 0},
        {transfer::wire_bits, 8, 0}, {transfer::wire_bits, 16, 1}, {transfer::wire_bits, 12, 1},
        {transfer::wire_channels, 0, 0}, {transfer::wire_channels, 1, 1}, {transfer::wire_channels, 2, 0},
    };
    // The input value names the failing row, since the loop has no other label.
    for (const Case& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace transfer_test
