// Cloud backend of the camera layer: credentials, the SDK's media
// description and init record, the frame ring, the SDK start and the wait
// for MQTT, the services started once online, the network status with its
// prompts and LED, frames into the ring, events, control codes and the
// cloud clock and time zone.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "app/bell_state.h"
#include "app/config.h"
#include "app/led.h"
#include "app/log.h"
#include "app/net_common.h"
#include "app/ring.h"
#include "app/wifi_proc.h"
#include "board/clock.h"
#include "board/kxuuid.h"
#include "board/path.h"
#include "kavo_iot_api.h"
#include "kavo_ipc_ring_buffer.h"
#include "kavo_ipc_sdk.h"
#include "kavo_ipc_transfer.h"
#include "kavo_media_map.h"
#include "services/kavo_server.h"
#ifdef BELLCAM_BOARD_SIM
#include "iot_httpc.h"
#include "kavo_tls.h"
#endif

#ifndef BELLCAM_PRODUCT_KEY
#define BELLCAM_PRODUCT_KEY ""
#endif

// Callbacks of the data-point table: the init record takes them when they
// are linked in.
void IPC_APP_handle_dp_cmd_objs(const void* list) __attribute__((weak));
void IPC_APP_handle_dp_query_objs(const void* list) __attribute__((weak));

namespace {

constexpr const char* kTag = "kavo";
constexpr const char* kUuidFile = "/mnt/sdcard/.uuid";
// Notification arguments of the events: door-bell kind 0 (with a picture),
// JPEG content, event names 0 "ipc_motion" and 1 "ipc_doorbell".
constexpr int kNotifyDoorBell = 0;
constexpr int kNotifyJpeg = 1;
constexpr int kEventMotion = 0;
constexpr int kEventDoorBell = 1;

// One frame on its way from kavo_stream_post to kavo_put_frame. It borrows the caller's data
// pointer and owns nothing.
struct IpcRingFrame {
  media_frame_type_t type;
  const uint8_t* data;
  uint32_t size;
  uint64_t pts;
  // Not passed to the ring, which gets only pts; it appears in the error line of kavo_put_frame.
  uint64_t timestamp;
};

// 0 until the cloud first comes online, 1 while online, -1 after a loss. Only
// __IPC_APP_Get_Net_Status_cb writes it; kavo_init polls it and kavo_get_info reports it, hence
// the atomic.
std::atomic<int> s_mqtt_status{0};
// Nothing clears this again, so after a cancel each later kavo_init that gets as far as the wait
// returns -1.
std::atomic<bool> s_init_cancelled{false};  // the program stops: no wait for the cloud
char* s_sdk_version = nullptr;
std::mutex s_cloud_mutex;
// This flag and s_ring_inited stay set for the life of the process. kavo_deinit does not reset
// them, so a second kavo_init keeps the existing transfer layer and rings, even if the media
// parameters have changed.
bool s_p2p_inited = false;
bool s_ring_inited = false;

int kavo_reserved_op(void) { return 0; }

// Copies at most max characters and always terminates: the shorter of max and size - 1 wins. With
// max 16, a 20-character source gives 16 characters in a 32-byte field but 15 in a 16-byte one.
// src must not be null and size must be at least 1.
void copy_text(char* dst, size_t size, const char* src, size_t max) {
  size_t n = std::strlen(src);
  if (n > max) n = max;
  if (n >= size) n = size - 1;
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

struct RateStep {
  uint32_t low, high, kbps;  // kbit/s range low..high
};
// The main stream has a single step from 768 to 1535, where the sub stream has two. A rate of
// 900000 bit/s therefore becomes 1024 here but 768 with kSubSteps.
constexpr RateStep kMainSteps[] = {{64, 127, 64}, {128, 255, 128}, {256, 511, 256}, {512, 767, 512},
                                   {768, 1535, 1024}};
constexpr RateStep kSubSteps[] = {{64, 127, 64},    {128, 255, 128},   {256, 511, 256},
                                  {512, 767, 512},  {768, 1023, 768},  {1024, 1535, 1024}};

// The SDK's bit-rate step of a rate in bit/s; 1536 outside every step.
template <size_t N>
uint32_t map_kbps(const RateStep (&steps)[N], uint32_t bps) {
  // The division drops the remainder, so the range limits compare whole kbit/s: 767999 bit/s
  // counts as 767 and still maps to 512.
  const uint32_t k = bps / 1000;
  for (const RateStep& s : steps)
    if (k >= s.low && k <= s.high) return s.kbps;
  return 1536;
}

// An unknown video codec becomes 0 and is not refused, unlike an unknown audio codec in
// kavo_media_map.
uint32_t map_video_codec(uint32_t c) { return c == 6 ? 2 : c == 7 ? 4 : 0; }

// The encoders send key frames on their own schedule.
int __KAVO_APP_force_key_frame(int) { return 0; }

// Creates one ring for each enabled channel, sized from s_media_info, so kavo_media_info_fill must
// have run first. The done flag is set only after the last channel succeeds; after a failure the
// next call starts again at channel 0.
int kavo_ring_buffer_init() {
  if (s_ring_inited) {
    APP_LOGI(kTag, "Dbg:The Ring Buffer Is Already Inited\r");
    return 0;
  }
  for (uint32_t ch = 0; ch < IPC_MEDIA_CHANNEL_NUM; ++ch) {
    APP_LOGI(kTag, "Dbg:init ring buffer Channel:%d Enable:%d\r\n", ch, s_media_info.channel_enable[ch]);
    if (s_media_info.channel_enable[ch] != 1) continue;
    uint32_t rate, fps;
    // Channel 9 is the audio channel and has no bit rate of its own, so the rate is worked out
    // from the raw samples. 8000 Hz at 16 bits gives 128000 / 1024 = 125. The channel count does
    // not enter into it.
    if (ch == 9) {
      rate = s_media_info.audio_sample[ch] * s_media_info.audio_databits[ch] / 1024;
      fps = s_media_info.audio_fps[ch];
      APP_LOGI(kTag, "Dbg:audio_sample %d, audio_databits %d, audio_fps %d\r\n", s_media_info.audio_sample[ch],
               s_media_info.audio_databits[ch], fps);
    } else {
      rate = s_media_info.video_bitrate[ch];
      fps = s_media_info.video_fps[ch];
      APP_LOGI(kTag, "Dbg:video_bitrate %d, video_fps %d\r\n", rate, fps);
    }
    int ret = kavo_ipc_ring_buffer_init(ch, rate, fps, 0, __KAVO_APP_force_key_frame);
    if (ret != 0) {
      APP_LOGE(kTag, "Err:init ring buffer fails. %d %d\r\n", ch, ret);
      return -3;
    }
    APP_LOGI(kTag, "Dbg:init ring buffer success. channel:%d\r\n", ch);
  }
  s_ring_inited = true;
  return 0;
}

// Describes the device to the transfer layer, once per process. The audio fields come from channel
// 9 and media_info is a copy of s_media_info, so both must be filled before this call; later
// changes to s_media_info do not reach that copy.
int kavo_p2p_init(uint32_t viewers) {
  if (s_p2p_inited) {
    APP_LOGI(kTag, "Dbg:P2P Is Already Inited\r");
    return 0;
  }
  APP_LOGI(kTag, "Dbg:Init P2P With Max Users:%u\r\n", viewers);
  ipc_transfer_init_t in;
  std::memset(&in, 0, sizeof in);
  in.online_cb = __depereated_online_cb;
  in.on_rev_audio_cb = __KAVO_APP_rev_audio_cb;
  in.rev_audio_codec = s_media_info.audio_codec[9];
  in.audio_sample = s_media_info.audio_sample[9];
  in.audio_databits = s_media_info.audio_databits[9];
  in.audio_channel = s_media_info.audio_channel[9];
  in.on_event_cb = __KAVO_APP_p2p_event_cb;
  in.max_client_num = viewers;
  in.media_info = s_media_info;
  in.defLiveMode = 0;
  kavo_ipc_tranfser_init(&in);
  s_p2p_inited = true;
  return 0;
}

#ifdef BELLCAM_BOARD_SIM
// The simulated board names its cloud (document URL and root CA) in
// "sim/cloud"; a real board uses the built-in ones.
void sim_cloud_settings() {
  // Without this file both strings stay empty and neither setting is touched. If a key occurs
  // twice, the last line wins. Both prefixes are 8 characters long, hence substr(8).
  std::ifstream in(board_path("/sim/cloud"));
  std::string line, doc, ca;
  while (std::getline(in, line)) {
    if (line.rfind("doc_url=", 0) == 0) doc = line.substr(8);
    if (line.rfind("root_ca=", 0) == 0) ca = line.substr(8);
  }
  if (!doc.empty()) http_set_region_doc_url(doc.c_str());
  if (!ca.empty()) {
    std::ifstream f(ca, std::ios::binary);
    std::string pem((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The length passed includes the terminating zero that c_str() supplies.
    if (!pem.empty()) kavo_tls_set_root_ca(reinterpret_cast<const uint8_t*>(pem.c_str()), pem.size() + 1);
  }
}
#endif

// The identity file on the card: product key and UUID, written through a
// temporary file and a rename, mode 0600.
void write_identity(const char* pid, const char* uuid) {
  // Only the product key and UUID go to the card; the auth key is deliberately absent from this
  // text.
  char text[256];
  std::snprintf(text, sizeof text, "pid:%s  uuid:%s", pid, uuid);
  const std::string path = board_path(kUuidFile);
  const std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    APP_LOGE(kTag, "Open %s Error:%s\n", kUuidFile, std::strerror(errno));
    return;
  }
  // The mode given to open counts only when the file is created, and the umask can reduce it. A
  // leftover temporary file would keep its old mode without this call.
  fchmod(fd, 0600);
  const size_t n = std::strlen(text);
  // A short write counts as a failure. The fsync comes before the rename so that the final name
  // does not come to stand for data that has not yet reached the card.
  bool ok = write(fd, text, n) == static_cast<ssize_t>(n) && fsync(fd) == 0;
  // close stands first in the expression so that the descriptor is released even when the write
  // failed; its own error also counts.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    APP_LOGE(kTag, "Write %s failure!\n", kUuidFile);
    return;
  }
  char m[16];
  APP_LOGI(kTag, "Write uuid:%s\n", kavo_mask(uuid, m, sizeof m));
}

// Credentials: the store's product key only when it is exactly 16
// characters, else the build's; UUID and auth key only from the store
// (or the developer defaults of a non-release build). False without them.
bool read_credentials(IpcMediaParam* param) {
  char uuid[KXUUID_LEN] = {}, key[KXUUID_LEN] = {}, pid[KXUUID_LEN] = {};
  if (uuid_read(uuid, key, pid) == 0) {
    // A stored key of any other length is skipped and param->product_key keeps what it held. The
    // build's key is chosen further down, when that field has fewer than 2 characters.
    if (pid[0] != '\0' && std::strlen(pid) == 16) copy_text(param->product_key, sizeof param->product_key, pid, 63);
    copy_text(param->uuid, sizeof param->uuid, uuid, 63);
    copy_text(param->auth_key, sizeof param->auth_key, key, 63);
  }
  std::memset(key, 0, sizeof key);
#ifdef BELLCAM_DEV_UUID
  if (std::strlen(param->uuid) < 2) copy_text(param->uuid, sizeof param->uuid, BELLCAM_DEV_UUID, 63);
  if (std::strlen(param->auth_key) < 2) copy_text(param->auth_key, sizeof param->auth_key, BELLCAM_DEV_AUTH_KEY, 63);
#endif
  // Clears the identity of an earlier call too, so when this function returns false s_mgr_info
  // holds no UUID or auth key.
  std::memset(&s_mgr_info, 0, sizeof s_mgr_info);
  std::snprintf(s_mgr_info.storage_path, sizeof s_mgr_info.storage_path, "%s", "/mnt/UDISK/");
  std::snprintf(s_mgr_info.upgrade_file_path, sizeof s_mgr_info.upgrade_file_path, "%s", "/mnt/sdcard/upgrade.file");
  std::snprintf(s_mgr_info.sd_base_path, sizeof s_mgr_info.sd_base_path, "%s", "/mnt/sdcard/");
  copy_text(s_mgr_info.product_key, sizeof s_mgr_info.product_key,
            std::strlen(param->product_key) >= 2 ? param->product_key : kavo_get_default_pid(), 16);
  // Fewer than 2 characters counts as not provisioned. The product key is not part of this test.
  if (std::strlen(param->uuid) < 2 || std::strlen(param->auth_key) < 2) {
    std::memset(param->auth_key, 0, sizeof param->auth_key);
    return false;
  }
  copy_text(s_mgr_info.uuid, sizeof s_mgr_info.uuid, param->uuid, 25);
  copy_text(s_mgr_info.auth_key, sizeof s_mgr_info.auth_key, param->auth_key, 32);
  // The auth key is wiped from the caller's record on both ways out; from here on s_mgr_info holds
  // it for kavo_app_init_sdk.
  std::memset(param->auth_key, 0, sizeof param->auth_key);
  return true;
}

// Brings the SDK up in a fixed order: credentials, media mapping, s_media_info, rings, init
// record, start. It returns once the SDK has been started, not once it is online; kavo_init does
// that waiting. Each failure before the init record returns -1 without touching the SDK's init or
// start.
int kavo_app_init_sdk(IpcMediaParam* param) {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int init_mode = param->ap_mode == 1 ? 1 : 0;
  APP_LOGI(kTag, "init_mode=%d\n", init_mode);
  std::snprintf(s_raw_path, sizeof s_raw_path, "%s", "/usr/res/");
  if (!read_credentials(param)) {
    APP_LOGE(kTag, "no provisioned UUID and auth key: the cloud stays off until provisioning\n");
    IPC_APP_led_event(5);
    return -1;
  }
  char m1[16], m2[16];
  APP_LOGI(kTag, "KAVO PID:%s\n", kavo_mask(s_mgr_info.product_key, m1, sizeof m1));
  // Skipped unless the card is reported as mounted. A failed write is only logged, and the start
  // goes on.
  if (Bell_tfMount_get() == 1) write_identity(s_mgr_info.product_key, s_mgr_info.uuid);
  std::snprintf(s_mgr_info.dev_sw_version, sizeof s_mgr_info.dev_sw_version, "%s", "1.5");
  s_mgr_info.max_p2p_user = 5;
  APP_LOGI(kTag, "Init Value.storage_path %s\n", s_mgr_info.storage_path);
  APP_LOGI(kTag, "Init Value.upgrade_file_path %s\n", s_mgr_info.upgrade_file_path);
  APP_LOGI(kTag, "Init Value.sd_base_path %s\n", s_mgr_info.sd_base_path);
  APP_LOGI(kTag, "Init Value.product_key %s\n", kavo_mask(s_mgr_info.product_key, m1, sizeof m1));
  APP_LOGI(kTag, "Init Value.uuid %s\n", kavo_mask(s_mgr_info.uuid, m2, sizeof m2));
  APP_LOGI(kTag, "Init Value.p2p_id %s\n", s_mgr_info.p2p_id);
  APP_LOGI(kTag, "Init Value.dev_sw_version %s\n", s_mgr_info.dev_sw_version);
  APP_LOGI(kTag, "Init Value.max_p2p_user %u\n", s_mgr_info.max_p2p_user);

  KavoMediaMap map;
  // The order matters: the mapping checks the parameters, the fill turns them into s_media_info,
  // and the ring setup reads that.
  int ret = kavo_media_map(param, &map);
  APP_CHECK(kTag, ret == 0, -1);
  kavo_media_info_fill(param, &map);
  ret = kavo_ring_buffer_init();
  APP_CHECK(kTag, ret == OPRT_OK, -1);
  IPC_APP_led_event(0);

  ipc_env_var_t env;
  std::memset(&env, 0, sizeof env);
  // Trailing slashes are stripped before board_path and one is added back after it, so
  // "/mnt/UDISK/" goes in as "/mnt/UDISK". The length test keeps a bare "/" from becoming empty.
  std::string storage = s_mgr_info.storage_path;
  while (storage.size() > 1 && storage.back() == '/') storage.pop_back();
  storage = board_path(storage) + "/";
  std::snprintf(env.storage_path, sizeof env.storage_path, "%s", storage.c_str());
  std::snprintf(env.product_key, sizeof env.product_key, "%s", s_mgr_info.product_key);
  std::snprintf(env.uuid, sizeof env.uuid, "%s", s_mgr_info.uuid);
  std::snprintf(env.auth_key, sizeof env.auth_key, "%s", s_mgr_info.auth_key);
  std::snprintf(env.dev_sw_version, sizeof env.dev_sw_version, "%.*s", int(sizeof env.dev_sw_version - 1), s_mgr_info.dev_sw_version);
  std::snprintf(env.dev_type, sizeof env.dev_type, "%s", "kavo_ipc");
  // This handler and the next are weak symbols: if no definition is linked in, their address, and
  // so the field, is null.
  env.dp_cmd_cb = IPC_APP_handle_dp_cmd_objs;
  env.dp_query_cb = IPC_APP_handle_dp_query_objs;
  env.net_status_cb = __IPC_APP_Get_Net_Status_cb;
  env.upgrade_inform_cb = IPC_APP_Upgrade_Inform_cb;
  env.reset_system_cb = IPC_APP_Reset_System_CB;
  env.restart_process_cb = IPC_APP_Restart_Process_CB;
#ifdef BELLCAM_BOARD_SIM
  sim_cloud_settings();
#endif
  kavo_ipc_init_sdk(&env);
  // The record holds the auth key, so the stack copy is wiped once the SDK has taken it. It must
  // stay intact until kavo_ipc_init_sdk returns.
  std::memset(&env, 0, sizeof env);
  kavo_ipc_set_log_level(1);
  kavo_ipc_start_sdk(init_mode, "");
  return 0;
}

// 2 when the Ethernet port has a carrier, else 1. It is read afresh on each call, so the LED
// follows a cable being plugged in or pulled out.
int link_type() { return eth0_carrier_get() == 1 ? 2 : 1; }

}  // namespace

KavoMgrInfo s_mgr_info;
ipc_media_info_t s_media_info;
char s_raw_path[64];

// The initialisers are positional, so their order must match the fields of IpcServerOps.
// kavo_reserved_op fills its slot with a function that does nothing and returns 0.
const IpcServerOps kavo_server = {"kavo_wifi", kavo_init,  kavo_deinit,        kavo_reserved_op, kavo_get_info,
                                  kavo_request, kavo_stream_post, kavo_playback_send, kavo_ioctl};

// Returns out, so it can stand directly in a log call's arguments; two masked values in one call
// need two buffers. Null and short texts give only the stars, since four shown characters could be
// the whole text. The longest result takes 9 bytes with its terminator.
const char* kavo_mask(const char* text, char* out, unsigned size) {
  if (text != nullptr && std::strlen(text) >= 4)
    std::snprintf(out, size, "%.4s****", text);
  else
    std::snprintf(out, size, "****");
  return out;
}

const char* kavo_get_default_pid(void) { return BELLCAM_PRODUCT_KEY; }

int kavo_media_map(const IpcMediaParam* p, KavoMediaMap* out) {
  static const uint32_t kAudio[] = {101, 100, 107, 106, 105, 103};
  // audio_codec is an index into kAudio, so 0 becomes 101 and 4 becomes 105. All checks come
  // before the first write, so on -1 the caller's map is unchanged.
  if (p->audio_codec >= sizeof kAudio / sizeof kAudio[0]) return -1;
  if (p->sample_rate < 8000 || p->sample_rate > 48000) return -1;
  if (p->sample_bits != 8 && p->sample_bits != 16) return -1;
  if (p->channels != 1 && p->channels != 2) return -1;
  out->main_codec = map_video_codec(p->main_codec);
  out->sub_codec = map_video_codec(p->sub_codec);
  out->main_kbps = map_kbps(kMainSteps, p->main_bitrate);
  out->sub_kbps = map_kbps(kSubSteps, p->sub_bitrate);
  out->audio_codec = kAudio[p->audio_codec];
  out->sample_rate = p->sample_rate;
  out->sample_bits = p->sample_bits;
  // The SDK field is a code, not a count: 1 channel becomes 0 and 2 become 1.
  out->channel = p->channels - 1;
  return 0;
}

void kavo_media_info_fill(const IpcMediaParam* p, const KavoMediaMap* m) {
  ipc_media_info_t& s = s_media_info;
  // Channels not set below stay zero and thus disabled, and kavo_ring_buffer_init passes over
  // them.
  std::memset(&s, 0, sizeof s);
  s.channel_enable[0] = s.channel_enable[1] = s.channel_enable[9] = 1;
  for (int ch : {0, 1}) {
    s.video_fps[ch] = p->fps;
    // One key frame every two seconds: at 15 fps the group is 30 frames long.
    s.video_gop[ch] = 2 * p->fps;
    s.video_freq[ch] = 90000;
  }
  s.video_bitrate[0] = m->main_kbps;
  s.video_bitrate[1] = m->sub_kbps;
  s.video_width[0] = p->width;
  s.video_height[0] = p->height;
  // The sub stream is described with a fixed size; param's width and height apply to the main
  // stream only.
  s.video_width[1] = 640;
  s.video_height[1] = 480;
  s.video_codec[0] = m->main_codec;
  s.video_codec[1] = m->sub_codec;
  s.audio_codec[9] = m->audio_codec;
  s.audio_fps[9] = 25;
  s.audio_sample[9] = m->sample_rate;
  s.audio_databits[9] = m->sample_bits;
  s.audio_channel[9] = m->channel;
  APP_LOGI(kTag, "Dbg:channel_enable:%d %d %d\r\n", 1, 1, 0);
  APP_LOGI(kTag, "Dbg:fps:%u gop:%u bitrate:%u %u\r\n", s.video_fps[0], s.video_gop[0], s.video_bitrate[0],
           s.video_bitrate[1]);
  APP_LOGI(kTag, "Dbg:width:%u height:%u freq:%u codec:%u %u\r\n", s.video_width[0], s.video_height[0],
           s.video_freq[0], s.video_codec[0], s.video_codec[1]);
  APP_LOGI(kTag, "Dbg:audio codec:%u sample:%u bits:%u channel:%u\r\n", s.audio_codec[9], s.audio_sample[9],
           s.audio_databits[9], s.audio_channel[9]);
}

// Blocks its caller until the cloud is online or kavo_init_cancel is called; there is no timeout.
// The status callback must therefore run on another thread, as this one only sleeps and polls. The
// P2P layer is started after the wait, so it does not exist while the device has never been
// online.
int kavo_init(IpcMediaParam* param) {
  APP_CHECK(kTag, param, -1);
  if (s_sdk_version == nullptr) {
    char* v = static_cast<char*>(std::calloc(1, 20));
    APP_CHECK(kTag, v, -1);
    const char* banner = kavo_iot_get_sdk_info();
    // Keeps at most 16 characters of the banner, and a missing banner becomes an empty text. The
    // string is kept across calls until kavo_deinit frees it.
    std::snprintf(v, 17, "%s", banner ? banner : "");
    s_sdk_version = v;
  }
  APP_LOGI(kTag, "kavo ipc init, version:%s\n", s_sdk_version);
  APP_LOGI(kTag, "kavo_app_init_sdk..\n");
  int ret = kavo_app_init_sdk(param);
  APP_CHECK(kTag, ret == 0, -1);
  APP_LOGI(kTag, "kavo_app_init_sdk s_mqtt_status=%d\n", s_mqtt_status.load());
  while (s_mqtt_status.load() != 1 && !s_init_cancelled.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (s_init_cancelled.load()) {  // also when it came online as the program stopped
    APP_LOGW(kTag, "stopped before the cloud came online\n");
    return -1;
  }
  APP_LOGI(kTag, "s_mqtt_status wait ok.\n");
  // Started once online, in this order: SD stream storage, the P2P
  // transfer, the initial data-point report, cloud storage, video messages
  // and the skills upload. The SD, data-point, cloud-storage and
  // video-message steps come with their services.
  kavo_p2p_init(s_mgr_info.max_p2p_user);
  kavo_ipc_upload_skills();
  APP_LOGI(kTag, "upload skill...\n");
  return 0;
}

void kavo_init_cancel(void) { s_init_cancelled.store(true); }

// Frees only the version text; the SDK, the rings and the P2P layer are left as they are.
// Afterwards kavo_get_info returns -1 until the next kavo_init.
void kavo_deinit(void) {
  std::free(s_sdk_version);
  s_sdk_version = nullptr;
}

int kavo_get_info(IpcInfo* info) {
  APP_CHECK(kTag, info, -1);
  const char* kavo_ipc = s_sdk_version;
  // Null before the first kavo_init and after kavo_deinit. It is set before the wait for the
  // cloud, so the status can already be read while kavo_init is still blocked.
  APP_CHECK(kTag, kavo_ipc, -1);
  info->client_num = kavo_ipc_get_client_online_num();
  info->mqtt_status = s_mqtt_status.load();
  copy_text(info->sdk_version, sizeof info->sdk_version, kavo_ipc, 15);
  copy_text(info->name, sizeof info->name, "kavo_wifi", 15);
  return 0;
}

int kavo_request(const void* data, uint32_t size, int type) {
  APP_CHECK(kTag, data, -1);
  APP_LOGI(kTag, "send kavo event: %d\n", type);
  const uint8_t* pic = static_cast<const uint8_t*>(data);
  // The request types are not the SDK's event numbers: type 0 is the door bell and sends event 1,
  // type 1 is motion and sends event 0.
  switch (type) {
    case 0: {
      // The door-bell press (MQTT event, the picture on data point 154),
      // then the generic "ipc_doorbell" notification with its encrypted
      // copy on data point 185; the call's result is the press's.
      const int ret = kavo_ipc_door_bell_press(kNotifyDoorBell, pic, size, kNotifyJpeg);
      kavo_ipc_notify_with_event(pic, size, kNotifyJpeg, kEventDoorBell);
      return ret == 0 ? 0 : -1;
    }
    case 1:
      return kavo_ipc_notify_with_event(pic, size, kNotifyJpeg, kEventMotion) == 0 ? 0 : -1;
    case 3:
      // Here data must be a zero-terminated text; size is not used.
      IPC_APP_report_str_dp(231, static_cast<const char*>(data));
      return 0;
    default:
      return -1;
  }
}

static int kavo_put_frame(uint32_t channel, const IpcRingFrame& f) {
  int ret = kavo_ipc_ring_buffer_append_data(channel, f.data, f.size, f.type, f.pts);
  if (ret != 0) {
    APP_LOGE(kTag, "Err:Put Frame Fail.%d Channel:%d type:%d size:%u pts:%llu ts:%llu\r\n", ret, channel,
             static_cast<int>(f.type), f.size, static_cast<unsigned long long>(f.pts),
             static_cast<unsigned long long>(f.timestamp));
  }
  return ret;
}

int kavo_stream_post(IpcStreamFrame* frame) {
  APP_CHECK(kTag, frame, -1);
  // Zero-initialised, so the timestamp, which no branch sets, is 0 in the log.
  IpcRingFrame f{};
  uint32_t channel;
  if (frame->kind == 1) {
    f.type = (frame->video.type & 2) ? E_VIDEO_I_FRAME : E_VIDEO_PB_FRAME;
    f.data = frame->video.data;
    f.size = static_cast<uint32_t>(frame->video.size);
    f.pts = frame->video.pts;
    // Any channel other than 0 goes to the sub stream's ring, so a caller cannot reach the audio
    // ring with a video frame.
    channel = frame->channel == 0 ? 0 : 1;
  } else if (frame->kind == 0) {
    f.type = E_AUDIO_FRAME;
    f.data = frame->audio.data;
    f.size = static_cast<uint32_t>(frame->audio.size);
    f.pts = frame->audio.pts;
    channel = 9;
  } else {
    return -1;
  }
  return kavo_put_frame(channel, f) == 0 ? 0 : -1;
}

// SD playback sends its frames itself; nothing reaches this slot.
int kavo_playback_send(int /*index*/, void* /*frame*/) { return -1; }

int kavo_ioctl(int code, uint32_t /*argument*/, void* /*data*/) {
  switch (code) {
    case 4:
      return kavo_sync_time();
    case 9:
      APP_LOGW(kTag, "kavo ring buffer reset....\n");
      // Only the two video rings are reset; the audio ring, channel 9, keeps its contents.
      for (uint32_t ch : {0u, 1u}) {
        kavo_ipc_ring_buffer_clean_user_state(ch, 5);
        kavo_ipc_ring_buffer_clean_user_state_and_buffer(ch, 5);
      }
      return 0;
    default:
      // 5..8 (SD and cloud events) come with their services.
      return -1;
  }
}

// POSIX TZ counts hours west of Greenwich as positive, so the sign is turned round. A zone of
// 19800 seconds, 5:30 east, gives hours -5 and minutes 30, hence "GMT-5:30". The width of 2
// includes the sign, so a single-digit hour gets no leading zero.
void kavo_tz_text(int zone, char* out, size_t size) {
  const int hours = zone / -3600;
  const int minutes = (std::abs(zone) % 3600) / 60;
  std::snprintf(out, size, "GMT%+02d:%02d", hours, minutes);
}

void kavo_set_timezone(int zone) {
  char tz[32];
  kavo_tz_text(zone, tz, sizeof tz);
  if (setenv("TZ", tz, 1) != 0) APP_LOGE(kTag, "setenv failed ");
  // Makes the C library take up the new TZ value for later local-time conversions.
  tzset();
}

// Fetches time and zone from the service, then sets the system clock first and TZ second. If the
// fetch fails, its code is returned and both stay untouched; if setting the clock fails, TZ stays
// untouched as well.
int kavo_sync_time(void) {
  TIME_T utc = 0;
  int zone = 0;
  int ret = kavo_ipc_get_service_time_force(&utc, &zone);
  if (ret != 0) return ret;
  kavo_ipc_get_utc_time(&utc);
  int dls = 0;
  // The TZ text carries no daylight-saving rule, so the hour is added to the clock itself. During
  // daylight saving the system clock is thus 3600 seconds ahead of the UTC value fetched.
  if (kavo_ipc_check_in_dls(utc, &dls) == 0 && dls == 1) utc += 3600;
  const time_t before = board_time();
  struct timeval tv = {static_cast<time_t>(utc), 0};
  if (board_settimeofday(&tv) != 0) {
    APP_LOGE(kTag, "settimeofday error:%s\n", std::strerror(errno));
    return -1;
  }
  const char* old_tz = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string was = old_tz ? old_tz : "";
  kavo_set_timezone(zone);
  const char* tz = std::getenv("TZ");
  // Each online report lands here, so the line is logged only when the clock moved by more than a
  // second or the zone text changed.
  if (std::llabs(static_cast<long long>(utc) - before) > 1 || was != (tz ? tz : ""))
    APP_LOGI(kTag, "clock set to %lld, TZ %s\n", static_cast<long long>(utc), tz ? tz : "");
  return 0;
}

// The mutex is not recursive. Code that already holds it, such as the P2P event handler through
// CloudLock, must not call anything that takes it again on the same thread.
void IPC_APP_cloud_lock(void) { s_cloud_mutex.lock(); }
void IPC_APP_cloud_unlock(void) { s_cloud_mutex.unlock(); }

void IPC_APP_led_event(int event) {
  APP_LOGI(kTag, "curr event:%d \r\n", event);
  Led_net_state_set(link_type(), event);
}

void __IPC_APP_Get_Net_Status_cb(int status) {
  APP_LOGI(kTag, "Net status change to:%d\n", status);
  switch (status) {
    case 5:
      APP_LOGI(kTag, "mqtt is sta_disconnect\n");
      if (link_type() == 2) Wifi_connect_state_set(0);
      break;
    case 7:
    case 11:
      APP_LOGI(kTag, "mqtt is online\n");
      // The result is ignored: a failed time sync does not keep the device from counting as
      // online.
      kavo_sync_time();
      IPC_APP_led_event(4);
      // Codes 7 and 11 both mean online and may follow each other. The prompt and the saved flags
      // are handled only on the change to online, which includes coming back after a loss, when
      // the status is -1.
      if (s_mqtt_status.load() != 1) {
        prompt_audio_play(17, 6);
        Config_cloud_cfg_set(1);
        Bell_cfgSave_set(1);
      }
      Wifi_connect_state_set(1);
      // Set last, because it releases the wait in kavo_init: by then the clock, LED and saved
      // flags are done. Set earlier, it would also suppress the prompt above.
      s_mqtt_status = 1;
      break;
    case 12:
      APP_LOGI(kTag, "mqtt is offline\n");
      // The prompt plays only when a working connection is lost, not for repeated offline reports
      // or before the first connection. The LED is updated in each case.
      if (s_mqtt_status.load() == 1) {
        prompt_audio_play(18, 6);
        s_mqtt_status = -1;
      }
      IPC_APP_led_event(5);
      break;
    default:
      break;
  }
}
