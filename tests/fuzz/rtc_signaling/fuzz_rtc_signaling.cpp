// Fuzz target of the RTC core's signalling input: the first byte picks what
// the rest is. 0: a signalling channel's byte stream, read in pieces of
// varying size by the record reader. 1: a signalling message through the
// incoming filter and the worker's handling (offers create sessions, which
// are destroyed again). 2: a control command as the worker executes it.
#include <cjson/cJSON.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "kavo_p2p_log.h"
#include "kavo_rtc_core.h"

using namespace kavo_rtc;

namespace {

void drain(Context &ctx)
{
    WholeMessage m;
    while (pop_whole(ctx.inbox, m, false) == 1) {
        cJSON *root = cJSON_ParseWithLength(m.buf.data(), static_cast<size_t>(m.length));
        if (root) {
            if (m.type == MSG_SIGNALING) process_signaling(&ctx, root);
            else process_control(&ctx, root);
        }
        cJSON_Delete(root);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = [] {
        kavo_p2p_log_set_quiet(1);
        return true;
    }();
    (void)quiet;
    if (size < 1) return 0;
    const uint8_t mode = data[0] % 3;
    ++data;
    --size;
    if (mode == 0) {
        SigReassembly r;
        size_t piece = 1;
        for (size_t off = 0; off < size; off += piece, piece = piece * 3 % 1301 + 1) {
            r.feed(data + off, std::min(piece, size - off), [](uint16_t, const char *, size_t) {});
        }
        return 0;
    }
    Context ctx;
    uv_loop_init(&ctx.loop);
    std::snprintf(ctx.opt.local_id, sizeof ctx.opt.local_id, "door-1");
    ctx.opt.max_channel_number = 2;
    ctx.opt.max_session_number = 4;
    init_options(&ctx.opt);
    ctx.inbox = kavo_p2p_msg_queue_create();
    ctx.mqtt_out = kavo_p2p_msg_queue_create();
    ctx.lan_out = kavo_p2p_msg_queue_create();
    const std::string text(reinterpret_cast<const char *>(data), size);
    if (mode == 1) {
        incoming_filter(&ctx, text.c_str(), static_cast<int>(text.size()), "user");
    } else {
        kavo_p2p_msg_queue_push(ctx.inbox, MSG_CONTROL, text.c_str(), static_cast<int>(text.size()));
    }
    drain(ctx);
    for (Session *s : std::vector<Session *>(ctx.sessions)) session_destroy(s);
    ctx.sessions.clear();
    uv_run(&ctx.loop, UV_RUN_NOWAIT);
    uv_loop_close(&ctx.loop);
    for (auto *q : {ctx.inbox, ctx.mqtt_out, ctx.lan_out}) kavo_p2p_msg_queue_destroy(q);
    return 0;
}
