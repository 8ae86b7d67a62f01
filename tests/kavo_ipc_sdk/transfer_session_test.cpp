// Phones (build/bin/testphone) against the transfer layer over the real P2P
// library on loopback: the command table byte for byte, framing of the
// requests, logins, slots, close-all and the liveness detector.
#include "transfer_fixture.h"

namespace transfer_test {
namespace {

const char* kLogin = "connect\nlogin\n";

// Seconds of the day in the stamp of the first SDK log line from `from` on
// that holds `text` ("[MM-DD HH:MM:SS..."), and where that text ends; -1
// when there is none.
long stamp_of(const std::string& log, const std::string& text, size_t from, size_t* end)
{
    const size_t at = log.find(text, from);
    if (at == std::string::npos) return -1;
    const size_t nl = log.rfind('\n', at);
    const size_t line = nl == std::string::npos ? 0 : nl + 1;
    int mon = 0, day = 0, h = 0, m = 0, sec = 0;
    if (std::sscanf(log.c_str() + line, "[%d-%d %d:%d:%d", &mon, &day, &h, &m, &sec) != 5) {
        return -1;
    }
    *end = at + text.size();
    return (h * 60L + m) * 60L + sec;
}

std::vector<Event> without(const std::vector<Event>& ev, int id)
{
    std::vector<Event> out;
    for (const Event& e : ev) {
        if (e.id != id) out.push_back(e);
    }
    return out;
}


TEST_F(Transfer, CommandTableAnswersByteExact)
{
    start();
    const PhoneRun r = phone(std::string(kLogin) +
                             "send 1 0 0\n"            // none: no reply
                             "send 2 1 0 77\n"         // query: event 18, the application's value
                             "expect 2 77 7\n"
                             "send 3 2 0 5\n"          // talk-back format in wire codes
                             "expect 3 5 1 133 0 1 0\n"
                             "send 4 4 0 9\n"          // not supported
                             "expect 4 9 2\n"
                             "send 5 5 0 3\n"          // clarity query: SD first with both streams
                             "expect 5 3 6 2\n"
                             "send 6 6 0 0 0\n"        // video start
                             "expect 6 0 1\n"
                             "send 7 6 0 0 0\n"        // second start: refused, nothing changes
                             "expect 7 0 1\n"
                             "send 8 6 0 0 4\n"        // audio start
                             "expect 8 0 1\n"
                             "send 9 6 0 0 5\n"        // audio stop
                             "expect 9 0 1\n"
                             "send 10 6 0 0 3\n"       // video stop
                             "expect 10 0 1\n"
                             "send 11 8 0 0 0\n"       // speaker start: accepted, then done
                             "expect 11 0 1\n"
                             "expect 11 0 3\n"
                             "send 12 9 0 0 4\n"       // set clarity HD
                             "expect 12 0 3\n"
                             "send 13 5 0 0\n"
                             "expect 13 0 6 4\n"
                             "send 14 10 0\n"          // fixed value, one word
                             "expect 14 65537\n"
                             "send 15 99 0 1\n"        // outside the table
                             "expect 15 0 0\n"
                             "send 16 8 0 0 1\n"       // speaker stop by its owner
                             "expect 16 0 1\n"
                             "silent 500\n"            // command 0 never answered
                             "close\n");
    EXPECT_EQ(r.status, 0) << r.all;
    ASSERT_TRUE(eventually([&] { return kavo_ipc_get_client_online_num() == 0; }));
    const std::vector<Event> want = {
        {18, {77, 0}}, {0, {0, 1}}, {2, {0}}, {3, {0}}, {1, {0, 1}}, {16, {1}}, {4, {1}}, {17, {1}},
    };
    const std::vector<Event> got = events();
    ASSERT_EQ(got.size(), want.size()) << r.all;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << i;
        EXPECT_EQ(got[i].args, want[i].args) << "event " << got[i].id;
    }
}

TEST_F(Transfer, RequestsAreFramedAndBounded)
{
    start();
    // A request in three pieces is put together; one with a wrong mark is
    // dropped unanswered and the next one is still understood; a request
    // announcing (and carrying) 300 payload bytes ends the session without
    // a byte written past the 256-byte request buffer.
    const std::string wrong_mark = "785634ff" "11000000" "00000000" "0a00" "0000" "00000000";
    const std::string too_long = "78563412" "12000000" "00000000" "0a00" "0000" "2c010000" + std::string(600, 'a');
    const PhoneRun r = phone(std::string(kLogin) +
                             "pieces 3 1 5 0 0\n"
                             "expect 1 0 6 2\n"
                             "raw " + wrong_mark + "\n"
                             "silent 1000\n"
                             "send 2 10 0\n"
                             "expect 2 65537\n"
                             "raw " + too_long + "\n"
                             "closed 6\n");
    EXPECT_EQ(r.status, 0) << r.all;
    EXPECT_TRUE(eventually([&] { return kavo_ipc_get_client_online_num() == 0; }));
}

TEST_F(Transfer, PhoneThatVanishesMidRequestFreesItsSlot)
{
    start(1);
    // A header announcing 8 payload bytes, 4 of them, then the phone is gone.
    const std::string half = "78563412" "01000000" "00000000" "0600" "0000" "08000000" "00000000";
    const PhoneRun gone = phone(std::string(kLogin) + "send 1 6 0 0 0\nexpect 1 0 1\nraw " + half + "\nclose\n");
    EXPECT_EQ(gone.status, 0) << gone.all;
    ASSERT_TRUE(eventually([&] { return kavo_ipc_get_client_online_num() == 0; }));
    const PhoneRun next = phone(std::string(kLogin) + "send 1 10 0\nexpect 1 65537\nclose\n");
    EXPECT_EQ(next.status, 0) << next.all;
    const std::vector<Event> ev = events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[1].id, 1) << "the live video of the vanished phone is stopped";
}

TEST_F(Transfer, VideoStartWordPicksTheClarity)
{
    start();
    const PhoneRun r = phone(std::string(kLogin) +
                             "send 1 6 0 4 0\n"
                             "expect 1 4 1\n"
                             "send 2 5 0 0\n"
                             "expect 2 0 6 4\n"
                             "close\n");
    EXPECT_EQ(r.status, 0) << r.all;
    ASSERT_TRUE(eventually([&] { return events().size() >= 2; }));
    const std::vector<Event> ev = events();
    EXPECT_EQ(ev[0].id, 0);
    EXPECT_EQ(ev[1].id, 1) << "the live video stops when the phone leaves";
}

TEST_F(Transfer, BadLoginsAreRefusedAndTakeNoSlot)
{
    start();
    const std::string zeros16(32, '0');
    struct Case {
        const char* name;
        std::string script;
    };
    const std::vector<Case> cases = {
        {"wrong password", "login ad000000\nclosed 5\n"},
        {"wrong mark", "login-raw 11223344" + std::string(200, '0') + "\nclosed 5\n"},
        {"longer than the record", "login-raw 78563412" + std::string(200, '0') + zeros16 + "\nclosed 5\n"},
    };
    for (const Case& c : cases) {
        const PhoneRun r = phone("connect\n" + c.script);
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.all;
        EXPECT_EQ(kavo_ipc_get_client_online_num(), 0) << c.name;
    }
    EXPECT_EQ(shared().pw_reports.load(), 1) << "the password is re-reported at most once per interval";
    // After the failures the right login still gets its slot.
    const PhoneRun ok = phone(std::string(kLogin) + "send 1 10 0\nexpect 1 65537\nclose\n");
    EXPECT_EQ(ok.status, 0) << ok.all;
}

TEST_F(Transfer, LoginThatNeverComesIsRefused)
{
    start();
    const PhoneRun r = phone("connect\nclosed 5\n");
    EXPECT_EQ(r.status, 0) << r.all;
    EXPECT_EQ(kavo_ipc_get_client_online_num(), 0);
}

TEST_F(Transfer, SlotsAreLimitedAndFreedWhenAPhoneLeaves)
{
    start(5);
    std::vector<Phone> five;
    five.push_back(
        launch(std::string(kLogin) + "send 1 6 0 0 0\nexpect 1 0 1\nsend 2 6 0 0 4\nexpect 2 0 1\nclosed 9 60000\n"));
    for (int i = 0; i < 4; ++i) five.push_back(launch(std::string(kLogin) + "closed 9 60000\n"));
    ASSERT_TRUE(eventually([&] { return kavo_ipc_get_client_online_num() == 5 && events().size() >= 2; }, 30000));
    const PhoneRun sixth = phone(std::string(kLogin) + "closed 4\n");
    EXPECT_EQ(sixth.status, 0) << sixth.all;
    EXPECT_EQ(kavo_ipc_get_client_online_num(), 5);
    // The listener turns to the next phone only 3 s after the refusal, as
    // the stamps of the SDK log show (whole seconds: a pause of 3 s or more
    // is at least 3 between them, none at most 1).
    long refused = -1, listens = -1;
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lk(shared().mu);
        size_t end = 0, unused = 0;
        refused = stamp_of(shared().sdk_log, "no value able session", 0, &end);
        listens = refused < 0 ? -1 : stamp_of(shared().sdk_log, "mqtt p2p LISTEN session", end, &unused);
        return listens >= 0;
    }));
    EXPECT_GE((listens - refused + 86400L) % 86400L, 3) << refused << " " << listens;
    // The five leave (closed from the device's side).
    EXPECT_EQ(kavo_ipc_tranfser_close(), 0);
    for (Phone& p : five) EXPECT_EQ(finish(p).status, 0);
    ASSERT_TRUE(eventually([&] { return kavo_ipc_get_client_online_num() == 0; }));
    // The phone with live video and audio on leaves: events 1 and 3 for its
    // slot; the next phone gets a slot back at the initial clarity.
    const std::vector<Event> ev = without(events(), 0);
    bool stop_video = false, stop_audio = false;
    for (const Event& e : ev) {
        stop_video |= e.id == 1;
        stop_audio |= e.id == 3;
    }
    EXPECT_TRUE(stop_video && stop_audio);
    // Once the transport has let go of the closed sessions, the next phone
    // gets a slot back at the initial clarity.
    ASSERT_TRUE(eventually([] {
        for (int h = 1; h <= 16; ++h) {
            kavo_p2p_rtc_session_info_t info;
            if (kavo_p2p_rtc_get_session_info(h, &info) != KAVO_P2P_RTC_ENOSESSION) return false;
        }
        return true;
    }));
    const PhoneRun again = phone(std::string(kLogin) + "send 1 5 0 0\nexpect 1 0 6 2\nclose\n");
    EXPECT_EQ(again.status, 0) << again.all;
}

TEST_F(Transfer, SpeakerBelongsToOnePhone)
{
    start();
    Phone owner = launch(std::string(kLogin) + "send 1 8 0 0 0\nexpect 1 0 1\nexpect 1 0 3\nclosed 9 60000\n");
    ASSERT_TRUE(eventually([&] {
        for (const Event& e : events()) {
            if (e.id == 16) return true;
        }
        return false;
    }));
    // A second phone: its start is refused, its stop changes nothing.
    const PhoneRun other = phone(std::string(kLogin) +
                                 "send 1 8 0 0 0\nexpect 1 0 1\nexpect 1 0 2\n"
                                 "send 2 8 0 0 1\nexpect 2 0 1\nsilent 300\nclose\n");
    EXPECT_EQ(other.status, 0) << other.all;
    EXPECT_EQ(kavo_ipc_tranfser_close(), 0);
    EXPECT_EQ(finish(owner).status, 0);
    ASSERT_TRUE(eventually([&] { return kavo_ipc_get_client_online_num() == 0; }));
    std::vector<int> speaker;
    for (const Event& e : events()) {
        if (e.id == 16 || e.id == 17) speaker.push_back(e.id);
    }
    EXPECT_EQ(speaker, (std::vector<int>{16, 17})) << "one start, one stop when the owner left";
}

// Each thread of the layer carries a name of its own, so ps, top and gdb
// tell them apart: the listener, the speaker task, the detector and, for a
// phone online, its command and send threads. A thread that never names
// itself keeps its starter's name (the test's, or the listener's).
TEST_F(Transfer, EveryThreadOfTheLayerIsNamed)
{
    using namespace test_threads;
    start();
    // Logged in and waiting for the close below: nothing races it.
    Phone p = launch(std::string(kLogin) + "closed 9 60000\n");
    ASSERT_TRUE(eventually([&] { return kavo_ipc_get_client_online_num() == 1; }));
    std::vector<Task> tasks;
    EXPECT_TRUE(eventually([&] {
        tasks = OtherThreads();
        return CountNamed(tasks, "p2p_video") == 1 && CountNamed(tasks, "p2p_session") == 1;
    })) << Describe(tasks);
    for (const char* name : {"p2p_mqtt", "p2p_speaker", "p2p_detect"}) {
        EXPECT_EQ(1, CountNamed(tasks, name)) << name << " in " << Describe(tasks);
    }
    const std::vector<Task> unnamed = UnnamedThreads();
    EXPECT_TRUE(unnamed.empty()) << Describe(unnamed);
    EXPECT_EQ(kavo_ipc_tranfser_close(), 0);
    EXPECT_EQ(finish(p).status, 0);
    ASSERT_TRUE(eventually([&] { return kavo_ipc_get_client_online_num() == 0; }));
}

TEST_F(Transfer, NoSecretReachesAnyLog)
{
    start();
    const PhoneRun bad = phone("connect\nlogin ad000000\nclosed 5\n");
    const PhoneRun good = phone(std::string(kLogin) + "send 1 10 0\nexpect 1 65537\nclose\n");
    EXPECT_EQ(bad.status, 0) << bad.all;
    EXPECT_EQ(good.status, 0) << good.all;
    const std::string text = "viewer|1";
    const std::string sig = python_signature(text);
    ASSERT_EQ(sig.size(), 44u) << "python3 is missing (scripts/setup installs it)";
    EXPECT_EQ(kavo_p2p_rtc_auth(text.c_str(), static_cast<int>(text.size()), sig.c_str(), 44), 0);
    ASSERT_TRUE(eventually([&] { return kavo_ipc_get_client_online_num() == 0; }));
    const std::string logs = all_logs() + bad.all + good.all;
    ASSERT_NE(logs.find("auth success"), std::string::npos) << "the SDK log was captured";
    const std::string secrets[] = {kPassword, kLocalKey, transfer::login_digest(kPassword, kLocalKey),
                                   transfer::login_digest("ad000000", kLocalKey),
                                   std::string(kPassword) + ":" + kLocalKey, sig};
    for (const std::string& s : secrets) EXPECT_EQ(logs.find(s), std::string::npos) << "a secret of length " << s.size();
}

TEST_F(Transfer, NoSlotsMeansEveryPhoneIsRefused)
{
    start(0);
    const PhoneRun r = phone(std::string(kLogin) + "closed 4\n");
    EXPECT_EQ(r.status, 0) << r.all;
}

TEST_F(Transfer, CloseAllEndsEverySessionAndTheListenerGoesOn)
{
    start();
    Phone a = launch(std::string(kLogin) + "closed 9\n");
    ASSERT_TRUE(eventually([&] { return kavo_ipc_get_client_online_num() == 1; }));
    EXPECT_EQ(kavo_ipc_tranfser_close(), 0);
    EXPECT_EQ(finish(a).status, 0);
    ASSERT_TRUE(eventually([&] { return kavo_ipc_get_client_online_num() == 0; }));
    const PhoneRun b = phone(std::string(kLogin) + "send 1 10 0\nexpect 1 65537\nclose\n");
    EXPECT_EQ(b.status, 0) << b.all;
}

class ShortDetector : public Transfer {
protected:
    uint32_t detector_step_ms() const override { return 1; }
};

TEST_F(ShortDetector, PhoneWithoutKeyFramesIsClosedAfter120Passes)
{
    start();
    const PhoneRun r = phone(std::string(kLogin) + "send 1 6 0 0 0\nexpect 1 0 1\nclosed 8 90000\n");
    EXPECT_EQ(r.status, 0) << r.all;
}

}  // namespace
}  // namespace transfer_test
