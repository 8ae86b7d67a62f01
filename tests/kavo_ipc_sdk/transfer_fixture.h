// The transfer layer in this process over the real P2P library, with the
// cloud services it stands on replaced by the fixture (credentials, the
// protocol-302 publish, the password report, log upload); phones are
// build/bin/testphone processes that reach it over loopback through a
// signalling pipe of files. Each phone runs a script and its JSON lines
// are handed back.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kavo_ipc_transfer.h"
#include "kavo_p2p_log.h"
#include "kavo_p2p_rtc.h"
#include "sig_pipe.h"
#include "uni_log.h"
#include "transfer_state.h"
#include "thread_names.h"

namespace transfer_test {

// These three values reach both sides: the phones through login.json or the command line, the
// device through the environment callbacks in SetUp. Both must agree, so change them only here.
constexpr const char* kDev = "door-test-0001";
constexpr const char* kPassword = "ad5e1f2a";
constexpr const char* kLocalKey = "3f9c2a7b1d4e6f80";

struct Event {
    int id;
    std::vector<uint32_t> args;
};

// State that the callbacks and the tests share. It is global because the callbacks are plain
// functions and captureless lambdas with no pointer to the fixture. mu guards the events, uploads
// and SDK log, while the counters are atomic and need no lock.
struct Shared {
    std::mutex mu;
    std::vector<Event> events;
    std::atomic<int> pw_reports{0};
    std::atomic<int> moto_sent{0}, lan_sent{0};
    std::vector<std::string> uploads;
    std::string sdk_log;
    std::string dir;
    // What on_event answers for events 16 and 17. SetUp puts it back to 0, so a test sets it after
    // that.
    int speaker_result = 0;
};

// The function is inline, so all source files of a test program that include this header get the
// same object.
inline Shared& shared()
{
    static Shared s;
    return s;
}

// Number of argument words to copy for an event. A count larger than what the sender passes would
// read past its array, so a new event with more than one word needs its own case.
inline size_t event_words(int e)
{
    switch (e) {
    case 0: case 1: return 2;
    case 18: return 2;
    default: return 1;
    }
}

// Records the event and plays the application's part in answering it.
inline int on_event(int e, uint32_t* a)
{
    Shared& s = shared();
    std::lock_guard<std::mutex> lk(s.mu);
    // The words are copied before the answer is written, so the record for event 18 shows what
    // came in and not the 7 stored in a[1] below.
    s.events.push_back({e, std::vector<uint32_t>(a, a + event_words(e))});
    if (e == 18) a[1] = 7;
    if (e == 16 || e == 17) return s.speaker_result;
    return 0;
}

inline void on_audio(const void*, int) {}

// Takes shared().mu, which is not recursive. Code holding that lock must not log through this sink
// on the same thread, or it would block itself.
inline void sdk_log_sink(const char* line)
{
    std::lock_guard<std::mutex> lk(shared().mu);
    shared().sdk_log += line;
}

// The SDK's log goes to shared().sdk_log from here on, emptied.
inline void start_sdk_log()
{
    // The static makes LogInit run once per process, however many tests call this. It runs before
    // the lock is taken, because the sink needs the same lock.
    static const bool started = LogInit(LOG_LEVEL_TRACE, 4096, sdk_log_sink) == 0;
    (void)started;
    std::lock_guard<std::mutex> lk(shared().mu);
    shared().sdk_log.clear();
}

inline std::string sdk_log()
{
    std::lock_guard<std::mutex> lk(shared().mu);
    return shared().sdk_log;
}

// Carries device messages to the phones, one line per message, so data must not contain a line
// break. The stream is destroyed before the lock is released, so each line is fully written before
// another call can append.
inline int publish_302(const char*, const char* data)
{
    std::lock_guard<std::mutex> lk(shared().mu);
    std::ofstream f(shared().dir + "/device.sig", std::ios::app);
    f << data << "\n";
    return 0;
}

// Describes a device with video on channels 0 and 1 and audio on channel 9. Everything not set
// here stays zero.
inline ipc_transfer_init_t init_record(uint32_t viewers)
{
    ipc_transfer_init_t in{};
    in.on_rev_audio_cb = on_audio;
    in.on_event_cb = on_event;
    in.rev_audio_codec = 105;
    in.audio_sample = 8000;
    in.audio_databits = 16;
    in.audio_channel = 0;
    in.max_client_num = viewers;
    ipc_media_info_t& m = in.media_info;
    m.channel_enable[0] = m.channel_enable[1] = m.channel_enable[9] = 1;
    m.video_codec[0] = 4;
    m.video_codec[1] = 2;
    m.video_width[0] = 1280, m.video_height[0] = 720, m.video_bitrate[0] = 1024;
    m.video_width[1] = 640, m.video_height[1] = 480, m.video_bitrate[1] = 256;
    m.audio_codec[9] = 105, m.audio_sample[9] = 8000, m.audio_databits[9] = 16;
    return in;
}

// What python3 prints for `code` (one line, end of line removed).
inline std::string python(const std::string& code)
{
    // The code is wrapped in single quotes for the shell, so it must not contain one itself.
    FILE* p = popen(("python3 -c '" + code + "'").c_str(), "r");
    if (!p) return "";
    char buf[256] = {};
    std::string out;
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Base64 of HMAC-SHA256 over `text` keyed with the fixture's password ":"
// local key, computed by Python's hmac and base64 modules.
inline std::string python_signature(const std::string& text)
{
    // text lands inside a double-quoted Python bytes literal within that shell string, so it must
    // be plain ASCII without quotes or backslashes.
    return python("import hmac,hashlib,base64;print(base64.b64encode(hmac.new(b\"" + std::string(kPassword) + ":" +
                  kLocalKey + "\",b\"" + text + "\",hashlib.sha256).digest()).decode())");
}

// status is the phone's exit code, or -1 if it could not be started or did not exit normally. The
// lines keep their line ends, and all is the same output in one string.
struct PhoneRun {
    int status = -1;
    std::vector<std::string> lines;
    std::string all;
};

// SetUp prepares the files, the environment and the signalling thread, but not the transfer layer.
// A test calls start() first, then phone() for one phone at a time, or launch() and finish() to
// have several running together.
class Transfer : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/transfer_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        shared().dir = dir;
        {
            std::lock_guard<std::mutex> lk(shared().mu);
            shared().events.clear();
            shared().uploads.clear();
        }
        shared().pw_reports = 0;
        shared().moto_sent = 0;
        shared().lan_sent = 0;
        start_sdk_log();
        p2p_log = std::fopen((dir + "/p2p.log").c_str(), "w");
        kavo_p2p_log_set_fp(p2p_log);
        shared().speaker_result = 0;
        // A silent STUN server on loopback: the phones gather their host
        // candidates on its socket and connect over them.
        stun_fd = socket(AF_INET, SOCK_DGRAM, 0);
        // The port stays 0, so the kernel picks a free one and parallel runs do not collide.
        // getsockname reads it back for login.json.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(stun_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t alen = sizeof a;
        getsockname(stun_fd, reinterpret_cast<sockaddr*>(&a), &alen);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // any phone is launched.
        std::ofstream(dir + "/login.json") << "{\"user\":\"admin\",\"password\":\"" << kPassword
                                           << "\",\"local_key\":\"" << kLocalKey
                                           << "\",\"ices\":[{\"urls\":\"stun:127.0.0.1:" << ntohs(a.sin_port)
                                           << "\"}]}";
        // Both signalling files exist, empty, before the pump thread or a phone uses them.
        std::ofstream(dir + "/device.sig").close();
        std::ofstream(dir + "/phone.sig").close();
        // The lambdas capture nothing and reach the test's state through shared().
        p2p_transfer_env_t e{};
        e.active_stat = [] { return static_cast<uint8_t>(2); };
        e.device_id = [](char out[26]) {
            std::snprintf(out, 26, "%s", kDev);
            return 0;
        };
        e.get_login = [](p2p_auth_t* out) {
            *out = {};
            std::snprintf(out->user, sizeof out->user, "admin");
            std::snprintf(out->password, sizeof out->password, "%s", kPassword);
            std::snprintf(out->local_key, sizeof out->local_key, "%s", kLocalKey);
            return 0;
        };
        e.check_auth_update = [] { return 0; };
        e.get_auth_param = [](p2p_auth_param_t* out) {
            *out = {};
            out->type = P2P_TYPE_MQTT;
            return 0;
        };
        e.update_pw = [](const char*) {
            ++shared().pw_reports;
            return -1;  // the cloud is unreachable: the limiter alone bounds the reports
        };
        e.publish_302 = publish_302;
        e.moto_publish = [](const char*, int, const char*) {
            ++shared().moto_sent;
            return 0;
        };
        e.lan_send = [](const uint8_t*, uint32_t) {
            ++shared().lan_sent;
            return 0;
        };
        e.log_up = [](const char* t) {
            std::lock_guard<std::mutex> lk(shared().mu);
            shared().uploads.emplace_back(t);
            return 0;
        };
        e.skill_enable = [](uint32_t, const int*) { return 0; };
        e.detector_step_ms = detector_step_ms();
        kavo_ipc_transfer_set_env(&e);
        // Must be cleared before the thread starts, since the pump runs until it sees this flag
        // set.
        stop = false;
        pump = std::thread([this] {
            pthread_setname_np(pthread_self(), "test_pump");
            pump_phone_signalling();
        });
    }
    void TearDown() override
    {
        // The transfer layer and the RTC library are stopped first, while the environment, the log
        // file and the pump are still in place for work in progress.
        transfer::stop_all();
        kavo_p2p_rtc_deinit();
        // The library has to let go of the log file before it is closed, or a late line would be
        // written to a closed FILE.
        kavo_p2p_log_set_fp(nullptr);
        if (p2p_log) std::fclose(p2p_log);
        stop = true;
        // The pump feeds lines into the transfer layer, so it is joined before the environment is
        // taken away.
        pump.join();
        kavo_ipc_transfer_set_env(nullptr);
        close(stun_fd);
        std::string rm = dir;
        for (const char* f : {"/device.sig", "/phone.sig", "/login.json", "/p2p.log"}) std::remove((rm + f).c_str());
        // rmdir removes only an empty directory, and this loop covers scripts 0 to 15. A test that
        // launches more phones or writes other files has to extend the cleanup.
        for (int i = 0; i < 16; ++i) {
            std::remove((rm + "/script" + std::to_string(i)).c_str());
            std::remove((rm + "/phone" + std::to_string(i) + ".err").c_str());
        }
        rmdir(dir.c_str());
    }
    // Override this to change the detector's pace. SetUp calls it rather than a constructor, so
    // the derived version is the one used.
    virtual uint32_t detector_step_ms() const { return 100; }

    // A failed ASSERT here returns from start() only, and the test body goes on.
    void start(uint32_t viewers = 5)
    {
        ipc_transfer_init_t in = init_record(viewers);
        ASSERT_EQ(kavo_ipc_tranfser_init(&in), 0);
    }

    // The phone's signalling lines reach the device as protocol-302 data.
    void pump_phone_signalling()
    {
        // Blocks the pump thread until stop is set, handing over each line with its length.
        sigpipe::follow(dir + "/phone.sig", stop, [](const std::string& line) {
            gw_p2p_mqtt_data_cb(kDev, line.c_str(), static_cast<int>(line.size()));
        });
    }

    // Starts a phone on `script`; the result comes from finish().
    struct Phone {
        FILE* out = nullptr;
        pid_t pid = -1;
    };
    // Returns while the phone is still running. Its standard output is read later by finish(), and
    // its error output goes to a file that all_logs() collects.
    Phone launch(const std::string& script)
    {
        // The counter moves on here, which is why the error file below uses scripts - 1: the first
        // launch gets script0 and phone0.err.
        const std::string path = dir + "/script" + std::to_string(scripts++);
        std::ofstream(path) << script;
        const std::string cmd = std::string(TESTPHONE_BIN) + " --pipe " + dir + " --dev " + kDev + " --script " + path +
                                " 2>" + dir + "/phone" + std::to_string(scripts - 1) + ".err";
        Phone p;
        p.out = popen(cmd.c_str(), "r");
        return p;
    }
    // Reads until the phone closes its output and then waits for it to exit. Reading first keeps a
    // talkative phone from blocking on a full pipe.
    static PhoneRun finish(Phone& p)
    {
        PhoneRun r;
        char buf[4096];
        // A line longer than 4095 characters is spread over several entries of lines.
        while (p.out && std::fgets(buf, sizeof buf, p.out)) {
            r.lines.emplace_back(buf);
            r.all += buf;
        }
        const int st = p.out ? pclose(p.out) : -1;
        // Clearing the pointer keeps a second finish() from closing the pipe twice. It would
        // return status -1 with no lines.
        p.out = nullptr;
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return r;
    }
    PhoneRun phone(const std::string& script)
    {
        Phone p = launch(script);
        return finish(p);
    }
    // Hands out a copy taken under the lock, so a test can walk it while callbacks keep adding
    // events.
    std::vector<Event> events()
    {
        std::lock_guard<std::mutex> lk(shared().mu);
        return shared().events;
    }
    // Waits (bounded) until `pred` holds.
    template <class F>
    static bool eventually(F pred, int ms = 15000)
    {
        // The default gives 1500 checks with 10 ms pauses. The limit counts pauses and not elapsed
        // time, so a slow pred makes the wait longer. pred runs without the lock and may call
        // events() or sdk_log().
        for (int i = 0; i < ms / 10; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // One last check after the final pause. With ms below 10 it is the only one.
        return pred();
    }

    // Everything the run logged: the SDK logger, the P2P library of this
    // process, the phones' output and logs, and the log uploads.
    std::string all_logs()
    {
        // The file is read back through a separate stream, which would miss lines still sitting in
        // this one's buffer.
        std::fflush(p2p_log);
        auto slurp = [](const std::string& path) {
            std::ifstream f(path);
            std::stringstream ss;
            ss << f.rdbuf();
            return ss.str();
        };
        std::string out = slurp(dir + "/p2p.log");
        for (int i = 0; i < scripts; ++i) out += slurp(dir + "/phone" + std::to_string(i) + ".err");
        // Locked only for the strings in shared(), after the files have been read.
        std::lock_guard<std::mutex> lk(shared().mu);
        out += shared().sdk_log;
        for (const std::string& u : shared().uploads) out += u;
        return out;
    }

    std::string dir;
    FILE* p2p_log = nullptr;
    std::string phone_out;
    int stun_fd = -1;
    // Number of phones launched so far, which is also the next script number.
    int scripts = 0;
    // Atomic because TearDown sets it while the pump thread reads it.
    std::atomic<bool> stop{false};
    std::thread pump;
};

}  // namespace transfer_test
