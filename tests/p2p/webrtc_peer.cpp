// Device side of the WebRTC acceptance test: one library instance that
// listens for a viewer's WebRTC offer. Its outgoing signalling goes one
// message a line to --out; the viewer's lines are read from --in (the test's
// relay). Once the session streams it pushes three P frames (which must be
// refused), then the H.264 clip --h264 access unit by access unit at 25 fps
// and a 160-byte PCMU pattern every 20 ms, and takes the viewer's audio
// through kavo_p2p_rtc_recv_frame until the session closes. The connection
// log and the other cb.log records go one a line to --log. --dtls-jump
// moves the DTLS clock 16 s on once a session waits in the DTLS handshake.
// One JSON line reports what happened.
// Usage: webrtc_peer --out F --in F --log F [--h264 F [--repeat N]]
//        [--auth TEXT] [--secs N] [--dtls-jump]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kavo_p2p_log.h"
#include "kavo_p2p_rtc.h"
#include "kavo_rtc_core.h"

namespace {

struct Args {
    std::string out, in, log, h264, auth;
    int secs = 20;
    bool dtls_jump = false;
    int repeat = 1;
};
Args g;
std::mutex g_mu;
std::atomic<bool> g_stop{false};
std::atomic<int> g_conn_logs{0};
std::atomic<bool> g_disconnect_sent{false};

void append(const std::string &path, const char *msg, int len)
{
    std::lock_guard<std::mutex> lk(g_mu);
    std::ofstream f(path, std::ios::app | std::ios::binary);
    f.write(msg, len);
    f << "\n";
}

void on_signaling(const char *, const char *msg, int len)
{
    append(g.out, msg, len);
    if (std::string(msg, static_cast<size_t>(len)).find("\"type\":\"disconnect\"") != std::string::npos) {
        g_disconnect_sent = true;
    }
}
void on_log(const char *msg, int len)
{
    append(g.log, msg, len);
    if (std::string(msg, static_cast<size_t>(len)).find("\"type\":\"connection\"") != std::string::npos) ++g_conn_logs;
}
int on_auth(const char *, int, const char *auth, int auth_len)
{
    return std::string(auth, static_cast<size_t>(auth_len)) == g.auth ? 0 : -1;
}

void read_pipe()
{
    std::streamoff off = 0;
    while (!g_stop) {
        std::ifstream f(g.in, std::ios::binary);
        if (f) {
            f.seekg(off);
            std::string line;
            while (std::getline(f, line)) {
                if (f.eof()) break; // no newline yet: wait for the rest
                off += static_cast<std::streamoff>(line.size() + 1);
                kavo_p2p_rtc_set_signaling("mqtt", line.c_str(), static_cast<int>(line.size()));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Access units of an Annex-B stream, each with its key-frame flag.
struct Unit {
    std::vector<uint8_t> bytes;
    bool idr = false;
};

std::vector<Unit> split_units(const std::vector<uint8_t> &s)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    std::vector<Unit> units;
    bool has_vcl = false;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t b = starts[k], e = k + 1 < starts.size() ? starts[k + 1] : s.size();
        const size_t h = s[b + 2] == 1 ? b + 3 : b + 4;
        if (h >= e) continue;
        const int type = s[h] & 0x1F;
        const bool vcl = type == 1 || type == 5;
        const bool opens = type == 6 || type == 7 || type == 8 || type == 9 || (vcl && h + 1 < e && (s[h + 1] & 0x80));
        if (units.empty() || (opens && has_vcl)) {
            units.emplace_back();
            has_vcl = false;
        }
        units.back().bytes.insert(units.back().bytes.end(), s.begin() + static_cast<long>(b), s.begin() + static_cast<long>(e));
        units.back().idr = units.back().idr || type == 5;
        has_vcl = has_vcl || vcl;
    }
    return units;
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto val = [&]() { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--out") g.out = val();
        else if (a == "--in") g.in = val();
        else if (a == "--log") g.log = val();
        else if (a == "--h264") g.h264 = val();
        else if (a == "--auth") g.auth = val();
        else if (a == "--secs") g.secs = std::stoi(val());
        else if (a == "--dtls-jump") g.dtls_jump = true;
        else if (a == "--repeat") g.repeat = std::stoi(val());
    }
    std::vector<Unit> units;
    if (!g.h264.empty()) {
        std::ifstream f(g.h264, std::ios::binary);
        const std::vector<Unit> once = split_units(std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {}));
        for (int r = 0; r < g.repeat; ++r) units.insert(units.end(), once.begin(), once.end());
    }
    kavo_p2p_rtc_options_t opt{};
    std::snprintf(opt.local_id, sizeof opt.local_id, "dev1");
    opt.cb.signaling = on_signaling;
    opt.cb.log = on_log;
    opt.cb.auth = on_auth;
    opt.max_channel_number = 1;
    opt.max_session_number = 4;
    opt.video_bitrate_kbps = 2000;
    if (kavo_p2p_rtc_init(&opt) != 0) {
        std::printf("{\"error\":\"init\"}\n");
        return 1;
    }
    if (std::getenv("WEBRTC_PEER_DEBUG")) kavo_p2p_log_set_level(KAVO_P2P_LOG_DEBUG);
    std::thread reader(read_pipe);
    std::thread jumper;
    if (g.dtls_jump) {
        jumper = std::thread([] {
            kavo_rtc::Context *ctx = kavo_rtc::current_context();
            while (!g_stop && kavo_rtc::count_sessions_in_state(ctx, kavo_rtc::DTLS_SRTP_KEY_NEGO) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // Past the state's first entry: the handshake's start is taken.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            ctx->dtls_clock_skew_ms = 16000;
        });
    }
    std::atomic<int> handle{-1};
    std::thread listener([&] { handle = kavo_p2p_rtc_listen(); });

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(g.secs);
    while (handle < 0 && g_conn_logs == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int p_refused = 0, frames = 0, audio_pushed = 0, audio_recv = 0, audio_bad = 0, trunc = -1, push_closed = 0;
    if (handle > 0) {
        // P frames before the first key frame are refused with their length.
        uint8_t p_frame[] = {0, 0, 0, 1, 0x41, 0x9a, 0x20, 0x11, 0x22, 0x33};
        for (int k = 0; k < 3; ++k) {
            kavo_p2p_rtc_frame_t f{p_frame, 0, sizeof p_frame, 0, 0, KAVO_P2P_RTC_FRAME_VIDEO};
            p_refused += kavo_p2p_rtc_push_frame(handle, &f) == static_cast<int>(sizeof p_frame);
        }
        auto next_video = std::chrono::steady_clock::now();
        auto next_audio = next_video;
        size_t u = 0;
        uint8_t rx[2048];
        while (std::chrono::steady_clock::now() < until && !push_closed) {
            const auto now = std::chrono::steady_clock::now();
            if (u < units.size() && now >= next_video) {
                kavo_p2p_rtc_frame_t f{units[u].bytes.data(), 0, static_cast<uint32_t>(units[u].bytes.size()),
                                       static_cast<uint64_t>(u) * 40000, 0,
                                       units[u].idr ? KAVO_P2P_RTC_FRAME_VIDEO_KEY : KAVO_P2P_RTC_FRAME_VIDEO};
                const int rc = kavo_p2p_rtc_push_frame(handle, &f);
                if (rc == KAVO_P2P_RTC_ECLOSED) push_closed = 1;
                else if (rc == 0) ++frames;
                ++u;
                next_video += std::chrono::milliseconds(40);
            }
            if (now >= next_audio) {
                uint8_t pcm[160];
                for (int i = 0; i < 160; ++i) pcm[i] = static_cast<uint8_t>(audio_pushed * 3 + i);
                kavo_p2p_rtc_frame_t f{pcm, 0, sizeof pcm, 0, 0, KAVO_P2P_RTC_FRAME_AUDIO};
                const int rc = kavo_p2p_rtc_push_frame(handle, &f);
                if (rc == KAVO_P2P_RTC_ECLOSED) push_closed = 1;
                else ++audio_pushed;
                next_audio += std::chrono::milliseconds(20);
            }
            for (;;) {
                // The first packet goes into a 100-byte buffer: the rest of it is discarded.
                kavo_p2p_rtc_frame_t f{rx, trunc < 0 ? 100u : static_cast<uint32_t>(sizeof rx), 0, 0, 0, -1};
                const int n = kavo_p2p_rtc_recv_frame(handle, &f);
                if (n <= 0) {
                    if (n == KAVO_P2P_RTC_ECLOSED) push_closed = 1;
                    break;
                }
                if (trunc < 0) {
                    trunc = n;
                    continue;
                }
                ++audio_recv;
                bool ok = n == 160 && f.type == KAVO_P2P_RTC_FRAME_AUDIO;
                for (int i = 1; ok && i < n; ++i) ok = rx[i] == static_cast<uint8_t>(rx[0] + i);
                audio_bad += !ok;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        kavo_p2p_rtc_close(handle, 0);
    }
    // The connection log comes through the async task, the session's
    // disconnect through the signalling outbox, each on a thread of its
    // own. Deinit closes the outbox with what it still holds, so the
    // viewer learns why it was closed only once that message has left.
    const auto log_until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((g_conn_logs == 0 || !g_disconnect_sent) && std::chrono::steady_clock::now() < log_until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    g_stop = true;
    kavo_p2p_rtc_listen_break();
    listener.join();
    if (jumper.joinable()) jumper.join();
    reader.join();
    kavo_p2p_rtc_deinit();
    std::printf("{\"handle\":%d,\"p_refused\":%d,\"units\":%zu,\"frames\":%d,\"audio_pushed\":%d,\"audio_recv\":%d,"
                "\"audio_bad\":%d,\"trunc\":%d,\"closed\":%d,\"conn_logs\":%d}\n",
                handle.load(), p_refused, units.size(), frames, audio_pushed, audio_recv, audio_bad, trunc, push_closed,
                g_conn_logs.load());
    return 0;
}
