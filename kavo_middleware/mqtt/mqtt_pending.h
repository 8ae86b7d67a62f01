// Pending-ack table of the MQTT client: the QoS 1 messages it published
// with a callback and still waits a PUBACK for (8 slots). Times are the
// client's monotonic milliseconds. Callbacks run with the table's lock held.
#pragma once

#include <stdint.h>

#include <mutex>

#include "mqtt_client.h"

namespace mqtt {

class PendingAcks {
 public:
    static constexpr int kSlots = 8;
    static constexpr uint32_t kDefaultTimeoutS = 15;
    static constexpr int kTimeoutsToClose = 3;

    // The lock of the table; also guards the codec's message ids.
    std::mutex& mu() { return mu_; }

    // With mu() held: the lowest free slot, or -1 when all are in use.
    int Claim(uint16_t id, mqtt_pub_ack_cb cb, void* arg, uint64_t now_ms, uint32_t timeout_s);
    // Frees slot i when it still waits for id; false when a reset or a
    // time-out ended it first (its callback has run then).
    bool Drop(int slot, uint16_t id);

    // A PUBACK for id: its callback gets 0. False when no slot waits for id.
    bool Ack(uint16_t id);
    // Expires at most the lowest slot whose time-out has passed; true when
    // that was the third time-out in a row (the client must close).
    bool Tick(uint64_t now_ms);
    // Every waiting callback gets MQTT_ERR_NOT_ACKED; the table empties.
    void Reset();
    int InUse();

 private:
    struct Slot {
        uint16_t id;
        mqtt_pub_ack_cb cb;
        void* arg;
        uint64_t start_ms;
        uint32_t timeout_s;
    };
    std::mutex mu_;
    uint8_t used_ = 0;
    int consecutive_timeouts_ = 0;
    Slot slots_[kSlots] = {};
};

}  // namespace mqtt
