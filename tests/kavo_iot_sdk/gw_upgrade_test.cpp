// The firmware upgrade of an activated device: the cloud's announcement
// over MQTT, the upgrade information from the stand-in, the download with a
// forced resume into a staged file, the progress reports on the out topic,
// the keyed digest in either case and a tampered image, a declined upgrade,
// and the pure helpers (percent, digest, firmware types).
#include <dirent.h>

#include "actv_fixture.h"
#include "gw_ug_stage.h"

using namespace actv;

namespace {

const std::string kOutTopic = std::string("smart/device/out/") + kDevId;
const std::string kInTopic = std::string("smart/device/in/") + kDevId;

// Handed as priv to both callbacks, so it must outlive the download. The atomics are written from
// the data callback and read by the test afterwards; slow_ms and stage are set before the start
// and only read from then on. second_start begins at 0 while the test expects -1, so a callback
// that never ran cannot pass.
struct Download {
    std::atomic<int> chunks{0};
    std::atomic<int> ext_during{-1};
    std::atomic<int> second_start{0};
    uint32_t slow_ms = 0;
    gw_ug_stage_t* stage = nullptr;
};

// Wraps the staging callback: it looks at the device's state from inside a running download, may
// slow the transfer, and then passes the chunk on with the stage as priv in place of the Download.
int SlowData(const gw_ug_info_t* info, uint32_t total, uint32_t offset, const uint8_t* data,
             uint32_t len, uint32_t* remain, void* priv)
{
    auto* d = static_cast<Download*>(priv);
    // The old count is 0 for the first chunk alone, so the probe and the second start happen once
    // per download, however many chunks follow.
    if (d->chunks++ == 0) {
        d->ext_during = get_gw_ext_stat();
        // A second download while one runs is refused.
        d->second_start = kavo_iot_upgrade_gw(info, SlowData, gw_ug_stage_notify_cb, d, 1, 0);
    }
    if (d->slow_ms != 0) SleepMs(d->slow_ms);
    return gw_ug_stage_data_cb(info, total, offset, data, len, remain, d->stage);
}

// Unwraps the stage from the Download, as SlowData does, because the staging callbacks expect the
// stage itself.
void Notify(const gw_ug_info_t* info, int result, void* priv)
{
    gw_ug_stage_notify_cb(info, result, static_cast<Download*>(priv)->stage);
}

// Looks for a leftover partial file by the .part- in its name. The unique_ptr closes the directory
// on the early return too. A directory that cannot be opened counts as having none.
bool Staged(const std::string& dir)
{
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) return false;
    while (const dirent* e = readdir(d.get())) {
        if (strstr(e->d_name, ".part-") != nullptr) return true;
    }
    return false;
}

// Collects the upgradeStatus values in log order, so a test can compare the whole sequence, such
// as 2 then 4. Entries of other calls, or without a query, are skipped: cJSON lookups on NULL give
// NULL, and cJSON_IsString is false for it.
std::vector<int> StatusReports(const cJSON* log)
{
    std::vector<int> out;
    const cJSON* e;
    cJSON_ArrayForEach(e, log)
    {
        const cJSON* a = cJSON_GetObjectItem(cJSON_GetObjectItem(e, "query"), "a");
        if (!cJSON_IsString(a) || strcmp(a->valuestring, "kavo.device.upgrade.status.update")) {
            continue;
        }
        out.push_back(cJSON_GetObjectItem(cJSON_GetObjectItem(e, "body"), "upgradeStatus")->valueint);
    }
    return out;
}

class Upgrade : public Device {
 protected:
    void SetUp() override
    {
        Device::SetUp();
        // The wait before a resumed attempt is not what is judged here.
        http_file_set_sleep([](uint32_t) { SleepMs(1); });
        Activate();
        // The format writes time stamp, topic and payload on one line, parted by single spaces;
        // Progress relies on that order.
        ASSERT_TRUE(sub_.Start({"mosquitto_sub", "-h", "127.0.0.1", "-p",
                                std::to_string(mosq_->plain_port()), "-u", Mosquitto::kCloudUser,
                                "-P", Mosquitto::kCloudPassword, "-i", SubId(), "-t", kOutTopic,
                                "-F", "%U %t %p"},
                               db_.path() + "out.hex"));
        // The test goes on only once the broker has logged the subscription, as a report published
        // earlier would not reach out.hex.
        ASSERT_TRUE(Eventually([&] {
            return mosq_->LogCount("Received SUBSCRIBE from " + SubId()) > 0;
        }, 10000));
        // Cleared last, so that the requests of the activation do not show up in the log the tests
        // count.
        ASSERT_TRUE(sim_->Control("clear", "{}"));
    }
    void TearDown() override
    {
        sub_.Stop();
        http_file_set_sleep(nullptr);
        // Puts the digest and tamper settings back, so that a test which changed them does not
        // leave them to a later one.
        ASSERT_TRUE(sim_->Control("file_spec", "{\"fw.bin\":{\"hmac_case\":\"\",\"omit\":[],"
                                               "\"tamper\":false}}"));
        Device::TearDown();
    }
    // The test's name is part of the client id, so the wait on the broker's log cannot be met by
    // the subscriber of a test with another name.
    std::string SubId() const
    {
        return "ugsub" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void Announce(int seq)
    {
        CloudPublish(*mosq_, kInTopic, kLocalKey,
                     {"{\"protocol\":15,\"t\":" + std::to_string(uni_get_posix_time()) +
                      ",\"data\":{\"firmwareType\":0}}"},
                     seq);
    }
    // The device's protocol 16 reports (sent in the clear): (time stamp, percent).
    std::vector<std::pair<double, int>> Progress()
    {
        std::vector<std::pair<double, int>> out;
        const std::string text = ReadFile(db_.path() + "out.hex");
        size_t pos = 0;
        // Only lines ending in a newline are taken. The subscriber may still be writing the last
        // one, and a later call reads the file afresh.
        for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
            const std::string line = text.substr(pos, nl - pos);
            const size_t sp1 = line.find(' ');
            // Two cuts are enough, since the payload is everything after the second space and may
            // hold spaces itself. A line with fewer than two spaces is skipped.
            const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
            if (sp2 == std::string::npos) continue;
            IotJson doc(cJSON_Parse(line.c_str() + sp2 + 1));
            const cJSON* p = cJSON_GetObjectItem(doc.get(), "protocol");
            if (!cJSON_IsNumber(p) || p->valueint != 16) continue;
            const cJSON* pr = cJSON_GetObjectItem(cJSON_GetObjectItem(doc.get(), "data"), "progress");
            if (!cJSON_IsString(pr)) continue;
            // The percent travels as a string. A line of 12.5, the topic and
            // {"protocol":16,"data":{"progress":"49"}} becomes the pair (12.5, 49).
            out.emplace_back(atof(line.substr(0, sp1).c_str()), atoi(pr->valuestring));
        }
        return out;
    }

    Process sub_;
};

}  // namespace

TEST_F(Upgrade, AnnouncedImageIsDownloadedCheckedAndStaged)
{
    struct Case {
        const char* name;
        const char* spec;  // of the stand-in's file
        int result;        // given to the notify
        bool installed;
        std::vector<int> statuses;  // reported to the cloud
        uint32_t slow_ms;
    };
    const Case cases[] = {
        {"lower-case digest, one forced resume", "{}", 0, true, {2}, 20},
        {"upper-case digest", "{\"hmac_case\":\"upper\"}", 0, true, {2}, 0},
        {"tampered image", "{\"tamper\":true}", -1, false, {2, 4}, 0},
    };
    const std::string image = FirmwareBytes();
    int seq = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim_->Control("file_spec", std::string("{\"fw.bin\":") + c.spec + "}"));
        // The first transfer is cut once after 1 MiB, so each case, the tampered one included, has
        // to fetch the image in two requests.
        ASSERT_TRUE(sim_->Control("file_modes", "{\"fw.bin\":{\"cut_after\":1048576,"
                                                "\"cut_times\":1}}"));
        ASSERT_TRUE(sim_->Control("clear", "{}"));
        {
            std::lock_guard<std::mutex> lk(S().mu);
            // Must be emptied before the announcement: the wait below ends on any entry, so one
            // from the previous case would be taken for this one.
            S().upgrades.clear();
        }
        Announce(seq++);
        ASSERT_TRUE(Eventually([] { return !Copy(&Seen::upgrades).empty(); }, 20000));
        const gw_ug_info_t info = Copy(&Seen::upgrades)[0];
        EXPECT_EQ(info.file_size, image.size());
        EXPECT_STREQ(info.sw_ver, "1.0.2");
        // The application's own checks: the MD5, and no signature from a
        // cloud without a release key.
        EXPECT_EQ(strlen(info.fw_md5), 32u);
        EXPECT_STREQ(info.fw_sign, "");
        // Offering the upgrade changes nothing until the download starts.
        EXPECT_EQ(get_gw_ext_stat(), GW_EXT_NORMAL);
        const std::string target = db_.path() + "update.img";
        // An earlier case has installed its image at this path. Without the unlink the tampered
        // case would find that file and fail its check that nothing was installed.
        unlink(target.c_str());
        Download d;
        d.slow_ms = c.slow_ms;
        ASSERT_EQ(gw_ug_stage_create(target.c_str(), nullptr, nullptr, &d.stage), 0);
        ASSERT_EQ(kavo_iot_upgrade_gw(&info, SlowData, Notify, &d, 1, 0), 0);
        // The callbacks use d and the stage until the download is over, so neither may be read for
        // results or freed before this returns.
        ASSERT_EQ(gw_upgrade_wait_idle(120000), 0);
        // 99 is no expected result, so a value that was never filled in shows up as a failure.
        int result = 99;
        ASSERT_EQ(gw_ug_stage_done(d.stage, &result), 1);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(d.ext_during.load(), GW_EXT_UPGRADING);
        EXPECT_EQ(d.second_start.load(), -1);
        EXPECT_EQ(get_gw_ext_stat(), GW_EXT_NORMAL);
        EXPECT_FALSE(Staged(db_.path()));
        if (c.installed) {
            EXPECT_TRUE(ReadFile(target) == image) << "the installed image differs";
        } else {
            EXPECT_NE(access(target.c_str(), F_OK), 0) << "an unchecked image was installed";
        }
        IotJson log = Log();
        EXPECT_EQ(StatusReports(log.get()), c.statuses);
        // One resume: the second request asked for the rest.
        auto gets = std::vector<std::string>{};
        const cJSON* e;
        cJSON_ArrayForEach(e, log.get())
        {
            const cJSON* m = cJSON_GetObjectItem(e, "method");
            if (cJSON_IsString(m) && strcmp(m->valuestring, "GET") == 0) {
                const cJSON* r = cJSON_GetObjectItem(e, "range");
                gets.push_back(cJSON_IsString(r) ? r->valuestring : "");
            }
        }
        ASSERT_EQ(gets.size(), 2u);
        EXPECT_EQ(gets[1].rfind("bytes=", 0), 0u);
        // A range starting at byte 0 would mean the download began again instead of resuming.
        EXPECT_NE(gets[1].rfind("bytes=0-", 0), 0u) << gets[1];
        gw_ug_stage_free(d.stage);
        // Judged in the slowed case alone: 20 ms a chunk stretches the download so that at least
        // two reports can be expected.
        if (c.slow_ms != 0) {
            // Progress reached the cloud, never above 98, at most ~4 s apart.
            std::vector<std::pair<double, int>> pr;
            ASSERT_TRUE(Eventually([&] {
                pr = Progress();
                return pr.size() >= 2;
            }, 20000));
            for (size_t i = 0; i < pr.size(); i++) {
                EXPECT_LE(pr[i].second, 98);
                if (i > 0) {
                    // The limit is looser than the interval named above, to leave room for delays
                    // on the way to the subscriber.
                    EXPECT_LE(pr[i].first - pr[i - 1].first, 6.0);
                }
            }
        }
    }
}

TEST_F(Upgrade, InformationWithoutDigestIsReportedAsFailed)
{
    ASSERT_TRUE(sim_->Control("file_spec", "{\"fw.bin\":{\"omit\":[\"hmac\"]}}"));
    Announce(300);
    ASSERT_TRUE(Eventually([] { return CallCount("kavo.device.upgrade.status.update") >= 1; },
                           20000));
    // Lets work already queued finish first, so that a second report or a late offer would still
    // be seen by the checks below.
    Drain();
    IotJson log = Log();
    EXPECT_EQ(StatusReports(log.get()), std::vector<int>{4});
    EXPECT_TRUE(Copy(&Seen::upgrades).empty());
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_NORMAL);
}

TEST_F(Upgrade, DeclinedUpgradeLeavesCommandsObeyed)
{
    Announce(400);
    ASSERT_TRUE(Eventually([] { return !Copy(&Seen::upgrades).empty(); }, 20000));
    // The application does not download: the device still takes commands.
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_NORMAL);
    CloudPublish(*mosq_, kInTopic, kLocalKey,
                 {"{\"protocol\":5,\"t\":" + std::to_string(uni_get_posix_time()) +
                  ",\"data\":{\"dps\":{\"1\":true}}}"},
                 401);
    ASSERT_TRUE(Eventually([] { return !Copy(&Seen::cmds).empty(); }, 20000));
    // The application gets the data object alone, without the protocol number and time stamp
    // around it.
    EXPECT_EQ(Copy(&Seen::cmds)[0], "{\"dps\":{\"1\":true}}");
}

TEST(UpgradeHelpers, PercentDigestAndTypes)
{
    struct P {
        uint32_t offset, total, percent;
    };
    // Half gives 49, not 50, and 999 of 1000 already gives the top value of 98. In the last row
    // 4000000000 of 4294967295 is 93.1 percent, cut to 93; multiplying that offset by 100 does not
    // fit in 32 bits, so the row catches narrow arithmetic.
    const P ps[] = {{0, 1000, 0},           {500, 1000, 49},          {1000, 1000, 98},
                    {999, 1000, 98},        {50u << 20, 100u << 20, 49}, {100u << 20, 100u << 20, 98},
                    {4000000000u, 4294967295u, 93}};
    for (const auto& p : ps) {
        EXPECT_EQ(gw_ug_percent(p.offset, p.total), p.percent) << p.offset << "/" << p.total;
    }
    uint8_t digest[32];
    // The bytes run from A0 to BF, so each one has a letter in its hex form and the two spellings
    // really differ.
    for (int i = 0; i < 32; i++) digest[i] = static_cast<uint8_t>(0xA0 + i);
    std::string upper, lower;
    for (int i = 0; i < 32; i++) {
        char b[3];
        snprintf(b, sizeof b, "%02X", digest[i]);
        upper += b;
        snprintf(b, sizeof b, "%02x", digest[i]);
        lower += b;
    }
    struct D {
        std::string hex;
        int equal;
    };
    std::string flipped = lower;
    // The last byte is BF, so the final f becomes 0: a difference in the very last digit must be
    // noticed.
    flipped[63] = flipped[63] == '0' ? '1' : '0';
    std::string bad = lower;
    // Index 10 is the first digit of byte 5, so a5 turns into g5, which is not hex.
    bad[10] = 'g';
    // The last two rows are one byte short and one digit long. Their digits all match as far as
    // they go, so it is the length that must be refused.
    const D ds[] = {{upper, 1},           {lower, 1},       {flipped, 0},
                    {bad, 0},             {lower.substr(0, 62), 0}, {lower + "0", 0}};
    for (const auto& d : ds) EXPECT_EQ(gw_ug_digest_equal(d.hex.c_str(), digest), d.equal) << d.hex;
    EXPECT_EQ(gw_ug_digest_equal(nullptr, digest), 0);
    const uint8_t chg[][2] = {{0, 0}, {1, 9}, {2, 3}, {3, 4}, {4, 1}, {7, 0}};
    for (const auto& t : chg) EXPECT_EQ(gw_fw_tp_chg(t[0]), t[1]);
    // The reverse mapping undoes the one above: 1 goes to 9 and back to 1, 2 to 3 and back to 2.
    // The types 7 and 5 stand for values without a mapping, which give 0.
    const uint8_t rev[][2] = {{0, 0}, {1, 4}, {3, 2}, {4, 3}, {9, 1}, {5, 0}};
    for (const auto& t : rev) EXPECT_EQ(gw_fw_tp_rev(t[0]), t[1]);
}

TEST_F(Upgrade, SilentCheckOffersFirmwareAndAsksAgainLater)
{
    struct Case {
        const char* spec;
        size_t offers;
        uint32_t next_ms;
    };
    const Case cases[] = {
        {"{\"silent\":false}", 0, 21600000u},  // nothing: again in 6 hours
        {"{\"silent\":true}", 1, 7200000u},    // found: again in 2 hours
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        ASSERT_TRUE(sim_->Control("file_spec", std::string("{\"fw.bin\":") + c.spec + "}"));
        {
            std::lock_guard<std::mutex> lk(S().mu);
            S().upgrades.clear();
            S().timers.clear();
        }
        // The timer's callback is called directly, so the offers and the next timer request can be
        // read as soon as it returns, without waiting.
        __gw_fw_ug__cb(nullptr);
        const auto offers = Copy(&Seen::upgrades);
        ASSERT_EQ(offers.size(), c.offers);
        if (!offers.empty()) {
            EXPECT_STREQ(offers[0].sw_ver, "1.0.2");
            EXPECT_EQ(offers[0].file_size, 5u << 20);
        }
        EXPECT_EQ(Asked(GW_TM_FW_CHECK), std::vector<uint32_t>{c.next_ms});
        // Offering firmware does not stop the device taking commands.
        EXPECT_EQ(get_gw_ext_stat(), GW_EXT_NORMAL);
    }
    ASSERT_TRUE(sim_->Control("file_spec", "{\"fw.bin\":{\"silent\":false}}"));
}

TEST_F(Upgrade, NewVersionAfterTheUpgradeIsReported)
{
    struct Case {
        int kind;
        const char* version;
        int rc;
        bool sync;
    };
    // The order matters: the last row changes the stored version, and the unchanged row before it
    // needs the old one still in place.
    const Case cases[] = {
        {1, "2.0.0", 0, false},  // no MCU on this device
        {0, "1.0.1", 0, false},  // unchanged
        {0, "bad", -2, false},
        {0, "1.0.3", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + " " + c.version);
        {
            std::lock_guard<std::mutex> lk(S().mu);
            S().timers.clear();
        }
        // Cleared for each row, so that a flag left by an earlier row cannot pass for this row's
        // result.
        get_gw_cntl()->ver_sync = 0;
        EXPECT_EQ(gw_update_version(c.kind, c.version), c.rc);
        EXPECT_EQ(get_gw_cntl()->ver_sync, c.sync ? 1 : 0);
        EXPECT_EQ(Asked(GW_TM_IF_SYNC).size(), c.sync ? 1u : 0u);
    }
    EXPECT_STREQ(get_gw_cntl()->gw_if.swv, "1.0.3");
    // The sync reports the versions and stores them.
    __tmm_gw_if_sync_cb(nullptr);
    EXPECT_EQ(get_gw_cntl()->ver_sync, 0);
    // One call for the whole table: the rows only set the flag and ask for the timer, and the sync
    // callback does the reporting.
    EXPECT_EQ(CallCount("kavo.device.versions.update"), 1u);
    gw_desc_if_t d{};
    ASSERT_EQ(wd_gw_desc_if_read(&d), 0);
    EXPECT_STREQ(d.swv, "1.0.3");
}
