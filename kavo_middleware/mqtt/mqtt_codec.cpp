// MQTT codec: context set-up and message identifiers.
#include "mqtt_codec.h"

#include <string.h>

namespace {

// Copies src (at most max characters) into dst when it is given and not
// empty; an absent or empty value keeps what dst holds.
void CopyField(char* dst, size_t max, const char* src)
{
    if (src == nullptr || src[0] == '\0') return;
    strncpy(dst, src, max);
    dst[max] = '\0';
}

}  // namespace

extern "C" void mqtt_codec_init(mqtt_codec_t* ctx, const char* client_id)
{
    if (ctx == nullptr) return;
    ctx->next_msg_id = 1;
    ctx->keepalive = MQTT_DEFAULT_KEEPALIVE;
    memset(ctx->client_id, 0, sizeof(ctx->client_id));
    memset(ctx->user_name, 0, sizeof(ctx->user_name));
    memset(ctx->password, 0, sizeof(ctx->password));
    CopyField(ctx->client_id, MQTT_CLIENT_ID_MAX, client_id != nullptr ? client_id : "emqtt");
    if (ctx->client_id[0] == '\0') CopyField(ctx->client_id, MQTT_CLIENT_ID_MAX, "emqtt");
    ctx->will_retain = 0;
    ctx->will_qos = 0;
    ctx->clean_session = 1;
}

extern "C" void mqtt_codec_set_auth(mqtt_codec_t* ctx, const char* user_name, const char* password)
{
    if (ctx == nullptr) return;
    CopyField(ctx->user_name, MQTT_USER_NAME_MAX, user_name);
    CopyField(ctx->password, MQTT_PASSWORD_MAX, password);
}

extern "C" void mqtt_codec_set_keepalive(mqtt_codec_t* ctx, uint16_t seconds)
{
    if (ctx != nullptr) ctx->keepalive = seconds;
}

extern "C" void mqtt_next_msg_id(mqtt_codec_t* ctx, int qos, uint16_t* id)
{
    if (qos != 1 && qos != 2) {
        if (id != nullptr) *id = 0;
        return;
    }
    if (id != nullptr) *id = ctx->next_msg_id;
    ctx->next_msg_id = static_cast<uint16_t>(ctx->next_msg_id + 1);
}
