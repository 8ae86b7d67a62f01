// WAV decoder plug-in ("libzq_wavdec.so"): reads the RIFF or RIFX header
// the middle layer puts in front of the stream (or a file's own), then
// turns PCM (8-bit unsigned, 16- and 24-bit, either byte order), A-law and
// mu-law samples into 16-bit PCM, whole sample frames at a time. ADPCM is
// not decoded: such a stream ends at once (result -2).
#include <cstring>

#include "PluginCommon.h"

namespace {

constexpr int kChunk = 4096;  // input bytes per call at most
constexpr int kMaxChunks = 16;  // chunks searched for "data"

struct WavState {
  bool headerDone = false;
  bool big = false;
  int tag = 0;
  int channels = 0;
  int rate = 0;
  int bits = 0;
  int frameBytes = 0;
};

uint32_t get(const uint8_t* p, int n, bool big) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint32_t(p[big ? n - 1 - i : i]) << (8 * i);
  return v;
}

// 0 header read, 1 more bytes needed, -1 not a stream this plug-in decodes.
int read_header(AudioPluginDecoder* dec, WavState* st) {
  AudioBitstreamReader* r = dec->pReader;
  uint8_t h[12];
  if (adec_plugin::available(r) < 12 || r->Peek(h, 12, r) < 12) return 1;
  if ((std::memcmp(h, "RIFF", 4) != 0 && std::memcmp(h, "RIFX", 4) != 0) || std::memcmp(h + 8, "WAVE", 4) != 0)
    return -1;
  st->big = h[3] == 'X';
  int at = 12;
  bool fmt = false;
  for (int chunk = 0; chunk < kMaxChunks; ++chunk) {
    // The header is small: look at it whole before consuming anything.
    const int want = at + 8;
    uint8_t all[512];
    if (want > static_cast<int>(sizeof all) || adec_plugin::available(r) < want) return 1;
    r->Peek(all, want, r);
    const uint32_t size = get(all + at + 4, 4, st->big);
    if (std::memcmp(all + at, "data", 4) == 0) {
      if (!fmt) return -1;
      r->Skip(at + 8, r);
      return 0;
    }
    if (size > 256) return -1;
    const int body = at + 8 + static_cast<int>(size + (size & 1));
    if (body > static_cast<int>(sizeof all)) return -1;
    if (adec_plugin::available(r) < body) return 1;
    r->Peek(all, body, r);
    if (std::memcmp(all + at, "fmt ", 4) == 0) {
      if (size < 16) return -1;
      const uint8_t* f = all + at + 8;
      st->tag = static_cast<int>(get(f, 2, st->big));
      st->channels = static_cast<int>(get(f + 2, 2, st->big));
      st->rate = static_cast<int>(get(f + 4, 4, st->big));
      st->bits = static_cast<int>(get(f + 14, 2, st->big));
      fmt = true;
    }
    at = body;
  }
  return -1;
}

bool format_ok(WavState* st) {
  if (st->channels < 1 || st->channels > 8 || st->rate < 1000 || st->rate > 384000) return false;
  if (st->tag == 6 || st->tag == 7) {
    st->frameBytes = st->channels;
    return true;
  }
  if (st->tag == 1 && (st->bits == 8 || st->bits == 16 || st->bits == 24)) {
    st->frameBytes = st->channels * st->bits / 8;
    return true;
  }
  return false;
}

int wav_init(AudioPluginDecoder*) { return 0; }

int wav_decode(AudioPluginDecoder* dec, uint8_t* pcm, int* len) {
  *len = 0;
  WavState* st = adec_plugin::state_of<WavState>(dec);
  AudioBitstreamReader* r = dec->pReader;
  if (!st->headerDone) {
    const int h = read_header(dec, st);
    if (h > 0) return ERR_AUDIO_DEC_NO_BITSTREAM;
    // A header this plug-in cannot decode (ADPCM, float, garbage) ends the
    // stream rather than failing again on every call.
    if (h < 0 || !format_ok(st)) return ERR_AUDIO_DEC_END;
    st->headerDone = true;
  }
  int n = adec_plugin::available(r);
  if (n > kChunk) n = kChunk;
  n -= n % st->frameBytes;
  if (n <= 0) return ERR_AUDIO_DEC_NO_BITSTREAM;
  uint8_t in[kChunk];
  n = r->Read(in, n, r);
  if (n <= 0) return ERR_AUDIO_DEC_NO_BITSTREAM;
  auto* out = reinterpret_cast<int16_t*>(pcm);
  int samples = 0;
  if (st->tag == 6 || st->tag == 7) {
    for (int i = 0; i < n; ++i) out[samples++] = st->tag == 6 ? adec_plugin::alaw_expand(in[i]) : adec_plugin::ulaw_expand(in[i]);
  } else if (st->bits == 8) {
    for (int i = 0; i < n; ++i) out[samples++] = static_cast<int16_t>((in[i] - 128) * 256);
  } else if (st->bits == 16) {
    for (int i = 0; i + 1 < n; i += 2) out[samples++] = static_cast<int16_t>(get(in + i, 2, st->big));
  } else {
    // 24-bit: the top two bytes.
    for (int i = 0; i + 2 < n; i += 3) {
      out[samples++] = static_cast<int16_t>(st->big ? (in[i] << 8 | in[i + 1]) : (in[i + 2] << 8 | in[i + 1]));
    }
  }
  *len = samples * 2;
  adec_plugin::report_format(dec, st->rate, st->channels);
  return ERR_AUDIO_DEC_NONE;
}

void wav_close(AudioPluginDecoder*) {}

}  // namespace

ADEC_PLUGIN_EXPORT AudioPluginDecoder* AudioWAVDecInit(void) {
  return adec_plugin::make_decoder<WavState>(wav_init, wav_decode, wav_close);
}
ADEC_PLUGIN_EXPORT void AudioWAVDecExit(AudioPluginDecoder* dec) { adec_plugin::free_decoder<WavState>(dec); }
