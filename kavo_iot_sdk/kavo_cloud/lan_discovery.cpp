// The discovery broadcast of the LAN protocol: every 5 s, while fewer than
// three healthy clients are connected, the device announces itself on
// UDP 6667 with a frame of type 19 whose text is encrypted with the
// discovery key. Runs on the system-timer thread.
#include <errno.h>
#include <string.h>

#include <mutex>
#include <string>

#include "aes_inf.h"
#include "gw_cntl.h"
#include "iot_json.h"
#include "kavo_error.h"
#include "lan_internal.h"
#include "lan_seeds.h"
#include "uni_log.h"
#include "uni_network.h"

namespace lan {
namespace {

// Sends one encrypted status broadcast per tick over a UDP socket that stays open between ticks.
// DiscoveryTick first checks that the LAN service is up, a client slot is free and an address is
// known. It then opens the socket if needed, builds the JSON in Message, encrypts and frames it,
// and sends it. A failed send drops the socket so that a later tick starts with a new one.
// DiscoveryClose shares the tick's mutex and so cannot close the socket in the middle of a send.
constexpr uint32_t kBroadcast = 0xFFFFFFFFu;

struct Discovery {
    std::mutex mu;  // the whole tick
    int fd = -1;
};
Discovery& D()
{
    // Released from its owner and never freed, so a tick that runs during process exit still finds
    // a valid object.
    static Discovery* d = std::make_unique<Discovery>().release();
    return *d;
}

std::string Message(const char* ip)
{
    gw_keys_t k;
    gw_cntl_get_keys(&k);
    const gw_cntl_t* g = get_gw_cntl();
    IotJson o(cJSON_CreateObject());
    if (!o) return std::string();
    cJSON_AddStringToObject(o.get(), "ip", ip);
    // The id is used once it is set; until then the uuid takes its place.
    cJSON_AddStringToObject(o.get(), "gwId", k.id[0] != '\0' ? k.id : g->gw_bi.uuid);
    // Only two values go out: a state of 1 is sent as 0, a state of 3 as 2.
    cJSON_AddNumberToObject(o.get(), "active", kavo_iot_get_active_stat() >= 2 ? 2 : 0);
    cJSON_AddNumberToObject(o.get(), "ablilty", 0);
    cJSON_AddTrueToObject(o.get(), "encrypt");
    cJSON_AddStringToObject(o.get(), "productKey", g->gw_if.pk);
    cJSON_AddStringToObject(o.get(), "version", k.lpv);
    cJSON_AddTrueToObject(o.get(), "token");
    // Has to follow the last use of k; cJSON has made its own copies of the strings by then.
    memset(&k, 0, sizeof k);
    return IotJsonText(o.get());
}

bool OpenSocket(Discovery& d, const char* ip)
{
    // An open socket is reused without comparing ip with the address it was bound to. Binding
    // happens again only after a failed send or DiscoveryClose.
    if (d.fd >= 0) return true;
    const int fd = unw_socket_create(1);
    if (fd < 0) {
        PR_ERR("create socket err");
        return false;
    }
    if (unw_bind_ip_str(fd, ip) != 0 || unw_enable_broadcast(fd) != 0) {
        PR_ERR("bind broadcast socket fails errno:%d", errno);
        unw_close(fd);
        return false;
    }
    PR_DEBUG("Create UDP Socket To Broadcast");
    // Stored only after bind and broadcast mode both succeeded, so a non-negative fd means a
    // socket ready to send.
    d.fd = fd;
    return true;
}

}  // namespace

void DiscoveryTick()
{
    Discovery& d = D();
    std::lock_guard<std::mutex> lk(d.mu);
    if (!Up()) return;
    if (Snapshot(true).size() >= LAN_MAX_CLIENTS) {
        PR_DEBUG("socket Num Too Many,Cannot Send Udp Broadcast");
        return;
    }
    const lan_gw_ops_t ops = Ops();
    NW_IP_S ip{};
    if (ops.get_ip == nullptr || ops.get_ip(&ip) != OPRT_OK || ip.ip[0] == '\0') return;
    // Forces a terminator, since the address is used as a C string from here on.
    ip.ip[sizeof ip.ip - 1] = '\0';
    if (!OpenSocket(d, ip.ip)) return;
    // Comes before the message is built, so it also takes effect in a tick whose encryption or
    // send then fails.
    ClearTokenFlag();
    const std::string text = Message(ip.ip);
    if (text.empty()) {
        PR_ERR("Malloc Fails");
        return;
    }
    uint8_t key[16];
    lan_seed_key(LAN_SEED_DISCOVERY, key);
    uint8_t* enc = nullptr;
    uint32_t elen = 0;
    const int ret = aes128_ecb_encode(reinterpret_cast<const uint8_t*>(text.data()),
                                      static_cast<uint32_t>(text.size()), &enc, &elen, key);
    memset(key, 0, sizeof key);
    if (ret != OPRT_OK) {
        PR_ERR("aes128_ecb_encode error:%d", ret);
        return;
    }
    const std::vector<uint8_t> f = BuildDeviceFrame(0, FRM_TP_DISCOVERY, 0, enc, elen);
    // The frame holds its own copy of the ciphertext, so the encoder's buffer can go before the
    // send.
    aes_free_data(enc);
    const int s = unw_sendto(d.fd, f.data(), f.size(), kBroadcast, LAN_DISCOVERY_PORT);
    // A partial send counts as a failure too. Resetting fd makes the next tick bind a new socket
    // to the address valid at that time.
    if (s != static_cast<int>(f.size())) {
        PR_ERR("sendto Failed,len:%u ret:%d,errno:%d port:%d", static_cast<unsigned>(f.size()), s,
               errno, LAN_DISCOVERY_PORT);
        unw_close(d.fd);
        d.fd = -1;
    }
}

void DiscoveryClose()
{
    Discovery& d = D();
    std::lock_guard<std::mutex> lk(d.mu);
    if (d.fd >= 0) unw_close(d.fd);
    d.fd = -1;
}

}  // namespace lan
