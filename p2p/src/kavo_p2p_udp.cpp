// UDP handles and server-name lookups of the NAT-traversal sockets (see
// kavo_p2p_udp.h).
#include "kavo_p2p_udp.h"

#include <cstdlib>

#include "kavo_p2p_log.h"
#include "kavo_p2p_mem.h"
#include "kavo_p2p_misc.h"

// Freed by on_lookup once the request has started, or by kavo_p2p_lookup_start if it could not
// start.
struct kavo_p2p_lookup {
    uv_getaddrinfo_t req;
    kavo_p2p_lookup_cb cb; // null once dropped
    void *arg;
};

uv_udp_t *kavo_p2p_udp_open(uv_loop_t *loop, const kavo_p2p_sockaddr *bind_addr, void *data, const char *log_src)
{
    auto *udp = static_cast<uv_udp_t *>(kavo_p2p_calloc(sizeof(uv_udp_t)));
    if (!udp) {
        return nullptr;
    }
    int rc = uv_udp_init(loop, udp);
    if (rc != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, log_src, "uv_udp_init failed, ret = %d\n", rc);
        // The loop does not know the handle yet, so it is freed directly; after a successful init
        // it has to go through uv_close.
        std::free(udp);
        return nullptr;
    }
    udp->data = data;
    sockaddr_storage os;
    // An unusable address is turned into UV_EINVAL, so it shares the log line and cleanup of a
    // failed bind.
    rc = kavo_p2p_sockaddr_to_os(bind_addr, &os, nullptr) != 0 ? UV_EINVAL
                                                                : uv_udp_bind(udp, reinterpret_cast<sockaddr *>(&os), 0);
    if (rc != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, log_src, "uv_udp_bind failed, ret = %d, %s\n", rc, uv_strerror(rc));
        kavo_p2p_udp_close(udp);
        return nullptr;
    }
    return udp;
}

void kavo_p2p_udp_close(uv_udp_t *udp)
{
    if (udp) {
        uv_udp_recv_stop(udp);
        // The close finishes later on the loop; until then the handle no longer points to its
        // owner, who may be gone.
        udp->data = nullptr;
        uv_close(reinterpret_cast<uv_handle_t *>(udp), kavo_p2p_misc_release_uv_handle);
    }
}

void kavo_p2p_udp_send(uv_udp_t *udp, const uint8_t *data, size_t len, const kavo_p2p_sockaddr *dst)
{
    sockaddr_storage os;
    if (!udp || kavo_p2p_sockaddr_to_os(dst, &os, nullptr) != 0) {
        return;
    }
    uv_buf_t b = uv_buf_init(const_cast<char *>(reinterpret_cast<const char *>(data)), static_cast<unsigned>(len));
    // Sends at once or not at all: nothing is queued, so `data` need not outlive the call, and a
    // datagram that cannot go out now is dropped.
    uv_udp_try_send(udp, &b, 1, reinterpret_cast<const sockaddr *>(&os));
}

namespace {

// Runs on the loop for finished and cancelled requests alike, and is where a started lookup is
// freed.
void on_lookup(uv_getaddrinfo_t *req, int status, addrinfo *res)
{
    auto *l = static_cast<kavo_p2p_lookup *>(req->data);
    if (l->cb) {
        l->cb(l->arg, status, status == 0 ? res : nullptr);
    }
    // Comes after the callback, which must copy what it wants to keep. A null result is allowed.
    uv_freeaddrinfo(res);
    std::free(l);
}

} // namespace

kavo_p2p_lookup *kavo_p2p_lookup_start(uv_loop_t *loop, const char *host, int family, kavo_p2p_lookup_cb cb,
                                       void *arg, const char *log_src, const char *log_prefix)
{
    auto *l = static_cast<kavo_p2p_lookup *>(kavo_p2p_calloc(sizeof(kavo_p2p_lookup)));
    if (!l) {
        return nullptr;
    }
    l->cb = cb;
    l->arg = arg;
    l->req.data = l;
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    if (uv_getaddrinfo(loop, &l->req, on_lookup, host, nullptr, &hints) != 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, log_src, "%suv_getaddrinfo failed\n", log_prefix);
        // on_lookup will not run for a request that did not start, so the memory is released here.
        std::free(l);
        return nullptr;
    }
    return l;
}

// Only for a lookup whose callback has not run yet, since it is freed right after that.
void kavo_p2p_lookup_drop(kavo_p2p_lookup *lookup)
{
    if (lookup) {
        // Cancelling fails once the lookup is being worked on, and on_lookup runs in either case,
        // so clearing cb is what silences it. The memory must stay until then.
        lookup->cb = nullptr;
        uv_cancel(reinterpret_cast<uv_req_t *>(&lookup->req));
    }
}

bool kavo_p2p_lookup_first(const addrinfo *res, int family, uint16_t port, kavo_p2p_sockaddr *out)
{
    for (const addrinfo *ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family == family && kavo_p2p_sockaddr_from_os(out, ai->ai_addr) == 0) {
            // The lookup was made without a service name, so the port has to be filled in here.
            kavo_p2p_sockaddr_set_port(out, port);
            return true;
        }
    }
    return false;
}
