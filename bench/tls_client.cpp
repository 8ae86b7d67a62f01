// TLS client speed beside openssl, in one run against one
// `openssl s_server` on a free loopback port (stopped by its pid):
//  - full handshakes per second of wall time: ours one after the other
//    for 3 s, and `openssl s_time -new` (whose own printed rate is per
//    second of its CPU time: that is compared as CPU per handshake);
//  - bulk write MiB/s: 32 MiB through one session, ours and
//    `openssl s_client`, timed at the server from the first payload byte
//    it prints to the last (start-up and handshake left out for both);
//  - the ratios, and what mbedtls itself needs for the same work (its
//    primitives alone: the client's key exchange and chain verification
//    per handshake, the record cipher and MAC per MiB), which bounds what
//    any client over mbedtls can reach.
// Both sides use the same protocol and keys: TLS 1.2,
// ECDHE-RSA-AES128-SHA256 (a suite of the cloud's list), key exchange on
// x25519 (the first group of both clients), an RSA-2048 server key under
// an RSA-2048 root, the chain verified by every client.
// Makes its own throw-away certificates with the openssl command.
// Prints one JSON line per figure.
//
// `bench_tls_client handshake` or `bench_tls_client bulk` runs only our
// client's part (for a profiler).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <mbedtls/aes.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/md.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include "kavo_tls.h"
#include "uni_network.h"

namespace {

double NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

double TvMs(const timeval& tv) { return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0; }

double ThreadCpuMs()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// Runs argv with stdin/stdout redirected; waits unless wait is false.
pid_t Spawn(const std::vector<std::string>& argv, const char* in, const char* out, bool wait)
{
    pid_t pid = fork();
    if (pid == 0) {
        int i = open(in, O_RDONLY);
        int o = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(i, 0);
        dup2(o, 1);
        dup2(o, 2);
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    if (wait && pid > 0) {
        int st = 0;
        waitpid(pid, &st, 0);
        return (WIFEXITED(st) && WEXITSTATUS(st) == 0) ? 0 : -1;
    }
    return pid;
}

bool Openssl(const std::string& dir, const std::string& cmd)
{
    std::vector<std::string> argv{"openssl"};
    std::istringstream in(cmd);
    for (std::string w; in >> w;) argv.push_back(w);
    return Spawn(argv, "/dev/null", (dir + "/openssl.log").c_str(), true) == 0;
}

// CPU time (user and system) of another process so far, from /proc.
double ProcessCpuMs(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t end = stat.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream rest(stat.substr(end + 2));
    std::string skip;
    for (int field = 3; field < 14; ++field) rest >> skip;  // state .. cmajflt
    unsigned long long utime = 0, stime = 0;
    rest >> utime >> stime;
    return (utime + stime) * 1000.0 / sysconf(_SC_CLK_TCK);
}

int FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

// Reads a server's output on a named thread: WaitReady() returns once the
// server has said "ACCEPT" (it listens), Wait() once the payload bytes ('b')
// asked for by Expect() have arrived; Rate() is the payload rate from the
// first output read that held payload to the last.
class Sink {
public:
    ~Sink()  // after the server was stopped: its output has ended
    {
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
        if (stdin_ >= 0) close(stdin_);
    }
    pid_t Start(const std::vector<std::string>& argv)
    {
        // stdin stays open and silent: s_server ends at the end of its input.
        int p[2], in[2];
        if (pipe(p) != 0) return -1;
        if (pipe(in) != 0) return -1;
        pid_t pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            close(in[1]);
            dup2(p[1], 1);
            int err = open("/dev/null", O_WRONLY);
            dup2(err, 2);
            close(p[0]);
            std::vector<char*> a;
            for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            execvp(a[0], a.data());
            _exit(127);
        }
        close(p[1]);
        close(in[0]);
        fd_ = p[0];
        stdin_ = in[1];
        reader_ = std::thread([this] { Run(); });
        return pid;
    }
    void Expect(size_t n)
    {
        std::lock_guard<std::mutex> lk(mu_);
        want_ = n;
        got_ = 0;
        done_ms_ = 0;
        first_ms_ = 0;
        first_bytes_ = 0;
    }
    bool Wait()
    {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(60), [this] { return done_ms_ > 0 || eof_; }) &&
               done_ms_ > 0;
    }
    bool WaitReady()
    {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(10), [this] { return ready_ || eof_; }) && ready_;
    }
    // MiB/s of the payload after the first read, over the time since it.
    double Rate() const
    {
        if (done_ms_ <= first_ms_) return 0;
        return ((want_ - first_bytes_) / 1048576.0) / ((done_ms_ - first_ms_) / 1000.0);
    }

private:
    void Run()
    {
        pthread_setname_np(pthread_self(), "bench_sink");
        std::vector<char> buf(1 << 16);
        for (;;) {
            ssize_t n = read(fd_, buf.data(), buf.size());
            if (n <= 0) break;
            size_t b = 0;
            for (ssize_t i = 0; i < n; ++i) b += buf[i] == 'b';
            std::lock_guard<std::mutex> lk(mu_);
            if (!ready_) {
                head_.append(buf.data(), static_cast<size_t>(n));
                ready_ = head_.find("ACCEPT") != std::string::npos;
                if (ready_) cv_.notify_all();
            }
            if (want_ > 0 && got_ == 0 && b > 0) {
                first_ms_ = NowMs();
                first_bytes_ = b;
            }
            got_ += b;
            if (want_ > 0 && got_ >= want_ && done_ms_ == 0) {
                done_ms_ = NowMs();
                cv_.notify_all();
            }
        }
        std::lock_guard<std::mutex> lk(mu_);
        eof_ = true;
        cv_.notify_all();
    }
    int fd_ = -1;
    int stdin_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    size_t want_ = 0;
    size_t got_ = 0;
    double done_ms_ = 0;
    double first_ms_ = 0;
    size_t first_bytes_ = 0;
    bool eof_ = false;
    bool ready_ = false;
    std::string head_;  // output before "ACCEPT"
};

struct Conn {
    int fd = -1;
};
int SendCb(void* c, const unsigned char* b, size_t n) { return unw_send(static_cast<Conn*>(c)->fd, b, n); }
int RecvCb(void* c, unsigned char* b, size_t n) { return unw_recv(static_cast<Conn*>(c)->fd, b, n); }

int Connect(int port, Conn* c, kavo_tls_handle_t* h)
{
    c->fd = unw_socket_create(0);
    if (unw_connect_ipv4(c->fd, unw_ip_str_to_addr("127.0.0.1"), port) != 0) return -1;
    return kavo_tls_connect(h, "localhost", port, 1, c, SendCb, RecvCb, c->fd, 5);
}

void Emit(const char* figure, double value, const char* unit, const char* peer)
{
    printf("{\"bench\":\"tls_client\",\"figure\":\"%s\",\"value\":%.2f,\"unit\":\"%s\",\"client\":\"%s\"}\n",
           figure, value, unit, peer);
    fflush(stdout);
}

const char kSuite[] = "ECDHE-RSA-AES128-SHA256";
const char kGroup[] = "X25519";
const mbedtls_ecp_group_id kGroupId = MBEDTLS_ECP_DP_CURVE25519;
const size_t kBulkBytes = 32u << 20;

// Our client's full handshakes, one after the other, for 3 s.
void OurHandshakes(int port, pid_t server, double* per_s, double* cpu_ms)
{
    int done = 0;
    double s0 = ProcessCpuMs(server);
    double c0 = ThreadCpuMs();
    double t0 = NowMs();
    while (NowMs() - t0 < 3000 && done < 5000) {
        Conn c;
        kavo_tls_handle_t h = nullptr;
        int ret = Connect(port, &c, &h);
        if (h != nullptr) kavo_tls_disconnect(h);
        unw_close(c.fd);
        if (ret != 0) {
            fprintf(stderr, "handshake failed: -0x%x\n", -ret);
            break;
        }
        ++done;
    }
    double wall = NowMs() - t0;
    *per_s = done * 1000.0 / wall;
    Emit("handshakes_per_s", *per_s, "1/s", "kavo_tls");
    // Client CPU per handshake against wall time per handshake: the rest of
    // the wall time is the server's work and the two processes' wake-ups.
    if (done > 0) {
        *cpu_ms = (ThreadCpuMs() - c0) / done;
        Emit("client_cpu_ms_per_handshake", *cpu_ms, "ms", "kavo_tls");
        Emit("wall_ms_per_handshake", wall / done, "ms", "kavo_tls");
        Emit("server_cpu_ms_per_handshake", (ProcessCpuMs(server) - s0) / done, "ms", "kavo_tls");
    }
}

void OurBulk(int port, Sink* sink, double* mib_s)
{
    std::vector<uint8_t> block(64 * 1024, 'b');
    Conn c;
    kavo_tls_handle_t h = nullptr;
    if (Connect(port, &c, &h) == 0) {
        sink->Expect(kBulkBytes);
        double c0 = ThreadCpuMs();
        size_t sent = 0;
        while (sent < kBulkBytes) {
            int r = kavo_tls_write(h, block.data(), static_cast<uint32_t>(block.size()));
            if (r <= 0) break;
            sent += static_cast<size_t>(r);
        }
        double cpu = ThreadCpuMs() - c0;
        if (sent == kBulkBytes && sink->Wait()) {
            *mib_s = sink->Rate();
            Emit("bulk_write_mib_per_s", *mib_s, "MiB/s", "kavo_tls");
            Emit("client_cpu_ms_per_mib", cpu / (kBulkBytes / 1048576.0), "ms", "kavo_tls");
        }
    }
    if (h != nullptr) kavo_tls_disconnect(h);
    unw_close(c.fd);
}

int BenchRng(void*, unsigned char* out, size_t len)
{
    for (size_t i = 0; i < len; ++i) out[i] = static_cast<unsigned char>(rand());
    return 0;
}

// What mbedtls itself computes for one client handshake of this suite:
// parse and verify the server's certificate against the root (one RSA
// verification), verify the signed key exchange (a second one), make an
// ECDHE key on a freshly loaded group (kGroup) and the shared secret.
void MbedtlsHandshakeCrypto(const std::string& dir)
{
    mbedtls_x509_crt ca, srv;
    mbedtls_x509_crt_init(&ca);
    mbedtls_x509_crt_init(&srv);
    mbedtls_pk_context key;
    mbedtls_pk_init(&key);
    if (mbedtls_x509_crt_parse_file(&ca, (dir + "/ca.pem").c_str()) != 0 ||
        mbedtls_x509_crt_parse_file(&srv, (dir + "/s.pem").c_str()) != 0 ||
        mbedtls_pk_parse_keyfile(&key, (dir + "/s.key").c_str(), nullptr) != 0) {
        fprintf(stderr, "mbedtls could not read the certificates\n");
        return;
    }
    std::vector<unsigned char> der(srv.raw.p, srv.raw.p + srv.raw.len);
    unsigned char hash[32] = {1, 2, 3};
    unsigned char sig[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
    size_t sig_len = 0;
    mbedtls_pk_sign(&key, MBEDTLS_MD_SHA256, hash, sizeof(hash), sig, &sig_len, BenchRng, nullptr);

    mbedtls_ecp_group peer_grp;
    mbedtls_ecp_group_init(&peer_grp);
    mbedtls_ecp_group_load(&peer_grp, kGroupId);
    mbedtls_mpi peer_d;
    mbedtls_ecp_point peer_q;
    mbedtls_mpi_init(&peer_d);
    mbedtls_ecp_point_init(&peer_q);
    mbedtls_ecdh_gen_public(&peer_grp, &peer_d, &peer_q, BenchRng, nullptr);

    double c0 = ThreadCpuMs();
    int n = 0;
    bool ok = true;
    for (; n < 300; ++n) {
        mbedtls_x509_crt chain;
        mbedtls_x509_crt_init(&chain);
        uint32_t flags = 0;
        ok = ok && mbedtls_x509_crt_parse_der(&chain, der.data(), der.size()) == 0 &&
             mbedtls_x509_crt_verify(&chain, &ca, nullptr, "localhost", &flags, nullptr, nullptr) == 0;
        mbedtls_x509_crt_free(&chain);
        ok = ok && mbedtls_pk_verify(&key, MBEDTLS_MD_SHA256, hash, sizeof(hash), sig, sig_len) == 0;
        mbedtls_ecp_group grp;
        mbedtls_ecp_group_init(&grp);
        mbedtls_mpi d, z;
        mbedtls_ecp_point q;
        mbedtls_mpi_init(&d);
        mbedtls_mpi_init(&z);
        mbedtls_ecp_point_init(&q);
        ok = ok && mbedtls_ecp_group_load(&grp, kGroupId) == 0 &&
             mbedtls_ecdh_gen_public(&grp, &d, &q, BenchRng, nullptr) == 0 &&
             mbedtls_ecdh_compute_shared(&grp, &z, &peer_q, &d, BenchRng, nullptr) == 0;
        mbedtls_ecp_point_free(&q);
        mbedtls_mpi_free(&z);
        mbedtls_mpi_free(&d);
        mbedtls_ecp_group_free(&grp);
    }
    double ms = (ThreadCpuMs() - c0) / n;
    if (ok) {
        Emit("crypto_ms_per_handshake", ms, "ms", "mbedtls primitives");
        Emit("handshakes_per_s_bound", 1000.0 / ms, "1/s", "mbedtls primitives");
    } else {
        fprintf(stderr, "mbedtls handshake primitives failed\n");
    }
    mbedtls_ecp_point_free(&peer_q);
    mbedtls_mpi_free(&peer_d);
    mbedtls_ecp_group_free(&peer_grp);
    mbedtls_pk_free(&key);
    mbedtls_x509_crt_free(&srv);
    mbedtls_x509_crt_free(&ca);
}

// The record protection of the suite with encrypt-then-MAC, as mbedtls
// does it for every 16 KiB record: AES-128-CBC, then HMAC-SHA-256 over
// the header and the cipher text.
void MbedtlsRecordCrypto()
{
    const size_t rec = 16384;
    std::vector<unsigned char> in(rec + 16, 'b'), out(rec + 16);
    unsigned char key[16] = {7}, iv[16] = {9}, mac_key[32] = {5}, mac[32];
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, key, 128);
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
    mbedtls_md_hmac_starts(&md, mac_key, sizeof(mac_key));
    unsigned char hdr[13] = {0};
    double c0 = ThreadCpuMs();
    for (size_t done = 0; done < kBulkBytes; done += rec) {
        mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, rec + 16, iv, in.data(), out.data());
        mbedtls_md_hmac_reset(&md);
        mbedtls_md_hmac_update(&md, hdr, sizeof(hdr));
        mbedtls_md_hmac_update(&md, out.data(), out.size());
        mbedtls_md_hmac_finish(&md, mac);
    }
    double ms = ThreadCpuMs() - c0;
    Emit("record_crypto_mib_per_s", (kBulkBytes / 1048576.0) / (ms / 1000.0), "MiB/s", "mbedtls primitives");
    mbedtls_md_free(&md);
    mbedtls_aes_free(&aes);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "all";
    if (mode != "all" && mode != "handshake" && mode != "bulk") {
        fprintf(stderr, "usage: %s [handshake|bulk]\n", argv[0]);
        return 2;
    }
    char tmpl[] = "/tmp/bellcam-bench-tls-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    std::string dir = tmpl;
    std::ofstream(dir + "/ext") << "subjectAltName=DNS:localhost\n";
    bool ok = Openssl(dir, "req -x509 -newkey rsa:2048 -nodes -keyout " + dir + "/ca.key -out " + dir +
                               "/ca.pem -days 2 -subj /CN=bench-root -addext basicConstraints=critical,CA:TRUE") &&
              Openssl(dir, "req -newkey rsa:2048 -nodes -keyout " + dir + "/s.key -out " + dir +
                               "/s.csr -subj /CN=localhost") &&
              Openssl(dir, "x509 -req -in " + dir + "/s.csr -CA " + dir + "/ca.pem -CAkey " + dir +
                               "/ca.key -CAcreateserial -out " + dir + "/s.pem -days 2 -extfile " + dir + "/ext");
    if (!ok) {
        fprintf(stderr, "openssl could not make the certificates\n");
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        return 1;
    }
    std::ifstream caf(dir + "/ca.pem");
    std::string ca((std::istreambuf_iterator<char>(caf)), std::istreambuf_iterator<char>());
    ca.push_back('\0');
    kavo_tls_set_root_ca(reinterpret_cast<const uint8_t*>(ca.data()), ca.size());

    // One server for every client; it prints what it receives (the bulk
    // payload) and serves one connection after the other.
    int port = FreePort();
    std::string accept = "127.0.0.1:" + std::to_string(port);
    Sink sink;
    pid_t server = sink.Start({"openssl", "s_server", "-tls1_2", "-ign_eof", "-accept", accept, "-cert",
                               dir + "/s.pem", "-key", dir + "/s.key", "-cipher", kSuite, "-groups", kGroup});
    if (server <= 0 || !sink.WaitReady()) {
        fprintf(stderr, "openssl s_server did not start\n");
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        return 1;
    }

    double ours_hs = 0, ours_cpu = 0, ossl_hs = 0, ours_bulk = 0, ossl_bulk = 0;
    if (mode != "bulk") OurHandshakes(port, server, &ours_hs, &ours_cpu);
    if (mode == "all") {
        // s_time's own rates are per second of its user CPU time and per
        // whole second of wall time: only its count is taken, time and CPU
        // are measured here.
        std::string stime = dir + "/s_time.out";
        double s0 = ProcessCpuMs(server);
        rusage ru0{}, ru1{};
        getrusage(RUSAGE_CHILDREN, &ru0);  // every earlier child has been waited for
        double w0 = NowMs();
        Spawn({"openssl", "s_time", "-connect", accept, "-new", "-time", "3", "-cipher", kSuite, "-CAfile",
               dir + "/ca.pem", "-verify", "2"},
              "/dev/null", stime.c_str(), true);
        double wall = NowMs() - w0;
        getrusage(RUSAGE_CHILDREN, &ru1);
        double cpu_ms = (TvMs(ru1.ru_utime) + TvMs(ru1.ru_stime)) - (TvMs(ru0.ru_utime) + TvMs(ru0.ru_stime));
        double server_ms = ProcessCpuMs(server) - s0;
        std::ifstream st(stime);
        int n = 0;
        for (std::string line; std::getline(st, line);) {
            int count = 0;
            if (line.find("real seconds") != std::string::npos &&
                sscanf(line.c_str(), "%d connections in", &count) == 1) {
                n = count;
            }
        }
        if (n > 0) {
            ossl_hs = n * 1000.0 / wall;
            double ossl_cpu = cpu_ms / n;
            Emit("handshakes_per_s", ossl_hs, "1/s", "openssl s_time");
            Emit("client_cpu_ms_per_handshake", ossl_cpu, "ms", "openssl s_time");
            Emit("wall_ms_per_handshake", wall / n, "ms", "openssl s_time");
            Emit("server_cpu_ms_per_handshake", server_ms / n, "ms", "openssl s_time");
            Emit("handshake_ratio", ours_hs / ossl_hs, "x", "kavo_tls / openssl s_time");
            if (ours_cpu > 0) {
                Emit("handshake_client_cpu_ratio", ossl_cpu / ours_cpu, "x",
                     "openssl s_time / kavo_tls client CPU per handshake");
            }
        } else {
            fprintf(stderr, "openssl s_time printed no count\n");
        }
        MbedtlsHandshakeCrypto(dir);
    }

    if (mode != "handshake") OurBulk(port, &sink, &ours_bulk);
    if (mode == "all") {
        std::string payload = dir + "/payload";
        {
            std::vector<char> block(64 * 1024, 'b');
            std::ofstream p(payload, std::ios::binary);
            for (size_t i = 0; i < kBulkBytes / block.size(); ++i) p.write(block.data(), block.size());
        }
        sink.Expect(kBulkBytes);
        pid_t client = Spawn({"openssl", "s_client", "-quiet", "-connect", accept, "-servername", "localhost",
                              "-CAfile", dir + "/ca.pem", "-verify_return_error"},
                             payload.c_str(), "/dev/null", false);
        if (sink.Wait()) {
            ossl_bulk = sink.Rate();
            Emit("bulk_write_mib_per_s", ossl_bulk, "MiB/s", "openssl s_client");
        }
        if (client > 0) {
            kill(client, SIGTERM);
            waitpid(client, nullptr, 0);
        }
        if (ossl_bulk > 0) Emit("bulk_ratio", ours_bulk / ossl_bulk, "x", "kavo_tls / openssl s_client");
        MbedtlsRecordCrypto();
    }

    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    kavo_tls_set_root_ca(nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
