// The MQTT client's task thread and its link to the broker: host
// resolution, TCP/TLS connect, the connect handshake, reading, the
// failure path with back-off, and the close. Only this thread opens and
// closes the socket.
#include "mqtt_client_internal.h"

#include <sys/socket.h>

#include "uni_dns_cache.h"
#include "uni_log.h"
#include "uni_network.h"
#include "uni_system.h"

namespace mqtt {

namespace {

// Runs one broker connection as a loop of steps, each chosen by the state held in the core:
// resolve, open the socket, send CONNECT, subscribe, then process packets and read when more bytes
// are needed. A negative step result closes the link and backs off, and the loop resumes from the
// state CloseLink left. The mutex send_mu with sock_open gates senders, state_mu covers opening,
// shutting down and closing the socket, and life_mu guards stop and task_done. Other threads may
// only shut the socket down; the task then closes it.
constexpr int kTlsTimeoutS = 10;
constexpr int kAdapterTimeout = -24;
constexpr int kMaxConnectRetries = 3;
constexpr int kStepReadMore = 1;

bool Running(mqtt_hand_s* h)
{
    {
        std::lock_guard<std::mutex> lk(h->life_mu);
        if (h->stop) return false;
    }
    return GetThrdSta(h->thread) == THRD_RUNNING;
}

// Raw receive on the socket, also the TLS session's receive hook.
int RecvRaw(void* ctx, unsigned char* buf, size_t len)
{
    auto* h = static_cast<mqtt_hand_s*>(ctx);
    for (;;) {
        const int n = unw_recv(h->sock, buf, len);
        if (n >= 0) return n;
        const int code = unw_errno_to_code();
        PR_ERR("unw_recv err:%d errno:%d", n, code);
        // These three codes are retried every 10 ms with no limit on the attempts; only data, a
        // different error or a stop ends the loop.
        if (code != -2 && code != -4 && code != -12) return -1;
        if (!ClientSleep(h, 10)) return -1;
    }
}

// Raw send on the socket for the TLS session (the send mutex is held by
// ClientSend around every TLS write).
int SendRaw(void* ctx, const unsigned char* buf, size_t len)
{
    auto* h = static_cast<mqtt_hand_s*>(ctx);
    if (h->sock < 0) return -1;
    return unw_send(h->sock, buf, len);
}

// The task's close: everything of the connection is released here.
void CloseLink(mqtt_hand_s* h)
{
    PR_NOTICE("close mqtt");
    {
        // Taking send_mu waits out a send in progress, and the cleared flag turns away later ones,
        // so no sender is inside the TLS session when it is freed below.
        std::lock_guard<std::mutex> lk(h->send_mu);
        h->sock_open = false;
    }
    std::lock_guard<std::mutex> lk(h->state_mu);
    h->core->set_connected(false);
    h->core->buffer().Clear();
    // Without a socket, as after a failed open, the next step resolves again; otherwise the state
    // falls back to kSocket and the known address is reused.
    if (h->sock < 0) {
        h->core->set_state(kResolve);
        return;
    }
    PR_NOTICE("shutdown fd is enabled");
    unw_shutdown(h->sock, SHUT_RDWR);
    unw_close(h->sock);
    h->sock = -1;
    if (h->tls != nullptr) {
        // This frees the session without sending anything, so it can come after the socket's
        // close.
        kavo_tls_disconnect(h->tls);
        h->tls = nullptr;
    }
    cmmod_stop_tm_msg(h->alive_tm);
    sys_stop_timer(h->resp_tm);
    const bool was_connected = h->core->state() == kConnected;
    h->core->set_state(kSocket);
    // Runs only for a link that had reached kConnected, and with state_mu held, so the callback
    // must not call ShutdownLink.
    if (was_connected && h->disconnected_cb != nullptr) h->disconnected_cb();
}

void Backoff(mqtt_hand_s* h)
{
    // A stop cuts the wait short; the result can be ignored because ClientTask checks Running
    // next.
    ClientSleep(h, h->core->NextBackoffMs(RandomU32()));
}

void FailurePath(mqtt_hand_s* h)
{
    unw_dns_cache_clear_all();
    PR_ERR("MQ_EXIT_ERR : mqtt close");
    CloseLink(h);
    Backoff(h);
}

int Resolve(mqtt_hand_s* h)
{
    // host_idx outlives the call: it stays on the host that resolved, which OpenLocked also uses
    // as the TLS name, and a later Resolve starts from there.
    for (; h->host_idx < h->hosts.size(); ++h->host_idx) {
        const std::string& host = h->hosts[h->host_idx];
        const int rc = unw_resolve_host(host.c_str(), &h->server_ip);
        if (rc == 0) {
            PR_NOTICE("select mqtt host:%s", host.c_str());
            PR_NOTICE("mqtt get serve ip success");
            h->core->set_state(kSocket);
            return 0;
        }
        PR_ERR("resolve mqtt host Fail:%s erro:%d", host.c_str(), rc);
        if (!ClientSleep(h, 1000)) return 0;
    }
    // The remaining hosts all failed. Returning 0 leaves the state at kResolve and bypasses the
    // failure path, so the next step starts again at the first host.
    h->host_idx = 0;
    return 0;
}

// Socket, options, connect and TLS; the state mutex is held by the caller.
int OpenLocked(mqtt_hand_s* h)
{
    const int fd = unw_socket_create(0);
    if (fd < 0) {
        PR_ERR("unw_socket_create failed, errno:%d", unw_errno_to_code());
        return -701;
    }
    h->sock = fd;
    // Failures from here on must put h->sock back to -1, or CloseLink would close the same
    // descriptor a second time.
    auto fail = [h](int code) {
        unw_close(h->sock);
        h->sock = -1;
        return code;
    };
    if (unw_set_reuse(fd) != 0) {
        PR_ERR("unw_set_reuse failed, errno:%d", unw_errno_to_code());
        return fail(-702);
    }
    if (unw_disable_nagle(fd) != 0) {
        PR_ERR("unw_disable_nagle failed, errno:%d", unw_errno_to_code());
        return fail(-702);
    }
    if (unw_enable_keepalive(fd, 1, 102, 5, 1) != 0) {
        PR_ERR("fail to setsockopt keepalive, errno:%d", unw_errno_to_code());
        return fail(-702);
    }
    PR_NOTICE("serverIP %d port:%d", static_cast<int>(h->server_ip), h->port);
    if (unw_connect_ipv4(fd, h->server_ip, h->port) != 0) return fail(-703);
    if (h->tls_flag) {
        const char* host = h->hosts[h->host_idx].c_str();
        PR_NOTICE("mqtt over TLS is enabled. Host:%s Port:%d", host, h->port);
        // The handshake runs on fd through the TLS module's own callbacks; SendRaw and RecvRaw
        // take over once it has succeeded.
        const int rc = kavo_tls_connect(&h->tls, host, h->port, 1, h, SendRaw, RecvRaw, fd,
                                        kTlsTimeoutS);
        if (rc != 0) {
            PR_ERR("kavo_tls_connect error:%d", rc);
            // The handle is set before the session is configured, so a failed connect can leave
            // one to free. After a failed handshake this call also fetches the host's CA again,
            // with state_mu still held.
            if (h->tls != nullptr) kavo_tls_disconnect(h->tls);
            h->tls = nullptr;
            return fail(rc);
        }
    }
    return 0;
}

int SocketStep(mqtt_hand_s* h)
{
    // Messages still waiting from the previous connection get their MQTT_ERR_NOT_ACKED here,
    // before a new socket exists.
    h->core->pending().Reset();
    h->core->set_connected(false);
    int rc = 0;
    {
        std::lock_guard<std::mutex> lk(h->state_mu);
        rc = OpenLocked(h);
    }
    if (rc == 0) {
        {
            // Senders are let in only after OpenLocked has finished, so ClientSend never meets a
            // half-built TLS session.
            std::lock_guard<std::mutex> lk(h->send_mu);
            h->sock_open = true;
        }
        h->retry_cnt = 0;
        h->core->set_state(kConnect);
        PR_NOTICE("mqtt socket create success. begin to connect");
        return 0;
    }
    const int code = unw_errno_to_code();
    PR_ERR("mqtt socket connect fail. retry_cnt:%d op_ret:%d errno:%d", h->retry_cnt, rc, code);
    ClientSleep(h, 1000);
    if (++h->retry_cnt > kMaxConnectRetries || code == kAdapterTimeout) {
        h->retry_cnt = 0;
        h->core->set_state(kResolve);
    }
    return rc;
}

// One read into the core's buffer.
int ReadOnce(mqtt_hand_s* h)
{
    size_t room = 0;
    uint8_t* space = h->core->buffer().Space(&room);
    int n = 0;
    if (h->tls_flag) {
        n = kavo_tls_read(h->tls, space, static_cast<uint32_t>(room));
        if (n < 0) {
            PR_ERR("__mq_recv read fail %d", n);
            n = -1;
        }
    } else {
        n = RecvRaw(h, space, room);
    }
    // Zero means the peer closed the link (kavo_tls_read maps a TLS close notify to it) and fails
    // the step like an error.
    if (n <= 0) {
        PR_ERR("__mq_recv err op_ret:%d recv_len:%d", n < 0 ? n : 0, n);
        return -1;
    }
    h->core->Received(static_cast<size_t>(n));
    return 0;
}

int Step(mqtt_hand_s* h)
{
    Core& core = *h->core;
    switch (core.state()) {
    case kResolve:
        return Resolve(h);
    case kSocket:
        return SocketStep(h);
    case kConnect:
        // The timer is left running when this step ends, so it also spans the wait for the
        // CONNACK; kSubscribe stops its own once SendSubscribe returns.
        sys_start_timer(h->resp_tm, kRespondTimeoutMs, TIMER_ONCE);
        if (h->before_connect_cb != nullptr) h->before_connect_cb();
        mqtt_send_connect(&h->codec);
        core.set_state(kWaitConnack);
        return 0;
    case kSubscribe: {
        sys_start_timer(h->resp_tm, kRespondTimeoutMs, TIMER_ONCE);
        PR_NOTICE("mqtt socket connect success. begin to subscribe \n");
        const int rc = core.SendSubscribe();
        sys_stop_timer(h->resp_tm);
        if (rc != 1) {
            PR_ERR("ret:%d.", rc);
            return -1;
        }
        core.set_state(kWaitSuback);
        return 0;
    }
    default: {
        const int rc = core.Process();
        // The socket is read only when Process asks for more, so buffered packets are handled
        // before the task can block.
        if (rc == kNeedMore) return ReadOnce(h) == 0 ? kStepReadMore : -1;
        if (rc < 0 && core.state() != kConnected) PR_ERR("__mq_logic_conn_proc err:%d", rc);
        return rc;
    }
    }
}

}  // namespace

bool ClientSleep(mqtt_hand_s* h, uint32_t ms)
{
    std::unique_lock<std::mutex> lk(h->life_mu);
    // True after the full wait, false as soon as stop is set, even if that was before the call.
    return !h->life_cv.wait_for(lk, std::chrono::milliseconds(ms), [h] { return h->stop; });
}

void ShutdownLink(mqtt_hand_s* h)
{
    {
        std::lock_guard<std::mutex> lk(h->send_mu);
        h->sock_open = false;
    }
    // OpenLocked runs under this mutex, so the call may wait here for a connect or TLS handshake
    // to end.
    std::lock_guard<std::mutex> lk(h->state_mu);
    h->core->set_connected(false);
    // Shutdown wakes a blocked read but keeps the descriptor number taken until the task's own
    // close.
    if (h->sock >= 0) unw_shutdown(h->sock, SHUT_RDWR);
}

int ClientSend(void* ctx, const uint8_t* buf, uint32_t len)
{
    auto* h = static_cast<mqtt_hand_s*>(ctx);
    std::lock_guard<std::mutex> lk(h->send_mu);
    if (!h->sock_open) {
        PR_ERR("mqtt is close. should not be here....");
        return -1;
    }
    // Over TLS the whole buffer is written or an error returned; the plain send below may report
    // fewer bytes than len.
    if (h->tls_flag) return kavo_tls_write(h->tls, buf, len);
    if (h->sock < 0) {
        PR_ERR("__mq_send_raw");
        return -1;
    }
    return unw_send(h->sock, buf, len);
}

void ClientTask(void* arg)
{
    auto* h = static_cast<mqtt_hand_s*>(arg);
    bool read_more = false;
    while (Running(h)) {
        // After a step that read from the socket, the permit check is skipped so that the new
        // bytes are processed at once.
        if (!read_more && h->permit_cb != nullptr) {
            const int permit = h->permit_cb();
            if (permit == 0) {
                PR_NOTICE("mqtt task is not permit to execute. random sleep..");
                Backoff(h);
                continue;
            }
            if (permit == -1) {
                PR_NOTICE("mqtt task is not permit to execute. short sleep..");
                ClientSleep(h, 1000);
                continue;
            }
        }
        const int rc = Step(h);
        read_more = rc == kStepReadMore;
        if (rc < 0) FailurePath(h);
    }
    CloseLink(h);
    std::lock_guard<std::mutex> lk(h->life_mu);
    // Set last, so a thread waiting on life_cv for it finds the connection already released.
    h->task_done = true;
    h->life_cv.notify_all();
}

}  // namespace mqtt
