// The AP-mode configuration receiver (lan_ap_cfg.h).
#include "lan_ap_cfg.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "iot_json.h"
#include "kavo_error.h"
#include "lan_frame.h"
#include "lan_seeds.h"
#include "uni_log.h"
#include "uni_network.h"
#include "uni_system.h"
#include "uni_thread.h"

namespace {

// Runs one background receiver that waits for Wi-Fi credentials on a UDP socket and hands them to
// a callback. Start builds a Receiver and shares it with the thread. Task polls, and Handle takes
// each datagram through the frame check, decryption and JSON parsing to the callback. Stop
// detaches the receiver from g_rx, wakes the thread and waits for done. A receiver that ended
// after an accepted datagram still occupies g_rx, so a stop has to come before the next start.
constexpr size_t kDatagram = 256;
constexpr uint32_t kPlain = 1;
constexpr uint32_t kEncrypted = 20;

// Held jointly by g_rx or stop and by the thread. The descriptors close with the last reference,
// so neither side can close them while the other is using them; the -1 defaults let a half-built
// receiver be destroyed as well.
struct Receiver {
    ~Receiver()
    {
        if (fd >= 0) unw_close(fd);
        if (wake >= 0) close(wake);
    }
    ThreadHandle thread = nullptr;
    int fd = -1;
    int wake = -1;
    lan_ap_finish_cb cb = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
};
using ReceiverRef = std::shared_ptr<Receiver>;

std::mutex g_mu;
ReceiverRef g_rx;
// True only on the thread that runs Task; stop uses it to avoid waiting for itself.
thread_local bool t_on_receiver = false;

// The text of a sound datagram, or false (logged).
bool TextOf(const lan::Frame& f, const uint8_t key[16], std::string* out)
{
    if (f.type == kPlain) {
        out->assign(reinterpret_cast<const char*>(f.payload.data()), f.payload.size());
        // Cuts the text at the first NUL, so a payload of "{}" followed by two zero bytes becomes
        // two characters long.
        out->resize(strnlen(out->c_str(), out->size()));
        return true;
    }
    if (f.type != kEncrypted) {
        PR_ERR("Frame Type Cannot Parse:%u", f.type);
        return false;
    }
    return lan::DecryptJsonText(f.payload, key, out);
}

// One datagram: true when the callback accepted it.
bool Handle(const Receiver& r, const uint8_t* d, size_t n, const uint8_t key[16])
{
    lan::Frame f;
    if (lan::CheckDatagram(d, n, kDatagram, &f) != lan::Check::kOk) return false;
    std::string text;
    if (!TextOf(f, key, &text)) return false;
    IotJson root(cJSON_Parse(text.c_str()));
    if (!root) {
        PR_ERR("cJSON_Parse error");
        return false;
    }
    const cJSON* ssid = cJSON_GetObjectItemCaseSensitive(root.get(), "ssid");
    const cJSON* token = cJSON_GetObjectItemCaseSensitive(root.get(), "token");
    const cJSON* pw = cJSON_GetObjectItemCaseSensitive(root.get(), "passwd");
    if (!cJSON_IsString(ssid) || !cJSON_IsString(token)) {
        PR_ERR("data format error");
        return false;
    }
    // A missing, non-string or empty password reaches the callback as a null pointer.
    const char* passwd = cJSON_IsString(pw) && pw->valuestring[0] != '\0' ? pw->valuestring : nullptr;
    // The strings belong to root and are freed when this function returns, so the callback has to
    // copy what it wants to keep.
    const int ret = r.cb(ssid->valuestring, passwd, token->valuestring);
    if (ret != OPRT_OK) {
        PR_ERR("Send Parsed result error:%d", ret);
        return false;
    }
    PR_NOTICE("Send Parsed Result Success");
    return true;
}

void Task(void* arg)
{
    std::unique_ptr<ReceiverRef> holder(static_cast<ReceiverRef*>(arg));
    // Declared before the lock at the end, so the mutex is released before this reference,
    // possibly the last one, is dropped.
    ReceiverRef r = std::move(*holder);  // the thread's own reference
    holder.reset();
    t_on_receiver = true;
    uint8_t key[16];
    lan_seed_key(LAN_SEED_AP_CFG, key);
    uint8_t buf[kDatagram];
    while (GetThrdSta(r->thread) == THRD_RUNNING) {
        struct pollfd p[2] = {{r->wake, POLLIN, 0}, {r->fd, POLLIN, 0}};
        // The wake event is never read back and stays readable, so after a wake-up only the loop
        // condition can end the loop. Stop therefore calls DeleteThrdHandle before it writes the
        // event.
        if (poll(p, 2, 1000) <= 0 || (p[0].revents & POLLIN) || !(p[1].revents & POLLIN)) continue;
        const int n = unw_recvfrom(r->fd, buf, sizeof buf, nullptr, nullptr);
        if (n < 0) {
            PR_ERR("udp_ap_v3 recvfrom error:%d", n);
            SleepMs(1000);
            continue;
        }
        // Only an accepted datagram ends the loop; after a malformed or refused one the receiver
        // goes on listening.
        if (Handle(*r, buf, static_cast<size_t>(n), key)) break;
    }
    memset(key, 0, sizeof key);
    PR_NOTICE("End While. Finish AP IN UDP Listen");
    std::lock_guard<std::mutex> lk(r->mu);
    r->done = true;
    r->cv.notify_all();
}

}  // namespace

extern "C" int lan_ap_nw_cfg_start(lan_ap_finish_cb cb)
{
    // Held until g_rx is set, so two starts cannot both create a receiver, and a callback that
    // calls stop very early waits here until there is something to detach.
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_rx) {
        PR_NOTICE("ap cfg is inited before");
        return OPRT_OK;
    }
    if (cb == nullptr) {
        PR_ERR("finish_cb is NULL");
        return OPRT_MALLOC_FAILED;
    }
    auto r = std::make_shared<Receiver>();
    r->cb = cb;
    r->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    r->fd = unw_socket_create(1);
    if (r->wake < 0 || r->fd < 0) {
        PR_ERR("unw_socket_create udp errno:%d", errno);
        return OPRT_COM_ERROR;
    }
    if (unw_bind(r->fd, 0, LAN_AP_CFG_PORT) != 0) {
        PR_ERR("unw_bind %d errno:%d", LAN_AP_CFG_PORT, errno);
        return OPRT_COM_ERROR;
    }
    ThreadParam tp = {1536, 5, "udp_ap_v3"};
    // The thread gets a heap copy of the reference through its void pointer. Ownership is given up
    // only after a successful start; on failure the copy and r are both released, which closes the
    // descriptors.
    auto holder = std::make_unique<ReceiverRef>(r);
    const int ret = CreateAndStart(&r->thread, nullptr, nullptr, Task, holder.get(), &tp);
    if (ret != OPRT_OK) {
        PR_ERR("start thread fails %d", ret);
        return ret;
    }
    holder.release();  // the thread's
    g_rx = r;
    return OPRT_OK;
}

extern "C" void lan_ap_nw_cfg_stop(void)
{
    ReceiverRef r;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        // Taken out under g_mu but waited for without it. A callback that calls stop meanwhile
        // finds g_rx empty and returns, instead of blocking the thread being waited for.
        r = std::move(g_rx);
    }
    if (!r) {
        PR_NOTICE("ap cfg is NULL");
        return;
    }
    PR_DEBUG("Delete thread");
    while (DeleteThrdHandle(r->thread) == OPRT_COM_ERROR) SleepMs(5);
    const uint64_t one = 1;
    // Makes poll return at once; should the write fail, the poll timeout still brings the thread
    // back to its loop condition within a second.
    if (write(r->wake, &one, sizeof one) < 0) PR_ERR("wake fails errno:%d", errno);
    std::unique_lock<std::mutex> lk(r->mu);
    // Called by the finish callback on the receiver itself: it ends on its own.
    if (t_on_receiver) return;
    // Testing done also covers a receiver that finished before stop was called, whose notification
    // has already passed.
    r->cv.wait(lk, [&r] { return r->done; });
}
