// Placeholder audio file player and talk-audio volume: records the calls;
// a "played" file reports its duration (settable per file) and a position
// that runs with the board clock, so a caller polling position against
// duration sees the file end. No sound is made.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "board/clock.h"
#include "board/dev.h"
#include "recorder.h"
#include "services/aplayer.h"
#include "services/astream.h"

// Stands in for the file player and the talk volume without making any sound. Control calls are
// recorded through services_fake, and a player is just a small state record. Playing stamps a
// start time, stopping stamps an end time, and the position is worked out from these when asked,
// so no thread is needed. File durations come from the shared test settings. One mutex guards the
// state of the players and the stream level.
struct aplayer {
  int id;
  int mode;
  std::string path;
  bool loop = false;
  bool started = false;
  bool stopped = false;
  int64_t start_ms = 0;
  // Meaningful only while `stopped` is true.
  int64_t stop_ms = 0;
  int percent = -1;
};

namespace {

// Numbers are not reused after a destroy, so recorded calls of different players stay
// distinguishable.
std::atomic<int> g_next_id{1};
std::mutex g_mutex;  // guards players and the stream volume
int g_stream_level = 0;

// Registered during static initialization. Only the stream level is reset; players belong to their
// callers.
const bool g_reset = services_fake::on_reset([] {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_stream_level = 0;
});

int64_t mono_ms() {
  struct timespec ts {};
  board_clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string player_arg(const aplayer* p) { return p ? "player#" + std::to_string(p->id) : "null"; }

}  // namespace

aplayer* svc_aplayer_file_create(int mode) {
  services_fake::record("svc_aplayer_file_create", {std::to_string(mode)});
  if (mode != 0 && mode != 1) return nullptr;
  auto* p = new aplayer;
  p->id = g_next_id++;
  p->mode = mode;
  return p;
}

int svc_aplayer_file_destroy(aplayer* player) {
  services_fake::record("svc_aplayer_file_destroy", {player_arg(player)});
  delete player;
  return 0;
}

int svc_aplayer_file_play(aplayer* player, const char* path, int loop) {
  services_fake::record("svc_aplayer_file_play",
                        {player_arg(player), path ? path : "null", std::to_string(loop)});
  if (player == nullptr || path == nullptr) return -1;
  // Checked before any state changes, so an unreadable file leaves the player as it was.
  if (board_access(path, R_OK) != 0) return -1;
  std::lock_guard<std::mutex> lock(g_mutex);
  player->path = path;
  player->loop = loop != 0;
  player->started = true;
  player->stopped = false;
  player->start_ms = mono_ms();
  return services_fake::result("svc_aplayer_file_play", 0);
}

int svc_aplayer_file_stop(aplayer* player) {
  services_fake::record("svc_aplayer_file_stop", {player_arg(player)});
  if (player == nullptr) return -1;
  std::lock_guard<std::mutex> lock(g_mutex);
  // A repeated stop keeps the first stop time, so the frozen position does not move.
  if (player->started && !player->stopped) {
    player->stopped = true;
    player->stop_ms = mono_ms();
  }
  return 0;
}

// Levels outside 0 to 10 are clamped before the lookup: 3 gives 35, -2 gives 0 and 12 gives 100.
int svc_aplayer_vol_convert(int level) {
  static const int kPercent[11] = {0, 15, 25, 35, 45, 50, 60, 70, 80, 90, 100};
  if (level < 0) level = 0;
  if (level > 10) level = 10;
  return kPercent[level];
}

int svc_aplayer_set_vol(aplayer* player, int percent) {
  services_fake::record("svc_aplayer_set_vol", {player_arg(player), std::to_string(percent)});
  if (player == nullptr) return -1;
  std::lock_guard<std::mutex> lock(g_mutex);
  // The volume is kept for mode 0 only; for mode 1 the call still succeeds.
  if (player->mode == 0) player->percent = percent;
  return 0;
}

int svc_aplayer_get_duration(aplayer* player) {
  if (player == nullptr) return -1;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!player->started) return -1;
    // The path is copied so that the duration lookup, which takes the recorder's mutex, runs after
    // this one is released.
    path = player->path;
  }
  return services_fake::duration_for(path);
}

int svc_aplayer_get_cur_pos(aplayer* player) {
  if (player == nullptr) return -1;
  std::string path;
  int64_t elapsed = 0;
  bool loop = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!player->started) return -1;
    path = player->path;
    loop = player->loop;
    elapsed = (player->stopped ? player->stop_ms : mono_ms()) - player->start_ms;
  }
  int duration = services_fake::duration_for(path);
  // A looping 1000 ms file after 2300 ms is at 300. The test for a positive duration avoids
  // dividing by zero. Without looping the position runs on past the duration.
  if (loop && duration > 0) elapsed %= duration;
  return static_cast<int>(elapsed);
}

// Answers 1 even after a stop, so a caller must compare position with duration to notice the end.
int svc_aplayer_is_playing(aplayer* /*player*/) { return 1; }

void audio_stream_player_set_vol(int level) {
  services_fake::record("audio_stream_player_set_vol", {std::to_string(level)});
  std::lock_guard<std::mutex> lock(g_mutex);
  // The record holds the level as passed, while the stored one is clamped to 0 to 10.
  g_stream_level = level < 0 ? 0 : (level > 10 ? 10 : level);
}

int audio_stream_player_get_vol(void) {
  services_fake::record("audio_stream_player_get_vol", {});
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_stream_level;
}
