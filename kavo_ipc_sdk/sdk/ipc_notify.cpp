// The camera SDK's notification calls: the door-bell press (MQTT event and
// snapshot on data point 154), the generic notification (stored contents
// named in a message on data point 185, motion rate-limited) and the
// notification with one event picture. Each step is recorded in the
// notification log sequence; a failure adds its error record and clears the
// sequence, which hands it to the log service. The notify mutex serialises
// building and uploading; the rate-limit state is read and written before
// it is taken.
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "kavo_ipc_notification.h"
#include "kavo_ipc_sdk.h"
#include "log_seq.h"
#include "mem_pool.h"
#include "mqc_app.h"
#include "smart_frame.h"
#include "uni_log.h"
#include "uni_time.h"

namespace {

// Counts the attempts in total, not the retries after a first one.
constexpr int kTries = 3;
constexpr uint8_t kSnapshotDp = 154;
constexpr uint8_t kGenericDp = 185;
constexpr uint32_t kReportSeconds = 5;
constexpr int kRefusalsPerRecord = 5;

// Record ids of the three calls.
constexpr uint8_t kBellErr = 10, kBellSize = 11, kBellTime = 14;
constexpr uint8_t kGenericErr = 20, kEventErr = 21, kGenericTime = 22;

// Indexed directly by the event name number, so the order of the entries is part of the interface:
// 0 is motion, the one that is rate-limited, and 1 is the doorbell. Inserting an entry in the
// middle would rename all that follow.
const char* const kEventNames[NOTIFY_EVENT_NAME_MAX + 1] = {
    "ipc_motion", "ipc_doorbell", "ipc_dev_link", "ipc_passby", "ipc_linger",
    "ipc_leave_msg", "ipc_connected", "ipc_unconnected", "ipc_refuse", "ipc_human",
    "ipc_cat", "ipc_car", "ipc_baby_cry", "ipc_bang", "ipc_face",
    "ipc_antibreak", "", "ipc_io_alarm", "ipc_low_battery", "ipc_doorbell_to_154",
    "cover", "ipc_full_battery", "ipc_io_alarm_2"};

// Indexed by a unit's file_type, so 1 gives "jpeg". The callers must check the range 0 to 3 first,
// as UploadUnit does not.
const char* const kSuffixes[] = {"media", "jpeg", "png", "pcm"};

// A function-local static is constructed on first use, and C++ makes that construction
// thread-safe.
std::mutex& NotifyMutex()
{
    static std::mutex mu;
    return mu;
}

// Motion rate limit: the last sent event-0 time and the refusals since the
// last "too_fast" record.
std::atomic<TIME_T> g_last_motion{0};
// Shared by all callers, as is g_last_motion; both are atomic because they are touched without the
// notify mutex.
std::atomic<int> g_refusals{0};

// The error record, then the sequence is cleared for the next notification.
void RecordError(uint8_t id, const char* text)
{
    log_seq_t* seq = notify_log_seq();
    ls_data_t d{};
    d.id = id;
    d.type = LDT_STRING;
    snprintf(d.value.text, sizeof d.value.text, "%s", text);
    insert_error_log_seq(seq, &d);
    clear_log_seq(seq);
}

// A message made for capacity files, its own memory released by Free.
struct MessageFree {
    void operator()(notification_message_t* m) const { notification_message_free(m); }
};
using Message = std::unique_ptr<notification_message_t, MessageFree>;

// Empties the message for another try; it keeps the files it was made for.
void ClearMessage(notification_message_t* m)
{
    const int32_t capacity = m->capacity;
    memset(m, 0, sizeof *m + static_cast<size_t>(capacity) * sizeof(notification_file_t));
    m->capacity = capacity;
}

int UploadSnapshot(TIME_T t, const char* suffix, const uint8_t* pic, uint32_t size)
{
    // Declared before the message owner, so the message is freed while the mutex is still held.
    std::lock_guard<std::mutex> lk(NotifyMutex());
    notification_message_t* raw = nullptr;
    if (notification_message_malloc(1, &raw) <= 0) {
        PR_ERR("malloc notification message failed");
        RecordError(kBellErr, "malloc_msg_err");
        return OPRT_COM_ERROR;
    }
    Message msg(raw);
    int ret = OPRT_COM_ERROR;
    for (int i = 0; i < kTries; ++i) {
        // Each try starts from an empty message, so nothing a failed upload may have written is
        // carried into the next one. This is possible because the message holds just the one
        // snapshot.
        ClearMessage(msg.get());
        ret = notification_content_upload_from_buffer(static_cast<int>(t), suffix, pic, size, 0,
                                                      msg.get());
        if (ret == OPRT_OK) break;
    }
    if (ret != OPRT_OK) {
        RecordError(kBellErr, "upload_err");
        return ret;
    }
    PR_DEBUG("send snap done");
    // Runs only after the picture is stored, because the message refers to the uploaded content.
    ret = notification_snapshot_message_upload(kSnapshotDp, msg.get(), kReportSeconds);
    if (ret != OPRT_OK) RecordError(kBellErr, "up_msg_err");
    PR_DEBUG("send dp done");
    return ret;
}

// Refuses event-0 notifications within 59 s of the last one (either side).
bool MotionTooSoon(TIME_T now)
{
    const TIME_T last = g_last_motion.load();
    // Subtracts the smaller time from the larger, so a clock that was set back still gives a
    // positive gap: last 1000 and now 970 make 30, which is refused.
    const TIME_T gap = now > last ? now - last : last - now;
    if (gap >= NOTIFY_MOTION_SPACE_SECONDS) return false;
    printf("EVENT_ADD_SPACE_TIME hasn't reaching\n");
    // Refusals one to four are only printed; the fifth writes one "too_fast" record and restarts
    // the count, which keeps rapid motion from flooding the log.
    if (++g_refusals >= kRefusalsPerRecord) {
        g_refusals = 0;
        RecordError(kGenericErr, "too_fast");
    }
    return true;
}

// Adds one file to a message that may already hold earlier units, so it must not clear the message
// between tries as UploadSnapshot does. The caller has already checked file_type and holds the
// notify mutex.
int UploadUnit(TIME_T t, const notification_unit_t& u, notification_message_t* msg)
{
    int ret = OPRT_COM_ERROR;
    for (int i = 0; i < kTries; ++i) {
        ret = notification_content_upload_from_buffer_generic(
            static_cast<int>(t), kSuffixes[u.file_type], u.data,
            u.len > 0 ? static_cast<uint32_t>(u.len) : 0, u.key, msg);
        if (ret == OPRT_OK) return OPRT_OK;
    }
    RecordError(kGenericErr, "upload_err");
    return ret;
}

}  // namespace

extern "C" int kavo_ipc_notify_door_bell_press_generic(int kind, const uint8_t* pic, uint32_t size,
                                                       int pic_type)
{
    // Kind 0 is a press with a picture and kind 1 a press without one. Kind 1 therefore accepts a
    // null picture and any pic_type.
    if (kind < 0 || kind > 1) {
        PR_ERR("invalid input");
        RecordError(kBellErr, "doorbell_err");
        return OPRT_INVALID_PARM;
    }
    if (kind == 0 && (pic == nullptr || size == 0)) {
        PR_ERR("invalid input");
        RecordError(kBellErr, "snap_err");
        return OPRT_INVALID_PARM;
    }
    const char* suffix = "";
    if (pic_type == 2) {
        suffix = "png";
    } else if (pic_type == 1) {
        // For kind 0 a type other than 1 or 2 is refused before anything is sent, so no event goes
        // out for a picture that could not be uploaded.
        suffix = "jpeg";
    } else if (kind == 0) {
        PR_ERR("unsupported notify data type %d", pic_type);
        RecordError(kBellErr, "type_err");
        return OPRT_INVALID_PARM;
    }
    const char* etype = kind == 0 ? "doorbell" : "ac_doorbell";
    PR_DEBUG("size:%d type %d", static_cast<int>(size), pic_type);
    notify_log_int(kBellSize, static_cast<int32_t>(size));
    // Taken once and used for both the MQTT event and the snapshot upload, so the two carry the
    // same time.
    const TIME_T t = uni_get_posix_time();
    notify_log_int(kBellTime, static_cast<int32_t>(t));
    // The event goes first, so the press is announced without waiting for the picture. If it
    // fails, no snapshot is uploaded.
    int ret = mqc_door_bell_press_generic(etype, static_cast<uint32_t>(t), suffix);
    if (ret != OPRT_OK) {
        RecordError(kBellErr, "mq43_err");
        return ret;
    }
    PR_DEBUG("send mq done");
    if (kind == 1) return OPRT_OK;
    return UploadSnapshot(t, suffix, pic, size);
}

extern "C" int kavo_ipc_door_bell_press(int kind, const uint8_t* pic, uint32_t size, int pic_type)
{
    return kavo_ipc_notify_door_bell_press_generic(kind, pic, size, pic_type);
}

extern "C" int kavo_ipc_notify_generic(const notification_data_t* data)
{
    if (data == nullptr) {
        printf("param is null\n");
        RecordError(kGenericErr, "notify_null");
        return OPRT_COM_ERROR;
    }
    const bool motion = data->name == 0;
    // Checked before the lock and the allocation, so a refused motion event costs little and does
    // not wait behind a running upload.
    if (motion && MotionTooSoon(uni_get_posix_time())) return OPRT_COM_ERROR;
    const int count = data->count > 0 ? data->count : 0;
    // Held until return, through all uploads. std::mutex is not recursive, so nothing called below
    // may enter this function or UploadSnapshot again.
    std::lock_guard<std::mutex> lk(NotifyMutex());
    notification_message_t* raw = nullptr;
    if (notification_message_malloc(count, &raw) <= 0) {
        printf("notification_message_malloc failed\n");
        RecordError(kGenericErr, "malloc_err");
        return OPRT_COM_ERROR;
    }
    Message msg(raw);
    ClearMessage(msg.get());
    // Read again after the lock, because waiting for another notification may have taken a while.
    // All units share this time.
    const TIME_T t = uni_get_posix_time();
    notify_log_int(kGenericTime, static_cast<int32_t>(t));
    int ret = OPRT_OK;
    for (int i = 0; i < count; ++i) {
        const notification_unit_t& u = data->units[i];
        if (u.file_type < 0 || u.file_type > 3) {
            PR_ERR("type is invalid.%d", u.file_type);
            msg.reset();
            RecordError(kGenericErr, "type_err");
            return OPRT_INVALID_PARM;
        }
        ret = UploadUnit(t, u, msg.get());
    }
    if (ret == OPRT_OK) {
        // The range test keeps the table lookup in bounds; a name outside it does not stop the
        // notification.
        const bool known = data->name >= 0 && data->name <= NOTIFY_EVENT_NAME_MAX;
        ret = notification_message_upload_generic(kGenericDp, msg.get(), kReportSeconds,
                                                  known ? kEventNames[data->name] : "",
                                                  data->with, data->type, data->extra);
        if (ret != OPRT_OK) RecordError(kGenericErr, "up_msg_err");
    }
    // The interval starts from this notification's own time, and it starts even when the upload
    // failed. Returns taken before this line leave it unchanged.
    if (motion) g_last_motion = t;
    return ret;
}

extern "C" int kavo_ipc_notify_with_event(const uint8_t* data, uint32_t size, int content_type,
                                          int name)
{
    if (data == nullptr || size == 0) {
        PR_ERR("param error, buffer error\n");
        RecordError(kEventErr, "snap_err");
        return OPRT_INVALID_PARM;
    }
    if (content_type < 0 || content_type > 3) {
        PR_ERR("param error, type error\n");
        RecordError(kEventErr, "type_err");
        return OPRT_INVALID_PARM;
    }
    if (name < 0 || name > NOTIFY_EVENT_NAME_MAX) {
        PR_ERR("param error, name error\n");
        RecordError(kEventErr, "name_err");
        return OPRT_INVALID_PARM;
    }
    // The units follow the header in the same block, so room for one unit is added to the header's
    // size.
    const size_t bytes = sizeof(notification_data_t) + sizeof(notification_unit_t);
    auto* n = static_cast<notification_data_t*>(Malloc(bytes));
    if (n == nullptr) {
        PR_ERR("NOTIFYCATION MALLOC FAILED\n");
        RecordError(kEventErr, "malloc_err");
        return OPRT_MALLOC_FAILED;
    }
    std::unique_ptr<notification_data_t, void (*)(notification_data_t*)> owner(
        n, [](notification_data_t* p) { Free(p); });
    memset(n, 0, bytes);
    n->count = 1;
    n->name = name;
    snprintf(n->type, sizeof n->type, "image");
    snprintf(n->with, sizeof n->with, "resources");
    // Only the pointer is stored. The picture is read during the call below, so the caller's
    // buffer must stay valid until this function returns.
    n->units[0].data = data;
    n->units[0].len = static_cast<int>(size);
    n->units[0].file_type = content_type;
    // The notification's result is the caller's, so a failed motion
    // notification surfaces.
    return kavo_ipc_notify_generic(n);
}
