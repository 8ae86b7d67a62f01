// Start-up of the device control record from stored records: a table of
// stored states with the ext_stat, factory reset and versions-sync flag
// each must give, and the key snapshot that other threads read while the
// activation writes.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmmod_drain.h"
#include "dev_cntl.h"
#include "gw_cntl.h"
#include "http_inf.h"
#include "wifi_hal_wired.h"
#include "kv_test_util.h"
#include "module.h"
#include "sys_timer.h"

namespace {

const char kPk[] = "keyPk00000000001";
const char kSw[] = "1.0.1";
const char kSchema[] = "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}}]";

std::mutex g_mu;
std::vector<int> g_status;

// The callback may run on the common module's thread while the test body reads g_status, so both
// sides take g_mu. Codes are kept in order of arrival and judged later by FactoryReset.
void OnStatus(int code)
{
    std::lock_guard<std::mutex> lk(g_mu);
    g_status.push_back(code);
}

// An activated device of the camera kind, as the cloud left it.
struct Stored {
    gw_base_if_t bi{};
    gw_wsm_if_t wsm{};
    gw_desc_if_t di{};
    gw_actv_if_t ai{};
    // A flag set to false makes Store leave that record out, so the start meets a database where
    // it was never written.
    bool has_bi = true, has_wsm = true, has_di = true, has_ai = true;
    // The default device needs neither a reset nor a versions sync: stat is 2, nc_tp is 6, and
    // both stored firmware versions equal the kSw given to the start. A case then edits in its
    // deviation. The members are zeroed first, so a field not named here reads as empty or 0.
    Stored()
    {
        strcpy(bi.uuid, "uuid0001");
        strcpy(bi.auth_key, "AuthKey0123456789abcdefABCDEF012");
        strcpy(bi.country_code, "US");
        wsm.nc_tp = 6;
        wsm.stat = 2;
        strcpy(wsm.ssid, "home");
        strcpy(wsm.token, "tok1");
        di.abi = 0;
        strcpy(di.id, "dev0001");
        strcpy(di.pk, kPk);
        strcpy(di.pv, "2.2");
        strcpy(di.lpv, "3.3");
        strcpy(di.bv, "30.01");
        strcpy(di.swv, kSw);
        strcpy(di.dev_swv, kSw);
        strcpy(di.cadv, "1.0.1");
        strcpy(di.cdv, "1.0.0");
        strcpy(di.s_id, "sch01");
        strcpy(ai.key, "SecKey0123456789");
        strcpy(ai.lckey, "LocKey0123456789");
        strcpy(ai.h_url, "https://api.cloud.test/d.json");
        strcpy(ai.mq_url, "mq.cloud.test");
        strcpy(ai.time_z, "+01:00");
    }
};

struct Case {
    const char* name;
    std::function<void(Stored&)> edit;
    uint8_t mthd;
    uint8_t start_mode;
    const char* pk;  // NULL: kPk
    int ret;
    int ext_stat;
    bool reset;
    int ver_sync;
    int nc_tp;       // -1: not judged
    // NULL in the rows whose start fails, because the loop moves on before the country is
    // compared.
    const char* country;
};

class GwCntl : public ::testing::Test {
 protected:
    // Timers and the common module are set up once for the suite; the database and the control
    // record are renewed for each test.
    static void SetUpTestSuite()
    {
        system_timer_init();
        cmmod_init();
    }
    void SetUp() override
    {
        ASSERT_EQ(ws_db_init(dir_.path().c_str(), key_, 16), 0);
        gw_cntl_reset_for_test();
        std::lock_guard<std::mutex> lk(g_mu);
        g_status.clear();
    }
    void TearDown() override
    {
        // What the start posted to the common module has run: none of it
        // runs on over the reset, nor into the next case.
        EXPECT_TRUE(CmmodDrain(3));
        gw_cntl_reset_for_test();
        ws_db_deinit();
    }
    // An ASSERT in here ends only this helper, not the calling test, though the failure is still
    // recorded. The schema is stored even when the description is left out, under the s_id that
    // the Stored object carries.
    static void Store(const Stored& s)
    {
        if (s.has_bi) {
            ASSERT_EQ(wd_gw_base_if_write(&s.bi), 0);
        }
        if (s.has_wsm) {
            ASSERT_EQ(wd_gw_wsm_write(&s.wsm), 0);
        }
        if (s.has_di) {
            ASSERT_EQ(wd_gw_desc_if_write(&s.di), 0);
        }
        if (s.has_ai) {
            ASSERT_EQ(wd_gw_actv_if_write(&s.ai), 0);
        }
        ASSERT_EQ(wd_dev_schema_write(s.di.s_id, kSchema), 0);
    }
    // Code 2 anywhere in the list counts as a reset, whatever other codes came before or after it.
    // Call it after CmmodDrain, or a code still on its way is missed.
    static bool FactoryReset()
    {
        std::lock_guard<std::mutex> lk(g_mu);
        for (int c : g_status) {
            if (c == 2) return true;
        }
        return false;
    }
    ScratchDir dir_;
    uint8_t key_[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
};

}  // namespace

TEST_F(GwCntl, StoredStateGivesExtStatResetAndVersionSync)
{
    const std::vector<Case> cases = {
        {"activated, all fits", [](Stored&) {}, 0, 1, nullptr, 0, 2, false, 0, 6, "US"},
        {"product key differs in case only", [](Stored&) {}, 0, 1, "KEYPK00000000001", 0, 2,
         false, 0, 6, "US"},
        {"other product key", [](Stored&) {}, 0, 1, "otherPk000000001", 0, 2, true, 0, 1, "US"},
        {"activated without time zone", [](Stored& s) { s.ai.time_z[0] = '\0'; }, 0, 0, nullptr,
         0, 2, true, 0, 2, "US"},
        {"older firmware, activated", [](Stored& s) { strcpy(s.di.swv, "1.0.0"); }, 0, 1, nullptr,
         0, 2, false, 1, 6, "US"},
        {"older firmware, registered only",
         [](Stored& s) {
             // The same version gap as in the row above, but with stat 1 instead of 2: ver_sync
             // must stay 0, so the sync depends on the activation as well as on the version.
             strcpy(s.di.swv, "1.0.0");
             s.wsm.stat = 1;
         },
         0, 1, nullptr, 0, 2, false, 0, 6, "US"},
        {"old protocol version", [](Stored& s) { strcpy(s.di.pv, "2.1"); }, 0, 1, nullptr, 0, 2,
         false, 1, 6, "US"},
        {"no activation record", [](Stored& s) { s.has_ai = false; }, 0, 1, nullptr, 0, 2, true, 0,
         1, "US"},
        {"configured without ssid or token",
         [](Stored& s) {
             // With both strings emptied, stat 2 alone must not pass for a usable configuration:
             // the start has to reset and end with nc_tp 1.
             s.wsm.ssid[0] = '\0';
             s.wsm.token[0] = '\0';
         },
         0, 1, nullptr, 0, 2, true, 0, 1, "US"},
        {"low-power method resets to nc_tp 0", [](Stored& s) { s.has_di = false; }, 1, 1, nullptr,
         0, 2, true, 0, 0, "US"},
        {"unknown country becomes CN", [](Stored& s) { strcpy(s.bi.country_code, "DE"); }, 0, 1,
         nullptr, 0, 2, false, 0, 6, "CN"},
        {"production test", [](Stored& s) { s.bi.prod_test = 1; }, 0, 1, nullptr, 0, 1, false, 0,
         -1, "US"},
        {"no credentials", [](Stored& s) { s.has_bi = false; }, 0, 1, nullptr, -936, 0, false, 0,
         -1, nullptr},
        {"empty auth key", [](Stored& s) { s.bi.auth_key[0] = '\0'; }, 0, 1, nullptr, -936, 0,
         false, 0, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // On the first pass this closes the database that SetUp opened. Each case then gets a
        // directory of its own, so no record written by one case can be read by the next.
        TearDown();
        ScratchDir dir;
        ASSERT_EQ(ws_db_init(dir.path().c_str(), key_, 16), 0);
        {
            std::lock_guard<std::mutex> lk(g_mu);
            g_status.clear();
        }
        Stored s;
        c.edit(s);
        Store(s);
        gw_cbs_t cbs{};
        cbs.gw_status_cb = OnStatus;
        const char* pk = c.pk != nullptr ? c.pk : kPk;
        EXPECT_EQ(kavo_iot_wf_soc_dev_init(c.mthd, c.start_mode, &cbs, pk, kSw), c.ret);
        // The start's first steps run on the common module: judged once
        // they have.
        ASSERT_TRUE(CmmodDrain(3));
        EXPECT_EQ(get_gw_ext_stat(), c.ext_stat);
        EXPECT_EQ(FactoryReset(), c.reset);
        const gw_cntl_t* g = get_gw_cntl();
        if (c.ret != 0) {
            // A refused start must leave inited at 0. The control record is not reset on this
            // path; the next TearDown does it.
            EXPECT_EQ(g->inited, 0);
            ws_db_deinit();
            continue;
        }
        EXPECT_EQ(g->inited, 1);
        EXPECT_EQ(g->ver_sync, c.ver_sync);
        if (c.ext_stat == 2) {
            EXPECT_STREQ(g->gw_if.swv, kSw);
            EXPECT_STREQ(g->gw_if.pv, "2.2");
            EXPECT_EQ(g->gw_wsm.nc_tp, c.nc_tp);
        }
        EXPECT_STREQ(g->country_code, c.country);
        char regulatory[8] = {};
        wifi_hal_wired_country(regulatory, sizeof regulatory);
        EXPECT_STREQ(regulatory, c.country) << "the Wi-Fi side got another country";
        // The start made the network configuration's and the request
        // layer's log sequences.
        ASSERT_NE(g->nc_ls, nullptr);
        EXPECT_STREQ(g->nc_ls->name, "def");
        ASSERT_NE(http_get_log_seq(), nullptr);
        EXPECT_STREQ(http_get_log_seq()->name, "http");
        if (c.reset) {
            // The fresh description is stored with the given key; the
            // stored activation record is kept.
            gw_desc_if_t di{};
            ASSERT_EQ(wd_gw_desc_if_read(&di), 0);
            EXPECT_STREQ(di.pk, pk);
            EXPECT_EQ(g->gw_wsm.stat, 0);
            // The row that stored no activation record comes through here too, and its read must
            // also return 0 after the reset.
            gw_actv_if_t ai{};
            EXPECT_EQ(wd_gw_actv_if_read(&ai), 0);
        } else if (s.wsm.stat == 2 && !s.bi.prod_test) {
            // An activated device is bound with its own schema.
            DevRef self = get_gw_dev_cntl();
            ASSERT_TRUE(self);
            EXPECT_EQ(self->attached, 1);
            EXPECT_EQ(self->dp_num(), 1);
            gw_keys_t k;
            gw_cntl_get_keys(&k);
            EXPECT_STREQ(k.lckey, "LocKey0123456789");
        }
        gw_cntl_reset_for_test();
        ws_db_deinit();
    }
    // Each pass closed its own database, so the one in dir_ is opened again for the fixture's
    // TearDown to close.
    ASSERT_EQ(ws_db_init(dir_.path().c_str(), key_, 16), 0);
}

TEST_F(GwCntl, ProductInfoChangeErasesPairingStateOnlyWhenItChanges)
{
    Stored s;
    // Emptied to match the empty string in the first call below, which must count as no change.
    s.bi.country_code[0] = '\0';
    Store(s);
    dev_desc_if_t d{};
    // A sub-device record is planted so that its absence later shows the erase reaching beyond the
    // Wi-Fi state.
    strcpy(d.id, "sub1");
    ASSERT_EQ(wd_dev_if_write(&d), 0);
    // The same values write nothing.
    ASSERT_EQ(kavo_iot_set_gw_prod_info(s.bi.uuid, s.bi.auth_key, "", ""), 0);
    gw_wsm_if_t w{};
    ASSERT_EQ(wd_gw_wsm_read(&w), 0);
    EXPECT_EQ(w.stat, 2);
    // A new auth key erases the Wi-Fi state and the device records.
    ASSERT_EQ(kavo_iot_set_gw_prod_info(s.bi.uuid, "NewAuthKey", nullptr, nullptr), 0);
    ASSERT_EQ(wd_gw_wsm_read(&w), 0);
    EXPECT_EQ(w.stat, 0);
    EXPECT_EQ(w.ssid[0], '\0');
    uint32_t index = 0;
    EXPECT_EQ(wd_dev_if_read(&index, &d), -901);
    EXPECT_EQ(kavo_iot_set_gw_prod_info("", "x", nullptr, nullptr), -2);
}

TEST_F(GwCntl, KeySnapshotIsNeverHalfOldHalfNew)
{
    // The activation writes id, key and local key while other threads read
    // them; every snapshot must hold one generation.
    const char* gens[2][3] = {{"devAAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAA", "aaaaaaaaaaaaaaaa"},
                              {"devBBBBBBBBBBBBBBBBBBBBBB", "BBBBBBBBBBBBBBBB", "bbbbbbbbbbbbbbbb"}};
    // Set once before the writer starts, so that even the first snapshot holds a full generation.
    gw_cntl_set_keys(gens[0][0], gens[0][1], gens[0][2]);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); i++) {
            gw_cntl_set_keys(gens[i & 1][0], gens[i & 1][1], gens[i & 1][2]);
        }
    });
    int mixed = 0;
    for (int i = 0; i < 200000; i++) {
        gw_keys_t k;
        gw_cntl_get_keys(&k);
        // The key's first letter picks the generation to compare with: an A key beside a local key
        // of b's gives g = 0 and fails on lckey. A key starting with neither letter falls to
        // generation 1 and fails there, so it is counted as well.
        const int g = k.key[0] == 'A' ? 0 : 1;
        if (strcmp(k.id, gens[g][0]) != 0 || strcmp(k.key, gens[g][1]) != 0 ||
            strcmp(k.lckey, gens[g][2]) != 0) {
            mixed++;
        }
    }
    // The writer must be joined before the test ends, since destroying a joinable std::thread
    // terminates the process. That is why the loop counts mismatches instead of leaving through an
    // ASSERT.
    stop = true;
    writer.join();
    EXPECT_EQ(mixed, 0);
}
