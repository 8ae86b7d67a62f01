// The LAN control protocol's server, client table and senders (see
// lan_pro_cntl.h).
#include "lan_pro_cntl.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>

#include "aes_inf.h"
#include "gw_cntl.h"
#include "iot_bytes.h"
#include "kavo_error.h"
#include "lan_internal.h"
#include "lan_seeds.h"
#include "mem_pool.h"
#include "module.h"
#include "pack_data.h"
#include "smart_frame.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "uni_network.h"
#include "uni_system.h"
#include "uni_thread.h"

namespace lan {
namespace {

// Serves the TCP clients on one task, which polls, reassembles and passes each frame to Dispatch,
// while a timer drives the discovery tick and a message callback sends DP reports to the clients.
// lan_pro_cntl_init publishes a shared Block that other threads reach through Blk();
// lan_pro_cntl_exit withdraws it first and then takes its parts down. The Block's mutex guards the
// client table, and senders work on a Snapshot so that no socket write happens under it. A failed
// read or send only sets the client's fault flag; the task removes the client on a later pass.
constexpr size_t kRecvBuf = 512;
// The longest wait of a pass, and so also how late an idle client may be noticed on a quiet
// network.
constexpr int kPassMs = 10000;
constexpr int kRetryMs = 1500;
// Bounds each wait for buffer space, not the whole frame: every wait starts afresh.
constexpr int kSendWaitMs = 2000;
constexpr TIME_T kIdleMax = 29;
// One second short of 30 days. A larger gap is not taken as idleness, so a clock that leaps
// forward does not drop every client.
constexpr TIME_T kIdleSane = 2591999;
constexpr uint32_t kDiscoveryMs = 5000;
constexpr MSG_ID kNoMsg = 65535;

// The control block: one while the module is up.
struct Block {
    std::mutex mu;  // clients and token flag
    std::vector<ClientRef> clients;
    uint8_t token_flag = 0;
    // Written by StopTask and never read back, so once set it stays readable and each later poll
    // on it returns at once.
    int wake = -1;  // eventfd: ends the task's wait
    ThreadHandle thread = nullptr;
    std::mutex done_mu;
    std::condition_variable done_cv;
    // Set by Task at its very end, under done_mu; StopTask waits for it because Task uses the
    // Block through a raw pointer.
    bool done = false;
    // Tells Undo whether tm names a timer, since no value of tm is reserved for "none".
    bool have_tm = false;
    SysTimerId tm = 0;
    MSG_ID msg = kNoMsg;
    ~Block()
    {
        if (wake >= 0) close(wake);
    }
};
using BlockRef = std::shared_ptr<Block>;

struct Globals {
    std::mutex mu;  // blk, ops, cb, clock
    BlockRef blk;
    lan_gw_ops_t ops{};
    lan_ipc_frm_cb ipc_cb = nullptr;
    lan_clock_fn clock = nullptr;
};
// Created on first use and never destroyed, so a thread still running at process exit finds a live
// mutex.
Globals& G()
{
    static Globals* g = std::make_unique<Globals>().release();
    return *g;
}

// The returned reference keeps the Block alive even if exit withdraws it meanwhile; null means the
// module is down.
BlockRef Blk()
{
    std::lock_guard<std::mutex> lk(G().mu);
    return G().blk;
}

// Loops over partial writes: if 60 of 100 bytes are taken, the next round sends the remaining 40.
// A send that returns 0, another errno or a wait without result ends it with false, possibly in
// the middle of a frame.
bool SendAll(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        const int r = unw_send(fd, p, n);
        if (r > 0) {
            p += r;
            n -= static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
            struct pollfd w = {fd, POLLOUT, 0};
            if (poll(&w, 1, kSendWaitMs) > 0) continue;
        }
        PR_ERR("ret:%d send_len:%u errno:%d", r, static_cast<unsigned>(n), errno);
        return false;
    }
    return true;
}

int CreateServer()
{
    const int fd = unw_socket_create(0);
    if (fd < 0) return -1;
    // Reuse has to be set before the bind, so that the port can be taken again while connections
    // of an earlier server linger.
    if (unw_set_reuse(fd) != 0 || unw_bind(fd, 0, LAN_TCP_PORT) != 0 ||
        unw_set_close_on_exec(fd) != 0 || unw_listen(fd, 5) != 0) {
        unw_close(fd);
        return -1;
    }
    return fd;
}

// Waits ms or until the module ends; false when it ends.
bool Pause(Block& b, int ms)
{
    struct pollfd p = {b.wake, POLLIN, 0};
    poll(&p, 1, ms);
    // The thread's state decides, not the poll result: a time-out and a wake look the same here.
    return GetThrdSta(b.thread) == THRD_RUNNING;
}

// The caller holds b.mu. Erasing moves later clients down one index.
void RemoveLocked(Block& b, size_t i)
{
    PR_DEBUG("time out close socket:%d", b.clients[i]->fd);
    // Shut down, not closed: a sender may still hold this client, and closing would free the
    // descriptor number for another connection.
    shutdown(b.clients[i]->fd, SHUT_RDWR);
    b.clients.erase(b.clients.begin() + static_cast<std::ptrdiff_t>(i));
}

void CheckTimeouts(Block& b)
{
    const TIME_T now = Now();
    std::lock_guard<std::mutex> lk(b.mu);
    // Backwards, so that an erase does not shift entries still to be visited.
    for (size_t i = b.clients.size(); i-- > 0;) {
        // With last = 100, a client stays at now = 129 (idle 29) and goes at 130. If the clock
        // leaps to 1700000000, the gap is beyond kIdleSane and the client stays.
        const TIME_T idle = now - b.clients[i]->last;
        if ((idle > kIdleMax && idle <= kIdleSane) || b.clients[i]->fault.load()) RemoveLocked(b, i);
    }
}

// Leaves *server at -1, so Task creates a new socket on its next round and a second call closes
// nothing twice.
void CloseAll(Block& b, int* server)
{
    {
        std::lock_guard<std::mutex> lk(b.mu);
        while (!b.clients.empty()) RemoveLocked(b, b.clients.size() - 1);
    }
    if (*server >= 0) unw_close(*server);
    *server = -1;
}

void Accept(Block& b, int server)
{
    uint32_t addr = 0;
    const int fd = unw_accept(server, &addr, nullptr);
    if (fd < 1) {
        PR_ERR("accept fails:%d errno:%d", fd, errno);
        return;
    }
    std::lock_guard<std::mutex> lk(b.mu);
    // Checked after the accept: a connection left in the queue would keep the server socket
    // readable and the poll would return at once each time.
    if (b.clients.size() >= LAN_MAX_CLIENTS) {
        PR_NOTICE("out of client limit:0x%x", addr);
        unw_close(fd);
        return;
    }
    unw_set_reuse(fd);
    // Non-blocking, so a read cannot hold up the task and SendAll can limit its waits through
    // poll.
    unw_set_blocking(fd, 0);
    auto c = std::make_shared<Client>(fd);
    // Starts the idle count at the connection. Left at 0, the gap under a real clock would exceed
    // kIdleSane and a silent client would never time out.
    c->last = Now();
    b.clients.push_back(c);
    PR_NOTICE("new client connect. nums:%u cfd:%d ip:0x%x", static_cast<unsigned>(b.clients.size()),
              fd, addr);
}

// Reads what one client sent and handles every whole frame in it.
void Serve(Block& b, const ClientRef& c)
{
    uint8_t buf[kRecvBuf];
    const int n = unw_recv(c->fd, buf, sizeof buf);
    // 0 means the peer closed the connection. Bytes beyond one buffer stay in the socket, and the
    // next poll reports them.
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        PR_NOTICE("close socket,errno:%d errno:%d", n, errno);
        c->fault.store(true);
        return;
    }
    c->rx.Feed(buf, static_cast<size_t>(n));
    Frame f;
    // Handling a frame can set the fault flag through a failed reply; the frames behind it are
    // then left alone.
    while (!c->fault.load() && c->rx.Next(&f)) {
        {
            std::lock_guard<std::mutex> lk(b.mu);
            // Only a whole frame renews the time, so a trickle of partial data still times out.
            // Now() locks G().mu under b.mu, so b.mu must never be taken while G().mu is held.
            c->last = Now();
        }
        // Called without b.mu, because a handler's callback may send to the clients and Snapshot
        // locks the same mutex.
        Dispatch(c, f);
    }
}

// One pass: false after a poll failure.
bool Pass(Block& b, int server)
{
    CheckTimeouts(b);
    std::vector<ClientRef> cl = Snapshot(false);
    std::vector<struct pollfd> fds;
    // Slot 0 is the wake event, slot 1 the server and slot i + 2 belongs to cl[i]; the loop below
    // relies on this order.
    fds.push_back({b.wake, POLLIN, 0});
    fds.push_back({server, POLLIN, 0});
    for (const ClientRef& c : cl) fds.push_back({c->fd, POLLIN, 0});
    const int r = poll(fds.data(), fds.size(), kPassMs);
    if (r < 0) {
        if (errno == EINTR) return true;
        PR_ERR("Select failed: %d,errno:%d", r, errno);
        return false;
    }
    if (r == 0) return true;
    // A client accepted here is not in cl, so it is first polled in the next pass.
    if (fds[1].revents & POLLIN) Accept(b, server);
    for (size_t i = 0; i < cl.size(); i++) {
        // Hang-ups and errors go to Serve too, where the read fails and marks the client.
        if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) Serve(b, cl[i]);
    }
    return true;
}

void Task(void* arg)
{
    Block& b = *static_cast<Block*>(arg);
    int server = -1;
    while (GetThrdSta(b.thread) == THRD_RUNNING) {
        if (server < 0 && (server = CreateServer()) < 0) {
            PR_ERR("create server socket err");
            Pause(b, kRetryMs);
            continue;
        }
        // After a poll failure everything is dropped, clients included, and the server is built
        // anew.
        if (!Pass(b, server)) {
            Pause(b, kRetryMs);
            CloseAll(b, &server);
        }
    }
    CloseAll(b, &server);
    PR_NOTICE("thread __lpc_task quit");
    // Notifying under done_mu keeps StopTask from returning, and the Block from being destroyed,
    // before notify_all is over.
    std::lock_guard<std::mutex> lk(b.done_mu);
    b.done = true;
    b.done_cv.notify_all();
}

void DiscoveryTimer(SysTimerId, void*)
{
    DiscoveryTick();
}

void ReportCb(MsgEntry* msg)
{
    // The message holds a copy of the record's handle (a dropped message
    // frees only that copy).
    SharedMsgData* rec = nullptr;
    memcpy(&rec, msg->pMsgData, sizeof rec);
    Free(msg->pMsgData);
    msg->pMsgData = nullptr;
    std::vector<ClientRef> cl = Snapshot(false);
    if (cl.empty()) {
        PR_DEBUG("no socket connect. return");
        MsgDataUnref(rec);
        return;
    }
    const auto* r = static_cast<const sf_rfc_msg_t*>(rec->data);
    uint8_t* out = nullptr;
    uint32_t out_len = 0;
    const int ret = pack_data_with_cmd(PACK_CMD_LAN, r->data, 0, static_cast<int>(r->sn), &out, &out_len);
    // Packing was the last use of the record, so the reference is dropped here, once for both
    // outcomes and before the sends.
    MsgDataUnref(rec);
    if (ret != OPRT_OK) {
        PR_ERR("pack_data_with_cmd error:%d", ret);
        return;
    }
    for (const ClientRef& c : cl) {
        // The one packed buffer goes out as it is, and a failure with one client does not stop the
        // others.
        const int s = SendTo(c, 0, FRM_TP_STAT_REPORT, 0, out, out_len, false);
        if (s != OPRT_OK) PR_ERR("__mlp_gw_tcp_send error:%d", s);
    }
    Free(out);
}

// Ends the task and waits for it.
void StopTask(Block& b)
{
    // No task was started, so nobody would ever set done and the wait below would not end.
    if (b.thread == nullptr) return;
    while (DeleteThrdHandle(b.thread) == OPRT_COM_ERROR) SleepMs(5);
    // Task may be in a poll of up to 10 s; this makes it return and look at its state.
    const uint64_t one = 1;
    if (write(b.wake, &one, sizeof one) < 0) PR_ERR("wake fails errno:%d", errno);
    std::unique_lock<std::mutex> lk(b.done_mu);
    b.done_cv.wait(lk, [&b] { return b.done; });
}

// The caller must not hold G().mu: Task calls Now(), which locks it, and waiting for Task would
// then deadlock. The timer goes first so that no new tick starts during the rest.
void Undo(const BlockRef& b)
{
    if (b->have_tm) sys_delete_timer(b->tm);
    StopTask(*b);
    if (b->msg != kNoMsg) cmmod_unreg_msgcb(b->msg);
    DiscoveryClose();
}

}  // namespace

Client::~Client()
{
    unw_close(fd);
}

TIME_T Now()
{
    lan_clock_fn fn;
    {
        std::lock_guard<std::mutex> lk(G().mu);
        // Copied so that the clock function runs outside the mutex.
        fn = G().clock;
    }
    return fn != nullptr ? fn() : uni_get_posix_time();
}

bool Up()
{
    return Blk() != nullptr;
}

lan_gw_ops_t Ops()
{
    std::lock_guard<std::mutex> lk(G().mu);
    return G().ops;
}

lan_ipc_frm_cb IpcCallback()
{
    std::lock_guard<std::mutex> lk(G().mu);
    return G().ipc_cb;
}

// Looked up for each frame, so an activation changes the key of connections already open.
void CurrentKey(uint8_t key[16])
{
    if (kavo_iot_get_active_stat() == 2) {
        gw_keys_t k;
        gw_cntl_get_keys(&k);
        iot::Key16(k.lckey, key);
        memset(&k, 0, sizeof k);
        return;
    }
    lan_seed_key(LAN_SEED_PRE_ACTIVE, key);
}

// Empty when the module is down. A fault flag can still be set after the copy, which is why SendTo
// tests it again.
std::vector<ClientRef> Snapshot(bool healthy_only)
{
    BlockRef b = Blk();
    std::vector<ClientRef> out;
    if (!b) return out;
    std::lock_guard<std::mutex> lk(b->mu);
    for (const ClientRef& c : b->clients) {
        if (!healthy_only || !c->fault.load()) out.push_back(c);
    }
    return out;
}

void ClearTokenFlag()
{
    BlockRef b = Blk();
    if (!b) return;
    std::lock_guard<std::mutex> lk(b->mu);
    b->token_flag = 0;
}

int SendTo(const ClientRef& c, uint32_t seq, uint32_t type, uint32_t ret, const uint8_t* p,
           size_t n, bool encrypt)
{
    // Held until the whole frame is out, so that the partial writes of two threads cannot mix.
    std::lock_guard<std::mutex> lk(c->send_mu);
    if (c->fault.load()) {
        PR_ERR("the socket %d is fault", c->fd);
        return OPRT_LAN_SOCK_FAULT;
    }
    // Owns the AES output on every way out; p points into it until the frame is built.
    std::unique_ptr<uint8_t, int (*)(void*)> enc(nullptr, aes_free_data);
    if (encrypt && n != 0) {
        uint8_t key[16];
        CurrentKey(key);
        uint8_t* e = nullptr;
        uint32_t elen = 0;
        const int r = aes128_ecb_encode(p, static_cast<uint32_t>(n), &e, &elen, key);
        memset(key, 0, sizeof key);
        if (r != OPRT_OK) {
            PR_ERR("aes128_ecb_encode error:%d", r);
            return r;
        }
        enc.reset(e);
        p = e;
        n = elen;
    }
    const std::vector<uint8_t> f = BuildDeviceFrame(seq, type, ret, p, n);
    if (!SendAll(c->fd, f.data(), f.size())) {
        // Part of the frame may be out and cannot be taken back, so nothing more may follow on
        // this stream. An AES error sends nothing and leaves the client usable.
        c->fault.store(true);
        return OPRT_LAN_SEND_FAILED;
    }
    return OPRT_OK;
}

}  // namespace lan

using lan::Blk;

extern "C" void lan_pro_cntl_set_gw_ops(const lan_gw_ops_t* ops)
{
    std::lock_guard<std::mutex> lk(lan::G().mu);
    lan::G().ops = ops != nullptr ? *ops : lan_gw_ops_t{};
}

extern "C" void lan_pro_cntl_set_clock(lan_clock_fn fn)
{
    std::lock_guard<std::mutex> lk(lan::G().mu);
    lan::G().clock = fn;
}

extern "C" int lan_pro_cntl_init(int mode)
{
    (void)mode;  // the one mode: the TCP task
    // Held through the whole setup, so that of two simultaneous calls the second finds the block
    // and returns 0.
    std::unique_lock<std::mutex> life(lan::G().mu);
    if (lan::G().blk) {
        PR_NOTICE("lan is inited before");
        return OPRT_OK;
    }
    auto b = std::make_shared<lan::Block>();
    b->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (b->wake < 0) {
        PR_ERR("Malloc lan_pro_cntl fails");
        return OPRT_MALLOC_FAILED;
    }
    int ret = system_timer_init();
    if (ret == OPRT_OK) ret = cmmod_init();
    // Puts the sentinel back on failure, so that Undo does not unregister an id that was never
    // obtained.
    if (ret == OPRT_OK && (ret = cmmod_get_free_msgid(&b->msg)) != OPRT_OK) b->msg = lan::kNoMsg;
    if (ret == OPRT_OK) ret = cmmod_reg_msgcb(b->msg, lan::ReportCb);
    if (ret != OPRT_OK) {
        PR_ERR("cmmod msg fails %d", ret);
        life.unlock();
        lan::Undo(b);
        return ret;
    }
    // The block is published before the task and the timer read it.
    lan::G().blk = b;
    ThreadParam tp = {2048, 3, "lpc_task"};
    ret = CreateAndStart(&b->thread, nullptr, nullptr, lan::Task, b.get(), &tp);
    if (ret != OPRT_OK) {
        PR_ERR("start thread fails %d", ret);
        // A null handle makes StopTask return at once.
        b->thread = nullptr;
    } else if ((ret = sys_add_timer(lan::DiscoveryTimer, nullptr, &b->tm)) == OPRT_OK) {
        b->have_tm = true;
        ret = sys_start_timer(b->tm, lan::kDiscoveryMs, 1);
    }
    if (ret != OPRT_OK) {
        // Withdrawn before the unlock, so that no other thread picks up a block that is being
        // taken down.
        lan::G().blk.reset();
        life.unlock();
        lan::Undo(b);
    }
    return ret;
}

extern "C" int lan_pro_cntl_exit(void)
{
    lan::BlockRef b;
    {
        std::lock_guard<std::mutex> lk(lan::G().mu);
        // The move leaves blk null, so Up() turns false at once and only one of several callers
        // runs Undo.
        b = std::move(lan::G().blk);
    }
    if (!b) {
        PR_NOTICE("lan_pro_cntl is null");
        return OPRT_OK;
    }
    lan::Undo(b);
    return OPRT_OK;
}

extern "C" int lan_dp_sata_report(SharedMsgData* handle, uint32_t len)
{
    if (handle == nullptr) return OPRT_INVALID_PARM;
    lan::BlockRef b = Blk();
    // Refused before posting, so the reference stays with the caller. Clients may still leave
    // before delivery, and ReportCb checks again.
    if (!b || lan::Snapshot(false).empty()) {
        PR_DEBUG("lan socket num is 0. skip send");
        return OPRT_LAN_NO_CLIENT;
    }
    (void)len;
    // Posts the pointer itself, sizeof handle bytes, which ReportCb copies back out.
    return cmmod_post_msg_copy(b->msg, &handle, sizeof handle);
}

extern "C" int lan_data_report_cb(uint32_t fr_type, uint32_t ret, const uint8_t* data, uint32_t len)
{
    std::vector<lan::ClientRef> cl = lan::Snapshot(false);
    if (cl.empty()) {
        PR_DEBUG("lan no client");
        return OPRT_LAN_NO_CLIENT;
    }
    // Send errors are ignored: 0 means that the table held a client, not that the data arrived.
    for (const lan::ClientRef& c : cl) lan::SendTo(c, 0, fr_type, ret, data, len, false);
    return OPRT_OK;
}

extern "C" int lan_ipc_frm_register_cb(lan_ipc_frm_cb cb)
{
    std::lock_guard<std::mutex> lk(lan::G().mu);
    // The first callback stays, although a second registration also returns 0; unregister before
    // changing it.
    if (lan::G().ipc_cb != nullptr) {
        PR_NOTICE("IPC frm cb is inited before");
        return OPRT_OK;
    }
    lan::G().ipc_cb = cb;
    return OPRT_OK;
}

extern "C" int lan_ipc_frm_unregister_cb(void)
{
    std::lock_guard<std::mutex> lk(lan::G().mu);
    lan::G().ipc_cb = nullptr;
    return OPRT_OK;
}

// Encrypts anew for each healthy client and returns 0 even when there is none.
extern "C" int lan_ipc_tcp_send(const uint8_t* data, uint32_t len)
{
    for (const lan::ClientRef& c : lan::Snapshot(true)) {
        lan::SendTo(c, 0, FRM_IPC_SIGNAL, 0, data, len, true);
    }
    return OPRT_OK;
}

extern "C" int lan_get_valid_socket_num(void)
{
    return static_cast<int>(lan::Snapshot(true).size());
}

extern "C" int lan_pro_cntl_set_token_flag(uint8_t value)
{
    lan::BlockRef b = Blk();
    // With the module down the value is dropped and 0 is still returned.
    if (!b) return OPRT_OK;
    std::lock_guard<std::mutex> lk(b->mu);
    b->token_flag = value;
    return OPRT_OK;
}
