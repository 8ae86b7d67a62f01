// The MQTT client record, shared by the client's API (mqtt_client.cpp) and
// its task and link (mqtt_task.cpp). The codec context comes first, so the
// record is passed wherever a codec context is expected.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kavo_tls.h"
#include "module.h"
#include "mqtt_client.h"
#include "mqtt_core.h"
#include "sys_timer.h"
#include "uni_thread.h"

struct mqtt_hand_s {
    mqtt_codec_t codec;  // first: the record is also its codec context
    kavo_tls_handle_t tls = nullptr;
    int tls_flag = 0;
    int sock = -1;  // set and closed only by the task, under state_mu
    uint32_t server_ip = 0;
    uint16_t port = 0;

    mqtt_recv_cb recv_cb = nullptr;
    mqtt_connected_cb connected_cb = nullptr;
    mqtt_disconnected_cb disconnected_cb = nullptr;
    mqtt_denied_cb denied_cb = nullptr;
    mqtt_permit_cb permit_cb = nullptr;
    mqtt_before_connect_cb before_connect_cb = nullptr;

    ThreadHandle thread = nullptr;
    std::mutex state_mu;  // socket set-up and close
    std::mutex send_mu;   // every write; guards sock_open
    bool sock_open = false;

    TimerMsgHandle alive_tm = nullptr;
    SysTimerId resp_tm = 0;
    SysTimerId ack_tm = 0;
    bool have_resp_tm = false;
    bool have_ack_tm = false;

    std::vector<std::string> hosts;
    uint8_t host_idx = 0;
    uint8_t retry_cnt = 0;

    std::unique_ptr<mqtt::Core> core;

    // Stop request and the task's end, for release.
    std::mutex life_mu;
    std::condition_variable life_cv;
    bool stop = false;
    bool started = false;
    bool task_done = false;
};

namespace mqtt {

// The codec's send hook.
int ClientSend(void* ctx, const uint8_t* buf, uint32_t len);
// The task thread's function.
void ClientTask(void* arg);
// From any thread: no more writes, and the socket shut down so that the
// task's read returns; the task then closes it.
void ShutdownLink(mqtt_hand_s* h);
// Sleeps ms unless release asks the client to stop; false when stopping.
bool ClientSleep(mqtt_hand_s* h, uint32_t ms);

}  // namespace mqtt
