// The MQTT client's API: creating and releasing the client, its timers,
// publishing and the topic operations. The task and the link are in
// mqtt_task.cpp, the protocol core in mqtt_core.cpp.
#include "mqtt_client_internal.h"

#include <future>

#include "uni_log.h"
#include "uni_network.h"
#include "uni_system.h"

namespace {

// Builds the client record shared by the API calls, the timer callbacks and the task thread, and
// tears it down again. Creation wires the codec's send hook and the core's environment to the
// record, then makes the timers; callbacks can be registered next, and starting launches the task
// that runs the link. Publishing and topic calls go through the core or the codec on the caller's
// thread. Timer callbacks that find the link dead shut it down rather than close the socket.
// Release stops the task first, then the timers, and frees the record last.
constexpr uint16_t kDefaultKeepaliveS = 60;

// Keep-alive timer message: runs on the common module thread.
void AliveTimer(TimerMsgHandle tm)
{
    static_cast<mqtt_hand_s*>(tm->data)->core->KeepaliveDue();
}

// Fires when an answer the core waits for has not come in time. It shuts the link down so that the
// task's read returns, and leaves closing the socket to the task.
void RespondTimer(SysTimerId /*id*/, void* arg)
{
    auto* h = static_cast<mqtt_hand_s*>(arg);
    if (h->core->RespondExpired()) mqtt::ShutdownLink(h);
}

void AckTimer(SysTimerId /*id*/, void* arg)
{
    auto* h = static_cast<mqtt_hand_s*>(arg);
    if (h->core->AckTick()) mqtt::ShutdownLink(h);
}

// The closures hold the bare record pointer, which is valid because the core that stores them
// belongs to that same record. User callbacks are looked up at each call, so those registered
// after creation are still found.
mqtt::CoreEnv MakeEnv(mqtt_hand_s* h)
{
    mqtt::CoreEnv env;
    env.now_ms = [] { return GetMonotonicMs(); };
    env.last_error = [] { return unw_errno_to_code(); };
    env.start_keepalive = [h](uint32_t ms) { return cmmod_start_tm_msg(h->alive_tm, ms, 0); };
    env.stop_keepalive = [h] { cmmod_stop_tm_msg(h->alive_tm); };
    env.start_respond = [h](uint32_t ms) { sys_start_timer(h->resp_tm, ms, TIMER_ONCE); };
    env.stop_respond = [h] {
        if (IsThisSysTimerRun(h->resp_tm)) sys_stop_timer(h->resp_tm);
    };
    // Each successful subscribe asks for this timer, so after a reconnect it may be running
    // already; the check leaves its cycle undisturbed.
    env.start_ack_timer = [h] {
        if (!IsThisSysTimerRun(h->ack_tm)) sys_start_timer(h->ack_tm, mqtt::kAckTickMs, TIMER_CYCLE);
    };
    env.deliver = [h](uint8_t* p, uint32_t n) {
        if (h->recv_cb != nullptr) h->recv_cb(p, n);
    };
    env.connected = [h] {
        if (h->connected_cb != nullptr) h->connected_cb();
    };
    env.denied = [h](uint8_t cnt) {
        if (h->denied_cb != nullptr) h->denied_cb(cnt);
    };
    return env;
}

// Returns once every keep-alive callback already queued on the common
// module thread has run, so the record may be freed.
void DrainCommonModule()
{
    MSG_ID id = 0;
    if (cmmod_get_free_msgid(&id) != 0) return;
    // The promise lives on this stack frame, and its address travels in the message. Waiting on
    // the future is therefore required after a successful post; a failed post must not wait, since
    // nothing would set the promise.
    std::promise<void> done;
    std::future<void> ran = done.get_future();
    cmmod_reg_msgcb(id, [](MsgEntry* e) {
        static_cast<std::promise<void>*>(e->pMsgData)->set_value();
    });
    if (cmmod_post_msg(id, &done, 0) == 0) ran.wait();
    cmmod_unreg_msgcb(id);
}

// Stops at the first failure and returns its code. The two flags record which system timers exist,
// so release can clean up a half-made set; the keep-alive handle uses null for the same purpose.
int CreateTimers(mqtt_hand_s* h)
{
    int rc = cmmod_init();
    if (rc == 0) rc = cmmod_cr_tm_msg_hand(AliveTimer, h, &h->alive_tm);
    if (rc == 0) {
        rc = sys_add_timer(RespondTimer, h, &h->resp_tm);
        h->have_resp_tm = rc == 0;
    }
    if (rc == 0) {
        rc = sys_add_timer(AckTimer, h, &h->ack_tm);
        h->have_ack_tm = rc == 0;
    }
    return rc;
}

}  // namespace

// Rejects missing pointers, an empty host list and a null host name before allocating anything. A
// null password is allowed and leaves the codec's password empty. The host names are copied into
// the record, and the output pointer is written on success alone.
extern "C" int create_mqtt_hand(const char* const* hosts, uint8_t host_cnt, uint16_t port, int tls,
                                const mqtt_connect_param_t* param, uint16_t keepalive_s,
                                mqtt_recv_cb recv_cb, mqtt_hand_t** out)
{
    bool ok = param != nullptr && out != nullptr && recv_cb != nullptr && param->topic != nullptr &&
              param->client_id != nullptr && param->user_name != nullptr && host_cnt > 0 &&
              hosts != nullptr;
    for (int i = 0; ok && i < host_cnt; ++i) ok = hosts[i] != nullptr;
    if (!ok) {
        PR_ERR("Input in invalid");
        return OPRT_INVALID_PARM;
    }
    auto h = std::make_unique<mqtt_hand_s>();
    h->hosts.assign(hosts, hosts + host_cnt);
    h->port = port;
    h->tls_flag = tls ? 1 : 0;
    h->recv_cb = recv_cb;
    h->core = std::make_unique<mqtt::Core>(&h->codec, MakeEnv(h.get()));
    h->core->SetMainTopic(param->topic);
    // Init clears the identity fields and sets a default keep-alive, so the credentials and the
    // chosen interval have to be set after it.
    mqtt_codec_init(&h->codec, param->client_id);
    mqtt_codec_set_auth(&h->codec, param->user_name, param->password);
    mqtt_codec_set_keepalive(&h->codec, keepalive_s != 0 ? keepalive_s : kDefaultKeepaliveS);
    // The hook always reaches the client; whether a connection exists is
    // the socket-open flag that ClientSend checks under the send mutex.
    h->codec.sock_ctx = h.get();
    h->codec.send = mqtt::ClientSend;
    const int rc = CreateTimers(h.get());
    if (rc != 0) {
        // Release copes with a partly built client: no task was started, so it skips the wait for
        // one and deletes just the timers that were made.
        mqtt_client_release(h.release());
        return rc;
    }
    *out = h.release();
    return OPRT_OK;
}

extern "C" int mqtt_client_register_cb(mqtt_hand_t* h, mqtt_connected_cb connected,
                                       mqtt_disconnected_cb disconnected, mqtt_denied_cb denied,
                                       mqtt_permit_cb permit, mqtt_before_connect_cb before_connect)
{
    if (h == nullptr) return OPRT_INVALID_PARM;
    h->connected_cb = connected;
    h->disconnected_cb = disconnected;
    h->denied_cb = denied;
    h->permit_cb = permit;
    h->before_connect_cb = before_connect;
    return OPRT_OK;
}

// A null or empty value keeps the stored one, so the password can be replaced alone by passing a
// null user name.
extern "C" int mqtt_client_set_auth(mqtt_hand_t* h, const char* user_name, const char* password)
{
    if (h == nullptr) return OPRT_INVALID_PARM;
    mqtt_codec_set_auth(&h->codec, user_name, password);
    return OPRT_OK;
}

extern "C" int mqtt_client_start(mqtt_hand_t* h, const char* thread_name)
{
    if (h == nullptr) return OPRT_INVALID_PARM;
    const ThreadParam param = {static_cast<uint16_t>(h->tls_flag ? 3584 : 2560), 3, thread_name};
    const int rc = CreateAndStart(&h->thread, nullptr, nullptr, mqtt::ClientTask, h, &param);
    if (rc == 0) {
        // Release waits for the task's end only when this flag is set; a failed start leaves it
        // false, so release does not wait for a task that never ran.
        std::lock_guard<std::mutex> lk(h->life_mu);
        h->started = true;
    }
    return rc;
}

extern "C" int mqtt_client_get_status(mqtt_hand_t* h)
{
    if (h == nullptr) return 0;
    std::lock_guard<std::mutex> lk(h->state_mu);
    return h->core->connected() ? 1 : 0;
}

// Ends the client and blocks until its task has finished. Call it from a thread other than the
// task's own, or the wait for the task's end could not complete. A null client is ignored.
extern "C" void mqtt_client_release(mqtt_hand_t* h)
{
    if (h == nullptr) return;
    // Owns the record until the function returns, so it is freed after the task, the timers and
    // any queued keep-alive message are done with it.
    std::unique_ptr<mqtt_hand_s> owner(h);
    bool started = false;
    {
        std::lock_guard<std::mutex> lk(h->life_mu);
        h->stop = true;
        started = h->started;
    }
    h->life_cv.notify_all();
    if (started) {
        while (DeleteThrdHandle(h->thread) == OPRT_COM_ERROR) SleepMs(5);
        // Wakes a task blocked in a read; without this the wait below could last until the peer
        // sends something.
        mqtt::ShutdownLink(h);
        std::unique_lock<std::mutex> lk(h->life_mu);
        h->life_cv.wait(lk, [h] { return h->task_done; });
    }
    // The timers go after the task, because the task's packet handling can still start them.
    if (h->have_ack_tm) sys_delete_timer(h->ack_tm);
    if (h->have_resp_tm) sys_delete_timer(h->resp_tm);
    if (h->alive_tm != nullptr) {
        cmmod_release_tm_msg(h->alive_tm);
        DrainCommonModule();
    }
}

extern "C" int mqtt_publish_async(mqtt_hand_t* h, const char* topic, int qos,
                                  const uint8_t* payload, uint32_t len, uint32_t timeout_s,
                                  mqtt_pub_ack_cb cb, void* arg)
{
    if (h == nullptr) return OPRT_INVALID_PARM;
    return h->core->Publish(topic, qos, payload, len, timeout_s, cb, arg);
}

extern "C" int mq_disconnect(mqtt_hand_t* h)
{
    if (h == nullptr) {
        PR_ERR("NULL input");
        return OPRT_COM_ERROR;
    }
    // The codec reports 1 for a written packet. If the write fails, the connected flag keeps its
    // value and the pause is skipped.
    if (mqtt_disconnect(&h->codec) != 1) {
        PR_ERR("mqtt_disconnect error");
        return OPRT_COM_ERROR;
    }
    {
        std::lock_guard<std::mutex> lk(h->state_mu);
        h->core->set_connected(false);
    }
    SleepMs(500);
    return OPRT_OK;
}

// Returns -1 both for a null client and while no socket is set.
extern "C" int mqtt_get_socket_fd(mqtt_hand_t* h)
{
    if (h == nullptr) {
        PR_ERR("NULL input");
        return -1;
    }
    std::lock_guard<std::mutex> lk(h->state_mu);
    return h->sock;
}

// Moves the subscription from the main topic to the given one. A failed unsubscribe is logged and
// the subscribe still goes out; the result depends on the subscribe being written, not on the
// broker's answer.
extern "C" int mqtt_book_wakeup_topic(mqtt_hand_t* h, const char* topic)
{
    if (h == nullptr || topic == nullptr) {
        PR_ERR("NULL input");
        return -1;
    }
    const std::string main = h->core->MainTopic();
    std::lock_guard<std::mutex> lk(h->core->pending().mu());  // message ids
    const int rc = mqtt_single_topic_unsubscribe(&h->codec, main.c_str(), nullptr);
    if (rc != 1) PR_ERR("unsubscribe %s err %d ", main.c_str(), rc);
    return mqtt_single_topic_subscribe(&h->codec, topic, nullptr) == 1 ? 0 : -1;
}

extern "C" int mqtt_book_additional_topic(mqtt_hand_t* h, const char* topic)
{
    if (h == nullptr || topic == nullptr) {
        PR_ERR("NULL input");
        return -1;
    }
    if (!h->core->SetAdditionalTopic(topic)) return -1;
    int rc = 0;
    {
        // The codec's message id counter is a plain field, so this lock keeps concurrent
        // subscribes and publishes from taking the same id.
        std::lock_guard<std::mutex> lk(h->core->pending().mu());
        rc = mqtt_single_topic_subscribe(&h->codec, topic, nullptr);
    }
    PR_NOTICE("subscribe new topic %s return %d ", topic, rc);
    return rc == 1 ? 0 : -1;
}

// Makes the receive path accept the topic without sending a SUBSCRIBE now. The core includes it in
// the subscribe of a later connect.
extern "C" int mqtt_add_topic_without_subcribe(mqtt_hand_t* h, const char* topic)
{
    if (h == nullptr || topic == nullptr) {
        PR_ERR("NULL input");
        return -1;
    }
    if (!h->core->SetAdditionalTopic(topic)) return -1;
    PR_NOTICE("add new topic %s ", topic);
    return 0;
}
