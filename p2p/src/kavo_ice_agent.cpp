// ICE agent (see kavo_p2p_ice.h): the ICE-server list, gathering over the
// STUN and TURN sockets, the NAT type detectors, the state-machine timer on
// the libuv loop, and the public entry points over the protocol core.
#include <cJSON.h>
#include <uv.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kavo_ice_core.h"
#include "kavo_p2p_ice.h"
#include "kavo_p2p_log.h"
#include "kavo_p2p_misc.h"
#include "kavo_p2p_nat_detector.h"
#include "kavo_p2p_stun_sock.h"
#include "kavo_p2p_turn_sock.h"

namespace {

const uint64_t kTickMs = 50;
const unsigned kMaxHostAddrs = 4;

// Atomic so that agents created on different threads still get distinct numbers.
std::atomic<unsigned> g_session{0};

struct NatTarget {
    std::string host;
    uint16_t port;
};

} // namespace

struct kavo_p2p_ice {
    kavo_p2p_ice_opts opts{};
    unsigned session = 0;
    void *user = nullptr;
    int has_ipv4 = 0, has_ipv6 = 0;
    // Allocated apart from the agent, because uv_close finishes later on the loop and the handle
    // must outlive the delete in free_agent.
    uv_timer_t *timer = nullptr;
    // Sockets and the core keep raw pointers to the entries; holding each by unique_ptr keeps its
    // address fixed when the vector grows.
    std::vector<std::unique_ptr<kavo_p2p_ice_server>> servers;
    std::vector<NatTarget> nat;
    // Slot 0 is the IPv4 detector and slot 1 the IPv6 one.
    kavo_p2p_nat_detector *detector[2] = {nullptr, nullptr};
    std::unique_ptr<kavo_ice_core> core = std::make_unique<kavo_ice_core>();
};

namespace {

void restart_timer(kavo_p2p_ice *agent);

void report_line(kavo_p2p_ice *agent, const kavo_p2p_ice_cand *cand)
{
    char line[1024];
    if (cand && kavo_ice_cand_line(cand, line, sizeof line) == 0 && agent->opts.on_candidate) {
        agent->opts.on_candidate(agent, 0, line);
    }
}

// Records the outcome of one server, good or bad. A failure also sets has_server_cand, which is
// what lets check_gathering stop waiting for that server, but only a usable candidate is reported
// to the user. Restarting the timer makes the core look at the change on the next loop turn.
void add_server_cand(kavo_p2p_ice *agent, kavo_p2p_ice_server *entry, int type, int status,
                     const kavo_p2p_sockaddr *addr, const kavo_p2p_sockaddr *base)
{
    entry->server_cand = kavo_ice_core_add_local(agent->core.get(), type, status, entry, addr, base);
    entry->has_server_cand = true;
    if (status == KAVO_ICE_CAND_USABLE) {
        report_line(agent, entry->server_cand);
    }
    restart_timer(agent);
}

kavo_p2p_ice_server *entry_of_stun(kavo_p2p_stun_sock *sock)
{
    return static_cast<kavo_p2p_ice_server *>(kavo_p2p_stun_sock_get_user_data(sock));
}

kavo_p2p_ice_server *entry_of_turn(kavo_p2p_turn_sock *sock)
{
    return static_cast<kavo_p2p_ice_server *>(kavo_p2p_turn_sock_get_user_data(sock));
}

void on_stun_rx(kavo_p2p_stun_sock *sock, const uint8_t *data, size_t len, const kavo_p2p_sockaddr *src)
{
    kavo_p2p_ice_server *entry = entry_of_stun(sock);
    if (entry) {
        kavo_ice_core_on_rx(entry->agent->core.get(), entry, data, len, src);
    }
}

void on_turn_rx(kavo_p2p_turn_sock *sock, const uint8_t *data, size_t len, const kavo_p2p_sockaddr *src)
{
    kavo_p2p_ice_server *entry = entry_of_turn(sock);
    if (!entry) {
        return;
    }
    // Relay data that arrives before the core has its session cannot be matched to anything and is
    // dropped.
    if (!entry->agent->core->sess) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_WARN, kIceSrc, "recv from stun sock while stun_sess == NULL\n");
        return;
    }
    kavo_ice_core_on_rx(entry->agent->core.get(), entry, data, len, src);
}

void on_stun_status(kavo_p2p_stun_sock *sock, int status)
{
    kavo_p2p_ice_server *entry = entry_of_stun(sock);
    if (!entry || entry->has_server_cand) {
        return; // a later change of the mapped address makes no new candidate
    }
    kavo_p2p_ice *agent = entry->agent;
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kIceSrc, "ice %d on stun sock status: %d\n", agent->session, status);
    if (status != 0) {
        add_server_cand(agent, entry, KAVO_P2P_ICE_CAND_SRFLX, KAVO_ICE_CAND_FAILED, nullptr, nullptr);
        return;
    }
    kavo_p2p_sockaddr mapped{}, local{};
    // The mapped address becomes the candidate and the local one its base, the address the packets
    // really leave from.
    kavo_p2p_stun_sock_get_addrs(sock, &mapped, &local);
    add_server_cand(agent, entry, KAVO_P2P_ICE_CAND_SRFLX, KAVO_ICE_CAND_USABLE, &mapped, &local);
}

void on_turn_status(kavo_p2p_turn_sock *sock, int status, int)
{
    kavo_p2p_ice_server *entry = entry_of_turn(sock);
    if (!entry || entry->has_server_cand) {
        return;
    }
    kavo_p2p_ice *agent = entry->agent;
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kIceSrc, "ice %d on turn sock status: %d\n", agent->session, status);
    if (status != 0) {
        add_server_cand(agent, entry, KAVO_P2P_ICE_CAND_RELAYED, KAVO_ICE_CAND_FAILED, nullptr, nullptr);
        return;
    }
    kavo_p2p_sockaddr relayed{};
    // Success without a valid relayed address adds no candidate and leaves has_server_cand unset,
    // so a later status call can still supply it.
    if (kavo_p2p_turn_sock_get_relayed_addr(sock, &relayed) != 0 || !kavo_p2p_sockaddr_is_valid(&relayed)) {
        return;
    }
    // A relayed candidate is its own base, so the same address is passed twice.
    add_server_cand(agent, entry, KAVO_P2P_ICE_CAND_RELAYED, KAVO_ICE_CAND_USABLE, &relayed, &relayed);
}

void on_nat_detected(kavo_p2p_nat_detector *det, int family, int nat_type)
{
    auto *agent = static_cast<kavo_p2p_ice *>(kavo_p2p_nat_detector_get_user_data(det));
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kIceSrc, "on nat type detector: ip_type %d, nat_type %d\n", family, nat_type);
    if (agent && agent->opts.on_nat_type) {
        agent->opts.on_nat_type(agent, family, nat_type);
    }
}

// The text belongs to the JSON tree and dies with cJSON_Delete, so whoever keeps it must copy it.
// A missing or non-string value gives null.
const char *text_of(const cJSON *obj, const char *key)
{
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(v) ? v->valuestring : nullptr;
}

// "scheme:host:port[?...]" after the scheme; false without a port.
bool split_host_port(const char *rest, std::string *host, uint16_t *port)
{
    const char *colon = std::strchr(rest, ':');
    if (!colon || colon == rest) {
        return false;
    }
    // The host is written before the port is checked, so after a false result its content must not
    // be used.
    host->assign(rest, static_cast<size_t>(colon - rest));
    // strtol stops at the first non-digit: "3478?transport=udp" gives 3478. Text without leading
    // digits gives 0 and is refused below.
    const long p = std::strtol(colon + 1, nullptr, 10);
    if (p <= 0 || p > 65535) {
        return false;
    }
    *port = static_cast<uint16_t>(p);
    return true;
}

// Turns one URL into a server entry or a NAT target, and silently skips what it cannot use, so one
// bad item does not stop the rest of the list. The strings are copied, since the caller's JSON is
// freed afterwards.
void add_url(kavo_p2p_ice *agent, const char *url, const char *username, const char *credential)
{
    const char *tp = std::strstr(url, "?transport=");
    if (tp && kavo_p2p_misc_strncasecmp(tp + std::strlen("?transport="), "tcp", 3) == 0) {
        return;
    }
    int kind = -1;
    const char *rest = nullptr;
    // The match includes the colon and is case-sensitive, so "stuns:" and "STUN:" fall through to
    // the last branch and are skipped.
    if (std::strncmp(url, "stun:", 5) == 0) {
        kind = KAVO_ICE_SERVER_STUN;
        rest = url + 5;
    } else if (std::strncmp(url, "turn:", 5) == 0) {
        if (!username || !credential) {
            return;
        }
        kind = KAVO_ICE_SERVER_TURN;
        rest = url + 5;
    } else if (std::strncmp(url, "nat:", 4) == 0) {
        NatTarget t;
        // Only the first two valid targets are kept; start_nat_detectors needs exactly this pair.
        if (agent->nat.size() < 2 && split_host_port(url + 4, &t.host, &t.port) && t.host.size() <= 127) {
            agent->nat.push_back(t);
        }
        return;
    } else {
        return;
    }
    auto entry = std::make_unique<kavo_p2p_ice_server>();
    if (!split_host_port(rest, &entry->host, &entry->port) || entry->host.size() > 64) {
        return;
    }
    if (!agent->has_ipv6 && !kavo_p2p_misc_is_ip_str(entry->host.c_str(), entry->host.size())) {
        return; // names are resolved only through NAT64 on IPv6 networks
    }
    entry->kind = kind;
    // Socket callbacks receive only the entry and find their agent through this pointer.
    entry->agent = agent;
    if (kind == KAVO_ICE_SERVER_TURN) {
        entry->username = username;
        entry->credential = credential;
    }
    agent->servers.push_back(std::move(entry));
}

void parse_servers(kavo_p2p_ice *agent, const cJSON *list)
{
    const cJSON *item = nullptr;
    cJSON_ArrayForEach(item, list)
    {
        // Only a plain string under "urls" is accepted; an item that holds an array there is
        // skipped.
        const char *url = cJSON_IsObject(item) ? text_of(item, "urls") : nullptr;
        if (url) {
            add_url(agent, url, text_of(item, "username"), text_of(item, "credential"));
        }
    }
}

void start_nat_detectors(kavo_p2p_ice *agent)
{
    // Detection works with two servers, so a single target starts nothing and reports nothing.
    if (agent->nat.size() < 2) {
        return;
    }
    for (int i = 0; i < 2; ++i) {
        // Without IPv6 the second round reports that result at once instead of opening a detector.
        if (i == 1 && !agent->has_ipv6) {
            if (agent->opts.on_nat_type) {
                agent->opts.on_nat_type(agent, AF_INET6, KAVO_P2P_NAT_TYPE_NO_IPV6);
            }
            break;
        }
        kavo_p2p_nat_detector_cfg cfg{};
        cfg.loop = agent->opts.loop;
        std::snprintf(cfg.server1, sizeof cfg.server1, "%s", agent->nat[0].host.c_str());
        std::snprintf(cfg.server2, sizeof cfg.server2, "%s", agent->nat[1].host.c_str());
        cfg.port1 = agent->nat[0].port;
        cfg.port2 = agent->nat[1].port;
        kavo_p2p_sockaddr_parse(&cfg.bind_addr, i == 0 ? "0.0.0.0" : "::", 0);
        cfg.on_nat_detected = on_nat_detected;
        if (kavo_p2p_nat_detector_create(&cfg, &agent->detector[i]) == 0) {
            kavo_p2p_nat_detector_set_user_data(agent->detector[i], agent);
        }
    }
}

void open_stun(kavo_p2p_ice *agent, kavo_p2p_ice_server *entry, const kavo_p2p_sockaddr &bind)
{
    kavo_p2p_stun_sock_cfg cfg;
    kavo_p2p_stun_sock_cfg_default(&cfg);
    cfg.loop = agent->opts.loop;
    std::snprintf(cfg.server, sizeof cfg.server, "%s", entry->host.c_str());
    cfg.port = entry->port;
    cfg.bind_addr = bind;
    cfg.on_rx_data = on_stun_rx;
    cfg.on_status = on_stun_status;
    // A failed creation counts as this server's final answer. The null handle makes send_via
    // refuse the entry and free_agent pass over it.
    if (kavo_p2p_stun_sock_create(&cfg, &entry->stun) != 0) {
        entry->stun = nullptr;
        add_server_cand(agent, entry, KAVO_P2P_ICE_CAND_SRFLX, KAVO_ICE_CAND_FAILED, nullptr, nullptr);
        return;
    }
    // The callbacks find the entry through the user data, and they ignore a socket on which it is
    // not set.
    kavo_p2p_stun_sock_set_user_data(entry->stun, entry);
    kavo_p2p_sockaddr addrs[kMaxHostAddrs];
    // Goes in as the capacity of addrs and comes back as the number filled in.
    unsigned count = kMaxHostAddrs;
    if (kavo_p2p_stun_sock_get_local_addrs(entry->stun, addrs, &count) != 0) {
        count = 0;
    }
    for (unsigned i = 0; i < count; ++i) {
        // Host candidates are their own base. They do not set has_server_cand, so gathering still
        // waits for the server's answer.
        report_line(agent, kavo_ice_core_add_local(agent->core.get(), KAVO_P2P_ICE_CAND_HOST, KAVO_ICE_CAND_USABLE, entry,
                                                   &addrs[i], &addrs[i]));
    }
}

void open_turn(kavo_p2p_ice *agent, kavo_p2p_ice_server *entry, const kavo_p2p_sockaddr &bind)
{
    kavo_p2p_turn_sock_cfg cfg;
    kavo_p2p_turn_sock_cfg_default(&cfg);
    cfg.loop = agent->opts.loop;
    cfg.bind_addr = bind;
    cfg.on_data = on_turn_rx;
    cfg.on_status = on_turn_status;
    std::snprintf(cfg.username, sizeof cfg.username, "%s", entry->username.c_str());
    std::snprintf(cfg.password, sizeof cfg.password, "%s", entry->credential.c_str());
    std::snprintf(cfg.server, sizeof cfg.server, "%s", entry->host.c_str());
    cfg.port = entry->port;
    // Unlike open_stun, this adds no host candidates: a TURN entry contributes just its relayed
    // one, later from on_turn_status or here at once as failed.
    if (kavo_p2p_turn_sock_create(&cfg, &entry->turn) != 0) {
        entry->turn = nullptr;
        add_server_cand(agent, entry, KAVO_P2P_ICE_CAND_RELAYED, KAVO_ICE_CAND_FAILED, nullptr, nullptr);
        return;
    }
    kavo_p2p_turn_sock_set_user_data(entry->turn, entry);
}

// Called by the core through cfg.gather. It returns 1 when the list is not a JSON array, and 0
// otherwise, even if no entry was usable or some sockets failed to open.
int gather(void *user)
{
    auto *agent = static_cast<kavo_p2p_ice *>(user);
    cJSON *list = cJSON_Parse(agent->opts.ice_servers);
    if (!cJSON_IsArray(list)) {
        cJSON_Delete(list);
        return 1;
    }
    parse_servers(agent, list);
    // The tree can go now, because add_url copied what the entries need.
    cJSON_Delete(list);
    start_nat_detectors(agent);
    // Sockets report on the loop, never from inside their creation, but a
    // failed one adds its candidate at once: index, not iterators.
    for (size_t i = 0; i < agent->servers.size(); ++i) {
        kavo_p2p_ice_server *entry = agent->servers[i].get();
        kavo_p2p_sockaddr bind{};
        const bool literal = kavo_p2p_misc_is_ip_str(entry->host.c_str(), entry->host.size());
        // Names got past add_url only with IPv6 present, so their sockets bind to the IPv6
        // wildcard; literal addresses use the IPv4 one.
        kavo_p2p_sockaddr_parse(&bind, literal ? "0.0.0.0" : "::", 0);
        if (entry->kind == KAVO_ICE_SERVER_STUN) {
            open_stun(agent, entry, bind);
        } else {
            open_turn(agent, entry, bind);
        }
    }
    return 0;
}

void check_gathering(void *user)
{
    auto *agent = static_cast<kavo_p2p_ice *>(user);
    // Makes later calls harmless: the end of gathering is reported once.
    if (agent->core->gathering_complete) {
        return;
    }
    for (auto &s : agent->servers) {
        // A server is done when it has a candidate, even a failed one, or when on_connected
        // released it. An empty server list therefore completes on the first call.
        if (!s->has_server_cand && !s->released) {
            return;
        }
    }
    agent->core->gathering_complete = true;
    if (agent->opts.on_candidate) {
        agent->opts.on_candidate(agent, 0, "");
    }
}

// The candidate's server entry decides the path: its STUN socket sends directly, its TURN socket
// through the relay. An entry whose socket never opened yields KAVO_P2P_EFAILED.
int send_via(void *, kavo_p2p_ice_server *via, const uint8_t *data, size_t len, const kavo_p2p_sockaddr *dst)
{
    if (!via) {
        return KAVO_P2P_EFAILED;
    }
    if (via->kind == KAVO_ICE_SERVER_STUN && via->stun) {
        return kavo_p2p_stun_sock_send(via->stun, data, len, dst);
    }
    if (via->kind == KAVO_ICE_SERVER_TURN && via->turn) {
        return kavo_p2p_turn_sock_send(via->turn, data, len, dst);
    }
    return KAVO_P2P_EFAILED;
}

void add_permission(void *, kavo_p2p_ice_server *via, const kavo_p2p_sockaddr *peer)
{
    if (via && via->turn) {
        kavo_p2p_turn_sock_add_permission(via->turn, 1, peer);
    }
}

// Once a path is chosen, the other relays are closed, while STUN sockets stay open. The handles
// are kept, because free_agent still destroys them; released guards against a second close and
// stops check_gathering from waiting on them. A null selected_via closes every open relay.
void on_connected(void *user, kavo_p2p_ice_server *selected_via)
{
    auto *agent = static_cast<kavo_p2p_ice *>(user);
    for (auto &s : agent->servers) {
        if (s->kind == KAVO_ICE_SERVER_TURN && s.get() != selected_via && s->turn && !s->released) {
            kavo_p2p_turn_sock_close(s->turn);
            s->released = true;
        }
    }
}

void on_core_state(void *user, int event)
{
    auto *agent = static_cast<kavo_p2p_ice *>(user);
    if (agent->opts.on_state) {
        agent->opts.on_state(agent, event);
    }
}

void on_core_data(void *user, const uint8_t *data, size_t len, const kavo_p2p_sockaddr *src)
{
    auto *agent = static_cast<kavo_p2p_ice *>(user);
    if (agent->opts.on_rx_data) {
        agent->opts.on_rx_data(agent, kavo_p2p_ice_buf{data, len}, src);
    }
}

// Relies on t->data, which kavo_p2p_ice_create sets before it starts the timer.
void on_timer(uv_timer_t *t) { kavo_ice_core_run(static_cast<kavo_p2p_ice *>(t->data)->core.get()); }

void restart_timer(kavo_p2p_ice *agent)
{
    if (agent->timer) {
        // A timeout of 0 fires on the next loop turn, then every kTickMs. Starting an already
        // active timer simply restarts it, so repeated kicks are fine.
        uv_timer_start(agent->timer, on_timer, 0, kTickMs);
    }
}

void kick(void *user) { restart_timer(static_cast<kavo_p2p_ice *>(user)); }

// Also cleans up after a failed create, so each handle is tested before use. The timer must be
// null or initialised by uv_timer_init, as uv_close may not be given a raw allocation.
void free_agent(kavo_p2p_ice *agent)
{
    if (agent->timer) {
        uv_timer_stop(agent->timer);
        uv_close(reinterpret_cast<uv_handle_t *>(agent->timer), kavo_p2p_misc_release_uv_handle);
    }
    for (kavo_p2p_nat_detector *&d : agent->detector) {
        if (d) {
            kavo_p2p_nat_detector_destroy(d);
        }
    }
    // Checks and the session go first: they hold requests sent on the sockets.
    agent->core.reset();
    // Sockets closed early by on_connected are destroyed here too, since their handles were never
    // cleared.
    for (auto &s : agent->servers) {
        if (s->stun) {
            kavo_p2p_stun_sock_destroy(s->stun);
        }
        if (s->turn) {
            kavo_p2p_turn_sock_destroy(s->turn);
        }
    }
    delete agent; // matches the new in kavo_p2p_ice_create (C API edge)
}

} // namespace

int kavo_p2p_ice_create(const kavo_p2p_ice_opts *opts, kavo_p2p_ice **out)
{
    if (!opts || !out || !opts->loop) {
        return KAVO_P2P_EINVAL;
    }
    auto *agent = new (std::nothrow) kavo_p2p_ice();
    if (!agent) {
        return KAVO_P2P_ENOMEM;
    }
    agent->opts = *opts;
    // The copied text fields might fill their arrays completely; ending them here lets the code
    // below treat them as C strings.
    agent->opts.local_ufrag[sizeof agent->opts.local_ufrag - 1] = '\0';
    agent->opts.local_password[sizeof agent->opts.local_password - 1] = '\0';
    agent->opts.ice_servers[sizeof agent->opts.ice_servers - 1] = '\0';
    agent->session = g_session++;
    KAVO_P2P_LOG(KAVO_P2P_LOG_INFO, kIceSrc, "create ice session: %d, time: %llu\n", agent->session,
                 static_cast<unsigned long long>(kavo_p2p_misc_now_ms()));
    kavo_p2p_misc_check_ip_support(&agent->has_ipv4, &agent->has_ipv6);
    uint32_t low = 0;
    kavo_p2p_misc_random_bytes(&low, sizeof low);
    kavo_ice_core_cfg cfg;
    cfg.user = agent;
    cfg.session = agent->session;
    cfg.role = opts->role;
    // Points into the agent's own copy of the options, not the caller's, so the text lives as long
    // as the agent.
    cfg.local_ufrag = agent->opts.local_ufrag;
    cfg.local_password = agent->opts.local_password;
    cfg.nomination_wait = opts->nomination_wait;
    // The upper half is all ones and the lower half random: low 0x1234 gives 0xFFFFFFFF00001234.
    // Two agents built this way differ only in the low 32 bits.
    cfg.tie_breaker = 0xFFFFFFFF00000000ull | low;
    cfg.loop = opts->loop;
    cfg.send = send_via;
    cfg.on_state = on_core_state;
    cfg.on_rx_data = on_core_data;
    cfg.gather = gather;
    cfg.check_gathering = check_gathering;
    cfg.add_permission = add_permission;
    cfg.on_connected = on_connected;
    cfg.kick = kick;
    kavo_ice_core_init(agent->core.get(), cfg);
    // Parsed here just to refuse a bad list early; gather parses it again when the core asks for
    // candidates.
    cJSON *list = cJSON_Parse(agent->opts.ice_servers);
    const bool array = cJSON_IsArray(list);
    cJSON_Delete(list);
    agent->timer = static_cast<uv_timer_t *>(std::calloc(1, sizeof(uv_timer_t)));
    // The order matters: uv_timer_init runs last, so on any failure the handle is not yet known to
    // the loop. It can be freed directly and set to null, which makes free_agent skip it.
    if (!array || !agent->timer || uv_timer_init(opts->loop, agent->timer) != 0) {
        std::free(agent->timer);
        agent->timer = nullptr;
        free_agent(agent);
        return KAVO_P2P_ENOMEM;
    }
    agent->timer->data = agent;
    // The core first runs from the loop, not inside this call, so on the loop's thread the caller
    // has *out before the timer first fires.
    restart_timer(agent);
    *out = agent;
    return 0;
}

int kavo_p2p_ice_destroy(kavo_p2p_ice *agent)
{
    if (agent) {
        free_agent(agent);
    }
    return 0;
}

int kavo_p2p_ice_set_user_data(kavo_p2p_ice *agent, void *user)
{
    if (!agent) {
        return KAVO_P2P_EINVAL;
    }
    agent->user = user;
    return 0;
}

void *kavo_p2p_ice_get_user_data(const kavo_p2p_ice *agent) { return agent ? agent->user : nullptr; }

int kavo_p2p_ice_add_remote_cand(kavo_p2p_ice *agent, const char *text)
{
    if (!agent || !text) {
        return KAVO_P2P_EINVAL;
    }
    return kavo_ice_core_add_remote_line(agent->core.get(), text);
}

int kavo_p2p_ice_set_remote_cred(kavo_p2p_ice *agent, const char *ufrag, const char *password)
{
    if (!agent) {
        return KAVO_P2P_EINVAL;
    }
    // Only the agent is checked here; ufrag and password go to the core as they are, null
    // included.
    return kavo_ice_core_set_remote_cred(agent->core.get(), ufrag, password);
}

// A length of 0 is not refused here but passed on, and the core's result is returned unchanged.
int kavo_p2p_ice_send(kavo_p2p_ice *agent, const uint8_t *data, size_t length)
{
    if (!agent || !data) {
        return KAVO_P2P_EINVAL;
    }
    return kavo_ice_core_send(agent->core.get(), data, length);
}

// Hands out a copy taken at this moment; it does not follow later changes, so callers ask again
// for fresh numbers.
int kavo_p2p_ice_get_stats(const kavo_p2p_ice *agent, kavo_p2p_ice_stats *out)
{
    if (!agent || !out) {
        return KAVO_P2P_EINVAL;
    }
    *out = agent->core->stats;
    return 0;
}
