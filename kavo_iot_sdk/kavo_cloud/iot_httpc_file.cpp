// Cloud file download: a plain GET resumed with Range requests after
// failures, handing the bytes to the caller's data callback piece by piece,
// with a keyed digest of every byte the callback consumed.
#include <string.h>

#include <atomic>
#include <vector>

#include <mbedtls/md.h>

#include "http_inf.h"
#include "iot_httpc.h"
#include "uni_log.h"
#include "uni_string.h"
#include "uni_system.h"

namespace {

// Fetches a file of known length in up to 20 requests and streams it through one fixed buffer. A
// single Download lives across the attempts, so the file position, the unconsumed bytes and the
// running hash survive a broken connection. Each request is given __httpc_getfile_cb, which reads
// the body, offers it to the caller and hashes what was consumed. After a failure the loop in
// httpc_get_file_v10 moves the offset by what that attempt received and asks for the rest. Only a
// successful end reaches Digest, which turns the hash into the keyed result.
constexpr int kAttempts = 20;
constexpr uint32_t kRetryWaitMs = 5000;

// Null selects SleepMs. Atomic because the hook can be replaced while a download on another thread
// is about to wait.
std::atomic<http_file_sleep_fn> g_sleep{nullptr};

// Between pieces file_pos equals offset + this_time: an attempt that starts at 400 and has
// received 250 bytes has file_pos 650. A retry relies on this to ask for exactly the next byte.
struct Download {
    void* user;
    http_get_file_data_cb cb;
    uint32_t this_time;  // bytes received in the current attempt
    uint32_t offset;     // file offset where the current attempt starts
    uint32_t total;
    std::vector<uint8_t> buf;
    uint32_t kept;      // unconsumed bytes carried to the next piece
    uint32_t file_pos;  // bytes of the file received before the current piece
    mbedtls_md_context_t sha;
};

// The running SHA-256 of the consumed bytes (owned by the download).
class Sha256 {
 public:
    // Init comes before setup so that the destructor can free the context even when setup failed.
    // The last argument 0 asks for a plain hash without HMAC buffers; the key comes in later, in
    // Digest.
    explicit Sha256(mbedtls_md_context_t* c) : c_(c)
    {
        mbedtls_md_init(c_);
        ok_ = mbedtls_md_setup(c_, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 0) == 0;
        Restart();
    }
    ~Sha256() { mbedtls_md_free(c_); }
    // A copy would free the same context twice.
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    bool ok() const { return ok_; }
    void Restart()
    {
        if (ok_) mbedtls_md_starts(c_);
    }

 private:
    mbedtls_md_context_t* c_;
    bool ok_ = false;
};

int __httpc_getfile_cb(HttpInfResponse* resp)
{
    auto* d = static_cast<Download*>(resp->user_data);
    if (resp->status_code != 200 && resp->status_code != 206) {
        PR_ERR("download answered with status %d", resp->status_code);
        return OPRT_HTTP_GET_RESP_FAILED;
    }
    // Never more than the announced file, whatever the server sends.
    uint32_t want = resp->chunked ? UINT32_MAX : resp->content_length;
    // The subtraction cannot wrap, because reads are capped at want and file_pos therefore stays
    // within total. With total 1000, file_pos 600 and a content length of 500, want becomes 400
    // and the last 100 bytes are left unread.
    if (d->total - d->file_pos < want) want = d->total - d->file_pos;
    while (d->this_time < want) {
        // New bytes go behind the kept ones. With a buffer of 1024 and 100 kept, 924 fit; if only
        // 300 are still wanted, the read is cut to 300.
        uint32_t room = static_cast<uint32_t>(d->buf.size()) - d->kept;
        if (room == 0) {
            PR_ERR("data handle error: the buffer is full and nothing was consumed");
            return OPRT_COM_ERROR;
        }
        if (room > want - d->this_time) room = want - d->this_time;
        int n = http_inf_read_content(resp, d->buf.data() + d->kept, room);
        if (n == HTTPC_ERR_CLOSED) break;  // short: judged below
        if (n < 0) {
            PR_ERR("socket rev error %d", n);
            return OPRT_HTTPC_RECV_FAILED;
        }
        if (n == 0) break;
        uint32_t avail = d->kept + static_cast<uint32_t>(n);
        uint32_t left = 0;
        // The buffer starts with the kept bytes, so its first byte lies at file position file_pos
        // - kept, while the position passed here counts everything received before this read. The
        // callback reports through left how many bytes at the end it did not consume.
        int ret = d->cb(d->user, d->total, d->file_pos, d->buf.data(), avail, &left);
        // Returning before the counters move leaves this piece uncounted and unhashed, so a
        // following attempt requests it again behind the same kept bytes.
        if (ret != 0) {
            PR_ERR("data handle error %d", ret);
            PR_ERR("download error this time %d", ret);
            return ret;
        }
        // Keeps avail - left from wrapping below zero when the callback reports more than it was
        // given.
        if (left > avail) left = avail;
        // With avail 100 and left 30, the first 70 bytes are hashed and the last 30 move to the
        // front, to be offered again and hashed once consumed. The regions can overlap, hence
        // memmove.
        mbedtls_md_update(&d->sha, d->buf.data(), avail - left);
        memmove(d->buf.data(), d->buf.data() + (avail - left), left);
        d->kept = left;
        d->file_pos += static_cast<uint32_t>(n);
        d->this_time += static_cast<uint32_t>(n);
    }
    PR_DEBUG("This Time Download %u Byte. Offset:%u", d->this_time, d->offset);
    if (d->this_time < want) {
        PR_ERR("download finish this time.But Content Is Not Enough %u %u", d->this_time, want);
        return OPRT_HTTPC_CONTENT_SHORT;
    }
    if (!resp->chunked && resp->content_length > want) {
        PR_WARN("server sends more than the file, %u ignored", resp->content_length - want);
    }
    PR_DEBUG("download success this time");
    return OPRT_OK;
}

void Wait(uint32_t ms)
{
    // Loaded once, so a concurrent change to null cannot fall between the test and the call.
    http_file_sleep_fn fn = g_sleep.load();
    if (fn != nullptr) fn(ms);
    else SleepMs(ms);
}

// The HMAC-SHA256 runs over the 64 hex characters of the file's SHA-256, not over its 32 raw
// bytes, so the hex form is part of the result. Finishing ends the running hash; it would need a
// Restart before further use.
int Digest(Download* d, const uint8_t* key, uint32_t key_len, uint8_t out[32])
{
    uint8_t sum[32];
    if (mbedtls_md_finish(&d->sha, sum) != 0) return OPRT_COM_ERROR;
    char hex[65];
    uni_bytes_to_hex(hex, sum, sizeof sum);
    const mbedtls_md_info_t* md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    return mbedtls_md_hmac(md, key, key_len, reinterpret_cast<const uint8_t*>(hex), 64, out) == 0
               ? OPRT_OK
               : OPRT_COM_ERROR;
}

}  // namespace

extern "C" void http_file_set_sleep(http_file_sleep_fn fn) { g_sleep.store(fn); }

extern "C" int httpc_get_file_v10(const char* url, uint32_t buf_size, http_get_file_data_cb cb,
                                  void* user, uint32_t total_len, const uint8_t* hmac_key,
                                  uint32_t key_len, uint8_t digest[32])
{
    if (url == nullptr || buf_size == 0 || cb == nullptr || digest == nullptr ||
        (hmac_key == nullptr && key_len != 0)) {
        PR_ERR("invalid param");
        return OPRT_INVALID_PARM;
    }
    Download d{};
    d.user = user;
    d.cb = cb;
    d.total = total_len;
    d.buf.resize(buf_size);
    // Declared after d, so it is destroyed first and frees the context while d still exists.
    Sha256 sha(&d.sha);
    if (!sha.ok()) return OPRT_MALLOC_FAILED;
    PR_NOTICE("begin to download file. total_len:%u", total_len);
    uint32_t remain = total_len;
    int ret = OPRT_COM_ERROR;
    for (int i = 0; i < kAttempts; i++) {
        PR_DEBUG("try:%d offset:%u total_size:%u", i, d.offset, total_len);
        // Cleared before every request: if one fails before the body handler runs, an old count
        // would be added to the offset a second time.
        d.this_time = 0;
        // remain can reach 0 on a retry, when the last attempt received everything but still ended
        // in an error. No request is made then, nor for a file of length 0.
        ret = remain == 0 ? OPRT_OK
                          : http_inf_client_get_file(url, __httpc_getfile_cb, &d, d.offset, remain);
        if (ret == OPRT_OK) break;
        if (ret == OPRT_HTTP_RANGE_NOT_SUPPORTED) {
            // Bytes already handed over cannot be taken back: the whole
            // file is fetched once only when nothing has been delivered.
            if (d.file_pos != 0 || d.kept != 0) {
                PR_ERR("Server Not Support Range Mode after %u bytes, download fails", d.file_pos);
                return ret;
            }
            PR_WARN("Server Not Support Range Mode. Try Download in Full Mode Once");
            sha.Restart();
            d.this_time = 0;
            // Full mode gets this one request: its failure is returned at once, without a wait or
            // another attempt.
            ret = http_inf_client_get_file(url, __httpc_getfile_cb, &d, 0, 0);
            if (ret != OPRT_OK) return ret;
            break;
        }
        // The last attempt returns its own error without waiting, so 20 attempts wait at most 19
        // times, 95 seconds with the 5000 ms interval.
        if (i + 1 == kAttempts) return ret;
        Wait(kRetryWaitMs);
        // offset + remain stays equal to total_len. With a total of 1000 and 400 bytes received,
        // the next request starts at 400 and asks for 600.
        d.offset += d.this_time;
        remain -= d.this_time;
    }
    if (ret != OPRT_OK) return ret;
    PR_NOTICE("download file finish");
    return Digest(&d, hmac_key, key_len, digest);
}

extern "C" int http_get_file(const char* url, uint32_t buf_size, http_get_file_data_cb cb,
                             void* user, uint32_t total_len, const uint8_t* hmac_key,
                             uint32_t key_len, uint8_t digest[32])
{
    return httpc_get_file_v10(url, buf_size, cb, user, total_len, hmac_key, key_len, digest);
}
