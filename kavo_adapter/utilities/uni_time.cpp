// Time service: cloud-set posix time advanced by the 64-bit monotonic
// clock, zone offset, summer-time table, conversions and HTTP dates.
#include "uni_time.h"

#include <string.h>

#include <atomic>
#include <mutex>

#include "uni_mutex.h"
#include "uni_system.h"

extern "C" {
const uint32_t SEC_PER_YR[2] = {31536000, 31622400};
const uint32_t SEC_PER_MT[24] = {
    2678400, 2419200, 2678400, 2592000, 2678400, 2592000, 2678400, 2678400, 2592000, 2678400, 2592000, 2678400,
    2678400, 2505600, 2678400, 2592000, 2678400, 2592000, 2678400, 2678400, 2592000, 2678400, 2592000, 2678400,
};
const uint32_t SEC_PER_DY = 86400;
const uint32_t SEC_PER_HR = 3600;
}

namespace {

struct TimeState {
    MutexHandle mutex = nullptr;
    TIME_T curPosix = 0;
    uint64_t baseMs = 0;
    std::atomic<int> synced{0};
    std::atomic<int> zoneSecs{0};  // 0 until the cloud sends a zone
    int sumCount = 0;
    SUM_ZONE_S sum[SUM_ZONE_TAB_LMT] = {};
};

TimeState g_time;
std::mutex g_setup_guard;

constexpr TIME_T kBackStepTolerance = 5;
constexpr int kSummerShift = 3600;
// A device clock can never be earlier than this firmware; it anchors the
// two-digit years of RFC 850 dates while the clock is not yet set.
constexpr int kMinPlausibleYear = 2024;

class TimeLock {
public:
    TimeLock() { if (g_time.mutex != nullptr) MutexLock(g_time.mutex); }
    ~TimeLock() { if (g_time.mutex != nullptr) MutexUnlock(g_time.mutex); }
    TimeLock(const TimeLock&) = delete;
    TimeLock& operator=(const TimeLock&) = delete;
};

bool IsLeap(int64_t y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

TIME_T ElapsedLocked(uint64_t now)
{
    // A replaced monotonic source may read below the base: count no time.
    return now >= g_time.baseMs ? static_cast<TIME_T>(now - g_time.baseMs) : 0;
}

bool InSummerLocked(TIME_T t)
{
    for (int i = 0; i < g_time.sumCount; ++i) {
        if (t >= g_time.sum[i].start && t <= g_time.sum[i].end) {
            return true;
        }
    }
    return false;
}

// Reads n digits at s into *out; false when a position holds no digit.
bool Digits(const char* s, int n, int* out)
{
    int v = 0;
    for (int i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

int MonthIndex(const char* s)
{
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) {
        if (strncmp(s, kMonths[i], 3) == 0) {
            return i;
        }
    }
    return -1;
}

// "hh:mm:ss" at s.
bool TimeOfDay(const char* s, POSIX_TM_S* tm)
{
    return Digits(s, 2, &tm->tm_hour) && s[2] == ':' && Digits(s + 3, 2, &tm->tm_min) && s[5] == ':' &&
           Digits(s + 6, 2, &tm->tm_sec);
}

bool Month(const char* s, POSIX_TM_S* tm)
{
    tm->tm_mon = MonthIndex(s);
    return tm->tm_mon >= 0;
}

bool ParseRfc1123(const char* s, size_t len, POSIX_TM_S* tm)
{
    int year = 0;
    if (len != 29 || s[4] != ' ' || !Digits(s + 5, 2, &tm->tm_mday) || s[7] != ' ' || !Month(s + 8, tm) ||
        s[11] != ' ' || !Digits(s + 12, 4, &year) || s[16] != ' ' || !TimeOfDay(s + 17, tm) || s[25] != ' ' ||
        strncmp(s + 26, "GMT", 3) != 0) {
        return false;
    }
    tm->tm_year = year - 1900;
    return true;
}

bool ParseAsctime(const char* s, size_t len, POSIX_TM_S* tm)
{
    int year = 0;
    if (len != 24 || !Month(s + 4, tm) || s[7] != ' ' || s[10] != ' ') {
        return false;
    }
    if (s[8] == ' ') {
        if (!Digits(s + 9, 1, &tm->tm_mday)) {
            return false;
        }
    } else if (!Digits(s + 8, 2, &tm->tm_mday)) {
        return false;
    }
    if (!TimeOfDay(s + 11, tm) || s[19] != ' ' || !Digits(s + 20, 4, &year)) {
        return false;
    }
    tm->tm_year = year - 1900;
    return true;
}

// Two-digit years: the nearest year with those digits that is not more
// than 50 years ahead of the reference year.
int ExpandTwoDigitYear(int yy, int refYear)
{
    int year = refYear / 100 * 100 + yy;
    if (year < refYear && year + 100 <= refYear + 50) {
        year += 100;
    }
    if (year > refYear + 50) {
        year -= 100;
    }
    return year;
}

bool ParseRfc850(const char* s, POSIX_TM_S* tm)
{
    const char* sp = strchr(s, ' ');
    if (sp == nullptr) {
        return false;
    }
    const char* p = sp + 1;
    int yy = 0;
    if (strlen(p) != 22 || !Digits(p, 2, &tm->tm_mday) || p[2] != '-' || !Month(p + 3, tm) || p[6] != '-' ||
        !Digits(p + 7, 2, &yy) || p[9] != ' ' || !TimeOfDay(p + 10, tm) || p[18] != ' ' ||
        strncmp(p + 19, "GMT", 3) != 0) {
        return false;
    }
    POSIX_TM_S now{};
    uni_get_utc_tm(&now);
    int refYear = now.tm_year + 1900;
    if (refYear < kMinPlausibleYear) {
        refYear = kMinPlausibleYear;
    }
    tm->tm_year = ExpandTwoDigitYear(yy, refYear) - 1900;
    return true;
}

bool FieldsInRange(const POSIX_TM_S& tm)
{
    return tm.tm_mday >= 1 && tm.tm_mday <= 31 && tm.tm_hour <= 23 && tm.tm_min <= 59 && tm.tm_sec <= 60;
}

// sign? digits{1,2} ':' digits{2}
bool ParseZone(const char* text, int* secs)
{
    const char* p = text;
    int sign = 1;
    if (*p == '+' || *p == '-') {
        sign = *p == '-' ? -1 : 1;
        ++p;
    }
    int hours = 0;
    int minutes = 0;
    size_t hlen = strspn(p, "0123456789");
    if (hlen < 1 || hlen > 2 || !Digits(p, static_cast<int>(hlen), &hours) || p[hlen] != ':') {
        return false;
    }
    p += hlen + 1;
    if (strlen(p) != 2 || !Digits(p, 2, &minutes) || hours > 23 || minutes > 59) {
        return false;
    }
    *secs = sign * (hours * 3600 + minutes * 60);
    return true;
}

}  // namespace

extern "C" int uni_time_setup(void)
{
    std::lock_guard<std::mutex> lk(g_setup_guard);
    if (g_time.mutex != nullptr) {
        return OPRT_OK;
    }
    MutexHandle m = nullptr;
    int rc = CreateMutexAndInit(&m);
    if (rc != OPRT_OK) {
        return rc;
    }
    MutexLock(m);
    g_time.curPosix = 0;
    g_time.baseMs = GetMonotonicMs();
    g_time.sumCount = 0;
    MutexUnlock(m);
    g_time.mutex = m;
    return OPRT_OK;
}

extern "C" int64_t uni_get_posix_time_ms(void)
{
    TimeLock lk;
    return g_time.curPosix * 1000 + ElapsedLocked(GetMonotonicMs());
}

extern "C" TIME_T uni_get_posix_time(void)
{
    TimeLock lk;
    return g_time.curPosix + ElapsedLocked(GetMonotonicMs()) / 1000;
}

extern "C" int uni_set_posix_time(TIME_T t, int flag)
{
    TIME_T cur = uni_get_posix_time();
    {
        TimeLock lk;
        if (cur < t || cur > t + kBackStepTolerance) {
            g_time.curPosix = t;
            g_time.baseMs = GetMonotonicMs();
        }
    }
    if (flag == 1) {
        g_time.synced.store(1);
    }
    return OPRT_OK;
}

extern "C" int uni_time_is_synced(void)
{
    return g_time.synced.load() ? 0 : -1;
}

extern "C" TIME_T uni_tm_to_posix(const POSIX_TM_S* tm)
{
    if (tm == nullptr || tm->tm_mon < 0 || tm->tm_mon > 11) {
        return 0;
    }
    int64_t year = static_cast<int64_t>(tm->tm_year) + 1900;
    TIME_T t = DaysFromCivil(year, 1, 1) * SEC_PER_DY;
    const uint32_t* months = SEC_PER_MT + (IsLeap(year) ? 12 : 0);
    for (int i = 0; i < tm->tm_mon; ++i) {
        t += months[i];
    }
    return t + static_cast<TIME_T>(tm->tm_mday - 1) * SEC_PER_DY + static_cast<TIME_T>(tm->tm_hour) * SEC_PER_HR +
           static_cast<TIME_T>(tm->tm_min) * 60 + tm->tm_sec;
}

extern "C" int uni_posix_to_tm(TIME_T t, POSIX_TM_S* tm)
{
    if (tm == nullptr) {
        return OPRT_INVALID_PARM;
    }
    int64_t days = t / SEC_PER_DY;
    int64_t rem = t % SEC_PER_DY;
    if (rem < 0) {
        rem += SEC_PER_DY;
        --days;
    }
    int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    CivilFromDays(days, &y, &m, &d);
    tm->tm_year = static_cast<int>(y - 1900);
    tm->tm_mon = static_cast<int>(m) - 1;
    tm->tm_mday = static_cast<int>(d);
    tm->tm_hour = static_cast<int>(rem / 3600);
    tm->tm_min = static_cast<int>(rem % 3600 / 60);
    tm->tm_sec = static_cast<int>(rem % 60);
    int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
    tm->tm_wday = static_cast<int>(wd < 0 ? wd + 7 : wd);
    return OPRT_OK;
}

extern "C" int uni_get_utc_tm(POSIX_TM_S* tm)
{
    if (tm == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return uni_posix_to_tm(uni_get_posix_time(), tm);
}

extern "C" int uni_set_time_zone(const char* zone)
{
    int secs = 0;
    if (zone == nullptr || !ParseZone(zone, &secs)) {
        return OPRT_INVALID_PARM;
    }
    g_time.zoneSecs.store(secs);
    return OPRT_OK;
}

extern "C" int uni_get_time_zone_secs(int* secs)
{
    if (secs == nullptr) {
        return OPRT_INVALID_PARM;
    }
    *secs = g_time.zoneSecs.load();
    return OPRT_OK;
}

extern "C" int uni_posix_to_local_tm(TIME_T t, POSIX_TM_S* tm)
{
    if (tm == nullptr) {
        return OPRT_INVALID_PARM;
    }
    if (t == 0) {
        t = uni_get_posix_time();
    }
    TIME_T local = t + g_time.zoneSecs.load();
    if (uni_is_in_summer_time(t)) {
        local += kSummerShift;
    }
    return uni_posix_to_tm(local, tm);
}

extern "C" int uni_get_local_tm(POSIX_TM_S* tm)
{
    return uni_posix_to_local_tm(0, tm);
}

extern "C" int uni_set_summer_time_table(const SUM_ZONE_S* zones, int count)
{
    TimeLock lk;
    if (zones == nullptr || count <= 0) {
        g_time.sumCount = 0;
        return OPRT_OK;
    }
    int n = count < SUM_ZONE_TAB_LMT ? count : SUM_ZONE_TAB_LMT;
    memcpy(g_time.sum, zones, sizeof(SUM_ZONE_S) * static_cast<size_t>(n));
    g_time.sumCount = n;
    return OPRT_OK;
}

extern "C" int uni_is_in_summer_time(TIME_T t)
{
    TimeLock lk;
    return InSummerLocked(t) ? 1 : 0;
}

extern "C" int uni_now_in_summer_time(void)
{
    TIME_T first = uni_get_posix_time();
    int in = uni_is_in_summer_time(first);
    if (uni_get_posix_time() < first) {
        return 0;  // the clock was set back meanwhile
    }
    return in;
}

extern "C" TIME_T uni_get_summer_adjusted_time(void)
{
    TIME_T now = uni_get_posix_time();
    return uni_is_in_summer_time(now) ? now + kSummerShift : now;
}

extern "C" int uni_get_summer_adjusted_tm(POSIX_TM_S* tm)
{
    if (tm == nullptr) {
        return OPRT_INVALID_PARM;
    }
    return uni_posix_to_tm(uni_get_summer_adjusted_time(), tm);
}

extern "C" int uni_get_system_time(TIME_T* secs, TIME_T* ms)
{
    uint64_t now = GetMonotonicMs();
    if (secs != nullptr) {
        *secs = static_cast<TIME_T>(now / 1000);
    }
    if (ms != nullptr) {
        *ms = static_cast<TIME_T>(now % 1000);
    }
    return OPRT_OK;
}

extern "C" TIME_T uni_parse_http_date(const char* text)
{
    if (text == nullptr) {
        return 0;
    }
    size_t len = strnlen(text, 64);
    if (len < 4) {
        return 0;
    }
    POSIX_TM_S tm{};
    bool ok;
    if (text[3] == ',') {
        ok = ParseRfc1123(text, len, &tm);
    } else if (text[3] == ' ') {
        ok = ParseAsctime(text, len, &tm);
    } else {
        ok = len > 10 && len < 64 && ParseRfc850(text, &tm);
    }
    if (!ok || !FieldsInRange(tm)) {
        return 0;
    }
    return uni_tm_to_posix(&tm);
}
