// TURN client against coturn with long-term credentials, through a tap that
// records every datagram between them: the challenge and the signed
// Allocate, data both ways through the relay to a plain UDP peer, the
// keep-alive, permission and refresh timers on a manual clock, stale nonces,
// a wrong password, the permission list, and the deallocating close. Then
// malformed and foreign input from a stand-in server.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "kavo_p2p_turn_sock.h"
#include "turn_server.h"
#include "turn_test_util.h"
#include "uv_test_loop.h"

using namespace stun_test;

namespace {

// Given to both coturn and the client, so that both derive the same long-term key; only the
// wrong-password test hands the client something else.
const char *const kUser = "door";
const char *const kPass = "opensesame";
const char *const kRealm = "bellcam.test";

std::vector<std::string> lt_cred(std::vector<std::string> more = {})
{
    // The peers of these tests live on 127.x addresses, which coturn has to be told to accept. The
    // verbose flag makes it log the lifetime that the deallocation test looks for.
    std::vector<std::string> args = {"--lt-cred-mech", "--user", std::string(kUser) + ":" + kPass, "--realm", kRealm,
                                     "--allow-loopback-peers", "-v"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// One recorded datagram, kept as raw bytes and decoded only when a test asks for messages.
struct Packet {
    bool up; // client to server
    Bytes bytes;
};

// UDP forwarder between the client and coturn that records both ways.
class Tap {
public:
    Tap(const char *ip, uint16_t server_port) : sock_(ip), server_(addr_of(ip, server_port))
    {
        // Started in the body, when all members are already constructed, because run() uses the
        // socket, the mutex and the list at once.
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "turn_tap");
            run();
        });
    }
    ~Tap()
    {
        // run() sees the flag after its current recv ends, at the latest by the timeout. The join
        // must come before the socket and mutex it uses are destroyed.
        stop_ = true;
        thread_.join();
    }
    uint16_t port() const { return sock_.port(); }

    std::vector<Packet> packets()
    {
        // Returns a copy, so the caller can decode at leisure without holding up the forwarding
        // thread.
        std::lock_guard<std::mutex> lock(mutex_);
        return packets_;
    }
    // Decoded packets of one direction and type, from index `from` on.
    std::vector<MsgPtr> messages(bool up, uint16_t type, size_t from = 0)
    {
        std::vector<MsgPtr> out;
        const std::vector<Packet> all = packets();
        // `from` counts packets of both directions, so a size() taken before a step marks where
        // that step's traffic begins. Packets that do not decode are skipped.
        for (size_t i = from; i < all.size(); ++i) {
            MsgPtr m = all[i].up == up ? decode(all[i].bytes) : nullptr;
            if (m && m->type == type) {
                out.push_back(std::move(m));
            }
        }
        return out;
    }
    size_t count(bool up, uint16_t type, size_t from = 0) { return messages(up, type, from).size(); }
    size_t size() { return packets().size(); }

private:
    void run()
    {
        // Learnt from the traffic: the sender of the latest datagram that did not come from the
        // server. It is what answers are sent back to.
        kavo_p2p_sockaddr client{};
        while (!stop_) {
            Bytes b;
            kavo_p2p_sockaddr from;
            if (!sock_.recv(&b, &from, 20)) {
                continue;
            }
            // kavo_p2p_sockaddr_cmp is nonzero for equal addresses, the reverse of memcmp.
            // Whatever does not come from the server therefore counts as the client's.
            const bool up = !kavo_p2p_sockaddr_cmp(&from, &server_);
            if (up) {
                client = from;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Recorded before it is forwarded, so a packet that the client or the server has
                // reacted to is already in the list.
                packets_.push_back({up, b});
            }
            sock_.send(b, up ? server_ : client);
        }
    }

    UdpPeer sock_;
    kavo_p2p_sockaddr server_;
    // Atomic because the destructor sets it on the test's thread while the tap's thread reads it.
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Packet> packets_;
    std::thread thread_;
};

// A TURN socket whose callbacks only write down what they are told. Tests compare the two lists
// with what they expect, so a callback that comes twice shows up as an extra entry.
struct Client {
    Client(uv_loop_t *loop, kavo_p2p_stun_clock *clock, const char *server, uint16_t port, const char *pass = kPass,
           const char *bind_ip = "127.0.0.1")
    {
        kavo_p2p_turn_sock_cfg cfg;
        kavo_p2p_turn_sock_cfg_default(&cfg);
        cfg.loop = loop;
        cfg.clock = clock;
        kavo_p2p_sockaddr_parse(&cfg.bind_addr, bind_ip, 0);
        std::snprintf(cfg.server, sizeof cfg.server, "%s", server);
        cfg.port = port;
        std::snprintf(cfg.username, sizeof cfg.username, "%s", kUser);
        std::snprintf(cfg.password, sizeof cfg.password, "%s", pass);
        // Lambdas without captures, as the configuration takes plain C callbacks; of() finds the
        // Client again through the user data. On a failure the second number is stored as 0, so
        // entries read {0, 1} for an allocation and {error, 0} for a failure.
        cfg.on_status = [](kavo_p2p_turn_sock *s, int status, int allocated) {
            of(s).status.push_back({status, status == 0 ? allocated : 0});
        };
        cfg.on_data = [](kavo_p2p_turn_sock *s, const uint8_t *d, size_t n, const kavo_p2p_sockaddr *peer) {
            of(s).data.push_back({Bytes(d, d + n), *peer});
        };
        EXPECT_EQ(kavo_p2p_turn_sock_create(&cfg, &sock), 0);
        // Set only after create has returned, so no callback may run before this line: of() would
        // have no Client to return.
        kavo_p2p_turn_sock_set_user_data(sock, this);
    }
    ~Client()
    {
        // Null when create failed or when a test has destroyed the socket itself and cleared the
        // pointer.
        if (sock) {
            kavo_p2p_turn_sock_destroy(sock);
        }
    }
    static Client &of(kavo_p2p_turn_sock *s) { return *static_cast<Client *>(kavo_p2p_turn_sock_get_user_data(s)); }

    kavo_p2p_turn_sock *sock = nullptr;
    std::vector<std::pair<int, int>> status;
    std::vector<std::pair<Bytes, kavo_p2p_sockaddr>> data;
};

using StatusList = std::vector<std::pair<int, int>>;

// coturn, the tap in front of it, a manual clock and a client that has
// been through the allocation (or failed it).
struct Rig {
    explicit Rig(const std::vector<std::string> &extra, const char *pass = kPass, const char *ip = "127.0.0.1")
        : turn(ip, extra)
    {
        // tap and client stay null then, which is why each test asserts an empty turn.error()
        // before it uses them.
        if (!turn.error().empty()) {
            return;
        }
        // The client is given the tap's port and not coturn's, so the traffic between the two
        // passes through the record.
        tap = std::make_unique<Tap>(ip, turn.port());
        client = std::make_unique<Client>(&loop.loop, clock.get(), ip, tap->port(), pass, ip);
        // The allocate timer, due at once (an IPv6 client after its name
        // resolved).
        loop.run_until(
            [&] {
                // Advancing by 0 fires what is due without moving the time. The clock still stands
                // at 0 after the allocation, and the tests count their intervals from there.
                kavo_p2p_stun_clock_advance(clock.get(), 0);
                return !client->status.empty();
            },
            5000);
    }
    // Moves the clock, then lets the loop and the tap carry what it sent.
    void advance(uint64_t ms, const std::function<bool()> &until = nullptr)
    {
        // Timers run on the manual clock, but the datagrams they cause need real time. With a
        // condition the loop runs until it holds, for 3000 at most; without one it runs for 200,
        // so that a packet nobody expects gets its chance to be recorded.
        kavo_p2p_stun_clock_advance(clock.get(), ms);
        const std::function<bool()> never = [] { return false; };
        loop.run_until(until ? until : never, until ? 3000 : 200);
    }
    kavo_p2p_turn_sock *sock() { return client->sock; }

    // The order of the members matters. They are destroyed from the last to the first, so the
    // client goes while the tap, clock and loop still exist, and coturn is stopped at the very
    // end.
    TurnServer turn;
    Loop loop;
    ClockPtr clock = new_clock();
    std::unique_ptr<Tap> tap;
    std::unique_ptr<Client> client;
};

Bytes bytes_of(const char *s) { return Bytes(s, s + std::strlen(s)); }

TEST(TurnSockCoturn, ChallengedAllocateIsSignedWithTheLongTermKey)
{
    Rig rig(lt_cred());
    ASSERT_EQ(rig.turn.error(), "");
    EXPECT_EQ(rig.client->status, (StatusList{{0, 1}}));
    // Message types are the request type with the class bits ORed in: the plain type finds
    // requests, the error and success classes find the two kinds of answer.
    const auto up = rig.tap->messages(true, KAVO_P2P_STUN_ALLOCATE_REQUEST);
    const auto errors = rig.tap->messages(false, KAVO_P2P_STUN_ALLOCATE_REQUEST | KAVO_P2P_STUN_ERROR_CLASS);
    const auto ok = rig.tap->messages(false, KAVO_P2P_STUN_ALLOCATE_REQUEST | KAVO_P2P_STUN_SUCCESS_CLASS);
    ASSERT_EQ(up.size(), 2u);
    ASSERT_EQ(errors.size(), 1u);
    ASSERT_EQ(ok.size(), 1u);

    const kavo_p2p_stun_msg *first = up[0].get();
    // Before the challenge the client knows neither realm nor nonce, so its first request has to
    // go out unsigned.
    EXPECT_EQ(find(first, KAVO_P2P_STUN_ATTR_USERNAME), nullptr);
    EXPECT_EQ(find(first, KAVO_P2P_STUN_ATTR_MESSAGE_INTEGRITY), nullptr);
    const auto *transport =
        reinterpret_cast<const kavo_p2p_stun_uint_attr *>(find(first, KAVO_P2P_STUN_ATTR_REQ_TRANSPORT));
    ASSERT_NE(transport, nullptr);
    // The protocol number sits in the top byte and the other three are reserved: 0x11 is 17, UDP.
    EXPECT_EQ(transport->value, 0x11000000u);
    // FINGERPRINT has to be the last attribute, as it covers everything before it.
    EXPECT_EQ(first->attr[first->attr_count - 1]->type, KAVO_P2P_STUN_ATTR_FINGERPRINT);

    EXPECT_EQ(error_code(errors[0].get()), 401);
    EXPECT_EQ(text_attr(errors[0].get(), KAVO_P2P_STUN_ATTR_REALM), kRealm);
    const kavo_p2p_stun_msg *second = up[1].get();
    EXPECT_EQ(text_attr(second, KAVO_P2P_STUN_ATTR_USERNAME), kUser);
    EXPECT_EQ(text_attr(second, KAVO_P2P_STUN_ATTR_REALM), kRealm);
    // The nonce must come back exactly as the server gave it in the challenge.
    EXPECT_EQ(text_attr(second, KAVO_P2P_STUN_ATTR_NONCE), text_attr(errors[0].get(), KAVO_P2P_STUN_ATTR_NONCE));
    EXPECT_NE(find(second, KAVO_P2P_STUN_ATTR_MESSAGE_INTEGRITY), nullptr);
    // The signed request is a new transaction and no retransmission, so its 12-byte id has to
    // differ.
    EXPECT_NE(std::memcmp(first->tsx_id, second->tsx_id, 12), 0);

    const auto *relayed =
        reinterpret_cast<const kavo_p2p_stun_sockaddr_attr *>(find(ok[0].get(), KAVO_P2P_STUN_ATTR_XOR_RELAYED_ADDR));
    ASSERT_NE(relayed, nullptr);
    kavo_p2p_sockaddr mine;
    // The address the application is told must be the one in coturn's answer, which the tap has
    // recorded on its own.
    ASSERT_EQ(kavo_p2p_turn_sock_get_relayed_addr(rig.sock(), &mine), 0);
    EXPECT_TRUE(kavo_p2p_sockaddr_cmp(&mine, &relayed->sockaddr)) << text_of(mine);
}

TEST(TurnSockCoturn, RelaysBothWaysAndDeallocatesOnce)
{
    Rig rig(lt_cred());
    ASSERT_EQ(rig.turn.error(), "");
    ASSERT_EQ(rig.client->status, (StatusList{{0, 1}}));
    kavo_p2p_sockaddr relayed;
    ASSERT_EQ(kavo_p2p_turn_sock_get_relayed_addr(rig.sock(), &relayed), 0);

    UdpPeer peer;
    // The relay passes data only for peers that have a permission, so the test waits for the
    // success answer before it sends anything.
    ASSERT_EQ(kavo_p2p_turn_sock_add_permission(rig.sock(), 1, &peer.addr()), 0);
    const uint16_t perm_ok = KAVO_P2P_STUN_CREATE_PERM_REQUEST | KAVO_P2P_STUN_SUCCESS_CLASS;
    rig.loop.run_until([&] { return rig.tap->count(false, perm_ok) == 1; }, 3000);
    ASSERT_EQ(rig.tap->count(false, perm_ok), 1u);

    const Bytes ring = bytes_of("ring ring");
    ASSERT_EQ(kavo_p2p_turn_sock_send(rig.sock(), ring.data(), ring.size(), &peer.addr()), 0);
    Bytes got;
    kavo_p2p_sockaddr from;
    ASSERT_TRUE(peer.recv(&got, &from, 3000));
    EXPECT_EQ(got, ring);
    // The peer sees the relay's address as the sender, not the client's own.
    EXPECT_TRUE(kavo_p2p_sockaddr_cmp(&from, &relayed)) << text_of(from) << " vs " << text_of(relayed);

    const Bytes answer = bytes_of("door is open");
    peer.send(answer, relayed);
    rig.loop.run_until([&] { return !rig.client->data.empty(); }, 3000);
    ASSERT_EQ(rig.client->data.size(), 1u);
    EXPECT_EQ(rig.client->data[0].first, answer);
    // In the other direction the client is told the address of the real peer, although the
    // datagram reached it from the server's side.
    EXPECT_TRUE(kavo_p2p_sockaddr_cmp(&rig.client->data[0].second, &peer.addr()));

    // From here on only packets behind this mark are counted, which leaves out the allocation and
    // the data above.
    const size_t before = rig.tap->size();
    EXPECT_EQ(kavo_p2p_turn_sock_close(rig.sock()), 0);
    const uint16_t refresh_ok = KAVO_P2P_STUN_REFRESH_REQUEST | KAVO_P2P_STUN_SUCCESS_CLASS;
    rig.loop.run_until([&] { return rig.tap->count(false, refresh_ok, before) == 1; }, 3000);
    const auto refreshes = rig.tap->messages(true, KAVO_P2P_STUN_REFRESH_REQUEST, before);
    ASSERT_EQ(refreshes.size(), 1u);
    const auto *lifetime =
        reinterpret_cast<const kavo_p2p_stun_uint_attr *>(find(refreshes[0].get(), KAVO_P2P_STUN_ATTR_LIFETIME));
    ASSERT_NE(lifetime, nullptr);
    // A Refresh with a lifetime of 0 is how TURN gives an allocation back.
    EXPECT_EQ(lifetime->value, 0u);
    EXPECT_EQ(rig.tap->count(false, refresh_ok, before), 1u);
    // The success answer can arrive before coturn has written its log line, so the file is read
    // again until the line appears.
    rig.loop.run_until([&] { return rig.turn.log().find("lifetime=0") != std::string::npos; }, 3000);
    EXPECT_NE(rig.turn.log().find("lifetime=0"), std::string::npos) << rig.turn.log();

    // Closing again, the timers and destroying send nothing more.
    const size_t closed = rig.tap->size();
    EXPECT_EQ(kavo_p2p_turn_sock_close(rig.sock()), 0);
    // Goes a whole refresh interval ahead, the longest of the three, so that any timer still armed
    // after the close would fire.
    rig.advance(KAVO_P2P_TURN_REFRESH_INTERVAL_MS);
    kavo_p2p_turn_sock_destroy(rig.client->sock);
    rig.client->sock = nullptr;
    rig.loop.run_until([] { return false; }, 200);
    EXPECT_EQ(rig.tap->count(true, KAVO_P2P_STUN_REFRESH_REQUEST, closed), 0u);
    // Compares the whole record in both directions, so a stray keep-alive or permission request
    // would be noticed as well.
    EXPECT_EQ(rig.tap->size(), closed);
    EXPECT_EQ(rig.client->status, (StatusList{{0, 1}}));
}

TEST(TurnSockCoturn, KeepAlivePermissionAndRefreshFollowTheirIntervals)
{
    Rig rig(lt_cred());
    ASSERT_EQ(rig.turn.error(), "");
    ASSERT_EQ(rig.client->status, (StatusList{{0, 1}}));
    UdpPeer peer;
    const uint16_t perm_ok = KAVO_P2P_STUN_CREATE_PERM_REQUEST | KAVO_P2P_STUN_SUCCESS_CLASS;
    const uint16_t refresh_ok = KAVO_P2P_STUN_REFRESH_REQUEST | KAVO_P2P_STUN_SUCCESS_CLASS;
    ASSERT_EQ(kavo_p2p_turn_sock_add_permission(rig.sock(), 1, &peer.addr()), 0);
    rig.loop.run_until([&] { return rig.tap->count(false, perm_ok) == 1; }, 3000);

    // Each interval is tested from both sides: 1 ms before it nothing may be sent, and the last
    // millisecond has to trigger the packet.
    rig.advance(KAVO_P2P_TURN_KEEPALIVE_INTERVAL_MS - 1);
    EXPECT_EQ(rig.tap->count(true, KAVO_P2P_STUN_SEND_INDICATION), 0u);
    rig.advance(1, [&] { return rig.tap->count(true, KAVO_P2P_STUN_SEND_INDICATION) == 1; });
    const auto keepalive = rig.tap->messages(true, KAVO_P2P_STUN_SEND_INDICATION);
    ASSERT_EQ(keepalive.size(), 1u);
    // The keep-alive is a Send indication with an empty DATA attribute and no peer address, so
    // there is nothing in it to relay.
    EXPECT_EQ(find(keepalive[0].get(), KAVO_P2P_STUN_ATTR_XOR_PEER_ADDR), nullptr);
    const auto *data = reinterpret_cast<const kavo_p2p_stun_binary_attr *>(
        find(keepalive[0].get(), KAVO_P2P_STUN_ATTR_DATA));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->length, 0u);

    // The permission was installed at 0, so it is renewed at 280 s.
    rig.advance(KAVO_P2P_TURN_PERMISSION_INTERVAL_MS - KAVO_P2P_TURN_KEEPALIVE_INTERVAL_MS - 1);
    EXPECT_EQ(rig.tap->count(true, KAVO_P2P_STUN_CREATE_PERM_REQUEST), 1u);
    rig.advance(1, [&] { return rig.tap->count(false, perm_ok) == 2; });
    const auto perms = rig.tap->messages(true, KAVO_P2P_STUN_CREATE_PERM_REQUEST);
    ASSERT_EQ(perms.size(), 2u);
    EXPECT_EQ(count_attr(perms[1].get(), KAVO_P2P_STUN_ATTR_XOR_PEER_ADDR), 1u);
    // Whole division: 280000 / 15000 gives 18, the latest keep-alive having been due at 270000.
    EXPECT_EQ(rig.tap->count(true, KAVO_P2P_STUN_SEND_INDICATION), 280000u / 15000u);

    // From 280000 to 479999, again one millisecond short of the timer.
    rig.advance(KAVO_P2P_TURN_REFRESH_INTERVAL_MS - KAVO_P2P_TURN_PERMISSION_INTERVAL_MS - 1);
    EXPECT_EQ(rig.tap->count(true, KAVO_P2P_STUN_REFRESH_REQUEST), 0u);
    // The keep-alive due at 480 s as well may reach the tap after the answer.
    rig.advance(1, [&] {
        return rig.tap->count(false, refresh_ok) == 1 && rig.tap->count(true, KAVO_P2P_STUN_SEND_INDICATION) == 32;
    });
    const auto refresh = rig.tap->messages(true, KAVO_P2P_STUN_REFRESH_REQUEST);
    ASSERT_EQ(refresh.size(), 1u);
    // An ordinary refresh names no lifetime and leaves the choice to the server; only the closing
    // one sends 0.
    EXPECT_EQ(find(refresh[0].get(), KAVO_P2P_STUN_ATTR_LIFETIME), nullptr);
    EXPECT_EQ(rig.tap->count(false, refresh_ok), 1u);
    // 480000 is exactly 32 times 15000, so keep-alive number 32 falls due at the same moment as
    // the refresh.
    EXPECT_EQ(rig.tap->count(true, KAVO_P2P_STUN_SEND_INDICATION), 480000u / 15000u);
    EXPECT_EQ(kavo_p2p_turn_sock_get_state(rig.sock()), KAVO_P2P_TURN_ALLOCATED);
    EXPECT_EQ(rig.client->status, (StatusList{{0, 1}}));
}

// With no peer yet the permission timer has nothing to install; an empty
// CreatePermission would be refused and end the allocation.
TEST(TurnSockCoturn, AllocationWithoutPeersOutlivesThePermissionTimer)
{
    Rig rig(lt_cred());
    ASSERT_EQ(rig.turn.error(), "");
    ASSERT_EQ(rig.client->status, (StatusList{{0, 1}}));
    // No condition is passed, so the loop runs its full time and a request sent without peers, or
    // a refusal of it, would be seen.
    rig.advance(KAVO_P2P_TURN_PERMISSION_INTERVAL_MS);
    EXPECT_EQ(rig.tap->count(true, KAVO_P2P_STUN_CREATE_PERM_REQUEST), 0u);
    EXPECT_EQ(kavo_p2p_turn_sock_get_state(rig.sock()), KAVO_P2P_TURN_ALLOCATED);
    EXPECT_EQ(rig.client->status, (StatusList{{0, 1}}));
}

TEST(TurnSockCoturn, StaleNonceIsAnsweredOnceWithTheNewNonce)
{
    // Nonces of this server last one second, so that the test can outwait one.
    Rig rig(lt_cred({"--stale-nonce=1"}));
    ASSERT_EQ(rig.turn.error(), "");
    ASSERT_EQ(rig.client->status, (StatusList{{0, 1}}));
    // Real time, because coturn does not follow the manual clock. The client's own timers stand
    // still meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200)); // the server's nonce goes stale
    const uint16_t refresh_ok = KAVO_P2P_STUN_REFRESH_REQUEST | KAVO_P2P_STUN_SUCCESS_CLASS;
    // One timer leads to the whole exchange: a Refresh with the old nonce, error 438 with a new
    // one, the same request signed again, and success. Two requests and one error are therefore
    // expected.
    rig.advance(KAVO_P2P_TURN_REFRESH_INTERVAL_MS, [&] { return rig.tap->count(false, refresh_ok) == 1; });
    const auto up = rig.tap->messages(true, KAVO_P2P_STUN_REFRESH_REQUEST);
    const auto stale = rig.tap->messages(false, KAVO_P2P_STUN_REFRESH_REQUEST | KAVO_P2P_STUN_ERROR_CLASS);
    ASSERT_EQ(up.size(), 2u);
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_EQ(error_code(stale[0].get()), 438);
    EXPECT_EQ(text_attr(up[1].get(), KAVO_P2P_STUN_ATTR_NONCE), text_attr(stale[0].get(), KAVO_P2P_STUN_ATTR_NONCE));
    // Shows that the server really changed its nonce; without this the check above could hold for
    // two equal values.
    EXPECT_NE(text_attr(up[0].get(), KAVO_P2P_STUN_ATTR_NONCE), text_attr(up[1].get(), KAVO_P2P_STUN_ATTR_NONCE));
    EXPECT_EQ(rig.tap->count(false, refresh_ok), 1u);
    EXPECT_EQ(kavo_p2p_turn_sock_get_state(rig.sock()), KAVO_P2P_TURN_ALLOCATED);
    EXPECT_EQ(rig.client->status, (StatusList{{0, 1}}));
}

TEST(TurnSockCoturn, WrongPasswordFailsOnceAndForGood)
{
    Rig rig(lt_cred(), "not-the-password");
    ASSERT_EQ(rig.turn.error(), "");
    // The failure has already been reported while the Rig was set up. Moving a whole refresh
    // interval ahead shows that no timer starts another attempt.
    rig.advance(KAVO_P2P_TURN_REFRESH_INTERVAL_MS);
    EXPECT_EQ(rig.client->status, (StatusList{{KAVO_P2P_ENOMEM, 0}}));
    // The unsigned request and the one signed with the wrong key. Both are refused, and a second
    // refusal must not lead to a third request.
    EXPECT_EQ(rig.tap->count(true, KAVO_P2P_STUN_ALLOCATE_REQUEST), 2u);
    EXPECT_EQ(rig.tap->count(false, KAVO_P2P_STUN_ALLOCATE_REQUEST | KAVO_P2P_STUN_ERROR_CLASS), 2u);
    EXPECT_EQ(kavo_p2p_turn_sock_get_state(rig.sock()), KAVO_P2P_TURN_FAILED);
    kavo_p2p_sockaddr relayed;
    // Without an allocation there is no relayed address to hand out, and the call says so with an
    // error.
    EXPECT_EQ(kavo_p2p_turn_sock_get_relayed_addr(rig.sock(), &relayed), KAVO_P2P_ENOMEM);
}

TEST(TurnSockCoturn, PermissionListKeepsEachPeerOnceUpToThirtyTwo)
{
    Rig rig(lt_cred());
    ASSERT_EQ(rig.turn.error(), "");
    ASSERT_EQ(rig.client->status, (StatusList{{0, 1}}));
    const uint16_t perm_ok = KAVO_P2P_STUN_CREATE_PERM_REQUEST | KAVO_P2P_STUN_SUCCESS_CLASS;
    std::vector<kavo_p2p_sockaddr> peers;
    for (int i = 0; i < 33; ++i) {
        peers.push_back(addr_of(("127.0.1." + std::to_string(i + 1)).c_str(), 40000));
    }
    ASSERT_EQ(kavo_p2p_turn_sock_add_permission(rig.sock(), 1, &peers[0]), 0);
    rig.loop.run_until([&] { return rig.tap->count(false, perm_ok) == 1; }, 3000);
    // Adding a known peer sends a request again but must not list it twice; the second request
    // below still carries one address.
    ASSERT_EQ(kavo_p2p_turn_sock_add_permission(rig.sock(), 1, &peers[0]), 0);
    rig.loop.run_until([&] { return rig.tap->count(false, perm_ok) == 2; }, 3000);
    // 32 peers do not fit one message beside the session's attributes: the
    // list goes out in two requests, both accepted.
    ASSERT_EQ(kavo_p2p_turn_sock_add_permission(rig.sock(), 32, peers.data()), 0);
    rig.loop.run_until([&] { return rig.tap->count(false, perm_ok) == 4; }, 3000);
    const auto sent = rig.tap->messages(true, KAVO_P2P_STUN_CREATE_PERM_REQUEST);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(count_attr(sent[0].get(), KAVO_P2P_STUN_ATTR_XOR_PEER_ADDR), 1u);
    EXPECT_EQ(count_attr(sent[1].get(), KAVO_P2P_STUN_ATTR_XOR_PEER_ADDR), 1u);
    // Only the sum is checked; how the 32 addresses are shared between the two requests is left
    // open.
    EXPECT_EQ(count_attr(sent[2].get(), KAVO_P2P_STUN_ATTR_XOR_PEER_ADDR) +
                  count_attr(sent[3].get(), KAVO_P2P_STUN_ATTR_XOR_PEER_ADDR),
              32u);
    EXPECT_EQ(rig.tap->count(false, perm_ok), 4u);

    // The list is full and this peer is new. The call is refused at once, and the count below
    // stays at 4 because nothing is sent for it.
    EXPECT_EQ(kavo_p2p_turn_sock_add_permission(rig.sock(), 1, &peers[32]), KAVO_P2P_ETOOMANY);
    rig.loop.run_until([] { return false; }, 200);
    EXPECT_EQ(rig.tap->count(true, KAVO_P2P_STUN_CREATE_PERM_REQUEST), 4u);
    EXPECT_EQ(kavo_p2p_turn_sock_get_state(rig.sock()), KAVO_P2P_TURN_ALLOCATED);
}

// The client reaches its server over IPv6 (the NAT64 road); the relay, as
// asked for by default, is an IPv4 address.
TEST(TurnSockCoturn, Ipv6ClientResolvesItsServerAndAllocates)
{
    // coturn listens on ::1 here, so an IPv4 address for the relay has to be named to it
    // separately.
    Rig rig(lt_cred({"--relay-ip", "127.0.0.1"}), kPass, "::1");
    ASSERT_EQ(rig.turn.error(), "");
    EXPECT_EQ(rig.client->status, (StatusList{{0, 1}}));
    kavo_p2p_sockaddr relayed;
    ASSERT_EQ(kavo_p2p_turn_sock_get_relayed_addr(rig.sock(), &relayed), 0);
    // rfind with start position 0 can only match at the beginning, so this tests for a prefix. The
    // port is chosen by the server and is left out.
    EXPECT_EQ(text_of(relayed).rfind("127.0.0.1:", 0), 0u) << text_of(relayed);
}

// --- a stand-in server of the test ------------------------------------------

MsgPtr reply_to(const kavo_p2p_stun_msg *req, uint16_t type, bool relayed, bool foreign_id = false)
{
    kavo_p2p_stun_msg *m = nullptr;
    uint8_t id[12];
    std::memcpy(id, req->tsx_id, 12);
    if (foreign_id) {
        // Inverting all bits of one byte is sure to give a different value, whatever the id was.
        id[0] ^= 0xFF;
    }
    kavo_p2p_stun_msg_create(type, KAVO_P2P_STUN_MAGIC, id, &m);
    if (relayed) {
        // An address from the range reserved for documentation. It is only reported by the client
        // and nothing is sent to it.
        const kavo_p2p_sockaddr a = addr_of("192.0.2.7", 50000);
        kavo_p2p_stun_msg_add_sockaddr_attr(m, KAVO_P2P_STUN_ATTR_XOR_RELAYED_ADDR, 1, &a);
    }
    return MsgPtr(m);
}

Bytes data_indication(bool with_data)
{
    kavo_p2p_stun_msg *m = nullptr;
    kavo_p2p_stun_msg_create(KAVO_P2P_STUN_DATA_INDICATION, KAVO_P2P_STUN_MAGIC, nullptr, &m);
    const kavo_p2p_sockaddr peer = addr_of("198.51.100.9", 7000);
    kavo_p2p_stun_msg_add_sockaddr_attr(m, KAVO_P2P_STUN_ATTR_XOR_PEER_ADDR, 1, &peer);
    // Without DATA the indication names a peer but carries nothing to deliver, which the client
    // has to drop.
    if (with_data) {
        const uint8_t d[] = {'h', 'i'};
        kavo_p2p_stun_msg_add_binary_attr(m, KAVO_P2P_STUN_ATTR_DATA, d, sizeof d);
    }
    // Takes over the message, so that it is released on return, after the bytes have been made.
    MsgPtr owner(m);
    return encode(m);
}

struct StandIn {
    StandIn() : client(&loop.loop, clock.get(), "127.0.0.1", server.port())
    {
        // Fires the allocate timer, which is due at once. The request waits in the server's socket
        // and is read without running the loop.
        kavo_p2p_stun_clock_advance(clock.get(), 0);
        Bytes b;
        // If nothing arrives, allocate stays null, which the tests that answer it assert against
        // first.
        if (server.recv(&b, &client_addr, 2000)) {
            allocate = decode(b);
        }
    }
    void to_client(const UdpPeer &from, const Bytes &b)
    {
        from.send(b, client_addr);
        // Runs for a fixed time and waits for no condition, since many callers expect that nothing
        // happens.
        loop.run_until([] { return false; }, 100);
    }
    // The server, loop and clock are declared before the client because its constructor is given
    // the port, the loop and the clock.
    UdpPeer server;
    Loop loop;
    ClockPtr clock = new_clock();
    Client client;
    kavo_p2p_sockaddr client_addr{};
    MsgPtr allocate;
};

TEST(TurnSockStandIn, ForeignTransactionAndForeignSenderAreIgnored)
{
    StandIn s;
    ASSERT_NE(s.allocate, nullptr);
    const uint16_t ok = KAVO_P2P_STUN_ALLOCATE_REQUEST | KAVO_P2P_STUN_SUCCESS_CLASS;
    // Right in everything but the transaction id. The next reply differs only in carrying the true
    // id and is accepted, so the id alone must have been the reason.
    s.to_client(s.server, encode(reply_to(s.allocate.get(), ok, true, true).get()));
    EXPECT_TRUE(s.client.status.empty());
    EXPECT_EQ(kavo_p2p_turn_sock_get_state(s.client.sock), KAVO_P2P_TURN_ALLOCATING);
    s.to_client(s.server, encode(reply_to(s.allocate.get(), ok, true).get()));
    ASSERT_EQ(s.client.status, (StatusList{{0, 1}}));

    // Data indications: without DATA, and from anyone but the server, are
    // dropped; the server's own arrives.
    UdpPeer stranger;
    s.to_client(s.server, data_indication(false));
    // Complete and well formed, but sent from another socket: the sender's address is all that
    // tells it from the one accepted below.
    s.to_client(stranger, data_indication(true));
    EXPECT_TRUE(s.client.data.empty());
    s.to_client(s.server, data_indication(true));
    ASSERT_EQ(s.client.data.size(), 1u);
    EXPECT_EQ(s.client.data[0].first, (Bytes{'h', 'i'}));
    // The peer is taken from the attribute inside the indication and not from the address the
    // datagram came from.
    EXPECT_EQ(text_of(s.client.data[0].second), "198.51.100.9:7000");
}

TEST(TurnSockStandIn, SuccessWithoutRelayedAddressChangesNothing)
{
    StandIn s;
    ASSERT_NE(s.allocate, nullptr);
    s.to_client(s.server,
                encode(reply_to(s.allocate.get(), KAVO_P2P_STUN_ALLOCATE_REQUEST | KAVO_P2P_STUN_SUCCESS_CLASS, false)
                           .get()));
    // Such an answer is neither a success nor a failure to the application: no status is reported
    // and the client goes on waiting.
    EXPECT_TRUE(s.client.status.empty());
    EXPECT_EQ(kavo_p2p_turn_sock_get_state(s.client.sock), KAVO_P2P_TURN_ALLOCATING);
    kavo_p2p_sockaddr relayed;
    EXPECT_EQ(kavo_p2p_turn_sock_get_relayed_addr(s.client.sock, &relayed), KAVO_P2P_ENOMEM);
}

TEST(TurnSockApi, ArgumentsAreChecked)
{
    Loop loop;
    kavo_p2p_turn_sock_cfg cfg;
    kavo_p2p_turn_sock_cfg_default(&cfg);
    // The defaults in milliseconds. They have to stay below the lifetimes on the server, 300
    // seconds for a permission and by default 600 for an allocation, or these would lapse between
    // two renewals.
    EXPECT_EQ(cfg.refresh_interval, 480000u);
    EXPECT_EQ(cfg.permission_interval, 280000u);
    EXPECT_EQ(cfg.keepalive_interval, 15000u);
    EXPECT_EQ(kavo_p2p_turn_sock_create(&cfg, nullptr), KAVO_P2P_EINVAL);
    cfg.loop = &loop.loop;
    kavo_p2p_sockaddr_parse(&cfg.bind_addr, "192.0.2.200", 0); // not ours: bind fails
    kavo_p2p_turn_sock *sock = nullptr;
    EXPECT_EQ(kavo_p2p_turn_sock_create(&cfg, &sock), KAVO_P2P_ENOMEM);
    // A failed create must leave the pointer as it was, so the caller has nothing to destroy.
    EXPECT_EQ(sock, nullptr);

    // This server never answers, so the socket has no allocation while its arguments are checked.
    StandIn s;
    const uint8_t b[1] = {0};
    const kavo_p2p_sockaddr peer = addr_of("127.0.0.1", 9);
    // Neither an empty datagram nor a missing buffer is accepted for sending.
    EXPECT_EQ(kavo_p2p_turn_sock_send(s.client.sock, b, 0, &peer), KAVO_P2P_EINVAL);
    EXPECT_EQ(kavo_p2p_turn_sock_send(s.client.sock, nullptr, 1, &peer), KAVO_P2P_EINVAL);
    EXPECT_EQ(kavo_p2p_turn_sock_add_permission(s.client.sock, 1, nullptr), KAVO_P2P_ENOMEM);
    EXPECT_EQ(kavo_p2p_turn_sock_get_relayed_addr(nullptr, nullptr), KAVO_P2P_EINVAL);
}

} // namespace
