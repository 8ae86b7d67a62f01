// URL builder of signed cloud requests: base URL plus separate parameters.
#include <stdio.h>
#include <string.h>

#include "http_inf.h"
#include "mem_pool.h"

namespace {
// Builds a request URL in a fixed text area while keeping each parameter as a separate string. The
// base is set first, which also drops earlier parameters, and each added "key=value" is then
// written behind the last one and its position recorded in the table. Values are written as given,
// without URL encoding.
constexpr uint16_t kDefaultSize = 1024;
}

extern "C" HttpUrlBuilder* create_http_url_h(uint16_t size, uint8_t max_params)
{
    if (size == 0) size = kDefaultSize;
    // One block: builder, table, parameter pointers, text.
    size_t total = sizeof(HttpUrlBuilder) + sizeof(HttpUrlParamTable) +
                   sizeof(char*) * max_params + size;
    // Everything sits in one allocation, so a single Free releases it, and the inner pointers stay
    // valid only as long as the builder.
    auto* block = static_cast<uint8_t*>(Malloc(total));
    if (block == nullptr) return nullptr;
    memset(block, 0, total);
    auto* b = reinterpret_cast<HttpUrlBuilder*>(block);
    auto* tbl = reinterpret_cast<HttpUrlParamTable*>(block + sizeof(HttpUrlBuilder));
    tbl->max_count = max_params;
    tbl->count = 0;
    tbl->params = reinterpret_cast<char**>(block + sizeof(HttpUrlBuilder) + sizeof(HttpUrlParamTable));
    b->param_tbl = tbl;
    b->text = reinterpret_cast<char*>(tbl->params + max_params);
    b->size = size;
    b->len = 0;
    b->write_pos = b->text;
    return b;
}

extern "C" void delete_http_url_h(HttpUrlBuilder* b)
{
    if (b != nullptr) Free(b);
}

extern "C" int set_http_url_base(HttpUrlBuilder* b, const char* base)
{
    if (b == nullptr || base == nullptr) return OPRT_INVALID_PARM;
    size_t n = strlen(base);
    if (n >= b->size) return OPRT_HTTP_URL_PARAM_OVERFLOW;
    memcpy(b->text, base, n + 1);
    b->len = static_cast<uint16_t>(n);
    b->write_pos = b->text + n;
    b->param_tbl->count = 0;
    return OPRT_OK;
}

extern "C" int add_http_url_param(HttpUrlBuilder* b, const char* key, const char* value)
{
    if (b == nullptr || key == nullptr || value == nullptr) return OPRT_INVALID_PARM;
    HttpUrlParamTable* tbl = b->param_tbl;
    if (tbl->count >= tbl->max_count) return OPRT_HTTP_URL_PARAM_FULL;
    // len covers the base and its question mark but not the parameters, so this looks at the end
    // of the base and adds the mark once.
    bool need_q = b->len == 0 || b->text[b->len - 1] != '?';
    size_t used = static_cast<size_t>(b->write_pos - b->text);
    size_t room = b->size - used;
    // Counts the equals sign and the closing zero: "a" and "1" need 4 bytes, or 5 with the
    // question mark. Checking first leaves the builder unchanged on overflow.
    size_t need = strlen(key) + 1 + strlen(value) + 1 + (need_q ? 1 : 0);
    if (need > room) return OPRT_HTTP_URL_PARAM_OVERFLOW;
    if (need_q) {
        *b->write_pos++ = '?';
        b->len++;
        room--;
    }
    int n = snprintf(b->write_pos, room, "%s=%s", key, value);
    if (n < 0) return OPRT_COM_ERROR;
    tbl->params[tbl->count++] = b->write_pos;
    // Steps over the closing zero, so the next parameter does not run into this one.
    b->write_pos += n + 1;
    return OPRT_OK;
}
