// Signed cloud HTTPS API: request signing and encryption, answer
// verification and decryption, the error tables.
#include "iot_httpc.h"
#include "iot_json.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "aes_inf.h"
#include "gw_cntl.h"
#include "http_inf.h"
#include "log_serv.h"
#include "http_inf.h"
#include "iot_digest.h"
#include "kavo_tls.h"
#include "mem_pool.h"
#include "uni_base64.h"
#include "uni_log.h"
#include "uni_md5.h"
#include "uni_string.h"
#include "uni_time.h"

namespace {

// Largest single read from the connection, and also the free room wanted before each read of a
// body without a known length.
constexpr uint32_t kChunkPiece = 2048;
// Buffer growth for such bodies: 30720 is 15 pieces of 2048, so full reads cause a resize once in
// 15 reads.
constexpr size_t kChunkStep = 30720;

// Releases the buffers that come back from the AES functions with Free instead of delete, which is
// what a plain unique_ptr would use.
struct MallocFree {
    void operator()(void* p) const { Free(p); }
};
using MBuf = std::unique_ptr<uint8_t, MallocFree>;

using Json = IotJson;

// AES-128 wants exactly 16 bytes, so a shorter key is padded with zeros and a longer one cut. A
// 20-character key encrypts with its first 16 characters, while the signature covers all 20. The
// output has no terminator and must not be used as a string.
void Key16(const char* key, uint8_t out[16])
{
    memset(out, 0, 16);
    memcpy(out, key, std::min<size_t>(strlen(key), 16));
}

std::string Md5Hex(const std::string& text) { return IotMd5Hex(text); }

// Query values travel percent-encoded; the signature covers the raw text.
std::string PercentEncode(const char* v)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned so that both table indexes stay within 0 to 15: 0xC3 gives 12
    // and 3, hence %C3. A space becomes %20.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(v); *p; p++) {
        unsigned char c = *p;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// What the response callback needs from the request. The struct lives on the stack of
// __iot_common_post and its pointers are borrowed, so the callback has to be done before the post
// returns.
struct PostCtx {
    const char* key;
    cJSON** result;
};

// Reads the whole answer body into text, at most IOT_HTTPC_RESP_MAX bytes.
int ReadBody(HttpInfResponse* resp, std::vector<char>* text)
{
    if (!resp->chunked && resp->content_length != 0) {
        // Checked before the resize, so that an announced length alone cannot cause a huge
        // allocation.
        if (resp->content_length > IOT_HTTPC_RESP_MAX) {
            PR_ERR("response too large: %u", resp->content_length);
            return OPRT_HTTPC_RECV_FAILED;
        }
        text->resize(resp->content_length);
        uint32_t got = 0;
        while (got < resp->content_length) {
            // Asks for no more than is still due: a body of 5000 bytes is read as 2048, 2048 and
            // 904. If a read brings less, got moves by that amount and the loop asks again.
            uint32_t want = std::min(kChunkPiece, resp->content_length - got);
            int n = http_inf_read_content(resp, reinterpret_cast<uint8_t*>(text->data()) + got, want);
            // The peer closing before the announced length is a short body.
            if (n == 0 || n == HTTPC_ERR_CLOSED) return OPRT_HTTPC_CONTENT_SHORT;
            if (n < 0) return OPRT_HTTPC_RECV_FAILED;
            got += static_cast<uint32_t>(n);
        }
        return OPRT_OK;
    }
    // Chunked (or no length given): pieces until the end, never past the cap.
    size_t used = 0;
    text->resize(kChunkStep);
    for (;;) {
        // Makes sure a full piece fits before each read. Fifteen full reads use up the first 30720
        // bytes, and the next round grows the buffer to 61440 if the cap allows. A buffer already
        // at the cap ends the call with an error.
        if (text->size() - used < kChunkPiece) {
            if (text->size() >= IOT_HTTPC_RESP_MAX) {
                PR_ERR("response too large: over %u bytes", IOT_HTTPC_RESP_MAX);
                return OPRT_HTTPC_RECV_FAILED;
            }
            text->resize(std::min<size_t>(text->size() + kChunkStep, IOT_HTTPC_RESP_MAX));
            PR_TRACE("chunk_num.%u", static_cast<unsigned>(text->size() / kChunkStep));
        }
        uint32_t want = static_cast<uint32_t>(std::min<size_t>(kChunkPiece, text->size() - used));
        if (want == 0) {
            PR_ERR("response too large: over %u bytes", IOT_HTTPC_RESP_MAX);
            return OPRT_HTTPC_RECV_FAILED;
        }
        int n = http_inf_read_content(resp, reinterpret_cast<uint8_t*>(text->data()) + used, want);
        // Here 0 is the normal end, as no length was announced. In the branch above the same value
        // means that the body is short.
        if (n == 0) break;
        if (n < 0) return OPRT_HTTPC_RECV_FAILED;
        used += static_cast<size_t>(n);
    }
    // Cuts off the unused tail, so that the parser sees only the bytes received.
    text->resize(used);
    return OPRT_OK;
}

// Response handler of __iot_common_post: reads the body, has iot_httpc_parse_resp check and decode
// it, and hands the result out through ctx.
int __httpc_gw_common_cb(HttpInfResponse* resp)
{
    auto* ctx = static_cast<PostCtx*>(resp->user_data);
    std::vector<char> body;
    int ret = ReadBody(resp, &body);
    if (ret != 0) {
        PR_ERR("http rev data fail.%d", ret);
        return ret;
    }
    uint32_t t = 0;
    int has_t = 0;
    ret = iot_httpc_parse_resp(body.data(), body.size(), ctx->key, ctx->result, &t, &has_t);
    // has_t is set only once the signature has matched, so an unverified answer does not move the
    // clock. A verified answer that reports an error still sets it, and the next request then
    // takes its t from the corrected time.
    if (has_t) {
        PR_DEBUG("call time-set %u", t);
        uni_set_posix_time(static_cast<TIME_T>(t), 1);
    }
    return ret;
}

// The decrypted answer document of a verified keyed answer.
int DecodeResult(const cJSON* root, const char* key, Json* doc, uint32_t* t)
{
    const cJSON* jt = cJSON_GetObjectItemCaseSensitive(root, "t");
    // Converting a double outside the range of uint32_t is undefined behaviour, so the range is
    // tested before the cast further down. A missing t fails here too, because cJSON_IsNumber is
    // false for null.
    if (!cJSON_IsNumber(jt) || jt->valuedouble < 0 || jt->valuedouble > 4294967295.0) {
        PR_ERR("json get t fail.");
        return OPRT_HTTPC_JSON_MEMBER;
    }
    const cJSON* js = cJSON_GetObjectItemCaseSensitive(root, "sign");
    if (!cJSON_IsString(js)) {
        PR_ERR("json get sign fail.");
        return OPRT_HTTPC_JSON_MEMBER;
    }
    const cJSON* jr = cJSON_GetObjectItemCaseSensitive(root, "result");
    if (!cJSON_IsString(jr)) {
        PR_ERR("json get result fail.");
        return OPRT_HTTPC_JSON_MEMBER;
    }
    uint32_t tv = static_cast<uint32_t>(jt->valuedouble);
    // The signature covers the result in its base64 form, for example result=QUJD||t=100||
    // followed by the key. It is compared before decoding and decryption, so data that does not
    // match never reaches those steps.
    std::string expect = Md5Hex(std::string("result=") + jr->valuestring + "||t=" +
                                std::to_string(tv) + "||" + key);
    if (!IotCtEqual(expect, js->valuestring)) {
        PR_ERR("sign is not right");
        return OPRT_COM_ERROR;
    }
    size_t tlen = strlen(jr->valuestring);
    // Four base64 characters give three bytes: for 24 characters this reserves 21, enough for the
    // 16 bytes of one padded block. The extra 3 cover an incomplete last group.
    std::vector<uint8_t> cipher(tlen / 4 * 3 + 3);
    int clen = base64_decode(jr->valuestring, cipher.data(), cipher.size());
    // AES works in blocks of 16 bytes, so another length cannot be whole ciphertext. Failed and
    // empty decodes are refused here as well.
    if (clen <= 0 || clen % 16 != 0) return OPRT_COM_ERROR;
    uint8_t k16[16];
    Key16(key, k16);
    uint8_t* plain = nullptr;
    uint32_t plen = 0;
    int ret = aes128_ecb_decode(cipher.data(), static_cast<uint32_t>(clen), &plain, &plen, k16);
    // Takes the buffer before ret is checked, so that it is freed on a failed decryption too.
    MBuf owner(plain);
    if (ret != 0) return ret;
    // The parser is bounded by plen, so the plaintext needs no terminator.
    doc->reset(cJSON_ParseWithLength(reinterpret_cast<const char*>(plain), plen));
    if (!*doc) return OPRT_COM_ERROR;
    *t = tv;
    return OPRT_OK;
}

// Turns the errorCode text of an unsuccessful answer into an OPRT code, ignoring upper and lower
// case. A missing errorCode, or one that is not a string, gives OPRT_HTTPC_JSON_MEMBER.
int MapError(const cJSON* doc)
{
    const cJSON* code = cJSON_GetObjectItemCaseSensitive(doc, "errorCode");
    if (!cJSON_IsString(code)) return OPRT_HTTPC_JSON_MEMBER;
    PR_ERR("errorCode:%s", code->valuestring);
    const char* name = code->valuestring;
    if (strcasecmp(name, "DEV_ID_ILLEGAL") == 0) return OPRT_HTTPC_DEV_ID_ILLEGAL;
    if (strcasecmp(name, "DEVICE_HAS_RESET_FACTORY") == 0) return OPRT_HTTPC_DEV_RESET_FACTORY;
    // EXPIRE shares the code of a factory reset, but only if errorMsg is present. The message text
    // is just logged and does not affect the code.
    if (strcasecmp(name, "EXPIRE") == 0) {
        const cJSON* msg = cJSON_GetObjectItemCaseSensitive(doc, "errorMsg");
        if (msg == nullptr) return OPRT_HTTPC_JSON_MEMBER;
        if (cJSON_IsString(msg)) PR_ERR("errorMsg:%s", msg->valuestring);
        return OPRT_HTTPC_DEV_RESET_FACTORY;
    }
    if (strcasecmp(name, "GATEWAY_NOT_EXISTS") == 0) return OPRT_HTTPC_GW_NOT_EXISTS;
    if (strcasecmp(name, "DEVICE_ALREADY_BIND") == 0) return OPRT_HTTPC_DEV_ALREADY_BIND;
    // The checks above must stay ahead of this lookup: for DEVICE_ALREADY_BIND the table holds
    // OPRT_COM_ERROR, not the specific code returned above.
    return httpc_err_code_get(name);
}

// Appends ,"t":T to the JSON object text in data (size bytes in all).
int AddTimeField(char* data, uint32_t size, uint32_t t)
{
    size_t len = strnlen(data, size);
    // The room is measured before anything is written, so a refused buffer is left unchanged. Text
    // without a terminator makes len equal to size and is refused too.
    if (len >= size || size - len < IOT_HTTPC_TIME_ROOM) {
        PR_ERR("left size too small.%u %u", static_cast<unsigned>(size), static_cast<unsigned>(len));
        return OPRT_INVALID_PARM;
    }
    while (len > 0 && (data[len - 1] == ' ' || data[len - 1] == '\n')) len--;
    if (len < 2 || data[0] != '{' || data[len - 1] != '}') return OPRT_INVALID_PARM;
    // An empty object takes the field without a separator.
    size_t inner = len - 1;
    while (inner > 1 && (data[inner - 1] == ' ' || data[inner - 1] == '\n')) inner--;
    const char* sep = inner == 1 ? "" : ",";
    // Writing starts on the closing brace. {"type":0} is 10 characters long, so the field goes in
    // at offset 9 and gives {"type":0,"t":100}; the format brings its own brace and terminator.
    snprintf(data + inner, size - inner, "%s\"t\":%u}", sep, t);
    return OPRT_OK;
}

}  // namespace

// Collects the parameters, sorts them, and builds the query and the signed text side by side. With
// a=x, et=1 and t=100 it signs a=x||et=1||t=100|| plus the key and writes ?a=x&et=1&t=100&sign=
// plus the MD5. The key itself is not put in the URL.
extern "C" int iot_httpc_make_url(const char* url, const char* api, const char* ver,
                                  const char* uuid, const char* key, const char* devid,
                                  const char* other, uint32_t t, char* out, size_t out_size)
{
    if (url == nullptr || api == nullptr || key == nullptr || out == nullptr) {
        return OPRT_INVALID_PARM;
    }
    std::unique_ptr<HttpUrlBuilder, void (*)(HttpUrlBuilder*)> b(create_http_url_h(0, 10),
                                                                 delete_http_url_h);
    if (!b) {
        PR_ERR("create_http_url_h error");
        return OPRT_CR_HTTP_URL_H_FAILED;
    }
    int ret = set_http_url_base(b.get(), url);
    if (ret != 0) {
        PR_ERR("set url fail.ret:%d", ret);
        return ret;
    }
    char tbuf[12];
    // A uint32_t has at most 10 digits, so with the terminator 11 of the 12 bytes are used.
    snprintf(tbuf, sizeof tbuf, "%u", t);
    const char* rows[][2] = {{"a", api},     {"devId", devid}, {"et", "1"}, {"other", other},
                             {"t", tbuf},    {"uuid", uuid},   {"v", ver}};
    for (const auto& r : rows) {
        // A null value leaves the parameter out of both the query and the signature. An empty
        // string is not skipped here.
        if (r[1] == nullptr) continue;
        if ((ret = add_http_url_param(b.get(), r[0], r[1])) != 0) return ret;
    }
    // Sorted by key in byte order; each entry is "key=value".
    std::vector<std::pair<std::string, std::string>> params;
    for (uint8_t i = 0; i < b->param_tbl->count; i++) {
        const char* p = b->param_tbl->params[i];
        // Splits at the first equals sign, so a value that contains one stays whole. The code
        // relies on every entry having at least one.
        const char* eq = strchr(p, '=');
        params.emplace_back(std::string(p, eq), std::string(eq + 1));
    }
    std::sort(params.begin(), params.end());
    std::string sign_in;
    std::string query;
    for (const auto& p : params) {
        sign_in += p.first + "=" + p.second + "||";
        query += (query.empty() ? "" : "&") + p.first + "=" + PercentEncode(p.second.c_str());
    }
    sign_in += key;
    std::string full = std::string(url) + "?" + query + "&sign=" + Md5Hex(sign_in);
    // The 1 is for the terminator. A URL that does not fit is refused as a whole, since cutting it
    // would lose part of the signature at its end.
    if (full.size() + 1 > out_size) {
        PR_ERR("Make Full URL Fail.");
        return OPRT_INVALID_PARM;
    }
    memcpy(out, full.c_str(), full.size() + 1);
    return OPRT_OK;
}

// Checks and unpacks one answer. With a key, the signature must match and the content is
// decrypted; without one, the parsed document is used as it is. The three outputs may be null, and
// *server_t is written only when *has_t becomes 1.
extern "C" int iot_httpc_parse_resp(const char* body, size_t len, const char* key,
                                    cJSON** result, uint32_t* server_t, int* has_t)
{
    if (result != nullptr) *result = nullptr;
    if (has_t != nullptr) *has_t = 0;
    if (body == nullptr) return OPRT_INVALID_PARM;
    Json root(cJSON_ParseWithLength(body, len));
    if (!root) {
        PR_ERR("json parse fail.");
        return OPRT_HTTPC_JSON_PARSE_FAILED;
    }
    // True only if e is present and false. For a missing e, cJSON_IsFalse gets null and returns
    // false.
    bool plain = cJSON_IsFalse(cJSON_GetObjectItemCaseSensitive(root.get(), "e"));
    if (key != nullptr && key[0] != '\0') {
        if (plain) {
            // A keyed call is answered only in signed form.
            PR_ERR("response has e:false on a signed call, refused");
            return OPRT_COM_ERROR;
        }
        Json doc;
        uint32_t t = 0;
        int ret = DecodeResult(root.get(), key, &doc, &t);
        if (ret != 0) {
            PR_ERR("decode content fail. %d", ret);
            return ret;
        }
        // From here on root is the decrypted document, so success, result and errorCode are read
        // from inside it and not from the outer envelope.
        root = std::move(doc);
        if (server_t != nullptr) *server_t = t;
        if (has_t != nullptr) *has_t = 1;
    } else {
        PR_DEBUG("response has e:false,by pass decode");
    }
    // Only a JSON true counts; a 1 or the string "true" goes to MapError. The result is detached
    // so that it outlives root, and the caller then has to delete it.
    if (cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root.get(), "success"))) {
        if (result != nullptr) *result = cJSON_DetachItemFromObjectCaseSensitive(root.get(), "result");
        return OPRT_OK;
    }
    return MapError(root.get());
}

// Sends one signed and encrypted request. data is edited in place: it must be a zero-terminated
// JSON object with room for the time field, and data_size counts the whole buffer. *result is
// cleared first, so an early error leaves no stale pointer.
extern "C" int __iot_common_post(const char* url, const char* api, const char* ver,
                                 const char* uuid, const char* key, const char* devid, char* data,
                                 uint32_t data_size, const char* other, cJSON** result)
{
    if (result != nullptr) *result = nullptr;
    if (url == nullptr || api == nullptr) return OPRT_INVALID_PARM;
    // Read once, so that the t in the URL and the t in the body agree even if a second passes in
    // between.
    uint32_t t = static_cast<uint32_t>(uni_get_posix_time());
    std::vector<char> full(HTTPC_BUF_SIZE);
    if (key == nullptr || key[0] == '\0') {
        PR_ERR("AES Post Data Fail.");
        return OPRT_INVALID_PARM;
    }
    int ret = iot_httpc_make_url(url, api, ver, uuid, key, devid, other, t, full.data(), full.size());
    if (ret != 0) return ret;
    char plain_buf[24];
    const char* plain = plain_buf;
    if (data != nullptr) {
        if ((ret = AddTimeField(data, data_size, t)) != 0) return ret;
        plain = data;
    } else {
        snprintf(plain_buf, sizeof plain_buf, "{\"t\":%u}", t);
    }
    uint8_t k16[16];
    Key16(key, k16);
    uint8_t* enc = nullptr;
    uint32_t enc_len = 0;
    // The length comes from strlen and not from data_size, so the spare zeros behind the text are
    // not encrypted.
    ret = aes128_ecb_encode(reinterpret_cast<const uint8_t*>(plain), static_cast<uint32_t>(strlen(plain)),
                            &enc, &enc_len, k16);
    MBuf enc_owner(enc);
    if (ret != 0) {
        PR_ERR("AES Post Data Fail.");
        return ret;
    }
    std::string body = "data=";
    // Each encrypted byte becomes two hex characters after the five of data=, so 32 bytes make a
    // body of 69 characters.
    body.resize(5 + 2 * static_cast<size_t>(enc_len));
    uni_bytes_to_hex(&body[5], enc, enc_len);
    PostCtx ctx{key, result};
    ret = http_inf_client_post(full.data(), __httpc_gw_common_cb,
                               reinterpret_cast<const uint8_t*>(body.data()),
                               static_cast<uint32_t>(body.size()), nullptr, nullptr,
                               reinterpret_cast<uintptr_t>(key), &ctx);
    if (ret != 0) PR_ERR("Post Data Return Fail.%d", ret);
    return ret;
}

// Prefers hs_url to h_url. The caller must not free the text, which belongs to the control record;
// if both are empty, the return value is an empty string and not null.
extern "C" const char* http_url(void)
{
    gw_cntl_t* c = get_gw_cntl();
    if (c->gw_ai.hs_url[0] != '\0') return c->gw_ai.hs_url;
    if (c->gw_ai.h_url[0] != '\0') return c->gw_ai.h_url;
    PR_ERR("http url and https url are all NULL");
    return "";
}

extern "C" const char* http_active_url(void)
{
    gw_cntl_t* c = get_gw_cntl();
    // The condition is the same as the first choice in http_url, so the setting is made only when
    // hs_url is the address returned.
    if (c->gw_ai.hs_url[0] != '\0') kavo_tls_set_load_cert(1);
    return http_url();
}

// Adds the URL and key from the control record. data must be writable and have spare room for the
// time field; callers with constant text use httpc_common_post, which makes such a copy.
extern "C" int httpc_common_post_buf(const char* api, const char* ver, const char* uuid,
                                     const char* devid, char* data, uint32_t data_size,
                                     const char* other, cJSON** result)
{
    return __iot_common_post(http_url(), api, ver, uuid, get_gw_cntl()->gw_ai.key, devid, data,
                             data_size, other, result);
}

extern "C" int httpc_common_post(const char* api, const char* ver, const char* uuid,
                                 const char* devid, const char* data, const char* other,
                                 cJSON** result)
{
    if (data == nullptr) {
        return httpc_common_post_buf(api, ver, uuid, devid, nullptr, 0, other, result);
    }
    // The 30 spare bytes must not fall below IOT_HTTPC_TIME_ROOM, or AddTimeField refuses the
    // request. n - 30 is the text length again, and the zero fill supplies the terminator that the
    // memcpy leaves out.
    size_t n = strlen(data) + 30;
    std::vector<char> buf(n, '\0');
    memcpy(buf.data(), data, n - 30);
    return httpc_common_post_buf(api, ver, uuid, devid, buf.data(), static_cast<uint32_t>(n), other,
                                 result);
}

extern "C" int httpc_err_code_get(const char* name)
{
    static const struct {
        const char* name;
        int code;
    } kTable[] = {
        {"REMOTE_API_RUN_UNKNOW_FAILED", OPRT_HTTPC_REMOTE_RUN_FAILED},
        {"DEVICE_REMOVED", OPRT_HTTPC_DEVICE_REMOVED},
        {"API_OR_API_VERSION_WRONG", OPRT_HTTPC_API_VER_WRONG},
        {"GATEWAY_NOT_EXISTS", OPRT_HTTPC_GW_NOT_EXISTS},
        {"DEVICE_ALREADY_BIND", OPRT_COM_ERROR},
        {"signature error", OPRT_HTTPC_SIGNATURE_ERROR},
        {"DEVICE_IS_NOT_WRONG", OPRT_HTTPC_DEV_IS_NOT_WRONG},
        {"WORK_NO_ALREADY_EXIST", OPRT_HTTPC_WORK_NO_EXISTS},
    };
    // Null and a name that is not in the table give the same code, so callers cannot tell the two
    // apart.
    if (name == nullptr) return OPRT_HTTPC_ERR_UNKNOWN;
    for (const auto& r : kTable) {
        if (strcasecmp(name, r.name) == 0) return r.code;
    }
    return OPRT_HTTPC_ERR_UNKNOWN;
}

// Four order names share one storage code. Every other name, and null too, goes on to the general
// table in httpc_err_code_get.
extern "C" int httpc_storage_err_code_get(const char* name)
{
    static const char* const kOrders[] = {"ORDER_EXPIRED", "CAMERA_STORAGE_ORDER_UNNORMAL",
                                          "CAMERA_STORAGE_ORDER_NOT_EXISTED", "ORDER_NOT_EXISTED"};
    if (name != nullptr) {
        for (const char* o : kOrders) {
            if (strcasecmp(name, o) == 0) return OPRT_HTTPC_STORAGE_ORDER;
        }
    }
    return httpc_err_code_get(name);
}

extern "C" int http_log_seq_start(void)
{
    // The callback is registered first, and its error code is passed on unchanged. A successful
    // init alone is not enough: http_get_log_seq must also return a non-null value.
    const int ret = http_log_seq_init(log_serv_handle_err_log_seq_cb);
    if (ret != OPRT_OK) return ret;
    return http_get_log_seq() != nullptr ? OPRT_OK : OPRT_COM_ERROR;
}
