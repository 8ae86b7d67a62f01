// Object-store figures of the camera cloud services:
//  * the cost of the request signature of one PUT, "s3" and "oss" (the
//    header set the PUT's header callback adds);
//  * upload MB/s of cloud_put_data_to_file to the cloud stand-in's object
//    store, next to `curl --upload-file` of the same object to the same URL
//    with the same signed headers (the store verifies both and has no
//    unsigned mode), for objects of 64 KiB, 1 MiB and 8 MiB;
//  * AES-128-CBC MB/s of OpensslAES_CBC128_encrypt next to
//    `openssl speed -evp aes-128-cbc` at that command's block sizes.
// The upload runs only inside the namespaces of store_netns_test.sh (see
// bench/cloud_store.sh); elsewhere it is reported as skipped. MB is 10^6
// bytes. Prints one JSON line per figure.
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "cloud_ca_cache.h"
#include "cloud_encryptor.h"
#include "cloud_storage.h"
#include "cloud_storage_sign.h"
#include "cloudsim_peer.h"
#include "command_output.h"
#include "cJSON.h"
#include "gw_cntl.h"
#include "iot_httpc.h"
#include "kavo_tls.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "uni_time.h"

namespace {

// Runs signing, encryption and upload in that order and writes each result to g_out, which main
// first points at the saved standard output. Signing and encryption work in process on fixed
// inputs; the upload starts a simulated cloud, takes a storage configuration from it and sends the
// same bytes through the library and through curl. The simulator's request log is cleared before
// each batch, so the verified and refused counts belong to one client and one size. Samples are in
// microseconds, which makes bytes divided by a sample MB/s. Only a failed upload part makes the
// exit status 1.
FILE* g_out = stdout;

// UploadFigures puts this id and the key below into both the simulator's fixture and the gateway
// state, so the two sides agree on the device.
const char kDevId[] = "dev00000000000000000057";
const char kSecKey[] = "Sk0123456789abcd";

// The provider string also selects the signing function for curl. The host is the bucket and
// endpoint of the storage JSON joined by a dot, and serves both as the URL host and as the key of
// the CA entry.
struct Store {
    const char* provider;
    const char* host;
    const char* storage;  // the stand-in's "storage" member
};

const Store kStores[] = {
    {"s3", "bkt-s3.s3.store.test",
     R"({"provider":"s3","ak":"AKIDBENCH0001","sk":"Sk-bench-secret-s3",
         "token":"tok+en/with=chars&more~","bucket":"bkt-s3","endpoint":"s3.store.test",
         "region":"eu-test-1","expiration":"2099-01-01T00:00:00Z","msgType":1,
         "pathConfig":{"log":"/log","detect":"/detect"}})"},
    {"oss", "bkt-oss.oss.store.test",
     R"({"provider":"oss","ak":"LTAIbench0002","sk":"oss-bench-02+/=",
         "token":"oss/tok+en=&x","bucket":"bkt-oss","endpoint":"oss.store.test",
         "region":"cn-test","expiration":"2099-01-01T00:00:00Z","msgType":1,
         "pathConfig":{"log":"/log","detect":"/detect"}})"},
};

// The clock is monotonic, so a wall-clock step cannot distort a sample. Nanoseconds stay as a
// fraction (1500 ns gives 1.5), which short signature samples need.
double NowUs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// An unset variable and an empty one both give "", since a std::string must not be built from a
// null pointer.
std::string Env(const char* name)
{
    const char* v = getenv(name);
    return v != nullptr ? v : "";
}

void Quiet(const char*) {}

// Cuts src to n - 1 characters and terminates it; the "%s" keeps a percent sign in src from being
// read as a format.
void Copy(char* dst, size_t n, const char* src) { snprintf(dst, n, "%s", src); }

// A configuration as the detect query fills it, for the signing figures
// (no cloud needed).
cloud_storage_config_t SigningConfig(const char* provider)
{
    cloud_storage_config_t c{};
    // Apart from this name both providers get the same values, so a difference between their
    // figures comes from the signing scheme.
    Copy(c.provider, sizeof c.provider, provider);
    Copy(c.ak, sizeof c.ak, "AKIDBENCH0001");
    Copy(c.sk, sizeof c.sk, "Sk-bench-secret-s3");
    // The length is repeated as token_chars in the output of SigningFigures; change both together.
    Copy(c.token, sizeof c.token, std::string(600, 't').c_str());  // tokens run to hundreds
    Copy(c.bucket, sizeof c.bucket, "bkt-s3");
    Copy(c.endpoint, sizeof c.endpoint, "s3.store.test");
    Copy(c.region, sizeof c.region, "eu-test-1");
    Copy(c.detect_path, sizeof c.detect_path, "/detect");
    Copy(c.object_key, sizeof c.object_key, "/detect/1734480000.jpeg");
    Copy(c.content_type, sizeof c.content_type, "image/jpeg");
    return c;
}

// Times each header set on its own, because percentiles need single samples; every sample
// therefore includes a little clock-reading cost.
void SigningFigures()
{
    const int kIter = 20000;
    for (const char* provider : {"s3", "oss"}) {
        const cloud_storage_config_t c = SigningConfig(provider);
        // Decided once here so that the string comparison stays out of the timed section.
        const bool s3 = strcmp(provider, "s3") == 0;
        std::vector<double> us;
        us.reserve(kIter);
        // Sums the length of the second header's value. This keeps the results in use, and divided
        // by the iterations it becomes auth_chars.
        size_t sink = 0;
        const int64_t t = uni_get_posix_time();
        // Adding i to the time signs for a different second in each round, so no two rounds have
        // the same input.
        for (int i = 0; i < kIter; ++i) {
            cloud_sign::Header h[4];
            const double a = NowUs();
            if (s3) {
                cloud_sign::S3PutHeaders(c, t + i, h);
            } else {
                cloud_sign::OssPutHeaders(c, t + i, h);
            }
            us.push_back(NowUs() - a);
            sink += h[1].value.size();
        }
        double sum = 0;
        for (double v : us) sum += v;
        fprintf(g_out,
                "{\"figure\":\"put_signature_us\",\"provider\":\"%s\",\"iterations\":%d,"
                "\"p50\":%.2f,\"p99\":%.2f,\"mean\":%.2f,\"token_chars\":600,\"auth_chars\":%zu}\n",
                provider, kIter, bench::percentile(us, 0.5), bench::percentile(us, 0.99),
                sum / kIter, sink / kIter);
    }
}

// argv as one shell command: each word single-quoted.
std::string Shell(const std::vector<std::string>& argv)
{
    std::string cmd;
    for (const std::string& w : argv) {
        cmd += cmd.empty() ? "'" : " '";
        // A single quote cannot stand inside single quotes, so it closes the word, adds an escaped
        // quote and reopens it: it's becomes 'it'\''s'. Quoting matters because signed header
        // values may hold characters the shell would act on.
        for (char ch : w) cmd += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        cmd += "'";
    }
    return cmd;
}

// Standard output of argv; "" when it could not be run or did not exit 0.
std::string Run(const std::vector<std::string>& argv)
{
    // Starts as a failure, so a status that is never filled in does not read as success.
    int status = -1;
    // The redirection is added after quoting so that the shell acts on it; error text then never
    // reaches the parsers.
    const std::string out = command_output(Shell(argv) + " 2>/dev/null", &status);
    return status == 0 ? out : "";
}

// `openssl speed -evp aes-128-cbc`: block size -> MB/s, read from its
// last table line ("AES-128-CBC  1234.56k ..." in 1000s of bytes per
// second, one column per size of its "type 16 bytes 64 bytes ..." header).
std::map<int, double> OpensslSpeed(int seconds)
{
    std::map<int, double> out;
    const std::string text = Run({"openssl", "speed", "-seconds", std::to_string(seconds), "-evp",
                                  "aes-128-cbc"});
    std::istringstream in(text);
    std::string line;
    std::vector<int> sizes;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string first;
        ls >> first;
        // A header line restarts the column list, and result rows before any header are ignored.
        // From "type 16 bytes 64 bytes" the sizes become 16 and 64.
        if (first == "type") {
            sizes.clear();
            std::string word;
            while (ls >> word) {
                if (word != "bytes") sizes.push_back(atoi(word.c_str()));
            }
        } else if (!sizes.empty() && (first == "AES-128-CBC" || first == "aes-128-cbc")) {
            std::string v;
            // Stops at the shorter of the two lists, so a cut-off row leaves the remaining sizes
            // out of the map.
            for (size_t i = 0; i < sizes.size() && ls >> v; ++i) {
                // atof stops at the trailing k: "1234.56k" is 1234560 bytes per second, stored as
                // 1.23456 MB/s.
                out[sizes[i]] = atof(v.c_str()) * 1000.0 / 1e6;
            }
        }
    }
    return out;
}

void AesFigures()
{
    const int kSizes[] = {16, 64, 256, 1024, 8192, 16384};
    const uint8_t key[16] = {'P', 'i', 'c', 'K', 'e', 'y', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    const uint8_t iv[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    const double kRunUs = 1e6;  // per size, like openssl speed -seconds 1
    std::map<int, double> ours;
    for (int size : kSizes) {
        // The output needs up to 16 bytes more than the input, because padding adds a whole block
        // when the input is already a multiple of 16.
        std::vector<uint8_t> in(size), out(size + 16);
        for (int i = 0; i < size; ++i) in[i] = static_cast<uint8_t>(i * 7);
        uint32_t out_len = 0;
        long calls = 0;
        const double start = NowUs();
        double now = start;
        while (now - start < kRunUs) {
            // The clock is read once per 64 calls to keep its cost small. A run may overshoot the
            // second, which is harmless because the rate divides by the time really elapsed.
            for (int k = 0; k < 64; ++k) {
                if (OpensslAES_CBC128_encrypt(in.data(), static_cast<uint32_t>(size), out.data(), &out_len,
                                              key, iv) != 0) {
                    // One failed call ends the AES part without any throughput lines, since those
                    // are printed only after all sizes have run.
                    fprintf(g_out, "{\"figure\":\"aes_error\",\"size\":%d}\n", size);
                    return;
                }
            }
            calls += 64;
            now = NowUs();
        }
        ours[size] = static_cast<double>(calls) * size / (now - start);  // bytes per µs = MB/s
    }
    // Runs after our own loops have finished, so the two measurements do not compete for the CPU.
    const std::map<int, double> evp = OpensslSpeed(1);
    // A size openssl did not report, or a failed openssl run, prints as JSON null and not as a
    // speed of 0.
    auto text = [](const std::map<int, double>& m, int size) {
        auto it = m.find(size);
        char buf[32] = "null";
        if (it != m.end()) snprintf(buf, sizeof buf, "%.1f", it->second);
        return std::string(buf);
    };
    for (int size : kSizes) {
        // MB/s of plain bytes; each call also encrypts its padding block.
        fprintf(g_out,
                "{\"figure\":\"aes128cbc_encrypt_MBps\",\"block\":%d,\"cipher_bytes\":%d,\"ours\":%.1f,"
                "\"openssl_speed_evp\":%s}\n",
                size, (size / 16 + 1) * 16, ours[size], text(evp, size).c_str());
    }
}

// ---- upload ----

// The store's PUTs in its request log that it verified, and those it
// refused.
int VerifiedPuts(const CloudSim& sim, int* refused)
{
    // If the log does not parse, the loop has nothing to visit and both counts stay 0.
    cJSON* all = cJSON_Parse(sim.Requests().c_str());
    int ok = 0;
    *refused = 0;
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, all) {
        const cJSON* v = cJSON_GetObjectItem(e, "verified");
        // Log entries without a boolean "verified" are not counted on either side.
        if (!cJSON_IsBool(v)) continue;
        if (cJSON_IsTrue(v)) {
            ++ok;
        } else {
            ++*refused;
        }
    }
    cJSON_Delete(all);
    return ok;
}

void Report(const char* provider, const char* who, size_t size, const std::vector<double>& s,
            int verified, int refused)
{
    std::vector<double> mbps;
    // Summed time gives the overall rate, in which slow runs weigh more: equal sizes at 10 and 30
    // MB/s give 15 overall, not the mean of 20.
    double total = 0;
    for (double v : s) {
        mbps.push_back(static_cast<double>(size) / v);
        total += v;
    }
    fprintf(g_out,
            "{\"figure\":\"put_MBps\",\"provider\":\"%s\",\"client\":\"%s\",\"bytes\":%zu,\"runs\":%zu,"
            "\"p50\":%.1f,\"min\":%.1f,\"max\":%.1f,\"overall\":%.1f,\"p50_ms\":%.2f,"
            "\"store_verified\":%d,\"store_refused\":%d}\n",
            provider, who, size, s.size(), bench::percentile(mbps, 0.5), bench::percentile(mbps, 0),
            bench::percentile(mbps, 1), static_cast<double>(size) * s.size() / total,
            bench::percentile(s, 0.5) / 1000.0, verified, refused);
}

bool UploadFigures()
{
    const std::string ca_b64 = ReadFile(Env("STORE_CA_B64"));
    // Without the script's environment the upload counts as skipped, not failed, so the other
    // figures can run alone.
    if (ca_b64.empty()) {
        fprintf(g_out, "{\"figure\":\"put_MBps\",\"skipped\":\"run through bench/cloud_store.sh\"}\n");
        return true;
    }
    // The script keeps the store CA's PEM beside its base64 DER.
    const std::string dir = Env("STORE_CA_B64").substr(0, Env("STORE_CA_B64").rfind('/'));
    const std::string ca_pem = dir + "/storeca.pem";
    system_timer_init();
    cloud_ca_set_fetcher(http_iot_ca_fetch);
    CloudSim sim;
    const std::string fixture = std::string("{\"devices\":[{\"uuid\":\"u1\",\"auth_key\":\"a\",\"devId\":\"") +
                                kDevId + "\",\"secKey\":\"" + kSecKey + "\"}],\"storage_key\":\"PicKey0123456789\"}";
    // The store listens on 443 because the upload URL carries no port.
    if (!sim.Start(fixture, {"--store-port", "443", "--store-cert", Env("STORE_CERT"), "--store-key",
                             Env("STORE_KEY")})) {
        fprintf(stderr, "the cloud stand-in did not start\n");
        return false;
    }
    const std::string api_pem = ReadFile(sim.ca_pem());
    // The length includes the terminating NUL, which std::string keeps after its data.
    kavo_tls_set_root_ca(reinterpret_cast<const uint8_t*>(api_pem.data()), api_pem.size() + 1);
    // Sets the clock that the curl signatures below read their time from.
    uni_set_posix_time(static_cast<TIME_T>(::time(nullptr)), 1);
    gw_cntl_t* g = get_gw_cntl();
    *g = gw_cntl_t{};
    g->gw_wsm.stat = 2;
    strcpy(g->gw_if.id, kDevId);
    strcpy(g->gw_ai.key, kSecKey);
    gw_cntl_set_keys(kDevId, kSecKey, nullptr);
    snprintf(g->gw_ai.hs_url, sizeof g->gw_ai.hs_url, "%s/d.json", sim.https_base().c_str());
    snprintf(g->gw_ai.h_url, sizeof g->gw_ai.h_url, "%s/d.json", sim.https_base().c_str());

    const size_t kSizes[] = {64 * 1024, 1024 * 1024, 8 * 1024 * 1024};
    // Paired with kSizes by index; larger objects get fewer runs to bound the total time.
    const int kRuns[] = {30, 12, 5};
    // Must be a writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/bench-store-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    const std::string file = std::string(tmpl) + "/object.bin";
    bool ok = true;
    for (const Store& st : kStores) {
        // Has to precede the configuration query below, which should see this provider's storage
        // and the CA for its host.
        if (!sim.Control("fixture", std::string("{\"storage\":") + st.storage + ",\"ca_der\":{\"" + st.host +
                                        "\":\"" + ca_b64 + "\"}}")) {
            return false;
        }
        cloud_storage_config_t c{};
        if (cloud_get_detect_storage_config(&c) != 0 || cloud_require_new_ca(st.host, 2) != 0) {
            fprintf(stderr, "%s: storage configuration or certificate failed\n", st.provider);
            return false;
        }
        for (size_t i = 0; i < 3; ++i) {
            const size_t size = kSizes[i];
            std::string data(size, '\0');
            // The shift by k >> 9 changes the pattern every 512 bytes: byte 0 is 0 and byte 512 is
            // 1, so the content does not simply repeat every 256 bytes.
            for (size_t k = 0; k < size; ++k) data[k] = static_cast<char>((k * 131 + (k >> 9)) & 0xff);
            WriteFile(file, data);
            const std::string name = "bench-" + std::to_string(size) + ".bin";

            sim.Control("clear", "{}");
            std::vector<double> ours;
            for (int r = 0; r < kRuns[i]; ++r) {
                const double a = NowUs();
                const int ret = cloud_put_data_to_file(&c, "https", 2, name.c_str(), "image/jpeg",
                                                       reinterpret_cast<const uint8_t*>(data.data()),
                                                       static_cast<uint32_t>(size));
                const double us = NowUs() - a;
                // A failure ends this batch but not the benchmark: samples taken so far are still
                // reported, and ok carries the failure to the exit status.
                if (ret != 0) {
                    fprintf(stderr, "%s: our PUT of %zu bytes failed: %d\n", st.provider, size, ret);
                    ok = false;
                    break;
                }
                ours.push_back(us);
            }
            int refused = 0;
            int verified = VerifiedPuts(sim, &refused);
            Report(st.provider, "cloud_put_data_to_file", size, ours, verified, refused);

            // curl with the headers our header callback adds, signed for the
            // same object key at the moment of each upload.
            sim.Control("clear", "{}");
            std::vector<double> theirs;
            // No slash is added between host and key, so the key has to bring its own.
            const std::string url = std::string("https://") + st.host + c.object_key;
            for (int r = 0; r < kRuns[i]; ++r) {
                cloud_sign::Header h[4];
                int nh = 0;
                // nh is the number of slots the signer fills, so that no empty header is passed to
                // curl for the unused fourth slot of "oss".
                if (strcmp(st.provider, "s3") == 0) {
                    cloud_sign::S3PutHeaders(c, uni_get_posix_time(), h);
                    nh = 4;
                } else {
                    cloud_sign::OssPutHeaders(c, uni_get_posix_time(), h);
                    nh = 3;
                }
                // The empty "Expect:" stops curl from waiting for a 100-continue reply, which
                // would add to its time. The -w format leaves only the status code and the seconds
                // on standard output.
                std::vector<std::string> argv = {"curl", "-sS", "-o", "/dev/null", "-w",
                                                 "%{http_code} %{time_total}", "--cacert", ca_pem,
                                                 "--upload-file", file, "-H", "Expect:", "-H",
                                                 std::string("Content-Type: ") + c.content_type};
                for (int k = 0; k < nh; ++k) {
                    argv.push_back("-H");
                    argv.push_back(h[k].name + ": " + h[k].value);
                }
                argv.push_back(url);
                const std::string out = Run(argv);
                int code = 0;
                double secs = 0;
                // Curl exits 0 even on an HTTP error, so the code is checked as well. A failed run
                // gives "", which yields no fields; "200 0.0125" passes and is stored as 12500 µs.
                if (sscanf(out.c_str(), "%d %lf", &code, &secs) != 2 || code != 200) {
                    fprintf(stderr, "%s: curl upload of %zu bytes: \"%s\"\n", st.provider, size, out.c_str());
                    ok = false;
                    break;
                }
                theirs.push_back(secs * 1e6);
            }
            verified = VerifiedPuts(sim, &refused);
            Report(st.provider, "curl --upload-file", size, theirs, verified, refused);
        }
    }
    // The file goes first because rmdir removes only an empty directory.
    unlink(file.c_str());
    rmdir(tmpl);
    kavo_tls_set_root_ca(nullptr, 0);
    return ok;
}

}  // namespace

// The machine's load averages, printed before and after the figures.
void Load(const char* when)
{
    std::string avg = ReadFile("/proc/loadavg");
    // Drops the newline, which must not appear raw inside a JSON string.
    avg = avg.substr(0, avg.find('\n'));
    fprintf(g_out, "{\"figure\":\"loadavg\",\"when\":\"%s\",\"loadavg\":\"%s\",\"cpus\":%ld}\n", when,
            avg.c_str(), sysconf(_SC_NPROCESSORS_ONLN));
}

int main()
{
    // Comes before any output, as it redirects standard output; if it fails, g_out stays on
    // stdout.
    FILE* out = bench::json_stream();
    if (out != nullptr) g_out = out;
    Load("start");
    LogInit(LOG_LEVEL_ERR, 4096, Quiet);
    SigningFigures();
    AesFigures();
    // The result is held back so that the closing load line is printed even after a failed upload.
    const bool ok = UploadFigures();
    Load("end");
    fflush(g_out);
    return ok ? 0 : 1;
}
