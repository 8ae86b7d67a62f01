// Cloud timer tasks (see timer_task.h). Everything but the timer-log upload
// runs on the common module thread; the upload runs on a work-queue worker
// and owns its text.
#include "timer_task.h"

#include <ctype.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "gw_cntl.h"
#include "gw_nw_stat.h"
#include "iot_httpc.h"
#include "iot_json.h"
#include "log_seq.h"
#include "log_serv.h"
#include "mem_pool.h"
#include "module.h"
#include "smart_frame.h"
#include "uni_log.h"
#include "uni_time.h"
#include "work_queue.h"
#include "ws_db_gw.h"

namespace {

// SaveToDisk and LoadFromDisk must use the same key; under a new one the timers already stored
// would not be found.
const char kStoreKey[] = "timer_arr";
constexpr int kTickFetch = 99;    // a fetch once the counter passes it
constexpr int kTickRetry = 60;    // after a failed fetch: 40 ticks to the next
constexpr int kTickRequest = 98;  // after a request: the second tick fetches

// One slot of the timer array. loop decides which fields count: week for a weekly timer, year,
// month and day for a single one. A slot with status 0 is free and may be overwritten by AddTask.
struct Timer {
    uint8_t status = 0;  // 0 free, 1 armed, 2 weekly timer fired in this minute
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint8_t loop = 0;  // 1 weekly
    uint32_t week = 0; // bit 6 Sunday ... bit 0 Saturday
    uint16_t year = 0;
    uint8_t month = 0;
    uint8_t day = 0;
    bool has_id = false;
    std::string id;
    // False when the timer carries no DP text; Execute then refuses to run it.
    bool has_dps = false;
    std::string dps;
};

struct TimerState {
    std::mutex mu;  // guards against the test helpers; the tick owns the rest
    bool inited = false;
    std::vector<Timer> arr;  // size is the capacity
    // Slots added when the array is full. It must be above 0 before AddTask meets a full array.
    size_t step = 0;
    // Number of slots with a status other than 0. AddTask, CheckTasks and the resets keep it in
    // step with arr.
    int count = 0;
    // 1 asks for a fetch at the next tick with a connection, whatever the tick counter says.
    int update = 0;
    // Ticks counted towards the next regular fetch; FetchDone sets where the count starts again.
    int tick = 0;
    // The cloud's "lastFetchTime" of the list held in memory. An equal value from the cloud means
    // nothing changed; 0 stands for no complete list.
    double last_fetch = 0;
    log_seq_t* ls = nullptr;
    TimerMsgHandle tm = nullptr;
};

TimerState& G()
{
    static TimerState* s = new TimerState();  // lives as long as the process
    return *s;
}

// Copies the timer into the first free slot and arms it, whatever status it came with. The caller
// holds mu. Growing may move the array, so no reference to a slot may be kept across a call.
int AddTask(const Timer& t)
{
    TimerState& g = G();
    // After ResetTasks both sides are 0, so the first timer makes the array grow. With step 10,
    // ten timers in ten slots lead to 20 slots before the eleventh is stored.
    if (static_cast<size_t>(g.count) == g.arr.size()) {
        PR_DEBUG("Increase Timer Arr %zu %zu", g.arr.size(), g.step);
        g.arr.resize(g.arr.size() + g.step);
    }
    for (size_t i = 0; i < g.arr.size(); i++) {
        if (g.arr[i].status != 0) continue;
        g.arr[i] = t;
        g.arr[i].status = 1;
        PR_DEBUG("add timer to idx:%zu", i);
        g.count++;
        return OPRT_OK;
    }
    // Reached when no slot is free although count did not equal the size, or when step is 0.
    PR_ERR("some error occur %d %zu ", g.count, g.arr.size());
    return OPRT_COM_ERROR;
}

void ResetTasks()
{
    TimerState& g = G();
    PR_DEBUG("reset local timer task. write_disk:%d", 0);
    g.arr.clear();
    // Gives the memory back, so the capacity can fall again after a long list.
    g.arr.shrink_to_fit();
    g.count = 0;
    // If the reload breaks off halfway, the old time can't make the next query look unchanged. The
    // copy on disk stays until SaveToDisk.
    g.last_fetch = 0;
}

bool Digits(const char* s, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        // isdigit is undefined for negative values other than EOF, which a plain char can hold;
        // hence the cast.
        if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
}

// Expects two digits already checked by Digits: "07" gives 0 * 10 + 7 = 7.
int Two(const char* s) { return (s[0] - '0') * 10 + (s[1] - '0'); }

bool ValidDate(int y, int m, int d)
{
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested before it indexes the table. February allows 29 days in every year.
    return y >= 1970 && m >= 1 && m <= 12 && d >= 1 && d <= kDays[m - 1];
}

// One element of the cloud's "timers"; false when it is malformed.
bool FromCloud(const cJSON* e, Timer* t)
{
    const cJSON* time = cJSON_GetObjectItem(e, "time");
    const cJSON* loops = cJSON_GetObjectItem(e, "loops");
    const cJSON* dps = cJSON_GetObjectItem(e, "dps");
    const cJSON* id = cJSON_GetObjectItem(e, "id");
    // The length is tested first, so the fixed positions of "HH:MM" can be read without running
    // past the end.
    if (!cJSON_IsString(time) || strlen(time->valuestring) != 5 || time->valuestring[2] != ':' ||
        !Digits(time->valuestring, 2) || !Digits(time->valuestring + 3, 2)) {
        return false;
    }
    const int hour = Two(time->valuestring), minute = Two(time->valuestring + 3);
    if (hour > 23 || minute > 59 || !cJSON_IsObject(dps)) return false;
    t->hour = static_cast<uint8_t>(hour);
    t->minute = static_cast<uint8_t>(minute);
    // Missing or non-numeric "loops" gives mask 0, which makes a single timer and so requires
    // "date".
    const double mask = cJSON_IsNumber(loops) ? loops->valuedouble : 0;
    if (mask < 0 || mask > 0x7F) return false;
    if (mask != 0) {
        t->loop = 1;
        t->week = static_cast<uint32_t>(mask);
    } else {
        const cJSON* date = cJSON_GetObjectItem(e, "date");
        if (!cJSON_IsString(date) || strlen(date->valuestring) != 8 ||
            !Digits(date->valuestring, 8)) {
            return false;
        }
        const char* d = date->valuestring;
        // "20240315" gives 20 * 100 + 24 = 2024, month 3, day 15.
        const int y = Two(d) * 100 + Two(d + 2), m = Two(d + 4), day = Two(d + 6);
        if (!ValidDate(y, m, day)) return false;
        t->loop = 0;
        t->year = static_cast<uint16_t>(y);
        t->month = static_cast<uint8_t>(m);
        t->day = static_cast<uint8_t>(day);
    }
    // The DPs are kept as text and parsed again by Execute, so the timer does not depend on the
    // cloud page, which is freed after the import.
    char* text = cJSON_PrintUnformatted(dps);
    if (text == nullptr) return false;
    t->has_dps = true;
    t->dps = text;
    cJSON_free(text);
    if (cJSON_IsString(id)) {
        t->has_id = true;
        t->id = id->valuestring;
    }
    return true;
}

// The first want elements of a cloud page (first is the page's offset, for
// the log): the number added, or -1 when the array could not take one.
int AddCloudItems(const cJSON* timers, int want, int first)
{
    // Malformed elements are skipped and not counted, so the result can be below want without
    // being an error.
    int added = 0;
    for (int i = 0; i < want && i < cJSON_GetArraySize(timers); i++) {
        Timer t;
        if (!FromCloud(cJSON_GetArrayItem(timers, i), &t)) {
            PR_ERR("timer %d malformed, skipped", first + i);
            continue;
        }
        if (AddTask(t) != 0) return OPRT_COM_ERROR;
        added++;
    }
    return added;
}

// Writes the whole list as one JSON text. Free slots are left out, and the status is not stored:
// LoadFromDisk brings each timer back as armed.
void SaveToDisk()
{
    TimerState& g = G();
    IotJson root(cJSON_CreateObject());
    if (!root) {
        PR_ERR("create cjson fail");
        return;
    }
    cJSON_AddNumberToObject(root.get(), "lastFetchTime", g.last_fetch);
    cJSON_AddNumberToObject(root.get(), "cnt", g.count);
    if (g.count != 0) {
        cJSON* arr = cJSON_AddArrayToObject(root.get(), "arr");
        for (const Timer& t : g.arr) {
            if (t.status == 0) continue;
            cJSON* o = cJSON_CreateObject();
            cJSON_AddNumberToObject(o, "hour", t.hour);
            cJSON_AddNumberToObject(o, "min", t.minute);
            cJSON_AddNumberToObject(o, "loop", t.loop);
            // A weekly timer stores its mask in the date members: the low 16 bits in "y", the next
            // 8 in "m", the top 8 in "d". Week 0x41 becomes y 65, m 0, d 0. LoadFromDisk must
            // split the bits the same way.
            const uint32_t y = t.loop ? (t.week & 0xFFFFu) : t.year;
            const uint32_t m = t.loop ? ((t.week >> 16) & 0xFFu) : t.month;
            const uint32_t d = t.loop ? (t.week >> 24) : t.day;
            cJSON_AddNumberToObject(o, "y", y);
            cJSON_AddNumberToObject(o, "m", m);
            cJSON_AddNumberToObject(o, "d", d);
            cJSON_AddStringToObject(o, "dps", t.has_dps ? t.dps.c_str() : "");
            if (t.has_id) cJSON_AddStringToObject(o, "id", t.id.c_str());
            cJSON_AddItemToArray(arr, o);
        }
    }
    const std::string text = IotJsonText(root.get());
    PR_DEBUG("TIMER:%s", text.c_str());
    // The terminating NUL is stored with the text.
    int ret = wd_common_write(kStoreKey, reinterpret_cast<const uint8_t*>(text.c_str()),
                              static_cast<uint32_t>(text.size() + 1));
    if (ret != 0) PR_ERR("wd_common_write err:%d", ret);
}

// Clears *ok on a missing or non-numeric member and never sets it, so one flag covers a whole row
// of reads.
int Int(const cJSON* o, const char* name, bool* ok)
{
    const cJSON* v = cJSON_GetObjectItem(o, name);
    if (!cJSON_IsNumber(v)) *ok = false;
    return cJSON_IsNumber(v) ? v->valueint : 0;
}

// Adds the stored timers to the array, so devices without a connection still run them. Missing
// data is no error, and an unreadable timer is skipped alone. The caller holds mu and has set
// step, since AddTask may have to grow the array.
void LoadFromDisk()
{
    uint8_t* val = nullptr;
    uint32_t len = 0;
    if (wd_common_read(kStoreKey, &val, &len) != 0 || val == nullptr) {
        PR_DEBUG("no timer task in local db");
        return;
    }
    // strnlen ends the text at its NUL, or at len when the stored data has none.
    IotJson root(cJSON_ParseWithLength(reinterpret_cast<char*>(val), strnlen(reinterpret_cast<char*>(val), len)));
    if (!root) {
        PR_ERR("json parse fail.%.*s", static_cast<int>(strnlen(reinterpret_cast<char*>(val), len)),
               reinterpret_cast<char*>(val));
        wd_common_free_data(val);
        return;
    }
    PR_DEBUG("read timer:%.*s", static_cast<int>(strnlen(reinterpret_cast<char*>(val), len)),
             reinterpret_cast<char*>(val));
    // The parsed tree has its own copies of the strings, so the stored bytes can go before it is
    // read.
    wd_common_free_data(val);
    const cJSON* lft = cJSON_GetObjectItem(root.get(), "lastFetchTime");
    // Lets the first fetch after a start find the list unchanged and skip the pages.
    if (cJSON_IsNumber(lft)) G().last_fetch = lft->valuedouble;
    const cJSON* cnt = cJSON_GetObjectItem(root.get(), "cnt");
    if (!cJSON_IsNumber(cnt)) {
        PR_ERR("get cnt info error");
        return;
    }
    const cJSON* arr = cJSON_GetObjectItem(root.get(), "arr");
    const int n = cnt->valueint;
    // Bounded by "cnt" and by the real array size. SaveToDisk omits "arr" for an empty list; its
    // size then counts as 0.
    for (int i = 0; i < n && i < cJSON_GetArraySize(arr); i++) {
        const cJSON* e = cJSON_GetArrayItem(arr, i);
        bool ok = true;
        Timer t;
        const int hour = Int(e, "hour", &ok), minute = Int(e, "min", &ok),
                  loop = Int(e, "loop", &ok), y = Int(e, "y", &ok), m = Int(e, "m", &ok),
                  d = Int(e, "d", &ok);
        const cJSON* dps = cJSON_GetObjectItem(e, "dps");
        if (!ok || hour < 0 || hour > 23 || minute < 0 || minute > 59 || !cJSON_IsString(dps)) {
            PR_ERR("stored timer %d unreadable", i);
            continue;
        }
        t.hour = static_cast<uint8_t>(hour);
        t.minute = static_cast<uint8_t>(minute);
        t.loop = loop != 0;
        if (t.loop) {
            // Joins the three parts written by SaveToDisk: y 65, m 0, d 0 gives 0x41 again.
            t.week = (static_cast<uint32_t>(y) & 0xFFFFu) | ((static_cast<uint32_t>(m) & 0xFFu) << 16) |
                     ((static_cast<uint32_t>(d) & 0xFFu) << 24);
        } else {
            t.year = static_cast<uint16_t>(y);
            t.month = static_cast<uint8_t>(m);
            t.day = static_cast<uint8_t>(d);
        }
        // SaveToDisk writes an empty string for a timer without DPs, so empty text turns back into
        // has_dps false.
        t.has_dps = dps->valuestring[0] != '\0';
        t.dps = dps->valuestring;
        const cJSON* id = cJSON_GetObjectItem(e, "id");
        if (cJSON_IsString(id)) {
            t.has_id = true;
            t.id = id->valuestring;
        }
        AddTask(t);
    }
}

// Ends a fetch attempt, good or bad. From 0 it takes 100 ticks until the counter passes
// kTickFetch; from kTickRetry it takes 40.
void FetchDone(int tick)
{
    G().update = 0;
    G().tick = tick;
}

// Asks for the count and "lastFetchTime" first and loads the pages only if that time differs from
// the one held. The old timers stay in force until the answer has passed all checks. last_fetch is
// set and the list saved only after the last page, so an interrupted load is repeated in full.
void UpdateFromCloud()
{
    TimerState& g = G();
    const uint8_t stat = get_gw_cntl()->gw_wsm.stat;
    // Returns without FetchDone, so the tick counter and a pending update stay as they are and the
    // next tick tries again.
    if (stat < 2) {
        PR_DEBUG("not registered. skip:%d", stat);
        return;
    }
    cJSON* raw = nullptr;
    int ret = http_gw_timer_cnt(static_cast<int>(g.last_fetch), &raw);
    // Takes the answer over before ret is looked at, so each return below frees it.
    IotJson cnt(raw);
    if (ret != 0) {
        PR_ERR("get timer cnt fail");
        FetchDone(kTickRetry);
        return;
    }
    const cJSON* lft = cJSON_GetObjectItem(cnt.get(), "lastFetchTime");
    if (!cJSON_IsNumber(lft)) {
        PR_ERR("get timer cnt NO lastFetchTime ");
        FetchDone(kTickRetry);
        return;
    }
    if (lft->valuedouble == g.last_fetch) {
        PR_DEBUG("timer query time equal. skip:%.0f", g.last_fetch);
        FetchDone(0);
        return;
    }
    PR_DEBUG("timer query time NOT equal %.0f %.0f begin update", lft->valuedouble, g.last_fetch);
    const cJSON* count = cJSON_GetObjectItem(cnt.get(), "count");
    if (!cJSON_IsNumber(count) || count->valuedouble < 0) {
        PR_ERR("get timer cnt NO count ");
        FetchDone(kTickRetry);
        return;
    }
    // Tested on the double, before valueint is used as the number of timers to load.
    if (count->valuedouble > TIMER_TASK_CLOUD_MAX) {
        PR_ERR("timer cnt %d > MAX %d", count->valueint, TIMER_TASK_CLOUD_MAX);
        FetchDone(kTickRetry);
        return;
    }
    const int total = count->valueint;
    ResetTasks();
    for (int off = 0; off < total; off += TIMER_TASK_PAGE) {
        PR_DEBUG("update timer content: %d - %d", off, TIMER_TASK_PAGE);
        cJSON* page_raw = nullptr;
        ret = http_gw_timer(off, TIMER_TASK_PAGE, &page_raw);
        IotJson page(page_raw);
        const cJSON* timers = cJSON_GetObjectItem(page.get(), "timers");
        // The last page may be short. If the page size were 10, 25 timers would be asked for at
        // offsets 0, 10 and 20, with want 10, 10 and 5. A page with fewer elements than want
        // counts as failed.
        const int want = total - off < TIMER_TASK_PAGE ? total - off : TIMER_TASK_PAGE;
        if (ret != 0 || !cJSON_IsArray(timers) || cJSON_GetArraySize(timers) < want) {
            PR_ERR("Get Timer Item Fails %d %d \r\n", ret, off);
            FetchDone(kTickRetry);
            return;
        }
        if (AddCloudItems(timers, want, off) < 0) {
            FetchDone(kTickRetry);
            return;
        }
    }
    g.last_fetch = lft->valuedouble;
    SaveToDisk();
    FetchDone(0);
}

// Runs on a work-queue worker and owns arg, which must come from Malloc.
void UploadTimerLog(void* arg)
{
    auto* text = static_cast<char*>(arg);
    PR_DEBUG("upload timer log:%s", text);
    int ret = http_upload_timer_log(text);
    if (ret != 0) PR_ERR("http_upload_timer_log err:%d", ret);
    Free(text);
}

// Turns the stored DP text into a command like one from the cloud and posts it to the data-point
// engine. The upload of the timer log is a side job: if it is skipped or can't be queued, the
// command is still sent.
void Execute(const Timer& t)
{
    if (!t.has_dps) {
        PR_ERR("pTimer->dps_info is NULL");
        return;
    }
    PR_DEBUG("execute timer task: %s", t.dps.c_str());
    cJSON* cmd = cJSON_CreateObject();
    cJSON* dps = cJSON_Parse(t.dps.c_str());
    if (cmd == nullptr || dps == nullptr) {
        // cJSON_Delete accepts null, so the one that was created is freed whichever failed.
        cJSON_Delete(cmd);
        cJSON_Delete(dps);
        PR_ERR("execute timer fails %d", OPRT_MALLOC_FAILED);
        return;
    }
    // From here on dps belongs to cmd and must not be deleted by itself.
    cJSON_AddItemToObject(cmd, "dps", dps);
    if (get_gw_ext_stat() == GW_EXT_UPGRADING) {
        PR_DEBUG("gateway at upgrade status. skip upload timer log");
    } else {
        // "id" and "time" are meant for the log. They stay in the command as well, where
        // PrepareCmd reads just "ctype" and "dps".
        cJSON_AddStringToObject(cmd, "id", t.has_id ? t.id.c_str() : "");
        cJSON_AddNumberToObject(cmd, "time", static_cast<double>(uni_get_summer_adjusted_time()));
        char* text = cJSON_PrintUnformatted(cmd);
        if (text != nullptr) {
            const size_t n = strlen(text) + 1;
            // The worker releases its text with Free, while cJSON's text needs cJSON_free; hence
            // the copy.
            auto* copy = static_cast<char*>(Malloc(n));
            if (copy != nullptr) {
                memcpy(copy, text, n);
                // If the job isn't queued, no worker will free the copy.
                if (kx_work_queue_add(UploadTimerLog, copy) != 0) Free(copy);
            }
            cJSON_free(text);
        }
    }
    // Source 2 is DP_CMD_TIMER. Without "devId" or "cid" the command addresses the device itself.
    const sf_cmd_msg_t msg = {2, cmd};
    int ret = send_gw_dev_cmd(&msg);
    if (ret != 0) PR_ERR("execute timer fails %d", ret);
}

// Compares each timer with the current local minute. A timer matches only during its own minute,
// so a tick has to fall into it; a missed minute is not made up for. The caller holds mu.
void CheckTasks()
{
    TimerState& g = G();
    // The user set the timers in the device's local time: zone and summer
    // time both apply.
    POSIX_TM_S tm{};
    if (uni_get_local_tm(&tm) != 0) {
        PR_ERR("get timer err");
        return;
    }
    // tm_wday counts from Sunday = 0, the mask from bit 6 downwards: Sunday gives 0x40, Wednesday
    // 0x40 >> 3 = 0x08, Saturday 0x01.
    const uint32_t day_bit = 0x40u >> tm.tm_wday;
    for (Timer& t : g.arr) {
        if (t.status == 0) continue;
        const bool at = t.hour == tm.tm_hour && t.minute == tm.tm_min;
        if (t.loop) {
            if (!(at && (t.week & day_bit) != 0)) {
                // Outside its minute a weekly timer is armed again, ready for its next day.
                t.status = 1;
                continue;
            }
            // Several ticks can fall into one minute; status 2 lets just the first of them fire.
            if (t.status != 1) continue;
            PR_DEBUG("loop timer trigger %d %d:%d. %s", tm.tm_wday, t.hour, t.minute,
                     t.has_id ? t.id.c_str() : "");
            Execute(t);
            t.status = 2;
        } else if (at && t.year == tm.tm_year + 1900 && t.month == tm.tm_mon + 1 &&
                   t.day == tm.tm_mday) {
            PR_DEBUG("single timer trigger %d-%d-%d %d:%d. %s", t.year, t.month, t.day, t.hour,
                     t.minute, t.has_id ? t.id.c_str() : "");
            Execute(t);
            // The slot is emptied in place, since erasing it would upset the running loop. AddTask
            // reuses it later.
            t = Timer{};
            g.count--;
            PR_DEBUG("Delete Timer Task. cnt:%d", g.count);
        }
    }
}

// The periodic tick. mu is held throughout, cloud requests included, so the other functions that
// take it may wait that long. A fetch comes before the check, so timers just loaded can fire in
// the same tick.
void QueryFunc(TimerMsgHandle)
{
    TimerState& g = G();
    std::lock_guard<std::mutex> lk(g.mu);
    PR_DEBUG("timer task query, update cnt:%d", g.tick);
    g.tick++;
    // The counter also runs while the network class is not 2, so an overdue fetch starts at the
    // first tick with it. The timers themselves are checked without a connection too.
    if (gw_get_nw_class() == 2 && (g.tick > kTickFetch || g.update == 1)) UpdateFromCloud();
    if (g.count > 0) CheckTasks();
}

}  // namespace

// Sets up the array, the log sequence and the periodic tick, then loads the stored timers. A
// second call after success changes nothing. If the tick can't be created or started, inited stays
// false and the call fails, while a missing log sequence is only logged.
extern "C" int timer_task_init(int count)
{
    TimerState& g = G();
    std::lock_guard<std::mutex> lk(g.mu);
    if (g.inited) return OPRT_OK;
    if (count <= 0) return OPRT_INVALID_PARM;
    g.arr.assign(static_cast<size_t>(count), Timer{});
    int ret = create_log_seq("timer", log_serv_handle_err_log_seq_cb, &g.ls);
    if (ret != 0) PR_ERR("create log seq <timer> fail..%d", ret);
    ret = cmmod_cr_tm_msg_hand(QueryFunc, nullptr, &g.tm);
    if (ret != 0) {
        PR_ERR("cmmod_cr_tm_msg_hand fail.%d", ret);
        return OPRT_COM_ERROR;
    }
    // The tick may come due before the state below is set, but QueryFunc waits for mu, which is
    // held until this function returns.
    ret = cmmod_start_tm_msg(g.tm, TIMER_TASK_TICK_MS, 1);
    if (ret != 0) {
        PR_ERR("tm_msg start TIMEID[%d] err %d", g.tm->timerID, ret);
        return OPRT_COM_ERROR;
    }
    g.step = static_cast<size_t>(count);
    g.count = 0;
    // Makes the first tick with a connection fetch, rather than the hundredth.
    g.update = 1;
    g.tick = 0;
    g.inited = true;
    LoadFromDisk();
    return OPRT_OK;
}

extern "C" int timer_task_update_request(void)
{
    TimerState& g = G();
    std::lock_guard<std::mutex> lk(g.mu);
    // Clearing a pending update keeps the next tick from fetching; the counter goes 98, 99, 100
    // and passes kTickFetch at the second tick.
    g.update = 0;
    g.tick = kTickRequest;
    return OPRT_OK;
}

namespace {
void TimerUpdateHook() { timer_task_update_request(); }
}  // namespace

extern "C" void timer_task_fill_mqc_hooks(mqc_app_hooks_t* hooks)
{
    if (hooks != nullptr) hooks->timer_update = TimerUpdateHook;
}

// Adds elements to the present list without clearing or saving it. Returns the number added, which
// leaves out malformed ones, or an error code.
extern "C" int timer_task_add_cloud_items(const cJSON* timers, int want)
{
    TimerState& g = G();
    std::lock_guard<std::mutex> lk(g.mu);
    if (!cJSON_IsArray(timers) || want < 0 || want > TIMER_TASK_CLOUD_MAX) return OPRT_INVALID_PARM;
    // Without timer_task_init step is still 0, and AddTask could not grow the array.
    if (g.step == 0) g.step = TIMER_TASK_PAGE;
    return AddCloudItems(timers, want, 0);
}

extern "C" int timer_task_count(void)
{
    std::lock_guard<std::mutex> lk(G().mu);
    return G().count;
}

// Counts free slots too, so it can exceed timer_task_count.
extern "C" int timer_task_capacity(void)
{
    std::lock_guard<std::mutex> lk(G().mu);
    return static_cast<int>(G().arr.size());
}

extern "C" void timer_task_reset_for_test(void)
{
    TimerState& g = G();
    TimerMsgHandle tm;
    {
        std::lock_guard<std::mutex> lk(g.mu);
        // The handle is taken out under the lock but stopped after releasing it: QueryFunc needs
        // mu as well, and a stop that waited for a running tick would otherwise never return.
        tm = g.tm;
        g.tm = nullptr;
    }
    if (tm != nullptr) {
        cmmod_stop_tm_msg(tm);
        cmmod_release_tm_msg(tm);
    }
    std::lock_guard<std::mutex> lk(g.mu);
    if (g.ls != nullptr) delete_log_seq(g.ls);
    g.ls = nullptr;
    g.arr.clear();
    g.count = 0;
    g.update = 0;
    g.tick = 0;
    g.last_fetch = 0;
    // Lets timer_task_init run in full again.
    g.inited = false;
}
