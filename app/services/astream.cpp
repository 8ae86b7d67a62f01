// Talk-audio stream player (see services/astream.h).
#include "services/astream.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

#include "app/log.h"
#include "services/aplayer.h"

namespace {

// Shares one PCM player among several users by counting them. The first init creates the player,
// later ones only raise the count, and the deinit that brings it to zero destroys it. One mutex
// covers the context and the remembered level, and play holds it throughout, so the player cannot
// be destroyed under a running play.
constexpr const char* kTag = "media";

// player may be null, so its users test it before each call.
struct StreamCtx {
  aplayer* player = nullptr;
  int cnt = 0;
};

std::mutex g_stream_mutex;
std::unique_ptr<StreamCtx> g_astream;
int g_level = 0;  // the level last set, answered while no chain runs

}  // namespace

int audio_stream_player_init(int channels, int rate, int bits) {
  std::lock_guard<std::mutex> lock(g_stream_mutex);
  // A second user gets the running player as it is; its own channels, rate and bits are ignored.
  if (g_astream) {
    ++g_astream->cnt;
    APP_LOGW(kTag, "Have exist audio stream player.");
    return 0;
  }
  std::unique_ptr<StreamCtx> astream_ctx(new (std::nothrow) StreamCtx());
  APP_CHECK(kTag, astream_ctx, -1);
  astream_ctx->player = svc_aplayer_pcm_create(0, channels, rate, bits);
  astream_ctx->cnt = 1;
  g_astream = std::move(astream_ctx);
  return 0;
}

int audio_stream_player_deinit(void) {
  std::lock_guard<std::mutex> lock(g_stream_mutex);
  // A deinit too many finds no context and does nothing.
  if (!g_astream) return 0;
  --g_astream->cnt;
  APP_LOGI(kTag, "astream_ctx->cnt %d\n", g_astream->cnt);
  if (g_astream->cnt < 1) {
    if (g_astream->player != nullptr) svc_aplayer_pcm_destroy(g_astream->player);
    g_astream.reset();
  }
  return 0;
}

int audio_stream_player_play(const void* data, int size) {
  std::lock_guard<std::mutex> lock(g_stream_mutex);
  StreamCtx* astream_ctx = g_astream.get();
  APP_CHECK(kTag, astream_ctx, -1);
  APP_CHECK(kTag, astream_ctx->player, -1);
  APP_CHECK(kTag, data, -1);
  APP_CHECK(kTag, size > 0, -1);
  svc_aplayer_pcm_play(astream_ctx->player, data, size);
  return 0;
}

void audio_stream_player_set_vol(int level) {
  const int percent = svc_aplayer_vol_convert(level);
  std::lock_guard<std::mutex> lock(g_stream_mutex);
  // Kept within 0 to 10 (12 becomes 10) and stored even without a player, for
  // audio_stream_player_get_vol.
  g_level = level < 0 ? 0 : (level > 10 ? 10 : level);
  if (g_astream && g_astream->player != nullptr) svc_aplayer_set_vol(g_astream->player, percent);
}

int audio_stream_player_get_vol(void) {
  std::lock_guard<std::mutex> lock(g_stream_mutex);
  const int percent = g_astream && g_astream->player != nullptr ? svc_aplayer_get_vol(g_astream->player) : -1;
  if (percent < 0) return g_level;
  // The level whose percentage is nearest (the output device keeps the
  // volume in 31 steps, so a set percentage reads back a little lower).
  int best = 0;
  for (int i = 1; i <= 10; ++i) {
    // The strict comparison keeps the lower level on a tie.
    if (std::abs(svc_aplayer_vol_convert(i) - percent) < std::abs(svc_aplayer_vol_convert(best) - percent)) best = i;
  }
  return best;
}
