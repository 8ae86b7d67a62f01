// One writer, fifteen readers, a real H.265 stream at ten times real time.
// ffmpeg makes the stream (10 s at 640x360 instead of a minute of 720p, to
// keep the run short on two loaded cores; the clip is appended 3 times) and
// judges every reader's Annex B output. Each reader also compares every
// frame it got with the frame the writer appended, and checks that it
// starts, and restarts after every skip, on a key frame.
//
// The clip is coded in closed groups of pictures, so every key frame is an
// IDR picture and restarts the picture order count. A reader that skips may
// land in an earlier group of the next copy of the clip than the one it left
// (where depends on how the host schedules it); with open groups that key
// frame would be a CRA picture repeating counts the reader already wrote,
// and ffmpeg would reject an output the ring buffer handed over correctly.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "command_output.h"
#include "kavo_ipc_ring_buffer.h"

namespace {

struct AccessUnit {
    std::vector<uint8_t> bytes;
    bool key;
};

std::string run(const std::string& cmd, int* rc)
{
    return command_output(cmd + " 2>&1", rc);
}

// Splits an H.265 Annex B stream into access units: a unit starts at a
// parameter set, delimiter or prefix SEI, or at a slice that opens a
// picture, once the current unit holds a slice.
std::vector<AccessUnit> splitAccessUnits(const std::vector<uint8_t>& s)
{
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 < s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    std::vector<AccessUnit> aus;
    AccessUnit cur{{}, false};
    bool haveSlice = false;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t b = starts[k], e = k + 1 < starts.size() ? starts[k + 1] : s.size();
        size_t h = b + (s[b + 2] == 1 ? 3 : 4);
        if (h + 2 >= s.size()) break;
        const int type = (s[h] >> 1) & 0x3f;
        const bool vcl = type < 32;
        const bool opens = (type >= 32 && type <= 35) || type == 39 || (vcl && (s[h + 2] & 0x80));
        if (opens && haveSlice) {
            aus.push_back(std::move(cur));
            cur = AccessUnit{{}, false};
            haveSlice = false;
        }
        if (vcl) haveSlice = true;
        if (type >= 16 && type <= 23) cur.key = true;
        cur.bytes.insert(cur.bytes.end(), s.begin() + b, s.begin() + e);
    }
    if (haveSlice) aus.push_back(std::move(cur));
    return aus;
}

struct ReaderResult {
    uint32_t slot = 0;
    bool audio = false;
    int frames = 0;
    int skips = 0;
    int resyncs = 0;
    std::string error;
};

constexpr uint32_t kAudioBytes = 320;  // 40 ms of G.711 at 8 kHz

void fillAudio(uint8_t* p, uint32_t n)
{
    std::memcpy(p, &n, 4);
    for (uint32_t i = 4; i < kAudioBytes; ++i) p[i] = static_cast<uint8_t>(n * 7 + i);
}

void nameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

TEST(RingBufferStress, FifteenReadersGetWholeFramesAndRestartOnKeyFrames)
{
    int rc = 0;
    run("ffmpeg -version", &rc);
    ASSERT_EQ(0, rc) << "ffmpeg is needed to make and judge the stream (install it: scripts/setup)";

    char tmpl[] = "/tmp/kavo_ring_stress_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string dir = tmpl;
    const std::string src = dir + "/main.h265";
    std::string out = run("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -t 10 "
                          "-c:v libx265 -preset ultrafast "
                          "-x265-params keyint=50:open-gop=0:repeat-headers=1:log-level=error -f hevc " +
                              src,
                          &rc);
    ASSERT_EQ(0, rc) << out;
    std::ifstream in(src, std::ios::binary);
    std::vector<uint8_t> es((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<AccessUnit> clip = splitAccessUnits(es);
    ASSERT_GE(clip.size(), 240u);
    ASSERT_TRUE(clip.front().key);

    std::vector<AccessUnit> aus;
    for (int r = 0; r < 3; ++r) aus.insert(aus.end(), clip.begin(), clip.end());
    size_t maxAu = 0, total = 0;
    for (const auto& a : aus) {
        maxAu = std::max(maxAu, a.bytes.size());
        total += a.bytes.size();
    }
    // Nominal rate of the clip, raised so the largest unit fits.
    uint32_t kbps = static_cast<uint32_t>(total * 8 / 1024 / (aus.size() / 25.0));
    kbps = std::max<uint32_t>(kbps, static_cast<uint32_t>(maxAu / 192 + 1));
    kbps = std::min<uint32_t>(kbps, RING_BUFFER_MAX_BITRATE);
    ASSERT_EQ(0, kavo_ipc_ring_buffer_init(0, kbps, 25, 0, nullptr));
    ASSERT_EQ(0, kavo_ipc_ring_buffer_init(9, 125, 25, 0, nullptr));
    ASSERT_LE(maxAu, static_cast<size_t>(kavo_ipc_ring_buffer_get_max_frame_size()));

    std::atomic<bool> done{false};
    std::atomic<size_t> appended{0};  // video frames the writer has appended
    const uint32_t videoSlots[] = {0, 1, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15};
    const uint32_t audioSlots[] = {0, 1, 15};
    std::vector<ReaderResult> results;
    for (uint32_t s : videoSlots) results.push_back(ReaderResult{s, false, 0, 0, 0, {}});
    for (uint32_t s : audioSlots) results.push_back(ReaderResult{s, true, 0, 0, 0, {}});

    auto videoReader = [&](ReaderResult* res) {
        nameThread(("rb_v" + std::to_string(res->slot)).c_str());
        FILE* f = fopen((dir + "/r" + std::to_string(res->slot) + ".h265").c_str(), "wb");
        std::vector<uint8_t> copy;
        uint32_t lastSeq = 0;
        bool needKey = true;
        int misses = 0;
        // Slots 7 and 13 stall once, until the writer has appended 300 frames
        // past theirs (12 s of stream; the buffer holds 10 s), so they fall
        // out of the buffer and are moved on however the host schedules the
        // writer.
        const int stallAt = res->slot == 7 ? 100 : res->slot == 13 ? 200 : 0;
        constexpr size_t kStallFrames = 300;
        while (res->error.empty()) {
            ring_buffer_node_t* n = kavo_ipc_ring_buffer_get_video_frame(0, res->slot, 0);
            if (n == nullptr) {
                if (done && ++misses > 3) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            misses = 0;
            const uint32_t seq = n->seqNo, type = n->type;
            const uint64_t pts = n->pts;
            copy.assign(n->data, n->data + n->size);
            if (kavo_ipc_ring_buffer_if_delay(0, res->slot)) {
                // Possibly overwritten while copying: drop it, start again.
                kavo_ipc_ring_buffer_clean_user_state(0, res->slot);
                needKey = true;
                res->resyncs++;
                continue;
            }
            if (lastSeq != 0 && seq != lastSeq + 1) {
                res->skips++;
                needKey = true;
            }
            if (needKey && type != E_VIDEO_I_FRAME) {
                res->error = "frame " + std::to_string(seq) + " after a gap is no key frame";
                break;
            }
            needKey = false;
            lastSeq = seq;
            if (pts >= aus.size() || copy != aus[pts].bytes || aus[pts].key != (type == 1)) {
                res->error = "frame " + std::to_string(seq) + " differs from what was appended";
                break;
            }
            fwrite(copy.data(), 1, copy.size(), f);
            res->frames++;
            if (res->frames == stallAt)
                while (!done && appended < pts + 1 + kStallFrames)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        fclose(f);
    };
    auto audioReader = [&](ReaderResult* res) {
        nameThread(("rb_a" + std::to_string(res->slot)).c_str());
        uint8_t want[kAudioBytes];
        int misses = 0;
        while (res->error.empty()) {
            ring_buffer_node_t* n = kavo_ipc_ring_buffer_get_audio_frame(9, res->slot, 0);
            if (n == nullptr) {
                if (done && ++misses > 3) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            misses = 0;
            uint8_t got[kAudioBytes];
            if (n->size != kAudioBytes) {
                res->error = "audio size " + std::to_string(n->size);
                break;
            }
            std::memcpy(got, n->data, kAudioBytes);
            fillAudio(want, static_cast<uint32_t>(n->pts));
            if (std::memcmp(got, want, kAudioBytes) != 0) {
                res->error = "torn audio frame " + std::to_string(n->seqNo);
                break;
            }
            res->frames++;
        }
    };

    std::vector<std::thread> threads;
    for (auto& r : results)
        threads.emplace_back(r.audio ? std::function<void(ReaderResult*)>(audioReader)
                                     : std::function<void(ReaderResult*)>(videoReader),
                             &r);
    std::thread writer([&] {
        nameThread("rb_writer");
        const auto t0 = std::chrono::steady_clock::now();
        uint8_t a[kAudioBytes];
        for (size_t i = 0; i < aus.size(); ++i) {
            const auto& au = aus[i];
            kavo_ipc_ring_buffer_append_data(0, au.bytes.data(), static_cast<uint32_t>(au.bytes.size()),
                                             au.key ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME, i);
            appended = i + 1;
            fillAudio(a, static_cast<uint32_t>(i));
            kavo_ipc_ring_buffer_append_data(9, a, kAudioBytes, E_AUDIO_FRAME, i);
            std::this_thread::sleep_until(t0 + std::chrono::microseconds(4000 * (i + 1)));
        }
        done = true;
    });
    writer.join();
    for (auto& t : threads) t.join();

    for (const auto& r : results) {
        SCOPED_TRACE((r.audio ? "audio slot " : "video slot ") + std::to_string(r.slot));
        EXPECT_EQ("", r.error);
        EXPECT_GT(r.frames, 50);
        if (r.audio) continue;
        const std::string file = dir + "/r" + std::to_string(r.slot) + ".h265";
        std::string verdict = run("ffmpeg -v error -threads 1 -i " + file + " -f null -", &rc);
        EXPECT_EQ(0, rc);
        EXPECT_EQ("", verdict);
    }
    // The slow readers must have been caught lagging at least once.
    int skipsOfSlow = 0;
    for (const auto& r : results)
        if (r.slot == 7 || r.slot == 13) skipsOfSlow += r.skips + r.resyncs;
    EXPECT_GT(skipsOfSlow, 0);
    if (!HasFailure()) run("rm -rf " + dir, &rc);
}
