// Log sequences: ring of the last ten steps of an activity, frozen by an error.
#include "log_seq.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "mem_pool.h"
#include "uni_log.h"

namespace {

// Keeps the last ten steps of one activity in a ring and turns them into one line of text once an
// error has stopped the recording. Both insert calls go through Insert, which cleans the record,
// stores it under the sequence's mutex and, for an error, freezes the ring and runs the callback
// after unlocking. make_log_seq_string works only on a frozen sequence, so the usual order is
// steps, error, rendering, then clear_log_seq before new steps can be stored. The write index has
// two meanings, next free slot while recording and error slot once frozen, and Newest hides that
// difference.
constexpr uint8_t kNoError = 255;
constexpr uint8_t kStateEmpty = 0;
constexpr uint8_t kStateNormal = 1;
constexpr uint8_t kStateFrozen = 2;
const char kFormatVersion[] = "30.01";

// Holds the mutex for a scope, so the early returns in Insert and make_log_seq_string release it
// too.
class SeqLock {
 public:
    explicit SeqLock(MutexHandle m) : m_(m) { MutexLock(m_); }
    ~SeqLock() { MutexUnlock(m_); }
    SeqLock(const SeqLock&) = delete;
    SeqLock& operator=(const SeqLock&) = delete;

 private:
    MutexHandle m_;
};

// A copy with the text cut to its field, so that records compare and print
// the same whatever the caller left after the NUL.
ls_data_t Normalised(const ls_data_t* d)
{
    ls_data_t r;
    memcpy(&r, d, sizeof(r));
    r.reserved[0] = r.reserved[1] = 0;
    if (r.type == LDT_STRING) {
        size_t n = strnlen(d->value.text, LOG_SEQ_TEXT_MAX);
        memset(r.value.text, 0, sizeof(r.value.text));
        memcpy(r.value.text, d->value.text, n);
    }
    return r;
}

// An error insert leaves widx on the error's own slot, while a normal insert moves it on. While
// recording, the newest record is thus one slot back: widx 0 gives (0 + 9) % 10 = 9. Meaningful
// only when count is above 0.
uint8_t Newest(const log_seq_t* ls)
{
    return ls->state == kStateFrozen ? ls->widx
                                     : static_cast<uint8_t>((ls->widx + LOG_SEQ_RECORDS - 1) %
                                                            LOG_SEQ_RECORDS);
}

// Appends text at *pos within size; false on a formatting error. Output
// that does not fit is cut at the buffer end.
bool Put(char* buf, size_t size, size_t* pos, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
bool Put(char* buf, size_t size, size_t* pos, const char* fmt, ...)
{
    // One byte stays reserved for the NUL. A full buffer counts as success, so overlong output is
    // cut rather than failing the rendering.
    if (*pos >= size - 1) return true;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *pos, size - *pos, fmt, ap);
    va_end(ap);
    if (n < 0) return false;
    *pos += static_cast<size_t>(n);
    // vsnprintf returns the length it wanted, not what it stored. With size 242 and pos 240, an
    // 8-character text stores one character and the NUL, and pos goes from 248 back to 241.
    if (*pos > size - 1) *pos = size - 1;
    return true;
}

bool PutTime(char* buf, size_t size, size_t* pos, TIME_T t)
{
    POSIX_TM_S tm{};
    if (uni_posix_to_tm(t, &tm) != 0) return false;
    return Put(buf, size, pos, "%02d-%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
               tm.tm_min, tm.tm_sec);
}

bool PutRecord(char* buf, size_t size, size_t* pos, const ls_data_t& r)
{
    switch (r.type) {
    case LDT_DEC: return Put(buf, size, pos, "%d:%d", r.id, r.value.val);
    case LDT_HEX: return Put(buf, size, pos, "%d:0x%x", r.id, static_cast<unsigned>(r.value.val));
    case LDT_TIMESTAMP:
        return Put(buf, size, pos, "%d:", r.id) &&
               PutTime(buf, size, pos, static_cast<TIME_T>(static_cast<uint32_t>(r.value.val)));
    case LDT_STRING:
        return Put(buf, size, pos, "%d:%.*s", r.id, LOG_SEQ_TEXT_MAX, r.value.text);
    default: return Put(buf, size, pos, "%d", r.id);
    }
}

int Insert(log_seq_t* ls, const ls_data_t* data, bool error)
{
    if (ls == nullptr || data == nullptr) return OPRT_INVALID_PARM;
    ls_data_t rec = Normalised(data);
    log_seq_err_cb cb = nullptr;
    TIME_T err_time = 0;
    uint8_t repeat = 0;
    {
        SeqLock lk(ls->mutex);
        PR_TRACE("seq: %d", rec.id);
        // A normal step with the id and type of the newest record replaces its value instead of
        // using a slot, so a repeated step doesn't push out older ones. This comes before the
        // frozen test, so a matching step still returns OPRT_OK on a frozen sequence and updates
        // the error record's value there.
        if (!error && ls->count > 0) {
            ls_data_t& newest = ls->records[Newest(ls)];
            if (newest.id == rec.id && newest.type == rec.type) {
                newest.value = rec.value;
                return OPRT_OK;
            }
        }
        if (ls->state == kStateFrozen) return OPRT_LOG_SEQ_FROZEN;
        ls->state = error ? kStateFrozen : kStateNormal;
        // Once ten records are held, widx points at the oldest one, which is overwritten here
        // while count stays at 10.
        ls->records[ls->widx] = rec;
        if (ls->count < LOG_SEQ_RECORDS) ls->count++;
        if (!error) {
            ls->widx = static_cast<uint8_t>((ls->widx + 1) % LOG_SEQ_RECORDS);
            return OPRT_OK;
        }
        ls->err_time = uni_get_posix_time();
        // last_err outlives clear_log_seq, so repeats are counted across runs: error A gives 0, A
        // again after a clear gives 1, and a different error B gives 0. The comparison includes
        // the value, so the same id with another value counts as a new error.
        if (ls->last_err.id == kNoError || memcmp(&ls->last_err, &rec, sizeof(rec)) != 0) {
            ls->repeat = 0;
            ls->last_err = rec;
        } else {
            ls->repeat++;
        }
        cb = ls->err_cb;
        err_time = ls->err_time;
        repeat = ls->repeat;
    }
    // The callback may call make_log_seq_string, which locks the same mutex, so it has to run
    // after the unlock. It gets the copies of time and repeat count taken under the lock.
    if (cb != nullptr) cb(ls, err_time, repeat);
    return OPRT_OK;
}

}  // namespace

extern "C" int create_log_seq(const char* name, log_seq_err_cb err_cb, log_seq_t** ls)
{
    if (name == nullptr || ls == nullptr) return OPRT_INVALID_PARM;
    size_t n = strlen(name);
    if (n > LOG_SEQ_NAME_MAX) {
        PR_ERR("strlen(ls_name):%d is too long,the max len is %d", static_cast<int>(n),
               LOG_SEQ_NAME_MAX);
        return OPRT_INVALID_PARM;
    }
    auto* seq = static_cast<log_seq_t*>(Malloc(sizeof(log_seq_t)));
    if (seq == nullptr) return OPRT_MALLOC_FAILED;
    memset(seq, 0, sizeof(*seq));
    int ret = CreateMutexAndInit(&seq->mutex);
    if (ret != 0) {
        Free(seq);
        return ret;
    }
    memcpy(seq->name, name, n);
    seq->err_cb = err_cb;
    // Zero could be a real id, so the "no error yet" mark has to be set after the memset.
    seq->last_err.id = kNoError;
    *ls = seq;
    return OPRT_OK;
}

// The mutex goes with the record, so no other thread may still be using the sequence.
extern "C" int delete_log_seq(log_seq_t* ls)
{
    if (ls == nullptr) return OPRT_INVALID_PARM;
    MutexRelease(ls->mutex);
    Free(ls);
    return OPRT_OK;
}

// Leaves last_err and repeat alone, so that the next error can be compared with the previous one.
// Old records stay in memory but are out of reach with count 0.
extern "C" int clear_log_seq(log_seq_t* ls)
{
    if (ls == nullptr) return OPRT_INVALID_PARM;
    SeqLock lk(ls->mutex);
    ls->state = kStateEmpty;
    ls->widx = 0;
    ls->count = 0;
    ls->err_time = 0;
    return OPRT_OK;
}

extern "C" int insert_log_seq(log_seq_t* ls, const ls_data_t* data)
{
    return Insert(ls, data, false);
}

extern "C" int insert_error_log_seq(log_seq_t* ls, const ls_data_t* data)
{
    return Insert(ls, data, true);
}

// Holds the mutex for the whole rendering, so inserts from other threads wait. *out stays NULL on
// each failure once the arguments are accepted.
extern "C" int make_log_seq_string(log_seq_t* ls, char** out)
{
    if (ls == nullptr || out == nullptr) return OPRT_INVALID_PARM;
    *out = nullptr;
    SeqLock lk(ls->mutex);
    if (ls->state != kStateFrozen) return OPRT_LOG_SEQ_NOT_FROZEN;
    // Ten text records of full length don't fit: each can take 3 + 1 + 19 = 23 characters, which
    // with nine separators makes 257. The tail, including the closing bracket, is then cut.
    char* buf = static_cast<char*>(Malloc(LOG_SEQ_STRING_SIZE));
    if (buf == nullptr) return OPRT_MALLOC_FAILED;
    const size_t size = LOG_SEQ_STRING_SIZE;
    size_t pos = 0;
    buf[0] = '\0';
    auto fail = [buf](const char* what) {
        PR_ERR("%s", what);
        Free(buf);
        return OPRT_COM_ERROR;
    };
    if (!Put(buf, size, &pos, "%s | %s", ls->name, kFormatVersion)) {
        return fail("make log \"seq name\" error");
    }
    // Sequences with these two names are rendered without error time and repeat count.
    bool net_cfg = strcmp(ls->name, "ap_cfg") == 0 || strcmp(ls->name, "smt_cfg") == 0;
    if (!net_cfg) {
        if (!Put(buf, size, &pos, " | ") || !PutTime(buf, size, &pos, ls->err_time)) {
            return fail("make log \"seq time\" error");
        }
        if (!Put(buf, size, &pos, " | erc:%d", ls->repeat)) {
            return fail("make log seq \"error repeat count\" error");
        }
    }
    if (!Put(buf, size, &pos, " | [")) return fail("make log \"seq time\" error");
    uint8_t newest = Newest(ls);
    // Steps back count - 1 slots from the newest; the added ring size keeps the sum from going
    // negative. Newest 2 with count 3 gives (2 + 11 - 3) % 10 = 0, and newest 3 with a full ring
    // gives 4.
    uint8_t first = static_cast<uint8_t>((newest + LOG_SEQ_RECORDS + 1 - ls->count) % LOG_SEQ_RECORDS);
    for (uint8_t i = 0; i < ls->count; ++i) {
        const ls_data_t& r = ls->records[(first + i) % LOG_SEQ_RECORDS];
        if (i > 0 && !Put(buf, size, &pos, " | ")) return fail("call sprintf error");
        if (!PutRecord(buf, size, &pos, r)) return fail("call sprintf error");
    }
    if (!Put(buf, size, &pos, "]")) return fail("call sprintf error");
    *out = buf;
    return OPRT_OK;
}
