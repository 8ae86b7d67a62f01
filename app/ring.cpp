// Ring tones and voice prompts.
#include "app/ring.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <board/dev.h>

#include <services/aplayer.h>

#include "app/config.h"
#include "app/log.h"
#include "app/utils.h"

// Plays ring tones and voice prompts through the audio player service, one sound at a time. A file
// is picked by type or prompt id, then Ring_play_start ends the previous sound, starts a player
// and gives it a watcher thread that stops it at its end or time limit. A call rings through a
// second, short-lived thread that reads the settings, reports the ring time to a hook and starts
// the sound. Stopping joins the watcher with g_ring_mutex held, so the watcher must not take that
// mutex.
#define LOG_TAG "ring"
#define LOGI(...) APP_LOGI(LOG_TAG, __VA_ARGS__)
#define LOGE(...) APP_LOGE(LOG_TAG, __VA_ARGS__)

namespace {

// The watcher thread works on a raw pointer to this record, so the record must outlive the thread;
// release() joins before the record is freed.
struct RingInfo {
  aplayer* player = nullptr;
  std::thread thread;
  // 0 while being set up, 1 while playing, 2 once ended or told to end.
  std::atomic<int> state{0};
  int limit = 0;  // ms; 0 plays the file once
};

std::mutex g_ring_mutex;             // guards g_ring and the record
std::unique_ptr<RingInfo> g_ring;
bool g_closed = false;               // Ring_close: no more sounds

std::mutex g_call_mutex;             // guards the call ring thread
std::thread g_call_thread;
std::mutex g_hook_mutex;             // guards the time-out hook
std::function<void(int)> g_timeout_hook;

bool readable(const std::string& board) { return board_access(board.c_str(), R_OK) == 0; }

void Ring_thread_proc(RingInfo* info) {
  pthread_setname_np(pthread_self(), "ring play");
  LOGI("-->");
  uint64_t start = Time_ms_get();
  while (info->state == 1 && info->player != nullptr) {
    if (info->limit == 0) {
      int dur = svc_aplayer_get_duration(info->player);
      int pos = svc_aplayer_get_cur_pos(info->player);
      // A negative duration gives nothing to compare with, so the sound then runs on until a stop
      // changes the state.
      if (dur >= 0 && pos >= dur) break;
    } else {
      uint64_t elapsed = Time_ms_get() - start;
      if (elapsed >= static_cast<uint64_t>(info->limit)) {
        LOGI("play time =%llu\n", static_cast<unsigned long long>(elapsed));
        break;
      }
    }
    ::usleep(10000);
  }
  LOGI("<<--");
  // At the end of a file played once this call waits for the tail to play out, so state normally
  // stays 1 until the sound is really over. The player is left for release() to destroy.
  svc_aplayer_file_stop(info->player);
  info->state = 2;
  LOGI("%s exit\n", "Ring_thread_proc");
}

// Releases a record: ends its thread, stops and destroys its player.
void release(std::unique_ptr<RingInfo> info) {
  if (!info) return;
  // The watcher polls every 10 ms and leaves on any state but 1. It must be joined before the
  // destroy below, because it still uses the player.
  info->state = 2;
  if (info->thread.joinable()) info->thread.join();
  if (info->player != nullptr) {
    svc_aplayer_file_stop(info->player);
    svc_aplayer_file_destroy(info->player);
  }
}

void ring_thread_proc() {
  pthread_setname_np(pthread_self(), "ring thread");
  ConfigPara c;
  Config_para_copy(&c);
  APP_LOGI("chimex", "ring(%d,%d,%d,%d)\n", c.door.ring_vol, c.door.ring_time,
           c.door.ring_type, c.door.ring_mode);
  {
    // The hook runs under g_hook_mutex, so it must not call Ring_call_timeout_hook_set itself,
    // which would deadlock.
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    if (g_timeout_hook) g_timeout_hook(c.door.ring_time);
  }
  Ring_play_param(RingParam{c.door.ring_vol, c.door.ring_time, c.door.ring_type, c.door.ring_mode});
}

}  // namespace

// A readable custom file wins in mode 1 whatever the type. Otherwise type 7 gives Rings_07.mp3,
// type 11 asks for the custom file, and whatever is left falls back to Rings_01.mp3.
std::string Ring_file_get(int mode, int type) {
  if (mode == 1 && readable(RING_CUSTOM_FILE)) return RING_CUSTOM_FILE;
  char path[64];
  if (type >= 1 && type <= 10) {
    std::snprintf(path, sizeof(path), RING_SOUND_DIR "/Rings_%02d.mp3", type);
    return path;
  }
  if (type == 11) {
    if (readable(RING_CUSTOM_FILE)) return RING_CUSTOM_FILE;
  } else {
    std::printf("ringType param error!\n");
  }
  return RING_SOUND_DIR "/Rings_01.mp3";
}

const char* Ring_language_word(int code) {
  switch (code) {
    case 1040: return "chs";
    case 1104: return "ger";
    case 1120: return "spa";
    case 1136: return "fre";
    case 1200: return "rus";
    case 1216: return "pol";
    case 1232: return "tur";
    case 1360: return "ukr";
    default: return "eng";
  }
}

// Joins the prompt's word and the language's word: PROMPT_BUSY with code 1104 gives busy_ger.mp3.
// An unknown id gives an empty string, which prompt_audio_play reports as an error.
std::string Prompt_file_get(int id, int language) {
  const char* word = nullptr;
  switch (id) {
    case PROMPT_EZ: word = "ez"; break;
    case PROMPT_AP: word = "ap"; break;
    case PROMPT_WIFI_SUCCESS: word = "wifi_success"; break;
    case PROMPT_BUSY: word = "busy"; break;
    case PROMPT_UNLOCK: word = "unlock"; break;
    case PROMPT_MESSAGE: word = "message"; break;
    case PROMPT_CLOUD_CFG: word = "cloud_cfg"; break;
    case PROMPT_CLOUD_SUCCESS: word = "cloud_success"; break;
    case PROMPT_CLOUD_FAIL: word = "cloud_fail"; break;
    case PROMPT_ETH_SUCCESS: word = "eth_success"; break;
    case PROMPT_FACTORY: word = "factory"; break;
    default: return {};
  }
  char path[256];
  std::snprintf(path, sizeof(path), RING_SOUND_DIR "/%s_%s.mp3", word, Ring_language_word(language));
  return path;
}

int Ring_play_start(const char* path, int seconds) {
  if (path == nullptr) return -1;
  // Called before the lock below, since it takes the same non-recursive mutex.
  Ring_play_stop();
  std::lock_guard<std::mutex> lock(g_ring_mutex);
  if (g_closed) return -1;
  if (g_ring) return 0;  // another thread started a sound meanwhile
  std::unique_ptr<RingInfo> info(new (std::nothrow) RingInfo);
  if (!info) {
    APP_LOGW(LOG_TAG, "check fail:pRingInfo - error: %#x\n", -12);
    return -12;
  }
  info->player = svc_aplayer_file_create(0);
  if (info->player == nullptr) {
    APP_LOGW(LOG_TAG, "check fail:player - error: %#x\n", -1);
    return -1;
  }
  // With a time limit the file loops, so a tone shorter than the limit repeats until the watcher
  // ends it.
  int ret = svc_aplayer_file_play(info->player, path, seconds > 0 ? 1 : 0);
  if (ret != 0) {
    LOGE("play %s error\n", path);
    svc_aplayer_file_stop(info->player);
    svc_aplayer_file_destroy(info->player);
    return ret;
  }
  // State and limit are set before the thread exists; a watcher that found state 0 would leave at
  // once and stop the sound.
  info->state = 1;
  info->limit = seconds > 0 ? seconds * 1000 : 0;
  RingInfo* raw = info.get();
  try {
    info->thread = std::thread(Ring_thread_proc, raw);
  } catch (...) {
    LOGE("Ring thread create failed");
    // The record frees itself on return, but the player is a raw pointer and has to be stopped and
    // destroyed by hand.
    svc_aplayer_file_stop(info->player);
    svc_aplayer_file_destroy(info->player);
    return -1;
  }
  g_ring = std::move(info);
  return 0;
}

void Ring_play_stop() {
  std::lock_guard<std::mutex> lock(g_ring_mutex);
  if (!g_ring || g_ring->player == nullptr) return;
  release(std::move(g_ring));
}

void Ring_close() {
  std::lock_guard<std::mutex> lock(g_ring_mutex);
  // Set under the same lock as the release, so a start that was waiting for the mutex sees it and
  // returns -1.
  g_closed = true;
  release(std::move(g_ring));
}

void Ring_open() {
  std::lock_guard<std::mutex> lock(g_ring_mutex);
  g_closed = false;
}

// Converts a level of 0 to 10 into a percentage, for example 3 into 35. It acts on the renderer
// that mixer players share, so it has to follow the start of a sound.
void Ring_volume_set(int level) {
  int percent = svc_aplayer_vol_convert(level);
  std::lock_guard<std::mutex> lock(g_ring_mutex);
  if (g_ring && g_ring->player != nullptr) svc_aplayer_set_vol(g_ring->player, percent);
}

void Ring_play_file(const char* path, int level) {
  if (path == nullptr) return;
  Ring_play_start(path, 0);
  Ring_volume_set(level);
}

void Ring_play_param(const RingParam& param) {
  std::string file = Ring_file_get(param.mode, param.type);
  Ring_play_start(file.c_str(), param.time);
  Ring_volume_set(param.volume);
}

void Ring_play_try() {
  ConfigPara c;
  Config_para_copy(&c);
  LOGI("ring(%d,%d,%d,%d)\n", c.door.ring_vol, c.door.ring_time, c.door.ring_type,
       c.door.ring_mode);
  Ring_play_param(RingParam{c.door.ring_vol, c.door.ring_time, c.door.ring_type, c.door.ring_mode});
}

int Ring_thread_start() {
  // The join below also matters because assigning to a std::thread that is still joinable
  // terminates the program.
  std::lock_guard<std::mutex> lock(g_call_mutex);
  // The previous call's ring thread ends as soon as its playback started.
  if (g_call_thread.joinable()) g_call_thread.join();
  try {
    g_call_thread = std::thread([] { ring_thread_proc(); });
  } catch (...) {
    return -1;
  }
  return 0;
}

void Ring_thread_join() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(g_call_mutex);
    // Moved out so that the wait happens without g_call_mutex. It covers the thread that starts
    // the ring, not the sound itself.
    t = std::move(g_call_thread);
  }
  if (t.joinable()) t.join();
}

// A finished sound still reports 2 until the next start, stop or close drops its record.
int Ring_state_get() {
  std::lock_guard<std::mutex> lock(g_ring_mutex);
  return g_ring ? g_ring->state.load() : 0;
}

int prompt_audio_play(int id, int level) {
  std::string path = Prompt_file_get(id, Config_language_get());
  if (path.empty()) {
    LOGE("input audio type not found!");
    return -1;
  }
  // Checked before playing, so a missing prompt file does not cut off the sound now running.
  if (!readable(path)) return -1;
  Ring_play_file(path.c_str(), level);
  return 0;
}

void Ring_call_timeout_hook_set(std::function<void(int seconds)> hook) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_timeout_hook = std::move(hook);
}
