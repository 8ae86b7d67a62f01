/*
 * Checks the adapter's wall clock, zone and summer-time settings, calendar conversions and HTTP
 * date parser. The clock is a set time carried forward by a monotonic millisecond count, which
 * some tests swap for FakeMono so that time moves only when they write g_fake_ms. They install the
 * fake count before setting the clock, which ties the new base to that count. Settings belong to
 * the process, not to the fixture object, so they can outlive a test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "uni_system.h"
#include "uni_time.h"

namespace {

class TimeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, uni_time_setup()); }
    // A fake count or summer table left in place would distort the next test. The zone is not
    // reset here, so a test that depends on it sets its own.
    void TearDown() override
    {
        SetMonotonicMsSource(nullptr);
        uni_set_summer_time_table(nullptr, 0);
    }
    // Always later than any earlier base, so the clock moves there.
    static TIME_T FreshBase()
    {
        // The first call returns 1700100000. The step exceeds the largest offset a test adds to a
        // base, 3600 s, so that offset cannot overtake the next base.
        static TIME_T next = 1700000000;
        next += 100000;
        EXPECT_EQ(0, uni_set_posix_time(next, 0));
        return next;
    }
};

std::atomic<uint64_t> g_fake_ms{0};
uint64_t FakeMono() { return g_fake_ms.load(); }

}  // namespace

TEST_F(TimeTest, SetPosixTimeStepsBackOnlyBeyondFiveSeconds)
{
    // An expectDelta of 0 means the set was ignored although the call still returned 0: five
    // seconds back is ignored, six is taken.
    struct Case {
        TIME_T delta;
        TIME_T expectDelta;
    } cases[] = {{-3, 0}, {-5, 0}, {-6, -6}, {+1, +1}, {+3600, +3600}};
    SetMonotonicMsSource(FakeMono);  // no drift while comparing
    g_fake_ms = 5000;
    for (const auto& c : cases) {
        TIME_T base = FreshBase();
        ASSERT_EQ(base, uni_get_posix_time());
        ASSERT_EQ(0, uni_set_posix_time(base + c.delta, 0));
        EXPECT_EQ(base + c.expectDelta, uni_get_posix_time()) << "delta " << c.delta;
    }
}

TEST_F(TimeTest, SyncFlagSetOnlyByCloudTime)
{
    // The flag may already be set by an earlier case in this process.
    if (uni_time_is_synced() == -1) {
        uni_set_posix_time(FreshBase() + 10, 0);
        EXPECT_EQ(-1, uni_time_is_synced());
    }
    uni_set_posix_time(FreshBase() + 10, 1);
    EXPECT_EQ(0, uni_time_is_synced());
}

TEST_F(TimeTest, ZoneTexts)
{
    // The sign covers the minutes as well: -03:30 gives -(3 * 3600 + 30 * 60) = -12600. A missing
    // sign counts as plus.
    struct Case {
        const char* text;
        int rc;
        int secs;
    } cases[] = {
        {"+05:45", 0, 20700}, {"-03:30", 0, -12600}, {"+08:00", 0, 28800}, {"08:00", 0, 28800},
        {"+00:00", 0, 0},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.rc, uni_set_time_zone(c.text)) << c.text;
        int secs = 1;
        uni_get_time_zone_secs(&secs);
        EXPECT_EQ(c.secs, secs) << c.text;
    }
    ASSERT_EQ(0, uni_set_time_zone("+01:00"));
    const std::string huge = "+" + std::string(40, '9') + ":00";
    // Each refused text must leave the zone at 3600 s. The two long hour fields overflow a 32-bit
    // and a 64-bit integer respectively.
    const char* bad[] = {"", "+", "+8", "+aa:bb", "+99999999999:00", "+08:", "+08:0x", "--1:00", huge.c_str()};
    for (const char* b : bad) {
        EXPECT_EQ(-2, uni_set_time_zone(b)) << b;
        int secs = 0;
        uni_get_time_zone_secs(&secs);
        EXPECT_EQ(3600, secs) << b;
    }
    EXPECT_EQ(-2, uni_set_time_zone(nullptr));
    EXPECT_EQ(-2, uni_get_time_zone_secs(nullptr));
}

TEST_F(TimeTest, SummerIntervalsInclusiveAndSeventhDropped)
{
    SUM_ZONE_S z[7];
    // Gives 1000 to 1100 up to 7000 to 7100. The table keeps six, so 7050 is reported outside
    // although the call returned 0.
    for (int i = 0; i < 7; ++i) z[i] = {1000 * (i + 1), 1000 * (i + 1) + 100};
    ASSERT_EQ(0, uni_set_summer_time_table(z, 7));
    struct Case {
        TIME_T t;
        int in;
    } cases[] = {{999, 0}, {1000, 1}, {1100, 1}, {1101, 0}, {6000, 1}, {6100, 1}, {7000, 0}, {7050, 0}};
    for (const auto& c : cases) EXPECT_EQ(c.in, uni_is_in_summer_time(c.t)) << c.t;
    uni_set_summer_time_table(nullptr, 0);
    EXPECT_EQ(0, uni_is_in_summer_time(1000));
}

TEST_F(TimeTest, LocalTimeJudgesSummerByConvertedInstant)
{
    ASSERT_EQ(0, uni_set_time_zone("+01:00"));
    POSIX_TM_S summer_tm = {0, 0, 12, 1, 6, 2031 - 1900, 0};  // 1 Jul 2031 12:00 UTC
    POSIX_TM_S winter_tm = {0, 0, 12, 1, 0, 2031 - 1900, 0};  // 1 Jan 2031 12:00 UTC
    TIME_T summer = uni_tm_to_posix(&summer_tm);
    TIME_T winter = uni_tm_to_posix(&winter_tm);
    SUM_ZONE_S z = {summer - 86400 * 30, summer + 86400 * 30};
    ASSERT_EQ(0, uni_set_summer_time_table(&z, 1));
    // With the clock inside the interval, code that judged by the present moment would give 14 for
    // the winter time too.
    uni_set_posix_time(summer, 0);  // "now" is in summer time
    POSIX_TM_S out{};
    ASSERT_EQ(0, uni_posix_to_local_tm(winter, &out));
    EXPECT_EQ(13, out.tm_hour);  // +1 h zone only
    ASSERT_EQ(0, uni_posix_to_local_tm(summer, &out));
    EXPECT_EQ(14, out.tm_hour);  // +1 h zone, +1 h summer
    EXPECT_EQ(-2, uni_posix_to_local_tm(summer, nullptr));
    uni_set_time_zone("+00:00");
}

TEST_F(TimeTest, BrokenDownConversions)
{
    // Years are written in full, months count from 0 and weekday 0 is Sunday. The February rows
    // are leap days, one in 2000, a century year that is leap because 400 divides it.
    struct Case {
        TIME_T t;
        int y, mon, d, h, mi, s, wd;
    } cases[] = {
        {0, 1970, 0, 1, 0, 0, 0, 4},
        {784111777, 1994, 10, 6, 8, 49, 37, 0},
        {951782400, 2000, 1, 29, 0, 0, 0, 2},
        {1709164800, 2024, 1, 29, 0, 0, 0, 4},
        {4102444799, 2099, 11, 31, 23, 59, 59, 4},
    };
    for (const auto& c : cases) {
        POSIX_TM_S tm{};
        ASSERT_EQ(0, uni_posix_to_tm(c.t, &tm));
        EXPECT_EQ(c.y - 1900, tm.tm_year) << c.t;
        EXPECT_EQ(c.mon, tm.tm_mon) << c.t;
        EXPECT_EQ(c.d, tm.tm_mday) << c.t;
        EXPECT_EQ(c.h, tm.tm_hour) << c.t;
        EXPECT_EQ(c.mi, tm.tm_min) << c.t;
        EXPECT_EQ(c.s, tm.tm_sec) << c.t;
        EXPECT_EQ(c.wd, tm.tm_wday) << c.t;
        EXPECT_EQ(c.t, uni_tm_to_posix(&tm));
    }
    EXPECT_EQ(0, uni_tm_to_posix(nullptr));
}

TEST_F(TimeTest, HttpDates)
{
    // A t of 0 marks a refused text. Month names and the text's end must match exactly, but the
    // weekday is not checked against the date: 16 Nov 1994 was a Wednesday and still parses with
    // Sun.
    struct Case {
        const char* text;
        TIME_T t;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun Nov 16 08:49:37 1994", 784111777 + 10 * 86400},
        {"Wednesday, 06-Nov-24 08:49:37 GMT", 1730882977},  // a current date, not 1924
        {"Sun, 06 nov 1994 08:49:37 GMT", 0},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", 0},
        {"Sun, 06 Nov 1994 08:49:37 GM", 0},
        {"Sun, 0x Nov 1994 08:49:37 GMT", 0},
        {"Sun, 06 Nov 19a4 08:49:37 GMT", 0},
        {"Sun, 06 Nov 1994 08-49:37 GMT", 0},
        {"Sunday, 06-nov-94 08:49:37 GMT", 0},
        {"Sunday, 06-Nov-94 08:49:37 GMTX", 0},
        {"Sunday, 06-Nov-9a 08:49:37 GMT", 0},
        {"Sun Nov  6 08:49:37 94", 0},
        {"Sun Nov  x 08:49:37 1994", 0},
        {"Sun, 32 Nov 1994 08:49:37 GMT", 0},
        {"", 0},
        {"Sun", 0},
        {"Sunday06-Nov-94", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.t, uni_parse_http_date(c.text)) << c.text;
    EXPECT_EQ(0, uni_parse_http_date(nullptr));
}

TEST_F(TimeTest, NoJumpWhenMonotonicCountPassesTwoToThe32)
{
    // One second below 2^32: step 994 reads 4294967290 and step 1001 reads 4294967297, where a
    // 32-bit count would have wrapped to 1.
    const uint64_t start = (1ull << 32) - 1000;
    g_fake_ms = start;
    SetMonotonicMsSource(FakeMono);
    TIME_T base = FreshBase();
    int64_t base_ms = uni_get_posix_time_ms();
    ASSERT_EQ(base * 1000, base_ms);
    for (uint64_t step = 0; step <= 3000; step += 7) {
        g_fake_ms = start + step;
        ASSERT_EQ(base_ms + static_cast<int64_t>(step), uni_get_posix_time_ms()) << step;
        ASSERT_EQ(base + static_cast<TIME_T>(step / 1000), uni_get_posix_time()) << step;
        TIME_T s = 0;
        TIME_T ms = 0;
        uni_get_system_time(&s, &ms);
        ASSERT_LT(ms, 1000);
        // System time is the raw count, not the clock that was set: at step 1001 it splits into
        // 4294967 s and 297 ms.
        ASSERT_EQ(static_cast<TIME_T>(start + step), s * 1000 + ms);
    }
    uni_get_system_time(nullptr, nullptr);
}

TEST_F(TimeTest, UtcAndSummerAdjustedNow)
{
    SetMonotonicMsSource(FakeMono);
    g_fake_ms = 100;
    TIME_T base = FreshBase();
    // base + 3600 lies outside this interval, yet the hour is added, because the decision rests on
    // the unadjusted time.
    SUM_ZONE_S z = {base - 10, base + 10};
    uni_set_summer_time_table(&z, 1);
    EXPECT_EQ(1, uni_now_in_summer_time());
    EXPECT_EQ(base + 3600, uni_get_summer_adjusted_time());
    POSIX_TM_S a{};
    POSIX_TM_S b{};
    ASSERT_EQ(0, uni_get_summer_adjusted_tm(&a));
    ASSERT_EQ(0, uni_posix_to_tm(base + 3600, &b));
    EXPECT_EQ(b.tm_hour, a.tm_hour);
    EXPECT_EQ(-2, uni_get_utc_tm(nullptr));
    ASSERT_EQ(0, uni_get_utc_tm(&a));
    ASSERT_EQ(0, uni_posix_to_tm(base, &b));
    EXPECT_EQ(b.tm_min, a.tm_min);
}
