// The transfer layer's start-up, close-all and viewer count, the module
// state and its connection log, and the wire codes of the media description.
#include <cstdio>
#include <cstring>

#include "gw_cntl.h"
#include "iot_httpc.h"
#include "kavo_ipc_mqt.h"
#include "kavo_ipc_sdk.h"
#include "lan_pro_cntl.h"
#include "mqc_app.h"
#include "kavo_p2p_rtc.h"
#include "transfer_state.h"
#include "uni_log.h"
#include "uni_time.h"

extern "C" {
// The callbacks live outside Module: init sets them before it first asks for the module, and
// reset_module has to clear them separately.
transfer_event_cb_t __event_cb = nullptr;
transfer_recv_audio_cb_t __recv_audio_cb = nullptr;
}

namespace transfer {
int v3_login_init();
}

namespace {

// An id longer than 25 characters is cut to fit; an empty one is reported as -1.
int real_device_id(char out[26])
{
    gw_keys_t keys{};
    gw_cntl_get_keys(&keys);
    std::snprintf(out, 26, "%s", keys.id);
    std::memset(&keys, 0, sizeof keys);
    return out[0] ? 0 : -1;
}

// The text goes in as an argument to "%s", so a percent sign in it is not read as a format.
int real_log_up(const char* text) { return httpc_ipc_log_up(__FILE__, __LINE__, 2, "%s", text); }

// The board's wall clock, as the ring buffer stamps frames with it.
uint32_t real_wall_ms() { return static_cast<uint32_t>(uni_get_posix_time_ms()); }

// Kept apart from Module, so functions installed through kavo_ipc_transfer_set_env survive
// reset_module.
p2p_transfer_env_t g_env{};
transfer::Module* g_module = nullptr;

// Fills in only what the caller left null or 0, so a caller can replace a few functions and keep
// the real ones for the rest.
void fill_defaults(p2p_transfer_env_t& e)
{
    if (!e.active_stat) e.active_stat = kavo_iot_get_active_stat;
    if (!e.device_id) e.device_id = real_device_id;
    if (!e.get_login) e.get_login = kavo_ipc_get_p2p_auth;
    if (!e.check_auth_update) e.check_auth_update = kavo_ipc_check_p2p_auth_update;
    if (!e.get_auth_param) e.get_auth_param = kavo_ipc_p2p_get_auth_param;
    if (!e.update_pw) e.update_pw = kavo_ipc_p2p_update_pw;
    if (!e.publish_302) e.publish_302 = mqc_p2p_data_rept_v41;
    if (!e.moto_publish) e.moto_publish = MotoPublishMqttMsg;
    if (!e.lan_send) e.lan_send = lan_ipc_tcp_send;
    if (!e.log_up) e.log_up = real_log_up;
    if (!e.skill_enable) e.skill_enable = kavo_ipc_skill_enable;
    if (e.detector_step_ms == 0) e.detector_step_ms = 100;
    if (!e.rtc_send) e.rtc_send = kavo_p2p_rtc_send;
    if (!e.rtc_recv) e.rtc_recv = kavo_p2p_rtc_recv;
    if (!e.rtc_check_buffer) e.rtc_check_buffer = kavo_p2p_rtc_check_buffer;
    if (!e.wall_ms) e.wall_ms = real_wall_ms;
}

void log_avinfo(const transfer::AvInfo& av, int ch)
{
    PR_DEBUG("video codec[%d] fps[%d] gop[%d]", av.video_codec[ch], av.fps[ch], av.gop[ch]);
    PR_DEBUG("height[%d] width[%d] bitrate[%d]", av.height[ch], av.width[ch], av.bitrate[ch]);
}

// Turns the application's media description into wire codes. It must run before initial_clarity,
// which reads the dual_stream and def_live_mode set here. A disabled video channel is skipped and
// keeps what m.av already held for it.
void build_avinfo(transfer::Module& m, const ipc_transfer_init_t& in)
{
    const ipc_media_info_t& mi = in.media_info;
    for (int ch = 0; ch < IPC_VIDEO_CHANNEL_NUM; ++ch) {
        if (!mi.channel_enable[ch]) continue;
        m.av.video_codec[ch] = transfer::wire_video_codec(mi.video_codec[ch]);
        m.av.fps[ch] = mi.video_fps[ch];
        m.av.gop[ch] = mi.video_gop[ch];
        m.av.bitrate[ch] = mi.video_bitrate[ch];
        m.av.width[ch] = mi.video_width[ch];
        m.av.height[ch] = mi.video_height[ch];
        log_avinfo(m.av, ch);
    }
    const int a = E_IPC_STREAM_AUDIO_MAIN;
    m.av.audio_codec = transfer::wire_audio_codec(mi.audio_codec[a]);
    m.av.sample = transfer::wire_sample(mi.audio_sample[a]);
    m.av.databits = transfer::wire_bits(mi.audio_databits[a]);
    m.av.channel = transfer::wire_channels(mi.audio_channel[a]);
    PR_DEBUG("audio codec[%d] sample[%d]", m.av.audio_codec, m.av.sample);
    PR_DEBUG("databits[%d] channel[%d]", m.av.databits, m.av.channel);
    m.dual_stream = mi.channel_enable[E_IPC_STREAM_VIDEO_MAIN] && mi.channel_enable[E_IPC_STREAM_VIDEO_SUB];
    m.def_live_mode = in.defLiveMode;
    m.spk_codec = transfer::wire_audio_codec(in.rev_audio_codec);
    m.spk_sample = transfer::wire_sample(in.audio_sample);
    m.spk_bits = transfer::wire_bits(in.audio_databits);
    m.spk_channel = transfer::wire_channels(in.audio_channel);
    PR_DEBUG("need speaker audio codec[%d] sample[%d] databits[%d] channel[%d] defLiveMode[%d]", m.spk_codec,
             m.spk_sample, m.spk_bits, m.spk_channel, m.def_live_mode);
}

// Limits the size of the slot table. A request for 0 passes through and gives an empty table, in
// which idle_session finds no slot.
uint32_t cap_viewers(uint32_t asked)
{
    if (asked > transfer::kMaxViewers) {
        PR_WARN("user set client count too big ,set to default");
        PR_WARN("p2p max_client_num[%u] capped at %u", asked, transfer::kMaxViewers);
        return transfer::kMaxViewers;
    }
    return asked;
}

int read_credentials()
{
    p2p_auth_param_t param{};
    int ret = -1;
    for (int i = 0; i < 3; ++i) {
        ret = transfer::env().get_auth_param(&param);
        if (ret == 0) break;
        transfer::sleep_ms(100);
    }
    // The type is copied out before param is cleared, and param is cleared before ret is tested,
    // so this happens on the failure path too.
    const int type = param.type;
    std::memset(&param, 0, sizeof param);
    if (ret != 0) {
        transfer::log_add_text(1, "auth failed");
        PR_ERR("get p2p auth info failed");
        return ret;
    }
    PR_NOTICE("support p2p type = %d", type);
    transfer::log_add_num(2, type);
    return type;
}

}  // namespace

extern "C" void p2p_err_log_seq_cb(log_seq_t* ls, TIME_T t, uint8_t repeat);

namespace transfer {

// Created on first use and without a lock, so the first call has to come before the layer's
// threads are running. After reset_module the next call builds a fresh Module.
Module& module()
{
    if (!g_module) g_module = new Module();  // lives for the process, like the layer
    return *g_module;
}

// References from an earlier module() call dangle after this, so the threads that hold one must
// have ended, as stop_all sees to.
void reset_module()
{
    delete g_module;
    g_module = nullptr;
    __event_cb = nullptr;
    __recv_audio_cb = nullptr;
}

// active_stat doubles as the "filled in" sign, since fill_defaults leaves it non-null.
const p2p_transfer_env_t& env()
{
    if (!g_env.active_stat) fill_defaults(g_env);
    return g_env;
}

// Picks the clarity a slot starts with. With both video streams enabled and def_live_mode 0 the
// result is 2, which clarity_channel maps to channel 1; in the other cases it is 4, which maps to
// channel 0.
uint32_t initial_clarity()
{
    Module& m = module();
    if (m.dual_stream) return m.def_live_mode ? 4 : 2;
    return 4;
}

// The numbers run against each other: clarity 1 is channel 2 and clarity 2 is channel 1. Any other
// value, 4 included, falls to channel 0.
uint32_t clarity_channel(uint32_t clarity)
{
    if (clarity == 1) return 2;
    if (clarity == 2) return 1;
    return 0;
}

namespace {
// Common end of the log_add functions. Entries are dropped when there is no log, which is how the
// layer runs on after create_log_seq failed. An error entry is followed by a clear, so later
// entries start a new sequence.
void add(uint8_t id, uint8_t type, int32_t v, const char* text, bool error)
{
    Module& m = module();
    if (!m.log) return;
    ls_data_t d{};
    d.id = id;
    d.type = type;
    // At most 16 characters and the terminator are kept. The detector's "|3|0012|0013" has 12 and
    // fits; longer text is cut.
    if (type == LDT_STRING) std::snprintf(d.value.text, 17, "%s", text);
    else d.value.val = v;
    if (error) {
        insert_error_log_seq(m.log, &d);
        clear_log_seq(m.log);
    } else {
        insert_log_seq(m.log, &d);
    }
}
}  // namespace

void log_add(uint8_t id) { add(id, LDT_NULL, 0, nullptr, false); }
void log_add_error(uint8_t id) { add(id, LDT_NULL, 0, nullptr, true); }
void log_add_num(uint8_t id, int32_t v, bool error) { add(id, LDT_DEC, v, nullptr, error); }
void log_add_text(uint8_t id, const char* text, bool error) { add(id, LDT_STRING, 0, text, error); }

int raise_event(int event, uint32_t* args)
{
    // Copied first so that the pointer tested is the one called, even if reset_module clears the
    // global in between.
    const transfer_event_cb_t cb = __event_cb;
    if (!cb) return -1;
    return cb(event, args);
}

// The monotonic clock does not jump when the board's time is set, which suits the login limiter's
// delays. Frame stamps are compared with wall_ms instead.
uint64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The default source cuts milliseconds to 32 bits, so the value wraps about every 49.7 days.
// Compare two readings by unsigned subtraction, as the speaker task does, not by size.
uint32_t wall_ms() { return env().wall_ms(); }

void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Codes 1 to 4 become 17 to 20. Everything else is sent as 18, the same wire code as codec 2.
uint32_t wire_video_codec(uint32_t c)
{
    if (c >= 1 && c <= 4) return 16 + c;
    if (c >= 5 && c <= 98) PR_WARN("un likely");
    else PR_WARN("video type error[%d]", c);
    return 18;
}

// Codes 101 to 109 become 129 to 137; others fall back to 129, the code for 101. The speaker
// task's frame_of goes the other way by taking 28 off, so the two offsets must stay equal.
uint32_t wire_audio_codec(uint32_t c)
{
    if (c >= 101 && c <= 109) return c + 28;
    if (c >= 110 && c <= 198) PR_WARN("un likely");
    return 129;
}

uint32_t wire_sample(uint32_t hz)
{
    // The wire code is the position in this table: 16000 gives 3. frame_of in the speaker task
    // looks rates up by the same position, so both tables must keep the same order. An unlisted
    // rate is sent as 0, that is 8000.
    static const uint32_t rates[] = {8000, 11000, 12000, 16000, 22000, 24000, 32000, 44000, 48000};
    for (uint32_t i = 0; i < sizeof rates / sizeof rates[0]; ++i) {
        if (rates[i] == hz) return i;
    }
    PR_WARN("not support type[%d]", hz);
    return 0;
}

// 8 bits is code 0 and 16 bits is code 1; other widths are warned about and sent as 16.
uint32_t wire_bits(uint32_t bits)
{
    if (bits == 8) return 0;
    if (bits != 16) PR_WARN("not support type[%d]", bits);
    return 1;
}

// Takes the codes 0 and 1 and not a count of channels, so a 2 is warned about and becomes 0.
uint32_t wire_channels(uint32_t ch)
{
    if (ch == 0 || ch == 1) return ch;
    PR_WARN("not support type[%d]", ch);
    return 0;
}

}  // namespace transfer

// The struct is copied, so the caller need not keep it; null brings back the defaults. The running
// threads read it through env() without a lock, so call this before init.
extern "C" void kavo_ipc_transfer_set_env(const p2p_transfer_env_t* e)
{
    g_env = e ? *e : p2p_transfer_env_t{};
    fill_defaults(g_env);
}

extern "C" int kavo_ipc_tranfser_init(const ipc_transfer_init_t* in)
{
    using namespace transfer;
    if (!in) {
        PR_ERR("Input Is Null\n");
        return -2;
    }
    if (!in->on_rev_audio_cb || !in->on_event_cb) {
        PR_ERR("Input Is Illegal\n");
        return -2;
    }
    __event_cb = in->on_event_cb;
    __recv_audio_cb = in->on_rev_audio_cb;
    const int webrtc_skill = 51;
    env().skill_enable(1, &webrtc_skill);
    Module& m = module();
    if (m.inited) {
        PR_ERR("The Transfer Module Is Inited\n");
        return -1;
    }
    // Waits up to 1000 x 30 ms, about 30 s, for status 2, then carries on whether or not it was
    // reached.
    for (int i = 0; i < 1000 && env().active_stat() != 2; ++i) sleep_ms(30);

    if (create_log_seq("p2p_mod", p2p_err_log_seq_cb, &m.log) != 0) {
        PR_ERR("p2p log seq <http> fail..%d", -1);
        m.log = nullptr;
    }
    PR_NOTICE("p2p max_client_num[%d]", in->max_client_num);
    PR_NOTICE("p2p init media info:");
    m.max_viewers = cap_viewers(in->max_client_num);
    build_avinfo(m, in[0]);

    // The table is built once, even if an earlier init failed further down and this is a retry:
    // threads hold pointers to its slots. A different max_client_num on the retry therefore does
    // not resize it.
    if (!m.table_made) m.sessions = std::vector<Session>(m.max_viewers);
    m.table_made = true;
    for (uint32_t i = 0; i < m.sessions.size(); ++i) {
        m.sessions[i].index = i;
        m.sessions[i].clarity = initial_clarity();
    }

    if (env().get_login(&m.login) != 0) std::memset(&m.login, 0, sizeof m.login);
    env().check_auth_update();

    const int type = read_credentials();
    if (type < 0) return type;
    // A failure here is logged but does not fail init; the speaker and detector tasks are started
    // all the same.
    if (type & P2P_TYPE_MQTT) {
        const int ret = v3_login_init();
        if (ret == 0) {
            PR_NOTICE("p2p v3 init ok");
            log_add(4);
        } else {
            PR_ERR("p2p v3 init failed");
            log_add_num(4, ret, true);
        }
    }

    // Set before the thread starts, because its loop ends as soon as it finds another value.
    m.speaker_run = 1;
    try {
        m.speaker_task = std::thread(speaker_thread);
    } catch (...) {
        PR_ERR("speaker start failed");
        log_add_error(5);
        return -1;
    }
    PR_NOTICE("speaker task create success");
    m.detect_run = 1;
    try {
        m.detector = std::thread(detector_thread);
    } catch (...) {
        PR_ERR("create p2p session detech task failed");
        log_add_error(6);
        // The speaker task must be stopped and joined before giving up: a std::thread still
        // joinable when it is destroyed or assigned to ends the process.
        m.speaker_run = 2;
        m.speaker_task.join();
        return -1;
    }
    PR_NOTICE("__p2p_session_detech create");
    // Set only once both tasks run, so after a failed start close-all refuses and init is not
    // turned away as already done.
    m.inited = true;
    log_add(7);
    return 0;
}

// Closes the transport sessions of the slots in use and nothing more: the threads, the slot table
// and inited stay, and the listener goes on accepting. The full shutdown is stop_all.
extern "C" int kavo_ipc_tranfser_close(void)
{
    using namespace transfer;
    Module& m = module();
    if (!m.inited) {
        PR_ERR("The Transfer Module not Inited\n");
        return -1;
    }
    PR_DEBUG("step");
    for (Session& s : m.sessions) {
        std::lock_guard<std::mutex> lk(s.mu);
        if (s.state == 0) continue;
        PR_NOTICE("user close session[%d]", s.handle);
        if (s.kind == 1) kavo_p2p_rtc_close(s.handle, 9);
    }
    // Logged as an error entry, so the sequence gathered so far is cleared after it.
    log_add_text(44, "p2p_close", true);
    return 0;
}

// Gives -1 until init has built the slot table, and after that the number of slots whose state is
// not 0: states 1, 0, 1 give 2. No lock is taken, so the count may be out of date as soon as it is
// returned.
extern "C" int kavo_ipc_get_client_online_num(void)
{
    transfer::Module& m = transfer::module();
    if (!m.table_made) return -1;
    int n = 0;
    for (const transfer::Session& s : m.sessions) n += s.state != 0;
    return n;
}
