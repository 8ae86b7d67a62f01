// Camera layer: one context bound by name to the cloud backend; live view
// with viewer counting, event reports with their snapshot, recording
// control, status queries, the phone speaker and microphone switches and
// the channel map of the device-information data point. The backend is
// reached only through its operation table.
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "app/bell_state.h"
#include "app/config.h"
#include "app/door_ctrl.h"
#include "app/log.h"
#include "app/ring.h"
#include "board/path.h"
#include "services/astream.h"
#include "services/ipc.h"
#include "services/kavo_server.h"
#include "services/media_rec.h"
#include "services/media_svc.h"

namespace {

// Connects the app's media, bell and door modules to the cloud backend through one context that is
// created once and never freed. Preview start and stop count the viewers, and the last one to
// leave shuts down recording, talk audio and the call state. Encoded frames go straight to the
// backend's stream_post, while event reports run on a thread of their own because they take a
// picture first. Most control calls hold g_ipc_mutex, which is not recursive, so what they call
// must not lock it again.
constexpr const char* kTag = "ipc";
constexpr const char* kLogoDir = "/usr/res/call";
constexpr const char* kLogoFile = "req_door1.jpg";
constexpr int DV_SEN_CAMERA_MAX = 5;

struct IpcCtx {
  const IpcServerOps* ops;
  int stream_num;
  int local_rec;
  int cloud_rec;
};

// Until ipc_channel_report fills the table all entries are {0, 0}, so 0 maps to 0 and the other
// numbers find nothing.
struct ChMap {
  int id;
  int channel;
};

std::mutex g_ipc_mutex;  // the context pointer, the viewer counter, the event job
IpcCtx* g_ctx = nullptr;
std::atomic<int> g_viewers{0};
// The event job's handle, never destroyed (like the context): the last job
// may still be joinable when the process ends.
std::thread& event_job() {
  static std::thread* job = new std::thread;
  return *job;
}
ChMap ch_map_table[DV_SEN_CAMERA_MAX] = {};

// The whole door picture file in a new buffer (freed with free()); null
// when it cannot be read.
uint8_t* get_channel_logo(int* size) {
  char path[256];
  std::snprintf(path, sizeof path, "%s/%s", kLogoDir, kLogoFile);
  const std::string host = board_path(path);
  struct stat st;
  if (stat(host.c_str(), &st) != 0) {
    APP_LOGW(kTag, "%s file not exist.\n", path);
    return nullptr;
  }
  int fd = open(host.c_str(), O_RDONLY);
  APP_CHECK(kTag, fd >= 0, nullptr);
  const int file_size = static_cast<int>(st.st_size);
  // Asks for at least one byte, so that null can only mean out of memory; an empty file is refused
  // after the read loop.
  uint8_t* img = static_cast<uint8_t*>(std::malloc(file_size > 0 ? file_size : 1));
  if (img == nullptr) {
    close(fd);
    APP_CHECK(kTag, img, nullptr);
  }
  int got = 0;
  while (got < file_size) {
    ssize_t n = read(fd, img + got, static_cast<size_t>(file_size - got));
    // A read broken off by a signal is tried again; an end or an error leaves got short, which
    // fails below.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<int>(n);
  }
  close(fd);
  if (got != file_size || file_size < 1) {
    APP_LOGE(kTag, "read file fail. ret:%d file_size:%d\n", got, file_size);
    std::free(img);
    return nullptr;
  }
  *size = file_size;
  return img;
}

// Gets ops as an argument and must not lock g_ipc_mutex: ipc_report_event joins the previous job
// while holding it, and both would wait forever.
void ipc_event_thread(const IpcServerOps* ops, uint32_t arg) {
  pthread_setname_np(pthread_self(), "ipc event");
  APP_LOGI(kTag, "-->>\n");
  // The event sits in the upper 16 bits and the value in the lower: 0x00810005 is event 0x81 with
  // value 5, which runs the 0x80 and 0x01 branches.
  const uint32_t event = arg >> 16;
  const uint32_t value = arg & 0xFFFF;
  int size = 0;
  uint8_t* snap = media_rec_take_picture(1, 640, 360, &size);
  if (snap == nullptr || size < 1) {
    APP_LOGW(kTag, "snapshot fail. size:%d, snap:%p\n", size, static_cast<void*>(snap));
    std::free(snap);
    size = 0;
    // The door picture stands in for a failed snapshot. If that cannot be read either, nothing is
    // sent, whatever the event bits say.
    snap = get_channel_logo(&size);
  }
  if (snap != nullptr) {
    if (event & 0x80) ops->ioctl(7, static_cast<uint32_t>(size) | (value << 16), snap);
    if (event & 0x100) ops->ioctl(8, arg & 0xFFFFF, nullptr);
    if (event & 0x01) ops->request(snap, static_cast<uint32_t>(size), 0);
    if (event & 0x02) ops->request(snap, static_cast<uint32_t>(size), 1);
    std::free(snap);
  }
  APP_LOGI(kTag, "<<--\n");
}

// The context's ops under the ipc mutex, null (logged) without a context.
#define IPC_CTX_CHECK()                      \
  std::lock_guard<std::mutex> lock(g_ipc_mutex); \
  IpcCtx* ipc_ctx = g_ctx;                   \
  APP_CHECK(kTag, ipc_ctx, -1)

}  // namespace

int ipc_init(const char* name, IpcMediaParam* param) {
  APP_CHECK(kTag, name, -1);
  APP_CHECK(kTag, param, -1);
  const IpcServerOps* ops = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_ipc_mutex);
    if (std::strcmp(name, "kavo") != 0) {
      APP_LOGE(kTag, "Not found %s ipc server.\n", name);
      return -1;
    }
    // A repeated init keeps the existing context but still calls the backend's init again.
    if (g_ctx == nullptr) {
      IpcCtx* ctx = static_cast<IpcCtx*>(std::calloc(1, sizeof(IpcCtx)));
      APP_CHECK(kTag, ctx, -1);
      ctx->ops = &kavo_server;
      g_ctx = ctx;
    }
    ops = g_ctx->ops;
  }
  // Runs after the mutex is released, so calls that need it are not held up while the backend
  // starts.
  return ops->init(param);
}

void ipc_init_cancel(void) { kavo_init_cancel(); }

// Takes no lock, so a frame does not wait for a preview start or stop. The first parameter is
// unused.
int ipc_video_post(void* /*ctx*/, IpcVideoFrame* frame) {
  IpcCtx* ctx = g_ctx;
  if (ctx == nullptr || frame == nullptr) return -1;
  IpcStreamFrame f;
  std::memset(&f, 0, sizeof f);
  f.channel = static_cast<uint32_t>(frame->channel);
  f.kind = 1;
  f.video = *frame;
  // The channel travels in the outer frame; the copy inside is set to 0 and the caller's frame
  // stays unchanged.
  f.video.channel = 0;
  return ctx->ops->stream_post(&f);
}

int ipc_audio_post(void* /*ctx*/, IpcAudioFrame* frame) {
  IpcCtx* ctx = g_ctx;
  if (ctx == nullptr || frame == nullptr) return -1;
  IpcStreamFrame f;
  std::memset(&f, 0, sizeof f);
  f.channel = 0;
  f.kind = 0;
  f.audio = *frame;
  return ctx->ops->stream_post(&f);
}

int ipc_preview_start(void) {
  std::lock_guard<std::mutex> lock(g_ipc_mutex);
  IpcCtx* ipc_ctx = g_ctx;
  APP_CHECK(kTag, ipc_ctx, -1);
  APP_LOGI(kTag, "call_state=%d\n", Bell_callState_get());
  // Only the change from idle does this part; a further viewer joins the running call.
  if (Bell_callState_get() == 0) {
    Bell_callState_set(1);
    // Sets the light only when media_rec_status() is 0, before media_rec_start below can change
    // that.
    if (media_rec_status() == 0) DoorCtrl_ir_set(DoorCtrl_lightSerser_get());
    ipc_ctx->ops->ioctl(4, 0, nullptr);
  }
  Ring_play_stop();
  if (Bell_mdState_get() == 1) ipc_md_stop();
  int ret = media_rec_start(1, 0, ipc_audio_post, ipc_video_post);
  // Counted only on success, so a failed start needs no matching ipc_preview_stop.
  if (ret == 0) {
    ++g_viewers;
    ++ipc_ctx->stream_num;
    Bell_callTimeout_set(-1);
  }
  return ret;
}

int ipc_preview_stop(int channel) {
  APP_LOGI(kTag, "stop preview. channel:%d -->>\n", channel);
  {
    IPC_CTX_CHECK();
    Ring_play_stop();
    --ipc_ctx->stream_num;
    APP_LOGI(kTag, "delete stream stream_num:%d\n", ipc_ctx->stream_num);
    int left = g_viewers.load();
    // Lowers the count but never below 0. After a successful exchange left holds the old value:
    // with two viewers it is 2, the count becomes 1 and the teardown is skipped.
    while (left > 0 && !g_viewers.compare_exchange_weak(left, left - 1)) {
    }
    left = left > 0 ? left - 1 : 0;
    if (left == 0) {
      ipc_cloud_rec_stop(0);
      ipc_local_rec_stop();
      audio_stream_player_deinit();
      media_rec_stop(1);
      // The light stays on when the light setting is 1 and motion detection is enabled.
      if (!(DoorCtrl_lightSerser_get() == 1 && Config_motion_get() != 0)) DoorCtrl_ir_set(0);
      Bell_callState_set(0);
    } else {
      APP_LOGI(kTag, "have %d phone connect indoor.\n", left);
    }
  }
  APP_LOGI(kTag, "stop preview complet. ret:%d <<--\n", 0);
  return 0;
}

int ipc_report_event(int event, int value) {
  IPC_CTX_CHECK();
  std::thread& job = event_job();
  // Waits for the previous job, so reports run one at a time. It is also required: assigning to a
  // std::thread that is still joinable ends the process.
  if (job.joinable()) job.join();
  // The value keeps its low 16 bits, so -1 arrives as 65535.
  const uint32_t arg = (static_cast<uint32_t>(event) << 16) | (static_cast<uint32_t>(value) & 0xFFFF);
  try {
    job = std::thread(ipc_event_thread, ipc_ctx->ops, arg);
  } catch (const std::system_error&) {
    APP_LOGE(kTag, "Create ipc async event thread fail");
    return -1;
  }
  // 0 means that the job was started, not that the event was delivered.
  return 0;
}

int ipc_local_rec_start(void) {
  IpcCtx* ctx = g_ctx;
  if (ctx == nullptr || ctx->ops == nullptr || ctx->ops->ioctl == nullptr) return -1;
  // A second start is refused with -1, and the flag is set only when the backend accepted the
  // first.
  if (ctx->local_rec == 1) return -1;
  int ret = ctx->ops->ioctl(5, 0, nullptr);
  if (ret == 0) ctx->local_rec = 1;
  APP_LOGI(kTag, "ipc start recorder. ret:%d, stat:%d\n", ret, ctx->local_rec);
  return ret;
}

// Takes no lock because ipc_preview_stop calls it with g_ipc_mutex held. The flag is cleared
// whatever the backend returns.
int ipc_local_rec_stop(void) {
  IpcCtx* ctx = g_ctx;
  if (ctx == nullptr || ctx->local_rec != 1) return -1;
  int ret = ctx->ops->ioctl(6, 0, nullptr);
  ctx->local_rec = 0;
  APP_LOGI(kTag, "ipc stop recorder. ret:%d stat:%d\n", ret, ctx->local_rec);
  return ret;
}

int ipc_local_rec_status(void) {
  std::lock_guard<std::mutex> lock(g_ipc_mutex);
  return g_ctx ? g_ctx->local_rec : 0;
}

// No operation of this layer starts a cloud recording (the event job's
// cloud events run their full duration), so this stops only one that a
// later caller marked as started.
int ipc_cloud_rec_stop(int value) {
  // Lock-free for the same caller as ipc_local_rec_stop.
  IpcCtx* ctx = g_ctx;
  if (ctx == nullptr || ctx->cloud_rec != 1) return -1;
  int ret = ctx->ops->ioctl(8, static_cast<uint32_t>(value), nullptr);
  ctx->cloud_rec = 0;
  APP_LOGI(kTag, "ipc stop cloude rec. ret:%d stat:%d\n", ret, ctx->cloud_rec);
  return ret;
}

int ipc_report_dev_info(void) {
  IPC_CTX_CHECK();
  char text[256] = {};
  return ipc_ctx->ops->request(text, sizeof text, 3);
}

int ipc_get_info(IpcInfo* info) {
  APP_CHECK(kTag, info, -1);
  IPC_CTX_CHECK();
  return ipc_ctx->ops->get_info(info);
}

// A failed query also reads as 0.
int ipc_mqtt_status(void) {
  IpcInfo info{};
  return ipc_get_info(&info) == 0 ? info.mqtt_status : 0;
}

int ipc_client_count(void) {
  IpcInfo info{};
  return ipc_get_info(&info) == 0 ? info.client_num : 0;
}

int ipc_sync_time(void) {
  IPC_CTX_CHECK();
  return ipc_ctx->ops->ioctl(4, 0, nullptr);
}

int ipc_reset_stat(void) {
  IPC_CTX_CHECK();
  return ipc_ctx->ops->ioctl(9, 0, nullptr);
}

int ipc_dev_speaker_switch(int enable) {
  APP_LOGI(kTag, "phone speaker enable:%d\n", enable);
  if (enable) {
    Ring_play_stop();
    // Comes before the volume call, which reaches a player only once one exists. Each enable adds
    // a user; the deinit in ipc_preview_stop finds nothing to do if a disable already removed the
    // last.
    audio_stream_player_init(1, 8000, 16);
    door_power_ctrl(3, -1);
    audio_stream_player_set_vol(Config_talk_volume_get());
    media_rec_set_vol(26);
    APP_LOGI(kTag, "volome=%d\n", media_rec_get_vol());
  } else {
    audio_stream_player_deinit();
  }
  return 0;
}

// Only logs the switch; no audio path is changed here.
int ipc_dev_mic_switch(int enable) {
  APP_LOGI(kTag, "phone mic enable:%d\n", enable);
  return 0;
}

int ipc_channel_to_sensorid(int channel) {
  // The unsigned cast turns negative numbers into huge ones, so one comparison checks both ends.
  APP_CHECK(kTag, static_cast<unsigned>(channel) < DV_SEN_CAMERA_MAX, -1);
  for (const ChMap& e : ch_map_table)
    if (e.channel == channel) return e.id;
  return -1;
}

int ipc_sensorid_to_channel(int id) {
  APP_CHECK(kTag, static_cast<unsigned>(id) < DV_SEN_CAMERA_MAX, -1);
  for (const ChMap& e : ch_map_table)
    if (e.id == id) return e.channel;
  return -1;
}

int ipc_channel_report(int device, int err, int res, char* buffer, size_t size) {
  APP_CHECK(kTag, buffer, -1);
  // Unused entries become -1, which no accepted lookup value can match.
  for (ChMap& e : ch_map_table) e = {-1, -1};
  ch_map_table[0] = {0, 0};
  // Device 5 is set to channel 1 directly, as the lookup refuses ids above 4. Device 0 gives 0;
  // device 2 finds no entry and fails with buffer unwritten.
  const int channel = device == 5 ? 1 : ipc_sensorid_to_channel(device);
  if (channel == -1) {
    APP_LOGE(kTag, "IPC_sensorid_to_channel fail. device:%d\n", device);
    return -1;
  }
  char list[64];
  std::snprintf(list, sizeof list, "{\\\"id\\\":\\%d\\,\\\"n\\\":\\\"%s\\\"}", 0, "DOOR");
  // The backslashes are part of the text: res 1 comes out as {\"res\":\1\, and so on. res is
  // printed before err, the reverse of the parameter order.
  std::snprintf(buffer, size, "{\\\"res\\\":\\%d\\,\\\"err\\\":\\%d\\,\\\"cc\\\":\\%d\\,\\\"chs\\\":[%s]}",
                res, err, channel, list);
  APP_LOGI(kTag, "report:%s\n", buffer);
  return 0;
}
