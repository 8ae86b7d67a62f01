// Pending-ack table of the MQTT client.
#include "mqtt_pending.h"

#include "uni_log.h"

namespace mqtt {

// Tracks published messages that await their acknowledgement, with one bit of used_ marking each
// occupied slot. Claim fills a slot under the caller's lock; Ack, Tick or Reset later frees it and
// reports the outcome through its callback, while Drop frees it silently. Those four and InUse
// lock mu_ themselves, and it is not recursive, so neither a callback nor a caller holding mu()
// may call them.
int PendingAcks::Claim(uint16_t id, mqtt_pub_ack_cb cb, void* arg, uint64_t now_ms,
                       uint32_t timeout_s)
{
    for (int i = 0; i < kSlots; ++i) {
        if (used_ & (1u << i)) continue;
        slots_[i] = Slot{id, cb, arg, now_ms, timeout_s != 0 ? timeout_s : kDefaultTimeoutS};
        used_ |= static_cast<uint8_t>(1u << i);
        return i;
    }
    return -1;
}

bool PendingAcks::Drop(int slot, uint16_t id)
{
    std::lock_guard<std::mutex> lk(mu_);
    if (slot < 0 || slot >= kSlots || !(used_ & (1u << slot)) || slots_[slot].id != id) return false;
    used_ &= static_cast<uint8_t>(~(1u << slot));
    return true;
}

bool PendingAcks::Ack(uint16_t id)
{
    std::lock_guard<std::mutex> lk(mu_);
    for (int i = 0; i < kSlots; ++i) {
        if (!(used_ & (1u << i)) || slots_[i].id != id) continue;
        used_ &= static_cast<uint8_t>(~(1u << i));
        consecutive_timeouts_ = 0;
        slots_[i].cb(0, slots_[i].arg);
        return true;
    }
    return false;
}

bool PendingAcks::Tick(uint64_t now_ms)
{
    std::lock_guard<std::mutex> lk(mu_);
    for (int i = 0; i < kSlots; ++i) {
        if (!(used_ & (1u << i))) continue;
        const Slot& s = slots_[i];
        // The cast widens the product to 64 bits, so a long time-out cannot wrap; the default of
        // 15 expires once 15000 ms have passed.
        if (now_ms - s.start_ms < static_cast<uint64_t>(s.timeout_s) * 1000u) continue;
        used_ &= static_cast<uint8_t>(~(1u << i));
        PR_ERR("qos1 package timeout. cnt:%d", consecutive_timeouts_ + 1);
        s.cb(MQTT_ERR_NOT_ACKED, s.arg);
        // An Ack in between sets the count back to zero; Reset leaves it as it is.
        if (++consecutive_timeouts_ >= kTimeoutsToClose) {
            consecutive_timeouts_ = 0;
            return true;
        }
        return false;
    }
    return false;
}

void PendingAcks::Reset()
{
    std::lock_guard<std::mutex> lk(mu_);
    for (int i = 0; i < kSlots; ++i) {
        if (!(used_ & (1u << i))) continue;
        PR_NOTICE("reset use table:%d", i);
        slots_[i].cb(MQTT_ERR_NOT_ACKED, slots_[i].arg);
    }
    used_ = 0;
}

int PendingAcks::InUse()
{
    std::lock_guard<std::mutex> lk(mu_);
    return __builtin_popcount(used_);
}

}  // namespace mqtt
