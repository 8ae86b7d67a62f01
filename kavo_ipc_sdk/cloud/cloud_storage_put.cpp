// The signed HTTPS PUT of one object into the configured store. URLs are
// logged without their query part; credentials never.
#include "cloud_storage.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "cloud_storage_sign.h"
#include "http_inf.h"
#include "kavo_error.h"
#include "uni_log.h"
#include "uni_system.h"
#include "uni_time.h"

namespace {

// Uploads one buffer as one object with an HTTP PUT. The entry point builds the URL from the
// provider, the path and the name, stores object_key and content_type in the configuration and
// starts the request, which is handed SignHeaders for the headers and Judge for the answer. The
// configuration is both input and the way to reach SignHeaders: the signatures cover the two
// fields stored just before, so these must be set first, and one configuration can serve one PUT
// at a time. Callers read object_key afterwards to name what was stored.
constexpr int kSelectors = 5;
constexpr size_t kSvMax = 31;

const char* PathOf(const cloud_storage_config_t* c, int selector)
{
    // The order gives selector its meaning: 0 media, 1 log, 2 detect, 3 preset, 4 spare. The index
    // is not checked here; cloud_put_data_to_file has refused values outside 0 to 4.
    const char* const paths[kSelectors] = {c->media_path, c->log_path, c->detect_path,
                                           c->preset_path, c->spare_path};
    return paths[selector];
}

int AddHeader(http_session_t s, const cloud_sign::Header& h)
{
    return http_add_header(s, nullptr, h.name.c_str(), h.value.c_str());
}

// Adds the provider's headers; a header that cannot be added fails the PUT.
int SignHeaders(http_session_t s, void* arg)
{
    const auto* c = static_cast<const cloud_storage_config_t*>(arg);
    PR_DEBUG("config->provider = %s.\n", c->provider);
    // The results are joined with OR, so later headers are still tried after a failure and one
    // non-zero result is enough to fail the whole.
    int ret = http_add_header(s, nullptr, "Content-Type", c->content_type);
    const int64_t now = uni_get_posix_time();
    if (strcmp(c->provider, "oss") == 0) {
        cloud_sign::Header h[3];
        cloud_sign::OssPutHeaders(*c, now, h);
        for (const auto& x : h) ret |= AddHeader(s, x);
    } else if (strcmp(c->provider, "s3") == 0) {
        cloud_sign::Header h[4];
        cloud_sign::S3PutHeaders(*c, now, h);
        for (const auto& x : h) ret |= AddHeader(s, x);
    } else if (strcmp(c->provider, "azure") == 0) {
        // The "azure" token is part of the URL and carries the authorisation, so no signature is
        // made here. The version header repeats the token's own version: "sv=abc&sp=r" gives
        // "abc".
        const char* sv = strstr(c->token, "sv=");
        if (sv == nullptr) {
            PR_NOTICE("TOKEN has no sv");
        } else {
            sv += 3;
            std::string version(sv, strcspn(sv, "&"));
            if (version.size() > kSvMax) version.resize(kSvMax);
            PR_DEBUG("SV = %s", version.c_str());
            ret |= http_add_header(s, nullptr, "x-ms-blob-type", "BlockBlob");
            ret |= http_add_header(s, nullptr, "x-ms-version", version.c_str());
        }
    }
    if (ret != 0) PR_ERR("request headers do not fit");
    return ret;
}

// Reads the answer to its end; 200 and 201 are the store's success.
int Judge(HttpInfResponse* resp)
{
    uint8_t buf[512];
    // The body is read and dropped; the status code alone decides.
    while (http_inf_read_content(resp, buf, sizeof buf) > 0) {
    }
    if (resp->status_code == 200 || resp->status_code == 201) return OPRT_OK;
    PR_ERR("OSS Put Fail.%d", resp->status_code);
    return OPRT_COM_ERROR;
}

// The URL up to its query part: what a log may show of it.
int Shown(const std::string& url)
{
    // The precision of "%.*s" is an int, hence the cast. "h/a?x=1" gives 3, so "h/a" is shown. For
    // "azure" the part cut off is the token.
    return static_cast<int>(url.find('?') == std::string::npos ? url.size() : url.find('?'));
}

}  // namespace

extern "C" int cloud_storage_host(const cloud_storage_config_t* c, char* out, size_t size)
{
    if (c == nullptr || out == nullptr) return OPRT_INVALID_PARM;
    // For "azure" the two parts are joined without a separator, so the endpoint has to bring its
    // own dot. Both forms must stay equal to the host in the URL that cloud_put_data_to_file
    // builds.
    int n = strcmp(c->provider, "azure") == 0 ? snprintf(out, size, "%s%s", c->ak, c->endpoint)
                                              : snprintf(out, size, "%s.%s", c->bucket, c->endpoint);
    // snprintf returns the length it needed, so a result of size or more means that out holds a
    // cut text.
    return n < 0 || static_cast<size_t>(n) >= size ? OPRT_INVALID_PARM : OPRT_OK;
}

extern "C" int cloud_put_data_to_file(cloud_storage_config_t* config, const char* scheme,
                                      int selector, const char* name, const char* content_type,
                                      const uint8_t* data, uint32_t size)
{
    if (config == nullptr || scheme == nullptr || name == nullptr || content_type == nullptr ||
        data == nullptr || size == 0 || selector < 0 || selector >= kSelectors) {
        PR_ERR("input is invalid");
        return OPRT_INVALID_PARM;
    }
    const char* path = PathOf(config, selector);
    // No slash is put before path and no "?" before the token, so both have to bring their own.
    // For "azure" the bucket is the first part of the path, otherwise it is part of the host.
    std::string url = strcmp(config->provider, "azure") == 0
                          ? std::string(scheme) + "://" + config->ak + config->endpoint + "/" +
                                config->bucket + path + "/" + name + config->token
                          : std::string(scheme) + "://" + config->bucket + "." + config->endpoint +
                                path + "/" + name;
    // The builder's default buffer holds 1024 characters; an "azure" token
    // alone may be twice that.
    const size_t room = url.size() + 1 > 1024 ? url.size() + 1 : 1024;
    // The builder takes its size in 16 bits. Without the test a room of 65537 would wrap to 1.
    HttpUrlBuilder* h = room <= 0xFFFF ? create_http_url_h(static_cast<uint16_t>(room), 10) : nullptr;
    if (h == nullptr) {
        PR_ERR("create http handle fails");
        return OPRT_COM_ERROR;
    }
    int ret = set_http_url_base(h, url.c_str());
    // Equals the URL's path where the bucket is in the host, and that path is what the signatures
    // cover. It is set before the request, so after a failed PUT it names the object that was
    // tried.
    snprintf(config->object_key, sizeof config->object_key, "%s/%s", path, name);
    snprintf(config->content_type, sizeof config->content_type, "%s", content_type);
    const uint64_t start = GetMonotonicMs();
    // A failed URL skips the request but still reaches the delete of h.
    if (ret == OPRT_OK) {
        ret = http_inf_client_put_custom(h->text, Judge, data, size, SignHeaders, config, nullptr);
    }
    delete_http_url_h(h);
    if (ret != OPRT_OK) {
        PR_ERR("HTTPS PUT fail:%.*s,size %u,ret %d", Shown(url), url.c_str(), size, ret);
        // The detailed result goes to the log only; callers get one code for each kind of request
        // failure.
        return CLOUD_STORAGE_PUT_FAILED;
    }
    PR_DEBUG("HTTPS PUT %.*s done,size %u cost %llu ms", Shown(url), url.c_str(), size,
             static_cast<unsigned long long>(GetMonotonicMs() - start));
    return OPRT_OK;
}
