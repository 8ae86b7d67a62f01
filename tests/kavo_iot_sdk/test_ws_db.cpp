// The device database: record round trips, the stored text, hostile
// strings and malformed stored texts.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <string>

#include "kv_test_util.h"
#include "sys_timer.h"
#include "ws_db_gw.h"

namespace {

// Each test runs on its own fixture object, so dir_ and the store opened in it are not shared
// between cases. The typed wd_ calls write and read records, while Raw and PutRaw go beneath them
// to the stored text. That lets a test check the exact format or plant a text the writers would
// not produce.
class WsDbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        system_timer_init();
        // A fatal failure here makes gtest skip the test body, but TearDown still runs.
        ASSERT_EQ(ws_db_init(dir_.path().c_str(), key_, 16), 0);
    }
    void TearDown() override { ws_db_deinit(); }
    // Returns the stored bytes under key, copied by length before the buffer is released. A failed
    // read and an empty value both come back as "", so a caller can't tell them apart.
    std::string Raw(const char* key)
    {
        uint8_t* v = nullptr;
        uint32_t n = 0;
        if (wd_common_read(key, &v, &n) != 0) {
            return "";
        }
        std::string s(reinterpret_cast<char*>(v), n);
        wd_common_free_data(v);
        return s;
    }
    // A failed ASSERT only leaves this helper; the calling test carries on with the old stored
    // value. The terminator is not part of what is written.
    void PutRaw(const char* key, const std::string& text)
    {
        ASSERT_EQ(wd_common_write(key, reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0);
    }
    ScratchDir dir_;
    uint8_t key_[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
};

}  // namespace

TEST_F(WsDbTest, BaseRecordRoundTripsWithHostileStrings)
{
    gw_base_if_t in{};
    strcpy(in.uuid, "uuid\"quote");
    strcpy(in.auth_key, "back\\slash");
    // The two bytes below 0x20 have no short JSON escape, unlike the tab, so they take the
    // serializer's general path for control characters.
    strcpy(in.ap_ssid, "tab\there\x01\x1f");
    strcpy(in.ap_passwd, "p\"w\\d\n\r}{,:");
    strcpy(in.country_code, "CN");
    in.prod_test = 1;
    ASSERT_EQ(wd_gw_base_if_write(&in), 0);
    gw_base_if_t out;
    // Filling with a non-zero pattern exposes any text the read leaves unset or unterminated; a
    // zeroed struct would hide that.
    memset(&out, 0x55, sizeof out);
    ASSERT_EQ(wd_gw_base_if_read(&out), 0);
    EXPECT_STREQ(out.uuid, in.uuid);
    EXPECT_STREQ(out.auth_key, in.auth_key);
    EXPECT_STREQ(out.ap_ssid, in.ap_ssid);
    EXPECT_STREQ(out.ap_passwd, in.ap_passwd);
    EXPECT_STREQ(out.country_code, "CN");
    EXPECT_EQ(out.prod_test, 1);
    std::string text = Raw("gw_bi");
    EXPECT_EQ(text.substr(0, 9), "{\"uuid\":\"");
    EXPECT_EQ(text.substr(text.size() - 2), " }");
}

TEST_F(WsDbTest, WifiRecordKeepsCredentialsInBase64)
{
    gw_wsm_if_t in{};
    in.nc_tp = 3;
    in.md = 1;
    strcpy(in.ssid, "Home \"Net\"");
    strcpy(in.passwd, std::string(64, 'p').c_str());
    in.random = 200;
    in.stat = 4;
    strcpy(in.token, "tok12345");
    strcpy(in.region, "EU");
    strcpy(in.reg_key, "ab12");
    ASSERT_EQ(wd_gw_wsm_write(&in), 0);
    std::string text = Raw("gw_wsm");
    EXPECT_EQ(text.find("Home"), std::string::npos);
    EXPECT_NE(text.find("\"wfb64\":1"), std::string::npos);
    gw_wsm_if_t out{};
    ASSERT_EQ(wd_gw_wsm_read(&out), 0);
    // This compares whole structs, including the bytes behind each terminator, so both start
    // zeroed and the read must leave no residue there.
    EXPECT_EQ(memcmp(&in, &out, sizeof in), 0);

    gw_wsm_if_t empty{};
    ASSERT_EQ(wd_gw_wsm_write(&empty), 0);
    EXPECT_NE(Raw("gw_wsm").find("\"ssid\":null"), std::string::npos);
    // out still carries the first record, so the empty ssid shows that a stored null clears the
    // field.
    ASSERT_EQ(wd_gw_wsm_read(&out), 0);
    EXPECT_STREQ(out.ssid, "");
    // Older records hold the texts in clear.
    PutRaw("gw_wsm", "{\"ssid\":\"plain\",\"passwd\":\"pw\" }");
    // With no wfb64 member in the text, the values are taken as they stand instead of being
    // decoded.
    ASSERT_EQ(wd_gw_wsm_read(&out), 0);
    EXPECT_STREQ(out.ssid, "plain");
    EXPECT_STREQ(out.passwd, "pw");
}

TEST_F(WsDbTest, DescriptionRecordHasTheDocumentedMemberOrder)
{
    gw_desc_if_t in;
    memset(&in, 0, sizeof in);
    in.abi = 1;
    strcpy(in.id, "devid");
    strcpy(in.swv, "1.0.0");
    strcpy(in.pk, "prodkey");
    in.dtp = 2;
    in.sync = 1;
    in.attr_num = 2;
    // Only the first slot is filled and attr_num is 2, yet the key list below expects all four
    // mst_ pairs in the text.
    in.attr[0].tp = 9;
    strcpy(in.attr[0].ver, "2.0");
    ASSERT_EQ(wd_gw_desc_if_write(&in), 0);
    std::string text = Raw("gw_di");
    const char* order[] = {"abi", "id", "swv", "bv", "pv", "lpv", "pk", "cadv", "cdv", "dev_swv", "s_id",
                           "dtp", "sync", "attr_num", "mst_tp_0", "mst_ver_0", "mst_tp_1", "mst_ver_1",
                           "mst_tp_2", "mst_ver_2", "mst_tp_3", "mst_ver_3"};
    size_t pos = 0;
    for (const char* k : order) {
        // Each search starts just past the previous hit, so a key that comes too early is not
        // found. The quotes and colon in the needle keep "pv" from matching inside "lpv" and "id"
        // inside "s_id".
        size_t at = text.find("\"" + std::string(k) + "\":", pos);
        ASSERT_NE(at, std::string::npos) << k;
        pos = at + 1;
    }
    EXPECT_EQ(text.substr(0, 9), "{\"abi\":1,");
    EXPECT_EQ(text.substr(text.size() - 2), " }");
    gw_desc_if_t out;
    memset(&out, 0, sizeof out);
    ASSERT_EQ(wd_gw_desc_if_read(&out), 0);
    EXPECT_EQ(memcmp(&in, &out, sizeof in), 0);
}

TEST_F(WsDbTest, ActivationRecordRoundTripsAndAcceptsDlsTime)
{
    gw_actv_if_t in{};
    strcpy(in.key, "0123456789abcdef");
    strcpy(in.h_url, "https://a.test/d.json?x=\"1\"");
    strcpy(in.s_time_z, "[{\"s\":1,\"e\":2}]");
    strcpy(in.time_z, "+08:00");
    ASSERT_EQ(wd_gw_actv_if_write(&in), 0);
    gw_actv_if_t out{};
    ASSERT_EQ(wd_gw_actv_if_read(&out), 0);
    EXPECT_EQ(memcmp(&in, &out, sizeof in), 0);
    PutRaw("gw_ai", "{\"key\":\"k\",\"dls_time\":\"AAEC\" }");
    // out is reused on purpose: it holds the earlier URL, so an empty h_url can only come from
    // this read.
    ASSERT_EQ(wd_gw_actv_if_read(&out), 0);
    EXPECT_STREQ(out.key, "k");
    EXPECT_STREQ(out.h_url, "");  // missing members are cleared
}

TEST_F(WsDbTest, DeviceRecordsWalkInOrderThenEnd)
{
    for (int i = 1; i <= 3; ++i) {
        dev_desc_if_t d{};
        snprintf(d.id, sizeof d.id, "dev%d", i);
        d.tp = static_cast<uint8_t>(i);
        d.bind = 1;
        d.uddd = -i * 1000;
        ASSERT_EQ(wd_dev_if_write(&d), 0);
    }
    uint32_t idx = 0;
    for (int i = 1; i <= 3; ++i) {
        dev_desc_if_t d{};
        ASSERT_EQ(wd_dev_if_read(&idx, &d), 0);
        // idx is the walk's cursor, moved on by the read. It starts at 0 and is 2, 3 and 4 after
        // the three records; the next read then returns -901 for the end.
        EXPECT_EQ(idx, static_cast<uint32_t>(i + 1));
        EXPECT_EQ(std::string(d.id), "dev" + std::to_string(i));
        EXPECT_EQ(d.uddd, -i * 1000);
        EXPECT_EQ(d.bind, 1);
    }
    dev_desc_if_t d{};
    EXPECT_EQ(wd_dev_if_read(&idx, &d), -901);
    EXPECT_EQ(wd_dev_if_delete("dev2"), 0);
    idx = 0;
    ASSERT_EQ(wd_dev_if_read(&idx, &d), 0);
    // The second read has to step over the gap left by dev2 and deliver dev3 instead of ending the
    // walk.
    ASSERT_EQ(wd_dev_if_read(&idx, &d), 0);
    EXPECT_STREQ(d.id, "dev3");
    EXPECT_EQ(wd_dev_if_delete_all(), 0);
    idx = 0;
    EXPECT_EQ(wd_dev_if_read(&idx, &d), -901);
}

TEST_F(WsDbTest, WritingAnIdenticalRecordLeavesTheStoreUntouched)
{
    gw_base_if_t in{};
    strcpy(in.uuid, "same");
    ASSERT_EQ(wd_gw_base_if_write(&in), 0);
    std::string primary = dir_.file("kavo_user.db");
    auto before = ReadFileBytes(primary);
    struct stat a, b;
    ASSERT_EQ(stat(primary.c_str(), &a), 0);
    ASSERT_EQ(wd_gw_base_if_write(&in), 0);
    ASSERT_EQ(stat(primary.c_str(), &b), 0);
    EXPECT_EQ(ReadFileBytes(primary), before);  // wr_count included
    // Equal bytes alone would not reveal a rewrite with the same content, so the modification time
    // must match too.
    EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
}

// The codes separate three failures: -802 for text that is not a JSON object, -803 for a required
// member that is absent or of the wrong type, and -1 for a value that does not fit its field.
TEST_F(WsDbTest, MalformedStoredTextsAreRefused)
{
    struct Case {
        const char* text;
        int want;
    };
    const Case cases[] = {
        {"{\"prod_test\":1 }", -803},
        {"{\"uuid\":5 }", -803},
        {"{\"uuid\":[\"a\"] }", -803},
        {"{\"uuid\":\"" "012345678901234567890123456" "\" }", -1},  // 27 characters into 26 bytes
        {"not json", -802},
        {"[1,2]", -802},
        {"", -802},
    };
    for (const auto& c : cases) {
        // The empty case is stored as one space, so it checks a blank text, not a zero-length
        // value.
        PutRaw("gw_bi", c.text[0] != '\0' ? c.text : " ");
        gw_base_if_t out{};
        EXPECT_EQ(wd_gw_base_if_read(&out), c.want) << c.text;
    }
    gw_base_if_t out{};
    EXPECT_EQ(wd_gw_base_if_read(nullptr), -2);
    ws_db_deinit();
    ASSERT_EQ(ws_db_init(dir_.path().c_str(), key_, 16), 0);
    wd_common_delete("gw_bi");
    // An absent record gives -901, distinct from the -802 that the blank text stored before the
    // reopen would give.
    EXPECT_EQ(wd_gw_base_if_read(&out), -901);
}

TEST_F(WsDbTest, FieldRangesAndRawBytes)
{
    uint8_t u8 = 0;
    int16_t i16 = 0;
    uint8_t raw[4];
    uint8_t guard[4];
    memset(guard, 0xEE, sizeof guard);
    struct Case {
        const char* text;
        int want;
    };
    const Case cases[] = {
        {"{\"u8\":255,\"i16\":-32768,\"raw\":\"AQID\"}", 0},
        {"{\"u8\":256}", -1},
        {"{\"u8\":-1}", -1},
        {"{\"i16\":32768}", -1},
        {"{\"u8\":true}", -803},
        {"{\"raw\":\"AQIDBAUG\"}", -1},  // six bytes into four
        {"{\"raw\":\"A!ID\"}", -1},       // outside the alphabet
        {"{\"raw\":\"AQI\"}", -1},        // length not a multiple of four
        {"{\"raw\":7}", -803},
    };
    for (const auto& c : cases) {
        // The descriptors are rebuilt for each case because the call writes to them: raw goes in
        // with its capacity of 4 and comes back with len 3 for "AQID".
        WdFieldDesc d[] = {{"u8", WD_T_UINT8, &u8, 1}, {"i16", WD_T_INT16, &i16, 2}, {"raw", WD_T_RAW, raw, 4}};
        EXPECT_EQ(wd_deserialize_fields(c.text, d, 3), c.want) << c.text;
        EXPECT_EQ(memcmp(guard, "\xEE\xEE\xEE\xEE", 4), 0);
        if (c.want == 0) {
            EXPECT_EQ(u8, 255);
            EXPECT_EQ(i16, -32768);
            EXPECT_EQ(d[2].len, 3);
            EXPECT_EQ(memcmp(raw, "\x01\x02\x03", 3), 0);
        }
    }
    // Serializer: types in order, raw bytes as base64, empty record "{}".
    int32_t b = 1;
    int8_t s8 = -5;
    uint8_t bytes[2] = {0xff, 0x00};
    WdFieldDesc w[] = {{"b", WD_T_BOOL, &b, 4}, {"s8", WD_T_INT8, &s8, 1}, {"r", WD_T_RAW, bytes, 2}};
    char* text = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(wd_serialize_fields(w, 3, &text, &len), 0);
    // The bytes ff 00 split into the six-bit groups 63, 48 and 0, giving "/wA" plus one pad
    // character. A record with members ends in a blank and a brace.
    EXPECT_STREQ(text, "{\"b\":true,\"s8\":-5,\"r\":\"/wA=\" }");
    EXPECT_EQ(len, strlen(text));
    // The serializer hands over a buffer of its own, which must be released before text is reused
    // for the next call.
    wd_free_serialized(text);
    ASSERT_EQ(wd_serialize_fields(w, 0, &text, &len), 0);
    EXPECT_STREQ(text, "{}");
    EXPECT_EQ(len, 2u);
    wd_free_serialized(text);
    WdFieldDesc bad[] = {{"x", 9, &b, 4}};
    EXPECT_EQ(wd_serialize_fields(bad, 1, &text, &len), -1);
}

TEST_F(WsDbTest, SchemaAndUserParameterBlob)
{
    ASSERT_EQ(wd_dev_schema_write("schema1", "[{\"id\":1}]"), 0);
    char* text = nullptr;
    ASSERT_EQ(wd_dev_schema_read("schema1", &text), 0);
    EXPECT_STREQ(text, "[{\"id\":1}]");
    wd_common_free_data(text);
    EXPECT_EQ(wd_dev_schema_delete("schema1"), 0);
    // A missing schema has its own code, -934, where the records above give -901.
    EXPECT_EQ(wd_dev_schema_read("schema1", &text), -934);
    // The zeros at the start and in the middle would cut the blob short if it were handled as a
    // string, so its length must be stored with it.
    const uint8_t blob[] = {0, 1, 2, 0, 255};
    EXPECT_EQ(ws_db_user_param_write(blob, 0), -2);
    EXPECT_EQ(ws_db_user_param_write(nullptr, 5), -2);
    ASSERT_EQ(ws_db_user_param_write(blob, sizeof blob), 0);
    uint8_t* v = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(ws_db_user_param_read(&v, &n), 0);
    // This must be fatal, since the comparison below reads n bytes from blob.
    ASSERT_EQ(n, sizeof blob);
    EXPECT_EQ(memcmp(v, blob, n), 0);
    wd_common_free_data(v);
}
