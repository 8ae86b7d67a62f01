// Starts the RTC transport for the transfer layer: its options (limits,
// buffer sizes, bitrate), the callbacks through which it sends signalling
// (MQTT protocol 302, the moto topic, the LAN clients), uploads its logs,
// checks a viewer's signature and reaches hardware AES; the two inbound
// signalling paths; and the upload of the layer's connection log.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <mbedtls/base64.h>
#include <mbedtls/md.h>

#include "aes_inf.h"
#include "kavo_ipc_mqt.h"
#include "kavo_ipc_sdk.h"
#include "kavo_p2p_rtc.h"
#include "lan_pro_cntl.h"
#include "log_serv.h"
#include "module.h"
#include "transfer_state.h"
#include "uni_log.h"
#include "mem_pool.h"

namespace {

// Connects the RTC transport to the device: v3_login_init fills the options, registers the
// callbacks, starts the transport and then the listener. Outbound signalling leaves through the
// three signalling callbacks, each over its own path, while the MQTT and LAN handlers pass inbound
// messages to the transport. The AES wrappers look up the hardware operations on every call and
// keep no state beyond the handle. The viewer check uses the login data held in the module.
bool aes_ops(AesHwOps* ops) { return aes_hw_ops_get(ops) == 0; }

// Hands back a handle through ctx, or null on any failure, so the caller must test ctx and not a
// result code.
void hw_aes_create(void** ctx, const char*, const char* op, const uint8_t* key, int)
{
    AesHwOps ops{};
    if (!ctx) return;
    *ctx = nullptr;
    if (!aes_ops(&ops) || !ops.create) return;
    // The first value is 0 for the text "encrypt" and 1 for anything else, a null op included.
    const int params[2] = {std::strcmp(op ? op : "", "encrypt") == 0 ? 0 : 1, 1};
    void* h = nullptr;
    if (ops.create(&h, params, 0) < 0) return;
    // The key is set as 128 bits, so it must have 16 bytes; the length argument is not used. A
    // handle without a key is destroyed and not handed out.
    if (!ops.set_key || ops.set_key(h, key, 128) != 0) {
        if (ops.destroy) ops.destroy(h);
        return;
    }
    *ctx = h;
}

void hw_aes_destroy(void* ctx)
{
    AesHwOps ops{};
    if (aes_ops(&ops) && ops.destroy) ops.destroy(ctx);
}

// Serves both as the encrypt and the decrypt callback, because the direction was fixed when the
// handle was created.
int hw_aes_crypt(void* ctx, int len, uint8_t* iv, const uint8_t* in, uint8_t* out)
{
    AesHwOps ops{};
    // A negative length must stop here, as the cast below would turn it into a huge one.
    if (!aes_ops(&ops) || !ops.crypt || len < 0) return -1;
    return ops.crypt(ctx, iv, 128, in, static_cast<uint32_t>(len), out);
}

bool secure_zero_string(std::string& s)
{
    // The writes go through a volatile pointer so that the compiler keeps them although the string
    // is not read again.
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    return true;
}

}  // namespace

extern "C" void kavo_p2p_rtc_signaling_cb(const char* remote, const char* msg, int len)
{
    if (!remote || !msg || len <= 0) {
        PR_ERR("input error");
        return;
    }
    // The message comes with a length, but the publish call takes a C string, so the copy supplies
    // the terminator.
    const std::string text(msg, static_cast<size_t>(len));
    if (transfer::env().publish_302(remote, text.c_str()) != 0) PR_ERR("mqc_p2p_data_rept_v41 error");
}

extern "C" void kavo_p2p_rtc_moto_signaling_cb(const char* moto_id, const char* msg, int len)
{
    if (!moto_id || !moto_id[0] || !msg || len <= 0) {
        PR_ERR("input error");
        return;
    }
    const std::string text(msg, static_cast<size_t>(len));
    transfer::env().moto_publish(moto_id, 302, text.c_str());
}

// The remote id must be present but is not passed on; lan_send gets just the message and its
// length.
extern "C" void kavo_p2p_lan_signaling_cb(const char* remote, const char* msg, int len)
{
    PR_TRACE("__Step");
    if (!remote || !msg || len <= 0) {
        PR_ERR("input error");
        return;
    }
    transfer::env().lan_send(reinterpret_cast<const uint8_t*>(msg), static_cast<uint32_t>(len));
}

extern "C" void kavo_p2p_rtc_log_cb(const char* text, int len)
{
    constexpr int kSize = 5120;
    if (!text) {
        PR_ERR("input error");
        return;
    }
    // The buffer needs one byte for the terminator, so 5119 characters are the longest text taken.
    if (len < 0 || len >= kSize) {
        PR_ERR("len is too larger");
        return;
    }
    auto buf = std::make_unique<char[]>(kSize);
    std::memcpy(buf.get(), text, static_cast<size_t>(len));
    buf[len] = '\0';
    transfer::env().log_up(buf.get());
}

// Computes an HMAC-SHA256 of the text under the key "password:local_key", encodes it as Base64 and
// compares it with the viewer's signature. Returns 0 on a match and -1 in every other case,
// failures of the computation included.
extern "C" int kavo_p2p_rtc_auth(const char* text, int len, const char* sig, int sig_len)
{
    if (!text || len < 0 || !sig || sig_len < 0) return -1;
    const p2p_auth_t& login = transfer::module().login;
    std::string key = std::string(login.password) + ":" + login.local_key;
    // A joined key of 130 characters is used with its first 127.
    if (key.size() > 127) key.resize(127);
    uint8_t digest[32];
    const mbedtls_md_info_t* md = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    const int rc = md ? mbedtls_md_hmac(md, reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                                        reinterpret_cast<const uint8_t*>(text), static_cast<size_t>(len), digest)
                      : -1;
    // Wiped before the result is looked at, so the key is cleared on the failure path too.
    secure_zero_string(key);
    if (rc != 0) return -1;
    // The 32 digest bytes encode to 44 characters, which leaves room for the terminator mbedtls
    // adds.
    unsigned char b64[64];
    size_t b64_len = 0;
    if (mbedtls_base64_encode(b64, sizeof b64, &b64_len, digest, sizeof digest) != 0) return -1;
    std::memset(digest, 0, sizeof digest);
    const bool ok = transfer::same_bytes(b64, b64_len, sig, static_cast<size_t>(sig_len));
    std::memset(b64, 0, sizeof b64);
    PR_DEBUG("viewer signature %s", ok ? "accepted" : "refused");
    return ok ? 0 : -1;
}

extern "C" int gw_p2p_mqtt_data_cb(const char*, const char* text, int len)
{
    // Signalling over MQTT is passed on without a remote id; the LAN handler below passes the one
    // it was given.
    if (kavo_p2p_rtc_set_signaling(nullptr, text, len) != 0) {
        PR_ERR("kavo_p2p_rtc_set_signaling error");
        return -1;
    }
    return 0;
}

extern "C" int lan_p2p_frm_data_cb(int, const char* remote, const char* text, uint32_t len)
{
    if (kavo_p2p_rtc_set_signaling(remote, text, static_cast<int>(len)) != 0) {
        PR_ERR("kavo_p2p_rtc_set_signaling error");
        return -1;
    }
    return 0;
}

extern "C" void p2p_err_log_seq_cb(log_seq_t* ls, TIME_T, uint8_t)
{
    char* text = nullptr;
    if (make_log_seq_string(ls, &text) != 0 || !text) {
        PR_ERR("err log is NULL");
        return;
    }
    // A successful post hands the text over to the receiver of the message. After a failed one it
    // still belongs here and must be freed.
    if (cmmod_post_msg(log_serv_get_msg_id(), text, static_cast<uint32_t>(std::strlen(text) + 1)) != 0) Free(text);
}

namespace transfer {

// Returns 0 when all is running, -1 without a device id, -2 if the transport does not start and -3
// if the listener does not. The options must be complete before kavo_p2p_rtc_init is called with
// them.
int v3_login_init()
{
    const uint32_t v = static_cast<uint32_t>(kavo_p2p_rtc_get_version());
    // The version is packed one byte per part: 0x03010205 prints as 3.1.2.5.
    PR_NOTICE("P2P API Version: %d.%d.%d.%d\n", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
    char dev_id[26] = {};
    if (env().device_id(dev_id) != 0) {
        PR_ERR("unlikely error");
        return -1;
    }
    kavo_p2p_rtc_options_t o{};
    std::snprintf(o.local_id, sizeof o.local_id, "%s", dev_id);
    kavo_ipc_mqt_reg_rtc_msg_cb(gw_p2p_mqtt_data_cb);
    lan_ipc_frm_register_cb(lan_p2p_frm_data_cb);
    GetMotoInstance()->start();
    o.cb.signaling = kavo_p2p_rtc_signaling_cb;
    o.cb.moto_signaling = kavo_p2p_rtc_moto_signaling_cb;
    o.cb.lan_signaling = kavo_p2p_lan_signaling_cb;
    o.cb.log = kavo_p2p_rtc_log_cb;
    o.cb.auth = kavo_p2p_rtc_auth;
    AesHwOps ops{};
    // Without a create and a destroy operation the AES callbacks stay empty from the zeroed
    // options.
    if (aes_ops(&ops) && ops.create && ops.destroy) {
        o.cb.aes = {hw_aes_create, hw_aes_destroy, hw_aes_crypt, hw_aes_crypt};
    } else {
        PR_NOTICE("no encrypt");
    }
    o.max_channel_number = 4;
    // The slots limit the viewers; the transport gets room beyond them, so
    // that a phone past the last slot still gets in far enough to be told
    // why it is refused (close reason 4), and a phone that comes back at
    // once is not turned away by its own closed session, which the
    // transport keeps for up to a second.
    o.max_session_number = module().max_viewers * 2 + 1;
    // The index is the channel: 0 carries the commands, 1 the video and 2 the audio. The media
    // channels get the large send buffers, and channel 2 also gets the largest receive buffer.
    const uint32_t snd[4] = {4096, 132422, 132422, 132422}, rcv[4] = {4096, 1024, 32768, 1024};
    for (int i = 0; i < 4; ++i) {
        o.max_send_buffer_size[i] = snd[i];
        o.max_recv_buffer_size[i] = rcv[i];
    }
    o.video_bitrate_kbps = module().av.bitrate[0];
    if (kavo_p2p_rtc_init(&o) != 0) {
        PR_ERR("mqtt p2p init failed");
        return -2;
    }
    if (start_listener() != 0) {
        PR_ERR("create mqtt p2p listen task failed");
        return -3;
    }
    PR_NOTICE("_mqtt_p2p_listen_sessions create");
    // Reported last, so the skill is recorded only once both the transport and the listener are
    // up.
    const int skill = kavo_p2p_rtc_get_skill();
    env().skill_enable(8, &skill);
    return 0;
}

}  // namespace transfer
