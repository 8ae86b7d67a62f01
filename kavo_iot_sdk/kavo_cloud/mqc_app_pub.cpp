// Publishing calls of the device MQTT application (see mqc_app.h).
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "gw_cntl.h"
#include "iot_json.h"
#include "kavo_error.h"
#include "log_serv.h"
#include "mem_pool.h"
#include "mqc_app.h"
#include "mqc_app_internal.h"
#include "pack_data.h"
#include "pub_ack_wait.h"
#include "smart_frame.h"
#include "uni_log.h"

using mqc::App;
using mqc::TheApp;

namespace {

// Turns requests of other modules into MQTT messages of the one session. Protocol messages get a
// serial number, are packed by PackAndPublish and leave through Publish; upgrade progress and
// custom data skip the packing and go to Publish directly. Publish takes the session mutex and
// refuses when no session is started, so a caller must not hold that mutex. Many calls also test
// the connection first, to fail early with the offline code. The wake-up and topic calls use the
// client directly under the same mutex.
std::atomic<uint32_t> g_serial{0};

// The first number is 1, and after 4294967295 the counter wraps to 0. Being atomic, it gives
// concurrent publishers different numbers. DP records bring their own number and do not advance
// it.
uint32_t NextSerial()
{
    return ++g_serial;
}

// The packed buffer comes from the memory pool and has to go back through Free, not delete.
struct FreeDeleter {
    void operator()(void* p) const { Free(p); }
};

// Publishes bytes on topic (the out topic when NULL) while the session
// exists; online: refuse unless connected.
int Publish(const char* topic, const uint8_t* p, uint32_t n, int qos, uint32_t to_s,
            mqtt_pub_ack_cb cb, void* arg, bool online)
{
    App& a = TheApp();
    std::lock_guard<std::mutex> lk(a.mu);
    // Tested under mu, so the session cannot be cleared between this test and the publish below.
    // Without the online flag, a started but currently unconnected session is handed on to the
    // client.
    if (!a.started || (online && mqtt_client_get_status(a.client) != 1)) {
        return OPRT_MQC_OFFLINE;
    }
    return mqtt_publish_async(a.client, topic != nullptr ? topic : a.out_topic.c_str(), qos, p, n,
                              to_s, cb, arg);
}

int PackAndPublish(const char* topic, int protocol, uint32_t sn, const char* data, int qos,
                   uint32_t to_s, mqtt_pub_ack_cb cb, void* arg)
{
    PR_DEBUG("Send MQTT Msg.P:%d N:%u Q:%d", protocol, sn, qos);
    uint8_t* out = nullptr;
    uint32_t len = 0;
    int ret = pack_data_with_cmd(PACK_CMD_MQTT, data, protocol, static_cast<int>(sn), &out, &len);
    if (ret != OPRT_OK) {
        PR_ERR("pack_data_with_cmd err:%d", ret);
        return ret;
    }
    // Takes the buffer over only once packing has succeeded, and frees it on return whether or not
    // the publish was accepted.
    std::unique_ptr<uint8_t, FreeDeleter> owner(out);
    ret = Publish(topic, out, len, qos, to_s, cb, arg, false);
    if (ret != OPRT_OK) PR_ERR("mqc_pub_async err:%d", ret);
    return ret;
}

// An early test only: the connection can drop right after it, which is why Publish checks the
// session again under the lock.
bool Online()
{
    return mqc_get_conn_stat() == 1;
}

}  // namespace

// For callers that bring their own serial number. It does not test the connection, only, through
// Publish, that a session is started.
extern "C" int __mqc_prot_data_rept(int protocol, uint32_t sn, const char* data, int qos,
                                    uint32_t to_s, mqtt_pub_ack_cb cb, void* arg)
{
    return PackAndPublish(nullptr, protocol, sn, data, qos, to_s, cb, arg);
}

extern "C" int mqc_prot_data_rept(int protocol, const char* data, int qos, uint32_t to_s,
                                  mqtt_pub_ack_cb cb, void* arg)
{
    // Tested before NextSerial, so a refused call does not use up a number.
    if (!Online()) return OPRT_MQC_OFFLINE;
    return __mqc_prot_data_rept(protocol, NextSerial(), data, qos, to_s, cb, arg);
}

extern "C" int mqc_send_mqtt_msg(int protocol, const char* data)
{
    if (!Online()) return OPRT_MQC_OFFLINE;
    return __mqc_prot_data_rept(protocol, NextSerial(), data, 0, 0, nullptr, nullptr);
}

namespace {

// rec->data must point to an sf_rfc_msg_t, as the cast is not checked. The record's own serial
// number is sent, so repeating a record repeats its number. A bad record is reported ahead of
// being offline.
int DpRecordRept(const SharedMsgData* rec, int qos, uint32_t to_s, mqtt_pub_ack_cb cb, void* arg)
{
    if (rec == nullptr || rec->data == nullptr) return OPRT_INVALID_PARM;
    if (!Online()) return OPRT_MQC_OFFLINE;
    const auto* m = static_cast<const sf_rfc_msg_t*>(rec->data);
    return __mqc_prot_data_rept(4, m->sn, m->data, qos, to_s, cb, arg);
}

}  // namespace

extern "C" int mqc_dp_report_async(const SharedMsgData* rec, uint32_t to_s, mqtt_pub_ack_cb cb,
                                   void* arg)
{
    return DpRecordRept(rec, 1, to_s, cb, arg);
}

extern "C" int mqc_obj_dp_query(const SharedMsgData* rec)
{
    return DpRecordRept(rec, 0, 0, nullptr, nullptr);
}

extern "C" int mqc_send_mqtt_msg_with_topic(const char* topic, int protocol, const char* data)
{
    if (topic == nullptr) return OPRT_INVALID_PARM;
    // Sent at QoS 1 without a callback. Unlike mqc_send_mqtt_msg, it does not insist on a live
    // connection, just on a started session.
    return PackAndPublish(topic, protocol, NextSerial(), data, 1, 0, nullptr, nullptr);
}

extern "C" int mqc_p2p_data_rept_v41(const char* peer, const char* data)
{
    if (peer == nullptr || data == nullptr) {
        PR_ERR("input failed");
        return OPRT_COM_ERROR;
    }
    // Goes out at QoS 0 without a callback, so success means that the message was handed over, not
    // that it arrived.
    return mqc_send_mqtt_msg(302, data);
}

namespace {

void UpgradeCb(int result, void*)
{
    if (result != 0) PR_ERR("report upgrade status through mqtt timeout..%d", result);
}

}  // namespace

extern "C" int mqc_upgd_progress_rept_v41(uint32_t percent, const char* cid, int fw_type)
{
    // percent is unsigned, so a negative value converted by the caller becomes huge and is refused
    // here too.
    if (percent > 100) {
        PR_ERR("input invalid:%u", percent);
        return OPRT_INVALID_PARM;
    }
    if (!Online()) return OPRT_MQC_OFFLINE;
    IotJson doc(cJSON_CreateObject());
    if (!doc) return OPRT_MALLOC_FAILED;
    cJSON_AddNumberToObject(doc.get(), "protocol", 16);
    cJSON* d = cJSON_AddObjectToObject(doc.get(), "data");
    // The percentage is sent as text, 42 as "42", while firmwareType stays a number.
    cJSON_AddStringToObject(d, "progress", std::to_string(percent).c_str());
    cJSON_AddNumberToObject(d, "firmwareType", fw_type);
    if (cid != nullptr && cid[0] != '\0') cJSON_AddStringToObject(d, "cid", cid);
    const std::string text = IotJsonText(doc.get());
    // The JSON is sent as it is, without pack_data_with_cmd, which is why "protocol" is written
    // into the document above. The outcome is only logged, by UpgradeCb.
    return Publish(nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                   static_cast<uint32_t>(text.size()), 1, 15, UpgradeCb, nullptr, false);
}

extern "C" int mqc_door_bell_press_generic(const char* etype, uint32_t time, const char* suffix)
{
    if (etype == nullptr || suffix == nullptr) return OPRT_INVALID_PARM;
    uint32_t crc = 0;
    gw_get_lckey_crc32(&crc);
    char edata[40];
    // Hex checksum and decimal time are joined without a separator or padding: 0x1a2b and 1000
    // give "1a2b1000". At most 8 and 10 digits plus the terminator, 19 bytes, are needed.
    snprintf(edata, sizeof edata, "%x%u", crc, time);
    gw_keys_t k;
    gw_cntl_get_keys(&k);
    IotJson doc(cJSON_CreateObject());
    if (!doc) return OPRT_MALLOC_FAILED;
    cJSON_AddStringToObject(doc.get(), "etype", etype);
    cJSON_AddStringToObject(doc.get(), "edata", edata);
    cJSON_AddStringToObject(doc.get(), "devId", k.id);
    // The file name is the event time plus suffix, so 1000 and "jpg" give "1000.jpg"; suffix must
    // come without its dot.
    cJSON_AddStringToObject(doc.get(), "filename", (std::to_string(time) + "." + suffix).c_str());
    cJSON_AddStringToObject(doc.get(), "time", std::to_string(time).c_str());
    return PackAndPublish(nullptr, 43, NextSerial(), IotJsonText(doc.get()).c_str(), 1, 0, nullptr,
                          nullptr);
}

extern "C" int mqc_door_bell_answer(const char* text)
{
    if (text == nullptr || strlen(text) > 127) return OPRT_INVALID_PARM;
    // Uses the fixed serial number 0 instead of the counter. Texts of up to 127 characters are
    // accepted.
    return PackAndPublish(nullptr, 308, 0, text, 1, 0, nullptr, nullptr);
}

extern "C" int mqc_log_notify(const char* uuid, const char* bucket, const char* path,
                              const char* name, const char* log_suffix)
{
    if (uuid == nullptr || bucket == nullptr || path == nullptr || name == nullptr) {
        PR_ERR("Param is null.");
        return OPRT_INVALID_PARM;
    }
    gw_keys_t k;
    gw_cntl_get_keys(&k);
    IotJson doc(cJSON_CreateObject());
    if (!doc) return OPRT_MALLOC_FAILED;
    cJSON_AddTrueToObject(doc.get(), "success");
    cJSON_AddStringToObject(doc.get(), "devId", k.id);
    // The slash is added here, so path should not end in one: "logs" and "a.txt" give
    // "logs/a.txt".
    cJSON_AddStringToObject(doc.get(), "logUrl", (std::string(path) + "/" + name).c_str());
    cJSON_AddStringToObject(doc.get(), "logSuf", log_suffix != nullptr ? log_suffix : "");
    cJSON_AddStringToObject(doc.get(), "uuid", uuid);
    cJSON_AddStringToObject(doc.get(), "bucket", bucket);
    const std::string text = IotJsonText(doc.get());
    PR_DEBUG("resp:%s", text.c_str());
    int ret = mqc_prot_data_rept(45, text.c_str(), 0, 0, nullptr, nullptr);
    if (ret != OPRT_OK) PR_ERR("mqc_prot_data_rept fails %d", ret);
    return ret;
}

extern "C" int mqc_custom_pub_async(const uint8_t* data, uint32_t len, const char* topic, int qos,
                                    uint32_t to_s, mqtt_pub_ack_cb cb, void* arg)
{
    if (data == nullptr || topic == nullptr) return OPRT_INVALID_PARM;
    if (!Online()) {
        PR_ERR("mqc is offline");
        return OPRT_MQC_OFFLINE;
    }
    // The bytes go out unpacked and without a serial number, so the receiver sees exactly what the
    // caller passed.
    return Publish(topic, data, len, qos, to_s, cb, arg, false);
}


// Blocks the calling thread until the publish is settled, so a client callback that used it would
// hold up the thread it runs on.
extern "C" int mqc_custom_pub_sync(const uint8_t* data, uint32_t len, const char* topic, int qos,
                                   uint32_t to_s)
{
    auto w = std::make_shared<PubAckWait>();
    int ret = mqc_custom_pub_async(data, len, topic, qos, to_s, PubAckWait::Done, w.get());
    // A refused publish returns before Wait, which would otherwise have no accepted message to
    // wait for.
    if (ret != OPRT_OK) {
        PR_ERR("mqc_custom_pub_async err:%d", ret);
        return ret;
    }
    ret = w->Wait();
    PR_DEBUG("custom async cb op_ret: %d", ret);
    return ret;
}

// len is the capacity on entry and the length written on success. It needs no connection, since
// the data is built from the local key's checksum alone.
extern "C" int mqc_get_wakeup_data(uint8_t* buf, uint32_t* len)
{
    if (buf == nullptr || len == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    if (*len < 9) {
        PR_ERR("the size of arr is too small  %u < 9", *len);
        return OPRT_INVALID_PARM;
    }
    uint32_t crc = 0;
    gw_get_lckey_crc32(&crc);
    const uint8_t head[5] = {0x30, 0x07, 0x00, 0x01, 0x77};
    memcpy(buf, head, 5);
    // Highest byte first, whatever the byte order of the processor: 0x12345678 is stored as 12 34
    // 56 78. Five fixed bytes and these four make the 9 demanded above.
    buf[5] = static_cast<uint8_t>(crc >> 24);
    buf[6] = static_cast<uint8_t>(crc >> 16);
    buf[7] = static_cast<uint8_t>(crc >> 8);
    buf[8] = static_cast<uint8_t>(crc);
    *len = 9;
    return OPRT_OK;
}

extern "C" void lowpower_err_log_seq_cb(log_seq_t* ls, TIME_T, uint8_t)
{
    log_serv_post_log_seq(ls);
}

extern "C" int mqc_book_wakeup_topic(void)
{
    if (!Online()) return OPRT_MQC_OFFLINE;
    gw_keys_t k;
    gw_cntl_get_keys(&k);
    App& a = TheApp();
    std::lock_guard<std::mutex> lk(a.mu);
    // Made once and reused by later bookings. A failure is only logged: the topic is still booked,
    // and as the pointer is null again the next booking retries.
    if (a.lowpower_ls == nullptr) {
        const int ret = create_log_seq("lowpower", lowpower_err_log_seq_cb, &a.lowpower_ls);
        if (ret != 0) {
            PR_ERR("create log seq <http> fail..%d", ret);
            a.lowpower_ls = nullptr;
        }
    }
    return mqtt_book_wakeup_topic(a.client, (std::string("d/w/") + k.id).c_str());
}

// Null until a booking has created the sequence. The record keeps ownership, so the caller must
// not delete it.
extern "C" log_seq_t* mqc_get_lowpower_log_seq(void)
{
    App& a = TheApp();
    std::lock_guard<std::mutex> lk(a.mu);
    return a.lowpower_ls;
}

// Locks mu itself, so it cannot be called from the register_extra hook, which runs while
// mqc_app_init holds that mutex.
extern "C" int mqc_book_additional_topic(const char* topic)
{
    App& a = TheApp();
    std::lock_guard<std::mutex> lk(a.mu);
    return mqtt_book_additional_topic(a.client, topic);
}

extern "C" int mqc_add_topic_without_subcribe(const char* topic)
{
    App& a = TheApp();
    std::lock_guard<std::mutex> lk(a.mu);
    return mqtt_add_topic_without_subcribe(a.client, topic);
}

// Gives -1 when not connected. The descriptor belongs to the client, so the caller may watch it
// but must not close it or keep it past the connection.
extern "C" int mqc_get_mqtt_socket_fd(void)
{
    if (!Online()) return -1;
    App& a = TheApp();
    std::lock_guard<std::mutex> lk(a.mu);
    return mqtt_get_socket_fd(a.client);
}
