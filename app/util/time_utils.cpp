// Clock readings, the build date and the silent-reboot time check.
#include <cstring>

#include "app/log.h"
#include "app/utils.h"
#include "board/clock.h"

namespace {

// Reads clocks, parses the build date and decides whether a silent reboot may happen now. Uptime
// and intervals come from a raw monotonic clock, while dates and the reboot window use local wall
// time. Reboot_time_check combines the two: it wants enough uptime, a clock no earlier than the
// build date, and a time inside the window.
constexpr const char* kTag = "DBG";
constexpr int kRebootWindowMin = 30;

struct timespec raw_now() {
  struct timespec ts {};
  board_clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return ts;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

uint64_t Time_ms_get(void) {
  struct timespec ts = raw_now();
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

uint64_t Time_sec_get(void) { return static_cast<uint64_t>(raw_now().tv_sec); }

void Calc_time(const struct timespec* start, const struct timespec* end) {
  if (start == nullptr || end == nullptr) return;
  // Differences are formed in nanoseconds, and the unit follows the size: 1500000000 prints as
  // 1.50 s, 2500000 as 2.50 ms and 40000 as 40 us. Negative intervals print as 0 us.
  long long ns = (static_cast<long long>(end->tv_sec) - start->tv_sec) * 1000000000LL +
                 (end->tv_nsec - start->tv_nsec);
  if (ns > 1000000000LL)
    APP_LOGW(kTag, "time:%.2f s\n", ns / 1e9);
  else if (ns > 1000000LL)
    APP_LOGW(kTag, "time:%.2f ms\n", ns / 1e6);
  else
    APP_LOGW(kTag, "time:%llu us\n", static_cast<unsigned long long>(ns < 0 ? 0 : ns / 1000));
}

int Local_time_get(LocalTime* out) {
  if (out == nullptr) return -1;
  struct tm tm {};
  if (board_localtime(board_time(), &tm) == nullptr) return -1;
  out->year = tm.tm_year + 1900;
  out->month = tm.tm_mon + 1;
  out->day = tm.tm_mday;
  out->hour = tm.tm_hour;
  out->minute = tm.tm_min;
  out->second = tm.tm_sec;
  return 0;
}

// The outputs are written once the whole text has been accepted, so a failure leaves them
// unchanged.
int build_date_parse(const char* text, int* year, int* month, int* day) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (text == nullptr || year == nullptr || month == nullptr || day == nullptr) return -1;
  // "Mmm dd yyyy": month, blank, day padded with a blank, blank, year.
  if (std::strlen(text) != 11 || text[3] != ' ' || text[6] != ' ') return -1;
  int m = 0;
  for (int i = 0; i < 12; ++i)
    if (std::strncmp(text, kMonths[i], 3) == 0) m = i + 1;
  if (m == 0) return -1;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!(text[4] == ' ' || digit(text[4])) || !digit(text[5])) return -1;
  for (int i = 7; i < 11; ++i)
    if (!digit(text[i])) return -1;
  // A blank tens place counts as 0, so a day field of blank and 5 gives 5, while "15" gives 15.
  int d = (text[4] == ' ' ? 0 : text[4] - '0') * 10 + (text[5] - '0');
  int y = (text[7] - '0') * 1000 + (text[8] - '0') * 100 + (text[9] - '0') * 10 + (text[10] - '0');
  *year = y;
  *month = m;
  *day = d;
  return 0;
}

int build_date_get(int* year, int* month, int* day) {
  return build_date_parse(__DATE__, year, month, day);
}

int date_to_days(int year, int month, int day) {
  static const int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  // Counts the days before this year, with leap days from the years already finished, so 1 January
  // of year 1 is day 1. For 1 March 2024 this line gives 738885; 59 for the months, 1 for the leap
  // day and 1 for the day make 738946.
  int days = year * 365 + (year - 1) / 4 - (year - 1) / 100 + (year - 1) / 400 - 365;
  if (month >= 1 && month <= 12) days += kBefore[month - 1];
  if (month >= 3 && leap(year)) days += 1;
  return days + day;
}

int Reboot_time_check(uint64_t min_uptime_s, int hour, int minute) {
  if (Time_sec_get() < min_uptime_s) return 0;
  LocalTime now {};
  int by = 0, bm = 0, bd = 0;
  if (Local_time_get(&now) != 0 || build_date_get(&by, &bm, &bd) != 0) return 0;
  // A date before the build means the clock has not been set properly, so its time of day cannot
  // be used.
  if (date_to_days(now.year, now.month, now.day) < date_to_days(by, bm, bd)) return 0;
  int cur = now.hour * 60 + now.minute;
  int start = hour * 60 + minute;
  // The start minute is included and the end is not: a start of 3:00 covers minutes 180 to 209 of
  // the day.
  return cur >= start && cur < start + kRebootWindowMin ? 1 : 0;
}
