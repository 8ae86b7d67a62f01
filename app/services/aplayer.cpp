// Audio player: file and PCM stream players over the shared mixer and
// renderer, or straight to the PCM output (see services/aplayer.h).
#include "services/aplayer.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "app/log.h"
#include "audio/mpi_adec.h"
#include "audio/mpi_ao.h"
#include "mpp/mpi_demux.h"
#include "services/amix_comp.h"
#include "services/arender.h"
#include "services/demux2adec.h"
#include "services/system_pcm.h"

namespace {

constexpr const char* kTag = "aplayer";
constexpr int kMixChunk = 2048;
constexpr int kPeriodFrames = 512;
constexpr int kPeriods = 4;
constexpr int kTailFlushMs = 100;
// A sound that plays out at its end gives up waiting when a stage of the
// chain (decoder, mixer, mixed output) moved nothing on for this long.
constexpr int kPlayOutStallMs = 1000;

// The one output chain shared by every mixer-mode player.
struct com_player {
  amix_comp* amixer = nullptr;
  ::arender* arender = nullptr;
  int track_count = 0;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> flush{false};  // the chain plays out: send every mixed byte at once
};

}  // namespace

struct aplayer {
  std::atomic<int> stop{0};
  int loop = 0;
  char path[128] = {};
  amix_track* track = nullptr;  // mode 0
  system_pcm* pcm = nullptr;    // mode 1
  Demux2AdecData* ademuxer = nullptr;
  std::thread thread;
  int mode = 0;
  // Set by the decode thread: the file (not looping) is decoded to its end
  // and every byte of it handed on; `handed` counts those bytes.
  std::atomic<bool> at_end{false};
  std::atomic<long> handed{0};
};

namespace {

std::mutex g_player_mutex;  // serialises the players and guards g_com
std::unique_ptr<com_player> g_com;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits while `busy` holds and `progress` keeps changing; false when
// nothing moved for kPlayOutStallMs.
template <typename Busy, typename Progress>
bool wait_while_moving(Busy busy, Progress progress) {
  auto last = progress();
  auto since = std::chrono::steady_clock::now();
  while (busy()) {
    sleep_ms(5);
    const auto now_progress = progress();
    const auto now = std::chrono::steady_clock::now();
    if (now_progress != last) {
      last = now_progress;
      since = now;
    } else if (now - since >= std::chrono::milliseconds(kPlayOutStallMs)) {
      return false;
    }
  }
  return true;
}

void mix2render_thread(com_player* c) {
  pthread_setname_np(pthread_self(), "mix2render");
  APP_LOGI(kTag, "enter mix2render thread.");
  static thread_local uint8_t buf[kMixChunk];
  // The tail of a sound, shorter than a whole piece, goes out once nothing
  // more has been mixed for a while, instead of waiting for the next sound.
  int last_pending = 0;
  auto since = std::chrono::steady_clock::now();
  while (!c->stop) {
    int n = amix_comp_get_out_data(c->amixer, buf, kMixChunk);
    if (n <= 0) {
      const int pending = amix_comp_out_pending(c->amixer);
      const auto now = std::chrono::steady_clock::now();
      if (pending != last_pending) {
        last_pending = pending;
        since = now;
      } else if (pending > 0 && (c->flush || now - since >= std::chrono::milliseconds(kTailFlushMs))) {
        n = amix_comp_get_out_rest(c->amixer, buf, pending);
      }
    }
    if (n > 0) {
      arender_send_aframe(c->arender, buf, n);
      last_pending = 0;
      since = std::chrono::steady_clock::now();
    }
  }
  APP_LOGI(kTag, "exit mix2render thread.");
}

// Takes the chain down. With `play_out` (the last sound ended) what the
// chain holds is played first: the mixed output goes to the renderer, and
// the renderer lets the output play every frame and what the device holds
// before its channel stops. Without, everything still held is dropped.
void free_chain_locked(bool play_out = false) {
  com_player* c = g_com.get();
  if (c == nullptr) return;
  if (play_out && c->amixer != nullptr && c->thread.joinable()) {
    c->flush = true;
    if (!wait_while_moving([&] { return amix_comp_out_pending(c->amixer) > 0; },
                           [&] { return amix_comp_out_pending(c->amixer); })) {
      APP_LOGW(kTag, "mixed output not taken, %d bytes dropped\n", amix_comp_out_pending(c->amixer));
      play_out = false;
    }
  }
  c->stop = true;
  if (!play_out) arender_cancel(c->arender);  // a send waiting for a free frame gives up
  if (c->thread.joinable()) c->thread.join();  // its last send is queued at the output
  if (c->arender != nullptr) {
    if (play_out) arender_drain(c->arender);
    arender_stop(c->arender);
    arender_destroy(c->arender);
  }
  if (c->amixer != nullptr) {
    amix_comp_stop(c->amixer);
    amix_comp_destroy(c->amixer);
  }
  g_com.reset();
}

// A mixer track of the shared chain, creating the chain with the first one.
// Called under the player mutex.
amix_track* track_create(const char* name, int channels, int rate, int bits) {
  if (!g_com) g_com.reset(new (std::nothrow) com_player());
  com_player* c = g_com.get();
  APP_CHECK(kTag, c, static_cast<amix_track*>(nullptr));
  auto refuse = [&]() -> amix_track* {
    if (c->track_count == 0) free_chain_locked();
    return nullptr;
  };
  int rc = 0, rr = 0, rb = 0;
  if (c->arender != nullptr) {
    arender_get_mediainfo(c->arender, &rc, &rr, &rb);
    if (rc != channels || rr != rate || rb != bits) {
      APP_LOGE(kTag, "Please set the same config, demux[%d %d %d] render[%d %d %d]\n", channels, rate, bits, rc, rr,
               rb);
      return refuse();
    }
  } else {
    c->arender = arender_create(channels, rate, bits);
    if (c->arender == nullptr) {
      APP_LOGW(kTag, "check fail:com_player->arender - error: %#x\n", 0u);
      return refuse();
    }
    arender_start(c->arender);
    rc = channels, rr = rate, rb = bits;
  }
  if (c->amixer != nullptr) {
    int mc = 0, mr = 0, mb = 0;
    amix_comp_get_format(c->amixer, &mc, &mr, &mb);
    if (mc != rc || mr != rr || mb != rb) {
      APP_LOGE(kTag, "Please set the same config, demux[%d %d %d] amix[%d %d %d]\n", rc, rr, rb, mc, mr, mb);
      return refuse();
    }
  } else {
    c->amixer = amix_comp_create();
    if (c->amixer == nullptr) {
      APP_LOGW(kTag, "check fail:com_player->amixer - error: %#x\n", 0u);
      return refuse();
    }
    amix_comp_start(c->amixer);
    c->stop = false;
    try {
      c->thread = std::thread(mix2render_thread, c);
    } catch (...) {
      c->thread = std::thread();
    }
  }
  amix_track* track = amix_comp_track_open(c->amixer, 0, name, rate, channels, bits);
  if (track == nullptr) {
    APP_LOGW(kTag, "check fail:track - error: %#x\n", 0u);
    return refuse();
  }
  ++c->track_count;
  return track;
}

// Closes a track; the last one takes the chain down, playing out what it
// holds when `play_out`. Under the player mutex.
int track_destroy(amix_track* track, bool play_out = false) {
  com_player* c = g_com.get();
  if (c == nullptr || track == nullptr) return 0;
  --c->track_count;
  amix_comp_track_close(c->amixer, track);
  if (c->track_count > 0) return 0;
  free_chain_locked(play_out);
  return 0;
}

// Writes all of `size` bytes to the player's track or PCM output, while the
// stop flag is clear; the last write's result.
int write_all(aplayer* p, const uint8_t* data, int size, std::unique_lock<std::mutex>* lock) {
  int done = 0, last = 0;
  while (done < size && p->stop != 1) {
    if (lock != nullptr) lock->lock();
    if (p->mode == 0) last = amix_comp_track_write(g_com ? g_com->amixer : nullptr, p->track, data + done, size - done);
    else last = system_pcm_play(p->pcm, data + done, size - done);
    if (lock != nullptr) lock->unlock();
    if (last > 0) {
      done += last;
      p->handed += last;
    } else if (p->mode == 1 && last == -32) {
      continue;  // the underrun is repaired: the same bytes again
    } else {
      sleep_ms(20);
    }
  }
  return last;
}

// Ends a file's pair at its end and opens the file again (looping).
bool replace_pair(aplayer* p) {
  std::lock_guard<std::mutex> lock(g_player_mutex);
  if (p->stop) return true;
  demux2adec_stop(p->ademuxer);
  demux2adec_destroy(p->ademuxer);
  p->ademuxer = demux2adec_create(p->path, p->loop);
  if (p->ademuxer == nullptr) {
    APP_LOGE(kTag, "demuxer create fail.");
    return false;
  }
  demux2adec_start(p->ademuxer);
  return true;
}

void dec2mix_thread(aplayer* p) {
  pthread_setname_np(pthread_self(), "aplayer");
  APP_LOGI(kTag, "dec2mix thread enter");
  while (!p->stop) {
    AUDIO_FRAME_S frame{};
    const int r = demux2adec_request_aframe(p->ademuxer, &frame);
    if (r != 0) {
      if (r == -2 && p->loop && !p->stop) {
        if (!replace_pair(p)) break;
      } else if (r == -2) {
        p->at_end = true;
        // Played to its end: once its last bytes are mixed the track
        // stops holding the mixer back.
        if (p->mode == 0 && g_com) amix_comp_track_finish(g_com->amixer, p->track);
      }
      sleep_ms(10);
      continue;
    }
    if (p->mode == 0 || p->mode == 1) {
      write_all(p, static_cast<const uint8_t*>(frame.mpAddr), static_cast<int>(frame.mLen), nullptr);
    } else {
      APP_LOGE(kTag, "aplayer mode unsupport.");
    }
    demux2adec_release_aframe(p->ademuxer, &frame);
  }
  APP_LOGI(kTag, "dec2mix thread exit");
}

void close_output_locked(aplayer* p, bool play_out = false) {
  if (p->mode == 0) {
    track_destroy(p->track, play_out);
    p->track = nullptr;
  } else if (p->pcm != nullptr) {
    system_pcm_close(p->pcm);
    p->pcm = nullptr;
  }
}

// Whether a stop finds the player at the end of its sound: a file played
// once whose decoder reached its end, or whose position reached its
// duration (the caller's own test for the end).
bool play_out_wanted(aplayer* p) {
  std::lock_guard<std::mutex> lock(g_player_mutex);
  if (p->loop || p->ademuxer == nullptr || (p->mode == 0 && p->track == nullptr)) return false;
  if (p->at_end) return true;
  const int duration = demux2adec_get_duration(p->ademuxer);
  const int pos = demux2adec_get_cur_pos(p->ademuxer);
  return duration >= 0 && pos >= duration;
}

// Waits (without the player mutex, so the other players' writes go on;
// the chain stays while this track is open) until the mixer took the last
// bytes of the player's track.
void wait_track_mixed(aplayer* p) {
  amix_comp* m = g_com ? g_com->amixer : nullptr;
  if (m == nullptr) return;
  auto held = [&] { return amix_comp_track_finish(m, p->track) == 1; };
  if (!wait_while_moving(held, [&] { return amix_comp_track_pending(m, p->track); })) {
    APP_LOGW(kTag, "track of %s not mixed to its end\n", p->path);
  }
}

}  // namespace

void svc_aplayer_register_modules(void) {
  AO_RegisterSysModule();
  ADEC_RegisterSysModule();
  DEMUX_RegisterSysModule();
}

aplayer* svc_aplayer_file_create(int mode) {
  if (mode != 0 && mode != 1) {
    APP_LOGE(kTag, "Unsupport mode, %d\n", mode);
    return nullptr;
  }
  auto* player = new (std::nothrow) aplayer();
  APP_CHECK(kTag, player, static_cast<aplayer*>(nullptr));
  player->mode = mode;
  return player;
}

int svc_aplayer_file_destroy(aplayer* player) {
  delete player;
  return 0;
}

int svc_aplayer_file_play(aplayer* player, const char* path, int loop) {
  std::lock_guard<std::mutex> lock(g_player_mutex);
  if (player == nullptr || path == nullptr) return -1;
  player->loop = loop;
  std::snprintf(player->path, sizeof player->path, "%s", path);
  player->stop = 0;
  player->at_end = false;
  player->handed = 0;
  player->ademuxer = demux2adec_create(path, loop);
  if (player->ademuxer == nullptr) {
    APP_LOGW(kTag, "check fail:aplayer->ademuxer - error: %#x\n", 0u);
    return -1;
  }
  DEMUX_MEDIA_INFO_S info{};
  const int ret = demux2adec_get_mediainfo(player->ademuxer, &info);
  auto drop_pair = [&] {
    demux2adec_destroy(player->ademuxer);
    player->ademuxer = nullptr;
    return -1;
  };
  if (ret != 0) {
    APP_LOGW(kTag, "check fail:ret == 0 - error: %#x\n", static_cast<unsigned>(ret));
    return drop_pair();
  }
  const DEMUX_AUDIO_INFO_S& a = info.mAudioStreamInfo[info.mAudioIndex];
  const int channels = a.mChannelNum;
  const int bits = a.mBitsPerSample > 0 ? a.mBitsPerSample : 16;
  const int rate = a.mSampleRate;
  if (player->mode == 0) {
    player->track = track_create("file", channels, rate, bits);
  } else if (player->mode == 1) {
    const system_pcm_config conf{channels, rate, bits, kPeriodFrames, kPeriods};
    player->pcm = system_pcm_open(&conf);
  } else {
    APP_LOGE(kTag, "Unsupport mode, %d\n", player->mode);
    return drop_pair();
  }
  if (player->track == nullptr && player->pcm == nullptr) {
    APP_LOGW(kTag, "check fail:aplayer->atrack - error: %#x\n", 0u);
    return drop_pair();
  }
  try {
    player->thread = std::thread(dec2mix_thread, player);
  } catch (...) {
    player->thread = std::thread();
  }
  demux2adec_start(player->ademuxer);
  return 0;
}

int svc_aplayer_file_stop(aplayer* player) {
  APP_LOGI(kTag, "-->");
  if (player == nullptr) {
    APP_LOGW(kTag, "check fail:aplayer - error: %#x\n", 0u);
    return -1;
  }
  // A sound stopped at its end plays out whole; one stopped before (or a
  // loop) is cut at once.
  const bool play_out = play_out_wanted(player);
  if (play_out) {
    if (!wait_while_moving([&] { return !player->at_end && player->thread.joinable(); },
                           [&] { return player->handed.load(); })) {
      APP_LOGW(kTag, "decoding stalled before the end of %s\n", player->path);
    }
  }
  // The decode thread takes the player mutex to replace a looping file's
  // pair: it is joined before the mutex is taken here.
  player->stop = 1;
  if (player->thread.joinable()) player->thread.join();
  if (play_out && player->mode == 0) wait_track_mixed(player);
  std::lock_guard<std::mutex> lock(g_player_mutex);
  close_output_locked(player, play_out);
  if (player->ademuxer != nullptr) {
    demux2adec_stop(player->ademuxer);
    AUDIO_FRAME_S frame{};
    while (demux2adec_request_aframe(player->ademuxer, &frame) == 0) {
      demux2adec_release_aframe(player->ademuxer, &frame);
    }
    demux2adec_destroy(player->ademuxer);
    player->ademuxer = nullptr;
  }
  APP_LOGI(kTag, "<<--");
  return 0;
}

int svc_aplayer_vol_convert(int level) {
  static const int kPercent[11] = {0, 15, 25, 35, 45, 50, 60, 70, 80, 90, 100};
  if (level < 0) level = 0;
  if (level > 10) level = 10;
  return kPercent[level];
}

int svc_aplayer_set_vol(aplayer* player, int percent) {
  std::lock_guard<std::mutex> lock(g_player_mutex);
  APP_CHECK(kTag, player, -1);
  if (player->mode != 0) return 0;
  com_player* com_player = g_com.get();
  APP_CHECK(kTag, com_player, -1);
  APP_LOGI(kTag, "set volume:left[%d]\n", percent);
  return arender_set_volume(com_player->arender, percent);
}

int svc_aplayer_get_vol(aplayer* player) {
  std::lock_guard<std::mutex> lock(g_player_mutex);
  APP_CHECK(kTag, player, -1);
  com_player* com_player = g_com.get();
  APP_CHECK(kTag, com_player, -1);
  int percent = -1;
  if (arender_get_volume(com_player->arender, &percent) != 0) return -1;
  APP_LOGI(kTag, "get volume:left[%d]]\n", percent);
  return percent;
}

int svc_aplayer_get_duration(aplayer* player) {
  std::lock_guard<std::mutex> lock(g_player_mutex);
  APP_CHECK(kTag, player, -1);
  if (player->ademuxer == nullptr) return -1;
  return demux2adec_get_duration(player->ademuxer);
}

int svc_aplayer_get_cur_pos(aplayer* player) {
  std::lock_guard<std::mutex> lock(g_player_mutex);
  APP_CHECK(kTag, player, -1);
  if (player->ademuxer == nullptr) return -1;
  return demux2adec_get_cur_pos(player->ademuxer);
}

int svc_aplayer_is_playing(aplayer* /*player*/) { return 1; }

aplayer* svc_aplayer_pcm_create(int mode, int channels, int rate, int bits) {
  std::lock_guard<std::mutex> lock(g_player_mutex);
  if (mode != 0 && mode != 1) return nullptr;
  std::unique_ptr<aplayer> player(new (std::nothrow) aplayer());
  if (!player) return nullptr;
  player->mode = mode;
  if (mode == 0) {
    player->track = track_create("pcm", channels, rate, bits);
  } else {
    const system_pcm_config conf{channels, rate, bits > 0 ? bits : 16, kPeriodFrames, kPeriods};
    player->pcm = system_pcm_open(&conf);
  }
  if (player->track == nullptr && player->pcm == nullptr) return nullptr;
  return player.release();
}

int svc_aplayer_pcm_play(aplayer* player, const void* data, int size) {
  if (player == nullptr) {
    APP_LOGW(kTag, "check fail:aplayer - error: %#x\n", 0u);
    return -1;
  }
  if (player->mode != 0 && player->mode != 1) return 0;
  if (data == nullptr || size <= 0) return -1;
  std::unique_lock<std::mutex> lock(g_player_mutex, std::defer_lock);
  return write_all(player, static_cast<const uint8_t*>(data), size, &lock);
}

int svc_aplayer_pcm_destroy(aplayer* player) {
  if (player == nullptr) {
    APP_LOGW(kTag, "check fail:aplayer - error: %#x\n", 0u);
    return -1;
  }
  player->stop = 1;
  {
    std::lock_guard<std::mutex> lock(g_player_mutex);
    close_output_locked(player);
  }
  delete player;
  return 0;
}
