// Test driver: one NAT type detector on a real libuv loop, as the ICE agent
// runs it. Prints one JSON line with the reported NAT type, the family and
// the milliseconds from creation to the report (loop clock), or
// "reported":false when nothing came within the limit (exit status 1).
//
//   nat_probe --server1 HOST --server2 HOST --port PORT [--bind IP]
//             [--limit-ms MS]
#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kavo_p2p_log.h"
#include "kavo_p2p_nat_detector.h"

namespace {

struct Outcome {
    bool reported = false;
    int family = 0;
    int type = 0;
    uint64_t at = 0;
    uv_loop_t *loop = nullptr;
};

const char *arg(int argc, char **argv, const char *name, const char *def)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) {
            return argv[i + 1];
        }
    }
    return def;
}

} // namespace

int main(int argc, char **argv)
{
    const char *s1 = arg(argc, argv, "--server1", nullptr);
    const char *s2 = arg(argc, argv, "--server2", nullptr);
    const char *port = arg(argc, argv, "--port", nullptr);
    if (!s1 || !s2 || !port) {
        std::fprintf(stderr, "usage: nat_probe --server1 HOST --server2 HOST --port PORT [--bind IP] [--limit-ms MS]\n");
        return 2;
    }
    kavo_p2p_log_set_level(KAVO_P2P_LOG_INFO);
    uv_loop_t loop;
    uv_loop_init(&loop);
    Outcome out;
    out.loop = &loop;
    kavo_p2p_nat_detector_cfg cfg{};
    cfg.loop = &loop;
    std::snprintf(cfg.server1, sizeof cfg.server1, "%s", s1);
    std::snprintf(cfg.server2, sizeof cfg.server2, "%s", s2);
    cfg.port1 = cfg.port2 = static_cast<uint16_t>(std::atoi(port));
    kavo_p2p_sockaddr_parse(&cfg.bind_addr, arg(argc, argv, "--bind", "0.0.0.0"), 0);
    cfg.on_nat_detected = [](kavo_p2p_nat_detector *det, int family, int type) {
        auto *o = static_cast<Outcome *>(kavo_p2p_nat_detector_get_user_data(det));
        o->reported = true;
        o->family = family;
        o->type = type;
        o->at = uv_now(o->loop);
        uv_stop(o->loop);
    };
    const uint64_t start = uv_now(&loop);
    kavo_p2p_nat_detector *det = nullptr;
    if (kavo_p2p_nat_detector_create(&cfg, &det) != 0) {
        std::fprintf(stderr, "nat_probe: the detector cannot be made\n");
        return 1;
    }
    kavo_p2p_nat_detector_set_user_data(det, &out);
    uv_timer_t limit;
    uv_timer_init(&loop, &limit);
    limit.data = &loop;
    uv_timer_start(&limit, [](uv_timer_t *t) { uv_stop(static_cast<uv_loop_t *>(t->data)); },
                   static_cast<uint64_t>(std::atoll(arg(argc, argv, "--limit-ms", "40000"))), 0);
    uv_run(&loop, UV_RUN_DEFAULT);
    kavo_p2p_nat_detector_destroy(det);
    uv_close(reinterpret_cast<uv_handle_t *>(&limit), nullptr);
    if (out.reported) {
        std::printf("{\"reported\":true,\"nat_type\":%d,\"family\":%d,\"elapsed_ms\":%llu}\n", out.type, out.family,
                    static_cast<unsigned long long>(out.at - start));
    } else {
        std::printf("{\"reported\":false}\n");
    }
    std::fflush(stdout);
    // A resolver still blocked in the pool (an unreachable name server) is
    // not waited for: the process ends here.
    std::_Exit(out.reported ? 0 : 1);
}
