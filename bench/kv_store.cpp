// Key-value store throughput: 500 keys with random values of 1..4000 bytes
// written, rewritten and read back through the key-value front end, next to
// sqlite3 in WAL mode (synchronous=FULL, one transaction per write) doing
// the same writes durably on the same disk in the same run, and the time to
// open a store of 500 keys. Both take one device sync per write, so their
// rates follow the disk's sync latency, which drifts with what else the
// machine writes: the writes go in batches of 50, the two stores taking
// turns (and turns about who goes first), and each figure adds up its own
// batches. Prints one JSON line per figure: writes and reads per second,
// CPU microseconds per write, and the store's rate over sqlite's.
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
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
constexpr int kBatch = 50;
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

double CpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void Print(const char* figure, double value, const char* unit)
{
    std::printf("{\"bench\":\"kv_store\",\"figure\":\"%s\",\"value\":%.3f,\"unit\":\"%s\"}\n", figure, value, unit);
    std::fflush(stdout);
}

// Wall and CPU time of the operations run so far, and their count.
struct Tally {
    double wall = 0;
    double cpu = 0;
    int ops = 0;
    double PerSecond() const { return ops / wall; }
    double CpuUsPerOp() const { return cpu * 1e6 / ops; }
};

// Runs `fn` over recs[from, to) and adds its times to `t`.
template <class Fn>
bool Timed(const std::vector<Record>& recs, int from, int to, Tally* t, Fn fn)
{
    double c0 = CpuSeconds();
    auto t0 = Clock::now();
    for (int i = from; i < to; ++i) {
        if (!fn(recs[static_cast<size_t>(i)])) return false;
    }
    t->wall += Seconds(t0);
    t->cpu += CpuSeconds() - c0;
    t->ops += to - from;
    return true;
}

bool KvWrite(const Record& r)
{
    if (kvs_write(r.key.c_str(), r.value.data(), static_cast<uint32_t>(r.value.size())) != 0) {
        std::fprintf(stderr, "kvs_write %s failed\n", r.key.c_str());
        return false;
    }
    return true;
}

bool KvRead(const Record& r)
{
    uint8_t* v = nullptr;
    uint32_t len = 0;
    if (kvs_read(r.key.c_str(), &v, &len) != 0) return false;
    bool same = len == r.value.size() && memcmp(v, r.value.data(), len) == 0;
    kvs_free_data(v);
    if (!same) std::fprintf(stderr, "kvs_read %s returned other bytes\n", r.key.c_str());
    return same;
}

// sqlite3 statement owner.
struct Stmt {
    sqlite3_stmt* s = nullptr;
    ~Stmt() { sqlite3_finalize(s); }
};

// The sqlite3 side: one table of keys and values, WAL, synchronous=FULL;
// autocommit makes every write one durable transaction.
struct Sql {
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db{nullptr, &sqlite3_close};
    Stmt put, get;

    bool Open(const std::string& path)
    {
        sqlite3* raw = nullptr;
        int rc = sqlite3_open(path.c_str(), &raw);
        db.reset(raw);
        const char* setup =
            "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
            "CREATE TABLE kv(k TEXT PRIMARY KEY, v BLOB NOT NULL);";
        return rc == SQLITE_OK && sqlite3_exec(db.get(), setup, nullptr, nullptr, nullptr) == SQLITE_OK &&
               sqlite3_prepare_v2(db.get(), "INSERT OR REPLACE INTO kv(k, v) VALUES(?, ?)", -1, &put.s,
                                  nullptr) == SQLITE_OK &&
               sqlite3_prepare_v2(db.get(), "SELECT v FROM kv WHERE k = ?", -1, &get.s, nullptr) == SQLITE_OK;
    }
    bool Write(const Record& r)
    {
        sqlite3_bind_text(put.s, 1, r.key.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_blob(put.s, 2, r.value.data(), static_cast<int>(r.value.size()), SQLITE_STATIC);
        bool ok = sqlite3_step(put.s) == SQLITE_DONE;
        sqlite3_reset(put.s);
        return ok || Fail();
    }
    bool Read(const Record& r)
    {
        sqlite3_bind_text(get.s, 1, r.key.c_str(), -1, SQLITE_STATIC);
        bool ok = sqlite3_step(get.s) == SQLITE_ROW;
        if (ok) {
            const void* v = sqlite3_column_blob(get.s, 0);
            size_t len = static_cast<size_t>(sqlite3_column_bytes(get.s, 0));
            ok = len == r.value.size() && memcmp(v, r.value.data(), len) == 0;
        }
        sqlite3_reset(get.s);
        return ok || Fail();
    }
    bool Fail()
    {
        std::fprintf(stderr, "sqlite3: %s\n", sqlite3_errmsg(db.get()));
        return false;
    }
};

// Writes `recs` through both stores in batches that take turns.
bool WriteBoth(Sql& sql, const std::vector<Record>& recs, Tally* kv, Tally* lite)
{
    for (int from = 0, turn = 0; from < kKeys; from += kBatch, ++turn) {
        int to = std::min(kKeys, from + kBatch);
        auto ours = [&] { return Timed(recs, from, to, kv, KvWrite); };
        auto theirs = [&] { return Timed(recs, from, to, lite, [&](const Record& r) { return sql.Write(r); }); };
        if (turn % 2 == 0 ? !(ours() && theirs()) : !(theirs() && ours())) return false;
    }
    return true;
}

void PrintPair(const char* what, const Tally& kv, const Tally& lite)
{
    std::string n = std::string("kv_") + what + "_per_s";
    Print(n.c_str(), kv.PerSecond(), "writes/s");
    n = std::string("sqlite_wal_") + what + "_per_s";
    Print(n.c_str(), lite.PerSecond(), "writes/s");
    n = std::string("kv_") + what + "_cpu_us_per_write";
    Print(n.c_str(), kv.CpuUsPerOp(), "us");
    n = std::string("sqlite_wal_") + what + "_cpu_us_per_write";
    Print(n.c_str(), lite.CpuUsPerOp(), "us");
    n = std::string("kv_over_sqlite_") + what;
    Print(n.c_str(), kv.PerSecond() / lite.PerSecond(), "x");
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
    Sql sql;
    Tally kvIns, kvUpd, kvRd, sqlIns, sqlUpd, sqlRd;
    int rc = 0;
    if (kvs_init(dir.c_str(), kStoreKey, sizeof(kStoreKey)) != 0 || !sql.Open(dir + "bench.sqlite") ||
        !WriteBoth(sql, first, &kvIns, &sqlIns) || !WriteBoth(sql, second, &kvUpd, &sqlUpd) ||
        !Timed(second, 0, kKeys, &kvRd, KvRead) ||
        !Timed(second, 0, kKeys, &sqlRd, [&](const Record& r) { return sql.Read(r); })) {
        std::fprintf(stderr, "key-value store run failed\n");
        rc = 1;
    }
    kvs_deinit();
    if (rc == 0) {
        PrintPair("insert", kvIns, sqlIns);
        PrintPair("update", kvUpd, sqlUpd);
        Print("kv_read_per_s", kvRd.PerSecond(), "reads/s");
        Print("sqlite_wal_read_per_s", sqlRd.PerSecond(), "reads/s");
        double total = 0;
        for (int i = 0; i < kOpens && rc == 0; ++i) {
            auto t0 = Clock::now();
            if (kvs_init(dir.c_str(), kStoreKey, sizeof(kStoreKey)) != 0) rc = 1;
            total += Seconds(t0);
            kvs_deinit();
        }
        if (rc == 0) Print("kv_open_500_keys_ms", total * 1000.0 / kOpens, "ms");
    }
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return rc;
}
