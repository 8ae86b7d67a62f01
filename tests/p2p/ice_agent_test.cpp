// ICE agent over its libuv loop: the ICE-server text it accepts, and the
// end of gathering with no server at all. (Gathering from real servers and
// connections are judged across namespaces by ice_netns_test.sh.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavo_p2p_ice.h"
#include "kavo_p2p_log.h"
#include "uv_test_loop.h"

namespace {

// Reached by the option callbacks through the agent's user data: candidate texts go to lines and
// state events to states, both in order of arrival.
struct Events {
    std::vector<std::string> lines;
    std::vector<int> states;
};

// The two lambdas capture nothing, so they convert to plain function pointers. They find their
// Events through the agent's user data, which must therefore be set before either callback runs.
kavo_p2p_ice_opts opts_for(uv_loop_t *loop, const char *servers)
{
    kavo_p2p_ice_opts o{};
    o.loop = loop;
    o.role = KAVO_P2P_ICE_ROLE_CONTROLLING;
    o.nomination_wait = 200;
    std::snprintf(o.local_ufrag, sizeof o.local_ufrag, "dev1");
    std::snprintf(o.local_password, sizeof o.local_password, "devicepassword0123456789");
    std::snprintf(o.ice_servers, sizeof o.ice_servers, "%s", servers);
    o.on_candidate = [](kavo_p2p_ice *a, int, const char *text) {
        static_cast<Events *>(kavo_p2p_ice_get_user_data(a))->lines.emplace_back(text);
    };
    o.on_state = [](kavo_p2p_ice *a, int event) {
        static_cast<Events *>(kavo_p2p_ice_get_user_data(a))->states.push_back(event);
    };
    return o;
}

TEST(IceAgent, ServerTextMustBeAJsonArray)
{
    kavo_p2p_log_set_quiet(1);
    stun_test::Loop loop;
    // An array is accepted even when its entries are unusable, so [1, "x", {"urls": 5}] gives 0,
    // while a cut-off array or a bare object gives KAVO_P2P_ENOMEM and leaves agent null.
    struct Case {
        const char *text;
        int rc;
    } cases[] = {{"", KAVO_P2P_ENOMEM},         {"{}", KAVO_P2P_ENOMEM}, {"stun:1.2.3.4:3478", KAVO_P2P_ENOMEM},
                 {"[{\"urls\":", KAVO_P2P_ENOMEM}, {"[]", 0},            {"[1, \"x\", {\"urls\": 5}]", 0}};
    for (const auto &c : cases) {
        kavo_p2p_ice_opts o = opts_for(&loop.loop, c.text);
        kavo_p2p_ice *agent = nullptr;
        EXPECT_EQ(kavo_p2p_ice_create(&o, &agent), c.rc) << c.text;
        EXPECT_EQ(agent != nullptr, c.rc == 0) << c.text;
        // For the refused texts agent is still null here, so the loop also relies on destroy
        // accepting null.
        kavo_p2p_ice_destroy(agent);
    }
    // Starts from text accepted above, so the null loop is what causes the refusal.
    kavo_p2p_ice_opts o = opts_for(&loop.loop, "[]");
    o.loop = nullptr;
    kavo_p2p_ice *agent = nullptr;
    EXPECT_EQ(kavo_p2p_ice_create(&o, &agent), KAVO_P2P_EINVAL);
    EXPECT_EQ(kavo_p2p_ice_create(nullptr, &agent), KAVO_P2P_EINVAL);
    kavo_p2p_log_set_quiet(0);
}

// No usable server: gathering ends at the first check with the empty line
// only; with the peer's candidates complete and no pair the agent fails.
TEST(IceAgent, NoServersEndsGatheringThenFails)
{
    kavo_p2p_log_set_quiet(1);
    stun_test::Loop loop;
    Events ev;
    kavo_p2p_ice_opts o = opts_for(&loop.loop, "[{\"urls\":\"turn:10.0.0.1:3478\"},{\"urls\":\"ftp:x:1\"}]");
    kavo_p2p_ice *agent = nullptr;
    ASSERT_EQ(kavo_p2p_ice_create(&o, &agent), 0);
    // Must come before the loop runs, since the callbacks dereference the user data.
    kavo_p2p_ice_set_user_data(agent, &ev);
    ASSERT_TRUE(loop.run_until([&] { return !ev.lines.empty(); }, 5000));
    EXPECT_EQ(ev.lines, std::vector<std::string>{""});
    EXPECT_TRUE(ev.states.empty());
    const uint8_t data[] = {1, 2, 3};
    EXPECT_EQ(kavo_p2p_ice_send(agent, data, sizeof data), KAVO_P2P_EINVAL) << "not connected";
    EXPECT_EQ(kavo_p2p_ice_add_remote_cand(agent, "a=candidate:1 2 UDP 1 10.0.0.2 5 typ host"), -1);
    EXPECT_EQ(kavo_p2p_ice_add_remote_cand(agent, nullptr), KAVO_P2P_EINVAL);
    kavo_p2p_ice_set_remote_cred(agent, "peer", "peerpassword0123456789");
    // The empty line marks the end of the peer's candidates. With no pair to check, this is what
    // lets the agent report -1.
    EXPECT_EQ(kavo_p2p_ice_add_remote_cand(agent, ""), 0);
    ASSERT_TRUE(loop.run_until([&] { return !ev.states.empty(); }, 5000));
    EXPECT_EQ(ev.states, std::vector<int>{-1});
    // The agent still refers to ev and to the loop, so it is destroyed while both exist.
    kavo_p2p_ice_destroy(agent);
    kavo_p2p_log_set_quiet(0);
}

} // namespace
