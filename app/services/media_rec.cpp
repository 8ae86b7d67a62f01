// Media recorder: shares the one capture of the capture service among up to
// three users, turns each stream piece into a self-contained copy per user
// (key frames led by the channel's current parameter sets) and takes JPEG
// snapshots of the sub capture channel.
//
// Locks, in the order they may be taken:
//   snapshot mutex  -> control mutex -> (service mutex) and user-table mutex
// The control mutex serialises init, deinit, start and stop. The user-table
// mutex guards the user slots and the parameter-set store; the push takes it
// normally (it is held only while the users' callbacks copy a frame), so no
// frame is skipped for a busy lock. A stop disables its users under the
// user-table mutex and calls svc_rec_stop without it, so the stream threads
// it joins can always finish their push. Snapshots have their own mutex and
// never hold one that the push needs.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "app/log.h"
#include "rec_users.h"
#include "services/jpg_enc.h"
#include "services/media_rec.h"
#include "services/svc_media.h"

namespace {

constexpr const char* kTag = "media";
constexpr int kPictureTries = 10;

struct MediaRecCtx {
  int state = 1;  // 1 idle, 2 capturing
  rec::Users users;
};

std::mutex g_snapshot_mutex;
std::mutex g_control_mutex;
std::unique_ptr<MediaRecCtx> g_ctx;

}  // namespace

int media_rec_init(void) {
  std::lock_guard<std::mutex> lock(g_control_mutex);
  APP_LOGI(kTag, "--->");
  if (g_ctx) {
    APP_LOGW(kTag, "check fail:!rec_ctx - error: %#x\n", 0);
    return 0;
  }
  g_ctx.reset(new (std::nothrow) MediaRecCtx());
  if (!g_ctx) {
    APP_LOGE(kTag, "check fail:ctx - error: %#x\n", -1);
    return -1;
  }
  APP_LOGI(kTag, "<---");
  return 0;
}

int media_rec_deinit(void) {
  std::lock_guard<std::mutex> snap(g_snapshot_mutex);
  std::lock_guard<std::mutex> lock(g_control_mutex);
  APP_LOGI(kTag, "--->");
  if (!g_ctx) {
    APP_LOGE(kTag, "check fail:rec_ctx - error: %#x\n", -1);
    return -1;
  }
  if (g_ctx->state == 2) {
    // Capture still runs for this context: end it before the push's cookie goes.
    {
      std::lock_guard<std::mutex> users(g_ctx->users.mutex);
      for (rec::MediaRecUser& u : g_ctx->users.slots) u.enabled = false;
    }
    svc_rec_stop();
  }
  SvcStreamCb none{nullptr, nullptr};
  svc_media_set_cb(&none);
  g_ctx.reset();
  APP_LOGI(kTag, "<---");
  return 0;
}

int media_rec_status(void) {
  std::lock_guard<std::mutex> lock(g_control_mutex);
  return g_ctx ? g_ctx->state : 0;
}

int media_rec_start(int id, int reserved, MediaRecAudioCb audio_cb, MediaRecVideoCb video_cb) {
  APP_LOGI(kTag, "type:%d is_notic:%d\n", id, reserved);
  std::lock_guard<std::mutex> lock(g_control_mutex);
  MediaRecCtx* c = g_ctx.get();
  if (c == nullptr) {
    APP_LOGE(kTag, "check fail:rec_ctx - error: %#x\n", -1);
    return -1;
  }
  int free_slot = -1;
  int enabled = 0;
  bool open = false;
  {
    std::lock_guard<std::mutex> users(c->users.mutex);
    for (int i = 0; i < rec::kUsers; ++i) {
      rec::MediaRecUser& u = c->users.slots[i];
      if (u.enabled && u.id == id) open = true;
      if (u.enabled) ++enabled;
      else if (free_slot < 0) free_slot = i;
    }
  }
  if (open) {
    APP_LOGW(kTag, "%d type media is open.", id);
    svc_force_iframe(3);
    return 0;
  }
  {
    std::lock_guard<std::mutex> users(c->users.mutex);
    if (free_slot < 0) {
      APP_LOGE(kTag, "Not found free space.");
      return -1;
    }
    rec::MediaRecUser& u = c->users.slots[free_slot];
    u.id = id;
    u.audio = audio_cb;
    u.video = video_cb;
    // Enabled before the first user's capture starts, so that it receives
    // the first key frame of the run; disabled again when the start fails.
    u.enabled = true;
    if (enabled > 0) {
      APP_LOGI(kTag, "exit ");
      return 0;
    }
  }
  // First user: start the capture without the user-table lock (its stream
  // threads push into this recorder from the start).
  SvcMediaInfo info{};
  if (svc_media_get_info(&info) == 0) {
    std::lock_guard<std::mutex> users(c->users.mutex);
    c->users.audio_channels = info.audio_channels;
    c->users.audio_bits = info.audio_bits;
    c->users.audio_rate = info.audio_sample_rate;
  }
  SvcStreamCb cb{rec::push, &c->users};
  svc_media_set_cb(&cb);
  const int r = svc_rec_start(3);
  if (r != 0) {
    std::lock_guard<std::mutex> users(c->users.mutex);
    c->users.slots[free_slot].enabled = false;
  }
  c->state = 2;
  APP_LOGI(kTag, "exit ");
  return r;
}

int media_rec_stop(int id) {
  std::lock_guard<std::mutex> lock(g_control_mutex);
  MediaRecCtx* c = g_ctx.get();
  if (c == nullptr) {
    APP_LOGE(kTag, "check fail:rec_ctx - error: %#x\n", -1);
    return -1;
  }
  if (c->state != 2) {
    APP_LOGW(kTag, "media no start.");
    return 0;
  }
  int others = 0;
  {
    std::lock_guard<std::mutex> users(c->users.mutex);
    for (rec::MediaRecUser& u : c->users.slots) {
      if (!u.enabled) continue;
      if (u.id == id) u.enabled = false;
      else ++others;
    }
  }
  if (others == 0) {
    const int r = svc_rec_stop();
    c->state = 1;
    return r;
  }
  APP_LOGI(kTag, "record enable count:%d\n", others);
  return 0;
}

uint8_t* media_rec_take_picture(int /*mode*/, int width, int height, int* size) {
  APP_LOGI(kTag, "-->>");
  std::lock_guard<std::mutex> snap(g_snapshot_mutex);
  {
    std::lock_guard<std::mutex> lock(g_control_mutex);
    if (!g_ctx) {
      APP_LOGE(kTag, "check fail:rec_ctx - error: %#x\n", -1);
      return nullptr;
    }
  }
  if (svc_capture_start(1, 0) != 0) {
    APP_LOGE(kTag, "check fail:ret == 0 - error: %#x\n", -1);
    return nullptr;
  }
  VIDEO_FRAME_INFO_S pic{};
  bool got = false;
  for (int i = 0; i < kPictureTries && !got; ++i) {
    got = svc_catpture_get_frame(&pic) == 0;
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  uint8_t* out = nullptr;
  int total = 0;
  if (!got) {
    APP_LOGE(kTag, "check fail:ret == 0 - error: %#x\n", -1);
  } else {
    JpgEncRequest req{&pic, width, height, 80};
    JpgEncResult res{};
    if (jpg_enc(&req, &res) != 0) {
      APP_LOGE(kTag, "jpg_enc fail. ");
    } else {
      for (uint32_t l : res.len) total += static_cast<int>(l);
      out = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(total) + 1, 1));
      if (out == nullptr) {
        APP_LOGE(kTag, "Malloc fail. size:%d\n", total);
        total = 0;
      } else {
        int at = 0;
        for (int i = 0; i < 3; ++i) {
          if (res.len[i] == 0) continue;
          std::memcpy(out + at, res.data[i], res.len[i]);
          at += static_cast<int>(res.len[i]);
        }
        if (size != nullptr) *size = total;
      }
    }
    svc_catpture_release_frame(&pic);
    jpg_enc_release(&res);
  }
  svc_capture_stop(0);
  APP_LOGI(kTag, "<<--w:%d h:%d size:%d\n", width, height, total);
  return out;
}
