// RTC API: the process-wide context, start-up and shutdown with the four
// threads, the worker loop, posting control commands, the accept list that
// connect and listen wait on, and the session lookups of the API functions.
#include <cjson/cJSON.h>
#include <mbedtls/error.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "kavo_p2p_log.h"
#include "kavo_p2p_misc.h"
#include "kavo_rtc_core.h"

using namespace kavo_rtc;

namespace {

// Puts blocking C calls in front of an engine that runs on its own threads. API functions turn
// requests into JSON commands for the inbox; the worker thread parses them, runs the uv loop and
// handles signaling. Results of connect and listen come back as accept records, which wait_accept
// collects under accept_mu, while calls on an open session take a reference with get_session and
// drop it with put_session. Start-up and shutdown hold g_init_mu from start to end, and
// kavo_p2p_rtc_init must succeed before the other calls can do their work.
std::mutex g_init_mu;
// Set only after all four threads have started, and cleared after they have ended. Null means "not
// initialised".
Context *g_ctx = nullptr;

#define LOGD(...) KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kLogFile, __VA_ARGS__)
#define LOGI(...) KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kLogFile, __VA_ARGS__)
#define LOGE(...) KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, kLogFile, __VA_ARGS__)

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
// Takes over the cJSON tree. A null from a failed parse is fine, since unique_ptr does not call
// its deleter on null.
Json json(cJSON *p) { return Json(p, cJSON_Delete); }

std::string print(cJSON *obj)
{
    std::unique_ptr<char, decltype(&cJSON_free)> t(cJSON_PrintUnformatted(obj), cJSON_free);
    return t ? std::string(t.get()) : std::string();
}

Context *acquire()
{
    // Init and deinit hold this mutex throughout, so an API call made meanwhile waits here for
    // their outcome.
    std::lock_guard<std::mutex> lk(g_init_mu);
    return g_ctx;
}

void worker_main(Context *ctx)
{
    pthread_setname_np(pthread_self(), "kavo_p2p");
    uv_timer_init(&ctx->loop, &ctx->tick);
    // The callback is empty on purpose: the timer keeps uv_run from blocking for longer than about
    // 200 ms, so quit, the inbox and a pending local id are looked at regularly.
    uv_timer_start(&ctx->tick, [](uv_timer_t *) {}, 200, 200);
    WholeMessage m;
    while (!ctx->quit) {
        // Empties the inbox before the loop runs again. The one WholeMessage is reused, so a
        // message's text is gone once the next is popped.
        while (pop_whole(ctx->inbox, m, false) == 1) {
            LOGI("ctx process incomming msg: topic(%d), %d bytes\n", m.type, m.length);
            Json root = json(cJSON_ParseWithLength(m.buf.data(), static_cast<size_t>(m.length)));
            if (m.type == MSG_SIGNALING) {
                if (!root) {
                    LOGE("invalid webrtc signaling: not a json (%d bytes)\n", m.length);
                    continue;
                }
                process_signaling(ctx, root.get());
            } else if (m.type == MSG_CONTROL) {
                if (!root) {
                    LOGE("invalid control msg: not a json (%d bytes)\n", m.length);
                    continue;
                }
                process_control(ctx, root.get());
            }
        }
        // A new local id has to wait until no session is left, because running sessions were set
        // up under the old one. Until then it is tried again on each pass.
        if (ctx->pending_set) {
            std::lock_guard<std::mutex> lk(ctx->list_mu);
            if (ctx->sessions.empty() && ctx->session_count == 0) {
                std::snprintf(ctx->opt.local_id, sizeof ctx->opt.local_id, "%s", ctx->pending_local_id.c_str());
                ctx->pending_set = false;
                ctx->pending_local_id.clear();
            }
        }
        // Handles one batch of events, blocking until something happens. The sleep keeps this from
        // spinning if the loop ever has nothing active.
        if (uv_run(&ctx->loop, UV_RUN_ONCE) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

void async_main(Context *ctx)
{
    pthread_setname_np(pthread_self(), "kavo_p2p_async");
    char version[128];
    std::snprintf(version, sizeof version, "{\"kavo_p2p_sdk_version\":\"%s, %s %s\"}", "kavo_p2p_sdk_v3.3.1",
                  __DATE__, __TIME__);
    // The version goes through the same queue as other log messages, so it reaches the user's log
    // callback from this thread.
    kavo_p2p_msg_queue_push(ctx->async_out, MSG_LOG, version, static_cast<int>(std::strlen(version)));
    WholeMessage m;
    auto cert = std::make_unique<CertRecord>();
    while (!ctx->quit) {
        // Keeps one certificate in stock, so that the slow key generation happens here and not
        // while a session is being set up. If make_cert fails, the next round tries again.
        if (kavo_p2p_msg_queue_size(ctx->certs) == 0 && make_cert(*cert)) {
            kavo_p2p_msg_queue_push(ctx->certs, MSG_CERT, cert.get(), sizeof(CertRecord));
        }
        const int got = pop_whole(ctx->async_out, m, false);
        if (got < 0) {
            break;
        }
        if (got == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }
        // A text of 8191 bytes still passes; 8192 is dropped.
        if (m.length >= 8192) {
            LOGE("ctx process async task: log size >= 8KB, drop...\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }
        if (m.type == MSG_LOG && ctx->opt.cb.log) {
            LOGI("ctx process async task: topic(%d), %d bytes\n", m.type, m.length);
            // Runs on this thread, so a slow callback holds up later log messages and the making
            // of the next certificate.
            ctx->opt.cb.log(m.buf.data(), m.length);
        }
    }
}

void free_context(Context *ctx)
{
    // srtp_shutdown pairs with srtp_init, and crypto_ready is set only when that succeeded.
    if (ctx->crypto_ready) srtp_shutdown();
    mbedtls_ctr_drbg_free(&ctx->drbg);
    mbedtls_entropy_free(&ctx->entropy);
    for (auto *q : {ctx->certs, ctx->async_out, ctx->inbox, ctx->mqtt_out, ctx->lan_out}) {
        kavo_p2p_msg_queue_destroy(q);
    }
    delete ctx;
}

// Ends the threads first and then tears down what they used. It also serves a start-up that failed
// half-way, where some threads never began.
void stop_threads(Context *ctx)
{
    // Must come before the queues close and the wake-up: a thread that wakes and still sees quit
    // unset would go back to waiting.
    ctx->quit = true;
    for (auto *q : {ctx->certs, ctx->async_out, ctx->inbox, ctx->mqtt_out, ctx->lan_out}) {
        kavo_p2p_msg_queue_close(q);
    }
    // Gets the worker out of a blocking uv_run.
    uv_async_send(&ctx->wake);
    for (auto *t : {&ctx->worker, &ctx->async_task, &ctx->mqtt_task, &ctx->lan_task}) {
        // A thread that was never started is not joinable and is skipped.
        if (t->joinable()) t->join();
    }
    {
        std::lock_guard<std::mutex> lk(ctx->accept_mu);
        ctx->accept_cv.notify_all();
    }
    // Callers inside connect or listen still use accept_mu and accept_cv, so the context must live
    // until they have left. Repeating the notification also reaches one that began waiting late.
    while (ctx->waiters > 0) {
        {
            std::lock_guard<std::mutex> lk(ctx->accept_mu);
            ctx->accept_cv.notify_all();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The worker is gone: the sessions and the loop's handles are closed here.
    std::vector<Session *> all;
    {
        std::lock_guard<std::mutex> lk(ctx->list_mu);
        // Sessions already being closed are in a separate list and need destroying as well.
        all.swap(ctx->sessions);
        all.insert(all.end(), ctx->closing.begin(), ctx->closing.end());
    }
    for (Session *s : all) {
        session_destroy(s);
    }
    if (uv_is_active(reinterpret_cast<uv_handle_t *>(&ctx->tick)) ||
        ctx->tick.type == UV_TIMER) {
        uv_close(reinterpret_cast<uv_handle_t *>(&ctx->tick), nullptr);
    }
    uv_close(reinterpret_cast<uv_handle_t *>(&ctx->wake), nullptr);
    // Closes the handles that remain. Closing one twice is an error in libuv, so those already
    // closing, like tick and wake, are passed over.
    uv_walk(
        &ctx->loop,
        [](uv_handle_t *h, void *) {
            if (!uv_is_closing(h)) uv_close(h, nullptr);
        },
        nullptr);
    // uv_close finishes only when the loop runs, and uv_loop_close refuses a loop with open
    // handles.
    uv_run(&ctx->loop, UV_RUN_DEFAULT);
    uv_loop_close(&ctx->loop);
}

// Blocks until a matching record arrives or the context shuts down; 0 means out was filled, -1
// means shutdown. It has no time limit of its own, so a connect ends only when something pushes a
// record for its session.
int wait_accept(Context *ctx, int incoming, const std::string &session_id, AcceptRecord &out)
{
    // Counted before the lock is taken, so stop_threads also waits for a caller still on its way
    // in.
    ++ctx->waiters;
    std::unique_lock<std::mutex> lk(ctx->accept_mu);
    bool found = false;
    ctx->accept_cv.wait(lk, [&] {
        if (ctx->quit) return true;
        for (auto it = ctx->accepts.begin(); it != ctx->accepts.end(); ++it) {
            // A listener takes the oldest incoming record whatever its session id. A connect takes
            // only the record of its own session, so parallel connects do not steal each other's
            // results.
            if (it->incoming == incoming && (incoming || it->session_id == session_id)) {
                out = *it;
                // Removing the record under the lock hands it to exactly one caller.
                ctx->accepts.erase(it);
                found = true;
                return true;
            }
        }
        return false;
    });
    lk.unlock();
    --ctx->waiters;
    return found ? 0 : -1;
}

std::string command(const char *cmd, cJSON *args)
{
    Json root = json(cJSON_CreateObject());
    cJSON_AddStringToObject(root.get(), "cmd", cmd);
    // The new object takes ownership of args, so callers must not free it. A null args becomes an
    // empty object, as in {"cmd":"connect_break","args":{}}.
    cJSON_AddItemToObject(root.get(), "args", args ? args : cJSON_CreateObject());
    return print(root.get());
}

void post_close(Context *ctx, int handle, int reason)
{
    cJSON *args = cJSON_CreateObject();
    // The handle travels as text but the reason as a number, so the code reading the command has
    // to treat the two differently.
    cJSON_AddStringToObject(args, "handle", std::to_string(handle).c_str());
    cJSON_AddNumberToObject(args, "reason", reason);
    post_command(ctx, command("close", args));
}

bool set_string(cJSON *obj, const char *key, const std::string &value)
{
    cJSON *old = cJSON_GetObjectItemCaseSensitive(obj, key);
    // An existing value of another type is left alone and reported as false, which makes connect
    // refuse the token.
    if (old && !cJSON_IsString(old)) return false;
    if (old) {
        cJSON_ReplaceItemInObjectCaseSensitive(obj, key, cJSON_CreateString(value.c_str()));
    } else {
        cJSON_AddStringToObject(obj, key, value.c_str());
    }
    return true;
}

std::string random_text(size_t n)
{
    // Room for n characters and a terminator; resize then cuts the string back to n.
    std::string s(n + 1, '\0');
    kavo_p2p_misc_random_string(&s[0], n + 1);
    s.resize(n);
    return s;
}

std::string random_hex_key()
{
    uint8_t key[16];
    kavo_p2p_misc_random_bytes(key, sizeof key);
    // 16 bytes give 32 hex digits, plus one byte for the terminator.
    char hex[33];
    kavo_p2p_misc_bin_to_hex(hex, sizeof hex, key, sizeof key, 0);
    return hex;
}

bool is_hex_key(const cJSON *v)
{
    if (!cJSON_IsString(v) || std::strlen(v->valuestring) != 32) return false;
    for (const char *p = v->valuestring; *p; ++p) {
        if (kavo_p2p_misc_hex_value(*p) < 0) return false;
    }
    return true;
}

// Posts a command whose one argument is a string.
int post_one(const char *cmd, const char *key, const char *value, const char *what)
{
    Context *ctx = acquire();
    if (!ctx) {
        LOGE("p2p sdk not inited\n");
        return KAVO_P2P_RTC_ENOTINIT;
    }
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kLogFile, what, value ? value : "");
    cJSON *args = cJSON_CreateObject();
    cJSON_AddStringToObject(args, key, value ? value : "");
    // Success means only that the command was queued. What the worker makes of it is not reported
    // back.
    post_command(ctx, command(cmd, args));
    return 0;
}

} // namespace

namespace kavo_rtc {

Context *current_context() { return acquire(); }

// Pops one message into m and gives 1 for a message, 0 for an empty queue and -1 when the pop
// fails. With block set it uses the waiting pop.
int pop_whole(kavo_p2p_msg_queue *q, WholeMessage &m, bool block)
{
    // No queued message is this long, so an untouched length means "empty".
    const int capacity = static_cast<int>(m.buf.size()) - 1;
    m.length = capacity;
    const int rc = block ? kavo_p2p_msg_queue_pop(q, &m.type, m.buf.data(), &m.length)
                         : kavo_p2p_msg_queue_try_pop(q, &m.type, m.buf.data(), &m.length);
    if (rc < 0) return -1;
    if (m.length == capacity) return 0;
    m.buf[static_cast<size_t>(m.length)] = '\0';
    // Queued texts may carry their terminating NUL: it is not part of the message.
    while (m.length > 0 && m.buf[static_cast<size_t>(m.length) - 1] == '\0') --m.length;
    return 1;
}

void init_options(kavo_p2p_rtc_options_t *opt)
{
    opt->local_id[sizeof opt->local_id - 1] = '\0';
    if (opt->max_channel_number > KAVO_P2P_RTC_MAX_CHANNELS) opt->max_channel_number = KAVO_P2P_RTC_MAX_CHANNELS;
    if (opt->max_session_number > KAVO_P2P_RTC_MAX_SESSIONS) opt->max_session_number = KAVO_P2P_RTC_MAX_SESSIONS;
    for (uint32_t i = 0; i < KAVO_P2P_RTC_MAX_CHANNELS; ++i) {
        if (i >= opt->max_channel_number) {
            // Channels beyond the configured number get no buffers, whatever the caller filled in.
            opt->max_send_buffer_size[i] = 0;
            opt->max_recv_buffer_size[i] = 0;
            continue;
        }
        // Channels 1 and 3 get the larger minimum. For channel 1 a request of 100000 becomes
        // 512000 and one of 1000000 becomes 819200; for channel 0 a request of 0 becomes 51200.
        const uint32_t floor = (i == 1 || i == 3) ? 512000 : 51200;
        for (uint32_t *v : {&opt->max_send_buffer_size[i], &opt->max_recv_buffer_size[i]}) {
            *v = std::min<uint32_t>(std::max(*v, floor), 819200);
        }
    }
    // Keeps the bitrate within 600 to 4000 kbps, so an unset 0 becomes 600.
    if (opt->video_bitrate_kbps < 600) opt->video_bitrate_kbps = 600;
    if (opt->video_bitrate_kbps > 4000) opt->video_bitrate_kbps = 4000;
}

void post_command(Context *ctx, const std::string &text)
{
    kavo_p2p_msg_queue_push(ctx->inbox, MSG_CONTROL, text.c_str(), static_cast<int>(text.size()) + 1);
    // Sent after the push, so the worker finds the command when it wakes. uv_async_send is the
    // libuv call that may be made from other threads.
    uv_async_send(&ctx->wake);
}

void push_accept(Context *ctx, const AcceptRecord &rec)
{
    std::lock_guard<std::mutex> lk(ctx->accept_mu);
    ctx->accepts.push_back(rec);
    // Waiters look for different records, so waking a single one could pick a caller this record
    // is not meant for.
    ctx->accept_cv.notify_all();
}

// Finds a session by handle and takes a reference, which the caller must give back with
// put_session. Null means there is no such session, and then nothing may be put back.
Session *get_session(Context *ctx, int handle)
{
    std::lock_guard<std::mutex> lk(ctx->list_mu);
    for (Session *s : ctx->sessions) {
        if (s->handle == handle) {
            // The count is raised while list_mu is still held, so the session cannot leave the
            // list between being found and being counted. The lock order is list_mu first, then
            // s->mu.
            std::lock_guard<std::mutex> sl(s->mu);
            ++s->refs;
            return s;
        }
    }
    return nullptr;
}

void put_session(Session *s)
{
    std::lock_guard<std::mutex> sl(s->mu);
    // Only lowers the count; nothing is destroyed here, even at zero.
    --s->refs;
}

} // namespace kavo_rtc

int kavo_p2p_rtc_get_version(void) { return KAVO_P2P_RTC_VERSION; }
int kavo_p2p_rtc_get_skill(void) { return KAVO_P2P_RTC_SKILL; }

int kavo_p2p_rtc_init(const kavo_p2p_rtc_options_t *opt)
{
    std::lock_guard<std::mutex> lk(g_init_mu);
    // A second init succeeds without doing anything, and its options are ignored.
    if (g_ctx) return 0;
    if (!opt) return -1;
    // An external AES comes as a full set: with create given, the other three callbacks are
    // required.
    if (opt->cb.aes.create && (!opt->cb.aes.on_destroy || !opt->cb.aes.on_encrypt || !opt->cb.aes.on_decrypt)) {
        LOGE("external aes needs all four callbacks\n");
        return -1;
    }
    kavo_p2p_log_set_level(KAVO_P2P_LOG_INFO);
    std::printf("kavo p2p rtc sdk version: 0x%x, %s %s\n", static_cast<unsigned>(KAVO_P2P_RTC_VERSION), __DATE__,
                __TIME__);
    auto *ctx = new Context();
    if (uv_loop_init(&ctx->loop) != 0) {
        delete ctx;
        return -1;
    }
    ctx->opt = *opt;
    // The limits are applied to the context's copy; the caller's options stay as they were.
    init_options(&ctx->opt);
    ctx->inbox = kavo_p2p_msg_queue_create();
    ctx->async_out = kavo_p2p_msg_queue_create();
    ctx->certs = kavo_p2p_msg_queue_create();
    ctx->mqtt_out = kavo_p2p_msg_queue_create();
    ctx->lan_out = kavo_p2p_msg_queue_create();
    mbedtls_entropy_init(&ctx->entropy);
    mbedtls_ctr_drbg_init(&ctx->drbg);
    // Either failure in this chain just leaves crypto_ready false, which the combined check below
    // turns into a failed init.
    if (int rc = mbedtls_ctr_drbg_seed(&ctx->drbg, mbedtls_entropy_func, &ctx->entropy, nullptr, 0); rc != 0) {
        char err[128];
        mbedtls_strerror(rc, err, sizeof err);
        LOGE("drbg seed failed! mbedtls_ctr_drbg_seed returned %d:%s\n", rc, err);
    } else if (srtp_init() != srtp_err_status_ok) {
        LOGE("kavo p2p rtc init: srtp_init\n");
    } else {
        ctx->crypto_ready = true;
    }
    ctx->current_cert = std::make_unique<CertRecord>();
    // Evaluated left to right with uv_async_init last, so on this path the loop has no handle yet
    // and can be closed directly.
    if (!ctx->crypto_ready || !ctx->inbox || !ctx->async_out || !ctx->certs || !ctx->mqtt_out || !ctx->lan_out ||
        !make_cert(*ctx->current_cert) || uv_async_init(&ctx->loop, &ctx->wake, [](uv_async_t *) {}) != 0) {
        uv_loop_close(&ctx->loop);
        free_context(ctx);
        return -1;
    }
    // From here on wake is an open handle and threads may be running, so failure has to go through
    // stop_threads before free_context.
    try {
        ctx->worker = std::thread(worker_main, ctx);
        ctx->async_task = std::thread(async_main, ctx);
        ctx->mqtt_task = std::thread(outbox_task, ctx, false);
        ctx->lan_task = std::thread(outbox_task, ctx, true);
    } catch (const std::exception &e) {
        LOGE("create thread failed: %s\n", e.what());
        stop_threads(ctx);
        free_context(ctx);
        return -1;
    }
    g_ctx = ctx;
    return 0;
}

int kavo_p2p_rtc_deinit(void)
{
    std::lock_guard<std::mutex> lk(g_init_mu);
    LOGI("deinit\n");
    if (!g_ctx) return 0;
    // Threads and waiting callers must be gone before the queues and the context are freed.
    // g_init_mu stays locked meanwhile, so deinit blocks until they are.
    stop_threads(g_ctx);
    free_context(g_ctx);
    g_ctx = nullptr;
    return 0;
}

int kavo_p2p_rtc_connect(const char *remote_id, const char *token, int token_len, const char *trace_id, int lan_mode,
                         int timeout_ms)
{
    // Held to 1 to 30 seconds: 500 becomes 1000, 60000 becomes 30000. The value travels with the
    // command and does not limit the wait below.
    timeout_ms = std::min(std::max(timeout_ms, 1000), 30000);
    LOGI("try connect to %s, token len = %d\n", remote_id ? remote_id : "", token_len);
    Context *ctx = acquire();
    if (!ctx) {
        LOGE("p2p sdk not inited\n");
        return KAVO_P2P_RTC_ENOTINIT;
    }
    if (!remote_id || !token || token_len <= 0) return KAVO_P2P_RTC_EINVAL;
    // Parsed by length, so the token needs no terminator.
    Json tok = json(cJSON_ParseWithLength(token, static_cast<size_t>(token_len)));
    if (!cJSON_IsObject(tok.get())) {
        LOGE("connect failed: invalid token\n");
        return KAVO_P2P_RTC_EINVAL;
    }
    cJSON *session = cJSON_GetObjectItemCaseSensitive(tok.get(), "session");
    bool ok = true;
    bool fresh = false;
    // A token without a session gets one made up here, with empty uid and devId.
    if (!session) {
        session = cJSON_AddObjectToObject(tok.get(), "session");
        cJSON_AddStringToObject(session, "uid", "");
        cJSON_AddStringToObject(session, "devId", "");
        fresh = true;
    }
    if (!cJSON_IsObject(session)) ok = false;
    // In LAN mode the credentials are drawn anew even if the token brought its own.
    fresh = ok && (fresh || lan_mode);
    if (ok && fresh) {
        ok = set_string(session, "sessionId", random_text(32)) && set_string(session, "icePassword", random_text(24)) &&
             set_string(session, "iceUfrag", random_text(4)) && set_string(session, "aesKey", random_hex_key());
    }
    if (ok) {
        // Tokens from outside are not altered, so they must already hold all four values as
        // strings.
        for (const char *k : {"sessionId", "icePassword", "iceUfrag", "aesKey"}) {
            if (!cJSON_IsString(cJSON_GetObjectItemCaseSensitive(session, k))) ok = false;
        }
    }
    // The key becomes the session's AES and MAC key: exactly 32 hex digits.
    if (ok && !is_hex_key(cJSON_GetObjectItemCaseSensitive(session, "aesKey"))) ok = false;
    if (!ok) {
        LOGE("connect failed: invalid token\n");
        return KAVO_P2P_RTC_EINVAL;
    }
    // This id ties the posted command to the accept record that wait_accept looks for.
    const std::string sid = cJSON_GetObjectItemCaseSensitive(session, "sessionId")->valuestring;
    cJSON *args = cJSON_CreateObject();
    cJSON_AddStringToObject(args, "remote_id", remote_id);
    // A deep copy, because args takes ownership while tok frees its own tree on return.
    cJSON_AddItemToObject(args, "token", cJSON_Duplicate(tok.get(), 1));
    cJSON_AddStringToObject(args, "trace_id", trace_id ? trace_id : "");
    cJSON_AddNumberToObject(args, "timeout_ms", timeout_ms);
    cJSON_AddNumberToObject(args, "lan_mode", lan_mode);
    post_command(ctx, command("connect", args));
    AcceptRecord rec{};
    if (wait_accept(ctx, 0, sid, rec) != 0) return KAVO_P2P_RTC_ETIMEOUT;
    if (rec.result < 0) {
        // A failed attempt still has a handle, so its session is closed here; the caller never
        // learns that handle.
        post_close(ctx, rec.handle, 0);
        LOGE("connect to %s timeout\n", remote_id);
        return KAVO_P2P_RTC_ETIMEOUT;
    }
    LOGI("connect to %s result %d\n", remote_id, rec.handle);
    return rec.handle;
}

int kavo_p2p_rtc_connect_break(void)
{
    Context *ctx = acquire();
    if (!ctx) {
        LOGE("p2p sdk not inited\n");
        return KAVO_P2P_RTC_ENOTINIT;
    }
    LOGI("connect break\n");
    post_command(ctx, command("connect_break", nullptr));
    return 0;
}

int kavo_p2p_rtc_listen(void)
{
    Context *ctx = acquire();
    if (!ctx) {
        LOGE("p2p sdk not inited\n");
        return KAVO_P2P_RTC_ENOTINIT;
    }
    LOGI("try listen\n");
    // Failed incoming sessions are closed and skipped, so the caller gets a usable handle or an
    // error.
    for (;;) {
        AcceptRecord rec{};
        if (wait_accept(ctx, 1, "", rec) != 0) return KAVO_P2P_RTC_ENOTINIT;
        // A negative handle is not a session but the marker that ends the listen.
        if (rec.handle < 0) {
            LOGI("listen break\n");
            return KAVO_P2P_RTC_EBREAK;
        }
        if (rec.result >= 0) {
            LOGI("listen result %d\n", rec.handle);
            return rec.handle;
        }
        LOGI("accept failed session\n");
        post_close(ctx, rec.handle, 0);
    }
}

int kavo_p2p_rtc_listen_break(void)
{
    Context *ctx = acquire();
    if (!ctx) {
        LOGE("p2p sdk not inited\n");
        return KAVO_P2P_RTC_ENOTINIT;
    }
    LOGI("break listen\n");
    post_command(ctx, command("listen_break", nullptr));
    return 0;
}

int kavo_p2p_rtc_close(int handle, int reason)
{
    Context *ctx = acquire();
    if (!ctx) {
        LOGE("close session %d:p2p sdk not inited\n", handle);
        return KAVO_P2P_RTC_ENOTINIT;
    }
    LOGI("close session %d\n", handle);
    // Closing happens later on the worker, so 0 is returned even for a handle that does not exist.
    post_close(ctx, handle, reason);
    LOGI("close session %d over\n", handle);
    return 0;
}

int kavo_p2p_rtc_get_session_info(int handle, kavo_p2p_rtc_session_info_t *info)
{
    Context *ctx = acquire();
    if (!ctx) return KAVO_P2P_RTC_ENOTINIT;
    Session *s = get_session(ctx, handle);
    if (!s) return KAVO_P2P_RTC_ENOSESSION;
    // With a null info the call only tells whether the handle exists.
    if (info) {
        std::memset(info, 0, sizeof *info);
        info->handle = s->handle;
        info->is_webrtc = s->p.webrtc;
        // The codec fields are fixed values, not read from the session; the ids and stream type
        // below are.
        std::snprintf(info->audio_codec, sizeof info->audio_codec, "PCMU");
        info->audio_sample_rate = 8000;
        info->audio_channels = 1;
        std::snprintf(info->video_codec, sizeof info->video_codec, "H264");
        info->video_clock_rate = 90000;
        std::snprintf(info->trace_id, sizeof info->trace_id, "%s", s->p.trace_id.c_str());
        std::snprintf(info->session_id, sizeof info->session_id, "%s", s->p.session_id.c_str());
        std::snprintf(info->sub_dev_id, sizeof info->sub_dev_id, "%s", s->p.sub_dev_id.c_str());
        info->stream_type = s->p.stream_type;
    }
    put_session(s);
    return 0;
}

int kavo_p2p_rtc_check_session(int handle)
{
    Context *ctx = acquire();
    if (!ctx) return KAVO_P2P_RTC_ENOTINIT;
    Session *s = get_session(ctx, handle);
    if (!s) return KAVO_P2P_RTC_ENOSESSION;
    int rc = 0;
    // The two session kinds are judged by different queues: WebRTC by its incoming audio list, the
    // others by the receive queue of channel 0. A session that has neither yet counts as closed
    // too.
    if (s->p.webrtc) {
        if (!s->media || kavo_p2p_rtc_packet_list_is_closed(s->media->audio_in)) rc = KAVO_P2P_RTC_ECLOSED;
    } else if (s->channels.empty() || kavo_p2p_mbuf_queue_is_closed(s->channels[0]->rcvq)) {
        rc = KAVO_P2P_RTC_ECLOSED;
    }
    put_session(s);
    return rc;
}

int kavo_p2p_rtc_push_frame(int handle, const kavo_p2p_rtc_frame_t *frame)
{
    Context *ctx = acquire();
    if (!ctx) return KAVO_P2P_RTC_ENOTINIT;
    Session *s = get_session(ctx, handle);
    if (!s) return KAVO_P2P_RTC_ENOSESSION;
    // Stays in place for sessions that are not WebRTC. A WebRTC session without media, or a call
    // without frame data, gets 0 and the frame is dropped.
    int rc = KAVO_P2P_RTC_ENOSESSION;
    if (s->p.webrtc && s->media && frame && frame->data) {
        LOGD("user try to push a frame, type = %d, len = %d, pts: %llu\n", frame->type, static_cast<int>(frame->length),
             static_cast<unsigned long long>(frame->pts));
        rc = media_push(*s->media, frame);
    } else if (s->p.webrtc) {
        rc = 0;
    }
    put_session(s);
    return rc;
}

int kavo_p2p_rtc_recv_frame(int handle, kavo_p2p_rtc_frame_t *frame)
{
    // Nowhere to put a frame, so this returns 0 before even checking for initialisation.
    if (!frame || !frame->data || frame->size == 0) return 0;
    Context *ctx = acquire();
    if (!ctx) return KAVO_P2P_RTC_ENOTINIT;
    Session *s = get_session(ctx, handle);
    if (!s) return KAVO_P2P_RTC_ENOSESSION;
    const int rc = s->p.webrtc && s->media ? media_recv(*s->media, frame) : KAVO_P2P_RTC_ENOSESSION;
    put_session(s);
    return rc;
}

int kavo_p2p_rtc_set_signaling(const char *, const char *msg, int len)
{
    Context *ctx = acquire();
    if (!ctx) {
        LOGE("set signaling: sdk not init\n");
        LOGE("kavo_p2p_rtc_set_signaling: error\n");
        return KAVO_P2P_RTC_ENOTINIT;
    }
    LOGI("kavo_p2p_rtc_set_signaling: msglen = %d\n", len);
    incoming_filter(ctx, msg, len, nullptr);
    // Wakes the worker, so that anything the filter queued is handled now and not at the next 200
    // ms tick.
    uv_async_send(&ctx->wake);
    LOGI("kavo_p2p_rtc_set_signaling: done\n");
    return 0;
}

int kavo_p2p_rtc_set_signaling_v2(const char *, const char *msg, int len, const char *user_str)
{
    Context *ctx = acquire();
    if (!ctx) {
        LOGE("set signaling v2: sdk not init\n");
        LOGE("kavo_p2p_rtc_set_signaling_v2: error\n");
        return KAVO_P2P_RTC_ENOTINIT;
    }
    LOGI("kavo_p2p_rtc_set_signaling_v2: msglen = %d, user_str: %s\n", len, user_str ? user_str : "");
    incoming_filter(ctx, msg, len, user_str);
    uv_async_send(&ctx->wake);
    LOGI("kavo_p2p_rtc_set_signaling_v2: done\n");
    return 0;
}

int kavo_p2p_rtc_get_signaling_user_string(const char *, const char *msg, int len, char *buf, int size)
{
    // Emptied first, so the caller finds a valid empty string on the later exits. That matters
    // because a message that cannot be parsed or an unknown session also returns 0.
    if (buf && size > 0) buf[0] = '\0';
    Context *ctx = acquire();
    if (!ctx) {
        LOGE("kavo_p2p_rtc_get_signaling_user_string: not init\n");
        return KAVO_P2P_RTC_ENOTINIT;
    }
    if (!msg) return 0;
    // A length of zero or less means the text is terminated and gets measured here.
    const size_t n = len > 0 ? static_cast<size_t>(len) : std::strlen(msg);
    Json root = json(cJSON_ParseWithLength(msg, n));
    if (!root) {
        LOGE("kavo_p2p_rtc_get_signaling_user_string: not json\n");
        return 0;
    }
    cJSON *header = cJSON_GetObjectItemCaseSensitive(root.get(), "header");
    if (!cJSON_IsObject(header)) {
        LOGE("kavo_p2p_rtc_get_signaling_user_string: no header\n");
        return 0;
    }
    cJSON *sid = cJSON_GetObjectItemCaseSensitive(header, "sessionid");
    if (!cJSON_IsString(sid)) {
        LOGE("kavo_p2p_rtc_get_signaling_user_string: no sessionid\n");
        return 0;
    }
    std::string user;
    if (!history_get_user(ctx, sid->valuestring, user)) {
        LOGE("kavo_p2p_rtc_get_signaling_user_string: get user str failed\n");
        return 0;
    }
    // A user string that does not fit is cut to size - 1 characters and still terminated.
    if (buf && size > 0) std::snprintf(buf, static_cast<size_t>(size), "%s", user.c_str());
    return 0;
}

int kavo_p2p_rtc_set_remote_online(const char *remote_id)
{
    return post_one("set_remote_online", "remote_id", remote_id, "set remote online: %s\n");
}

int kavo_p2p_rtc_reset_local_id(const char *local_id)
{
    return post_one("reset", "local_id", local_id, "try to reset local id: %s\n");
}
