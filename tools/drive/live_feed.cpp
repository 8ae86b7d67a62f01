// The ipc_sdk driver's live side; see live_feed.h.
#include "live_feed.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include "kavo_g711.h"
#include "kavo_ipc_ring_buffer.h"
#include "kavo_ipc_transfer.h"
#include "services/media_rec.h"
#include "services/media_svc.h"
#include "simcard_asound_conf.h"

namespace drive {
namespace {

constexpr int kUser = 1;

// The talk-back output. `mu` covers both files and `pcm_bytes`, the running count of audio bytes
// written so far, from which the WAV header is rebuilt after each frame.
struct Talk {
    std::mutex mu;
    FILE* csv = nullptr;
    FILE* wav = nullptr;
    uint32_t pcm_bytes = 0;
};
Talk g_talk;

// What reached the ring buffer: one line a frame.
struct Feed {
    std::mutex mu;
    FILE* csv = nullptr;
};
Feed g_feed;

// Adds a line whatever `rc` is, so a refused append shows up too. Without an open feed file it
// does nothing.
void note_frame(int channel, int type, int size, uint64_t pts, int rc)
{
    std::lock_guard<std::mutex> lk(g_feed.mu);
    if (!g_feed.csv) return;
    std::fprintf(g_feed.csv, "%d,%d,%d,%llu,%d\n", channel, type, size, static_cast<unsigned long long>(pts), rc);
    std::fflush(g_feed.csv);
}

// Stores `v` low byte first, as WAV requires on any host: 8000 (0x1F40) becomes 40 1F 00 00.
void put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A 44-byte header of 8000 Hz mono 16-bit PCM holding `bytes` bytes.
void write_wav_header(FILE* f, uint32_t bytes)
{
    uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
                     0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
    // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36 plus the audio. The byte
    // rate below is 8000 samples of 2 bytes, 16000.
    put32(h + 4, 36 + bytes);
    put32(h + 24, 8000);
    put32(h + 28, 16000);
    put32(h + 40, bytes);
    std::fseek(f, 0, SEEK_SET);
    std::fwrite(h, 1, sizeof h, f);
    // Back to the end, so that the next audio write appends instead of overwriting samples after
    // the header.
    std::fseek(f, 0, SEEK_END);
}

int on_video(void*, IpcVideoFrame* v)
{
    const media_frame_type_t type = v->type == 2 ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME;
    // Any channel other than 0 lands in ring channel 1.
    const int ch = v->channel == 0 ? 0 : 1;
    const int rc = kavo_ipc_ring_buffer_append_data(ch, v->data, static_cast<uint32_t>(v->size), type, v->pts);
    note_frame(ch, type, v->size, v->pts, rc);
    return 0;
}

int on_audio(void*, IpcAudioFrame* a)
{
    const int rc = kavo_ipc_ring_buffer_append_data(E_IPC_STREAM_AUDIO_MAIN, a->data,
                                                    static_cast<uint32_t>(a->size), E_AUDIO_FRAME, a->pts);
    note_frame(E_IPC_STREAM_AUDIO_MAIN, E_AUDIO_FRAME, a->size, a->pts, rc);
    return 0;
}

}  // namespace

int live_feed_start(const std::string& root)
{
    const std::string sim = root + "/sim";
    // Creates one level only, so `root` must already exist; an existing `sim` is fine.
    mkdir(sim.c_str(), 0755);
    std::ofstream(sim + "/asound.conf") << simcard::asound_conf(SIMCARD_PLUGIN_DIR, sim);
    // Must be set before the media system starts, since ALSA reads this variable when it loads its
    // configuration.
    setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + sim + "/asound.conf").c_str(), 1);
    {
        std::lock_guard<std::mutex> lk(g_talk.mu);
        g_talk.csv = std::fopen((root + "/talk.csv").c_str(), "w");
        g_talk.wav = std::fopen((root + "/talk.wav").c_str(), "wb");
        if (!g_talk.csv || !g_talk.wav) return -1;
        std::fputs("codec,sample_rate,bits,channels,length,source,recv_us\n", g_talk.csv);
        std::fflush(g_talk.csv);
        // Reserves the 44 header bytes, so the first talk frame's audio starts at offset 44.
        write_wav_header(g_talk.wav, 0);
        std::fflush(g_talk.wav);
    }
    {
        std::lock_guard<std::mutex> lk(g_feed.mu);
        g_feed.csv = std::fopen((root + "/feed.csv").c_str(), "w");
        if (!g_feed.csv) return -1;
        std::fputs("channel,type,size,pts,rc\n", g_feed.csv);
    }
    // Both output files are open by now, so the callbacks can log from the first frame.
    if (media_sys_init() != 0 || media_rec_init() != 0) return -1;
    return media_rec_start(kUser, 0, on_audio, on_video) == 0 ? 0 : -1;
}

void live_feed_talk(const void* frame, int source)
{
    const auto* f = static_cast<const talk_audio_frame_t*>(frame);
    std::lock_guard<std::mutex> lk(g_talk.mu);
    if (!f || !g_talk.csv || !g_talk.wav) return;
    // The host's wall clock, the one the test phone stamps its sends with.
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    std::fprintf(g_talk.csv, "%u,%u,%u,%u,%u,%d,%lld\n", f->codec, f->sample_rate, f->bits, f->channels, f->length,
                 source, static_cast<long long>(now.count()));
    std::fflush(g_talk.csv);
    // G.711 packs one sample in a byte, so 160 input bytes need 160 samples, 320 bytes of PCM.
    std::vector<int16_t> pcm(f->length);
    uint32_t bytes = 0;
    if (f->codec == 105 || f->codec == 106) {
        // 105 mu-law, 106 A-law (law flag 0).
        kavo_g711_decode(f->codec == 105 ? 1 : 0, f->data, f->length, pcm.data(), &bytes);
        std::fwrite(pcm.data(), 1, bytes, g_talk.wav);
    } else {
        bytes = f->length;
        std::fwrite(f->data, 1, bytes, g_talk.wav);
    }
    g_talk.pcm_bytes += bytes;
    // Rewritten on each call, so the file is a complete WAV after any frame. Two frames of 320 PCM
    // bytes give a data size of 640 and a RIFF size of 676.
    write_wav_header(g_talk.wav, g_talk.pcm_bytes);
    std::fflush(g_talk.wav);
}

}  // namespace drive
