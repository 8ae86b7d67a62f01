// Message queue of the P2P transport (see kavo_p2p_msg_queue.h). The queue
// owns a copy of every message; a pop into a short buffer takes the front of
// the head message and leaves the rest queued.
#include "kavo_p2p_msg_queue.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "kavo_p2p_log.h"

// Passes typed byte messages between threads through a deque guarded by a mutex, with a condition
// variable for waiting pops. The three pops differ in how they wait and share one routine that can
// hand out a message in pieces. The running total counts unread bytes, not messages, so push, pop
// and move must keep it in step with the deque. Closing is final: from then on a valid push and
// the pops return -1, even if messages remain.
struct kavo_p2p_msg_queue {
    struct Msg {
        int type;
        std::vector<unsigned char> data;
        // Bytes of data already popped; the unread part starts here.
        size_t off;
    };
    std::deque<Msg> msgs;
    int total = 0;
    bool closed = false;
    std::mutex mu;
    std::condition_variable cv;
};

namespace {

using Lock = std::unique_lock<std::mutex>;

// The caller must hold mu and have made sure that a message is queued. The return value is the
// number of bytes taken.
int pop_head(kavo_p2p_msg_queue *q, int *out_type, void *buf, int *length)
{
    kavo_p2p_msg_queue::Msg &m = q->msgs.front();
    const int held = static_cast<int>(m.data.size() - m.off);
    if (out_type) {
        *out_type = m.type;
    }
    int n = held;
    // A message of 10 bytes popped with room for 4 gives 4, moves off to 4 and stays in front; the
    // next pop with room for 8 gets the other 6, sets *length to 6 and removes it. Both report the
    // same type.
    if (*length < held) {
        n = *length < 0 ? 0 : *length;
        std::memcpy(buf, m.data.data() + m.off, static_cast<size_t>(n));
        m.off += static_cast<size_t>(n);
    } else {
        if (held > 0) {
            std::memcpy(buf, m.data.data() + m.off, static_cast<size_t>(held));
        }
        *length = held;
        q->msgs.pop_front();
    }
    q->total -= n;
    q->cv.notify_one();
    return n;
}

} // namespace

kavo_p2p_msg_queue *kavo_p2p_msg_queue_create(void)
{
    return std::make_unique<kavo_p2p_msg_queue>().release();
}

void kavo_p2p_msg_queue_close(kavo_p2p_msg_queue *q)
{
    if (!q) {
        return;
    }
    Lock lk(q->mu);
    q->closed = true;
    q->cv.notify_one();
}

void kavo_p2p_msg_queue_destroy(kavo_p2p_msg_queue *q)
{
    std::unique_ptr<kavo_p2p_msg_queue> owned(q);
    // The total is read without the lock, so no other thread may still be using the queue.
    if (owned && owned->total > 0) {
        KAVO_P2P_LOG(KAVO_P2P_LOG_ERROR, "src/kavo_msg_queue", "destroy msg, remain size = %d\n", owned->total);
    }
}

int kavo_p2p_msg_queue_size(kavo_p2p_msg_queue *q)
{
    Lock lk(q->mu);
    return q->total;
}

int kavo_p2p_msg_queue_push(kavo_p2p_msg_queue *q, int type, const void *data, int length)
{
    // Null data is accepted for a message of zero length. Bad input returns 0, while -1 is kept
    // for a closed queue.
    if (!q || length < 0 || length > KAVO_P2P_MSG_MAX || (!data && length > 0)) {
        return 0;
    }
    const auto *b = static_cast<const unsigned char *>(data);
    // The copy is made before locking, so allocation does not hold up other threads.
    kavo_p2p_msg_queue::Msg m{type, std::vector<unsigned char>(b, b + length), 0};
    Lock lk(q->mu);
    if (q->closed) {
        return -1;
    }
    q->msgs.push_back(std::move(m));
    q->total += length;
    q->cv.notify_one();
    return length;
}

int kavo_p2p_msg_queue_push_log(kavo_p2p_msg_queue *q, int type, const char *type_text, const char *fmt, ...)
{
    char context[1004];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 1003 characters is cut off, and the buffer stays terminated.
    std::vsnprintf(context, sizeof context, fmt, ap);
    va_end(ap);
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    tm parts{};
    const time_t secs = ts.tv_sec;
    localtime_r(&secs, &parts);
    char hms[16];
    std::strftime(hms, sizeof hms, "%H:%M:%S", &parts);
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%s.%09lu ", hms, static_cast<unsigned long>(ts.tv_nsec));
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> obj(cJSON_CreateObject(), cJSON_Delete);
    if (!obj) {
        return 0;
    }
    cJSON_AddStringToObject(obj.get(), "type", type_text ? type_text : "");
    cJSON_AddStringToObject(obj.get(), "time", stamp);
    cJSON_AddStringToObject(obj.get(), "context", context);
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(obj.get()), cJSON_free);
    if (!text) {
        return 0;
    }
    // The JSON is queued without its terminator, so a reader must go by the popped length.
    return kavo_p2p_msg_queue_push(q, type, text.get(), static_cast<int>(std::strlen(text.get())));
}

int kavo_p2p_msg_queue_pop(kavo_p2p_msg_queue *q, int *out_type, void *buf, int *length)
{
    Lock lk(q->mu);
    // The predicate handles spurious wakeups as well as a message or a close that came before the
    // wait.
    q->cv.wait(lk, [q] { return q->closed || !q->msgs.empty(); });
    if (q->closed) {
        return -1;
    }
    return pop_head(q, out_type, buf, length);
}

int kavo_p2p_msg_queue_pop_timeout(kavo_p2p_msg_queue *q, int *out_type, void *buf, int *length, int ms)
{
    Lock lk(q->mu);
    if (q->closed) {
        return -1;
    }
    if (q->msgs.empty()) {
        q->cv.wait_for(lk, std::chrono::milliseconds(ms < 0 ? 0 : ms));
    }
    if (q->closed) {
        return -1;
    }
    if (q->msgs.empty()) {
        *length = 0;
        return 0;
    }
    return pop_head(q, out_type, buf, length);
}

int kavo_p2p_msg_queue_try_pop(kavo_p2p_msg_queue *q, int *out_type, void *buf, int *length)
{
    Lock lk(q->mu);
    if (q->closed) {
        return -1;
    }
    if (q->msgs.empty()) {
        // Leaves *length as the caller set it, unlike the timed pop, which sets it to 0.
        return 0;
    }
    return pop_head(q, out_type, buf, length);
}

int kavo_p2p_msg_queue_move(kavo_p2p_msg_queue *from, kavo_p2p_msg_queue *to)
{
    if (!from || !to || from == to) {
        return -1;
    }
    // Takes both mutexes with deadlock avoidance, so two moves in opposite directions cannot block
    // each other. Locking one mutex twice would be undefined, hence the from == to test above.
    std::scoped_lock lk(from->mu, to->mu);
    if (from->closed) {
        return -1;
    }
    // Replaces whatever the target held, so its total is assigned and not added to.
    to->msgs = std::move(from->msgs);
    to->total = from->total;
    // A moved-from deque has unspecified content, so it is cleared to agree with a total of 0.
    from->msgs.clear();
    from->total = 0;
    from->cv.notify_one();
    return 0;
}
