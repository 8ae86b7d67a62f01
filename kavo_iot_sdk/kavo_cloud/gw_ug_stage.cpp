// Staging of a downloaded firmware image (see gw_ug_stage.h).
#include "gw_ug_stage.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

#include "kavo_error.h"
#include "uni_log.h"

// Collects a firmware download in a temporary file and moves it onto the target once the download
// is reported good. gw_ug_stage_create opens the file, the data callback appends to it, and the
// notify callback commits or discards it and passes the final result on. All of them share this
// struct under mu; fd is -1 when no file is open, and an empty temp means there is nothing left to
// remove. The stage must outlive the last callback, since priv points to it.
struct gw_ug_stage {
    std::mutex mu;
    std::string target;
    std::string temp;
    int fd = -1;
    // Set by the first failed write and not cleared again, so Commit refuses the image even if the
    // download itself ends with 0.
    int failed = 0;
    bool done = false;
    int result = 0;
    gw_ug_notify_fn then = nullptr;
    void* then_priv = nullptr;
};

namespace {

int WriteAll(int fd, const uint8_t* p, uint32_t len)
{
    // write may take fewer bytes than asked: if 1000 of 4096 are taken, the loop goes on with the
    // other 3096. A return of 0 counts as an error, or the loop might not end.
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return OPRT_COM_ERROR;
        p += n;
        len -= static_cast<uint32_t>(n);
    }
    return OPRT_OK;
}

// Can be called again after a commit or an earlier discard: fd -1 and the empty name turn it into
// a no-op.
void Discard(gw_ug_stage_t* s)
{
    if (s->fd >= 0) close(s->fd);
    s->fd = -1;
    if (!s->temp.empty()) unlink(s->temp.c_str());
    s->temp.clear();
}

int Commit(gw_ug_stage_t* s)
{
    if (s->failed || fsync(s->fd) != 0 || close(s->fd) != 0) {
        s->fd = -1;
        Discard(s);
        return OPRT_COM_ERROR;
    }
    s->fd = -1;
    // The temporary file lies in the target's directory, so the rename replaces the target in one
    // step and a reader sees either the old or the new image. The sync comes first so that the
    // name doesn't move to data that is not on the disk yet.
    if (rename(s->temp.c_str(), s->target.c_str()) != 0) {
        PR_ERR("firmware image rename failed:%d", errno);
        Discard(s);
        return OPRT_COM_ERROR;
    }
    // The name no longer exists, so a later Discard must not try to remove it.
    s->temp.clear();
    return OPRT_OK;
}

}  // namespace

extern "C" int gw_ug_stage_create(const char* target, gw_ug_notify_fn then, void* then_priv,
                                  gw_ug_stage_t** out)
{
    if (target == nullptr || target[0] == '\0' || out == nullptr) return OPRT_INVALID_PARM;
    auto s = std::make_unique<gw_ug_stage_t>();
    s->target = target;
    std::string tmpl = s->target + ".part-XXXXXX";
    s->fd = mkstemp(tmpl.data());  // O_EXCL, mode 0600
    if (s->fd < 0) {
        PR_ERR("firmware staging file fails:%d", errno);
        return OPRT_COM_ERROR;
    }
    s->temp = tmpl;
    s->then = then;
    s->then_priv = then_priv;
    *out = s.release();
    return OPRT_OK;
}

extern "C" int gw_ug_stage_data_cb(const gw_ug_info_t*, uint32_t, uint32_t, const uint8_t* data,
                                   uint32_t len, uint32_t* remain, void* priv)
{
    auto* s = static_cast<gw_ug_stage_t*>(priv);
    if (s == nullptr || remain == nullptr) return OPRT_INVALID_PARM;
    std::lock_guard<std::mutex> lk(s->mu);
    *remain = 0;
    // The offset is ignored: bytes are appended in the order of the calls. Once the stage has
    // ended, fd is -1 and further data is refused.
    if (s->fd < 0 || WriteAll(s->fd, data, len) != OPRT_OK) {
        s->failed = 1;
        return OPRT_COM_ERROR;
    }
    return OPRT_OK;
}

extern "C" void gw_ug_stage_notify_cb(const gw_ug_info_t* info, int result, void* priv)
{
    auto* s = static_cast<gw_ug_stage_t*>(priv);
    if (s == nullptr) return;
    gw_ug_notify_fn then = nullptr;
    void* then_priv = nullptr;
    {
        std::lock_guard<std::mutex> lk(s->mu);
        if (result == OPRT_OK) result = Commit(s);
        else Discard(s);
        s->done = true;
        s->result = result;
        then = s->then;
        then_priv = s->then_priv;
    }
    // Called without the lock and as the last step, so the application may call gw_ug_stage_done
    // or even gw_ug_stage_free from here.
    if (then != nullptr) then(info, result, then_priv);
}

extern "C" int gw_ug_stage_done(gw_ug_stage_t* s, int* result)
{
    if (s == nullptr) return 0;
    std::lock_guard<std::mutex> lk(s->mu);
    // *result is written only after the notify came; before that the caller's value stays.
    if (s->done && result != nullptr) *result = s->result;
    return s->done ? 1 : 0;
}

extern "C" void gw_ug_stage_free(gw_ug_stage_t* s)
{
    if (s == nullptr) return;
    {
        // The inner scope releases the mutex before the delete, because destroying a locked mutex
        // is undefined.
        std::lock_guard<std::mutex> lk(s->mu);
        Discard(s);
    }
    delete s;
}
