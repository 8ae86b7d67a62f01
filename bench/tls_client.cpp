// TLS client handshakes per second and bulk write throughput against
// `openssl s_server -tls1_2` on loopback, next to `openssl s_time` and
// `openssl s_client` against the same server in the same run. Makes its own
// throw-away root and server certificate with the openssl command. Bulk
// runs end when the receiving s_server has printed every payload byte.
// Prints one JSON line per figure.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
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

#include "kavo_tls.h"
#include "uni_network.h"

namespace {

double NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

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
// asked for by Expect() have arrived.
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
    double done_ms() const { return done_ms_; }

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
}

}  // namespace

int main()
{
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
        return 1;
    }
    std::ifstream caf(dir + "/ca.pem");
    std::string ca((std::istreambuf_iterator<char>(caf)), std::istreambuf_iterator<char>());
    kavo_tls_set_root_ca(reinterpret_cast<const uint8_t*>(ca.data()), ca.size());

    int port = FreePort();
    std::string accept = "127.0.0.1:" + std::to_string(port);
    Sink hs_out;
    pid_t server = hs_out.Start({"openssl", "s_server", "-tls1_2", "-ign_eof", "-accept", accept, "-cert",
                                 dir + "/s.pem", "-key", dir + "/s.key", "-cipher", "ECDHE-RSA-AES128-SHA256"});
    hs_out.WaitReady();

    // Handshakes: full handshakes, one connection after the other, 3 s.
    int done = 0;
    double c0 = ThreadCpuMs();
    double t0 = NowMs();
    while (NowMs() - t0 < 3000 && done < 2000) {
        Conn c;
        kavo_tls_handle_t h = nullptr;
        int ret = Connect(port, &c, &h);
        if (h != nullptr) kavo_tls_disconnect(h);
        unw_close(c.fd);
        if (ret != 0) break;
        ++done;
    }
    double wall = NowMs() - t0;
    Emit("handshakes_per_s", done * 1000.0 / wall, "1/s", "kavo_tls");
    // Client CPU per handshake against wall time per handshake: equal when
    // the client's own computing (mbedtls) is what limits the rate.
    if (done > 0) {
        Emit("client_cpu_ms_per_handshake", (ThreadCpuMs() - c0) / done, "ms", "kavo_tls");
        Emit("wall_ms_per_handshake", wall / done, "ms", "kavo_tls");
    }

    std::string stime = dir + "/s_time.out";
    Spawn({"openssl", "s_time", "-connect", accept, "-new", "-time", "3", "-cipher",
           "ECDHE-RSA-AES128-SHA256"}, "/dev/null", stime.c_str(), true);
    std::ifstream st(stime);
    for (std::string line; std::getline(st, line);) {
        int n = 0;
        double secs = 0;
        if (sscanf(line.c_str(), "%d connections in %lf real seconds", &n, &secs) == 2 && secs > 0) {
            Emit("handshakes_per_s", n / secs, "1/s", "openssl s_time");
            break;
        }
    }

    // Bulk: 32 MiB through one session each, timed until a second server
    // (which prints what it receives) has delivered every byte: a client
    // is done when the peer has the data, not when its socket buffer does.
    const size_t total = 32u << 20;
    std::vector<uint8_t> block(64 * 1024, 'b');
    int bulk_port = FreePort();
    std::string bulk_accept = "127.0.0.1:" + std::to_string(bulk_port);
    Sink sink;
    pid_t bulk_server = sink.Start({"openssl", "s_server", "-tls1_2", "-ign_eof", "-accept", bulk_accept,
                                    "-cert", dir + "/s.pem", "-key", dir + "/s.key", "-cipher",
                                    "ECDHE-RSA-AES128-SHA256"});
    sink.WaitReady();
    {
        Conn c;
        kavo_tls_handle_t h = nullptr;
        if (Connect(bulk_port, &c, &h) == 0) {
            sink.Expect(total);
            double b0 = NowMs();
            size_t sent = 0;
            while (sent < total) {
                int r = kavo_tls_write(h, block.data(), static_cast<uint32_t>(block.size()));
                if (r <= 0) break;
                sent += static_cast<size_t>(r);
            }
            if (sent == total && sink.Wait()) {
                Emit("bulk_write_mib_per_s", (total / 1048576.0) / ((sink.done_ms() - b0) / 1000.0), "MiB/s",
                     "kavo_tls");
            }
        }
        if (h != nullptr) kavo_tls_disconnect(h);
        unw_close(c.fd);
    }
    std::string payload = dir + "/payload";
    {
        std::ofstream p(payload, std::ios::binary);
        for (size_t i = 0; i < total / block.size(); ++i) p.write(reinterpret_cast<char*>(block.data()), block.size());
    }
    sink.Expect(total);
    double s0 = NowMs();
    pid_t client = Spawn({"openssl", "s_client", "-quiet", "-connect", bulk_accept, "-servername", "localhost"},
                         payload.c_str(), "/dev/null", false);
    if (sink.Wait()) {
        Emit("bulk_write_mib_per_s", (total / 1048576.0) / ((sink.done_ms() - s0) / 1000.0), "MiB/s",
             "openssl s_client (incl. start-up and handshake)");
    }
    kill(client, SIGTERM);
    waitpid(client, nullptr, 0);
    kill(bulk_server, SIGTERM);
    waitpid(bulk_server, nullptr, 0);

    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    kavo_tls_set_root_ca(nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
