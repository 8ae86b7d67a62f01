// Status texts of the NAT-traversal stack and the standard reason phrases
// of STUN error codes (see kavo_p2p_status.h).
#include "kavo_p2p_status.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

// Row type of both tables below. The texts are string literals, so pointers to them stay valid for
// the life of the program.
struct Text {
    int code;
    const char *text;
};

// Searched from the top until a code matches, so unlike kReasons this table works in any order; of
// two rows with the same code, the first would win.
const Text kStatus[] = {
    {10001, "Invalid STUN message (KAVO_P2P_EINSTUNMSG)"},
    {10002, "Invalid STUN message length (KAVO_P2P_EINSTUNMSGLEN)"},
    {10003, "Invalid or unexpected STUN message type (KAVO_P2P_EINSTUNMSGTYPE)"},
    {10004, "STUN transaction has timed out (KAVO_P2P_ESTUNTIMEDOUT)"},
    {10021, "Too many STUN attributes (KAVO_P2P_ESTUNTOOMANYATTR)"},
    {10022, "Invalid STUN attribute length (KAVO_P2P_ESTUNINATTRLEN)"},
    {10023, "Found duplicate STUN attribute (KAVO_P2P_ESTUNDUPATTR)"},
    {10030, "STUN FINGERPRINT verification failed (KAVO_P2P_ESTUNFINGERPRINT)"},
    {10031, "Invalid STUN attribute after MESSAGE-INTEGRITY (KAVO_P2P_ESTUNMSGINTPOS)"},
    {10033, "Invalid STUN attribute after FINGERPRINT (KAVO_P2P_ESTUNFINGERPOS)"},
    {10040, "STUN (XOR-)MAPPED-ADDRESS attribute not found (KAVO_P2P_ESTUNNOMAPPEDADDR)"},
    {10041, "STUN IPv6 attribute not supported (KAVO_P2P_ESTUNIPV6NOTSUPP)"},
    {10042, "Invalid address family value in STUN message (KAVO_P2P_EINVAF)"},
    {10050, "Invalid STUN server or server not configured (KAVO_P2P_ESTUNINSERVER)"},
    {10060, "STUN object has been destoyed (KAVO_P2P_ESTUNDESTROYED)"},
    {10080, "ICE session not available (KAVO_P2P_ENOICE)"},
    {10081, "ICE check is in progress (KAVO_P2P_EICEINPROGRESS)"},
    {10082, "ICE connectivity check has failed (KAVO_P2P_EICEFAILED)"},
    {10083, "Default destination does not match any ICE candidates (KAVO_P2P_EICEMISMATCH)"},
    {10086, "Invalid ICE component ID (KAVO_P2P_EICEINCOMPID)"},
    {10087, "Invalid ICE candidate ID (KAVO_P2P_EICEINCANDID)"},
    {10088, "Source address mismatch (KAVO_P2P_EICEINSRCADDR)"},
    {10090, "Missing ICE SDP attribute (KAVO_P2P_EICEMISSINGSDP)"},
    {10091, "Invalid SDP candidate attribute (KAVO_P2P_EICEINCANDSDP)"},
    {10092, "No host candidate associated with srflx (KAVO_P2P_EICENOHOSTCAND)"},
    {10093, "Controlled timed-out waiting for  Controlling  to send nominated check (KAVO_P2P_EICENOMTIMEOUT)"},
    {10120, "Invalid or unsupported TURN transport (KAVO_P2P_ETURNINTP)"},
};

// Sorted by code: looked up by binary search.
const Text kReasons[] = {
    {300, "Try Alternate"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {420, "Unknown Attribute"},
    {437, "Allocation Mismatch"},
    {438, "Stale Nonce"},
    {439, "Active Destination Already Set"},
    {441, "Wrong Credentials"},
    {442, "Unsupported Transport Protocol"},
    {445, "Operation for TCP Only"},
    {446, "Connection Failure"},
    {447, "Connection Timeout"},
    {486, "Allocation Quota Reached"},
    {487, "Role Conflict"},
    {500, "Server Error"},
    {508, "Insufficient Capacity"},
    {600, "Global Failure"},
};

} // namespace

// Returns what snprintf returns, the length of the full text without its NUL, which can exceed
// what was stored: with a size of 4, "Success" leaves "Suc" in buf and returns 7.
int kavo_p2p_strerror(kavo_p2p_status_t code, char *buf, size_t size)
{
    if (!buf || size == 0) {
        // Without a buffer the result is the code itself, not a length, so a caller must know
        // which case it asked for.
        return code;
    }
    // Success has no row in kStatus and would otherwise come out as an unknown error.
    if (code == 0) {
        return std::snprintf(buf, size, "Success");
    }
    for (const Text &row : kStatus) {
        if (row.code == code) {
            // The text goes through "%s" so that a percent sign in a row would be copied as it is
            // and not read as a format.
            return std::snprintf(buf, size, "%s", row.text);
        }
    }
    // Codes without a row still give a text with their number: 10005 becomes "Unknown kavo p2p
    // error 10005".
    return std::snprintf(buf, size, "Unknown kavo p2p error %d", code);
}

// Gives a pointer into static text that must not be freed, or null for a code that is not in the
// table, so the caller needs its own fallback.
const char *kavo_p2p_stun_get_err_reason(int code)
{
    const Text *end = std::end(kReasons);
    // Finds the first row whose code is not below the wanted one, which is not yet a match: 402
    // stops at the row for 403, and 700 runs to the end.
    const Text *it = std::lower_bound(std::begin(kReasons), end, code,
                                      [](const Text &row, int c) { return row.code < c; });
    // The end test must come first, because there is no row to read at `end`; comparing the code
    // then turns a near miss such as 402 into null.
    return it != end && it->code == code ? it->text : nullptr;
}
