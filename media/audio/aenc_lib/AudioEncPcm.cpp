// PCM codec of the audio encoder library: frames of 1024 samples per
// channel passed through unchanged (interleaved, native byte order).
#include "aenc_lib/AudioEncCodec.h"

namespace {

int PCMEncInit(AudioEncCodec*) { return 0; }

// The format check waits for the first call, since PCMEncInit accepts everything. With less than
// one whole frame in the ring it returns 1 and consumes nothing.
int PCMframeEnc(AudioEncCodec* c, uint8_t* out, int* outLen) {
  *outLen = 0;
  if (!c->started) {
    if (!aenc_plain_format_ok(c->config->channels, c->config->bitsPerSample)) return -1;
    c->started = 1;
  }
  // Stereo 16-bit PCM gives 1024 * 2 * 2 = 4096 bytes, exactly one output slot.
  int frameBytes = aenc_frame_bytes(c->config);
  if (PeekAudioEncPcmDataSize(c->ring) < frameBytes) return 1;
  // The count is still the number of frames already delivered, so the first frame is stamped from
  // 0.
  c->state->pts = aenc_frame_pts(c->state->frameCount, c->config->sampleRate);
  if (frameBytes > AUDIO_ENC_SLOT_BYTES) {
    AENC_LIB_LOG("(f:%s, l:%d) must modify code! encodeOutBufSize[%d] < len[%d]", __func__, __LINE__,
                 AUDIO_ENC_SLOT_BYTES, frameBytes);
    frameBytes = AUDIO_ENC_SLOT_BYTES;
  }
  *outLen = ReadAudioEncPcm(out, frameBytes, c->ring);
  ++c->state->frameCount;
  return 0;
}

void PCMEncExit(AudioEncCodec*) {}

}  // namespace

const AudioEncCodecDesc kPcmCodecDesc = {AUDIO_ENC_TYPE_PCM, PCMEncInit, PCMframeEnc, PCMEncExit,
                                         nullptr, nullptr, nullptr};
