/* One-call HTTP exchanges over the session client (httpc.h) and the URL
 * builder of signed cloud requests. Each request function opens a session,
 * sends one request, reads the response header, checks range support where
 * asked, hands the response to the caller's callback (which reads the body
 * with http_inf_read_content) and closes the session. Callers: the signed
 * cloud API, file download, object-storage uploads of the camera cloud
 * services. Also keeps the "http" log sequence.
 *
 * A range request that starts past byte 0 is accepted only as 206 with a
 * Content-Range that starts at the asked offset: a server that ignores
 * Range would otherwise hand bytes from 0 to be stored at the offset. */
#ifndef HTTP_INF_H
#define HTTP_INF_H

#include <stdint.h>
#include "httpc.h"
#include "log_seq.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OPRT_HTTP_OPEN_SESSION_FAILED (-706)
#define OPRT_HTTP_PREPARE_REQ_FAILED (-707)
#define OPRT_HTTP_SEND_REQ_FAILED (-708)
#define OPRT_HTTP_GET_RESP_FAILED (-711)
#define OPRT_HTTP_RANGE_NOT_SUPPORTED (-719)
#define OPRT_HTTP_URL_PARAM_OVERFLOW (-704)
#define OPRT_HTTP_URL_PARAM_FULL (-705)

typedef struct HttpInfResponse HttpInfResponse;
typedef int (*http_inf_read_fn)(HttpInfResponse* resp, uint8_t* buf, uint32_t len);

struct HttpInfResponse {
    int chunked;
    uint32_t content_length;
    http_session_t session;
    http_inf_read_fn read;  /* http_inf_read_cb */
    void* user_data;
    uintptr_t user_value;
    int status_code;
};

typedef int (*http_inf_cb)(HttpInfResponse* resp);

int http_inf_client_get(const char* url, http_inf_cb cb, void* user_data);
int http_inf_client_get_file(const char* url, http_inf_cb cb, void* user_data, uint32_t range_start,
                             uint32_t range_len);
int http_inf_client_post(const char* url, http_inf_cb cb, const uint8_t* body, uint32_t body_len,
                         http_hdr_cb_t hdr_cb, void* hdr_cb_arg, uintptr_t user_value,
                         void* user_data);
int http_inf_client_post_custom(const char* url, http_inf_cb cb, const uint8_t* body,
                                uint32_t body_len, http_hdr_cb_t hdr_cb, void* hdr_cb_arg,
                                void* user_data);
int http_inf_client_put_custom(const char* url, http_inf_cb cb, const uint8_t* body,
                               uint32_t body_len, http_hdr_cb_t hdr_cb, void* hdr_cb_arg,
                               void* user_data);
/* Body bytes through the response; -1 for bad arguments. */
int http_inf_read_content(HttpInfResponse* resp, uint8_t* buf, uint32_t len);

/* Query-parameter builder (one heap block). The builder does not join the
 * parameters: each is its own NUL-terminated "key=value" string, listed in
 * the table in the order of addition. */
typedef struct {
    uint8_t max_count;
    uint8_t count;
    char** params;
} HttpUrlParamTable;

typedef struct {
    HttpUrlParamTable* param_tbl;
    char* write_pos;
    uint16_t len;  /* base URL (plus the "?" once added) */
    uint16_t size; /* capacity of text */
    char* text;
} HttpUrlBuilder;

/* size 0 means 1024. NULL on failure. */
HttpUrlBuilder* create_http_url_h(uint16_t size, uint8_t max_params);
void delete_http_url_h(HttpUrlBuilder* b);
/* 0; -2 NULL; -704 when the base does not fit (text unchanged). */
int set_http_url_base(HttpUrlBuilder* b, const char* base);
/* 0; -2 NULL; -704 no room; -705 table full; -1 formatting error. */
int add_http_url_param(HttpUrlBuilder* b, const char* key, const char* value);

/* Creates the "http" log sequence once with the given error callback (the
 * online log service's); 0 or the creation error. */
int http_log_seq_init(log_seq_err_cb err_cb);
log_seq_t* http_get_log_seq(void);

#ifdef __cplusplus
}
#endif
#endif
