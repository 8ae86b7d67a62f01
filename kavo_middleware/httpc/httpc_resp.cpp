// HTTP session client: response header parsing and body reading.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <limits>

#include "httpc.h"
#include "httpc_internal.h"
#include "uni_log.h"

namespace {

// Receives a response header into the session buffer, splits it in place into NUL-terminated
// strings, and then delivers the body piece by piece, either by length or by chunks. The public
// calls share one session record, whose state decides what is allowed. Reading a header value or
// content fetches the header first if that has not happened yet. Body bytes that arrived together
// with the header stay in the buffer, and read_pos marks where they begin. Header strings handed
// out point into that same buffer, so they last only until it is reused. A read that returns 0
// ends the body and closes the transaction.
constexpr int kHdrMax = HTTPC_BUF_SIZE - 1;
// Longest chunk size line accepted, extension included but without its CRLF.
constexpr int kSizeLineMax = 31;
// Lengths are capped here because the receive calls take an int, so a remaining count must survive
// the cast.
constexpr uint32_t kLengthMax = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());

// Puts the session in the error state and passes the code through, so a caller can fail in one
// return statement. Later header and content reads are then refused by their state checks.
int Fail(http_session_t s, int code)
{
    s->state = SESSION_ERROR;
    return code;
}

// Decimal length: digits only, no sign, at most INT32_MAX.
bool ParseLength(const char* text, uint32_t* out)
{
    while (*text == ' ' || *text == '\t') ++text;
    // Requires a digit first, so an empty value, "+5" and "-1" are all refused.
    if (*text < '0' || *text > '9') return false;
    uint64_t v = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        v = v * 10 + static_cast<uint64_t>(*text - '0');
        // Tested after each digit, so v cannot overflow however long the text is: 2147483647
        // passes, 2147483648 is refused.
        if (v > kLengthMax) return false;
    }
    while (*text == ' ' || *text == '\t') ++text;
    // Anything left after the number refuses the whole value, so "12, 12" is not read as 12.
    if (*text != '\0') return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Hexadecimal chunk size, optionally followed by a ";" extension.
bool ParseChunkSize(const char* text, uint32_t* out)
{
    uint64_t v = 0;
    int digits = 0;
    for (;; ++text) {
        char c = *text;
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else break;
        v = v * 16 + static_cast<uint64_t>(d);
        if (v > kLengthMax) return false;
        ++digits;
    }
    while (*text == ' ' || *text == '\t') ++text;
    // At least one digit is required, and only a ";" may follow. "1A;name=x" gives 26, while an
    // empty line or "1Ag" is refused.
    if (digits == 0 || (*text != '\0' && *text != ';')) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Needs both parameters: "timeout=5, max=100" sets keep_alive to 1 with 5 and 100, whereas a value
// lacking either one turns keep_alive off. It overrides what the version or an earlier Connection
// line set, because the last writer wins.
void ParseKeepAlive(http_resp_t* r, const char* value)
{
    const char* t = strstr(value, "timeout=");
    const char* m = strstr(value, "max=");
    int timeout = 0;
    int max = 0;
    if (t == nullptr) {
        PR_DEBUG("NAK'ing keep alive by force");
        r->keep_alive = 0;
        return;
    }
    if (sscanf(t, "timeout=%d", &timeout) == 1 && m != nullptr && sscanf(m, "max=%d", &max) == 1) {
        r->keep_alive = 1;
        r->keep_alive_timeout = timeout;
        r->keep_alive_max = max;
    } else {
        r->keep_alive = 0;
    }
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
TIME_T ParseHttpDate(const char* value)
{
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char mon[4] = {0};
    POSIX_TM_S tm{};
    int year = 0;
    // The weekday is skipped and does not count as a conversion, so a full match yields 6. The
    // zone text is not read.
    if (sscanf(value, "%*3s, %d %3s %d %d:%d:%d", &tm.tm_mday, mon, &year, &tm.tm_hour, &tm.tm_min,
               &tm.tm_sec) != 6) {
        return 0;
    }
    for (int i = 0; i < 12; ++i) {
        if (strcmp(mon, kMonths[i]) == 0) tm.tm_mon = i;
    }
    // The tm year counts from 1900, so 1994 becomes 94, just as the month index counts from 0 and
    // Nov becomes 10.
    tm.tm_year = year - 1900;
    return uni_tm_to_posix(&tm);
}

// Names and the keywords compared here ignore case. The text fields keep pointers into the session
// buffer rather than copies, so they go stale once ReadHeader clears the buffer for the next
// response. Names not listed are still reachable through the header lookup calls.
void StoreHeader(http_resp_t* r, const char* name, char* value)
{
    if (strcasecmp(name, "Connection") == 0) {
        r->keep_alive = strcasecmp(value, "Keep-Alive") == 0 ? 1 : 0;
    } else if (strcasecmp(name, "Keep-Alive") == 0) {
        ParseKeepAlive(r, value);
    } else if (strcasecmp(name, "Transfer-Encoding") == 0) {
        if (strcasecmp(value, "chunked") == 0) r->chunked = 1;
    } else if (strcasecmp(name, "Server") == 0) {
        r->server = value;
    } else if (strcasecmp(name, "Accept-Ranges") == 0) {
        r->accept_ranges = value;
    } else if (strcasecmp(name, "Content-Type") == 0) {
        r->content_type = value;
    } else if (strcasecmp(name, "Content-Encoding") == 0) {
        r->content_encoding = value;
    } else if (strcasecmp(name, "Last-Modified") == 0) {
        r->last_modified = ParseHttpDate(value);
    }
}

// Status line "HTTP/1.x code reason\r\n" at the buffer start; the position
// after it or -1 (logged).
int ParseStatusLine(http_session_t s)
{
    char* line = s->buffer;
    // Always found, because ReadHeader calls this only after it has seen the blank line. Cutting
    // the line here keeps the searches below from running into the header lines. "HTTP/1.1 200 OK"
    // becomes "HTTP", "1.1", "200" and "OK", and the result is 17, the offset of the next line.
    char* end = strstr(line, "\r\n");
    *end = '\0';
    char* slash = strchr(line, '/');
    if (slash == nullptr) {
        PR_ERR("Protocol mismatch in header.");
        return -1;
    }
    *slash = '\0';
    if (strcmp(line, "HTTP") != 0) {
        PR_ERR("Protocol mismatch in header.");
        return -1;
    }
    s->resp.protocol = line;
    char* ver = slash + 1;
    char* sp = strchr(ver, ' ');
    if (sp == nullptr) {
        PR_ERR("Protocol version not found.");
        return -1;
    }
    *sp = '\0';
    if (strcasecmp(ver, "1.1") == 0) {
        s->resp.version = 1;
        // Only a default: ParseHeaderLines runs afterwards, and a Connection or Keep-Alive line
        // can change it.
        s->resp.keep_alive = 1;
        PR_DEBUG("Defaulting to keep alive");
    } else if (strcasecmp(ver, "1.0") == 0) {
        s->resp.version = 0;
    } else {
        PR_ERR("Protocol version mismatch.");
        return -1;
    }
    char* code = sp + 1;
    size_t digits = strspn(code, "0123456789");
    if (digits != 3) {
        PR_ERR("Status code not found.");
        return -1;
    }
    if (code[3] != ' ' && code[3] != '\0') {
        PR_ERR("Status code not found.");
        return -1;
    }
    s->resp.status_code = atoi(code);
    // The space after the code is required even when the reason is empty: "200 " gives an empty
    // reason, "200" alone is refused.
    if (code[3] == '\0') {
        PR_ERR("Status code string not found.");
        return -1;
    }
    code[3] = '\0';
    s->resp.reason = code + 4;
    return static_cast<int>(end + 2 - s->buffer);
}

// Header lines from pos up to the blank line, split in place.
int ParseHeaderLines(http_session_t s, int pos)
{
    // Recorded so that the lookup calls can walk the split lines again later.
    s->hdr_lines_start = pos;
    bool have_length = false;
    for (;;) {
        char* line = s->buffer + pos;
        if (line[0] == '\r' && line[1] == '\n') break;  // blank line
        char* end = strstr(line, "\r\n");
        char* colon = strstr(line, ": ");
        // The search for ": " is not limited to this line and may match in a later one, hence the
        // comparison with the line's end.
        if (end == nullptr || colon == nullptr || colon > end) {
            PR_DEBUG("header line without \": \", header parsing ends");
            break;
        }
        *colon = '\0';
        *end = '\0';
        char* value = colon + 2;
        if (strcasecmp(line, "Content-Length") == 0) {
            uint32_t length = 0;
            if (!ParseLength(value, &length)) {
                PR_ERR("Content-Length invalid: %.32s", value);
                return -1;
            }
            // Two lengths that disagree leave the body's end unknown (and
            // are the mark of a smuggled response): refuse, as for a bad one.
            if (have_length && length != s->resp.content_length) {
                PR_ERR("Content-Length %u differs from %u", length, s->resp.content_length);
                return -1;
            }
            have_length = true;
            s->resp.content_length = length;
        } else {
            StoreHeader(&s->resp, line, value);
        }
        pos = static_cast<int>(end + 2 - s->buffer);
    }
    // Marks the first line that was not split. The lookup calls stop here, since their steps rely
    // on the NULs written above.
    s->hdr_lines_end = pos;
    return 0;
}

// Receives until the blank line is found, then parses. One byte of the buffer is held back for the
// terminator, so a header that does not fit in kHdrMax bytes is refused. The receive may also
// bring in body bytes, which are left in place behind the header.
int ReadHeader(http_session_t s)
{
    memset(s->buffer, 0, HTTPC_BUF_SIZE);
    s->fill = 0;
    s->read_pos = 0;
    char* blank = nullptr;
    while (blank == nullptr) {
        if (s->fill >= kHdrMax) {
            PR_ERR("Header not found.");
            return Fail(s, OPRT_INVALID_PARM);
        }
        int r = http_raw_recv(s, reinterpret_cast<uint8_t*>(s->buffer) + s->fill, kHdrMax - s->fill,
                              true);
        if (r < 0) return Fail(s, r);
        // Look only at the newly received bytes (and the three before them,
        // for a blank line split across receives): body bytes that share
        // the segment with the header are never part of the search.
        int from = s->fill > 3 ? s->fill - 3 : 0;
        s->fill += r;
        s->buffer[s->fill] = '\0';
        blank = static_cast<char*>(memmem(s->buffer + from, static_cast<size_t>(s->fill - from),
                                          "\r\n\r\n", 4));
    }
    int body_start = static_cast<int>(blank + 4 - s->buffer);
    // The header is text: a NUL inside it would cut a line short for every
    // string function below, so such a response is refused.
    if (memchr(s->buffer, '\0', static_cast<size_t>(body_start)) != nullptr) {
        PR_ERR("NUL byte in the response header.");
        return Fail(s, OPRT_INVALID_PARM);
    }
    // Terminate the header text so that the line parsers stop at the blank
    // line even if the body bytes after it look like header text.
    char saved = s->buffer[body_start];
    s->buffer[body_start] = '\0';
    int pos = ParseStatusLine(s);
    if (pos < 0) return Fail(s, OPRT_INVALID_PARM);
    if (ParseHeaderLines(s, pos) != 0) return Fail(s, OPRT_INVALID_PARM);
    // This byte belongs to the body when some was received along with the header, so it must be
    // back before the body is read.
    s->buffer[body_start] = saved;
    s->read_pos = body_start;
    // Set before the check for an empty body, because http_end_transaction replaces the state with
    // its own.
    s->state = SESSION_HDR_READ;
    s->consumed = 0;
    if (s->resp.content_length == 0 && !s->resp.chunked) {
        PR_DEBUG("No content present. Closing this x'action");
        http_end_transaction(s);
    } else if (s->resp.chunked) {
        s->chunk_state = CHUNK_SIZE_LINE;
        s->chunk_size = 0;
    }
    return OPRT_OK;
}

// Handles a failed body receive: -11 "try again" leaves the state.
int BodyRecvFailed(http_session_t s, int r)
{
    if (r == HTTPC_ERR_RECV && s->last_try_again) return r;
    if (r == HTTPC_ERR_RECV || r == HTTPC_ERR_CLOSED) {
        PR_ERR("content read failed %d", r);
        if (s->resp.chunked) s->chunk_state = CHUNK_ERROR;
        s->state = SESSION_ERROR;
    }
    return r;
}

// Used when the chunk framing is broken: the start of the next chunk can no longer be located, so
// the session cannot continue.
int ChunkError(http_session_t s)
{
    s->chunk_state = CHUNK_ERROR;
    s->state = SESSION_ERROR;
    return OPRT_INVALID_PARM;
}

// Reads exactly "\r\n".
int ZapChunkBoundary(http_session_t s)
{
    uint8_t crlf[2];
    int got = 0;
    // A receive may return a single byte, so the pair is collected over as many calls as needed.
    while (got < 2) {
        int r = http_recv_buf(s, crlf + got, 2 - got, true);
        if (r < 0) return BodyRecvFailed(s, r);
        got += r;
    }
    if (crlf[0] != '\r' || crlf[1] != '\n') return ChunkError(s);
    return OPRT_OK;
}

// Takes one byte at a time so that nothing beyond the CRLF is consumed; the next byte already
// belongs to the chunk data.
int ReadSizeLine(http_session_t s, uint32_t* size)
{
    char line[kSizeLineMax + 1];
    int n = 0;
    for (;;) {
        uint8_t c;
        int r = http_recv_buf(s, &c, 1, true);
        if (r < 0) return BodyRecvFailed(s, r);
        if (c == '\r') {
            r = http_recv_buf(s, &c, 1, true);
            if (r < 0) return BodyRecvFailed(s, r);
            if (c != '\n') {
                PR_ERR("Unable to read len. No newline");
                return ChunkError(s);
            }
            break;
        }
        // Checked before storing, which leaves the last array element for the NUL: 31 characters
        // fit, a 32nd is an error.
        if (n >= kSizeLineMax) {
            PR_ERR("Unable to read length. Header corrupted.");
            return ChunkError(s);
        }
        line[n++] = static_cast<char>(c);
    }
    line[n] = '\0';
    if (!ParseChunkSize(line, size)) {
        PR_ERR("Unable to read length. Header corrupted.");
        return ChunkError(s);
    }
    return OPRT_OK;
}

// Each call returns bytes from one chunk at most. With "5", "hello", "0" on the wire and len 3,
// full receives give 3, then 2, then 0. The second call also consumes the CRLF after "hello", and
// the third reads the zero size and ends the transaction.
int ReadChunked(http_session_t s, uint8_t* buf, uint32_t len)
{
    if (s->chunk_state == CHUNK_SIZE_LINE) {
        uint32_t size = 0;
        int r = ReadSizeLine(s, &size);
        if (r != 0) return r;
        if (size == 0) {
            r = ZapChunkBoundary(s);
            if (r != 0) return r;
            s->chunk_state = CHUNK_NONE;
            http_end_transaction(s);
            return 0;
        }
        s->chunk_size = size;
        s->consumed = 0;
        s->chunk_state = CHUNK_IN_DATA;
    }
    // Cannot wrap, since no receive asks for more than the rest of the chunk.
    uint32_t rest = s->chunk_size - s->consumed;
    int want = static_cast<int>(rest < len ? rest : len);
    int r = http_recv_buf(s, buf, want, true);
    if (r < 0) return BodyRecvFailed(s, r);
    s->consumed += static_cast<uint32_t>(r);
    s->state = SESSION_DATA_READ;
    // The CRLF behind the data is consumed at once, so the next call starts exactly at a size
    // line.
    if (s->consumed == s->chunk_size) {
        int z = ZapChunkBoundary(s);
        if (z != 0) return z;
        s->chunk_state = CHUNK_SIZE_LINE;
        s->consumed = 0;
    }
    return r;
}

// The transaction ends on the call after the last byte, not with it. For a length of 10 and len 4,
// full receives give 4, 4, 2 and then 0, so a caller has to read until 0.
int ReadLength(http_session_t s, uint8_t* buf, uint32_t len)
{
    if (s->consumed >= s->resp.content_length) {
        PR_DEBUG("Standard read complete");
        http_end_transaction(s);
        return 0;
    }
    uint32_t rest = s->resp.content_length - s->consumed;
    int want = static_cast<int>(rest < len ? rest : len);
    int r = http_recv_buf(s, buf, want, true);
    if (r < 0) return BodyRecvFailed(s, r);
    s->consumed += static_cast<uint32_t>(r);
    s->state = SESSION_DATA_READ;
    return r;
}

// Once body data has been read the state is SESSION_DATA_READ, and header lookups are refused.
bool HeaderReadable(http_session_t s)
{
    return s->outstanding > 0 && (s->state == SESSION_OPEN || s->state == SESSION_REQ_SENT ||
                                  s->state == SESSION_HDR_READ);
}

}  // namespace

// The response handed out is the session's own record, not a copy; the next header read on the
// session writes to it again.
extern "C" int http_get_response_hdr(http_session_t s, http_resp_t** resp)
{
    if (s == nullptr) return OPRT_COM_ERROR;
    bool ok = s->state == SESSION_REQ_SENT || (s->state == SESSION_OPEN && s->outstanding > 0);
    if (!ok) return OPRT_COM_ERROR;
    int ret = ReadHeader(s);
    if (ret != 0) return ret;
    if (resp != nullptr) *resp = &s->resp;
    return OPRT_OK;
}

// Reads the header first if needed. The value returned points into the session buffer, and when a
// name occurs more than once the first one is returned.
extern "C" int http_get_response_hdr_value(http_session_t s, const char* name, char** value)
{
    if (s == nullptr || name == nullptr || value == nullptr) return OPRT_COM_ERROR;
    if (!HeaderReadable(s)) {
        PR_ERR("Invalid state: %d. Cannot read hdr value", s ? s->state : -1);
        return OPRT_COM_ERROR;
    }
    if (s->state != SESSION_HDR_READ) {
        int ret = http_get_response_hdr(s, nullptr);
        if (ret != 0) return ret;
    }
    for (int pos = s->hdr_lines_start; pos >= 0 && pos < s->hdr_lines_end;) {
        char* n = s->buffer + pos;
        // Skips the NUL that replaced the colon and the space after it. For "Server: abc" at
        // offset 0 the value is at 8, and the next line at 8 + 3 + 2 = 13, past the NUL and the
        // line feed.
        char* v = n + strlen(n) + 2;
        if (strcmp(n, name) == 0) {
            *value = v;
            return OPRT_OK;
        }
        pos = static_cast<int>(v + strlen(v) + 2 - s->buffer);
    }
    return OPRT_INVALID_PARM;
}

// On entry *count is the capacity of pairs, on return the number filled. Headers beyond the
// capacity are left out without an error.
extern "C" int http_get_response_hdr_all(http_session_t s, http_header_pair_t* pairs, int* count)
{
    if (s == nullptr || pairs == nullptr || count == nullptr) return OPRT_COM_ERROR;
    if (!HeaderReadable(s)) {
        PR_ERR("Invalid state: %d. Cannot read hdr value", s->state);
        return OPRT_COM_ERROR;
    }
    if (s->state != SESSION_HDR_READ) {
        int ret = http_get_response_hdr(s, nullptr);
        if (ret != 0) return ret;
    }
    int found = 0;
    for (int pos = s->hdr_lines_start; pos >= 0 && pos < s->hdr_lines_end && found < *count;) {
        char* n = s->buffer + pos;
        char* v = n + strlen(n) + 2;
        pairs[found].name = n;
        pairs[found].value = v;
        ++found;
        pos = static_cast<int>(v + strlen(v) + 2 - s->buffer);
    }
    *count = found;
    return OPRT_OK;
}

// Returns the bytes stored, 0 at the end of the body, or a negative code. It may return fewer
// bytes than asked, so callers loop.
extern "C" int http_read_content(http_session_t s, uint8_t* buf, uint32_t len)
{
    if (s == nullptr || buf == nullptr || len == 0) return OPRT_COM_ERROR;
    // Keeps the later casts to int in range.
    if (len > static_cast<uint32_t>(std::numeric_limits<int>::max())) len = kLengthMax;
    switch (s->state) {
    case SESSION_OPEN:
        if (s->outstanding <= 0) return OPRT_INVALID_PARM;
        [[fallthrough]];
    case SESSION_REQ_SENT: {
        int ret = http_get_response_hdr(s, nullptr);
        if (ret != 0) return ret;
        // Applies only when this call fetched the header itself. A caller that wants the body of
        // another status, such as 206, reads the header first and then enters through
        // SESSION_HDR_READ.
        if (s->resp.status_code != 200) {
            PR_ERR("Not reading any content.");
            PR_ERR("HTTP status code: %d", s->resp.status_code);
            return OPRT_INVALID_PARM;
        }
        // A response without a body has already ended its transaction inside ReadHeader, so there
        // is nothing to read.
        if (s->state != SESSION_HDR_READ) return OPRT_INVALID_PARM;
        break;
    }
    case SESSION_HDR_READ:
    case SESSION_DATA_READ:
        if (s->chunk_state == CHUNK_ERROR) return OPRT_INVALID_PARM;
        break;
    default:
        PR_ERR("Cannot read content. Unknown state %d", s->state);
        return OPRT_INVALID_PARM;
    }
    // Chunked framing takes precedence: a Content-Length in the same response is not used for the
    // body.
    if (s->resp.chunked) return ReadChunked(s, buf, len);
    return ReadLength(s, buf, len);
}
