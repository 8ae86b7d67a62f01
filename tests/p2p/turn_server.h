// coturn's turnserver as the STUN peer of the tests: started on a loopback
// address and a free port of its own, with its config-free command line,
// log, pid file and database in a temporary folder, stopped by its pid.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// The server inherits the environment of the test process: this is handed to posix_spawnp below.
extern char **environ;

namespace stun_test {

// OS address of an IPv4 or IPv6 literal.
inline socklen_t os_addr(const char *ip, uint16_t port, sockaddr_storage *out)
{
    // Clears the whole storage, so that fields not set below, such as the IPv6 flow info and scope
    // id, are zero.
    std::memset(out, 0, sizeof *out);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(out);
    if (inet_pton(AF_INET6, ip, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        return sizeof(sockaddr_in6);
    }
    auto *v4 = reinterpret_cast<sockaddr_in *>(out);
    // The result is not looked at, so callers must pass a valid literal of one of the two
    // families.
    inet_pton(AF_INET, ip, &v4->sin_addr);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return sizeof(sockaddr_in);
}

// True when `port` can be bound on `ip` for both UDP and TCP.
inline bool port_free(const char *ip, uint16_t port)
{
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        sockaddr_storage a;
        const socklen_t alen = os_addr(ip, port, &a);
        const int fd = socket(a.ss_family, type, 0);
        // The bind itself is the test. The socket is closed straight after, because the server has
        // to bind the same port later.
        const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), alen) == 0;
        if (fd >= 0) {
            close(fd);
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}

// A port the kernel hands out whose neighbour (coturn's alternate port) is
// free as well.
inline uint16_t free_port_pair(const char *ip)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        sockaddr_storage a;
        // Port 0 lets the kernel choose on bind; getsockname then writes the chosen port back into
        // the same storage.
        socklen_t len = os_addr(ip, 0, &a);
        const int fd = socket(a.ss_family, SOCK_DGRAM, 0);
        bind(fd, reinterpret_cast<sockaddr *>(&a), len);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        close(fd);
        const uint16_t p = a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port)
                                                   : ntohs(reinterpret_cast<sockaddr_in *>(&a)->sin_port);
        // The upper limit keeps p + 1 within 16 bits. If the kernel gives 50000, both 50000 and
        // 50001 must be free for UDP and TCP, otherwise the next attempt asks for another port.
        if (p < 65000 && port_free(ip, p) && port_free(ip, static_cast<uint16_t>(p + 1))) {
            return p;
        }
    }
    // 0 stands for "no pair found" and is turned into an error by TurnServer.
    return 0;
}

// One Binding request answered on ip:port, within `ms`.
inline bool answers_binding(const char *ip, uint16_t port, int ms)
{
    sockaddr_storage a;
    const socklen_t alen = os_addr(ip, port, &a);
    const int fd = socket(a.ss_family, SOCK_DGRAM, 0);
    // recv gives up after 100 ms, the same step by which `waited` grows. The request is sent anew
    // in each round, as one sent before the server listens is lost; 10000 ms allow up to 100
    // rounds.
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A bare STUN header: type 0x0001 (Binding request), length 0, the magic cookie and a 12-byte
    // transaction id.
    const uint8_t req[20] = {0, 1, 0, 0, 0x21, 0x12, 0xa4, 0x42, 'p', 'r', 'o', 'b', 'e', 0, 0, 0, 0, 0, 0, 1};
    bool ok = false;
    for (int waited = 0; !ok && waited < ms; waited += 100) {
        sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr *>(&a), alen);
        uint8_t buf[512];
        // 0x0101 is a Binding success response. Anything shorter than the 20-byte header does not
        // count, and the transaction id is not compared.
        ok = recv(fd, buf, sizeof buf, 0) >= 20 && buf[0] == 0x01 && buf[1] == 0x01;
    }
    close(fd);
    return ok;
}

class TurnServer {
public:
    // Empty error() when the server answers Binding requests. `extra` goes
    // on the command line as is (TURN users and realm, a second listening
    // address, verbose logging, nonce lifetime).
    explicit TurnServer(const char *ip = "127.0.0.1", const std::vector<std::string> &extra = {}) : ip_(ip)
    {
        // An array and not a pointer to a literal, because mkdtemp writes the real name over the X
        // characters.
        char tmpl[] = "/tmp/bellcam-turn-XXXXXX";
        if (!mkdtemp(tmpl)) {
            error_ = "cannot make a temporary folder";
            return;
        }
        dir_ = tmpl;
        port_ = free_port_pair(ip);
        if (port_ == 0) {
            error_ = "no free port pair on " + ip_;
            return;
        }
        const std::string port = std::to_string(port_), alt = std::to_string(port_ + 1);
        std::vector<std::string> args = {"turnserver", "-n", "--no-cli", "-L", ip_, "--listening-port", port,
                                         "--alt-listening-port", alt, "--no-tls", "--no-dtls",
                                         "--log-file", dir_ + "/turn.log", "--simple-log",
                                         "--pidfile", dir_ + "/turn.pid", "--db", dir_ + "/turndb"};
        // Extra options come last, after the fixed ones.
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (std::string &a : args) {
            // argv points into the strings of args, so args must stay unchanged and alive until
            // the spawn has returned.
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string out = dir_ + "/turn.out";
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // File actions run in the order they were added: stdout is opened on turn.out first, then
        // stderr is made a copy of it.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        // Looks turnserver up on PATH and returns the error number itself instead of setting
        // errno.
        const int rc = posix_spawnp(&pid_, "turnserver", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            // After a failed spawn the pid has no defined value; -1 keeps the destructor from
            // signalling anything.
            pid_ = -1;
            error_ = "turnserver cannot be started (" + std::string(std::strerror(rc)) +
                     "): install coturn (scripts/setup)";
            return;
        }
        // A server that stays silent is left running here; the destructor still stops it, since
        // pid_ is set.
        if (!answers_binding(ip, port_, 10000)) {
            error_ = "turnserver does not answer on " + ip_ + ":" + port + ", see " + out;
        }
    }

    ~TurnServer()
    {
        // The check matters beyond tidiness: kill with -1 would signal every process the user may
        // signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            // waitpid returns 0 while the child still runs, so this allows about 5 seconds (50
            // times 100 ms) for an orderly exit.
            for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            // If the loop has already reaped the child, this returns -1 and not 0, so SIGKILL only
            // goes to a server that is still running.
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        // After an error the folder stays, because the message points the reader to turn.out in
        // it.
        if (!dir_.empty() && error_.empty()) {
            const std::string cmd[] = {dir_ + "/turn.log", dir_ + "/turn.pid", dir_ + "/turn.out", dir_ + "/turndb"};
            for (const std::string &f : cmd) {
                unlink(f.c_str());
            }
            rmdir(dir_.c_str());
        }
    }

    TurnServer(const TurnServer &) = delete;
    TurnServer &operator=(const TurnServer &) = delete;

    const std::string &error() const { return error_; }
    uint16_t port() const { return port_; }
    const std::string &ip() const { return ip_; }
    // What the server logged so far.
    std::string log() const
    {
        std::string text;
        // Reads from the start at each call. A log that cannot be opened gives an empty text.
        const int fd = open((dir_ + "/turn.log").c_str(), O_RDONLY);
        char buf[4096];
        for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) {
            text.append(buf, static_cast<size_t>(n));
        }
        if (fd >= 0) {
            close(fd);
        }
        return text;
    }

private:
    std::string ip_;
    std::string dir_;
    std::string error_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

} // namespace stun_test
