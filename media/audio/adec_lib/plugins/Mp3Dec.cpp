// MP3 decoder plug-in ("libzq_mp3dec.so") over libmpg123 in feed mode:
// the bytes queued in the reader's ring are fed to the decoder a frame at
// a time (bytes between frames as they come), one decoded MPEG audio frame (layers 1-3) is handed out per call as
// 16-bit interleaved PCM, and the frame's rate and channel count go into
// the output information. A stream libmpg123 cannot decode logs the error,
// restarts the decoder on the bytes that follow and ends once the ring is
// empty: nothing is retried on the same bytes.
#include <mpg123.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>

#include "PluginCommon.h"
#include "brx_parser/Mp3FrameHeader.h"

#define MP3_LOG(fmt, ...) std::printf("(%s),line(%d) : " fmt "\n", "Mp3Dec", __LINE__, ##__VA_ARGS__)

namespace {

constexpr int kFeedChunk = 4096;  // bytes looked at for a frame header
constexpr int kMaxPiece = kFeedChunk;  // a frame has at most 2881 bytes
// More than two of the largest frames without a frame: not MPEG audio.
constexpr int kNoFrameLimit = 8192;

struct HandleDeleter {
  void operator()(mpg123_handle* h) const { mpg123_delete(h); }
};

struct Mp3State {
  std::unique_ptr<mpg123_handle, HandleDeleter> mh;
  int rate = 0;
  int channels = 0;
  int errors = 0;
  int fedSinceFrame = 0;  // bytes fed since the last decoded frame
  // Time stamps of the frames fed and not yet decoded, oldest first: the
  // decoder reads ahead, so a frame's stamp is given out with its PCM.
  std::deque<int64_t> stamps;
  brx::Mp3Header header{};
};

constexpr size_t kMaxStamps = 64;

// A handle in feed mode that always gives signed 16-bit samples.
int open_decoder(Mp3State* st) {
  int err = MPG123_OK;
  st->mh.reset(mpg123_new(nullptr, &err));
  if (st->mh == nullptr) {
    MP3_LOG("mpg123_new fail: %s", mpg123_plain_strerror(err));
    return -1;
  }
  mpg123_handle* mh = st->mh.get();
  mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  // Every rate and channel layout, but 16-bit signed only.
  if (mpg123_format_none(mh) != MPG123_OK) {
    MP3_LOG("mpg123 output format setup fail: %s", mpg123_strerror(mh));
    return -1;
  }
  const long* rates = nullptr;
  size_t count = 0;
  mpg123_rates(&rates, &count);
  for (size_t i = 0; i < count; ++i) mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
  if (mpg123_open_feed(mh) != MPG123_OK) {
    MP3_LOG("mpg123_open_feed fail: %s", mpg123_strerror(mh));
    return -1;
  }
  return 0;
}

int mp3_init(AudioPluginDecoder* dec) {
  Mp3State* st = adec_plugin::state_of<Mp3State>(dec);
  return open_decoder(st);
}

// Bytes to hand the decoder next: the whole frame at the read position
// (so the frame taken from the ring carries its own packet's time stamp),
// else the bytes up to the next frame header in view; 0 to wait for more.
int next_piece(AudioBitstreamReader* r, int avail) {
  uint8_t view[kFeedChunk];
  const int n = r->Peek(view, avail < kFeedChunk ? avail : kFeedChunk, r);
  brx::Mp3Header m{};
  if (n >= 4 && brx::mp3_header(view, &m)) return m.size > avail ? 0 : m.size < n ? m.size : n;
  int at = 1;
  while (at + 4 <= n && !brx::mp3_header(view + at, &m)) ++at;
  return at + 4 <= n ? at : n;
}

// Moves the next piece from the ring into the decoder; bytes moved.
int feed(AudioPluginDecoder* dec, Mp3State* st) {
  AudioBitstreamReader* r = dec->pReader;
  const int avail = adec_plugin::available(r);
  if (avail <= 0) return 0;
  int n = next_piece(r, avail);
  if (n <= 0) return 0;
  uint8_t in[kMaxPiece];
  AudioDecOutputInfo* out = dec->pOutInfo;
  const int64_t before = out->nTimeStamp;
  n = r->Read(in, n, r);
  if (n <= 0) return 0;
  if (n >= 4 && brx::mp3_header(in, &st->header)) {
    st->stamps.push_back(out->nTimeStamp != before ? out->nTimeStamp : AUDIO_NO_TIMESTAMP);
    if (st->stamps.size() > kMaxStamps) st->stamps.pop_front();
  }
  out->nTimeStamp = before;
  if (mpg123_feed(st->mh.get(), in, static_cast<size_t>(n)) != MPG123_OK) {
    MP3_LOG("mpg123_feed fail: %s", mpg123_strerror(st->mh.get()));
    return -1;
  }
  st->fedSinceFrame += n;
  if (st->fedSinceFrame >= kNoFrameLimit) {
    ++st->errors;
    MP3_LOG("mpg123 found no MPEG audio frame in %d bytes, %d errors so far", st->fedSinceFrame, st->errors);
    st->fedSinceFrame = 0;
  }
  return n;
}

int mp3_decode(AudioPluginDecoder* dec, uint8_t* pcm, int* len) {
  *len = 0;
  Mp3State* st = adec_plugin::state_of<Mp3State>(dec);
  if (st->mh == nullptr) return ERR_AUDIO_DEC_END;  // could not restart
  for (;;) {
    off_t num = 0;
    unsigned char* audio = nullptr;
    size_t bytes = 0;
    const int ret = mpg123_decode_frame(st->mh.get(), &num, &audio, &bytes);
    if (ret == MPG123_NEW_FORMAT) {
      long rate = 0;
      int channels = 0, enc = 0;
      mpg123_getformat(st->mh.get(), &rate, &channels, &enc);
      st->rate = static_cast<int>(rate);
      st->channels = channels;
      continue;
    }
    if (ret == MPG123_OK) {
      st->fedSinceFrame = 0;
      if (!st->stamps.empty()) {
        if (st->stamps.front() != AUDIO_NO_TIMESTAMP) dec->pOutInfo->nTimeStamp = st->stamps.front();
        st->stamps.pop_front();
      }
      if (bytes == 0) continue;
      if (bytes > static_cast<size_t>(AUDIO_DEC_PCM_MIN_SPACE)) bytes = AUDIO_DEC_PCM_MIN_SPACE;
      std::memcpy(pcm, audio, bytes);
      *len = static_cast<int>(bytes);
      adec_plugin::report_format(dec, st->rate, st->channels);
      return ERR_AUDIO_DEC_NONE;
    }
    if (ret == MPG123_NEED_MORE) {
      const int fed = feed(dec, st);
      if (fed > 0) continue;
      if (fed < 0) return ERR_AUDIO_DEC_EXIT;
      // Nothing queued: the end once the input has ended, else wait.
      if (dec->pOutInfo->nInputEnded != 0 || dec->pParams->bMoreData == 0) return ERR_AUDIO_DEC_END;
      return ERR_AUDIO_DEC_NO_BITSTREAM;
    }
    if (ret == MPG123_DONE) return ERR_AUDIO_DEC_END;
    // A decoding error: log it, start over on the bytes that follow.
    ++st->errors;
    MP3_LOG("mpg123 decode error %d (%s), %d so far", ret, mpg123_strerror(st->mh.get()), st->errors);
    st->stamps.clear();
    open_decoder(st);
    return ERR_AUDIO_DEC_EXIT;
  }
}

void mp3_close(AudioPluginDecoder* dec) { adec_plugin::state_of<Mp3State>(dec)->mh.reset(); }

}  // namespace

ADEC_PLUGIN_EXPORT AudioPluginDecoder* AudioMP3DecInit(void) {
  return adec_plugin::make_decoder<Mp3State>(mp3_init, mp3_decode, mp3_close);
}
ADEC_PLUGIN_EXPORT void AudioMP3DecExit(AudioPluginDecoder* dec) { adec_plugin::free_decoder<Mp3State>(dec); }
