// Key-value store throughput: 500 keys with random values of 1..4000 bytes
// written, rewritten and read back through the key-value front end, next to
// sqlite3 in WAL mode (synchronous=FULL, one transaction per write) doing
// the same writes durably in the same run, and the time to open a store of
// 500 keys. Prints one JSON line per figure.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kv_serv.h"
#include "sys_timer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKeys = 500;
constexpr int kOpens = 5;
const uint8_t kStoreKey[16] = {0x42, 0x17, 0x9a, 0x03, 0x5c, 0xe1, 0x77, 0x28,
                               0xb0, 0x6d, 0x11, 0xfe, 0x83, 0x3a, 0xc4, 0x59};

struct Record {
    std::string key;
    std::vector<uint8_t> value;
};

std::vector<Record> MakeRecords(std::mt19937& rng)
{
    std::uniform_int_distribution<int> size(1, 4000);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<Record> r(kKeys);
    for (int i = 0; i < kKeys; ++i) {
        char key[16];
        snprintf(key, sizeof(key), "bench_%03d", i);
        r[i].key = key;
        r[i].value.resize(static_cast<size_t>(size(rng)));
        for (auto& b : r[i].value) b = static_cast<uint8_t>(byte(rng));
    }
    return r;
}

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void Print(const char* figure, double value, const char* unit)
{
    std::printf("{\"bench\":\"kv_store\",\"figure\":\"%s\",\"value\":%.3f,\"unit\":\"%s\"}\n", figure, value, unit);
    std::fflush(stdout);
}

bool KvWriteAll(const std::vector<Record>& recs, double* per_s)
{
    auto t0 = Clock::now();
    for (const Record& r : recs) {
        if (kvs_write(r.key.c_str(), r.value.data(), static_cast<uint32_t>(r.value.size())) != 0) {
            std::fprintf(stderr, "kvs_write %s failed\n", r.key.c_str());
            return false;
        }
    }
    *per_s = recs.size() / Seconds(t0);
    return true;
}

bool KvReadAll(const std::vector<Record>& recs, double* per_s)
{
    auto t0 = Clock::now();
    for (const Record& r : recs) {
        uint8_t* v = nullptr;
        uint32_t len = 0;
        if (kvs_read(r.key.c_str(), &v, &len) != 0) return false;
        bool same = len == r.value.size() && memcmp(v, r.value.data(), len) == 0;
        kvs_free_data(v);
        if (!same) {
            std::fprintf(stderr, "kvs_read %s returned other bytes\n", r.key.c_str());
            return false;
        }
    }
    *per_s = recs.size() / Seconds(t0);
    return true;
}

// sqlite3 statement owner.
struct Stmt {
    sqlite3_stmt* s = nullptr;
    ~Stmt() { sqlite3_finalize(s); }
};

bool SqlWriteAll(sqlite3* db, const std::vector<Record>& recs, double* per_s)
{
    Stmt st;
    if (sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv(k, v) VALUES(?, ?)", -1, &st.s, nullptr) != SQLITE_OK) {
        return false;
    }
    auto t0 = Clock::now();
    for (const Record& r : recs) {  // autocommit: one durable transaction per write
        sqlite3_bind_text(st.s, 1, r.key.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_blob(st.s, 2, r.value.data(), static_cast<int>(r.value.size()), SQLITE_STATIC);
        if (sqlite3_step(st.s) != SQLITE_DONE) return false;
        sqlite3_reset(st.s);
    }
    *per_s = recs.size() / Seconds(t0);
    return true;
}

bool SqlReadAll(sqlite3* db, const std::vector<Record>& recs, double* per_s)
{
    Stmt st;
    if (sqlite3_prepare_v2(db, "SELECT v FROM kv WHERE k = ?", -1, &st.s, nullptr) != SQLITE_OK) return false;
    auto t0 = Clock::now();
    for (const Record& r : recs) {
        sqlite3_bind_text(st.s, 1, r.key.c_str(), -1, SQLITE_STATIC);
        if (sqlite3_step(st.s) != SQLITE_ROW) return false;
        const void* v = sqlite3_column_blob(st.s, 0);
        size_t len = static_cast<size_t>(sqlite3_column_bytes(st.s, 0));
        if (len != r.value.size() || memcmp(v, r.value.data(), len) != 0) return false;
        sqlite3_reset(st.s);
    }
    *per_s = recs.size() / Seconds(t0);
    return true;
}

int RunSqlite(const std::string& dir, const std::vector<Record>& first, const std::vector<Record>& second)
{
    sqlite3* raw = nullptr;
    if (sqlite3_open((dir + "bench.sqlite").c_str(), &raw) != SQLITE_OK) return 1;
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    const char* setup =
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
        "CREATE TABLE kv(k TEXT PRIMARY KEY, v BLOB NOT NULL);";
    if (sqlite3_exec(db.get(), setup, nullptr, nullptr, nullptr) != SQLITE_OK) return 1;
    double w1 = 0, w2 = 0, rd = 0;
    if (!SqlWriteAll(db.get(), first, &w1) || !SqlWriteAll(db.get(), second, &w2) ||
        !SqlReadAll(db.get(), second, &rd)) {
        std::fprintf(stderr, "sqlite3: %s\n", sqlite3_errmsg(db.get()));
        return 1;
    }
    Print("sqlite_wal_insert_per_s", w1, "writes/s");
    Print("sqlite_wal_update_per_s", w2, "writes/s");
    Print("sqlite_wal_read_per_s", rd, "reads/s");
    return 0;
}

}  // namespace

int main()
{
    char tmpl[] = "/tmp/bellcam_kvbench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    const std::string dir = std::string(tmpl) + "/";
    std::mt19937 rng(20240611);
    const std::vector<Record> first = MakeRecords(rng);
    const std::vector<Record> second = MakeRecords(rng);

    // The store's backup timer runs on the system timer, as in the SDK.
    if (system_timer_init() != 0) return 1;
    int rc = 0;
    double w1 = 0, w2 = 0, rd = 0;
    if (kvs_init(dir.c_str(), kStoreKey, sizeof(kStoreKey)) != 0 || !KvWriteAll(first, &w1) ||
        !KvWriteAll(second, &w2) || !KvReadAll(second, &rd)) {
        std::fprintf(stderr, "key-value store run failed\n");
        rc = 1;
    }
    kvs_deinit();
    if (rc == 0) {
        Print("kv_insert_per_s", w1, "writes/s");
        Print("kv_update_per_s", w2, "writes/s");
        Print("kv_read_per_s", rd, "reads/s");
        double total = 0;
        for (int i = 0; i < kOpens && rc == 0; ++i) {
            auto t0 = Clock::now();
            if (kvs_init(dir.c_str(), kStoreKey, sizeof(kStoreKey)) != 0) rc = 1;
            total += Seconds(t0);
            kvs_deinit();
        }
        if (rc == 0) Print("kv_open_500_keys_ms", total * 1000.0 / kOpens, "ms");
    }
    if (rc == 0) rc = RunSqlite(dir, first, second);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return rc;
}
