// Talk-back audio from the phones: each frame the transfer layer hands over
// (speaker task, WebRTC viewers, streamer) is turned into 16-bit PCM and
// played on the talk-audio player that the speaker switch opened (mono,
// 8000 Hz, 16 bits).
//
// One decode buffer serves every caller; a lock around decode and play keeps
// one caller's frame from being overwritten by another's while it plays.
// The buffer holds the samples of the largest frame the speaker task
// delivers; anything longer is decoded and played a buffer at a time.
#include <mutex>
#include <new>
#include <vector>

#include "app/log.h"
#include "kavo_g711.h"
#include "kavo_ipc_transfer.h"
#include "services/astream.h"
#include "services/kavo_server.h"

namespace {

constexpr const char* kTag = "p2p";
constexpr uint32_t kCodecPcm = 101;
constexpr uint32_t kCodecUlaw = 105;
constexpr uint32_t kCodecAlaw = 106;
// Codes per decode: the speaker task's largest frame.
constexpr uint32_t kTalkCodesMax = 16384;

std::mutex g_talk_mutex;
std::vector<int16_t> g_talk_pcm;  // guarded by g_talk_mutex

// Decodes `count` codes a buffer at a time and plays each; the frame is
// dropped when the buffer cannot be had.
void play_g711(uint8_t law, const uint8_t* codes, uint32_t count) {
  if (g_talk_pcm.empty()) {
    try {
      g_talk_pcm.resize(kTalkCodesMax);
    } catch (const std::bad_alloc&) {
      APP_LOGE(kTag, "Malloc audio buffer fail.%d\n", int(kTalkCodesMax * sizeof(int16_t)));
      return;
    }
  }
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = count - done < kTalkCodesMax ? count - done : kTalkCodesMax;
    uint32_t bytes = 0;
    kavo_g711_decode(law, codes + done, n, g_talk_pcm.data(), &bytes);
    audio_stream_player_play(g_talk_pcm.data(), int(bytes));
    done += n;
  }
}

}  // namespace

void __KAVO_APP_rev_audio_cb(const void* frame, int /*source*/) {
  const auto* f = static_cast<const talk_audio_frame_t*>(frame);
  if (f == nullptr || f->data == nullptr || f->length == 0) return;
  std::lock_guard<std::mutex> lock(g_talk_mutex);
  switch (f->codec) {
    case kCodecUlaw:
      play_g711(KAVO_G711_ULAW, f->data, f->length);
      break;
    case kCodecAlaw:
      play_g711(KAVO_G711_ALAW, f->data, f->length);
      break;
    case kCodecPcm:
      audio_stream_player_play(f->data, int(f->length));
      break;
    default:
      APP_LOGW(kTag, "Unsupport audio format. %d\n", int(f->codec));
      break;
  }
}
