// Real peers for the network tests: a test PKI made with the openssl
// command, `openssl s_server`, the scripted Python HTTP peer and plain
// loopback listeners. Every process a test starts is stopped by its owner.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// A child process, stopped (SIGTERM, then SIGKILL) and reaped on Stop().
class Process {
 public:
    Process() = default;
    ~Process() { Stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    bool Start(const std::vector<std::string>& argv, const std::string& out_path = "/dev/null");
    void Stop();
    // False once the child has exited (it is reaped then).
    bool Running();
    pid_t pid() const { return pid_; }

 private:
    pid_t pid_ = -1;
};

// Certificates of the tests, made once per test binary under a temp dir.
struct Pki {
    std::string dir;
    std::string ca_pem;        // trusted root
    std::string server_cert;   // localhost / 127.0.0.1, signed by the root
    std::string server_key;
    std::string wrong_cert;    // other.example, signed by the root
    std::string expired_cert;  // localhost, signed by the root, expired
    std::string unknown_cert;  // localhost, signed by an unknown root
    std::vector<unsigned char> ca_der;
};
// Makes the PKI on first use; fails the test (empty dir) when openssl fails.
const Pki& TestPki();

// A port on 127.0.0.1 that was free a moment ago.
int FreePort();
// Polls until 127.0.0.1:port (or host:port, an IPv4 address) accepts
// (bounded).
bool WaitPort(int port, int timeout_ms);
bool WaitPort(const std::string& host, int port, int timeout_ms);

// openssl s_server -tls1_2 on 127.0.0.1 with the given certificate.
class SServer {
 public:
    bool Start(const std::string& cert, const std::string& key,
               const std::vector<std::string>& extra = {});
    int port() const { return port_; }

 private:
    Process proc_;
    int port_ = 0;
};

// The scripted Python HTTP peer (http_peer.py).
class HttpPeer {
 public:
    ~HttpPeer();
    // script: the JSON text of the peer's script; tls: serve TLS with the
    // localhost certificate of the test PKI.
    bool Start(const std::string& script, bool tls = false);
    int port() const { return port_; }
    // Request heads seen so far, one per request.
    std::vector<std::string> Requests() const;

 private:
    Process proc_;
    std::string dir_;
    int port_ = 0;
};

// A loopback listener that accepts and then says nothing.
class SilentListener {
 public:
    SilentListener();
    ~SilentListener();
    int port() const { return port_; }
    // Accepts one connection (bounded wait); its fd or -1.
    int Accept(int timeout_ms);

 private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> accepted_;
};
