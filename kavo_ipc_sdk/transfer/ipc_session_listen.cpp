// The session listener: accepts the transport's sessions, checks each
// phone's login record, gives the session a slot and starts its command and
// send threads; and the liveness detector that closes silent sessions.
#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "kavo_p2p_rtc.h"
#include "transfer_state.h"
#include "uni_log.h"

namespace transfer {
namespace {

// These three results end the login read at once. Any other result, errors included, just uses up
// one of the tries in read_login.
bool client_gone(int rc) { return rc == -12 || rc == -13 || rc == -14; }

enum class LoginRead { ok, gone, timeout, too_long, bad_mark };

// Reads the 104-byte login record. Bytes after it are kept for the command
// thread when they start a request (a phone may send its first request
// right behind the login); anything else makes the record too long.
LoginRead read_login(int h, uint8_t rec[kLoginSize], std::vector<uint8_t>& carry)
{
    uint8_t buf[kRequestBuffer];
    size_t got = 0;
    // The limit is on tries, not on time. Each recv that brings a piece of the record uses one up,
    // so a record arriving in more than 100 pieces ends as a timeout even though the phone kept
    // sending.
    for (int tries = 0; tries < 100 && got < kLoginSize; ++tries) {
        // In: the free space left in buf; out: the bytes received. It has to be set again for each
        // try, and it counts towards got only when the call returned 0.
        int len = static_cast<int>(sizeof buf - got);
        const int rc = kavo_p2p_rtc_recv(h, 0, buf + got, &len, 100);
        if (client_gone(rc)) {
            PR_NOTICE("session[%d] was close by client ret[%d]", h, rc);
            return LoginRead::gone;
        }
        if (rc == 0 && len > 0) got += static_cast<size_t>(len);
    }
    if (got < kLoginSize) {
        PR_ERR("get userinfo timeout session[%d]", h);
        return LoginRead::timeout;
    }
    if (got > kLoginSize) {
        uint8_t mark[4];
        put_u32(mark, kMark);
        // With fewer than 4 extra bytes only those present are compared. For 106 bytes received,
        // extra is 2 and the first two bytes of the mark must match; the command thread gets them
        // in carry and has to complete the request itself.
        const size_t extra = got - kLoginSize;
        if (std::memcmp(buf + kLoginSize, mark, extra < 4 ? extra : 4) != 0) {
            PR_ERR("get userinfo error session[%d]", h);
            return LoginRead::too_long;
        }
        carry.assign(buf + kLoginSize, buf + got);
    }
    std::memcpy(rec, buf, kLoginSize);
    std::memset(buf, 0, sizeof buf);
    // The record's own mark is checked last, so carry may already be filled when this fails. The
    // listen loop uses a new carry for each session and drops it on failure.
    if (get_u32(rec) != kMark) {
        PR_ERR("session[%d] read data error mark[0x%x]", h, get_u32(rec));
        return LoginRead::bad_mark;
    }
    return LoginRead::ok;
}

// Runs on the listener thread, so both the read and the limiter's wait hold up the accepting of
// further sessions.
bool login_ok(int h, std::vector<uint8_t>& carry)
{
    Module& m = module();
    uint8_t rec[kLoginSize];
    if (read_login(h, rec, carry) != LoginRead::ok) return false;
    // The wait comes after the record is read and before it is compared, so after failed logins a
    // correct password is delayed just like a wrong one.
    const uint64_t wait = m.limiter.wait_ms(now_ms());
    if (wait) {
        PR_NOTICE("login of session[%d] waits %llu ms after failed logins", h, static_cast<unsigned long long>(wait));
        sleep_ms(static_cast<uint32_t>(wait));
    }
    PR_DEBUG("compare passwd");
    const bool ok = check_login(rec, m.login.user, m.login.password, m.login.local_key) == LoginCheck::ok;
    std::memset(rec, 0, sizeof rec);
    PR_NOTICE(ok ? "auth success" : "auth failed");
    return ok;
}

// Reached for each false from login_ok, so a timeout, a malformed record or a phone that hung up
// counts with the limiter in the same way as a wrong password.
void refuse_login(int h)
{
    Module& m = module();
    PR_ERR("check userinfo error");
    kavo_p2p_rtc_close(h, 5);
    PR_NOTICE("Close session[%d] \n", h);
    log_add_num(17, h, true);
    const uint64_t now = now_ms();
    m.limiter.on_failure(now);
    // The limiter decides when the failures call for sending the password to the service again,
    // and report_done tells it whether update_pw succeeded (returned 0).
    if (m.limiter.should_report(now)) {
        PR_NOTICE("resend p2p passwd to service");
        m.limiter.report_done(now, env().update_pw(m.login.password) == 0);
    }
}

Session* idle_session()
{
    PR_DEBUG("__p2p_get_idle_session begin\n");
    Session* found = nullptr;
    for (Session& s : module().sessions) {
        // Both tests are needed: state alone could be 0 while alive is still set for the slot's
        // last command thread. The slot found stays free without a lock because the listener
        // thread alone hands out slots.
        if (s.state == 0 && !s.alive) {
            found = &s;
            break;
        }
    }
    PR_DEBUG("__p2p_get_idle_session end\n");
    return found;
}

// A session thread could not start: the session is closed and the slot
// stays free. Called under the slot's mutex.
void abandon_start(Session& s, int h, uint8_t record)
{
    const int rc = kavo_p2p_rtc_close(h, 3);
    PR_ERR("force close session[%d]ret[%d]", h, rc);
    log_add_num(record, h, true);
    s.handle = -1;
    s.kind = 0;
    s.carry.clear();
}

// The slot's mutex is held to the end, so stop_all and the close-all call, which take it, find the
// slot either untouched, abandoned or fully started. The fields are filled in before the threads
// start because both threads get a pointer to the slot.
void start_session(Session& s, int h, std::vector<uint8_t> carry)
{
    Module& m = module();
    std::lock_guard<std::mutex> lk(s.mu);
    s.handle = h;
    s.kind = 1;
    s.carry = std::move(carry);
    s.send_run = 1;
    // std::thread throws when no thread can be created. Uncaught, that would leave the listener
    // thread's function and end the process.
    try {
        s.send_thread = std::thread(session_send_thread, &s);
    } catch (...) {
        PR_ERR("create p2p video send task failed session[%d]idx[%d]", h, s.index);
        abandon_start(s, h, 19);
        return;
    }
    PR_DEBUG("__p2p_video_send_proc create session[%d]idx[%d]", h, s.index);
    s.run = 1;
    // Set before the thread starts; set afterwards, it could overwrite a change the new thread had
    // already made.
    s.alive = true;
    try {
        // Detached, so nobody can join it; stop_all polls alive instead.
        std::thread(session_command_thread, &s).detach();
    } catch (...) {
        s.alive = false;
        PR_ERR("session[%d] proc_task start failed", h);
        // The send thread must be gone before the slot is handed back. The join happens with the
        // slot's mutex held, so that thread has to be able to see send_run and end without taking
        // it.
        s.send_run = 2;
        s.send_thread.join();
        abandon_start(s, h, 20);
        return;
    }
    const int open = ++m.open_count;
    PR_NOTICE("create p2p sessions. cur online session num = %d", open);
    // Set last: the detector and the viewer count skip slots in state 0, so they pass over one
    // that is still being started.
    s.state = 1;
}

void listen_loop()
{
    Module& m = module();
    while (m.listen_run == 1) {
        PR_NOTICE("mqtt p2p LISTEN session........");
        log_add_text(16, "v3 listen");
        const int h = kavo_p2p_rtc_listen();
        // Checked again because stop_all changes listen_run and then breaks the blocked listen
        // call; that wake-up must not be logged and retried as a failed listen.
        if (m.listen_run != 1) break;
        if (h < 0) {
            PR_ERR("listen failed session[%d] \n", h);
            sleep_ms(1000);
            continue;
        }
        kavo_p2p_rtc_session_info_t info{};
        // When the query itself fails, the session is not refused but goes on to the normal login.
        if (kavo_p2p_rtc_get_session_info(h, &info) == 0 && info.is_webrtc) {
            // No WebRTC viewer module is linked into this layer yet.
            kavo_p2p_rtc_close(h, 7);
            continue;
        }
        PR_NOTICE("listen ok session[%d]", h);
        std::vector<uint8_t> carry;
        if (!login_ok(h, carry)) {
            refuse_login(h);
            continue;
        }
        m.limiter.on_success();
        Session* s = idle_session();
        if (!s) {
            PR_NOTICE("kavo_p2p_rtc_close begin\n");
            kavo_p2p_rtc_close(h, 4);
            PR_ERR("no value able session please check process\n");
            log_add_num(18, h, true);
            sleep_ms(3000);
            continue;
        }
        start_session(*s, h, std::move(carry));
    }
}

}  // namespace

// The flag is set before the thread starts because the loop tests it first. The listener must not
// be running already: assigning to a joinable std::thread ends the process.
int start_listener()
{
    Module& m = module();
    m.listen_run = 1;
    try {
        m.listener = std::thread([] {
            pthread_setname_np(pthread_self(), "p2p_mqtt");
            listen_loop();
        });
    } catch (...) {
        m.listen_run = 0;
        return -1;
    }
    return 0;
}

// Each round compares a slot's key_frames with the value of the round before. With the default
// step of 100 ms a round lasts 100 x 100 ms = 10 s, and the close comes at the 120th unchanged
// round in a row, after about 20 minutes.
void detector_thread()
{
    pthread_setname_np(pthread_self(), "p2p_detect");
    Module& m = module();
    PR_NOTICE("Begin to session detech");
    // Sized once and indexed like the slot table, so the table must keep its size while this
    // thread runs.
    std::vector<uint32_t> last(m.sessions.size(), 0), still(m.sessions.size(), 0);
    while (m.detect_run == 1) {
        for (size_t i = 0; i < m.sessions.size(); ++i) {
            Session& s = m.sessions[i];
            if (s.state == 0) continue;
            int handle;
            {
                std::lock_guard<std::mutex> lk(s.mu);
                handle = s.handle;
            }
            const uint32_t now = s.key_frames;
            const uint32_t before = last[i];
            if (now == last[i]) {
                if (++still[i] > 119) {
                    PR_ERR("session[%d] staticCnt[%u]must close", handle, still[i]);
                    // Closes the transport session but leaves the slot's state alone. With the
                    // counters back at 0, a slot that stays in use gets another full count before
                    // the next close.
                    kavo_p2p_rtc_close(handle, 8);
                    last[i] = 0;
                    still[i] = 0;
                    log_add_num(52, handle, true);
                }
            } else {
                last[i] = now;
                still[i] = 0;
            }
            PR_DEBUG("session[%d] detech staticCnt[%d]lstCnt[%d]vIFrameCnt[%d]", handle, still[i], last[i], now);
            char text[32];
            std::snprintf(text, sizeof text, "|%d|%04d|%04d", handle, before, now);
            log_add_text(static_cast<uint8_t>(61 + i), text);
        }
        // The pause is cut into 100 steps so that stop_all, which joins this thread, waits about
        // one step and not a whole round.
        for (int k = 0; k < 100; ++k) {
            if (m.detect_run != 1) {
                PR_NOTICE("task exit");
                return;
            }
            sleep_ms(env().detector_step_ms);
        }
        PR_DEBUG("session detect run");
    }
}

// The order matters: the listener goes first so that no new session starts, then the sessions,
// then the detector and speaker tasks, which use the module. The log and the module are deleted
// last, when none of these threads can touch them.
void stop_all()
{
    Module& m = module();
    m.listen_run = 2;
    kavo_p2p_rtc_listen_break();
    if (m.listener.joinable()) m.listener.join();
    for (Session& s : m.sessions) {
        std::lock_guard<std::mutex> lk(s.mu);
        if (s.state != 0 && s.kind == 1) kavo_p2p_rtc_close(s.handle, 6);
        s.run = 2;
    }
    // A second pass without the mutex: all sessions have been told to end before the first wait,
    // and a command thread that needs its slot's mutex can still get it.
    for (Session& s : m.sessions) {
        while (s.alive) sleep_ms(10);
    }
    m.detect_run = 2;
    m.speaker_run = 2;
    if (m.detector.joinable()) m.detector.join();
    if (m.speaker_task.joinable()) m.speaker_task.join();
    if (m.log) delete_log_seq(m.log);
    m.log = nullptr;
    reset_module();
}

}  // namespace transfer
