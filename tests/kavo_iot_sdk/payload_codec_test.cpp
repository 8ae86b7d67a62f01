// The payload codec against the cloud's side of it (tools/cloudsim/payload.py,
// Python's own AES, MD5 and CRC-32): byte-exact payloads of every version
// for a fixed time, Python's payloads read back, the checks that refuse
// altered, cross-channel, replayed and malformed payloads.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "gw_cntl.h"
#include "iot_json.h"
#include "kv_test_util.h"
#include "mem_pool.h"
#include "mqc_pcmcd.h"
#include "pack_data.h"

namespace {

// Runs the device's packing and parsing against payloads made by the Python encoder. A test queues
// requests on Cloud with Pack or PackBody, calls Run once and finds each answer as hex under the
// index of its request. Codec wraps the two C functions, turning their buffers into C++ values and
// releasing them. Its SetUp gives each test the same keys, versions 2.2 for MQTT and 3.3 for LAN,
// a fixed clock and a cleared replay record, so sequence numbers may repeat from one test to the
// next.
const char kLocalKey[] = "LcK3y0123456789z";
// Given to the device through FixedClock and to Python as t, since payloads with different times
// could not be equal byte for byte.
const TIME_T kT = 1700000000;

TIME_T FixedClock()
{
    return kT;
}

std::string Src()
{
    const char* s = getenv("BELLCAM_SOURCE_DIR");
    return s != nullptr ? s : BELLCAM_SOURCE_DIR_DEFAULT;
}

// The cloud's side: one payload.py run answers a batch of requests.
class Cloud {
 public:
    // Adds a request; its index in the answers.
    size_t Pack(const std::string& ver, bool lan, const std::string& data, int proto, int seq,
                TIME_T t)
    {
        // Here the encoder builds the body from data, protocol and t, which checks the envelope
        // too; PackBody seals a body as given, even one such as "no closing brace" that is no
        // JSON.
        cJSON* r = Req("pack", ver, lan, seq);
        cJSON_AddStringToObject(r, "data", data.c_str());
        cJSON_AddNumberToObject(r, "protocol", proto);
        cJSON_AddNumberToObject(r, "t", static_cast<double>(t));
        return Add(r);
    }
    size_t PackBody(const std::string& ver, bool lan, const std::string& body, int seq)
    {
        cJSON* r = Req("pack_body", ver, lan, seq);
        cJSON_AddStringToObject(r, "body", body.c_str());
        return Add(r);
    }
    // Runs the batch; the answers in request order.
    std::vector<std::string> Run()
    {
        std::string in;
        for (const auto& l : lines_) in += l + "\n";
        int st = -1;
        std::string out = RunPeer("python3 " + Src() + "/tools/cloudsim/payload.py batch",
                                  std::vector<uint8_t>(in.begin(), in.end()), &st);
        EXPECT_EQ(st, 0);
        std::vector<std::string> ans;
        size_t pos = 0;
        // Takes complete lines: for "ab\ncd\n" the newlines are found at 2 and 5, giving "ab" and
        // "cd", and the search from 6 ends the loop.
        for (size_t nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
            ans.push_back(out.substr(pos, nl - pos));
        }
        EXPECT_EQ(ans.size(), lines_.size());
        // After a failed run the missing answers become empty strings, so the callers' indexes
        // stay in range.
        ans.resize(lines_.size());
        return ans;
    }

 private:
    static cJSON* Req(const char* op, const std::string& ver, bool lan, int seq)
    {
        cJSON* r = cJSON_CreateObject();
        cJSON_AddStringToObject(r, "op", op);
        cJSON_AddStringToObject(r, "ver", ver.c_str());
        cJSON_AddStringToObject(r, "key", kLocalKey);
        cJSON_AddBoolToObject(r, "lan", lan);
        cJSON_AddNumberToObject(r, "seq", seq);
        return r;
    }
    size_t Add(cJSON* r)
    {
        IotJson owner(r);
        lines_.push_back(IotJsonText(r));
        return lines_.size() - 1;
    }
    std::vector<std::string> lines_;
};

class Codec : public ::testing::Test {
 protected:
    void SetUp() override
    {
        gw_cntl_reset_for_test();
        // Sequences seen in an earlier test could otherwise count as replays here.
        mqc_pcmcd_clear();
        gw_cntl_set_keys("dev0001", "SecKey0123456789", kLocalKey);
        Versions("2.2", "3.3");
        pack_data_set_clock(FixedClock);
    }
    void TearDown() override { pack_data_set_clock(nullptr); }
    static void Versions(const char* pv, const char* lpv)
    {
        strcpy(get_gw_cntl()->gw_if.pv, pv);
        strcpy(get_gw_cntl()->gw_if.lpv, lpv);
    }
    static std::vector<uint8_t> Pack(uint8_t cmd, const std::string& data, int proto, int seq,
                                     int* rc = nullptr)
    {
        uint8_t* out = nullptr;
        uint32_t len = 0;
        int r = pack_data_with_cmd(cmd, data.c_str(), proto, seq, &out, &len);
        if (rc != nullptr) *rc = r;
        // When out is null the range is empty, so a refused call gives an empty vector and the
        // reason is left in rc.
        std::vector<uint8_t> v(out, out + (out != nullptr ? len : 0));
        Free(out);
        return v;
    }
    // The result code; *text the plain text when 0.
    static int Parse(uint8_t cmd, const std::vector<uint8_t>& p, std::string* text = nullptr)
    {
        char* out = nullptr;
        int r = parse_data_with_cmd(cmd, p.data(), static_cast<uint32_t>(p.size()), &out);
        if (r == 0 && text != nullptr) *text = out;
        // A refused payload must leave no text behind, so a caller that stops at the error code
        // has nothing to free.
        if (r != 0) {
            EXPECT_EQ(out, nullptr);
        }
        Free(out);
        return r;
    }
};

struct Golden {
    const char* pv;
    const char* lpv;
    uint8_t cmd;
    const char* ver;  // the version used on the channel
    const char* data;
    const char* body; // what the cloud reads back
};

// Each row is packed with protocol 4 and sequence 7. MQTT puts data inside an envelope with
// protocol and t, while LAN adds t to the object itself; versions 2.1 and 3.1 also write the
// sequence into the text, so "s":7 is absent from the 2.2 and 3.3 rows. ver repeats pv or lpv,
// whichever cmd selects.
const Golden kGolden[] = {
    {"2.1", "3.3", PACK_CMD_MQTT, "2.1", "{\"dps\":{\"1\":true}}",
     "{\"protocol\":4,\"t\":1700000000,\"data\":{\"dps\":{\"1\":true}},\"s\":7}"},
    {"2.2", "3.3", PACK_CMD_MQTT, "2.2", "{\"dps\":{\"1\":true}}",
     "{\"protocol\":4,\"t\":1700000000,\"data\":{\"dps\":{\"1\":true}}}"},
    {"2.2", "3.1", PACK_CMD_LAN, "3.1", "{\"devId\":\"x\",\"dps\":{\"1\":true}}",
     "{\"devId\":\"x\",\"dps\":{\"1\":true},\"t\":1700000000,\"s\":7}"},
    {"2.2", "3.3", PACK_CMD_LAN, "3.3", "{\"devId\":\"x\",\"dps\":{\"1\":true}}",
     "{\"devId\":\"x\",\"dps\":{\"1\":true},\"t\":1700000000}"},
    // An empty LAN object gains its members without a stray comma.
    {"2.2", "3.3", PACK_CMD_LAN, "3.3", "{}", "{\"t\":1700000000}"},
    {"2.2", "3.1", PACK_CMD_LAN, "3.1", "{ }", "{ \"t\":1700000000,\"s\":7}"},
};

}  // namespace

TEST_F(Codec, PackedPayloadsEqualTheCloudsBytesAndReadBack)
{
    Cloud cloud;
    struct Want {
        size_t packed, of_body, seq1, seq2;
    };
    std::vector<Want> want;
    for (const Golden& g : kGolden) {
        const bool lan = g.cmd == PACK_CMD_LAN;
        // Braced initialisers are evaluated from left to right, so requests are queued in field
        // order. The first two use sequence 7 like the device below; 1000 and 1001 are for reading
        // back.
        want.push_back({cloud.Pack(g.ver, lan, g.data, 4, 7, kT), cloud.PackBody(g.ver, lan, g.body, 7),
                        cloud.PackBody(g.ver, lan, g.body, 1000),
                        cloud.PackBody(g.ver, lan, g.body, 1001)});
    }
    const std::vector<std::string> ans = cloud.Run();
    for (size_t i = 0; i < want.size(); i++) {
        const Golden& g = kGolden[i];
        SCOPED_TRACE(std::string(g.ver) + " " + g.data);
        Versions(g.pv, g.lpv);
        const std::string mine = ToHex(Pack(g.cmd, g.data, 4, 7));
        // The same bytes as the cloud's encoder, whose body is the one given.
        EXPECT_EQ(mine, ans[want[i].packed]);
        EXPECT_EQ(mine, ans[want[i].of_body]);
        // The cloud's payloads (sequences of its own) back into the body.
        std::string text;
        ASSERT_EQ(Parse(g.cmd, FromHex(ans[want[i].seq1])), 0);
        ASSERT_EQ(Parse(g.cmd, FromHex(ans[want[i].seq2]), &text), 0);
        ASSERT_GE(text.size(), strlen(g.body));
        EXPECT_EQ(text.substr(0, strlen(g.body)), g.body);
        // Signed text keeps the padding bytes after the object; the binary
        // header form is cut after its last "}".
        for (size_t k = strlen(g.body); k < text.size(); k++) {
            // Padding fills the last 16-byte block, so its bytes are at most 16: the 51-byte body
            // of the first 3.1 row leaves 13 of them up to 64.
            EXPECT_LE(text[k], 16);
        }
        if (strcmp(g.ver, "2.2") == 0 || strcmp(g.ver, "3.3") == 0) {
            EXPECT_EQ(text, g.body);
        }
    }
}

TEST_F(Codec, SignatureNamesItsChannel)
{
    // The same signed payload under the other channel's prefix is refused.
    Versions("2.1", "3.1");
    const std::string body = "{\"protocol\":5,\"t\":1,\"data\":{},\"s\":1}";
    Cloud cloud;
    cloud.PackBody("2.1", false, body, 1);
    cloud.PackBody("3.1", true, body, 1);
    const std::vector<std::string> ans = cloud.Run();
    const std::vector<uint8_t> mqtt = FromHex(ans[0]), lan = FromHex(ans[1]);
    EXPECT_EQ(Parse(PACK_CMD_MQTT, mqtt), 0);
    EXPECT_EQ(Parse(PACK_CMD_LAN, mqtt), -1);
    EXPECT_EQ(Parse(PACK_CMD_LAN, lan), 0);
    EXPECT_EQ(Parse(PACK_CMD_MQTT, lan), -1);
    // A changed base64 character with the signature kept.
    std::vector<uint8_t> p = mqtt;
    // The base64 text starts at offset 19, after 3 version characters and 16 of signature, so 20
    // is its second character. Swapping in A or B changes it for certain and keeps it valid
    // base64.
    p[20] = p[20] == 'A' ? 'B' : 'A';
    EXPECT_EQ(Parse(PACK_CMD_MQTT, p), -1);
}

TEST_F(Codec, CrcGuardsMqttOnlyAndReceivedVersionCharsAreIgnored)
{
    const std::string body = "{\"protocol\":5,\"t\":1,\"data\":{}}";
    Cloud cloud;
    cloud.PackBody("2.2", false, body, 55);
    cloud.PackBody("2.2", false, body, 56);
    cloud.PackBody("2.1", false, body, 1);
    const std::vector<std::string> ans = cloud.Run();
    std::vector<uint8_t> p = FromHex(ans[0]);
    // Parsed as MQTT the changed header fails its CRC; the same bytes pass as LAN, which shares
    // the header form but does not compare the CRC.
    p[4] ^= 0x01;
    EXPECT_EQ(Parse(PACK_CMD_MQTT, p), OPRT_PACK_CRC_FAILED);
    std::string text;
    EXPECT_EQ(Parse(PACK_CMD_LAN, p, &text), 0);
    EXPECT_EQ(text, body);
    // The device's own version decides, whatever the payload says.
    std::vector<uint8_t> q = FromHex(ans[1]);
    memcpy(q.data(), "2.1", 3);
    EXPECT_EQ(Parse(PACK_CMD_MQTT, q, &text), 0);
    EXPECT_EQ(text, body);
    // The same the other way round: a 2.1 device reads the payload as signed text although it now
    // begins with 2.2, so those three characters are not covered by the signature either.
    Versions("2.1", "3.3");
    std::vector<uint8_t> s = FromHex(ans[2]);
    memcpy(s.data(), "2.2", 3);
    EXPECT_EQ(Parse(PACK_CMD_MQTT, s), 0);
}

TEST_F(Codec, ReplayedMqttPayloadIsDroppedAndFreshOnesPass)
{
    const std::string body = "{\"protocol\":5,\"t\":1,\"data\":{}}";
    Cloud cloud;
    for (int seq = 9; seq < 14; seq++) cloud.PackBody("2.2", false, body, seq);
    const std::vector<std::string> ans = cloud.Run();
    EXPECT_EQ(Parse(PACK_CMD_MQTT, FromHex(ans[0])), 0);
    EXPECT_NE(Parse(PACK_CMD_MQTT, FromHex(ans[0])), 0);
    for (size_t i = 1; i < 4; i++) {
        EXPECT_EQ(Parse(PACK_CMD_MQTT, FromHex(ans[i])), 0) << i;
    }
    // A forged copy of a fresh sequence does not block the genuine one.
    std::vector<uint8_t> forged = FromHex(ans[4]);
    // Sequence 13 with a broken CRC must fail before it is recorded; otherwise the genuine payload
    // below would be refused as a replay.
    forged[3] ^= 0xFF;
    EXPECT_EQ(Parse(PACK_CMD_MQTT, forged), OPRT_PACK_CRC_FAILED);
    EXPECT_EQ(Parse(PACK_CMD_MQTT, FromHex(ans[4])), 0);
    EXPECT_NE(Parse(PACK_CMD_MQTT, FromHex(ans[4])), 0);
}

TEST_F(Codec, MalformedPayloadsAreRefusedWithoutText)
{
    Cloud cloud;
    cloud.PackBody("2.2", false, "{\"protocol\":5,\"t\":1,\"data\":{}}", 3);
    cloud.PackBody("3.3", true, "no closing brace", 1);
    const std::vector<std::string> ans = cloud.Run();
    // An MQTT payload also serves two LAN cases below, where no CRC check can refuse it before the
    // length check does.
    const std::vector<uint8_t> good = FromHex(ans[0]);
    struct Case {
        const char* name;
        uint8_t cmd;
        std::vector<uint8_t> payload;
        int want;
    };
    // The header is 15 bytes: 14 cut it short, 15 leave no ciphertext, and dropping the last byte
    // leaves a ciphertext length that is no multiple of 16. These give -2, while a text without a
    // brace or an unknown channel gives -1.
    const std::vector<Case> cases = {
        {"14 bytes", PACK_CMD_MQTT, {good.begin(), good.begin() + 14}, -2},
        {"15 bytes: no ciphertext", PACK_CMD_LAN, {good.begin(), good.begin() + 15}, -2},
        {"ciphertext not a block multiple", PACK_CMD_LAN, {good.begin(), good.end() - 1}, -2},
        {"text without a brace", PACK_CMD_LAN, FromHex(ans[1]), -1},
        {"bad channel", 2, good, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Parse(c.cmd, c.payload), c.want);
    }
    Versions("2.1", "3.1");
    const std::string bad = "2.1" + std::string(16, '0') + "@@@@";
    EXPECT_EQ(Parse(PACK_CMD_MQTT, std::vector<uint8_t>(bad.begin(), bad.end())), -1);
    const std::string three = "2.1" + std::string(16, '0') + "QUJD";  // 3 bytes: no block
    EXPECT_NE(Parse(PACK_CMD_MQTT, std::vector<uint8_t>(three.begin(), three.end())), 0);
}

TEST_F(Codec, PackRefusesWhatItCannotCarry)
{
    int rc = 0;
    // LAN packing adds t inside the object, and an array has no place for a named member.
    EXPECT_TRUE(Pack(PACK_CMD_LAN, "[1,2]", 0, 1, &rc).empty());
    EXPECT_EQ(rc, -2);
    // Pasted in as the value of data, this text would close the object early and add a member x to
    // the envelope.
    EXPECT_TRUE(Pack(PACK_CMD_MQTT, "{\"a\":1}, \"x\":2", 4, 1, &rc).empty());
    EXPECT_EQ(rc, -2);
    EXPECT_TRUE(Pack(3, "{}", 4, 1, &rc).empty());
    EXPECT_EQ(rc, -1);
    Versions("9.9", "3.3");
    EXPECT_TRUE(Pack(PACK_CMD_MQTT, "{}", 4, 1, &rc).empty());
    EXPECT_EQ(rc, -1);
    uint8_t* out = nullptr;
    uint32_t len = 0;
    // Called directly, since the helper takes a std::string, which cannot be null. Unusable data
    // gives -2, an unknown channel or version -1.
    EXPECT_EQ(pack_data_with_cmd(PACK_CMD_MQTT, nullptr, 4, 1, &out, &len), -2);
}
