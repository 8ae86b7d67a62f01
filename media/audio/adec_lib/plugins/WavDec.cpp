// WAV decoder plug-in ("libzq_wavdec.so"): reads the RIFF or RIFX header
// the middle layer puts in front of the stream (or a file's own), then
// turns PCM (8-bit unsigned, 16- and 24-bit, either byte order), A-law and
// mu-law samples into 16-bit PCM, whole sample frames at a time, and IMA
// and MS ADPCM (4-bit) one block at a time. Other formats end the stream
// at once (result -2).
#include <algorithm>
#include <cstring>
#include <vector>

#include "PluginCommon.h"
#include "brx_parser/AdpcmBlock.h"

namespace {

constexpr int kChunk = 4096;  // input bytes per call at most
constexpr int kMaxChunks = 16;  // chunks searched for "data"
// An ADPCM block decodes to about four times its size, which must fit the
// PCM space of one call.
constexpr int kMaxBlockAlign = 16384;
static_assert(kMaxBlockAlign * 4 + 64 < AUDIO_DEC_PCM_MIN_SPACE, "ADPCM block output beyond the PCM space");

struct WavState {
  bool headerDone = false;
  bool big = false;
  int tag = 0;
  int channels = 0;
  int rate = 0;
  int bits = 0;
  int frameBytes = 0;  // input bytes of one decode step (a block for ADPCM)
  int blockAlign = 0;
  int blockSamples = 0;  // per channel, ADPCM
  std::vector<uint8_t> block;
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
      st->blockAlign = static_cast<int>(get(f + 12, 2, st->big));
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
  if ((st->tag == brx::kWavTagImaAdpcm || st->tag == brx::kWavTagMsAdpcm) && st->bits == 4 && !st->big &&
      st->channels <= 2 && st->blockAlign <= kMaxBlockAlign) {
    st->blockSamples = static_cast<int>(brx::adpcm_block_samples(st->tag, st->channels, st->blockAlign));
    if (st->blockSamples <= 0) return false;
    st->frameBytes = st->blockAlign;
    st->block.resize(static_cast<size_t>(st->blockAlign));
    return true;
  }
  return false;
}

int16_t clip16(int v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }

// IMA ADPCM block: per channel the first sample (16-bit) and the step
// index, then 4 bytes per channel in turn, 8 samples each, low nibble
// first; each step adds (2 x magnitude + 1) x step / 8, rounded once.
// `out` takes blockSamples x channels interleaved samples.
void ima_block(const WavState& st, const uint8_t* in, int16_t* out) {
  static constexpr int16_t kStep[89] = {
      7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
      31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
      130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
      544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
      2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
      9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
  static constexpr int kIndex[8] = {-1, -1, -1, -1, 2, 4, 6, 8};
  const int ch = st.channels;
  int pred[2] = {}, index[2] = {};
  for (int c = 0; c < ch; ++c) {
    pred[c] = static_cast<int16_t>(in[4 * c] | in[4 * c + 1] << 8);
    index[c] = std::min<int>(in[4 * c + 2], 88);
    out[c] = static_cast<int16_t>(pred[c]);
  }
  const uint8_t* p = in + 4 * ch;
  for (int group = 0; group < (st.blockSamples - 1) / 8; ++group) {
    for (int c = 0; c < ch; ++c) {
      for (int k = 0; k < 8; ++k) {
        const int nib = (p[k / 2] >> (4 * (k & 1))) & 0xF;
        const int step = kStep[index[c]];
        const int diff = ((2 * (nib & 7) + 1) * step) >> 3;
        pred[c] = clip16((nib & 8) ? pred[c] - diff : pred[c] + diff);
        index[c] = std::clamp(index[c] + kIndex[nib & 7], 0, 88);
        out[(1 + group * 8 + k) * ch + c] = static_cast<int16_t>(pred[c]);
      }
      p += 4;
    }
  }
}

// MS ADPCM block with the standard coefficient pairs: per channel the
// predictor, the delta and two samples (the older first out), then one
// nibble per sample, high nibble first, channels alternating.
void ms_block(const WavState& st, const uint8_t* in, int16_t* out) {
  static constexpr int kCoef1[7] = {256, 512, 0, 192, 240, 460, 392};
  static constexpr int kCoef2[7] = {0, -256, 0, 64, 0, -208, -232};
  static constexpr int kAdapt[16] = {230, 230, 230, 230, 307, 409, 512, 614, 768, 614, 512, 409, 307, 230, 230, 230};
  const int ch = st.channels;
  int c1[2] = {}, c2[2] = {}, delta[2] = {}, s1[2] = {}, s2[2] = {};
  auto word = [&](int at) { return static_cast<int16_t>(in[at] | in[at + 1] << 8); };
  for (int c = 0; c < ch; ++c) {
    const int pi = std::min<int>(in[c], 6);
    c1[c] = kCoef1[pi];
    c2[c] = kCoef2[pi];
    delta[c] = word(ch + 2 * c);
    s1[c] = word(3 * ch + 2 * c);
    s2[c] = word(5 * ch + 2 * c);
    out[c] = static_cast<int16_t>(s2[c]);
    out[ch + c] = static_cast<int16_t>(s1[c]);
  }
  const uint8_t* p = in + 7 * ch;
  const int nibbles = (st.blockSamples - 2) * ch;
  for (int i = 0; i < nibbles; ++i) {
    const int c = ch == 2 ? (i & 1) : 0;
    const int nib = (p[i / 2] >> ((i & 1) ? 0 : 4)) & 0xF;
    int pred = (s1[c] * c1[c] + s2[c] * c2[c]) / 256 + (nib >= 8 ? nib - 16 : nib) * delta[c];
    s2[c] = s1[c];
    s1[c] = clip16(pred);
    delta[c] = std::clamp(kAdapt[nib] * delta[c] >> 8, 16, 0x7FFFFFFF / 768);
    out[2 * ch + i] = static_cast<int16_t>(s1[c]);
  }
}

int wav_init(AudioPluginDecoder*) { return 0; }

int wav_decode(AudioPluginDecoder* dec, uint8_t* pcm, int* len) {
  *len = 0;
  WavState* st = adec_plugin::state_of<WavState>(dec);
  AudioBitstreamReader* r = dec->pReader;
  if (!st->headerDone) {
    const int h = read_header(dec, st);
    if (h > 0) return ERR_AUDIO_DEC_NO_BITSTREAM;
    // A header this plug-in cannot decode (float, other ADPCM, garbage) ends the
    // stream rather than failing again on every call.
    if (h < 0 || !format_ok(st)) return ERR_AUDIO_DEC_END;
    st->headerDone = true;
  }
  auto* out = reinterpret_cast<int16_t*>(pcm);
  if (st->blockSamples > 0) {
    // One whole block; a part block the stream ends with is not decoded.
    if (adec_plugin::available(r) < st->blockAlign ||
        r->Read(st->block.data(), st->blockAlign, r) < st->blockAlign)
      return ERR_AUDIO_DEC_NO_BITSTREAM;
    if (st->tag == brx::kWavTagImaAdpcm) ima_block(*st, st->block.data(), out);
    else ms_block(*st, st->block.data(), out);
    *len = st->blockSamples * st->channels * 2;
    adec_plugin::report_format(dec, st->rate, st->channels);
    return ERR_AUDIO_DEC_NONE;
  }
  int n = adec_plugin::available(r);
  if (n > kChunk) n = kChunk;
  n -= n % st->frameBytes;
  if (n <= 0) return ERR_AUDIO_DEC_NO_BITSTREAM;
  uint8_t in[kChunk];
  n = r->Read(in, n, r);
  if (n <= 0) return ERR_AUDIO_DEC_NO_BITSTREAM;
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
