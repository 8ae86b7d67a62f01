// Replay window of received binary-header payloads (see mqc_pcmcd.h).
#include "mqc_pcmcd.h"

#include <deque>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "uni_system.h"

namespace {

struct Window {
    std::mutex mu;
    std::unordered_set<uint64_t> seen;
    std::deque<std::pair<uint64_t, uint64_t>> order;  // (pair, accepted at ms)

    void Expire(uint64_t now)
    {
        while (!order.empty() && (order.size() > MQC_PCMCD_MAX ||
                                  now - order.front().second > MQC_PCMCD_WINDOW_S * 1000ull)) {
            seen.erase(order.front().first);
            order.pop_front();
        }
    }
};

Window& Win()
{
    static Window w;
    return w;
}

uint64_t Key(uint32_t source, uint32_t seq)
{
    return (static_cast<uint64_t>(source) << 32) | seq;
}

}  // namespace

extern "C" int mqc_pcmcd_check(uint32_t source, uint32_t seq)
{
    Window& w = Win();
    std::lock_guard<std::mutex> lk(w.mu);
    w.Expire(GetMonotonicMs());
    return w.seen.count(Key(source, seq)) != 0 ? -1 : 0;
}

extern "C" int mqc_pcmcd_commit(uint32_t source, uint32_t seq)
{
    Window& w = Win();
    std::lock_guard<std::mutex> lk(w.mu);
    uint64_t now = GetMonotonicMs();
    w.Expire(now);
    if (!w.seen.insert(Key(source, seq)).second) return -1;
    w.order.emplace_back(Key(source, seq), now);
    w.Expire(now);
    return 0;
}

extern "C" void mqc_pcmcd_clear(void)
{
    Window& w = Win();
    std::lock_guard<std::mutex> lk(w.mu);
    w.seen.clear();
    w.order.clear();
}
