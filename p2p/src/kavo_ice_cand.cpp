// ICE candidates (see kavo_ice_core.h): priorities, local candidates, the
// SDP candidate line we write and the bounded parser of the peer's lines.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "kavo_ice_core.h"
#include "kavo_p2p_log.h"
#include "kavo_p2p_misc.h"

namespace {

// Ranks the candidate kinds. The result becomes the top byte of the priority, so it must stay
// below 256 and it outweighs any local_pref. Relayed candidates have no case of their own and get
// 0 from the default branch, which places them behind each direct kind.
uint32_t type_preference(int type)
{
    switch (type) {
    case KAVO_P2P_ICE_CAND_HOST:
        return 126;
    case KAVO_P2P_ICE_CAND_PRFLX:
        return 110;
    case KAVO_P2P_ICE_CAND_SRFLX:
        return 100;
    default:
        return 0;
    }
}

// Gives the word for the SDP line. A peer-reflexive candidate has no word here and is written as
// "host", as is any unknown type.
const char *type_name(int type)
{
    switch (type) {
    case KAVO_P2P_ICE_CAND_SRFLX:
        return "srflx";
    case KAVO_P2P_ICE_CAND_RELAYED:
        return "relay";
    default:
        return "host";
    }
}

void log_cand(const kavo_p2p_ice_cand *c)
{
    char a[64] = "";
    char b[64] = "";
    kavo_p2p_sockaddr_print(&c->addr, a, sizeof a, KAVO_P2P_SOCKADDR_PRINT_PORT);
    kavo_p2p_sockaddr_print(&c->base, b, sizeof b, KAVO_P2P_SOCKADDR_PRINT_PORT);
    KAVO_P2P_LOG(KAVO_P2P_LOG_DEBUG, kIceSrc, "cand: type %d, status %d, priority %lu, %s[%s]\n", c->type, c->status,
                 static_cast<unsigned long>(c->priority), a, b);
}

// Whitespace-separated tokens of a line, each refused when longer than its
// field; nothing is copied past a field.
struct LineReader {
    // Read position in the caller's NUL-terminated text. The reader does not own the text, which
    // must outlive it.
    const char *p;

    // Copies the next token and leaves the cursor on the character that ended it. CR and LF end a
    // token but are not skipped, so at the end of the line the token is empty and the result is
    // false. After a token that is too long the cursor stands in the middle of it, so the caller
    // must stop at the first false.
    bool next(char *out, size_t size)
    {
        while (*p == ' ' || *p == '\t') {
            ++p;
        }
        size_t n = 0;
        while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') {
            // Keeps one byte for the terminator: a field of 8 takes 7 characters, and an eighth is
            // refused because 7 + 1 >= 8.
            if (n + 1 >= size) {
                return false;
            }
            out[n++] = *p++;
        }
        out[n] = '\0';
        return n > 0;
    }
};

// Accepts decimal digits only, so a sign, a space or an empty text is refused. The output is
// written only on success.
bool parse_u32(const char *text, uint32_t max, uint32_t *out)
{
    uint64_t v = 0;
    if (!*text) {
        return false;
    }
    for (const char *q = text; *q; ++q) {
        if (*q < '0' || *q > '9') {
            return false;
        }
        // The limit is tested after each digit, so v is at most max before the next multiplication
        // and cannot overflow 64 bits. With max 65535, "65536" passes 6553 and is refused at the
        // last digit.
        v = v * 10 + static_cast<uint64_t>(*q - '0');
        if (v > max) {
            return false;
        }
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// Values of one parsed line, held apart from the core so that a bad line changes no candidate.
struct RemoteLine {
    char foundation[33];
    uint32_t priority;
    kavo_p2p_sockaddr addr;
    int type;
};

// Reads eight fields in fixed order: foundation, component, transport, priority, address, port,
// the word "typ" and the type. Text before the prefix and text after the type are ignored. On -1
// the output may be partly filled and must not be used.
int parse_line(const char *text, RemoteLine *out)
{
    const char *start = std::strstr(text, "a=candidate:");
    if (!start) {
        return -1;
    }
    LineReader r{start + std::strlen("a=candidate:")};
    char component[8], transport[8], priority[16], address[64], port[8], typ[8], type[16];
    uint32_t comp = 0, port_no = 0;
    // The short-circuit order of these calls is the grammar: each call moves the cursor, so they
    // cannot be reordered.
    if (!r.next(out->foundation, sizeof out->foundation) || !r.next(component, sizeof component) ||
        !r.next(transport, sizeof transport) || !r.next(priority, sizeof priority) ||
        !r.next(address, sizeof address) || !r.next(port, sizeof port) || !r.next(typ, sizeof typ) ||
        !r.next(type, sizeof type)) {
        return -1;
    }
    // A maximum of 1 still lets "0" through parse_u32, hence the second test of the component.
    // Port 0 is refused in the same way, while the priority may use the full 32 bits.
    if (!parse_u32(component, 1, &comp) || comp != 1 ||
        (std::strcmp(transport, "UDP") != 0 && std::strcmp(transport, "udp") != 0) ||
        !parse_u32(priority, UINT32_MAX, &out->priority) || !parse_u32(port, 65535, &port_no) || port_no == 0 ||
        std::strcmp(typ, "typ") != 0) {
        return -1;
    }
    if (kavo_p2p_sockaddr_parse(&out->addr, address, static_cast<uint16_t>(port_no)) != 0) {
        return -1;
    }
    // Any type other than "srflx" and "relay" counts as a host candidate and does not make the
    // line fail.
    out->type = std::strcmp(type, "srflx") == 0   ? KAVO_P2P_ICE_CAND_SRFLX
                : std::strcmp(type, "relay") == 0 ? KAVO_P2P_ICE_CAND_RELAYED
                                                  : KAVO_P2P_ICE_CAND_HOST;
    return 0;
}

// Overwrites what the peer signals about a candidate and marks it usable. Address and base are
// left alone, so the caller sets them for a new candidate. Pairs that already use the candidate
// need kavo_ice_recompute_for afterwards, since their priority derives from this one.
void take_line(kavo_p2p_ice_cand *c, const RemoteLine &line, int type)
{
    c->status = KAVO_ICE_CAND_USABLE;
    c->type = type;
    c->priority = line.priority;
    // The line buffer can hold 32 characters and the candidate gets at most 31 of them, so a
    // 32-character foundation loses its last one.
    const size_t n = strnlen(line.foundation, 31);
    std::memcpy(c->foundation, line.foundation, n);
    c->foundation[n] = '\0';
}

} // namespace

// Packs the type preference into bits 24 to 31, the low 16 bits of local_pref into bits 8 to 23,
// and 256 minus component 1 into the low byte. A host with local_pref 65535 gives 2113929216 +
// 16776960 + 255 = 2130706431.
uint32_t kavo_ice_cand_priority(int type, uint32_t local_pref)
{
    return (type_preference(type) << 24) + ((local_pref & 0xFFFF) << 8) + (256 - 1);
}

// Creates a candidate owned by the core and returns a borrowed pointer, or null when the local
// list is full. The pointer stays valid as the list grows, because the vector holds pointers and
// not the objects. Both addresses may be null and are then left as the new object has them.
kavo_p2p_ice_cand *kavo_ice_core_add_local(kavo_ice_core *core, int type, int status, kavo_p2p_ice_server *via,
                                           const kavo_p2p_sockaddr *addr, const kavo_p2p_sockaddr *base)
{
    if (core->local.size() >= KAVO_P2P_ICE_MAX_LOCAL_CANDS) {
        return nullptr;
    }
    auto c = std::make_unique<kavo_p2p_ice_cand>();
    c->type = type;
    c->status = status;
    c->transport = via;
    c->priority = kavo_ice_cand_priority(type, c->local_pref);
    kavo_p2p_misc_random_digits(c->foundation, 11);
    if (addr) {
        kavo_p2p_sockaddr_copy(&c->addr, addr);
    }
    if (base) {
        kavo_p2p_sockaddr_copy(&c->base, base);
    }
    log_cand(c.get());
    // Taken before the move, which leaves c empty.
    kavo_p2p_ice_cand *raw = c.get();
    core->local.push_back(std::move(c));
    // Only a usable candidate is paired at once. A peer-reflexive one is left out because
    // on_check_success creates its single check itself.
    if (status == KAVO_ICE_CAND_USABLE && type != KAVO_P2P_ICE_CAND_PRFLX) {
        kavo_ice_pair_cand(core, true, raw);
    }
    return raw;
}

// Writes one complete line ending in CR LF. The foundation is drawn afresh on each call and
// shifted to 31 bits, so two calls for one candidate give different lines.
int kavo_ice_cand_line(const kavo_p2p_ice_cand *cand, char *buf, size_t size)
{
    if (cand->addr.family != AF_INET && cand->addr.family != AF_INET6) {
        return KAVO_P2P_EFAILED;
    }
    uint32_t foundation = 0;
    kavo_p2p_misc_random_bytes(&foundation, sizeof foundation);
    const int n = std::snprintf(buf, size, "a=candidate:%u 1 UDP %u %s %d typ %s\r\n", foundation >> 1,
                                cand->priority, kavo_p2p_sockaddr_ntop(&cand->addr),
                                kavo_p2p_sockaddr_get_port(&cand->addr), type_name(cand->type));
    // snprintf returns the length it needed, without the terminator. A result equal to size
    // therefore means that the line was cut, and it is reported as a failure.
    return n > 0 && static_cast<size_t>(n) < size ? 0 : KAVO_P2P_EFAILED;
}

// Takes one signalled text. Without the candidate prefix it marks the end of the peer's
// candidates; otherwise it updates the candidate with that address or adds a new one. Returns -1
// for a line that does not parse and KAVO_P2P_ETOOMANY when a new address finds the list full.
int kavo_ice_core_add_remote_line(kavo_ice_core *core, const char *text)
{
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kIceSrc, "ice %d add remote cand: %.200s\n", core->cfg.session, text);
    if (!std::strstr(text, "a=candidate:")) {
        // From here on the check state may give up once each check has failed, and a
        // peer-reflexive remote counts as a direct path.
        core->remote_complete = true;
        KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kIceSrc, "ice %d has all remote candidate\n", core->cfg.session);
        if (core->cfg.kick) {
            core->cfg.kick(core->cfg.user);
        }
        return 0;
    }
    RemoteLine line{};
    if (parse_line(text, &line) != 0) {
        return -1;
    }
    kavo_p2p_ice_cand *same = nullptr;
    for (auto &c : core->remote) {
        if (kavo_p2p_sockaddr_cmp(&c->addr, &line.addr)) {
            same = c.get();
            break;
        }
    }
    if (same) {
        // The address may already be known from an incoming check, with a guessed type and the
        // priority of that request. The signalled values replace them and the existing pairs are
        // kept.
        take_line(same, line, line.type);
        kavo_ice_recompute_for(core, same);
    } else {
        // The limit applies to new addresses only, so known candidates can still be updated when
        // the list is full.
        if (core->remote.size() >= KAVO_P2P_ICE_MAX_REMOTE_CANDS) {
            return KAVO_P2P_ETOOMANY;
        }
        auto c = std::make_unique<kavo_p2p_ice_cand>();
        take_line(c.get(), line, line.type);
        kavo_p2p_sockaddr_copy(&c->addr, &line.addr);
        kavo_p2p_sockaddr_copy(&c->base, &line.addr);
        log_cand(c.get());
        kavo_p2p_ice_cand *raw = c.get();
        core->remote.push_back(std::move(c));
        kavo_ice_pair_cand(core, false, raw);
    }
    // Changing the type to relayed also changes what kavo_ice_path_kind says about pairs that
    // exist already, so they no longer pass for direct.
    if (line.type == KAVO_P2P_ICE_CAND_RELAYED) {
        // Peer-reflexive candidates learnt through NAT64 are this relayed one.
        for (auto &c : core->remote) {
            if (c->type == KAVO_P2P_ICE_CAND_PRFLX && c->addr.family == AF_INET6 &&
                kavo_p2p_sockaddr_nat64_match(&c->addr, &line.addr)) {
                take_line(c.get(), line, KAVO_P2P_ICE_CAND_RELAYED);
                kavo_ice_recompute_for(core, c.get());
            }
        }
    }
    if (core->cfg.kick) {
        core->cfg.kick(core->cfg.user);
    }
    return 0;
}
