// Driver of the RTC library for the two-instance namespace test: one
// library instance as the device (listen) or the viewer (connect). Its
// outgoing signalling goes one message a line to --out; the peer's lines are
// read from --in and fed to kavo_p2p_rtc_set_signaling (the test pipe).
// Once the session is up it checks the channel-number refusals, moves
// --bytes on channel 1 each way and, as the viewer, closes with
// --close-reason; the device waits for the close. One JSON line reports it:
//   {"role":..,"handle":..,"connect_ms":..,"rx_bytes":..,"rx_ok":..,
//    "tx":..,"inv":"send/recv/check","closed_gone":..,"after_close":..,
//    "remote_closed":..,"disc_reason":..,"disc_local":..}
// The device breaks its listen when no session has come after 60 s.
// Usage: rtc_peer --role device|viewer --id ID [--remote ID --token JSON]
//        --out FILE --in FILE [--bytes N] [--close-reason R] [--cut-pipe]
#include <cjson/cJSON.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kavo_p2p_misc.h"
#include "kavo_p2p_rtc.h"

namespace {

struct Args {
    std::string role, id, remote, token, out, in;
    long long bytes = 0;
    int close_reason = -1;
    bool cut_pipe = false;
};
Args g;
std::mutex g_out_mu;
std::atomic<bool> g_pipe_open{true}, g_stop{false};
std::atomic<int> g_sig_written{0};
std::atomic<int> g_disc_reason{-1}, g_disc_local{-1};

uint8_t pattern(uint64_t i, uint32_t seed)
{
    uint64_t x = (i / 8) * 0x9E3779B97F4A7C15ull + seed;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<uint8_t>(x >> (8 * (i % 8)));
}

void on_signaling(const char *, const char *msg, int len)
{
    if (!g_pipe_open) return;
    std::lock_guard<std::mutex> lk(g_out_mu);
    std::ofstream f(g.out, std::ios::app | std::ios::binary);
    f.write(msg, len);
    f << "\n";
    f.flush();
    ++g_sig_written;
}

void note_disconnect(const std::string &line)
{
    cJSON *root = cJSON_Parse(line.c_str());
    const cJSON *h = cJSON_GetObjectItem(root, "header");
    const cJSON *t = cJSON_GetObjectItem(h, "type");
    if (cJSON_IsString(t) && std::strcmp(t->valuestring, "disconnect") == 0) {
        const cJSON *m = cJSON_GetObjectItem(root, "msg");
        g_disc_reason = cJSON_GetObjectItem(m, "close_reason") ? cJSON_GetObjectItem(m, "close_reason")->valueint : -2;
        g_disc_local =
            cJSON_GetObjectItem(m, "close_reason_local") ? cJSON_GetObjectItem(m, "close_reason_local")->valueint : -2;
    }
    cJSON_Delete(root);
}

void reader()
{
    size_t taken = 0;
    std::string partial;
    while (!g_stop) {
        std::ifstream f(g.in, std::ios::binary);
        f.seekg(static_cast<std::streamoff>(taken));
        std::string chunk((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        taken += chunk.size();
        partial += chunk;
        size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
            const std::string line = partial.substr(0, nl);
            partial.erase(0, nl + 1);
            if (!g_pipe_open || line.empty()) continue;
            note_disconnect(line);
            kavo_p2p_rtc_set_signaling(nullptr, line.c_str(), static_cast<int>(line.size()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

uint64_t now() { return kavo_p2p_misc_now_ms(); }

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc || (i < argc && std::strcmp(argv[i], "--cut-pipe") == 0); ++i) {
        const std::string a = argv[i];
        if (a == "--cut-pipe") {
            g.cut_pipe = true;
            continue;
        }
        const std::string v = argv[++i];
        if (a == "--role") g.role = v;
        else if (a == "--id") g.id = v;
        else if (a == "--remote") g.remote = v;
        else if (a == "--token") g.token = v;
        else if (a == "--out") g.out = v;
        else if (a == "--in") g.in = v;
        else if (a == "--bytes") g.bytes = std::stoll(v);
        else if (a == "--close-reason") g.close_reason = std::stoi(v);
    }
    const bool viewer = g.role == "viewer";
    kavo_p2p_rtc_options_t opt{};
    std::snprintf(opt.local_id, sizeof opt.local_id, "%s", g.id.c_str());
    opt.cb.signaling = on_signaling;
    opt.max_channel_number = 4;
    opt.max_session_number = 8;
    const uint32_t snd[4] = {4096, 132422, 132422, 132422}, rcv[4] = {4096, 1024, 32768, 1024};
    for (int i = 0; i < 4; ++i) {
        opt.max_send_buffer_size[i] = snd[i];
        opt.max_recv_buffer_size[i] = rcv[i];
    }
    opt.video_bitrate_kbps = 1000;
    if (kavo_p2p_rtc_init(&opt) != 0) {
        std::printf("{\"role\":\"%s\",\"error\":\"init\"}\n", g.role.c_str());
        return 1;
    }
    std::thread rd(reader);
    const uint64_t t0 = now();
    // The device gives up on a viewer that never comes (its offer lost), so
    // the case fails with its logs instead of hanging the script.
    std::atomic<bool> listening{!viewer};
    std::thread listen_guard([&] {
        for (int k = 0; k < 600 && listening; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (listening) kavo_p2p_rtc_listen_break();
    });
    const int h = viewer ? kavo_p2p_rtc_connect(g.remote.c_str(), g.token.c_str(), static_cast<int>(g.token.size()),
                                                "trace-ns", 0, 20000)
                         : kavo_p2p_rtc_listen();
    listening = false;
    listen_guard.join();
    const uint64_t connect_ms = now() - t0;
    std::ostringstream rep;
    rep << "{\"role\":\"" << g.role << "\",\"handle\":" << h << ",\"connect_ms\":" << connect_ms;
    if (h > 0) {
        if (g.cut_pipe) {
            // A relay session streams as soon as this side's own relay
            // handshake is done, which can be before the library's outbox
            // thread has handed the offer (or answer) to the pipe: cutting
            // it then would leave the peer without the session for good.
            for (int k = 0; k < 1000 && g_sig_written == 0; ++k) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            g_pipe_open = false;
        }
        char b[8] = {};
        int n = sizeof b;
        rep << ",\"inv\":\"" << kavo_p2p_rtc_send(h, 4, b, 8, 0) << "/" << kavo_p2p_rtc_recv(h, -1, b, &n, 0) << "/"
            << kavo_p2p_rtc_check_buffer(h, 4, nullptr, nullptr) << "\"";
        long long tx = 0, rx = 0;
        bool rx_ok = true;
        std::thread sender([&] {
            std::vector<uint8_t> buf(65536);
            const uint32_t seed = viewer ? 7 : 11;
            while (tx < g.bytes) {
                const int len = static_cast<int>(std::min<long long>(buf.size(), g.bytes - tx));
                for (int k = 0; k < len; ++k) buf[k] = pattern(static_cast<uint64_t>(tx + k), seed);
                const int rc = kavo_p2p_rtc_send(h, 1, buf.data(), len, 5000);
                if (rc <= 0) break;
                tx += rc;
            }
        });
        const uint64_t deadline = now() + 240000;
        std::vector<uint8_t> buf(65536);
        const uint32_t peer_seed = viewer ? 11 : 7;
        while (rx < g.bytes && now() < deadline) {
            int len = static_cast<int>(buf.size());
            const int rc = kavo_p2p_rtc_recv(h, 1, buf.data(), &len, 200);
            if (rc == KAVO_P2P_RTC_ECLOSED) break;
            for (int k = 0; k < len; ++k) {
                if (buf[k] != pattern(static_cast<uint64_t>(rx + k), peer_seed)) rx_ok = false;
            }
            rx += len;
        }
        sender.join();
        rep << ",\"tx\":" << tx << ",\"rx_bytes\":" << rx << ",\"rx_ok\":" << (rx_ok ? "true" : "false")
            << ",\"data_ms\":" << (now() - t0 - connect_ms);
        if (viewer && g.close_reason >= 0) {
            // Give the peer's acknowledgements a moment to leave before the close.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            kavo_p2p_rtc_close(h, g.close_reason);
            bool gone = false;
            for (int k = 0; k < 500 && !gone; ++k) {
                kavo_p2p_rtc_session_info_t info;
                gone = kavo_p2p_rtc_get_session_info(h, &info) == KAVO_P2P_RTC_ENOSESSION;
                if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            int n2 = sizeof b;
            rep << ",\"closed_gone\":" << (gone ? "true" : "false") << ",\"after_close\":\""
                << kavo_p2p_rtc_send(h, 1, b, 8, 0) << "/" << kavo_p2p_rtc_recv(h, 1, b, &n2, 0) << "/"
                << kavo_p2p_rtc_check_session(h) << "\"";
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        } else if (!viewer) {
            bool closed = false;
            for (int k = 0; k < 2000 && !closed; ++k) {
                closed = kavo_p2p_rtc_check_session(h) == KAVO_P2P_RTC_ECLOSED;
                if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            for (int k = 0; k < 300 && g_pipe_open && g_disc_reason < 0; ++k) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            rep << ",\"remote_closed\":" << (closed ? "true" : "false") << ",\"disc_reason\":" << g_disc_reason
                << ",\"disc_local\":" << g_disc_local;
            kavo_p2p_rtc_close(h, 0);
        }
    }
    rep << "}";
    g_stop = true;
    rd.join();
    kavo_p2p_rtc_deinit();
    std::printf("%s\n", rep.str().c_str());
    return 0;
}
