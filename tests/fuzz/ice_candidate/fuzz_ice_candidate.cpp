// Fuzz target of the ICE candidate line parser: each input line is one
// candidate line of the peer, given to a core with host candidates of both
// families so that accepted lines are paired and their checks sorted.
#include <cstdint>
#include <string>

#include "kavo_ice_core.h"
#include "kavo_p2p_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool quiet = [] {
        kavo_p2p_log_set_quiet(1);
        return true;
    }();
    (void)quiet;
    kavo_ice_core core;
    kavo_ice_core_cfg cfg;
    cfg.local_ufrag = "fuzz";
    cfg.local_password = "fuzzpassword";
    kavo_ice_core_init(&core, cfg);
    kavo_p2p_ice_server via;
    for (const char *ip : {"10.0.0.1", "fd00::1"}) {
        kavo_p2p_sockaddr a{};
        kavo_p2p_sockaddr_parse(&a, ip, 4000);
        kavo_ice_core_add_local(&core, KAVO_P2P_ICE_CAND_HOST, KAVO_ICE_CAND_USABLE, &via, &a, &a);
    }
    const std::string text(reinterpret_cast<const char *>(data), size);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        kavo_ice_core_add_remote_line(&core, text.substr(start, end - start).c_str());
        start = end + 1;
    }
    char line[1024];
    for (auto &c : core.remote) {
        kavo_ice_cand_line(c.get(), line, sizeof line);
    }
    return 0;
}
