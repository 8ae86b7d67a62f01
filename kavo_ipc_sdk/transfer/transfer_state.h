// The transfer layer's one module state: the session table, the media
// parameters in wire codes, the login record, the speaker owner, the
// thread flags and the connection log "p2p_mod". Shared by the layer's
// start-up, the listener, the command threads and the RTC glue.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "kavo_ipc_rtp_pack.h"
#include "kavo_ipc_transfer.h"
#include "log_seq.h"
#include "transfer_wire.h"

namespace transfer {

// At most this many slots: session i reads the ring buffer as reader 5 + i,
// and readers 10 and up belong to the WebRTC viewers.
constexpr uint32_t kMaxViewers = 5;

enum : uint32_t {
    kFlagLiveVideo = 1u << 0,
    kFlagLiveAudio = 1u << 1,
    kFlagPbVideo = 1u << 2,
    kFlagPbAudio = 1u << 3,
    kFlagPbPause = 1u << 4,
};

struct Session {
    std::mutex mu;
    int handle = -1;
    std::atomic<int> run{0};    // 1 run, 2 stop
    std::atomic<bool> alive{false};
    std::atomic<int> state{0};  // 0 free, 1 connected, 2 streaming
    uint32_t flags = 0;
    std::vector<uint8_t> frame_buf;
    std::vector<uint8_t> video_pkt;
    uint32_t video_req = 0;
    std::vector<uint8_t> audio_pkt;
    uint32_t audio_req = 0;
    std::atomic<int> packing{0};
    uint32_t index = 0;
    std::atomic<uint32_t> key_frames{0};
    std::atomic<uint32_t> clarity{4};
    std::atomic<int> send_run{0};
    std::atomic<bool> send_alive{false};
    int kind = 0;
    std::thread send_thread;
    std::vector<uint8_t> carry;  // request bytes that came with the login
    // What the senders read: set by the send thread (or the playback
    // caller) before each frame.
    uint64_t pts = 0, timestamp = 0;
    bool key = false;
    uint64_t audio_pts = 0, audio_timestamp = 0;
    kavo_nalu_t nalu{};
    // A packet of channel 1 was cut short: the video stream goes on at the
    // next key frame.
    bool video_torn = false;
};

struct AvInfo {
    uint32_t video_codec[8] = {}, fps[8] = {}, gop[8] = {}, bitrate[8] = {}, width[8] = {}, height[8] = {};
    uint32_t audio_codec = 0, sample = 0, databits = 0, channel = 0;
};

struct Speaker {
    std::atomic<int> owner{-1};
    int kind = 0;
    uint32_t req_id = 0;
    std::atomic<bool> started{false};
    std::atomic<uint32_t> frames{0};
    uint32_t first_wall = 0, first_stamp = 0;
};

struct Module {
    std::atomic<bool> inited{false};
    uint32_t max_viewers = 0;
    std::vector<Session> sessions;  // sized once, never grown
    bool table_made = false;
    bool dual_stream = false;
    uint32_t def_live_mode = 0;
    uint32_t spk_codec = 0, spk_sample = 0, spk_bits = 0, spk_channel = 0;
    AvInfo av;
    p2p_auth_t login{};
    Speaker speaker;
    std::atomic<int> listen_run{0}, speaker_run{0}, detect_run{0};
    std::thread listener, speaker_task, detector;
    std::atomic<int> open_count{0};
    log_seq_t* log = nullptr;
    LoginLimiter limiter;
    std::mutex env_mu;
};

Module& module();
const p2p_transfer_env_t& env();

uint32_t initial_clarity();
// Ring-buffer channel of a clarity: 1 -> 2, 2 -> 1, others -> 0.
uint32_t clarity_channel(uint32_t clarity);
inline uint32_t reader_of(const Session& s) { return s.index + 5; }

// Connection-log records.
void log_add(uint8_t id);
void log_add_num(uint8_t id, int32_t v, bool error = false);
void log_add_text(uint8_t id, const char* text, bool error = false);
void log_add_error(uint8_t id);

// Raises an event to the application; -1 without a callback.
int raise_event(int event, uint32_t* args);

uint64_t now_ms();
// Wall clock in ms, as an unsigned 32-bit value (talk-back pacing).
uint32_t wall_ms();
void sleep_ms(uint32_t ms);

// Session threads (listener, command thread, send thread, detector).
int start_listener();
void session_command_thread(Session* s);
void session_send_thread(Session* s);
void detector_thread();
void speaker_thread();
void reset_session(Session& s);
int speaker_stop(Session& s);
// Stops every thread of the layer and forgets its state (the process's own
// shutdown and the tests; the layer never restarts otherwise).
void stop_all();
void reset_module();

// Wire codes of the media description.
uint32_t wire_video_codec(uint32_t codec);
uint32_t wire_audio_codec(uint32_t codec);
uint32_t wire_sample(uint32_t hz);
uint32_t wire_bits(uint32_t bits);
uint32_t wire_channels(uint32_t ch);

}  // namespace transfer
