// NAT type detector: classifies the NAT in front of the device by its
// mapping and filtering behaviour with classic STUN Binding requests
// (MAPPED-ADDRESS, CHANGE-REQUEST) to two STUN servers, and reports one
// number, always exactly once. The ICE agent starts one per address family
// when its server list names two "nat:" servers; the result only goes to the
// session logs. Runs on the P2P worker's libuv loop.
#pragma once

#include <cstdint>

#include "kavo_p2p_sockaddr.h"
#include "kavo_p2p_stun_clock.h"

typedef struct uv_loop_s uv_loop_t;
struct kavo_p2p_nat_detector;

// Reported NAT types: 3 * (mapping - 1) + filtering for mapping and filtering
// 1 endpoint-independent, 2 address-dependent, 3 address-and-port-dependent;
// or one of these failures.
enum {
    KAVO_P2P_NAT_TYPE_NOT_RUN = -1,    // a resolver, socket, session or request could not be made
    KAVO_P2P_NAT_TYPE_NO_ADDRESS = -2, // a server name did not resolve for the family within 5 s
    KAVO_P2P_NAT_TYPE_NO_MAPPING = -3, // a mapping test got no answer within 10 s, or an error
    KAVO_P2P_NAT_TYPE_NO_IPV6 = -4,    // reported by the ICE agent: the system has no IPv6 address
};

enum {
    KAVO_P2P_NAT_DNS_TIMEOUT_MS = 5000,
    KAVO_P2P_NAT_TEST_TIMEOUT_MS = 10000,
    KAVO_P2P_NAT_TICK_MS = 200,
};

struct kavo_p2p_nat_detector_cfg {
    uv_loop_t *loop;
    kavo_p2p_stun_clock *clock; // optional: the detector's and its session's timers run on it
    char server1[129];
    char server2[129];
    uint16_t port1;
    uint16_t port2;
    char username[65]; // left empty by the ICE agent
    char password[65];
    kavo_p2p_sockaddr bind_addr; // "0.0.0.0" or "::" port 0; its family is the detector's
    // Called once with the bind family (2 or 10) and the NAT type.
    void (*on_nat_detected)(kavo_p2p_nat_detector *det, int family, int nat_type);
};

int kavo_p2p_nat_detector_create(const kavo_p2p_nat_detector_cfg *cfg, kavo_p2p_nat_detector **out);
int kavo_p2p_nat_detector_destroy(kavo_p2p_nat_detector *det);
int kavo_p2p_nat_detector_set_user_data(kavo_p2p_nat_detector *det, void *user);
void *kavo_p2p_nat_detector_get_user_data(const kavo_p2p_nat_detector *det);
