// Driver of our ICE agent for the namespace tests: one agent on a libuv
// loop, its credentials and candidate lines written to a file and the
// peer's read from the peer's file (the test pipe), a greeting sent both
// ways once connected, and one JSON line with what happened:
//   {"name":..,"state":"connected|failed|timeout","connect_ms":..,
//    "path_kind":..,"local":..,"remote":..,"gathered":"host/srflx/end",
//    "rx":"<greeting received>","failed_ms":..,"nat":"<family>:<type>/.."}
// Usage: ice_peer --name N --role 1|2 --servers JSON --out FILE --in FILE
//        [--limit-ms MS] [--hold-ms MS] [--wait-failed]
#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kavo_p2p_ice.h"
#include "kavo_p2p_log.h"
#include "kavo_p2p_misc.h"

namespace {

// Runs one ICE agent on a libuv loop, with the global g as the state shared by the agent
// callbacks, the timer and main. The callbacks only record what happened or append candidate lines
// to the output file. The timer callback drives the rest: it feeds newly written lines of the
// peer's file to the agent, sends the greeting and decides when to stop the loop. main writes the
// credentials before it creates the agent, and prints the result after the loop has stopped but
// before the agent is destroyed.
struct Peer {
    std::string name, out_path, in_path;
    uint64_t start = 0, limit_ms = 20000, hold_ms = 1500;
    bool wait_failed = false;
    kavo_p2p_ice *agent = nullptr;
    uv_loop_t *loop = nullptr;
    size_t in_read = 0; // bytes of the peer's file taken so far
    bool cred_set = false;
    std::string ufrag, pwd;
    std::vector<std::string> gathered;
    std::string rx;
    std::string nat; // "family:type" of each NAT type report
    // Milliseconds since start. Zero means the event has not happened, and the callbacks and
    // on_tick test for it.
    uint64_t connected_at = 0, failed_at = 0, rx_at = 0;
    bool done = false;
};

Peer g;

uint64_t elapsed() { return kavo_p2p_misc_now_ms() - g.start; }

void append(const std::string &line)
{
    // The stream is opened and closed for each line, so the line is in the file when the call
    // returns and the polling peer can see it. The newline goes last because read_peer takes a
    // line without one as unfinished.
    std::ofstream f(g.out_path, std::ios::app);
    f << line << "\n";
}

void on_candidate(kavo_p2p_ice *, int, const char *text)
{
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    // Empty text marks the end of the candidates. It is written as the word "end", which read_peer
    // turns back into an empty string for the other agent.
    if (line.empty()) {
        g.gathered.push_back("end");
        append("end");
        return;
    }
    // Takes the word after " typ ", which is five characters long: "... typ host" gives "host". A
    // line without that mark is recorded as "?".
    const char *typ = std::strstr(text, " typ ");
    g.gathered.push_back(typ ? std::string(typ + 5, std::strcspn(typ + 5, " \r\n")) : "?");
    append(line);
}

void on_state(kavo_p2p_ice *, int event)
{
    // Only the first event of each kind is timed. A connection that fails later keeps both times,
    // and main then reports it as failed.
    if (event == 1 && !g.connected_at) {
        g.connected_at = elapsed();
    } else if (event == -1 && !g.failed_at) {
        g.failed_at = elapsed();
    }
}

void on_rx(kavo_p2p_ice *, kavo_p2p_ice_buf buf, const kavo_p2p_sockaddr *)
{
    // The greeting is repeated on each tick, so only the first datagram is kept and later ones do
    // not move rx_at.
    if (g.rx.empty()) {
        g.rx.assign(reinterpret_cast<const char *>(buf.data), buf.length);
        g.rx_at = elapsed();
    }
}

void on_nat_type(kavo_p2p_ice *, int family, int nat_type)
{
    g.nat += (g.nat.empty() ? "" : "/") + std::to_string(family) + ":" + std::to_string(nat_type);
}

// New complete lines of the peer's file.
void read_peer()
{
    std::ifstream f(g.in_path);
    // The peer may not have created its file yet; the next tick tries again.
    if (!f) {
        return;
    }
    f.seekg(static_cast<std::streamoff>(g.in_read));
    std::string line;
    while (std::getline(f, line)) {
        // getline reaches end of file here only when the last line has no newline. Leaving in_read
        // unchanged makes the next tick read that line again from its start.
        if (f.eof()) {
            break; // not yet complete
        }
        // The extra one counts the newline that getline removed: "pwd abc" moves the position by 8
        // bytes.
        g.in_read += line.size() + 1;
        if (line.rfind("ufrag ", 0) == 0) {
            g.ufrag = line.substr(6);
        } else if (line.rfind("pwd ", 0) == 0) {
            g.pwd = line.substr(4);
        } else if (line == "end") {
            kavo_p2p_ice_add_remote_cand(g.agent, "");
        } else {
            kavo_p2p_ice_add_remote_cand(g.agent, line.c_str());
        }
        // Credentials are handed over once, as soon as both halves are known. As main writes them
        // first, this happens before the first candidate line of such a file is added.
        if (!g.cred_set && !g.ufrag.empty() && !g.pwd.empty()) {
            kavo_p2p_ice_set_remote_cred(g.agent, g.ufrag.c_str(), g.pwd.c_str());
            g.cred_set = true;
        }
    }
}

void on_tick(uv_timer_t *t)
{
    read_peer();
    const uint64_t now = elapsed();
    // Sent on each tick while connected, so a lost greeting is made up for by the next one.
    if (g.connected_at && !g.failed_at) {
        const std::string hello = "hello from " + g.name;
        kavo_p2p_ice_send(g.agent, reinterpret_cast<const uint8_t *>(hello.data()), hello.size());
    }
    // Normally a failure ends the run at once, while a connection is held for hold_ms so the peer
    // can receive the greeting too: connected at 400 with a hold of 1500, it ends on the first
    // tick at or after 1900. With wait_failed only a failure counts. limit_ms bounds both cases.
    const bool finished = g.wait_failed ? g.failed_at != 0
                                        : (g.failed_at || (g.connected_at && now >= g.connected_at + g.hold_ms));
    if (finished || now >= g.limit_ms) {
        uv_timer_stop(t);
        uv_stop(g.loop);
    }
}

std::string json_text(const std::string &s)
{
    std::string out;
    // Quotes and backslashes are escaped and control bytes dropped, so received bytes cannot end
    // the JSON string early.
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        if (static_cast<unsigned char>(c) >= 0x20) {
            out += c;
        }
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    int role = KAVO_P2P_ICE_ROLE_CONTROLLED;
    std::string servers = "[]";
    // Options are read as name and value pairs, --wait-failed included, which is on only for the
    // value 1.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--name") {
            g.name = v;
        } else if (k == "--role") {
            role = std::atoi(v.c_str());
        } else if (k == "--servers") {
            servers = v;
        } else if (k == "--out") {
            g.out_path = v;
        } else if (k == "--in") {
            g.in_path = v;
        } else if (k == "--limit-ms") {
            g.limit_ms = std::strtoull(v.c_str(), nullptr, 10);
        } else if (k == "--hold-ms") {
            g.hold_ms = std::strtoull(v.c_str(), nullptr, 10);
        } else if (k == "--wait-failed") {
            g.wait_failed = v == "1";
        } else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (g.out_path.empty() || g.in_path.empty()) {
        std::fprintf(stderr, "usage: ice_peer --name N --role 1|2 --servers JSON --out FILE --in FILE\n");
        return 2;
    }
    kavo_p2p_log_set_level(getenv("ICE_LOG") ? KAVO_P2P_LOG_DEBUG : KAVO_P2P_LOG_INFO);
    uv_loop_t loop;
    uv_loop_init(&loop);
    g.loop = &loop;
    g.start = kavo_p2p_misc_now_ms();
    kavo_p2p_ice_opts opts{};
    opts.on_candidate = on_candidate;
    opts.on_state = on_state;
    opts.on_rx_data = on_rx;
    opts.on_nat_type = on_nat_type;
    opts.role = role;
    opts.loop = &loop;
    kavo_p2p_misc_random_string(opts.local_ufrag, 5);
    kavo_p2p_misc_random_string(opts.local_password, 25);
    opts.nomination_wait = 200;
    std::snprintf(opts.ice_servers, sizeof opts.ice_servers, "%s", servers.c_str());
    // Written before the agent exists, so the credentials precede any candidate line that
    // on_candidate appends.
    append(std::string("ufrag ") + opts.local_ufrag);
    append(std::string("pwd ") + opts.local_password);
    if (kavo_p2p_ice_create(&opts, &g.agent) != 0) {
        std::printf("{\"name\":\"%s\",\"state\":\"create failed\"}\n", g.name.c_str());
        return 1;
    }
    uv_timer_t tick;
    uv_timer_init(&loop, &tick);
    uv_timer_start(&tick, on_tick, 20, 20);
    // Returns once on_tick has called uv_stop.
    uv_run(&loop, UV_RUN_DEFAULT);
    kavo_p2p_ice_stats st{};
    kavo_p2p_ice_get_stats(g.agent, &st);
    std::string gathered;
    for (auto &t : g.gathered) {
        gathered += (gathered.empty() ? "" : "/") + t;
    }
    // Failure is tested first, so a connection that was made and then lost counts as failed.
    const char *state = g.failed_at ? "failed" : g.connected_at ? "connected" : "timeout";
    // The two first-path times are made relative to the start only when set; subtracting from zero
    // would wrap to a huge unsigned number.
    std::printf("{\"name\":\"%s\",\"state\":\"%s\",\"connect_ms\":%llu,\"failed_ms\":%llu,\"path_kind\":%u,"
                "\"local\":\"%s\",\"remote\":\"%s\",\"gathered\":\"%s\",\"rx\":\"%s\",\"rx_ms\":%llu,"
                "\"first_direct_ms\":%llu,\"first_relayed_ms\":%llu,\"nat\":\"%s\"}\n",
                g.name.c_str(), state, static_cast<unsigned long long>(g.connected_at),
                static_cast<unsigned long long>(g.failed_at), st.path_kind, st.local_address, st.remote_address,
                gathered.c_str(), json_text(g.rx).c_str(), static_cast<unsigned long long>(g.rx_at),
                static_cast<unsigned long long>(st.first_direct_time ? st.first_direct_time - g.start : 0),
                static_cast<unsigned long long>(st.first_relayed_time ? st.first_relayed_time - g.start : 0),
                g.nat.c_str());
    std::fflush(stdout);
    kavo_p2p_ice_destroy(g.agent);
    // The timer lives on this stack frame and must be closed before the loop. The second uv_run
    // lets libuv finish the close, without which uv_loop_close would report the loop as busy.
    uv_close(reinterpret_cast<uv_handle_t *>(&tick), nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_loop_close(&loop);
    return 0;
}
