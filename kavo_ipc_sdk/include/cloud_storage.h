/* Object-store operations shared by every uploader of the camera cloud
 * services (cloud recorder, notifications, the IoT core's log upload): the
 * storage configurations the cloud hands out, the signed HTTPS PUT of one
 * object in the provider's scheme ("s3" Signature Version 4 header form,
 * "oss" HMAC-SHA1, "azure" shared-access token), presigned download URLs,
 * and the encrypted picture object.
 *
 * A cloud_storage_config_t is neither locked nor copied here: the PUT writes
 * object_key and content_type into the caller's record, so each caller keeps
 * its record to one thread at a time.
 *
 * Secrets: the access key, secret key and token never reach a log; URLs are
 * logged without their query part (an "azure" token, a signature). */
#ifndef CLOUD_STORAGE_H
#define CLOUD_STORAGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CLOUD_STORAGE_BAD_REPLY (-803)
#define CLOUD_STORAGE_PUT_FAILED (-5)

typedef struct {
    char provider[128];
    char ak[128];
    char sk[128];
    char expiration[128];
    char bucket[128];
    char endpoint[128];
    char region[128];
    char media_path[128];
    char content_type[128];
    char log_path[128];
    char detect_path[128];
    char preset_path[256];
    char spare_path[128];
    char object_key[256];
    char token[2048];
    char mode[256];
    int32_t msg_type;
    int32_t video_longest_time;
    int32_t mtu;
} cloud_storage_config_t;

/* The media store (cloud recordings). 0; -2 NULL config; the mapped cloud
 * error; the request's error; -803 a required member missing or too long. */
int cloud_get_storage_config(cloud_storage_config_t* config, int want_video_limit);
/* The notification store (also the log upload's). */
int cloud_get_detect_storage_config(cloud_storage_config_t* config);
/* The slice duration the cloud proposes, into mtu. */
int cloud_get_storage_restriction_config(cloud_storage_config_t* config);

/* PUT size bytes as object name under the path of selector (0 media, 1 log,
 * 2 detect, 3 preset, 4 spare). 0; -2 invalid input; -1 no request handle;
 * -5 the PUT failed (status other than 200 or 201 included). */
int cloud_put_data_to_file(cloud_storage_config_t* config, const char* scheme, int selector,
                           const char* name, const char* content_type, const uint8_t* data,
                           uint32_t size);

/* Host name of the store: ak + endpoint for "azure", bucket "." endpoint
 * otherwise. 0; -2 NULL or no room. */
int cloud_storage_host(const cloud_storage_config_t* config, char* out, size_t size);

/* Download URL of the config's object_key with read access for expires_s
 * seconds from now, in the provider's form. The URL grants access: it is a
 * secret. Its length, or -2 (NULL input) / -3 (does not fit). */
int cloud_presign_get_url(const cloud_storage_config_t* config, int expires_s, char* out,
                          size_t size);

/* Percent-encoding of presigned URLs: letters, digits and "_.-~" stay, every
 * other byte becomes "%XX". Its length, or -1 when it does not fit (out is
 * then the empty text). */
int cloud_url_encode(const char* in, char* out, size_t size);

/* Installs the IoT core's log store (gw_log_upload.h): a log upload then
 * takes the notification store's configuration, the store host's
 * certificate and PUTs the log under the log path ("application/txt").
 * kavo_ipc_start_sdk installs it. */
void cloud_log_store_install(void);

/* Largest plain picture of an encrypted picture object. */
#define CLOUD_PIC_MAX_PLAIN (307200 - 16 - 64 - 1)
#define CLOUD_PIC_HEAD_SIZE 64

/* Encrypts len bytes into a new encrypted picture object (*out, released
 * with Free; *out_len = 64 + cipher length) under the 16-character key text
 * key, or the cloud's picture key when key is NULL. 0; -2 bad input or len
 * above CLOUD_PIC_MAX_PLAIN; -3 no memory; -803 or the request's error when
 * the picture key cannot be had. */
int cloud_encrypt_pic_with_random_iv(const uint8_t* data, uint32_t len, uint8_t** out,
                                     uint32_t* out_len, const char* key);

#ifdef __cplusplus
}
#endif
#endif
