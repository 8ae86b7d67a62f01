// Helpers of the TURN and NAT detector tests: a manual clock owner, reading
// captured STUN datagrams back through the decoder, and a plain UDP socket
// of the test on a loopback address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "kavo_p2p_stun_clock.h"
#include "kavo_p2p_stun_msg.h"
#include "stun_bytes.h"

namespace stun_test {

// Owns the C handles of the STUN library through unique_ptr, so they are freed on each way out of
// a test, and converts between datagrams, messages and socket addresses. Bytes taken with
// UdpPeer::recv go through decode, and the attribute helpers read the resulting message; encode
// followed by UdpPeer::send is the way back. The pointer from find is bare and comes from the
// message, so the MsgPtr has to be kept while it is used.
struct ClockOwner {
    void operator()(kavo_p2p_stun_clock *c) const { kavo_p2p_stun_clock_destroy(c); }
};
using ClockPtr = std::unique_ptr<kavo_p2p_stun_clock, ClockOwner>;

inline ClockPtr new_clock()
{
    kavo_p2p_stun_clock *c = nullptr;
    kavo_p2p_stun_clock_create(&c);
    return ClockPtr(c);
}

struct MsgOwner {
    void operator()(kavo_p2p_stun_msg *m) const { kavo_p2p_stun_msg_destroy(m); }
};
using MsgPtr = std::unique_ptr<kavo_p2p_stun_msg, MsgOwner>;

inline MsgPtr decode(const Bytes &b)
{
    kavo_p2p_stun_msg *m = nullptr;
    size_t n = 0;
    if (kavo_p2p_stun_msg_decode(b.data(), b.size(), 0, &m, &n, nullptr) != 0) {
        return nullptr;
    }
    return MsgPtr(m);
}

inline const kavo_p2p_stun_attr_hdr *find(const kavo_p2p_stun_msg *m, uint16_t type)
{
    return kavo_p2p_stun_msg_find_attr(m, type, 0);
}

inline unsigned count_attr(const kavo_p2p_stun_msg *m, uint16_t type)
{
    unsigned n = 0;
    for (unsigned i = 0; i < m->attr_count; ++i) {
        // Adds 1 for a match and 0 otherwise: types A, B, A give 2 for A, a repeat that find
        // cannot show.
        n += m->attr[i]->type == type;
    }
    return n;
}

inline std::string text_attr(const kavo_p2p_stun_msg *m, uint16_t type)
{
    const auto *a = reinterpret_cast<const kavo_p2p_stun_string_attr *>(find(m, type));
    // An absent attribute and an empty one both give an empty string. The cast holds only for
    // types the library stores as string attributes.
    return a && a->value.data ? std::string(a->value.data, a->value.length) : std::string();
}

inline int error_code(const kavo_p2p_stun_msg *m)
{
    const auto *a = reinterpret_cast<const kavo_p2p_stun_errcode_attr *>(find(m, KAVO_P2P_STUN_ATTR_ERROR_CODE));
    // 0 means no ERROR-CODE attribute; STUN error codes start at 300, so the two cannot be
    // confused.
    return a ? static_cast<int>(a->err_code) : 0;
}

inline Bytes encode(kavo_p2p_stun_msg *m)
{
    Bytes out(1500);
    size_t n = 0;
    kavo_p2p_stun_msg_encode(m, out.data(), out.size(), 0, nullptr, 0, &n);
    out.resize(n);
    return out;
}

inline kavo_p2p_sockaddr addr_of(const char *ip, uint16_t port)
{
    kavo_p2p_sockaddr a;
    kavo_p2p_sockaddr_parse(&a, ip, port);
    return a;
}

inline std::string text_of(const kavo_p2p_sockaddr &a)
{
    char buf[64];
    return kavo_p2p_sockaddr_print(&a, buf, sizeof buf, KAVO_P2P_SOCKADDR_PRINT_PORT);
}

// Non-blocking UDP socket of the test on an IPv4 or IPv6 literal.
class UdpPeer {
public:
    // With port 0 the kernel picks a free port, and getsockname below reads it back, so addr() and
    // port() give the real one.
    explicit UdpPeer(const char *ip = "127.0.0.1", uint16_t port = 0)
    {
        kavo_p2p_sockaddr_parse(&addr_, ip, port);
        sockaddr_storage a;
        socklen_t len = 0;
        kavo_p2p_sockaddr_to_os(&addr_, &a, &len);
        fd_ = socket(addr_.family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        // If socket failed, fd_ is -1 and bind fails too, so ok_ covers both steps.
        ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), len) == 0;
        // getsockname reads len as the room available, so it is set back from the bound address's
        // size to the full storage.
        len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        kavo_p2p_sockaddr_from_os(&addr_, reinterpret_cast<sockaddr *>(&a));
    }
    ~UdpPeer() { close(fd_); }
    // A copy would close the same descriptor a second time.
    UdpPeer(const UdpPeer &) = delete;
    UdpPeer &operator=(const UdpPeer &) = delete;

    bool ok() const { return ok_; }
    const kavo_p2p_sockaddr &addr() const { return addr_; }
    uint16_t port() const { return kavo_p2p_sockaddr_get_port(&addr_); }

    void send(const Bytes &b, const kavo_p2p_sockaddr &to) const
    {
        sockaddr_storage os;
        socklen_t len = 0;
        kavo_p2p_sockaddr_to_os(&to, &os, &len);
        sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&os), len);
    }

    // One datagram within `ms` (0: only what is queued), with its source.
    bool recv(Bytes *out, kavo_p2p_sockaddr *from, int ms = 0) const
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) {
            return false;
        }
        uint8_t buf[2048];
        sockaddr_storage src{};
        socklen_t len = sizeof src;
        const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&src), &len);
        // The socket does not block, so a datagram gone since the poll ends here. An empty
        // datagram has n == 0 and counts as received.
        if (n < 0) {
            return false;
        }
        out->assign(buf, buf + n);
        if (from) {
            kavo_p2p_sockaddr_from_os(from, reinterpret_cast<sockaddr *>(&src));
        }
        return true;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    kavo_p2p_sockaddr addr_{};
};

} // namespace stun_test
