// One-call HTTP exchanges and the "http" log sequence.
#include "http_inf.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "uni_log.h"

namespace {

// Runs a whole HTTP exchange in one call: open a session, prepare and send the request, read the
// response header, hand the response to the caller's callback and close the session. The public
// get, post and put functions check their arguments, fill an exchange record and pass it to the
// common runner, differing in method, flags and body. The callback pulls the body through the
// response's read function while the session is still open. Separately, a mutex-guarded holder
// keeps the log sequence that is created once and then shared.
struct Exchange {
    const char* url;
    http_inf_cb cb;
    HttpInfRequest req;
    uint32_t flags;
    void* user_data;
    uintptr_t user_value;
};

// "bytes START-END/TOTAL" (TOTAL may be "*").
bool ParseContentRange(const char* v, uint32_t* start, uint32_t* end)
{
    unsigned long long s = 0;
    unsigned long long e = 0;
    char tail = 0;
    // The third conversion exists to prove that something follows the end offset; without it
    // "bytes 0-99" would pass as complete. The total after the slash is not read.
    if (sscanf(v, "bytes %llu-%llu%c", &s, &e, &tail) != 3 || tail != '/') return false;
    // Parsed as 64-bit numbers so that an offset too large for the 32-bit results is refused
    // instead of wrapped.
    if (s > e || e > 0xFFFFFFFFull) return false;
    *start = static_cast<uint32_t>(s);
    *end = static_cast<uint32_t>(e);
    return true;
}

// Decides whether the body that follows can be taken as the requested range. An absent
// Accept-Ranges header is tolerated, but any value other than "bytes" and an unknown or zero
// content length are refused.
bool RangeAccepted(http_session_t s, const http_resp_t* r, const HttpInfRequest& req)
{
    bool status_ok = r->status_code == 200 || r->status_code == 206;
    bool ranges_ok = r->accept_ranges == nullptr || strcmp(r->accept_ranges, "bytes") == 0;
    if (r->content_length == 0 || !status_ok || !ranges_ok) return false;
    // From offset 0 a full 200 answer also begins at the right byte, so Content-Range is not
    // looked at. The body may then be longer than the requested range.
    if (req.range_start == 0) return true;
    // Resuming: only a partial answer for exactly our offset will do.
    if (r->status_code != 206) return false;
    char* cr = nullptr;
    uint32_t start = 0;
    uint32_t end = 0;
    if (http_get_response_hdr_value(s, "Content-Range", &cr) != 0 || !ParseContentRange(cr, &start, &end)) {
        return false;
    }
    uint32_t want_end = req.range_start + req.range_len - 1;
    // The server may stop early when the file ends, but not start elsewhere. For start 1000 and
    // length 500 the wanted end is 1499; "bytes 1000-1299/1300" with a content length of 300 is
    // accepted, since 1299 - 1000 + 1 = 300.
    return start == req.range_start && end <= want_end && end - start + 1 == r->content_length;
}

int http_inf_read_cb(HttpInfResponse* resp, uint8_t* buf, uint32_t len)
{
    return http_read_content(resp->session, buf, len);
}

// Each failing step maps to its own result code, while the lower layer's code goes only to the
// log. Once all steps succeed, the callback's return value becomes the result.
int Run(const Exchange& x)
{
    http_session_t s = nullptr;
    int ret = http_open_session(&s, x.url, 0, 0);
    if (ret != 0) {
        // Signed URLs carry their signature in the query: never logged.
        PR_ERR("Open session failed: %.*s (%d)", static_cast<int>(strcspn(x.url, "?")), x.url, ret);
        return OPRT_HTTP_OPEN_SESSION_FAILED;
    }
    int result;
    http_resp_t* r = nullptr;
    // The steps are chained so that the first failure skips the rest, yet every path from here on
    // reaches the close below.
    if ((ret = http_prepare_req(s, &x.req, x.flags)) != 0) {
        PR_ERR("Prepare request failed: %d", ret);
        result = OPRT_HTTP_PREPARE_REQ_FAILED;
    } else if ((ret = http_send_request(s, &x.req)) != 0) {
        PR_ERR("Send request failed: %d", ret);
        result = OPRT_HTTP_SEND_REQ_FAILED;
    } else if ((ret = http_get_response_hdr(s, &r)) != 0) {
        PR_ERR("Get resp header failed: %d", ret);
        result = OPRT_HTTP_GET_RESP_FAILED;
    } else if ((x.flags & HTTPC_FLAG_RANGE) && !RangeAccepted(s, r, x.req)) {
        PR_ERR("Server Maybe Not support download in range. %u %d %s", r->content_length,
               r->status_code, r->accept_ranges ? r->accept_ranges : "");
        result = OPRT_HTTP_RANGE_NOT_SUPPORTED;
    } else {
        // Lives on this stack frame and refers to a session closed right after the callback, so
        // the callback must finish reading before it returns and must not keep the pointer.
        HttpInfResponse resp{};
        resp.chunked = r->chunked;
        resp.content_length = r->content_length;
        resp.session = s;
        resp.read = http_inf_read_cb;
        resp.user_data = x.user_data;
        resp.user_value = x.user_value;
        resp.status_code = r->status_code;
        result = x.cb(&resp);
    }
    http_close_session(&s);
    return result;
}

Exchange Make(const char* url, http_inf_cb cb, int method, uint32_t flags, void* user_data)
{
    Exchange x{};
    x.url = url;
    x.cb = cb;
    x.req.type = method;
    // The whole URL serves as the resource; http_prepare_req cuts it down to the path and query.
    // The text is not copied here, so it must outlive the exchange.
    x.req.resource = url;
    x.req.version = HTTP_VER_1_1;
    x.flags = flags;
    x.user_data = user_data;
    return x;
}

struct HttpLogSeq {
    std::mutex mu;
    log_seq_t* seq = nullptr;
};

// The function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
HttpLogSeq& LogSeq()
{
    static HttpLogSeq h;
    return h;
}

}  // namespace

extern "C" int http_inf_client_get(const char* url, http_inf_cb cb, void* user_data)
{
    if (url == nullptr || cb == nullptr) return OPRT_INVALID_PARM;
    return Run(Make(url, cb, HTTP_GET, HTTPC_FLAG_USER_AGENT | HTTPC_FLAG_KEEP_ALIVE, user_data));
}

// A range_len of 0 selects the full file: no Range header is sent, the range check is skipped and
// range_start has no effect.
extern "C" int http_inf_client_get_file(const char* url, http_inf_cb cb, void* user_data,
                                        uint32_t range_start, uint32_t range_len)
{
    if (url == nullptr || cb == nullptr) return OPRT_INVALID_PARM;
    uint32_t flags = HTTPC_FLAG_USER_AGENT | HTTPC_FLAG_KEEP_ALIVE;
    if (range_len != 0) {
        PR_DEBUG("Get File In Range Mode [%d %d]", range_start, range_len);
        flags |= HTTPC_FLAG_RANGE;
    } else {
        PR_DEBUG("Get File In Full Mode");
    }
    Exchange x = Make(url, cb, HTTP_GET, flags, user_data);
    x.req.range_start = range_start;
    x.req.range_len = range_len;
    return Run(x);
}

// Sends the body as form data, with extra headers added by hdr_cb during preparation. user_value
// travels untouched to the callback's response.
extern "C" int http_inf_client_post(const char* url, http_inf_cb cb, const uint8_t* body,
                                    uint32_t body_len, http_hdr_cb_t hdr_cb, void* hdr_cb_arg,
                                    uintptr_t user_value, void* user_data)
{
    if (url == nullptr || cb == nullptr) return OPRT_INVALID_PARM;
    Exchange x = Make(url, cb, HTTP_POST,
                      HTTPC_FLAG_USER_AGENT | HTTPC_FLAG_KEEP_ALIVE | HTTPC_FLAG_FORM, user_data);
    x.req.content = body;
    x.req.content_len = body_len;
    x.req.hdr_cb = hdr_cb;
    x.req.hdr_cb_arg = hdr_cb_arg;
    x.user_value = user_value;
    return Run(x);
}

extern "C" int http_inf_client_post_custom(const char* url, http_inf_cb cb, const uint8_t* body,
                                           uint32_t body_len, http_hdr_cb_t hdr_cb,
                                           void* hdr_cb_arg, void* user_data)
{
    if (url == nullptr || cb == nullptr) return OPRT_INVALID_PARM;
    // With no flags the request carries just the Host and Content-Length headers, so a content
    // type or any other header has to come from hdr_cb.
    Exchange x = Make(url, cb, HTTP_POST, 0, user_data);
    x.req.content = body;
    x.req.content_len = body_len;
    x.req.hdr_cb = hdr_cb;
    x.req.hdr_cb_arg = hdr_cb_arg;
    return Run(x);
}

// Works like the custom post but with PUT, and likewise leaves the content type to hdr_cb.
extern "C" int http_inf_client_put_custom(const char* url, http_inf_cb cb, const uint8_t* body,
                                          uint32_t body_len, http_hdr_cb_t hdr_cb,
                                          void* hdr_cb_arg, void* user_data)
{
    if (url == nullptr || cb == nullptr) return OPRT_INVALID_PARM;
    Exchange x = Make(url, cb, HTTP_PUT, 0, user_data);
    x.req.content = body;
    x.req.content_len = body_len;
    x.req.hdr_cb = hdr_cb;
    x.req.hdr_cb_arg = hdr_cb_arg;
    return Run(x);
}

extern "C" int http_inf_read_content(HttpInfResponse* resp, uint8_t* buf, uint32_t len)
{
    if (resp == nullptr || resp->session == nullptr || buf == nullptr || len == 0) {
        return OPRT_COM_ERROR;
    }
    // A response without a read function of its own falls back to reading straight from the
    // session.
    return resp->read != nullptr ? resp->read(resp, buf, len) : http_inf_read_cb(resp, buf, len);
}

extern "C" int http_log_seq_init(log_seq_err_cb err_cb)
{
    std::lock_guard<std::mutex> lk(LogSeq().mu);
    // Repeated calls succeed without creating a second sequence, and the err_cb of a later call is
    // ignored.
    if (LogSeq().seq != nullptr) return OPRT_OK;
    int ret = create_log_seq("http", err_cb, &LogSeq().seq);
    if (ret != 0) {
        PR_ERR("create log seq <http> fail..%d", ret);
        // Stays null after a failure, so a later call tries again and http_get_log_seq does not
        // return a half-made sequence.
        LogSeq().seq = nullptr;
    }
    return ret;
}

extern "C" log_seq_t* http_get_log_seq(void)
{
    std::lock_guard<std::mutex> lk(LogSeq().mu);
    return LogSeq().seq;
}
