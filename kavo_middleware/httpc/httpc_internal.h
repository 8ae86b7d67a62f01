// The HTTP session record and the helpers shared by the client's sources.
#pragma once

#include <stdint.h>

#include "httpc.h"
#include "kavo_tls.h"

struct http_session {
    int outstanding;
    int state;  // http_session_state_t
    int socket;
    char host[256];
    char* buffer;  // HTTPC_BUF_SIZE bytes
    int hdr_len;   // request header text being built
    int fill;
    int read_pos;
    int hdr_lines_start;  // -1 until a header is parsed
    int hdr_lines_end;
    http_resp_t resp;
    int chunk_state;  // 0 none, 1 size line, 2 in chunk, 3 request body ended, 4 error
    uint32_t chunk_size;
    uint32_t consumed;
    bool last_try_again;
    kavo_tls_handle_t tls;
};

enum { CHUNK_NONE = 0, CHUNK_SIZE_LINE = 1, CHUNK_IN_DATA = 2, CHUNK_REQ_END = 3, CHUNK_ERROR = 4 };

struct http_url_parts {
    char scheme[16];
    char host[256];
    uint16_t port;
    bool port_given;
    bool https;  // scheme "https": TLS, and port 443 unless one is given
    const char* resource;  // into the URL; NULL when there is no path
};

// Splits a URL: [scheme "://"] host [":" port] ["/" path]. 0; -1 the
// scratch room is too small; -2 empty host, host too long, bad port.
int http_parse_URL(const char* url, int room, http_url_parts* out);

// Transport: all len bytes or a negative code.
int http_raw_send(http_session_t s, const void* data, int len);
// One receive (prefetched bytes first); > 0 bytes or a receive code.
int http_recv_buf(http_session_t s, uint8_t* buf, int len, bool wait);
int http_raw_recv(http_session_t s, uint8_t* buf, int len, bool wait);
// Ends a transaction (keep-alive: state 1, else 6).
void http_end_transaction(http_session_t s);
