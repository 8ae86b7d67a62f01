/*
 * Gives network tests their other side: child processes, throwaway certificates, ports and
 * listeners on the loopback address. The servers run as child processes that write to files in
 * temporary directories, and a start counts as successful only once the port answers or the port
 * file has content. The certificates are made once per test process, on first use, and shared by
 * the tests that ask for them. Owners stop their process before they delete its directory.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace {

std::string MakeTempDir(const char* tag)
{
    std::string tmpl = std::string("/tmp/bellcam-") + tag + "-XXXXXX";
    // mkdtemp writes the final name into the string's own buffer; a failure is reported as an
    // empty string.
    char* d = mkdtemp(&tmpl[0]);
    return d != nullptr ? std::string(d) : std::string();
}

// Runs a command to its end with its output discarded. True means a normal exit with status 0; a
// signal, a failed fork or a program that cannot be executed (127) all give false.
bool Run(const std::vector<std::string>& argv)
{
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit skips the exit handlers and stdio buffers that the child inherited from the test
        // process.
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Splits at white space with no shell and no quoting, so no argument may contain a space. MakeRoot
// calls Run directly because its subject has spaces.
bool Openssl(const std::string& cmd)
{
    std::vector<std::string> argv{"openssl"};
    std::istringstream in(cmd);
    std::string w;
    while (in >> w) argv.push_back(w);
    return Run(argv);
}

bool MakeLeaf(const std::string& dir, const std::string& ca, const std::string& name,
              const std::string& san, const std::string& days, std::string* cert,
              std::string* key)
{
    *key = dir + "/" + name + ".key";
    *cert = dir + "/" + name + ".pem";
    std::string ext = dir + "/" + name + ".ext";
    // The names go in through an extension file at signing time, as openssl x509 does not by
    // default take extensions over from the request.
    WriteFile(ext, "subjectAltName=" + san + "\n");
    // Makes the key and the request first, then has the named root sign it. A days value of "-1"
    // puts the end of validity in the past, which is how the expired certificate is made.
    return Openssl("req -newkey rsa:2048 -nodes -keyout " + *key + " -out " + dir + "/" + name +
                   ".csr -subj /CN=" + name) &&
           Openssl("x509 -req -in " + dir + "/" + name + ".csr -CA " + dir + "/" + ca +
                   ".pem -CAkey " + dir + "/" + ca + ".key -CAcreateserial -out " + *cert +
                   " -days " + days + " -extfile " + ext);
}

bool MakeRoot(const std::string& dir, const std::string& name)
{
    return Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem", "-days", "30",
                "-subj", "/CN=Bellcam Test " + name, "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign,cRLSign"});
}

// Handed to gtest, which owns it and calls TearDown after the tests, so the certificates last as
// long as any test may use them.
class PkiCleanup : public ::testing::Environment {
 public:
    explicit PkiCleanup(std::string dir) : dir_(std::move(dir)) {}
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

 private:
    std::string dir_;
};

}  // namespace

// A file that cannot be opened reads as empty, which is what lets callers poll for a file that a
// child has yet to write.
std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& data)
{
    // The stream closes on return, so a process started afterwards finds the whole content.
    std::ofstream f(path, std::ios::binary);
    f << data;
}

// True says only that the fork worked. A program that cannot be executed shows up as a child that
// exits with 127, so callers wait for a port or a file as well.
bool Process::Start(const std::vector<std::string>& argv, const std::string& out_path)
{
    pid_ = fork();
    if (pid_ == 0) {
        // In its own process group the child does not get a Ctrl-C typed at the terminal of the
        // test run.
        setpgid(0, 0);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        // Both streams share one open file and its offset, so neither overwrites the other's
        // output.
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid_ > 0;
}

bool Process::Running()
{
    if (pid_ <= 0) return false;
    // waitpid gives 0 while the child lives. Once it has ended, this call reaps it, and pid_ is
    // cleared so that Stop cannot signal a process that later gets the same number.
    if (waitpid(pid_, nullptr, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
}

void Process::Stop()
{
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Allows 200 waits of 10 ms, about 2 s, for a clean end before SIGKILL. Every path reaps the
    // child, and a second Stop does nothing.
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

const Pki& TestPki()
{
    static Pki pki;
    static bool made = false;
    if (made) return pki;
    // Set before the work, so a failed attempt is not repeated by each later caller.
    made = true;
    std::string dir = MakeTempDir("pki");
    ::testing::AddGlobalTestEnvironment(new PkiCleanup(dir));
    std::string k;  // keys of the other leaves: <dir>/<name>.key
    // The chain stops at the first failure. Besides the good server certificate it makes three bad
    // ones, each with a single defect: another host name, an expired validity, and a root other
    // than the one tests are given.
    bool ok = MakeRoot(dir, "root") && MakeRoot(dir, "stranger") &&
              MakeLeaf(dir, "root", "localhost", "DNS:localhost,IP:127.0.0.1", "30",
                       &pki.server_cert, &pki.server_key) &&
              MakeLeaf(dir, "root", "other.example", "DNS:other.example", "30",
                       &pki.wrong_cert, &k) &&
              MakeLeaf(dir, "root", "expired", "DNS:localhost,IP:127.0.0.1", "-1",
                       &pki.expired_cert, &k) &&
              MakeLeaf(dir, "stranger", "unknown", "DNS:localhost,IP:127.0.0.1", "30",
                       &pki.unknown_cert, &k) &&
              Openssl("x509 -in " + dir + "/root.pem -outform DER -out " + dir + "/root.der");
    if (!ok) {
        ADD_FAILURE() << "openssl could not make the test certificates (is openssl installed?)";
        return pki;
    }
    pki.dir = dir;
    pki.ca_pem = dir + "/root.pem";
    std::string der = ReadFile(dir + "/root.der");
    pki.ca_der.assign(der.begin(), der.end());
    return pki;
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it was. The socket is
// closed again, so the number is not reserved: use it at once.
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

bool WaitPort(int port, int timeout_ms)
{
    return WaitPort("127.0.0.1", port, timeout_ms);
}

bool WaitPort(const std::string& host, int port, int timeout_ms)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // Only a numeric IPv4 address is accepted; a host name returns false without waiting.
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        // Every try needs a new socket. The one that succeeds is closed at once, so the server
        // sees a connection that carries no data.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        close(fd);
        if (rc == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool SServer::Start(const std::string& cert, const std::string& key,
                    const std::vector<std::string>& extra)
{
    port_ = FreePort();
    std::vector<std::string> argv{"openssl", "s_server", "-tls1_2", "-quiet", "-accept",
                                  "127.0.0.1:" + std::to_string(port_), "-cert", cert, "-key", key};
    // Extra options go last, after the port and certificate chosen here.
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!proc_.Start(argv)) return false;
    return WaitPort(port_, 5000);
}

HttpPeer::~HttpPeer()
{
    proc_.Stop();
    // Empty when Start was never called, and then there is nothing to remove.
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

bool HttpPeer::Start(const std::string& script, bool tls)
{
    dir_ = MakeTempDir("peer");
    WriteFile(dir_ + "/script.json", script);
    const char* src = getenv("BELLCAM_SOURCE_DIR");
    std::string py = std::string(src ? src : ".") + "/tests/kavo_middleware/http_peer.py";
    // Debian's interpreter starts fast; a shim in PATH may take seconds.
    std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> argv{python, py, "--port-file", dir_ + "/port", "--script",
                                  dir_ + "/script.json", "--log", dir_ + "/requests.log"};
    if (tls) {
        const Pki& pki = TestPki();
        argv.insert(argv.end(), {"--cert", pki.server_cert, "--key", pki.server_key});
    }
    if (!proc_.Start(argv, dir_ + "/peer.out")) return false;
    // The peer picks its own port and writes it to a file; 500 tries of 10 ms give it about 5 s.
    for (int i = 0; i < 500; ++i) {
        std::string p = ReadFile(dir_ + "/port");
        if (!p.empty()) {
            port_ = std::stoi(p);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<std::string> HttpPeer::Requests() const
{
    std::vector<std::string> out;
    std::istringstream in(ReadFile(dir_ + "/requests.log"));
    std::string line;
    while (std::getline(in, line)) {
        // {"head": "...", "body": n}: the head text, JSON-escaped CR/LF kept.
        size_t a = line.find("\"head\": \"");
        size_t b = line.rfind("\", \"body\"");
        // The marker before the head text is 9 characters long. In {"head": "GET /", "body": 0} a
        // is 1 and b is 15, so 5 characters from position 10 are kept. Lines without both markers
        // are skipped.
        if (a != std::string::npos && b != std::string::npos) out.push_back(line.substr(a + 9, b - a - 9));
    }
    return out;
}

SilentListener::SilentListener()
{
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    // From here on the kernel completes connections by itself, so a client can connect and then
    // wait for bytes that this class never sends.
    listen(fd_, 4);
    socklen_t len = sizeof(sa);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
}

SilentListener::~SilentListener()
{
    for (int fd : accepted_) close(fd);
    close(fd_);
}

// Returns -1 when nobody connects in time. The descriptor stays owned by the listener, whose
// destructor closes it, so callers must not.
int SilentListener::Accept(int timeout_ms)
{
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return -1;
    int fd = accept(fd_, nullptr, nullptr);
    if (fd >= 0) accepted_.push_back(fd);
    return fd;
}
