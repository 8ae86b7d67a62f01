// The test phone's media channels; see phone_channels.h.
#include "phone_channels.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "kavo_p2p_rtc.h"
#include "phone_media.h"

namespace phone {
namespace {

// Two receive threads and the script steps of the caller's thread work on one global record,
// g_media. Each thread reads its own channel, cuts the bytes into packets with a MediaStream of
// its own and hands them to the shared recorder under mu. media_step idles a reader through
// pause_until, polls the recorder's counts under the same mutex, or sends talk-back frames.
// media_stop joins the threads before it prints the summary and closes the files, so no reader can
// still be using the recorder.
struct Media {
    std::atomic<bool> stop{false};
    // Indexed by channel number, so slot 0 stays unused. Each holds the steady_ms() time up to
    // which that reader idles; 0 means no pause.
    std::atomic<int64_t> pause_until[3] = {{0}, {0}, {0}};
    std::mutex mu;  // the recorder
    std::unique_ptr<MediaRecorder> rec;
    std::vector<std::thread> readers;
    FILE* sent = nullptr;      // talk_sent.csv: one line per talk-back frame
    FILE* requests = nullptr;  // requests.csv: one line per request sent
};
Media g_media;

// Pauses and timeouts use this clock because setting the system time does not move it; the csv
// files take wall_us() instead.
int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t wall_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

FILE* open_csv(const std::string& path, const char* header)
{
    FILE* f = std::fopen(path.c_str(), "w");
    if (f) std::fputs(header, f);
    return f;
}

// Takes the pointer by reference to null it, so the null tests before each write hold after
// closing and a second close does nothing.
void close_csv(FILE*& f)
{
    if (f) std::fclose(f);
    f = nullptr;
}

// Ends on stop, on a closed or missing session, or on bytes that cannot be framed; other receive
// errors are simply tried again. While paused it takes nothing from the channel.
void reader(int handle, int channel)
{
    MediaStream stream;
    std::vector<uint8_t> buf(8192), rtp;
    MediaHeader h;
    while (!g_media.stop) {
        if (steady_ms() < g_media.pause_until[channel]) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // Goes in as the buffer's size and comes back as the count received, so it has to be set
        // again on every pass.
        int len = static_cast<int>(buf.size());
        const int rc = kavo_p2p_rtc_recv(handle, channel, buf.data(), &len, 100);
        if (rc == KAVO_P2P_RTC_ECLOSED || rc == KAVO_P2P_RTC_ENOSESSION) return;
        if (rc != 0 || len <= 0) continue;
        stream.feed(buf.data(), static_cast<size_t>(len));
        // One read may end inside a packet or hold several, hence the loop. The lock is needed
        // because both readers feed the same recorder and await reads its counts.
        std::lock_guard<std::mutex> lk(g_media.mu);
        while (stream.next(h, rtp)) g_media.rec->take(channel, h, rtp);
        // Tested after the loop, so packets framed ahead of the bad header are still recorded.
        if (stream.broken()) {
            std::printf("{\"event\":\"unframed_media\",\"channel\":%d}\n", channel);
            std::fflush(stdout);
            return;
        }
    }
}

// 0xFFFFFFFF in frames means that no count was given; talk_options tests for that value.
struct TalkOptions {
    uint32_t codec = 133, sample = 0, bits = 1, channel = 0, frame = 320, piece_min = 1, piece_max = 700;
    uint32_t stamp = 0, step = 40, mark = 0x12345678, announce = 0, frames = 0xFFFFFFFFu, seed = 1, pace = 1;
};

// Words without '=' and unknown keys are skipped. Base 0 lets numbers be decimal or hex, such as
// 320 or 0x140; stoul throws on text that is no number.
TalkOptions talk_options(std::istringstream& in)
{
    TalkOptions o;
    std::string kv;
    while (in >> kv) {
        const size_t eq = kv.find('=');
        if (eq == std::string::npos) continue;
        const std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
        auto num = [&](const std::string& t) { return static_cast<uint32_t>(std::stoul(t, nullptr, 0)); };
        // piece=1-700 sets both bounds; piece=64 has no dash and makes every piece 64 bytes, save
        // a shorter last one in a frame.
        if (k == "piece") {
            const size_t dash = v.find('-');
            o.piece_min = num(v.substr(0, dash));
            o.piece_max = dash == std::string::npos ? o.piece_min : num(v.substr(dash + 1));
        } else if (k == "codec") o.codec = num(v);
        else if (k == "sample") o.sample = num(v);
        else if (k == "bits") o.bits = num(v);
        else if (k == "channel") o.channel = num(v);
        else if (k == "frame") o.frame = num(v);
        else if (k == "stamp") o.stamp = num(v);
        else if (k == "step") o.step = num(v);
        else if (k == "mark") o.mark = num(v);
        else if (k == "announce") o.announce = num(v);
        else if (k == "frames") o.frames = num(v);
        else if (k == "seed") o.seed = num(v);
        else if (k == "pace") o.pace = num(v);
    }
    // The distribution in talk needs min <= max, and a piece of 0 bytes would not advance its send
    // loop.
    if (o.piece_min == 0) o.piece_min = 1;
    if (o.piece_max < o.piece_min) o.piece_max = o.piece_min;
    // With frame 0 the file position in talk never moves, so only the count can end its loop.
    if (o.frame == 0 && o.frames == 0xFFFFFFFFu) o.frames = 1;  // headers alone: one unless counted
    return o;
}

// Piece sizes come from a generator seeded by the options, so a repeated seed repeats the cuts. A
// piece never spans two frames.
void talk(const std::string& file, uint32_t req, const TalkOptions& o, int handle)
{
    std::ifstream f(file, std::ios::binary);
    const std::vector<uint8_t> audio((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::mt19937 rng(o.seed);
    std::uniform_int_distribution<uint32_t> piece(o.piece_min, o.piece_max);
    const auto t0 = std::chrono::steady_clock::now();
    uint32_t sent = 0, bytes = 0;
    // An 800-byte file with frame=320 gives frames of 320, 320 and 160 bytes.
    for (size_t at = 0; sent < o.frames && (o.frame == 0 || at < audio.size()); at += o.frame, ++sent) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(o.frame, audio.size() - at));
        // Only the length field of the first header changes; the audio sent is still n bytes.
        const uint32_t announced = sent == 0 && o.announce ? o.announce : n;
        const std::vector<uint8_t> fr = talk_frame(o.mark, req, o.codec, o.sample, o.bits, o.channel,
                                                   o.stamp + sent * o.step, audio.data() + at, n, announced);
        // Due times count from t0, not from the previous frame, so delays do not add up: with step
        // 40, frame 25 is due 1000 ms after the start. The 64-bit product keeps long runs from
        // wrapping.
        if (o.pace) std::this_thread::sleep_until(t0 + std::chrono::milliseconds(uint64_t{sent} * o.step));
        if (g_media.sent) {
            std::fprintf(g_media.sent, "%u,%u,%u,%lld\n", req, o.stamp + sent * o.step, n,
                         static_cast<long long>(wall_us()));
            std::fflush(g_media.sent);
        }
        for (size_t p = 0; p < fr.size();) {
            const size_t k = std::min<size_t>(piece(rng), fr.size() - p);
            if (kavo_p2p_rtc_send(handle, 2, fr.data() + p, static_cast<int>(k), 5000) <= 0) {
                std::printf("{\"event\":\"talk_send_failed\"}\n");
                return;
            }
            p += k;
            bytes += static_cast<uint32_t>(k);
        }
    }
    std::printf("{\"event\":\"talk\",\"frames\":%u,\"bytes\":%u}\n", sent, bytes);
}

}  // namespace

void media_start(int handle, const std::string& dir)
{
    g_media.stop = false;
    g_media.rec = std::make_unique<MediaRecorder>(dir);
    g_media.sent = open_csv(dir + "/talk_sent.csv", "req_id,stamp,length,send_us\n");
    g_media.requests = open_csv(dir + "/requests.csv", "id,cmd,sub,send_us\n");
    // The readers use g_media.rec without a null test, so they start only once it is set.
    for (int ch = 1; ch <= 2; ++ch) g_media.readers.emplace_back(reader, handle, ch);
}

// Does no harm without a media_start before it: there is nothing to join, and the null recorder
// and files are skipped.
void media_stop()
{
    g_media.stop = true;
    for (std::thread& t : g_media.readers) t.join();
    g_media.readers.clear();
    if (g_media.rec) {
        std::printf("%s\n", g_media.rec->summary().c_str());
        g_media.rec.reset();
    }
    close_csv(g_media.sent);
    close_csv(g_media.requests);
}

void media_note_request(uint32_t id, uint32_t cmd, uint32_t sub)
{
    if (!g_media.requests) return;
    std::fprintf(g_media.requests, "%u,%u,%u,%lld\n", id, cmd, sub, static_cast<long long>(wall_us()));
    std::fflush(g_media.requests);
}

// True means that the step was recognised, not that it succeeded; the outcome is in the printed
// line. await and talk block the caller until they finish, while pause returns at once.
bool media_step(const std::string& op, std::istringstream& in, int handle)
{
    if (op == "pause") {
        int ch = 1, ms = 0;
        in >> ch >> ms;
        // The new deadline replaces the old one, so a pause of 0 ms ends a running pause.
        if (ch >= 1 && ch <= 2) g_media.pause_until[ch] = steady_ms() + ms;
        std::printf("{\"event\":\"pause\",\"channel\":%d,\"ms\":%d}\n", ch, ms);
        return true;
    }
    if (op == "await" || op == "await-frames") {
        const bool frames = op == "await-frames";
        unsigned pt = 0, n = 0;
        int timeout = 30000;
        in >> pt >> n >> timeout;
        const int64_t until = steady_ms() + timeout;
        uint64_t have = 0;
        for (;;) {
            {
                std::lock_guard<std::mutex> lk(g_media.mu);
                const auto p = static_cast<uint8_t>(pt);
                // Counts run from media_start, not from this step, so packets that came earlier
                // satisfy the wait too. Without a recorder the count is 0.
                have = !g_media.rec ? 0 : frames ? g_media.rec->frames(p) : g_media.rec->packets(p);
            }
            // The count is read before the time is tested, so even a timeout of 0 checks once.
            if (have >= n || steady_ms() >= until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::printf("{\"event\":\"%s\",\"pt\":%u,\"%s\":%llu,\"ok\":%s}\n", op.c_str(), pt,
                    frames ? "frames" : "packets", static_cast<unsigned long long>(have), have >= n ? "true" : "false");
        return true;
    }
    if (op == "talk") {
        std::string file;
        uint32_t req = 0;
        in >> file >> req;
        talk(file, req, talk_options(in), handle);
        return true;
    }
    return false;
}

}  // namespace phone
