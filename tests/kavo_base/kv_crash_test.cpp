// Crash safety of the store: failed and torn writes injected through the
// file-system double, and a writer child killed at random moments. After
// every reopen each acknowledged write reads back, the write in flight is
// old or new, no other key changes and the store is never empty.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include "kv_crash_values.h"
#include "kv_store_fixture.h"

extern char** environ;

namespace {

using Model = std::map<std::string, std::string>;

int CountRecords()
{
    int n = 0;
    uint32_t idx = 0;
    for (;;) {
        uint8_t* v = nullptr;
        uint32_t len = 0;
        if (simplekv_fuzz_read("", &idx, &v, &len) != 0) {
            return n;
        }
        simplekv_free(v);
        ++n;
    }
}

}  // namespace

class KvCrashTest : public KvStoreTest {
protected:
    // Every key of the model reads back; `inflight` may hold old or new.
    void Verify(Model& model, const std::string& inflight, const std::optional<std::string>& newValue,
                int iter)
    {
        for (auto it = model.begin(); it != model.end(); ++it) {
            std::string got = Get(it->first);
            if (it->first == inflight) {
                continue;
            }
            ASSERT_EQ(got, it->second) << "iteration " << iter << " key " << it->first;
        }
        if (!inflight.empty()) {
            std::string got = Get(inflight);
            auto old = model.find(inflight);
            bool isOld = old != model.end() ? got == old->second : got == "#err:-3";
            bool isNew = newValue ? got == *newValue : got == "#err:-3";
            ASSERT_TRUE(isOld || isNew) << "iteration " << iter << " key " << inflight << " got " << got.substr(0, 8);
            if (got == "#err:-3") {
                model.erase(inflight);
            } else {
                model[inflight] = got;
            }
        }
        ASSERT_EQ(CountRecords(), static_cast<int>(model.size())) << "iteration " << iter;
    }
};

// 1000 rounds; each opens the store through a double that fails (the
// process goes on) or tears (the machine stops) the Nth write, runs random
// writes and deletes, and reopens with the real files.
TEST_F(KvCrashTest, InjectedWriteFaultsNeverLoseAcknowledgedWrites)
{
    Model model;
    ASSERT_EQ(Open(), 0);
    for (int i = 0; i < 16; ++i) {
        std::string k = "key" + std::to_string(i);
        model[k] = AsString(RandomBytesVec(1 + i * 97, i));
        ASSERT_EQ(Put(k, model[k]), 0);
    }
    Close();
    std::mt19937 rng(2024);
    const int kIterations = 1000;
    for (int iter = 0; iter < kIterations; ++iter) {
        FaultFs::Mode mode = (iter % 3 == 0) ? FaultFs::Mode::kFail : FaultFs::Mode::kTear;
        FaultFs fs(mode, 1 + static_cast<int>(rng() % 40), rng());
        simplekv_set_file_system(&fs);
        std::string inflight;
        std::optional<std::string> newValue;
        if (Open() == 0) {
            for (int op = 0; op < 12 && !fs.dead(); ++op) {
                std::string k = "key" + std::to_string(rng() % 24);
                bool del = rng() % 5 == 0;
                std::string v = AsString(RandomBytesVec(1 + rng() % 3000, rng()));
                bool before = fs.fired();
                int rc = del ? simplekv_delete(k.c_str()) : Put(k, v);
                if (rc == 0) {
                    if (del) {
                        model.erase(k);
                    } else {
                        model[k] = v;
                    }
                    continue;
                }
                ASSERT_TRUE(fs.fired() && !before) << "error " << rc << " without a fault";
                if (!fs.dead()) {
                    // A failed change is undone at once and only itself.
                    auto it = model.find(k);
                    ASSERT_EQ(Get(k), it != model.end() ? it->second : "#err:-3") << "iteration " << iter;
                    continue;
                }
                inflight = k;
                if (!del) {
                    newValue = v;
                }
            }
        }
        Close();
        simplekv_set_file_system(nullptr);
        ASSERT_EQ(Open(), 0) << "iteration " << iter;
        Verify(model, inflight, newValue, iter);
        ASSERT_FALSE(model.empty());
        Close();
    }
}

// A real process killed with SIGKILL in the middle of its writes.
TEST_F(KvCrashTest, WriterKilledAtRandomMomentsKeepsEveryAcknowledgedWrite)
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string helper = std::string(self);
    helper = helper.substr(0, helper.rfind('/') + 1) + "kv_crash_writer";
    ASSERT_TRUE(FileExists(helper)) << helper;

    Model model;
    std::mt19937 rng(77);
    uint32_t counter = 0;
    const int kKills = 1000;
    for (int round = 0; round < kKills; ++round) {
        int pipeFd[2];
        ASSERT_EQ(pipe(pipeFd), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, pipeFd[1], 1);
        posix_spawn_file_actions_addclose(&fa, pipeFd[0]);
        std::string start = std::to_string(counter);
        std::string dir = dir_.path();
        char* argv[] = {helper.data(), dir.data(), start.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, helper.c_str(), &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(pipeFd[1]);
        // Every fourth writer is killed within its first milliseconds, most
        // often while it opens (and repairs) the store; the others at a
        // random moment once they have stored something (start-up time
        // varies with the build and the machine's load).
        std::string out;
        char buf[4096];
        ssize_t r;
        while (round % 4 != 0 && out.find("ack ") == std::string::npos) {
            pollfd pfd{pipeFd[0], POLLIN, 0};
            if (poll(&pfd, 1, 20000) <= 0 || (r = read(pipeFd[0], buf, sizeof buf)) <= 0) {
                break;
            }
            out.append(buf, static_cast<size_t>(r));
        }
        usleep(rng() % 8000);
        kill(pid, SIGKILL);
        int st = 0;
        waitpid(pid, &st, 0);
        while ((r = read(pipeFd[0], buf, sizeof buf)) > 0) {
            out.append(buf, static_cast<size_t>(r));
        }
        close(pipeFd[0]);
        ASSERT_TRUE(WIFSIGNALED(st)) << "writer ended by itself: " << out.substr(out.size() > 200 ? out.size() - 200 : 0);

        std::istringstream lines(out);
        std::string word;
        uint32_t c = 0;
        std::optional<uint32_t> tried;
        while (lines >> word >> c) {
            if (word == "try") {
                tried = c;
            } else if (word == "ack") {
                model[CrashKey(c)] = CrashValue(c);
                tried.reset();
                counter = c + 1;
            }
        }
        std::string inflight;
        std::optional<std::string> newValue;
        if (tried) {
            inflight = CrashKey(*tried);
            newValue = CrashValue(*tried);
            counter = *tried + 1;
        }
        ASSERT_EQ(Open(), 0) << "round " << round;
        Verify(model, inflight, newValue, round);
        Close();
    }
    EXPECT_FALSE(model.empty());
}
