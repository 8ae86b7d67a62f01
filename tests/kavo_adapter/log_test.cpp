/*
 * Checks the logger through sinks that append each text to a global list, which the tests then
 * compare with the expected lines. The fixture sets up time and logger, registers the capturing
 * sink and empties the lists before each test. The cases cover the line prefix, cutting at the
 * buffer size, the codes for messages that are not printed, what each kind of sink receives, and
 * lines written by several threads at once. Logger and clock belong to the whole process, so a
 * test that changes a sink or the level has to put it back.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "uni_log.h"
#include "uni_time.h"

namespace {

std::mutex g_mu;
std::vector<std::string> g_lines;
std::vector<std::string> g_other;

// Copies the text, so the list does not depend on the logger's buffer once the call has returned.
void Capture(const char* s)
{
    std::lock_guard<std::mutex> lk(g_mu);
    g_lines.emplace_back(s);
}
void CaptureOther(const char* s)
{
    std::lock_guard<std::mutex> lk(g_mu);
    g_other.emplace_back(s);
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, uni_time_setup());
        ASSERT_EQ(0, LogInit(LOG_LEVEL_DEBUG, 1024, Capture));
        // Registering a name again must replace its callback, not add a second one: the tests
        // count each line once.
        ASSERT_EQ(0, LogAddSink(LOG_DEF_SINK_NAME, Capture));  // when already initialised
        LogSetMsStamp(0);
        std::lock_guard<std::mutex> lk(g_mu);
        // Cleared last, so anything logged during the setup is not counted.
        g_lines.clear();
        g_other.clear();
    }
    // Runs even when a failed ASSERT ends a test before its own removal of the sink.
    void TearDown() override { LogRemoveSink("other"); }
    static void SetClockTo7March()
    {
        // Seconds come first, the month counts from 0 and the year from 1900, so this is 14:05:09
        // on 7 March 2030.
        POSIX_TM_S tm = {9, 5, 14, 7, 2, 2030 - 1900, 0};
        ASSERT_EQ(0, uni_set_posix_time(uni_tm_to_posix(&tm), 0));
        ASSERT_EQ(0, uni_set_time_zone("+00:00"));
    }
    static std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lk(g_mu);
        return g_lines;
    }
};

}  // namespace

TEST_F(LogTest, PrefixCarriesTimeTagLevelFileAndLine)
{
    SetClockTo7March();
    ASSERT_EQ(0, LogFormatOutput(nullptr, LOG_LEVEL_ERR, "a/b/main", 120, "fn", "door %d", 7));
    auto lines = Lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("[03-07 14:05:09-- KAVO Err][main:120] door 7\r\n", lines[0]);

    // With the stamp on, a colon and the milliseconds replace the "--". They vary, hence the
    // patterns below, which still demand second 09: the calls must run before the set clock leaves
    // it.
    ASSERT_EQ(0, LogSetMsStamp(1));
    ASSERT_EQ(0, LogFormatOutput("mod", LOG_LEVEL_NOTICE, "x\\y\\cam.c", 3, "fn", "ms"));
    ASSERT_EQ(0, LogFormatOutput(nullptr, LOG_LEVEL_WARN, nullptr, 4, "fn", "np"));
    lines = Lines();
    ASSERT_EQ(3u, lines.size());
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[03-07 14:05:09:\d{1,3} KAVO Notice\]\[cam\.c:3\] ms\r\n)")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(\[03-07 14:05:09:\d{1,3} KAVO Warn\]\[Null:4\] np\r\n)")))
        << lines[2];
}

TEST_F(LogTest, LongMessageIsCutAndStillEndsInCrLf)
{
    std::string msg(5000, 'x');
    ASSERT_EQ(0, PR_ERR("%s", msg.c_str()));
    auto lines = Lines();
    ASSERT_EQ(1u, lines.size());
    // LogInit got 1024 bytes; one goes to the NUL, which leaves 1023 characters with CR and LF at
    // 1021 and 1022.
    EXPECT_EQ(1023u, lines[0].size());
    EXPECT_EQ("\r\n", lines[0].substr(1021));
}

TEST_F(LogTest, LongFilePathDoesNotOverflow)
{
    // The name alone overfills the 1024-byte line, once without and once with a directory to
    // strip.
    std::string path(4000, 'p');
    ASSERT_EQ(0, LogFormatOutput(nullptr, LOG_LEVEL_ERR, path.c_str(), 1, "fn", "m"));
    std::string slashed = "dir/" + path;
    ASSERT_EQ(0, LogFormatOutput(nullptr, LOG_LEVEL_ERR, slashed.c_str(), 1, "fn", "m"));
    for (const auto& l : Lines()) {
        EXPECT_EQ(1023u, l.size());
        EXPECT_EQ("\r\n", l.substr(l.size() - 2));
    }
}

TEST_F(LogTest, FilteredBadAndEmptyMessagesPrintNothing)
{
    const char* empty = "";
    // TRACE is more detailed than the DEBUG level set up, so it is filtered (-1002). A level out
    // of range gives -2 and an empty text -1003.
    EXPECT_EQ(-1002, PR_TRACE("hidden"));
    EXPECT_EQ(-2, LogFormatOutput(nullptr, 6, "f", 1, "fn", "x"));
    EXPECT_EQ(-2, LogFormatOutput(nullptr, -1, "f", 1, "fn", "x"));
    EXPECT_EQ(-1003, LogFormatOutput(nullptr, LOG_LEVEL_ERR, "f", 1, "fn", empty));
    EXPECT_EQ(-1003, LogDirectOutput(empty));
    EXPECT_TRUE(Lines().empty());
    EXPECT_EQ(-2, LogSetDefaultLevel(6));
    EXPECT_EQ(0, LogSetDefaultLevel(LOG_LEVEL_TRACE));
    EXPECT_EQ(0, PR_TRACE("shown"));
    int lvl = -1;
    EXPECT_EQ(0, LogGetDefaultLevel(&lvl));
    EXPECT_EQ(LOG_LEVEL_TRACE, lvl);
    EXPECT_EQ(1u, Lines().size());
    // Put back for later tests. Only EXPECT checks come before it, and they do not leave the
    // function.
    LogSetDefaultLevel(LOG_LEVEL_DEBUG);
}

TEST_F(LogTest, OtherSinksGetOnlyDirectText)
{
    ASSERT_EQ(0, LogAddSink("other", CaptureOther));
    PR_ERR("formatted");
    ASSERT_EQ(0, LogDirectOutput("raw %d", 5));
    LogRemoveSink("other");
    LogDirectOutput("after removal");
    // Held to the end of the test, so Lines() must not be called below: it would lock the same
    // mutex again.
    std::lock_guard<std::mutex> lk(g_mu);
    ASSERT_EQ(1u, g_other.size());
    EXPECT_EQ("raw 5", g_other[0]);
    ASSERT_EQ(3u, g_lines.size());  // def_output gets the formatted line and both direct texts
    EXPECT_EQ("raw 5", g_lines[1]);
}

TEST_F(LogTest, UserFileReceivesLines)
{
    FILE* fp = tmpfile();
    ASSERT_NE(nullptr, fp);
    ASSERT_EQ(0, LogSetUserFile(fp));
    PR_INFO("to file");
    LogRemoveSink(LOG_USR_SINK_NAME);
    PR_INFO("not to file");
    // A stream that was written must be repositioned before it is read; this also flushes the
    // line.
    rewind(fp);
    char buf[256] = {};
    ASSERT_NE(nullptr, fgets(buf, sizeof(buf), fp));
    EXPECT_NE(nullptr, strstr(buf, "KAVO Info][log_test.cpp:"));
    EXPECT_NE(nullptr, strstr(buf, "] to file\r\n"));
    EXPECT_EQ(nullptr, fgets(buf, sizeof(buf), fp));
    fclose(fp);
}

namespace {
int g_pipe_wr = -1;
// Takes no lock, so whole lines depend on the logger calling its sink for one line at a time. The
// loop is needed because write() may accept only part of the text.
void PipeSink(const char* s)
{
    size_t n = strlen(s);
    while (n > 0) {
        ssize_t w = write(g_pipe_wr, s, n);
        if (w <= 0) return;
        s += w;
        n -= static_cast<size_t>(w);
    }
}
}  // namespace

TEST_F(LogTest, ConcurrentLinesNeverInterleave)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    g_pipe_wr = fds[1];
    ASSERT_EQ(0, LogAddSink(LOG_DEF_SINK_NAME, PipeSink));
    // The pattern below reads the worker number as a single digit, so more than 10 threads would
    // not match.
    constexpr int kThreads = 8;
    constexpr int kLines = 10000;
    std::string all;
    // Must run alongside the writers: 80000 lines are far more than a pipe holds, and without a
    // reader write() would block for good.
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof(buf))) > 0) all.append(buf, static_cast<size_t>(n));
    });
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) PR_NOTICE("worker %d line %d payload abcdefghijklmnopqrstuvwxyz", t, i);
        });
    }
    for (auto& th : ts) th.join();
    // The order matters: the sink leaves the pipe before its write end closes, that close gives
    // the reader its end of file, and only after the join may the collected text be read.
    LogAddSink(LOG_DEF_SINK_NAME, Capture);
    close(fds[1]);
    reader.join();
    close(fds[0]);

    std::regex line(R"(\[\d\d-\d\d \d\d:\d\d:\d\d-- KAVO Notice\]\[log_test\.cpp:\d+\] worker (\d) line (\d+) payload abcdefghijklmnopqrstuvwxyz)");
    std::vector<int> next(kThreads, 0);
    size_t pos = 0;
    int count = 0;
    int bad = 0;
    while (pos < all.size()) {
        size_t end = all.find("\r\n", pos);
        ASSERT_NE(std::string::npos, end);
        std::smatch m;
        std::string l = all.substr(pos, end - pos);
        if (std::regex_match(l, m, line)) {
            int t = std::stoi(m[1]);
            int i = std::stoi(m[2]);
            if (next[t] != i) bad++;
            next[t] = i + 1;
        } else {
            bad++;
        }
        count++;
        pos = end + 2;
    }
    EXPECT_EQ(kThreads * kLines, count);
    EXPECT_EQ(0, bad);
}
