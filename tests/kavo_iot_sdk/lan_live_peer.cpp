// The Python LAN client as a test peer (lan_live_peer.h).
#include "lan_live_peer.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

// Two lowercase digits per byte, high half first: 0xAB becomes "ab". The loop variable is unsigned
// because a negative char would index before the start of d.
std::string Hex(const std::string& s)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

}  // namespace

// Runs the client as a child process with its standard input and output on two pipes, then blocks
// until its first line, which must contain "ready". The seeds are passed as hex, since an argument
// cannot carry a zero byte.
std::string LanPeer::Start(const std::string& dev_ip, const std::string& lckey,
                           const std::string& pre, const std::string& disc, const std::string& ap)
{
    const char* ns = getenv("LAN_PEER_NETNS");
    if (ns == nullptr || *ns == '\0') {
        return "LAN_PEER_NETNS is not set: run these cases through lan_netns_test.sh";
    }
    const char* src = getenv("BELLCAM_SOURCE_DIR");
    const std::string script =
        std::string(src != nullptr ? src : BELLCAM_SOURCE_DIR_DEFAULT) + "/tests/kavo_iot_sdk/lan_peer.py";
    std::vector<std::string> argv = {"ip", "netns", "exec", ns, "python3", script, "--dev", dev_ip,
                                     "--lckey", lckey, "--pre", Hex(pre), "--disc", Hex(disc),
                                     "--ap", Hex(ap)};
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return "pipe failed";
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // The child drops the parent's ends. If it kept in[1], it would hold its own input open
        // and never see the end of input that Stop causes.
        close(in[1]);
        close(out[0]);
        std::vector<char*> a;
        // execvp wants a null-terminated array of writable pointers; these point into the strings
        // of argv, which stay alive until the exec.
        for (std::string& s : argv) a.push_back(&s[0]);
        a.push_back(nullptr);
        execvp(a[0], a.data());
        // Reached only if the exec failed. _exit skips the exit handlers and buffered output
        // copied from the test process.
        _exit(127);
    }
    // With the child's ends closed here, a read reports end of stream once the client has exited,
    // instead of blocking.
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    std::string line;
    if (!ReadLine(&line) || line.find("ready") == std::string::npos) {
        Stop();
        return "the LAN client did not start (python3 and python3-cryptography are needed; "
               "scripts/setup installs them)";
    }
    return std::string();
}

// Closing the client's input asks it to end. It gets about 3 s (300 polls of 10 ms), then SIGKILL,
// and waitpid reaps it either way. The members go back to -1, so a second call, such as the
// destructor's, does nothing.
void LanPeer::Stop()
{
    if (to_ >= 0) close(to_);
    to_ = -1;
    if (pid_ > 0) {
        bool gone = false;
        for (int i = 0; i < 300 && !gone; i++) {
            gone = waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!gone) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_ = -1;
    if (from_ >= 0) close(from_);
    from_ = -1;
}

// A read may bring part of a line or several lines. What follows the newline stays in buf_ for the
// next call. Returns false on end of stream or error, and has no time-out of its own.
bool LanPeer::ReadLine(std::string* line)
{
    for (;;) {
        const size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
            *line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return true;
        }
        char b[4096];
        const ssize_t n = read(from_, b, sizeof b);
        if (n <= 0) return false;
        buf_.append(b, static_cast<size_t>(n));
    }
}

// The newline ends the request, so the request text must not contain one. An answer that is not
// JSON also gives null, as cJSON_Parse returns null for it.
IotJson LanPeer::Call(const std::string& request)
{
    if (to_ < 0) return nullptr;
    const std::string l = request + "\n";
    if (write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return nullptr;
    std::string line;
    if (!ReadLine(&line)) return nullptr;
    return IotJson(cJSON_Parse(line.c_str()));
}
