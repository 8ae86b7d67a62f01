// STUN session on a manual clock: the retransmission schedule, request and
// response authentication (short-term and long-term with the challenge
// retry), the response cache, and what a malformed or unauthenticated
// request gets. Two sessions exchange datagrams through a captured link the
// test delivers by hand, so duplicates, losses and tampering are explicit.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kavo_p2p_stun_session.h"
#include "stun_bytes.h"

using namespace stun_test;

namespace {

// A datagram the session handed to its send callback, stamped with the manual clock.
// Retransmissions are recorded as entries of their own, so an index into sent counts
// transmissions, not requests.
struct Sent {
    uint64_t t;
    Bytes bytes;
};

// One completion report. tmpl is kept as a bare pointer so a test can compare it with the request
// it sent, and the response is reduced to a flag, so no pointer to the message outlives the
// callback.
struct Done {
    uint64_t t;
    int status;
    kavo_p2p_stun_req *tmpl;
    bool has_response;
};

// Credentials in plain strings; Peer::fill turns them into the session's struct. The tests
// initialise it with brace lists, so the order of the fields matters. A default Cred has an empty
// username, which get_cred takes as "no credential" when it looks up expect.
struct Cred {
    int type = 0;
    std::string username;
    std::string key;
    std::string realm;
    std::string nonce;
};

// The message is embedded in the request, so it is cleared rather than destroyed, and this has to
// happen before the delete that matches the new in make_req.
struct ReqFree {
    void operator()(kavo_p2p_stun_req *r) const
    {
        kavo_p2p_stun_msg_clear(&r->msg);
        delete r;
    }
};
using ReqPtr = std::unique_ptr<kavo_p2p_stun_req, ReqFree>;

// Builds a request template owned by the test. Attributes may be added to its msg until it is
// sent, and its address later identifies the transaction in Done::tmpl and in cancel calls.
ReqPtr make_req(uint16_t type = KAVO_P2P_STUN_BINDING_REQUEST)
{
    ReqPtr r(new kavo_p2p_stun_req{});
    kavo_p2p_stun_msg_init(&r->msg, type, KAVO_P2P_STUN_MAGIC, nullptr);
    std::memset(r->msg.tsx_id, 0, 12); // the session draws the id
    // This address does not steer delivery: the send callback ignores its destination and the test
    // carries each datagram by hand.
    kavo_p2p_sockaddr_parse(&r->dst, "192.0.2.7", 3478);
    return r;
}

// One end of the link: a session with its credentials and a record of what its callbacks reported.
// What it sends is stored in sent and reaches another Peer when the test passes those bytes to
// receive(). The session is given the address of this object, so a Peer has to stay in one place
// while its session lives.
class Peer {
public:
    Peer(kavo_p2p_stun_clock *clock, uint16_t rto = 20)
    {
        kavo_p2p_stun_session_cfg cfg;
        kavo_p2p_stun_session_cfg_default(&cfg);
        cfg.clock = clock;
        cfg.rto = rto;
        cfg.use_fingerprint = 1;
        // The callbacks capture nothing, so they convert to plain C function pointers; they find
        // their Peer through the session's user data instead.
        cfg.on_send_msg = [](kavo_p2p_stun_session *s, void *, const uint8_t *d, size_t n,
                             const kavo_p2p_sockaddr *) {
            Peer *p = self(s);
            p->sent.push_back({kavo_p2p_stun_clock_now(p->clock_), Bytes(d, d + n)});
            return 0;
        };
        cfg.on_rx_request = [](kavo_p2p_stun_session *s, void *, const kavo_p2p_stun_msg *m,
                               const kavo_p2p_sockaddr *src) {
            Peer *p = self(s);
            ++p->rx_requests;
            // Without an on_request handler the request is counted and accepted with 0, but
            // nothing is answered.
            return p->on_request ? p->on_request(m, src) : 0;
        };
        cfg.on_rx_indication = [](kavo_p2p_stun_session *s, void *, const kavo_p2p_stun_msg *m,
                                  const kavo_p2p_sockaddr *) {
            self(s)->indications.push_back(m->type);
            return 0;
        };
        cfg.on_request_complete = [](kavo_p2p_stun_session *s, void *, kavo_p2p_stun_req *tmpl, int status,
                                     const kavo_p2p_stun_msg *resp, const kavo_p2p_sockaddr *) {
            Peer *p = self(s);
            p->done.push_back({kavo_p2p_stun_clock_now(p->clock_), status, tmpl, resp != nullptr});
        };
        // The send and completion callbacks read clock_ for their time stamps, so it has to be set
        // before the session carries traffic.
        clock_ = clock;
        EXPECT_EQ(kavo_p2p_stun_session_create(&cfg, &sess), 0);
        // self() relies on this pointer, so it must be in place before the first send or receive.
        kavo_p2p_stun_session_set_user_data(sess, this);
        const kavo_p2p_stun_cred_cb cb{this, get_cred, set_cred};
        kavo_p2p_stun_session_set_credential(sess, &cb);
    }
    // Tests declare the clock before the peers, and locals are destroyed in reverse order, so the
    // session goes away while its clock still exists.
    ~Peer() { kavo_p2p_stun_session_destroy(sess); }

    // Feeds a datagram in, as a socket would after its packet check.
    int receive(const Bytes &b)
    {
        EXPECT_EQ(kavo_p2p_stun_msg_check(b.data(), b.size(), KAVO_P2P_STUN_IS_DATAGRAM), 0);
        kavo_p2p_sockaddr src;
        kavo_p2p_sockaddr_parse(&src, "192.0.2.9", 5000);
        size_t parsed = 0;
        return kavo_p2p_stun_session_on_rx_pkt(sess, nullptr, b.data(), b.size(), &parsed, &src);
    }

    // Answers a request from within on_request, where req is still at hand. Code 0 gives a success
    // response, other values an error response with that code; attributes in extra come ahead of
    // those the session adds.
    int respond(const kavo_p2p_stun_msg *req, int code, const std::vector<Bytes> & = {},
                const kavo_p2p_stun_req *extra = nullptr)
    {
        kavo_p2p_sockaddr dst;
        kavo_p2p_sockaddr_parse(&dst, "192.0.2.9", 5000);
        return kavo_p2p_stun_session_respond(sess, nullptr, req, extra, code, nullptr, &dst);
    }

    kavo_p2p_stun_session *sess = nullptr;
    std::vector<Sent> sent;
    std::vector<Done> done;
    int rx_requests = 0;
    std::vector<uint16_t> indications;
    Cred cred;          // what this side signs with
    Cred expect;        // what a received request must carry (server side)
    std::function<int(const kavo_p2p_stun_msg *, const kavo_p2p_sockaddr *)> on_request;

private:
    static Peer *self(kavo_p2p_stun_session *s) { return static_cast<Peer *>(kavo_p2p_stun_session_get_user_data(s)); }

    // The text fields are cut to their arrays and terminated by snprintf. The key is copied by
    // length, since a long-term key is binary and could contain a zero byte; it has to fit into
    // password.
    static void fill(const Cred &c, kavo_p2p_stun_cred *out)
    {
        out->type = c.type;
        std::snprintf(out->username, sizeof out->username, "%s", c.username.c_str());
        std::snprintf(out->realm, sizeof out->realm, "%s", c.realm.c_str());
        std::snprintf(out->nonce, sizeof out->nonce, "%s", c.nonce.c_str());
        std::memcpy(out->password, c.key.data(), c.key.size());
        out->password_len = c.key.size();
    }

    // Chooses between the two credentials. A received message with a username is checked against
    // expect; everything else, such as signing or checking a response without a username, uses
    // cred. The received name is not compared here: the session must do that, as the case with one
    // extra character in the username shows.
    static int get_cred(void *user, int received, int, const kavo_p2p_str *username, kavo_p2p_stun_cred *out)
    {
        auto *p = static_cast<Peer *>(user);
        if (received && username) {
            if (p->expect.username.empty()) {
                // A negative result tells the session that there is no credential for this user;
                // the request is then expected to be refused with 401.
                return -1;
            }
            fill(p->expect, out);
            return 0;
        }
        fill(p->cred, out);
        return 0;
    }

    // Takes over the realm and nonce of a challenge. The next get_cred call returns them, which is
    // how the retried request comes to carry the new nonce. Both are copied by length, without
    // relying on a terminator.
    static int set_cred(void *user, const char *realm, size_t rlen, const char *nonce, size_t nlen)
    {
        auto *p = static_cast<Peer *>(user);
        p->cred.realm.assign(realm, rlen);
        p->cred.nonce.assign(nonce, nlen);
        return 0;
    }

    // Borrowed from the test and shared by its peers, so time stamps from both sides lie on one
    // time line.
    kavo_p2p_stun_clock *clock_ = nullptr;
};

struct ClockFree {
    void operator()(kavo_p2p_stun_clock *c) const { kavo_p2p_stun_clock_destroy(c); }
};

// Time moves when a test advances the clock, so 30 seconds of schedule take no real waiting. The
// schedule test expects its first send at time 0 on a fresh clock.
std::unique_ptr<kavo_p2p_stun_clock, ClockFree> make_clock()
{
    kavo_p2p_stun_clock *c = nullptr;
    kavo_p2p_stun_clock_create(&c);
    return std::unique_ptr<kavo_p2p_stun_clock, ClockFree>(c);
}

// A decoded message is allocated by the library, so it is destroyed as a whole, unlike the
// embedded one that ReqFree clears.
struct MsgFree {
    void operator()(kavo_p2p_stun_msg *m) const { kavo_p2p_stun_msg_destroy(m); }
};
using MsgPtr = std::unique_ptr<kavo_p2p_stun_msg, MsgFree>;

MsgPtr decode(const Bytes &b)
{
    kavo_p2p_stun_msg *m = nullptr;
    kavo_p2p_stun_msg_decode(b.data(), b.size(), 0, &m, nullptr, nullptr);
    return MsgPtr(m);
}

// Lists attribute types in wire order, so comparing the whole vector checks order and absence as
// well as presence. If decoding yields no message the list is empty.
std::vector<uint16_t> types_of(const Bytes &b)
{
    MsgPtr m = decode(b);
    std::vector<uint16_t> out;
    for (unsigned i = 0; m && i < m->attr_count; ++i) {
        out.push_back(m->attr[i]->type);
    }
    return out;
}

std::string text_attr(const Bytes &b, uint16_t type)
{
    MsgPtr m = decode(b);
    const auto *a = reinterpret_cast<kavo_p2p_stun_string_attr *>(kavo_p2p_stun_msg_find_attr(m.get(), type, 0));
    // The text is copied out before m frees the message on return. A missing attribute and one of
    // zero length both give an empty string.
    return a && a->value.length ? std::string(a->value.data, a->value.length) : std::string();
}

// Short-term credentials on both sides: the client signs with them, the
// server checks its requests against them and signs its responses.
void short_term(Peer &client, Peer &server)
{
    // Both ends start out equal, so a test creates a mismatch by changing one side after this
    // call.
    client.cred = {KAVO_P2P_STUN_CRED_SHORT_TERM, "remote:local", "secret-pass", "", ""};
    server.expect = client.cred;
    server.cred = client.cred;
}

TEST(StunSession, SilentPeerGetsTwelveTransmissionsThenTimeout)
{
    // Both values must give the same schedule: an initial interval of 10 ms is raised to 20 ms.
    for (uint16_t rto : {20, 10}) {
        SCOPED_TRACE(rto);
        auto clock = make_clock();
        Peer client(clock.get(), rto);
        ReqPtr req = make_req();
        ASSERT_EQ(kavo_p2p_stun_session_send_request(client.sess, nullptr, req.get()), 0);
        kavo_p2p_stun_clock_advance(clock.get(), 30000);
        std::vector<uint64_t> times;
        for (const Sent &s : client.sent) {
            times.push_back(s.t);
            EXPECT_EQ(s.bytes, client.sent[0].bytes); // retransmissions are the same bytes
        }
        // The gaps double from 20 to 2560 ms, which leads to 2540 + 2560 = 5100. The next doubling
        // would be 5120, but the gap is held at 5000, giving 10100, 15100 and 20100.
        EXPECT_EQ(times, (std::vector<uint64_t>{0, 20, 60, 140, 300, 620, 1260, 2540, 5100, 10100, 15100, 20100}));
        ASSERT_EQ(client.done.size(), 1u);
        // The last transmission at 20100 is followed by a wait of 1600 ms before the time-out is
        // reported, not by another full interval.
        EXPECT_EQ(client.done[0].t, 21700u);
        EXPECT_EQ(client.done[0].status, KAVO_P2P_ESTUNTIMEDOUT);
        EXPECT_EQ(client.done[0].tmpl, req.get());
        EXPECT_FALSE(client.done[0].has_response);
    }
}

TEST(StunSession, ShortTermExchangeCompletesOnceWithMappedAddress)
{
    auto clock = make_clock();
    Peer client(clock.get()), server(clock.get());
    short_term(client, server);
    // This template lives on the stack without a ReqPtr, so its message is cleared by hand at the
    // end of the test.
    kavo_p2p_stun_req extra{};
    kavo_p2p_sockaddr mapped;
    kavo_p2p_sockaddr_parse(&mapped, "198.51.100.4", 40000);
    kavo_p2p_stun_msg_init(&extra.msg, KAVO_P2P_STUN_BINDING_RESPONSE, KAVO_P2P_STUN_MAGIC, nullptr);
    kavo_p2p_stun_msg_add_sockaddr_attr(&extra.msg, KAVO_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, &mapped);
    server.on_request = [&](const kavo_p2p_stun_msg *m, const kavo_p2p_sockaddr *) {
        return server.respond(m, 0, {}, &extra);
    };

    ReqPtr req = make_req();
    kavo_p2p_stun_msg_add_uint_attr(&req->msg, KAVO_P2P_STUN_ATTR_PRIORITY, 0x6e0001ff);
    ASSERT_EQ(kavo_p2p_stun_session_send_request(client.sess, nullptr, req.get()), 0);
    ASSERT_EQ(client.sent.size(), 1u);
    // The session's attributes follow the template's, signed and fingerprinted.
    EXPECT_EQ(types_of(client.sent[0].bytes),
              (std::vector<uint16_t>{KAVO_P2P_STUN_ATTR_PRIORITY, KAVO_P2P_STUN_ATTR_SOFTWARE,
                                     KAVO_P2P_STUN_ATTR_USERNAME, KAVO_P2P_STUN_ATTR_MESSAGE_INTEGRITY,
                                     KAVO_P2P_STUN_ATTR_FINGERPRINT}));
    // The STUN header holds two bytes of type, two of length and four of magic cookie, so the
    // 12-byte transaction id starts at offset 8.
    EXPECT_EQ(0, std::memcmp(client.sent[0].bytes.data() + 8, req->msg.tsx_id, 12)); // id written back

    EXPECT_EQ(server.receive(client.sent[0].bytes), 0);
    ASSERT_EQ(server.sent.size(), 1u);
    // The response carries no USERNAME, so the client's check takes its key from cred in get_cred.
    EXPECT_EQ(types_of(server.sent[0].bytes),
              (std::vector<uint16_t>{KAVO_P2P_STUN_ATTR_XOR_MAPPED_ADDR, KAVO_P2P_STUN_ATTR_SOFTWARE,
                                     KAVO_P2P_STUN_ATTR_MESSAGE_INTEGRITY, KAVO_P2P_STUN_ATTR_FINGERPRINT}));
    // The link duplicates the response: one completion.
    client.receive(server.sent[0].bytes);
    client.receive(server.sent[0].bytes);
    ASSERT_EQ(client.done.size(), 1u);
    EXPECT_EQ(client.done[0].status, 0);
    EXPECT_TRUE(client.done[0].has_response);
    // 30 seconds is well past the 21700 ms time-out, so a transaction still running would show up
    // as extra sends or a second completion.
    kavo_p2p_stun_clock_advance(clock.get(), 30000);
    EXPECT_EQ(client.sent.size(), 1u); // no retransmission after completion
    EXPECT_EQ(client.done.size(), 1u);
    kavo_p2p_stun_msg_clear(&extra.msg);
}

TEST(StunSession, ResponseWithWrongIntegrityIsDroppedAndTransactionGoesOn)
{
    auto clock = make_clock();
    Peer client(clock.get()), server(clock.get());
    short_term(client, server);
    server.on_request = [&](const kavo_p2p_stun_msg *m, const kavo_p2p_sockaddr *) { return server.respond(m, 0); };
    ReqPtr req = make_req();
    ASSERT_EQ(kavo_p2p_stun_session_send_request(client.sess, nullptr, req.get()), 0);
    server.receive(client.sent[0].bytes);
    ASSERT_EQ(server.sent.size(), 1u);

    Peer forger(clock.get()); // answers with another key
    forger.cred = server.cred;
    forger.cred.key = "other-pass";
    // The forger has to accept the client's request before it can answer, so expect keeps the
    // right key and just the signing key in cred differs.
    forger.expect = server.expect;
    forger.expect.key = "secret-pass";
    forger.on_request = [&](const kavo_p2p_stun_msg *m, const kavo_p2p_sockaddr *) { return forger.respond(m, 0); };
    forger.receive(client.sent[0].bytes);
    ASSERT_EQ(forger.sent.size(), 1u);
    // The 401 is the return value of the client's session for the dropped datagram, not a code
    // found in the response.
    EXPECT_EQ(client.receive(forger.sent[0].bytes), 401);
    EXPECT_TRUE(client.done.empty());

    // A provisional error response does not end it either.
    Peer early(clock.get());
    early.cred = server.cred;
    early.expect = server.expect;
    // This response is signed with the right key, so it passes the integrity check; what keeps the
    // transaction open is the code 100, which is not final.
    early.on_request = [&](const kavo_p2p_stun_msg *m, const kavo_p2p_sockaddr *) { return early.respond(m, 100); };
    early.receive(client.sent[0].bytes);
    ASSERT_EQ(early.sent.size(), 1u);
    client.receive(early.sent[0].bytes);
    EXPECT_TRUE(client.done.empty());

    // The genuine response was held back until now, which proves that neither earlier datagram
    // used up the transaction.
    client.receive(server.sent[0].bytes);
    ASSERT_EQ(client.done.size(), 1u);
    EXPECT_EQ(client.done[0].status, 0);
}

// Requests the server refuses: nothing reaches its owner; only a request
// that cannot be decoded earns an (unsigned) error response.
TEST(StunSession, ServerRefusesUnauthenticatedRequests)
{
    struct Case {
        const char *name;
        // Runs after short_term and before the request is sent, so each case starts from a
        // matching pair and breaks one thing.
        std::function<void(Peer &client, Peer &server, kavo_p2p_stun_req &req)> setup;
        // What the server's receive() returns; it is checked even where no response goes out.
        int rc;
        int response_code; // 0: no response at all
    };
    const Case cases[] = {
        {"username with one extra character",
         [](Peer &c, Peer &, kavo_p2p_stun_req &) { c.cred.username += "x"; }, 401, 0},
        {"wrong key", [](Peer &c, Peer &, kavo_p2p_stun_req &) { c.cred.key = "secret-pasS"; }, 401, 0},
        {"no username", [](Peer &c, Peer &, kavo_p2p_stun_req &) { c.cred = Cred{}; }, 401, 0},
        {"username of 64 bytes", [](Peer &c, Peer &, kavo_p2p_stun_req &) { c.cred.username.assign(64, 'u'); }, 401,
         0},
        {"server has no credential", [](Peer &, Peer &s, kavo_p2p_stun_req &) { s.expect = Cred{}; }, 401, 0},
        {"comprehension-required unknown attribute",
         [](Peer &, Peer &, kavo_p2p_stun_req &r) {
             // Types below 0x8000 must be understood by the receiver, so 0x0031 leads to a refusal
             // instead of being skipped.
             kavo_p2p_stun_msg_add_binary_attr(&r.msg, 0x0031, (const uint8_t *)"abcd", 4);
         },
         420, 420},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = make_clock();
        Peer client(clock.get()), server(clock.get());
        short_term(client, server);
        ReqPtr req = make_req();
        c.setup(client, server, *req);
        ASSERT_EQ(kavo_p2p_stun_session_send_request(client.sess, nullptr, req.get()), 0);
        EXPECT_EQ(server.receive(client.sent[0].bytes), c.rc);
        EXPECT_EQ(server.rx_requests, 0);
        if (c.response_code == 0) {
            // An authentication failure is silent on the wire; the checks below apply to the case
            // that gets a 420 response.
            EXPECT_TRUE(server.sent.empty());
            continue;
        }
        ASSERT_EQ(server.sent.size(), 1u);
        MsgPtr r = decode(server.sent[0].bytes);
        ASSERT_TRUE(r);
        const auto *ec = reinterpret_cast<kavo_p2p_stun_errcode_attr *>(
            kavo_p2p_stun_msg_find_attr(r.get(), KAVO_P2P_STUN_ATTR_ERROR_CODE, 0));
        ASSERT_NE(ec, nullptr);
        EXPECT_EQ(ec->err_code, static_cast<uint32_t>(c.response_code));
        const auto *u = reinterpret_cast<kavo_p2p_stun_unknown_attr *>(
            kavo_p2p_stun_msg_find_attr(r.get(), KAVO_P2P_STUN_ATTR_UNKNOWN_ATTRIBUTES, 0));
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->attrs[0], 0x0031);
        // The client hears the refusal as the transaction's status.
        client.receive(server.sent[0].bytes);
        ASSERT_EQ(client.done.size(), 1u);
        EXPECT_EQ(client.done[0].status, 420);
    }
}

TEST(StunSession, RetransmittedRequestGetsTheCachedResponseFor3s)
{
    auto clock = make_clock();
    Peer client(clock.get()), server(clock.get());
    short_term(client, server);
    server.on_request = [&](const kavo_p2p_stun_msg *m, const kavo_p2p_sockaddr *) { return server.respond(m, 0); };
    ReqPtr req = make_req();
    ASSERT_EQ(kavo_p2p_stun_session_send_request(client.sess, nullptr, req.get()), 0);
    // Sends fall at 0, 20 and 60 ms, so advancing to 60 includes the third one. All three carry
    // the same transaction id.
    kavo_p2p_stun_clock_advance(clock.get(), 60); // two retransmissions
    ASSERT_EQ(client.sent.size(), 3u);
    server.receive(client.sent[0].bytes);
    // The clock now stands at 2960, which is 2900 ms after the response, so the cached bytes are
    // sent again and the owner is not asked. The client also retransmits meanwhile, but indexes 1
    // and 2 stay valid.
    kavo_p2p_stun_clock_advance(clock.get(), 2900);
    server.receive(client.sent[1].bytes);
    ASSERT_EQ(server.sent.size(), 2u);
    EXPECT_EQ(server.sent[1].bytes, server.sent[0].bytes);
    EXPECT_EQ(server.rx_requests, 1);
    // At 3060 the entry is exactly 3000 ms old and has expired. The replay at 2960 did not extend
    // its life, so the owner sees the request a second time.
    kavo_p2p_stun_clock_advance(clock.get(), 100); // 3000 ms after the response
    server.receive(client.sent[2].bytes);
    EXPECT_EQ(server.rx_requests, 2);
}

// A long-term request challenged with a new realm/nonce goes out once more
// under a new id; the owner hears only of the last request.
TEST(StunSession, LongTermChallengeRetriesOnce)
{
    struct Case {
        const char *name;
        std::vector<int> answers; // code of each answer the server gives, in order
        // Has an effect just for 401 and 438 answers, since other codes are sent without realm and
        // nonce.
        const char *first_nonce;  // nonce of the first challenge
        int status;
        // Datagrams the client sends before the clock moves. With no time passing there are no
        // retransmissions, so each one is a separate request.
        size_t requests;
    };
    const Case cases[] = {
        {"new nonce then success", {401, 0}, "n2", 0, 2},
        {"stale nonce then success", {438, 0}, "n2", 0, 2},
        {"challenged twice", {401, 401}, "n2", 401, 2},
        {"same realm and nonce", {401}, "n1", 401, 1},
        {"other error", {403}, "n2", 403, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = make_clock();
        Peer client(clock.get()), server(clock.get());
        client.cred = {KAVO_P2P_STUN_CRED_LONG_TERM, "user", std::string(16, '\x5a'), "realm", "n1"};
        server.expect = client.cred;
        server.cred = client.cred;
        size_t answer = 0;
        // Sized up front with one template per answer, so the reference and pointer taken in the
        // handler stay valid.
        std::vector<kavo_p2p_stun_req> extras(c.answers.size());
        server.on_request = [&](const kavo_p2p_stun_msg *m, const kavo_p2p_sockaddr *) {
            // A request beyond the listed answers makes at() throw instead of reading past the
            // end.
            const int code = c.answers.at(answer);
            kavo_p2p_stun_req &x = extras[answer];
            kavo_p2p_stun_msg_init(&x.msg, KAVO_P2P_STUN_BINDING_RESPONSE, KAVO_P2P_STUN_MAGIC, nullptr);
            // A second challenge brings yet another nonce, n3. In "challenged twice" the client
            // therefore has a fresh nonce and must still stop, so the limit is one retry and not
            // merely a repeated nonce.
            const std::string nonce = answer == 0 ? c.first_nonce : "n3";
            if (code == 401 || code == 438) {
                kavo_p2p_stun_msg_add_string_attr(&x.msg, KAVO_P2P_STUN_ATTR_REALM, "realm", 5);
                kavo_p2p_stun_msg_add_string_attr(&x.msg, KAVO_P2P_STUN_ATTR_NONCE, nonce.data(), nonce.size());
            }
            ++answer;
            return server.respond(m, code, {}, &x);
        };
        ReqPtr req = make_req(KAVO_P2P_STUN_ALLOCATE_REQUEST);
        ASSERT_EQ(kavo_p2p_stun_session_send_request(client.sess, nullptr, req.get()), 0);
        // The server checks each request with the nonce it last handed out.
        for (size_t i = 0; i < client.sent.size() && i < 4; ++i) {
            // set_cred has already stored the nonce of the last challenge in client.cred, so this
            // keeps the server's check in step with it.
            server.expect.nonce = client.cred.nonce;
            server.receive(client.sent[i].bytes);
            ASSERT_EQ(server.sent.size(), i + 1);
            client.receive(server.sent[i].bytes);
        }
        EXPECT_EQ(client.sent.size(), c.requests);
        ASSERT_EQ(client.done.size(), 1u);
        EXPECT_EQ(client.done[0].status, c.status);
        EXPECT_EQ(client.done[0].tmpl, req.get());
        if (c.requests == 2) {
            const Bytes &first = client.sent[0].bytes, &second = client.sent[1].bytes;
            // Bytes 8 to 19 are the transaction id; the retry needs a new one because it is a new
            // transaction, not a retransmission.
            EXPECT_NE(Bytes(first.begin() + 8, first.begin() + 20), Bytes(second.begin() + 8, second.begin() + 20));
            EXPECT_EQ(text_attr(first, KAVO_P2P_STUN_ATTR_NONCE), "n1");
            EXPECT_EQ(text_attr(second, KAVO_P2P_STUN_ATTR_NONCE), "n2");
            EXPECT_EQ(text_attr(second, KAVO_P2P_STUN_ATTR_REALM), "realm");
        }
        kavo_p2p_stun_clock_advance(clock.get(), 30000);
        EXPECT_EQ(client.done.size(), 1u); // nothing left running
        // Only templates the handler initialised are cleared; answer counts them.
        for (size_t i = 0; i < answer; ++i) {
            kavo_p2p_stun_msg_clear(&extras[i].msg);
        }
    }
}

TEST(StunSession, IndicationGoesOutOnceUnsigned)
{
    auto clock = make_clock();
    Peer client(clock.get()), server(clock.get());
    short_term(client, server);
    // The class bits are removed, which turns Send indication 0x0016 into the bare method 0x0006.
    // The session must set the indication class itself, and the type check on the sent bytes
    // confirms it.
    ReqPtr ind = make_req(KAVO_P2P_STUN_SEND_INDICATION & ~KAVO_P2P_STUN_CLASS_MASK);
    kavo_p2p_stun_msg_add_binary_attr(&ind->msg, KAVO_P2P_STUN_ATTR_DATA, (const uint8_t *)"media", 5);
    ASSERT_EQ(kavo_p2p_stun_session_send_indication(client.sess, nullptr, ind.get()), 0);
    kavo_p2p_stun_clock_advance(clock.get(), 30000);
    ASSERT_EQ(client.sent.size(), 1u);
    const Bytes &b = client.sent[0].bytes;
    EXPECT_EQ(b[0] << 8 | b[1], KAVO_P2P_STUN_SEND_INDICATION);
    // Neither USERNAME nor MESSAGE_INTEGRITY appears although the client has credentials, while
    // the fingerprint is still added.
    EXPECT_EQ(types_of(b), (std::vector<uint16_t>{KAVO_P2P_STUN_ATTR_DATA, KAVO_P2P_STUN_ATTR_SOFTWARE,
                                                  KAVO_P2P_STUN_ATTR_FINGERPRINT}));
    EXPECT_EQ(server.receive(b), 0);
    EXPECT_EQ(server.indications, (std::vector<uint16_t>{KAVO_P2P_STUN_SEND_INDICATION}));
    EXPECT_EQ(server.rx_requests, 0);
    EXPECT_TRUE(client.done.empty());
}

TEST(StunSession, CancelAndLateResponse)
{
    auto clock = make_clock();
    Peer client(clock.get()), server(clock.get());
    short_term(client, server);
    server.on_request = [&](const kavo_p2p_stun_msg *m, const kavo_p2p_sockaddr *) { return server.respond(m, 0); };
    ReqPtr cancelled = make_req(), late = make_req();
    ASSERT_EQ(kavo_p2p_stun_session_send_request(client.sess, nullptr, cancelled.get()), 0);
    // The order of the two sends fixes the indexes used below: sent[0] belongs to the cancelled
    // request and sent[1] to the late one.
    ASSERT_EQ(kavo_p2p_stun_session_send_request(client.sess, nullptr, late.get()), 0);
    EXPECT_EQ(kavo_p2p_stun_session_cancel_request(client.sess, cancelled.get()), 0);
    // The first cancel ended the transaction, so the template no longer matches a pending request.
    // Cancelling also brings no completion, as the single entry in done shows later.
    EXPECT_EQ(kavo_p2p_stun_session_cancel_request(client.sess, cancelled.get()), KAVO_P2P_EINVAL);
    // The server answers at once, but its datagram stays in server.sent until the client has timed
    // out.
    server.receive(client.sent[1].bytes);
    kavo_p2p_stun_clock_advance(clock.get(), 30000);
    ASSERT_EQ(client.done.size(), 1u);
    EXPECT_EQ(client.done[0].tmpl, late.get());
    EXPECT_EQ(client.done[0].status, KAVO_P2P_ESTUNTIMEDOUT);
    // One transmission of the cancelled request plus the full twelve of the other.
    EXPECT_EQ(client.sent.size(), 13u); // the cancelled request went out once
    client.receive(server.sent[0].bytes); // after the time-out: dropped
    EXPECT_EQ(client.done.size(), 1u);
}

} // namespace
