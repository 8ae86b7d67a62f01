// The log upload on the cloud's request (see gw_log_upload.h).
#include "gw_log_upload.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <string>

#include "board/path.h"
#include "gw_cntl.h"
#include "kavo_error.h"
#include "mqc_app.h"
#include "uni_log.h"
#include "uni_time.h"

namespace {

// Turns a request id into a stored copy of the log file and a report of where it lies. The posting
// functions only bound the id and queue it; the handler later reads the whole file into memory,
// names the object, hands it to the installed store and reports the place with mqc_log_notify. A
// step that fails there ends the run with a log line and no report. The store record is shared by
// installer and handler, so it is touched only under this mutex.
std::mutex g_mu;
gw_log_store_t g_store = {};

// Hands out a copy so that put_log runs without the lock: a long upload does not hold up
// gw_log_upload_set_store, and an upload already under way keeps the store it began with.
gw_log_store_t Store()
{
    std::lock_guard<std::mutex> lk(g_mu);
    return g_store;
}

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

// The whole log file into out. 0, or -1 with the reason logged.
int ReadLog(std::string* out)
{
    const std::string path = board_path(GW_LOG_FILE);
    std::unique_ptr<FILE, FileCloser> f(fopen(path.c_str(), "rb"));
    if (!f) {
        if (errno == ENOENT) {
            PR_ERR("no log file exist");
        } else {
            PR_ERR("fail to open file:%s", GW_LOG_FILE);
        }
        return OPRT_COM_ERROR;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) out->append(buf, n);
    // fread returns 0 at the end of the file and on an error alike; without this test a partly
    // read log would be stored as if it were whole.
    if (ferror(f.get())) {
        PR_ERR("fail to open file:%s", GW_LOG_FILE);
        return OPRT_COM_ERROR;
    }
    return OPRT_OK;
}

// "<device id>_YYYYMMDDhhmmss.log" in local time.
std::string ObjectName()
{
    POSIX_TM_S tm{};
    uni_get_local_tm(&tm);
    char name[96];
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 202401.
    snprintf(name, sizeof name, "%s_%d%02d%02d%02d%02d%02d.log", kavo_iot_get_gw_id(),
             tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return name;
}

}  // namespace

extern "C" void gw_log_upload_set_store(const gw_log_store_t* store)
{
    std::lock_guard<std::mutex> lk(g_mu);
    g_store = store != nullptr ? *store : gw_log_store_t{};
}

extern "C" int gw_post_upload_log(const char* id, uint32_t len)
{
    if (id == nullptr || len == 0) return OPRT_INVALID_PARM;
    // The id needs no terminator: at most 64 bytes are looked at, so a len of 70 keeps the first
    // 64, and an earlier zero byte ends it sooner.
    const std::string copy(id, strnlen(id, len < GW_LOG_REQ_ID_MAX ? len : GW_LOG_REQ_ID_MAX));
    if (copy.empty()) return OPRT_INVALID_PARM;
    // With its terminator: the handler reads a text.
    return gw_cntl_post_msg(GW_MSG_UPLOAD_LOG, copy.c_str(), static_cast<uint32_t>(copy.size() + 1));
}

extern "C" int gw_upload_log_req(const char* id)
{
    if (id == nullptr) return OPRT_INVALID_PARM;
    return gw_post_upload_log(id, static_cast<uint32_t>(strlen(id)));
}

extern "C" void __gw_upload_log_cb(MsgEntry* m)
{
    if (m == nullptr || m->pMsgData == nullptr || m->msgDataLen == 0) {
        PR_ERR("Param is null.");
        return;
    }
    const char* data = static_cast<const char*>(m->pMsgData);
    const std::string id(data, strnlen(data, m->msgDataLen));
    std::string log;
    if (ReadLog(&log) != OPRT_OK) return;
    const gw_log_store_t store = Store();
    if (store.put_log == nullptr) {
        PR_ERR("no log store");
        return;
    }
    const std::string name = ObjectName();
    char host[GW_LOG_HOST_SIZE] = "";
    char path[GW_LOG_PATH_SIZE] = "";
    int ret = store.put_log(name.c_str(), reinterpret_cast<const uint8_t*>(log.data()),
                            static_cast<uint32_t>(log.size()), host, path);
    if (ret != OPRT_OK) {
        PR_ERR("fail to upload log file ret: %d.", ret);
        return;
    }
    // Forces an end on both texts, even if the store filled a buffer to its last byte.
    host[sizeof host - 1] = '\0';
    path[sizeof path - 1] = '\0';
    mqc_log_notify(id.c_str(), host, path, name.c_str(), nullptr);
}

extern "C" void gw_log_upload_install(void)
{
    gw_cntl_set_msg_handler(GW_MSG_UPLOAD_LOG, __gw_upload_log_cb);
}
