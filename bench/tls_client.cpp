// TLS client handshakes per second and bulk write throughput against
// `openssl s_server -tls1_2` on loopback, next to `openssl s_time` and
// `openssl s_client` against the same server in the same run. Makes its own
// throw-away root and server certificate with the openssl command. Prints
// one JSON line per figure. BENCH_NODELAY=1 turns Nagle off on the client
// socket (the handshake's small flights otherwise wait for delayed ACKs).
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

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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

struct Conn {
    int fd = -1;
};
int SendCb(void* c, const unsigned char* b, size_t n) { return unw_send(static_cast<Conn*>(c)->fd, b, n); }
int RecvCb(void* c, unsigned char* b, size_t n) { return unw_recv(static_cast<Conn*>(c)->fd, b, n); }

int Connect(int port, Conn* c, kavo_tls_handle_t* h)
{
    c->fd = unw_socket_create(0);
    if (getenv("BENCH_NODELAY") != nullptr) {
        int one = 1;
        setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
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
    pid_t server = Spawn({"openssl", "s_server", "-tls1_2", "-quiet", "-accept", accept, "-cert",
                          dir + "/s.pem", "-key", dir + "/s.key", "-cipher", "ECDHE-RSA-AES128-SHA256"},
                         "/dev/null", "/dev/null", false);
    for (int i = 0; i < 250; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(port));
        int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        close(fd);
        if (rc == 0) break;
        usleep(20000);
    }

    // Handshakes: full handshakes, one connection after the other, 3 s.
    int done = 0;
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
    Emit("handshakes_per_s", done * 1000.0 / (NowMs() - t0), "1/s", "kavo_tls");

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

    // Bulk: 32 MiB written through one session.
    const size_t total = 32u << 20;
    std::vector<uint8_t> block(64 * 1024, 'b');
    {
        Conn c;
        kavo_tls_handle_t h = nullptr;
        if (Connect(port, &c, &h) == 0) {
            double b0 = NowMs();
            size_t sent = 0;
            while (sent < total) {
                int r = kavo_tls_write(h, block.data(), static_cast<uint32_t>(block.size()));
                if (r <= 0) break;
                sent += static_cast<size_t>(r);
            }
            Emit("bulk_write_mib_per_s", (sent / 1048576.0) / ((NowMs() - b0) / 1000.0), "MiB/s", "kavo_tls");
        }
        if (h != nullptr) kavo_tls_disconnect(h);
        unw_close(c.fd);
    }
    std::string payload = dir + "/payload";
    {
        std::ofstream p(payload, std::ios::binary);
        for (size_t i = 0; i < total / block.size(); ++i) p.write(reinterpret_cast<char*>(block.data()), block.size());
    }
    double s0 = NowMs();
    if (Spawn({"openssl", "s_client", "-quiet", "-no_ign_eof", "-connect", accept, "-servername", "localhost"},
              payload.c_str(), "/dev/null", true) == 0) {
        Emit("bulk_write_mib_per_s", (total / 1048576.0) / ((NowMs() - s0) / 1000.0), "MiB/s",
             "openssl s_client (incl. start-up)");
    }

    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    kavo_tls_set_root_ca(nullptr, 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
