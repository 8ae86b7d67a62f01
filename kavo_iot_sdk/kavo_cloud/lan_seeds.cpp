// The LAN key seeds (lan_seeds.h): one table of settings, guarded by a
// mutex, with the built-in defaults every client of the protocol holds.
#include "lan_seeds.h"

#include <string.h>

#include <memory>
#include <mutex>

#include "kavo_error.h"
#include "uni_md5.h"

namespace {

// Keeps a table of seeds and derives a 16-byte key from an entry as its MD5. S() fills the table
// with the defaults on first use; setting, resetting and deriving all lock its mutex. No key is
// cached, so a changed seed counts from the next request.
struct Seeds {
    std::mutex mu;
    uint8_t v[LAN_SEED_COUNT][LAN_SEED_LEN];
};

// The extra byte holds each literal's terminator; only LAN_SEED_LEN bytes are copied.
const uint8_t kDefaults[LAN_SEED_COUNT][LAN_SEED_LEN + 1] = {
    "bellcam.lan.pre0",
    "bellcam.lan.disc",
    "bellcam.ap.cfg.0",
};

Seeds& S()
{
    static Seeds* s = [] {
        auto n = std::make_unique<Seeds>();
        for (int i = 0; i < LAN_SEED_COUNT; i++) memcpy(n->v[i], kDefaults[i], LAN_SEED_LEN);
        return n.release();
    }();
    return *s;
}

bool Valid(LAN_SEED_E which)
{
    // C callers can pass any integer as the enum, and it indexes the table.
    return which >= 0 && which < LAN_SEED_COUNT;
}

}  // namespace

extern "C" int lan_seed_set(LAN_SEED_E which, const uint8_t seed[LAN_SEED_LEN])
{
    if (!Valid(which) || seed == nullptr) return OPRT_INVALID_PARM;
    std::lock_guard<std::mutex> lk(S().mu);
    memcpy(S().v[which], seed, LAN_SEED_LEN);
    return OPRT_OK;
}

extern "C" void lan_seed_reset(void)
{
    std::lock_guard<std::mutex> lk(S().mu);
    for (int i = 0; i < LAN_SEED_COUNT; i++) memcpy(S().v[i], kDefaults[i], LAN_SEED_LEN);
}

extern "C" int lan_seed_key(LAN_SEED_E which, uint8_t key[16])
{
    if (!Valid(which) || key == nullptr) return OPRT_INVALID_PARM;
    uint8_t seed[LAN_SEED_LEN];
    {
        std::lock_guard<std::mutex> lk(S().mu);
        // Copied under the lock so that the hash sees one whole seed and runs unlocked.
        memcpy(seed, S().v[which], LAN_SEED_LEN);
    }
    Md5Context ctx;
    md5_init(&ctx);
    md5_update(&ctx, seed, sizeof seed);
    md5_final(&ctx, key);
    memset(seed, 0, sizeof seed);
    return OPRT_OK;
}
