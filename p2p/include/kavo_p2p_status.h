// Status codes of the NAT-traversal stack (STUN, TURN, ICE, NAT detection)
// with their texts. 0 is success; STUN error codes (400, 401, 420 ...) travel
// as status values unchanged.
#pragma once

#include <cstddef>

typedef int kavo_p2p_status_t;

enum {
    KAVO_P2P_SUCCESS = 0,
    KAVO_P2P_EFAILED = 1000,
    KAVO_P2P_ENOMEM = 1001,
    KAVO_P2P_EINVAL = 1004,
    KAVO_P2P_ETOOMANY = 1010,
    KAVO_P2P_ENOKEY = 1013,
    KAVO_P2P_ETOOSMALL = 1019,

    KAVO_P2P_EINSTUNMSG = 10001,
    KAVO_P2P_EINSTUNMSGLEN = 10002,
    KAVO_P2P_EINSTUNMSGTYPE = 10003,
    KAVO_P2P_ESTUNTIMEDOUT = 10004,
    KAVO_P2P_ESTUNTOOMANYATTR = 10021,
    KAVO_P2P_ESTUNINATTRLEN = 10022,
    KAVO_P2P_ESTUNDUPATTR = 10023,
    KAVO_P2P_ESTUNFINGERPRINT = 10030,
    KAVO_P2P_ESTUNMSGINTPOS = 10031,
    KAVO_P2P_ESTUNFINGERPOS = 10033,
    KAVO_P2P_ESTUNNOMAPPEDADDR = 10040,
    KAVO_P2P_ESTUNIPV6NOTSUPP = 10041,
    KAVO_P2P_EINVAF = 10042,
    KAVO_P2P_ESTUNINSERVER = 10050,
    KAVO_P2P_ESTUNDESTROYED = 10060,
    KAVO_P2P_ENOICE = 10080,
    KAVO_P2P_EICEINPROGRESS = 10081,
    KAVO_P2P_EICEFAILED = 10082,
    KAVO_P2P_EICEMISMATCH = 10083,
    KAVO_P2P_EICEINCOMPID = 10086,
    KAVO_P2P_EICEINCANDID = 10087,
    KAVO_P2P_EICEINSRCADDR = 10088,
    KAVO_P2P_EICEMISSINGSDP = 10090,
    KAVO_P2P_EICEINCANDSDP = 10091,
    KAVO_P2P_EICENOHOSTCAND = 10092,
    KAVO_P2P_EICENOMTIMEOUT = 10093,
    KAVO_P2P_ETURNINTP = 10120,
};

// snprintf semantics; with no buffer or size 0 nothing is written and `code`
// is returned.
int kavo_p2p_strerror(kavo_p2p_status_t code, char *buf, size_t size);
// Standard reason phrase of a STUN error code, or null.
const char *kavo_p2p_stun_get_err_reason(int code);
