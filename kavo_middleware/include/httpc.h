/* HTTP/1.1 session client of the cloud SDK: one TCP connection (TLS for
 * "https") per session, one 4096-byte work buffer per session that holds in
 * turn the URL, the request header and the received response prefix. Used
 * by the request functions (http_inf.h) for every cloud API call, download
 * and upload; the camera cloud services add headers through the request's
 * header callback.
 *
 * Response header fields point into the work buffer and stay valid until
 * the next request on the session. Header values are handed out as
 * pointers into the buffer (not offsets). Every length taken from the peer
 * (Content-Length, chunk sizes) is range-checked: a negative, non-numeric
 * or overflowing value is refused and leaves the session in state 7. */
#ifndef HTTPC_H
#define HTTPC_H

#include <stddef.h>
#include <stdint.h>
#include "kavo_error.h"
#include "uni_time.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HTTPC_BUF_SIZE 4096

/* Request flags of http_prepare_req: each adds one header line. */
#define HTTPC_FLAG_USER_AGENT  0x01 /* User-Agent: KAVO_IOT_SDK */
#define HTTPC_FLAG_KEEP_ALIVE  0x02 /* Connection: keep-alive */
#define HTTPC_FLAG_CLOSE       0x04 /* Connection: close */
#define HTTPC_FLAG_CHUNKED     0x08 /* Transfer-Encoding: chunked */
#define HTTPC_FLAG_JSON        0x10 /* Content-Type: application/json */
#define HTTPC_FLAG_FORM        0x20 /* Content-Type: form urlencoded */
#define HTTPC_FLAG_RANGE       0x40 /* Range: bytes=start-end */

/* Session open flag. */
#define HTTPC_OPEN_TLS 0x01

/* Receive codes. */
#define HTTPC_ERR_RECV     (-11) /* receive failed (also "try again") */
#define HTTPC_ERR_CLOSED   (-12) /* peer closed */
#define HTTPC_ERR_TIMEOUT  (-13) /* nothing arrived within 10 s */
#define HTTPC_ERR_CONNECT  (-7)

typedef enum {
    HTTP_GET = 1,
    HTTP_HEAD = 2,
    HTTP_POST = 3,
    HTTP_PUT = 4,
} http_method_t;

typedef enum {
    HTTP_VER_1_0 = 0,
    HTTP_VER_1_1 = 1,
} http_ver_t;

typedef enum {
    SESSION_ALLOC = 0,
    SESSION_OPEN = 1,
    SESSION_PREPARE = 2,
    SESSION_REQ_SENT = 3,
    SESSION_HDR_READ = 4,
    SESSION_DATA_READ = 5,
    SESSION_TRANS_DONE = 6,
    SESSION_ERROR = 7,
    SESSION_RAW = 8,
} http_session_state_t;

typedef struct http_session* http_session_t;

typedef int (*http_hdr_cb_t)(http_session_t session, void* arg);

typedef struct {
    int type;              /* http_method_t */
    const char* resource;  /* "/path", a whole URL, or NULL ("/") */
    int version;           /* http_ver_t */
    const uint8_t* content;
    uint32_t content_len;
    http_hdr_cb_t hdr_cb;
    void* hdr_cb_arg;
    uint32_t range_start;
    uint32_t range_len;
} HttpInfRequest;

typedef struct {
    const char* protocol;
    int version;  /* 0 "1.0", 1 "1.1" */
    int status_code;
    const char* reason;
    const char* server;
    const char* accept_ranges;
    const char* content_type;
    const char* content_encoding;
    TIME_T last_modified;
    int keep_alive;
    int keep_alive_timeout;
    int keep_alive_max;
    int chunked;
    uint32_t content_length;
} http_resp_t;

typedef struct {
    const char* name;
    const char* value;
} http_header_pair_t;

/* 0; -1 NULL argument; -2 no memory, URL of 4096 characters or more, bad
 * URL or port, unknown host or no socket; -7 connect failed; a TLS code. */
int http_open_session(http_session_t* session, const char* url, uint32_t flags, int retry_cnt);
/* 0; -1 invalid (state 7 for a bad method, version or resource); -2 flags
 * 0x02 and 0x04 together. */
int http_prepare_req(http_session_t session, const HttpInfRequest* req, uint32_t flags);
/* In state 2 only (-1); -2 when the header would not fit. */
int http_add_header(http_session_t session, const HttpInfRequest* req, const char* name,
                    const char* value);
/* 0; -1 invalid state or missing body; -3 send failure (state 7). */
int http_send_request(http_session_t session, const HttpInfRequest* req);
/* 0 and *resp (may be NULL) pointing at the parsed header; -1 invalid
 * state; -2 malformed or too large header; a receive code. */
int http_get_response_hdr(http_session_t session, http_resp_t** resp);
/* Case-sensitive lookup of a header line: 0 and *value; -1 invalid state;
 * -2 not present. */
int http_get_response_hdr_value(http_session_t session, const char* name, char** value);
/* Up to *count pairs in header order; *count becomes the number found. */
int http_get_response_hdr_all(http_session_t session, http_header_pair_t* pairs, int* count);
/* Bytes read (> 0), 0 at the end of the body, or a negative code. */
int http_read_content(http_session_t session, uint8_t* buf, uint32_t len);
/* One chunk of a chunked request body; len 0 sends the last chunk. */
int httpc_write_chunked(http_session_t session, const uint8_t* data, uint32_t len);
int http_lowlevel_read(http_session_t session, uint8_t* buf, uint32_t len);
int http_lowlevel_write(http_session_t session, const uint8_t* buf, uint32_t len);
/* Closes and frees the session and clears *session. */
void http_close_session(http_session_t* session);

#ifdef __cplusplus
}
#endif
#endif
