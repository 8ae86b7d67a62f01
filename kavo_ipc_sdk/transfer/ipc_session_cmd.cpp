// A session's command thread: reads requests from the command channel,
// answers the command table (live video and audio, speaker, clarity and the
// fixed queries), and tears the session down when it ends.
#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "kavo_ipc_ring_buffer.h"
#include "kavo_p2p_rtc.h"
#include "transfer_state.h"
#include "uni_log.h"

namespace transfer {
namespace {

// Runs one session from its first request to its teardown. The command thread collects a header
// and its body, turns the body into 32-bit words and lets dispatch answer them; the handlers raise
// events to the application and change the session's flags and state, which the send thread
// follows. Flags are changed under the session's mutex, while events are raised without it. When
// the loop ends, end_session stops the streams, waits for the send thread and only then empties
// the session.
constexpr size_t kPacketBuffer = 1378;
constexpr size_t kDefaultFrameBuffer = 307200;

// These results end the request loop; other negative ones are treated as nothing read, and the
// loop tries again.
bool client_gone(int rc) { return rc == -1 || rc == -5 || rc == -11 || rc == -12 || rc == -13 || rc == -14; }

// A failed send is only logged. The request loop finds out from its own next read whether the
// client has gone.
void reply(Session& s, const Header& req, const std::vector<uint32_t>& words)
{
    const std::vector<uint8_t> out = pack_reply(req, words);
    const int rc = kavo_p2p_rtc_send(s.handle, 0, out.data(), static_cast<int>(out.size()), -1);
    if (rc < 0) PR_ERR("p2p Write failed ret = %d", rc);
}

// A request shorter than expected reads as zeros instead of past the end.
uint32_t word(const std::vector<uint32_t>& w, size_t i) { return i < w.size() ? w[i] : 0; }

// Waits until two looks in a row, 30 ms apart, find no frame being packed, as a single look could
// fall just between two frames. It gives up after 300 looks, about nine seconds, and the caller
// goes on either way.
void wait_concurr_idle(Session& s)
{
    int zeros = 0, looks = 0;
    while (looks < 300) {
        ++looks;
        zeros = s.packing ? 0 : zeros + 1;
        if (zeros >= 2) break;
        if (looks % 100 == 0) PR_DEBUG("session[%d] wait ...", s.handle);
        sleep_ms(30);
    }
    PR_DEBUG("session[%d] concurr idle[%d][%d]", s.handle, looks, zeros);
}

// Starts live video in a fixed order: playback is paused, the send thread's current frame is
// waited for, the buffers are set up, the application is told, and last the flag goes up. Raising
// the flag earlier would let the send thread run into buffers that are not ready.
void video_start(Session& s, const Header& h, const std::vector<uint32_t>& w)
{
    s.video_req = h.req_id;
    // A zero first word keeps the clarity the session already has.
    if (word(w, 0) != 0) {
        PR_DEBUG("session [%d] recv chn[%d]", s.handle, word(w, 0));
        s.clarity = word(w, 0);
    }
    bool on;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        on = s.flags & kFlagLiveVideo;
    }
    if (on || !__event_cb) {
        PR_ERR(on ? "param error or video started" : "session[%d] event cb not enable", s.handle);
        PR_ERR("CTRL VIDEO START failed");
        return;
    }
    // Resets this session's reader on the stream it is about to use, which depends on the clarity
    // set just above.
    kavo_ipc_ring_buffer_clean_user_state(clarity_channel(s.clarity), reader_of(s));
    uint32_t flags;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        flags = s.flags;
    }
    if (flags & kFlagPbPause) {
        PR_DEBUG("session[%d] [%d] pb pause", s.handle, s.index);
    } else {
        // A running playback is paused and marked as paused, so end_session still raises the
        // playback stop for it later.
        if (flags & kFlagPbVideo) {
            PR_NOTICE("session[%d] [%d] pb already start,force pause", s.handle, s.index);
            uint32_t a[1] = {s.index};
            raise_event(TRANS_PLAYBACK_PAUSE, a);
            // Taken only after the event, so the application's callback does not run with the
            // session locked.
            std::lock_guard<std::mutex> lk(s.mu);
            s.flags = (s.flags & ~kFlagPbVideo) | kFlagPbPause;
        }
        if (flags & kFlagPbAudio) {
            uint32_t a[1] = {s.index};
            raise_event(TRANS_PLAYBACK_MUTE, a);
            std::lock_guard<std::mutex> lk(s.mu);
            s.flags &= ~kFlagPbAudio;
        }
    }
    wait_concurr_idle(s);
    {
        std::lock_guard<std::mutex> lk(s.mu);
        // The frame buffer is kept over a stop and a new start; it is sized only when the session
        // has none yet.
        if (s.frame_buf.empty()) {
            const int max = kavo_ipc_ring_buffer_get_max_frame_size();
            s.frame_buf.resize(max > 0 ? static_cast<size_t>(max) : kDefaultFrameBuffer);
        }
        s.video_pkt.assign(kPacketBuffer, 0);
    }
    PR_NOTICE("session[%d] [%d] send video start to dev", s.handle, s.index);
    uint32_t a[2] = {s.index, 1};
    raise_event(TRANS_LIVE_VIDEO_START, a);
    // State and flag change together under the lock, so the send thread sees either both or
    // neither.
    std::lock_guard<std::mutex> lk(s.mu);
    s.state = 2;
    s.flags |= kFlagLiveVideo;
    PR_NOTICE("session video start[%d]", s.handle);
}

// Tells the application first and then drops the flag. A video packet still held before its first
// byte is released by that, unless the playback flag is set.
void video_stop(Session& s)
{
    {
        std::lock_guard<std::mutex> lk(s.mu);
        if (!(s.flags & kFlagLiveVideo)) {
            PR_ERR("param error or session cmd[%d]", s.flags);
            PR_ERR("CTRL VIDEO STOP failed");
            return;
        }
    }
    PR_NOTICE("session[%d] [%d] send video stop to dev", s.handle, s.index);
    uint32_t a[2] = {s.index, 1};
    raise_event(TRANS_LIVE_VIDEO_STOP, a);
    std::lock_guard<std::mutex> lk(s.mu);
    s.state = 1;
    s.flags &= ~kFlagLiveVideo;
    PR_NOTICE("session[%d] video stop", s.handle);
}

// Refuses a second start while audio is live. The packet buffer is filled under the same lock that
// raises the flag, so the send thread does not meet the flag with an empty buffer.
void audio_start(Session& s, const Header& h)
{
    s.audio_req = h.req_id;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        if (s.flags & kFlagLiveAudio) {
            PR_ERR("param error or audio started");
            return;
        }
    }
    PR_NOTICE("session[%d] [%d] send audio start to dev", s.handle, s.index);
    uint32_t a[1] = {s.index};
    raise_event(TRANS_LIVE_AUDIO_START, a);
    kavo_ipc_ring_buffer_clean_user_state(E_IPC_STREAM_AUDIO_MAIN, reader_of(s));
    std::lock_guard<std::mutex> lk(s.mu);
    s.audio_pkt.assign(kPacketBuffer, 0);
    s.state = 2;
    s.flags |= kFlagLiveAudio;
}

void audio_stop(Session& s)
{
    {
        std::lock_guard<std::mutex> lk(s.mu);
        if (!(s.flags & kFlagLiveAudio)) {
            PR_ERR("param error or audio not start");
            return;
        }
    }
    PR_NOTICE("session[%d] [%d] send audio stop to dev", s.handle, s.index);
    uint32_t a[1] = {s.index};
    raise_event(TRANS_LIVE_AUDIO_STOP, a);
    std::lock_guard<std::mutex> lk(s.mu);
    s.flags &= ~kFlagLiveAudio;
}

// The speaker is shared by all sessions, so a start is refused while any session holds it. The
// second reply word is 3 when it started and 2 when it was refused, also if the application's
// callback returns nonzero.
void speaker_start(Session& s, const Header& h, const std::vector<uint32_t>& w)
{
    Speaker& sp = module().speaker;
    if (!__event_cb || sp.started) {
        PR_ERR("speaker already start cb[%p] session[%d]", reinterpret_cast<void*>(__event_cb), s.handle);
        reply(s, h, {word(w, 0), 2});
        return;
    }
    uint32_t a[1] = {1};
    const int rc = raise_event(TRANS_SPEAKER_START, a);
    PR_NOTICE("TRANS_SPEAKER_START return %d\n", rc);
    if (rc != 0) {
        reply(s, h, {word(w, 0), 2});
        return;
    }
    // Everything the speaker task reads of this talk-back is in place
    // before it sees the start.
    sp.req_id = h.req_id;
    sp.frames = 0;
    sp.kind = s.kind;
    sp.owner = s.handle;
    sp.started = true;
    reply(s, h, {word(w, 0), 3});
}

// Answers with 1 before it acts, so that reply confirms the request and not its outcome; a start
// or stop that fails is only logged.
void live_control(Session& s, const Header& h, const std::vector<uint32_t>& w)
{
    const uint32_t op = word(w, 1);
    log_add_num(22, static_cast<int32_t>(op));
    reply(s, h, {word(w, 0), 1});
    switch (op) {
    case 0: video_start(s, h, w); break;
    case 3: video_stop(s); break;
    case 4: audio_start(s, h); break;
    case 5: audio_stop(s); break;
    default: PR_ERR("CTRL ERROR chn[%d] op[%d]", word(w, 0), op); break;
    }
}

// The first reply says that the request arrived; for a start, speaker_start sends a second one
// with the result.
void speaker_control(Session& s, const Header& h, const std::vector<uint32_t>& w)
{
    const uint32_t op = word(w, 1);
    log_add_num(24, static_cast<int32_t>(op));
    reply(s, h, {word(w, 0), 1});
    if (op == 0) speaker_start(s, h, w);
    else if (op == 1) speaker_stop(s);
    else PR_ERR("cmd [%d] error", op);
}

void set_clarity(Session& s, const Header& h, const std::vector<uint32_t>& w)
{
    const uint32_t v = word(w, 1);
    log_add_num(25, static_cast<int32_t>(v));
    // The application gets 1 for clarity 4 and 0 for any other value, while the session keeps the
    // value as sent.
    uint32_t a[1] = {v == 4 ? 1u : 0u};
    raise_event(TRANS_LIVE_VIDEO_CLARITY_SET, a);
    // Video headers carry this request's id from the next frame on.
    s.video_req = h.req_id;
    s.clarity = v;
    reply(s, h, {word(w, 0), 3});
}

// Maps a command number to its handler or fixed answer. Without an application callback nothing is
// answered at all, not even the fixed queries.
void dispatch(Session& s, const Header& h, const std::vector<uint32_t>& w)
{
    if (!__event_cb) {
        PR_ERR("event call back not init");
        return;
    }
    const Module& m = module();
    switch (h.cmd) {
    case 0: break;
    case 1: {
        // The second element is the place for the application's answer; it stays 0 if the callback
        // does not fill it.
        uint32_t a[2] = {word(w, 0), 0};
        raise_event(TRANS_ABILITY_QUERY, a);
        reply(s, h, {word(w, 0), a[1]});
        break;
    }
    case 2: reply(s, h, {word(w, 0), 1, m.spk_codec, m.spk_sample, m.spk_bits, m.spk_channel}); break;
    case 3:
    case 7:
    case 11:
        // Playback and download are served by the SD playback sessions,
        // which this layer does not carry yet.
        reply(s, h, {word(w, 0), 2});
        break;
    case 4: reply(s, h, {word(w, 0), 2}); break;
    case 5: reply(s, h, {word(w, 0), 6, s.clarity}); break;
    case 6: live_control(s, h, w); break;
    case 8: speaker_control(s, h, w); break;
    case 9: set_clarity(s, h, w); break;
    case 10: reply(s, h, {0x00010001u}); break;
    default:
        PR_ERR("CTRL CMD ERROR[%d]", h.cmd);
        // An unknown command still gets a reply, so the client is not left waiting for one.
        reply(s, h, {0, 0});
        break;
    }
}

// Reads exactly `n` bytes into `dst`, taking the bytes that came with the
// login first. 0 done, 1 nothing yet (call again), -1 the client has gone.
int take(Session& s, uint8_t* dst, size_t n, size_t& have)
{
    // Bytes in carry arrived before anything the channel still holds, so they must be used up
    // first to keep the stream in order.
    while (have < n && !s.carry.empty()) {
        dst[have++] = s.carry.front();
        s.carry.erase(s.carry.begin());
    }
    if (have >= n) return 0;
    // Asks just for what is missing: with 5 of 8 bytes present it asks for 3, and have keeps the
    // count between calls.
    int len = static_cast<int>(n - have);
    // The wait is limited to 100 ms so that the request loop gets to check its run flag.
    const int rc = kavo_p2p_rtc_recv(s.handle, 0, dst + have, &len, 100);
    if (rc == -3) return 1;
    if (client_gone(rc)) {
        PR_NOTICE("session[%d] was close by client ret[%d]", s.handle, rc);
        return -1;
    }
    if (rc < 0) {
        PR_ERR("session[%d] ###### error ret = [%d]", s.handle, rc);
        return 1;
    }
    have += static_cast<size_t>(len);
    return have >= n ? 0 : 1;
}

// Runs the request loop until the run flag drops or the session ends.
void request_loop(Session& s)
{
    uint8_t buf[kRequestBuffer] = {};
    size_t have = 0;
    bool header_taken = false;
    Header h;
    for (uint32_t turn = 1; s.run == 1; ++turn) {
        if (turn % 100 == 0) PR_DEBUG("session [%d] alive", s.handle);
        // The body is read in behind the header, in the same buffer. For a body of 8 bytes the
        // need grows by 8 while have already covers the header.
        const size_t need = header_taken ? kHeaderSize + h.len : kHeaderSize;
        const int rc = take(s, buf, need, have);
        if (rc < 0) return;
        if (rc > 0) continue;
        if (!header_taken) {
            h = parse_header(buf);
            const HeaderCheck c = check_header(h);
            // Drops these bytes and takes the next ones as a new header; the session goes on.
            if (c == HeaderCheck::bad_mark) {
                PR_ERR("session[%d] read data error mark[0x%x]", s.handle, h.mark);
                have = 0;
                continue;
            }
            if (c == HeaderCheck::too_long) {
                PR_ERR("session[%d] read data error len[%u]", s.handle, h.len);
                return;
            }
            header_taken = true;
            // Goes back to read the body; a request without one is dispatched in this same turn.
            if (h.len > 0) continue;
        }
        // Only whole words are passed on: a body of 10 bytes gives two words, and its last two
        // bytes are left out.
        std::vector<uint32_t> words(h.len / 4);
        for (size_t i = 0; i < words.size(); ++i) words[i] = get_u32(buf + kHeaderSize + 4 * i);
        dispatch(s, h, words);
        std::memset(buf, 0, sizeof buf);
        have = 0;
        header_taken = false;
    }
}

// Takes the session down step by step: close the transport, tell the application which streams
// stop, clear the flags, release the speaker, end the send thread, and empty the session last. The
// buffers must outlive the send thread, so the reset may not move ahead of the join.
void end_session(Session& s)
{
    // Kept in a local because reset_session sets the session's handle to -1 while the last log
    // lines still need it.
    const int h = s.handle;
    PR_NOTICE("session[%d]exit", h);
    PR_NOTICE("close session[%d]", h);
    log_add_num(41, h);
    kavo_p2p_rtc_close(h, 6);
    uint32_t flags;
    {
        // The events below work from this copy, as the flags themselves are cleared further down.
        std::lock_guard<std::mutex> lk(s.mu);
        flags = s.flags;
    }
    if (__event_cb) {
        if (flags & kFlagLiveVideo) {
            PR_NOTICE("session[%d] [%d] send video stop to dev", h, s.index);
            uint32_t a[2] = {s.index, 1};
            raise_event(TRANS_LIVE_VIDEO_STOP, a);
            kavo_ipc_ring_buffer_clean_user_state(clarity_channel(s.clarity), reader_of(s));
        }
        if (flags & kFlagLiveAudio) {
            PR_NOTICE("session[%d] [%d] send audio stop to dev", h, s.index);
            uint32_t a[1] = {s.index};
            raise_event(TRANS_LIVE_AUDIO_STOP, a);
        }
        if (flags & (kFlagPbVideo | kFlagPbPause)) {
            uint32_t a[1] = {s.index};
            raise_event(TRANS_PLAYBACK_STOP, a);
        }
        if (flags & kFlagPbAudio) {
            uint32_t a[1] = {s.index};
            raise_event(TRANS_PLAYBACK_MUTE, a);
        }
        PR_DEBUG("session[%d] cmd[%x]\n", h, flags);
    }
    {
        std::lock_guard<std::mutex> lk(s.mu);
        // The flags fall before send_run changes. A packet held before its first byte looks at the
        // flags alone, so this is what lets the send thread come back.
        s.state = 1;
        s.flags = 0;
    }
    // Stops the speaker only if this session holds it; a talk-back of another session goes on.
    if (module().speaker.owner == h && module().speaker.started) speaker_stop(s);
    {
        std::lock_guard<std::mutex> lk(s.mu);
        s.send_run = 2;
    }
    // There is no time limit here: the teardown waits until the send thread has left its loop.
    for (int step = 1; s.send_alive; ++step) {
        if (step % 100 == 0) PR_DEBUG("wait for video and audio task exit...");
        sleep_ms(30);
    }
    if (s.send_thread.joinable()) s.send_thread.join();
    wait_concurr_idle(s);
    reset_session(s);
    PR_NOTICE("init over session[%d]", h);
    log_add_num(42, h, true);
    // Lowered last, so the session counts as open until its slot has been reset.
    --module().open_count;
}

}  // namespace

// Puts the slot back to its idle values. The senders refuse to work on empty packet buffers, so
// frames cannot go out until a new start fills them.
void reset_session(Session& s)
{
    std::lock_guard<std::mutex> lk(s.mu);
    s.frame_buf = {};
    s.video_pkt = {};
    s.audio_pkt = {};
    s.carry = {};
    s.handle = -1;
    s.flags = 0;
    s.video_req = s.audio_req = 0;
    s.packing = 0;
    s.key_frames = 0;
    s.send_run = 0;
    s.kind = 0;
    s.clarity = initial_clarity();
    s.state = 0;
}

// Only the session that started the speaker can stop it. Returns -1 if it is not running or
// belongs to another session, otherwise the callback's result, or 99 without a callback. The
// speaker counts as stopped only when that result is 0.
int speaker_stop(Session& s)
{
    Speaker& sp = module().speaker;
    if (!sp.started) {
        PR_ERR("speaker not start");
        return -1;
    }
    if (sp.owner != s.handle) {
        PR_ERR("speaker session not match [%d] [%d]", sp.owner.load(), s.handle);
        return -1;
    }
    uint32_t a[1] = {1};
    const int rc = __event_cb ? raise_event(TRANS_SPEAKER_STOP, a) : 99;
    // The owner stays until the next start: a frame the task is inside of
    // is read to its end, so the channel stays framed for that start; with
    // the speaker stopped the task reads no further header.
    if (rc == 0) sp.started = false;
    PR_NOTICE("TRANS_SPEAKER_Stop return %d\n", rc);
    return rc;
}

// Thread body of one session. The alive mark falls after end_session, so whoever sees it cleared
// finds the slot already reset.
void session_command_thread(Session* s)
{
    pthread_setname_np(pthread_self(), "p2p_session");
    PR_NOTICE("New Thread To proc New Session:%d", s->handle);
    s->state = 1;
    s->alive = true;
    request_loop(*s);
    end_session(*s);
    s->alive = false;
}

}  // namespace transfer
