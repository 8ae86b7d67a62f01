// HTTP session client: open, request building and sending, transport.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <mbedtls/ssl.h>

#include "httpc.h"
#include "httpc_internal.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "uni_network.h"
#include "uni_system.h"

namespace {

// Drives an HTTP session over a plain or TLS socket, with a state field that enforces the order of
// calls. Opening parses the URL, connects and leaves the session open; preparing builds the header
// in the session buffer; sending adds the blank line and writes header and body. Everything passes
// through one raw send and one raw receive function, which choose between TLS and the bare socket.
// The session buffer holds the request header first and later bytes of the response, so sending
// resets its read positions. Closing frees the session and clears the caller's handle.
constexpr int kDefaultSocketAttempts = 3;
constexpr uint32_t kSendTimeoutMs = 12000;
constexpr uint32_t kRecvWaitMs = 10000;
constexpr int kTlsTimeoutS = 10;
constexpr int kTlsRecvAttempts = 20;

const char* MethodName(int type)
{
    switch (type) {
    case HTTP_GET: return "GET";
    case HTTP_HEAD: return "HEAD";
    case HTTP_POST: return "POST";
    case HTTP_PUT: return "PUT";
    default: return nullptr;
    }
}

bool HasBody(int type)
{
    return type == HTTP_POST || type == HTTP_PUT;
}

// Appends text to the request header; false when it would not leave room
// for the closing blank line within 4095 bytes.
bool Append(http_session_t s, const char* text)
{
    size_t n = strlen(text);
    if (static_cast<size_t>(s->hdr_len) + n + 2 > HTTPC_BUF_SIZE - 1) return false;
    memcpy(s->buffer + s->hdr_len, text, n);
    s->hdr_len += static_cast<int>(n);
    s->buffer[s->hdr_len] = '\0';
    return true;
}

bool AppendHeader(http_session_t s, const char* name, const char* value)
{
    // The 4 covers the colon, the space and the line end. The whole line is measured up front, so
    // the four appends below cannot fail and no half header is left behind.
    size_t need = strlen(name) + strlen(value) + 4;
    if (static_cast<size_t>(s->hdr_len) + need + 2 > HTTPC_BUF_SIZE - 1) return false;
    Append(s, name);
    Append(s, ": ");
    Append(s, value);
    Append(s, "\r\n");
    return true;
}

int TlsSendCb(void* ctx, const unsigned char* buf, size_t len)
{
    auto* s = static_cast<http_session*>(ctx);
    int ret = unw_send(s->socket, buf, len);
    // A full send buffer or an interrupted call is reported as "want write", which tells mbedTLS
    // to try again instead of ending the connection.
    if (ret < 0) return (errno == EAGAIN || errno == EINTR) ? MBEDTLS_ERR_SSL_WANT_WRITE : -1;
    return ret;
}

// Receive side of an established TLS session.
int TlsRecvCb(void* ctx, unsigned char* buf, size_t len)
{
    auto* s = static_cast<http_session*>(ctx);
    int was_blocking = unw_is_blocking(s->socket);
    // Readiness can be spurious, and a blocking receive could then hang past the timeout. The
    // earlier mode is put back before returning.
    if (was_blocking == 1) unw_set_blocking(s->socket, 0);
    int ret = -1;
    int ready = unw_wait_readable(s->socket, kRecvWaitMs);
    if (ready < 0) {
        PR_ERR("select fail %d err:%d", ready, errno);
        ret = HTTPC_ERR_RECV;
    } else if (ready == 0) {
        PR_ERR("http socket recv select time out. err:%d", errno);
        ret = HTTPC_ERR_TIMEOUT;
    } else {
        ret = -1;
        // Retries briefly when the socket was reported readable but gave nothing: 10 ms apart, or
        // 100 ms when memory is short, at most 20 times. A result of 0, the peer's close, is
        // passed on as it is.
        for (int i = 0; i < kTlsRecvAttempts; ++i) {
            int r = unw_recv(s->socket, buf, len);
            if (r >= 0) {
                ret = r;
                break;
            }
            if (errno == ENOMEM) {
                SleepMs(100);
            } else if (errno == EAGAIN || errno == EINTR) {
                SleepMs(10);
            } else {
                ret = r;
                break;
            }
        }
    }
    if (was_blocking == 1) unw_set_blocking(s->socket, 1);
    return ret;
}

// Resolves the host, creates a socket and connects once. The attempts apply to creating the
// socket, not to the connection, and zero or fewer means three.
int TcpConnect(http_session_t s, uint16_t port, int attempts)
{
    uint32_t addr = 0;
    if (unw_resolve_host(s->host, &addr) != 0) {
        PR_ERR("No entry for host %s found", s->host);
        PR_ERR("Socket creation for %s:%d failed", s->host, port);
        return OPRT_INVALID_PARM;
    }
    if (attempts <= 0) attempts = kDefaultSocketAttempts;
    int fd = -1;
    for (int i = 0; i < attempts; ++i) {
        fd = unw_socket_create(0);
        if (fd >= 0) break;
        // No pause after the last attempt, as nothing follows it.
        if (i + 1 < attempts) SleepMs(1000);
    }
    if (fd < 0) {
        PR_ERR("Unable to create socket");
        unw_dns_cache_clear_host(s->host);
        return OPRT_INVALID_PARM;
    }
    unw_set_sock_timeout(fd, kSendTimeoutMs, 1);
    PR_DEBUG("Connecting .. %s:%d", s->host, port);
    if (unw_connect_ipv4(fd, addr, port) != 0) {
        PR_ERR("tcp connect failed %s:%d errno=%d", s->host, port, errno);
        unw_close(fd);
        // Drops the cached address, so that the next connection resolves the host afresh instead
        // of repeating an address that may be stale.
        unw_dns_cache_clear_host(s->host);
        return HTTPC_ERR_CONNECT;
    }
    // Stored only once connected; on the failure paths above the session still holds -1, so
    // FreeSession does not close the descriptor a second time.
    s->socket = fd;
    return OPRT_OK;
}

void FreeSession(http_session_t s)
{
    // TLS is ended before the socket closes because its callbacks use that socket.
    // http_close_session deliberately closes the socket beforehand.
    if (s->tls != nullptr) kavo_tls_disconnect(s->tls);
    if (s->socket >= 0) unw_close(s->socket);
    Free(s->buffer);
    Free(s);
}

}  // namespace

int http_parse_URL(const char* url, int room, http_url_parts* out)
{
    size_t len = strlen(url);
    // The URL must fit with 10 bytes to spare, so a room of 4096 takes at most 4086 characters.
    if (room < 0 || static_cast<size_t>(room) < len + 10) {
        PR_ERR("Temporary buffer size is less than required");
        return OPRT_COM_ERROR;
    }
    memset(out, 0, sizeof(*out));
    out->port = 80;
    const char* p = url;
    const char* sep = strstr(url, "://");
    if (sep != nullptr) {
        size_t n = static_cast<size_t>(sep - url);
        // Refusing a length equal to the field size keeps one byte of the cleared structure as the
        // terminator.
        if (n >= sizeof(out->scheme)) return OPRT_INVALID_PARM;
        memcpy(out->scheme, url, n);
        p = sep + 3;
    }
    size_t host_len = strcspn(p, "/:");
    if (host_len == 0 || host_len >= sizeof(out->host)) return OPRT_INVALID_PARM;
    memcpy(out->host, p, host_len);
    p += host_len;
    if (*p == ':') {
        ++p;
        size_t digits = strspn(p, "0123456789");
        unsigned long port = 0;
        // At most five digits, ending at the path or the end of the text, so "80x" is refused and
        // the conversion below cannot overflow.
        bool ok = digits > 0 && digits <= 5 && (p[digits] == '\0' || p[digits] == '/');
        if (ok) {
            port = strtoul(p, nullptr, 10);
            ok = port > 0 && port <= 65535;
        }
        if (!ok) {
            PR_ERR("Port number parsing failed: %.*s", static_cast<int>(strcspn(p, "/?")), p);
            return OPRT_INVALID_PARM;
        }
        out->port = static_cast<uint16_t>(port);
        out->port_given = true;
        p += digits;
    }
    // Points into the caller's URL instead of a copy, so the URL must outlive the parts. It is
    // null when no path follows the host.
    out->resource = (*p == '/') ? p : nullptr;
    if (strcasecmp(out->scheme, "https") == 0) {
        out->https = true;
        // An explicit port wins over the scheme's default.
        if (!out->port_given) out->port = 443;
    }
    return OPRT_OK;
}

// Returns the full length or a negative value on a plain socket. Sockets may take only part of the
// data, so the loop goes on from where the last send stopped.
int http_raw_send(http_session_t s, const void* data, int len)
{
    if (len <= 0) return 0;
    if (s->tls != nullptr) return kavo_tls_write(s->tls, static_cast<const uint8_t*>(data), len);
    const char* p = static_cast<const char*>(data);
    int done = 0;
    while (done < len) {
        int r = unw_send(s->socket, p + done, static_cast<size_t>(len - done));
        if (r < 0 && errno == EINTR) continue;
        // A send that takes nothing counts as a failure; otherwise the loop could spin forever.
        if (r <= 0) return r < 0 ? r : -1;
        done += r;
    }
    return done;
}

// Reads once from TLS or the socket and returns a positive byte count or a negative code; a closed
// connection is turned from 0 into HTTPC_ERR_CLOSED. last_try_again lets the caller tell "no data
// yet" from a real failure, since both return HTTPC_ERR_RECV.
int http_raw_recv(http_session_t s, uint8_t* buf, int len, bool wait)
{
    s->last_try_again = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int r;
        bool try_again = false;
        if (s->tls != nullptr) {
            r = kavo_tls_read(s->tls, buf, static_cast<uint32_t>(len));
            if (r == HTTPC_ERR_TIMEOUT) return HTTPC_ERR_TIMEOUT;
            if (r == MBEDTLS_ERR_SSL_CONN_EOF) return HTTPC_ERR_CLOSED;
            try_again = (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE);
        } else {
            int was_blocking = unw_is_blocking(s->socket);
            // As in the TLS callback, the wait on the socket sets the time limit and the receive
            // itself must not block.
            if (was_blocking == 1) unw_set_blocking(s->socket, 0);
            int ready = unw_wait_readable(s->socket, kRecvWaitMs);
            if (ready <= 0) {
                if (was_blocking == 1) unw_set_blocking(s->socket, 1);
                if (ready == 0) {
                    PR_ERR("http socket recv select time out. err:%d", errno);
                    return HTTPC_ERR_TIMEOUT;
                }
                PR_ERR("select fail %d err:%d", ready, errno);
                return HTTPC_ERR_RECV;
            }
            r = unw_recv(s->socket, buf, static_cast<size_t>(len));
            // Saved at once, because restoring the blocking mode may overwrite errno.
            int err = errno;
            if (was_blocking == 1) unw_set_blocking(s->socket, 1);
            try_again = r < 0 && (err == EAGAIN || err == EINTR);
        }
        if (r > 0) return r;
        if (r == 0) return HTTPC_ERR_CLOSED;
        if (try_again) {
            // With wait set, a read that found nothing gets one more round, including a new wait
            // for data.
            if (wait && attempt == 0) continue;
            if (!wait) {
                PR_DEBUG("The recv data may larger than recv buff,you may need to set "
                         "wait_for_to to true");
            }
            s->last_try_again = true;
        }
        return HTTPC_ERR_RECV;
    }
    s->last_try_again = true;
    return HTTPC_ERR_RECV;
}

int http_recv_buf(http_session_t s, uint8_t* buf, int len, bool wait)
{
    if (len <= 0) return 0;
    // Bytes already in the session buffer go out first, before the connection is touched, or the
    // body would arrive out of order. A call may return fewer bytes than asked for.
    if (s->read_pos < s->fill) {
        int n = s->fill - s->read_pos;
        if (n > len) n = len;
        memcpy(buf, s->buffer + s->read_pos, static_cast<size_t>(n));
        s->read_pos += n;
        return n;
    }
    return http_raw_recv(s, buf, len, wait);
}

// With keep-alive the session returns to the open state and can prepare another request; otherwise
// it ends in a state that http_prepare_req refuses.
void http_end_transaction(http_session_t s)
{
    if (s->outstanding > 0) s->outstanding--;
    s->consumed = 0;
    s->state = s->resp.keep_alive ? SESSION_OPEN : SESSION_TRANS_DONE;
}

extern "C" int http_open_session(http_session_t* session, const char* url, uint32_t flags,
                                 int retry_cnt)
{
    if (session == nullptr || url == nullptr) return OPRT_COM_ERROR;
    *session = nullptr;
    if (strlen(url) >= HTTPC_BUF_SIZE) {
        PR_ERR("Host name corrupt");
        return OPRT_INVALID_PARM;
    }
    auto* s = static_cast<http_session*>(Malloc(sizeof(http_session)));
    if (s == nullptr) return OPRT_INVALID_PARM;
    memset(s, 0, sizeof(*s));
    // 0 is a valid descriptor, so -1 marks "no socket" and FreeSession can be called on any
    // failure below.
    s->socket = -1;
    s->hdr_lines_start = -1;
    s->buffer = static_cast<char*>(Malloc(HTTPC_BUF_SIZE));
    if (s->buffer == nullptr) {
        Free(s);
        return OPRT_INVALID_PARM;
    }
    memset(s->buffer, 0, HTTPC_BUF_SIZE);

    http_url_parts parts;
    int ret = http_parse_URL(url, HTTPC_BUF_SIZE, &parts);
    if (ret != 0) {
        FreeSession(s);
        return ret;
    }
    // TLS is used when either the flag or the https scheme asks for it. The flag does not change
    // the port, so an http URL without one stays on port 80.
    bool tls = (flags & HTTPC_OPEN_TLS) != 0;
    if (parts.https) {
        PR_DEBUG("Force enable TLS flag");
        tls = true;
    }
    snprintf(s->host, sizeof(s->host), "%s", parts.host);

    uint64_t t0 = GetMonotonicMs();
    ret = TcpConnect(s, parts.port, retry_cnt);
    if (ret != 0) {
        FreeSession(s);
        return ret;
    }
    uint64_t t1 = GetMonotonicMs();
    if (tls) {
        // The session is the context of both callbacks, which read s->socket during the handshake,
        // so the TCP connection has to be in place first.
        ret = kavo_tls_connect(&s->tls, s->host, parts.port, 1, s, TlsSendCb, TlsRecvCb,
                               s->socket, kTlsTimeoutS);
        if (ret != 0) {
            FreeSession(s);
            return ret;
        }
    }
    uint64_t t2 = GetMonotonicMs();
    PR_DEBUG("Connect: %s Port: %d cost %llu(tcp)%llu(tls)", s->host, parts.port,
             static_cast<unsigned long long>(t1 - t0), static_cast<unsigned long long>(t2 - t1));
    s->state = SESSION_OPEN;
    *session = s;
    return OPRT_OK;
}

// Writes the request line and headers into the session buffer without sending anything. An invalid
// method, version or resource puts the session into the error state, from which it cannot be
// prepared again.
extern "C" int http_prepare_req(http_session_t s, const HttpInfRequest* req, uint32_t flags)
{
    if (s == nullptr || req == nullptr) return OPRT_COM_ERROR;
    if (s->state != SESSION_OPEN && s->state != SESSION_REQ_SENT) {
        PR_ERR("Cannot prepare request, invalid session state. State: %d", s->state);
        return OPRT_COM_ERROR;
    }
    if ((flags & HTTPC_FLAG_KEEP_ALIVE) && (flags & HTTPC_FLAG_CLOSE)) return OPRT_INVALID_PARM;
    s->chunk_state = CHUNK_NONE;
    s->chunk_size = 0;
    const char* method = MethodName(req->type);
    if (method == nullptr) {
        PR_ERR("HTTPC: Method invalid");
        s->state = SESSION_ERROR;
        return OPRT_COM_ERROR;
    }
    if (req->version != HTTP_VER_1_0 && req->version != HTTP_VER_1_1) {
        PR_ERR("HTTPC: version invalid");
        s->state = SESSION_ERROR;
        return OPRT_COM_ERROR;
    }
    // The resource as sent: a path, the path of a whole URL, or "/".
    char resource[HTTPC_BUF_SIZE];
    const char* res = req->resource;
    if (res == nullptr) {
        res = "/";
    } else if (res[0] != '/') {
        http_url_parts parts;
        int r = http_parse_URL(res, HTTPC_BUF_SIZE, &parts);
        if (r != 0) {
            PR_ERR("Resource extraction error: %d", r);
            PR_ERR("HTTPC: resource invalid");
            s->state = SESSION_ERROR;
            return OPRT_COM_ERROR;
        }
        // parts.resource points into req->resource, not into the local structure, so it stays
        // valid after this block ends.
        res = parts.resource != nullptr ? parts.resource : "/";
    }
    // A space or line break would end the resource early and let the rest pass as further parts of
    // the request.
    if (strlen(res) >= sizeof(resource) || strpbrk(res, "\r\n ") != nullptr) {
        PR_ERR("HTTPC: resource invalid");
        s->state = SESSION_ERROR;
        return OPRT_COM_ERROR;
    }
    strcpy(resource, res);

    s->hdr_len = 0;
    s->buffer[0] = '\0';
    if (!Append(s, method) || !Append(s, " ") || !Append(s, resource) ||
        !Append(s, req->version == HTTP_VER_1_1 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n")) {
        PR_ERR("HTTPC: resource invalid");
        s->state = SESSION_ERROR;
        return OPRT_COM_ERROR;
    }
    AppendHeader(s, "Host", s->host);
    if (flags & HTTPC_FLAG_USER_AGENT) AppendHeader(s, "User-Agent", "KAVO_IOT_SDK");
    if (flags & HTTPC_FLAG_KEEP_ALIVE) AppendHeader(s, "Connection", "keep-alive");
    if (flags & HTTPC_FLAG_CLOSE) AppendHeader(s, "Connection", "close");
    if (flags & HTTPC_FLAG_CHUNKED) AppendHeader(s, "Transfer-Encoding", "chunked");
    if (flags & HTTPC_FLAG_JSON) {
        AppendHeader(s, "Content-Type", "application/json");
    } else if (flags & HTTPC_FLAG_FORM) {
        AppendHeader(s, "Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
    }
    if (flags & HTTPC_FLAG_RANGE) {
        char range[48];
        // The end of an HTTP range is inclusive: start 1000 and length 500 give "bytes=1000-1499".
        // A length of 0 asks for the single byte at the start.
        uint32_t end = req->range_start + (req->range_len > 0 ? req->range_len - 1 : 0);
        snprintf(range, sizeof(range), "bytes=%u-%u", req->range_start, end);
        AppendHeader(s, "Range", range);
    }
    // A chunked body carries its own sizes, so Content-Length is left out. Otherwise POST and PUT
    // send it even for an empty body, as 0.
    if (flags & HTTPC_FLAG_CHUNKED) {
        s->chunk_state = CHUNK_SIZE_LINE;
    } else if (HasBody(req->type)) {
        char len[32];
        snprintf(len, sizeof(len), "%u", req->content_len);
        AppendHeader(s, "Content-Length", len);
    }
    // The state changes before the callback because http_add_header accepts headers in this state
    // alone.
    s->state = SESSION_PREPARE;
    if (req->hdr_cb != nullptr) req->hdr_cb(s, req->hdr_cb_arg);
    return OPRT_OK;
}

extern "C" int http_add_header(http_session_t s, const HttpInfRequest* /*req*/, const char* name,
                               const char* value)
{
    if (s == nullptr || name == nullptr || value == nullptr) return OPRT_COM_ERROR;
    if (s->state != SESSION_PREPARE) {
        PR_ERR("Cannot add header");
        return OPRT_COM_ERROR;
    }
    // A header must stay one line: no line breaks from the caller's texts.
    if (strpbrk(name, "\r\n:") != nullptr || strpbrk(value, "\r\n") != nullptr) {
        return OPRT_COM_ERROR;
    }
    // A header that does not fit is refused whole, leaving the ones already added as they were.
    return AppendHeader(s, name, value) ? OPRT_OK : OPRT_INVALID_PARM;
}

extern "C" int http_send_request(http_session_t s, const HttpInfRequest* req)
{
    if (s == nullptr || req == nullptr) return OPRT_COM_ERROR;
    if (s->state != SESSION_PREPARE) return OPRT_COM_ERROR;
    // The buffer still holds the request header; with both positions at 0, http_recv_buf cannot
    // hand out request text as response data.
    s->fill = 0;
    s->read_pos = 0;
    s->hdr_lines_start = -1;
    s->hdr_lines_end = -1;
    memset(&s->resp, 0, sizeof(s->resp));
    s->consumed = 0;
    // A chunked body is not sent here; the caller follows with httpc_write_chunked once this
    // function has returned.
    bool body = HasBody(req->type) && s->chunk_state != CHUNK_SIZE_LINE;
    if (body && req->content == nullptr && req->content_len != 0) {
        PR_ERR("Cannot send request. Buffer empty.");
        return OPRT_COM_ERROR;
    }
    // Adds the blank line in the two bytes that Append kept free. The third byte is the
    // terminator, which is not counted or sent.
    memcpy(s->buffer + s->hdr_len, "\r\n", 3);
    s->hdr_len += 2;
    if (http_raw_send(s, s->buffer, s->hdr_len) != s->hdr_len) {
        PR_ERR("Failed to send header");
        s->state = SESSION_ERROR;
        return -3;
    }
    if (body && req->content_len > 0) {
        int n = static_cast<int>(req->content_len);
        if (http_raw_send(s, req->content, n) != n) {
            PR_ERR("Failed to send data.");
            s->state = SESSION_ERROR;
            return -3;
        }
    }
    // Counts requests still waiting for their response; http_end_transaction takes one off.
    s->outstanding++;
    s->state = SESSION_REQ_SENT;
    return OPRT_OK;
}

// Sends one chunk of the body and returns its length. A length of 0 sends the closing chunk and
// returns OPRT_OK, after which further writes are refused.
extern "C" int httpc_write_chunked(http_session_t s, const uint8_t* data, uint32_t len)
{
    if (s == nullptr) return OPRT_COM_ERROR;
    if (s->state != SESSION_REQ_SENT || s->chunk_state != CHUNK_SIZE_LINE) {
        PR_ERR("Cannot write data. session state: %d, session chunk state: %d", s->state,
               s->chunk_state);
        return OPRT_INVALID_PARM;
    }
    if (data == nullptr && len != 0) {
        PR_ERR("Invalid params");
        return OPRT_COM_ERROR;
    }
    if (len == 0) {
        int r = http_raw_send(s, "0\r\n\r\n", 5);
        if (r != 5) {
            // A chunk cut short cannot be resumed without breaking the framing, so the error state
            // blocks later writes.
            s->chunk_state = CHUNK_ERROR;
            return r;
        }
        s->chunk_state = CHUNK_REQ_END;
        return OPRT_OK;
    }
    char size_line[16];
    // The size is written in hex without the line ends around the data: 26 bytes give "1a".
    int n = snprintf(size_line, sizeof(size_line), "%x\r\n", len);
    int r = http_raw_send(s, size_line, n);
    // r equal to n means that all went well so far, so each part is sent only if the one before it
    // was, and -1 replaces it on failure.
    if (r == n) r = http_raw_send(s, data, static_cast<int>(len)) == static_cast<int>(len) ? n : -1;
    if (r == n) r = http_raw_send(s, "\r\n", 2) == 2 ? n : -1;
    if (r != n) {
        s->chunk_state = CHUNK_ERROR;
        return r;
    }
    return static_cast<int>(len);
}

extern "C" int http_lowlevel_read(http_session_t s, uint8_t* buf, uint32_t len)
{
    if (s == nullptr || buf == nullptr || len == 0 || s->state == SESSION_ALLOC ||
        s->state == SESSION_ERROR) {
        return OPRT_COM_ERROR;
    }
    // Raw access leaves the request sequence: http_prepare_req does not accept this state, so the
    // session cannot go on to a normal request from here.
    s->state = SESSION_RAW;
    return http_recv_buf(s, buf, static_cast<int>(len), true);
}

extern "C" int http_lowlevel_write(http_session_t s, const uint8_t* buf, uint32_t len)
{
    if (s == nullptr || buf == nullptr || len == 0 || s->state == SESSION_ALLOC ||
        s->state == SESSION_ERROR) {
        return OPRT_COM_ERROR;
    }
    // As with the raw read, the bytes go out without any HTTP framing and the session leaves the
    // request sequence.
    s->state = SESSION_RAW;
    return http_raw_send(s, buf, static_cast<int>(len));
}

extern "C" void http_close_session(http_session_t* session)
{
    // The handle is cleared below before anything is freed, so closing the same handle twice does
    // nothing the second time.
    if (session == nullptr || *session == nullptr) return;
    http_session_t s = *session;
    *session = nullptr;
    // The socket goes first: a TLS disconnect after a failed handshake may
    // start a new request of its own.
    if (s->socket >= 0) unw_close(s->socket);
    // Keeps FreeSession from closing the descriptor again, which by then might belong to another
    // connection.
    s->socket = -1;
    FreeSession(s);
}
