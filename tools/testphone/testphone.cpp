// The test phone: the phone app's P2P side for tests and the demo. It is a
// second instance of our P2P library in the connecting role, with the
// phone's command-channel protocol on top, and runs a script of steps,
// printing one JSON line per reply or event; the exit status is 1 when any
// reply or event was not the one the script expected.
//
//   testphone --cloud URL --dev ID [--route mqtt|moto|lan] [--moto ID]
//             [--lan-client PROGRAM] [--lan-ip ADDRESS] --script FILE
//   testphone --pipe DIR --dev ID --script FILE
//
// --media DIR records the live media channels into DIR (phone_channels.h,
// which also lists the media steps of a script).
//
// The phone asks the cloud stand-in at URL for its P2P login and server
// tokens and signals through it (MQTT protocol 302; the moto route adds a
// moto id, a random one unless --moto names it), or over the device's LAN
// port through the LAN test client (the tree's own unless --lan-client
// names one; the device found by its discovery broadcast unless --lan-ip
// names it). --pipe DIR is the loopback route of the tests
// (phone_signal.h).
//
// Script steps, one a line ('#' starts a comment):
//   connect [TIMEOUT_MS]          open the session
//   login [PASSWORD]              send the login record (the device's
//                                 password unless one is given)
//   login-raw HEX                 send these bytes as the login record
//   send ID CMD SUB [WORD...]     one request
//   pieces N ID CMD SUB [WORD...] the same request in N pieces
//   raw HEX                       bytes on the command channel
//   expect ID [WORD...]           the reply to ID carries these words
//   silent MS                     no reply within MS
//   closed REASON [TIMEOUT_MS]    the device closes with this local reason
//   wait MS                       pause
//   hold PATH [TIMEOUT_MS]        pause until PATH exists (the test's go)
//   close                         close the session (reason 6)
#include <cjson/cJSON.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kavo_p2p_log.h"
#include "kavo_p2p_rtc.h"
#include "phone_channels.h"
#include "phone_proto.h"
#include "phone_signal.h"

namespace {

struct Args {
    phone::RouteArgs route;
    std::string script, media;
};
Args g;
std::unique_ptr<phone::SignalRoute> g_route;
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<phone::Reply> g_replies;
std::atomic<bool> g_stop{false}, g_closed{false};
std::atomic<int> g_disc_local{-1};
int g_handle = -1;
bool g_failed = false;

void on_signaling(const char*, const char* msg, int len)
{
    g_route->send(phone::Outbox::kMqtt, std::string(msg, static_cast<size_t>(len)));
}

void on_lan_signaling(const char*, const char* msg, int len)
{
    g_route->send(phone::Outbox::kLan, std::string(msg, static_cast<size_t>(len)));
}

void note_disconnect(const std::string& line)
{
    cJSON* root = cJSON_Parse(line.c_str());
    const cJSON* t = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "header"), "type");
    if (cJSON_IsString(t) && std::strcmp(t->valuestring, "disconnect") == 0) {
        const cJSON* r = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "msg"), "close_reason_local");
        if (cJSON_IsNumber(r)) g_disc_local = r->valueint;
        g_cv.notify_all();
    }
    cJSON_Delete(root);
}

void on_device_signal(const std::string& line)
{
    note_disconnect(line);
    kavo_p2p_rtc_set_signaling(nullptr, line.c_str(), static_cast<int>(line.size()));
}

void channel_reader()
{
    phone::ReplyReader rr;
    std::vector<uint8_t> buf(4096);
    while (!g_stop) {
        int len = static_cast<int>(buf.size());
        const int rc = kavo_p2p_rtc_recv(g_handle, 0, buf.data(), &len, 100);
        if (rc == KAVO_P2P_RTC_ECLOSED || rc == KAVO_P2P_RTC_ENOSESSION) {
            g_closed = true;
            g_cv.notify_all();
            return;
        }
        if (rc != 0 || len <= 0) continue;
        if (!rr.feed(buf.data(), static_cast<size_t>(len))) {
            std::printf("{\"event\":\"bad_reply_stream\"}\n");
            g_failed = true;
            return;
        }
        std::lock_guard<std::mutex> lk(g_mu);
        while (auto r = rr.next()) g_replies.push_back(*r);
        g_cv.notify_all();
    }
}

std::string words_json(const std::vector<uint32_t>& w)
{
    std::string s = "[";
    for (size_t i = 0; i < w.size(); ++i) s += (i ? "," : "") + std::to_string(w[i]);
    return s + "]";
}

std::string random_hex(size_t bytes)
{
    std::random_device rd;
    std::string s;
    char b[3];
    for (size_t i = 0; i < bytes; ++i) {
        std::snprintf(b, sizeof b, "%02x", rd() & 0xff);
        s += b;
    }
    return s;
}

// The library makes the session's ICE credentials and key itself when the
// token names no session.
std::string make_token(const phone::Login& l) { return l.token; }

void send_bytes(const std::vector<uint8_t>& b)
{
    if (g_handle <= 0) return;
    kavo_p2p_rtc_send(g_handle, 0, b.data(), static_cast<int>(b.size()), 5000);
}

void fail(const std::string& why)
{
    g_failed = true;
    std::printf("{\"event\":\"unexpected\",\"why\":\"%s\"}\n", why.c_str());
}

std::vector<uint32_t> nums(std::istringstream& in)
{
    std::vector<uint32_t> w;
    std::string t;
    while (in >> t) w.push_back(static_cast<uint32_t>(std::stoul(t, nullptr, 0)));
    return w;
}

void step_expect(uint32_t id, const std::vector<uint32_t>& want)
{
    std::unique_lock<std::mutex> lk(g_mu);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        for (size_t i = 0; i < g_replies.size(); ++i) {
            if (g_replies[i].id != id) continue;
            const phone::Reply r = g_replies[i];
            g_replies.erase(g_replies.begin() + static_cast<std::ptrdiff_t>(i));
            const bool ok = r.words == want && r.kind == 1;
            std::printf("{\"event\":\"reply\",\"id\":%u,\"cmd\":%u,\"kind\":%u,\"words\":%s,\"ok\":%s}\n", r.id, r.cmd,
                        r.kind, words_json(r.words).c_str(), ok ? "true" : "false");
            if (!ok) g_failed = true;
            return;
        }
        if (g_cv.wait_until(lk, until) == std::cv_status::timeout) break;
    }
    lk.unlock();
    fail("no reply to " + std::to_string(id));
}

void step_silent(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::lock_guard<std::mutex> lk(g_mu);
    for (const phone::Reply& r : g_replies) {
        std::printf("{\"event\":\"reply\",\"id\":%u,\"cmd\":%u,\"words\":%s,\"ok\":false}\n", r.id, r.cmd,
                    words_json(r.words).c_str());
        g_failed = true;
    }
    g_replies.clear();
    std::printf("{\"event\":\"silent\",\"ms\":%d}\n", ms);
}

void step_closed(int reason, int timeout_ms)
{
    std::unique_lock<std::mutex> lk(g_mu);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    g_cv.wait_until(lk, until, [] { return g_closed && g_disc_local >= 0; });
    const bool ok = g_closed && g_disc_local == reason;
    std::printf("{\"event\":\"closed\",\"closed\":%s,\"reason_local\":%d,\"ok\":%s}\n", g_closed ? "true" : "false",
                g_disc_local.load(), ok ? "true" : "false");
    if (!ok) g_failed = true;
}

void run_script(const phone::Login& login, std::thread& reader)
{
    std::ifstream f(g.script);
    std::string line;
    while (std::getline(f, line)) {
        if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream in(line);
        std::string op;
        if (!(in >> op)) continue;
        if (op == "connect") {
            int timeout = 20000;
            in >> timeout;
            const std::string token = make_token(login);
            const auto t0 = std::chrono::steady_clock::now();
            g_handle = kavo_p2p_rtc_connect(g.route.dev.c_str(), token.c_str(), static_cast<int>(token.size()), "testphone",
                                            0, timeout);
            const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - t0)
                                                  .count());
            std::printf("{\"event\":\"connect\",\"handle\":%d,\"ms\":%ld}\n", g_handle, ms);
            if (g_handle <= 0) {
                fail("connect");
                return;
            }
            reader = std::thread(channel_reader);
            if (!g.media.empty()) phone::media_start(g_handle, g.media);
        } else if (op == "login") {
            std::string pw;
            const std::string digest =
                in >> pw ? phone::password_digest(pw, login.local_key)
                         : phone::password_digest(login.password, login.local_key);
            send_bytes(phone::login_record(login.user, digest));
            std::printf("{\"event\":\"login_sent\"}\n");
        } else if (op == "login-raw" || op == "raw") {
            std::string hex;
            in >> hex;
            send_bytes(phone::from_hex(hex));
            std::printf("{\"event\":\"%s_sent\",\"bytes\":%zu}\n", op.c_str(), hex.size() / 2);
        } else if (op == "send" || op == "pieces") {
            int pieces = 1;
            if (op == "pieces") in >> pieces;
            uint32_t id = 0, cmd = 0, sub = 0;
            in >> id >> cmd >> sub;
            const std::vector<uint8_t> req =
                phone::request(id, static_cast<uint16_t>(cmd), static_cast<uint16_t>(sub), nums(in));
            phone::media_note_request(id, cmd, sub);
            const size_t per = (req.size() + static_cast<size_t>(pieces) - 1) / static_cast<size_t>(pieces);
            for (size_t at = 0; at < req.size(); at += per) {
                send_bytes(std::vector<uint8_t>(req.begin() + static_cast<std::ptrdiff_t>(at),
                                                req.begin() + static_cast<std::ptrdiff_t>(std::min(req.size(), at + per))));
                if (at + per < req.size()) std::this_thread::sleep_for(std::chrono::milliseconds(150));
            }
        } else if (op == "expect") {
            uint32_t id = 0;
            in >> id;
            step_expect(id, nums(in));
        } else if (op == "silent") {
            int ms = 1000;
            in >> ms;
            step_silent(ms);
        } else if (op == "closed") {
            int reason = -1, timeout = 20000;
            in >> reason >> timeout;
            step_closed(reason, timeout);
        } else if (op == "wait") {
            int ms = 0;
            in >> ms;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        } else if (op == "hold") {
            std::string path;
            int timeout = 60000;
            in >> path >> timeout;
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
            while (!std::ifstream(path) && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (!std::ifstream(path)) fail("no go-ahead " + path);
        } else if (op == "close") {
            if (g_handle > 0) kavo_p2p_rtc_close(g_handle, 6);
            std::printf("{\"event\":\"close\"}\n");
        } else if (!phone::media_step(op, in, g_handle)) {
            fail("unknown step " + op);
        }
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--pipe") g.route.pipe = v;
        else if (a == "--cloud") g.route.cloud = v;
        else if (a == "--dev") g.route.dev = v;
        else if (a == "--route") g.route.route = v;
        else if (a == "--moto") g.route.moto_id = v;
        else if (a == "--lan-client") g.route.lan_client = v;
        else if (a == "--lan-ip") g.route.lan_ip = v;
        else if (a == "--script") g.script = v;
        else if (a == "--media") g.media = v;
    }
    if (g.route.route == "moto" && g.route.moto_id.empty()) g.route.moto_id = "moto" + random_hex(4);
    if (g.route.lan_client.empty()) g.route.lan_client = TESTPHONE_LAN_CLIENT;
    g_route = phone::make_route(g.route);
    if (!g_route || g.route.dev.empty() || g.script.empty()) {
        std::fprintf(stderr, "usage: testphone --cloud URL|--pipe DIR --dev ID [--route mqtt|moto|lan] --script FILE\n");
        return 2;
    }
    phone::Login login;
    if (!g_route->login(&login)) {
        std::printf("{\"event\":\"no_login\"}\n");
        return 1;
    }
    std::printf("{\"event\":\"route\",\"route\":\"%s\",\"moto_id\":\"%s\"}\n",
                g.route.pipe.empty() ? g.route.route.c_str() : "pipe", g.route.moto_id.c_str());
    kavo_p2p_rtc_options_t opt{};
    std::snprintf(opt.local_id, sizeof opt.local_id, "phone-%s", random_hex(4).c_str());
    opt.cb.signaling = on_signaling;
    opt.cb.lan_signaling = on_lan_signaling;
    opt.max_channel_number = 4;
    opt.max_session_number = 4;
    for (int i = 0; i < 4; ++i) opt.max_send_buffer_size[i] = opt.max_recv_buffer_size[i] = 65536;
    opt.video_bitrate_kbps = 1000;
    if (kavo_p2p_rtc_init(&opt) != 0) {
        std::printf("{\"event\":\"init_failed\"}\n");
        return 1;
    }
    g_route->start(on_device_signal);
    std::thread reader;
    run_script(login, reader);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    g_stop = true;
    if (reader.joinable()) reader.join();
    if (!g.media.empty() && g_handle > 0) phone::media_stop();
    kavo_p2p_rtc_deinit();
    g_route->stop();
    std::fflush(stdout);
    return g_failed ? 1 : 0;
}
