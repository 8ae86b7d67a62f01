// Audio decode library: plug-in selection and loading, the bitstream ring
// with its frame table, the stream headers (ADTS, RIFF/RIFX) and the
// reader operations the plug-ins call.
#include "adec_lib/AudioDecodeLib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adec_lib/AudioDecRing.h"
#include "board/path.h"

// Turns a stream description into a running decoder plug-in and feeds it through a byte ring.
// Initialisation loads the shared object, sets up the ring with its frame table, and gives the
// plug-in a reader. The writer asks for room with ParseRequestAudioBitstreamBuffer, fills the
// pieces and commits them with ParseUpdateAudioBitstreamData; DecodeAudioFrame runs the plug-in,
// which pulls the bytes out through the op_ functions. One mutex guards the ring, and helpers
// ending in _l expect it to be held. Each commit must follow its own request, because the request
// leaves the place of the ADTS header in the library object.
#define ALIB_LOG(fmt, ...) std::printf("(%s),line(%d) : " fmt "\n", "QuenzorAlibs", __LINE__, ##__VA_ARGS__)

namespace {

struct PluginDesc {
  const char* file;
  const char* codec;
  const char* create;
  const char* exit;
  // Names the header the plug-in expects in front of the data: RIFF once per stream, ADTS before
  // every frame, 0 for none.
  uint32_t flags;
};

constexpr PluginDesc kG726 = {"libzq_g726dec.so", "birchg726", "AudioG726DecInit", "AudioG726DecExit", 0};
constexpr PluginDesc kG711u = {"libzq_g711udec.so", "birchg711u", "AudioG711uDecInit", "AudioG711uDecExit", 0};
constexpr PluginDesc kG711a = {"libzq_g711adec.so", "birchg711a", "AudioG711aDecInit", "AudioG711aDecExit", 0};
constexpr PluginDesc kMp3 = {"libzq_mp3dec.so", "birchmp3", "AudioMP3DecInit", "AudioMP3DecExit", 0};
constexpr PluginDesc kWav = {"libzq_wavdec.so", "birchwav", "AudioWAVDecInit", "AudioWAVDecExit", AUDIO_HEADER_RIFF};
constexpr PluginDesc kAac = {"libzq_aacdec.so", "birchaac", "AudioAACDecInit", "AudioAACDecExit", AUDIO_HEADER_ADTS};

// -1 refused at once, 0 no plug-in, 1 the descriptor in *out.
int select_plugin(int format, const PluginDesc** out) {
  *out = nullptr;
  switch (format) {
    case 1: case 2: case 3: *out = &kMp3; return 1;
    case 4: case 15: case 29: *out = &kAac; return 1;
    case 7: case 8: case 9: case 10: *out = &kWav; return 1;
    case 30: *out = &kG711a; return 1;
    case 31: *out = &kG711u; return 1;
    case 32: *out = &kG726; return 1;
    case 12: case 13: case 14: case 16: case 17: case 18: case 19: case 20:
    case 25: case 26: case 27: case 28:
      // InitializeAudioDecodeLib fails for these formats as for unknown ones; the difference is
      // that it logs them.
      return 0;
    default:
      return -1;
  }
}

// The position in this table is the sampling index written into the ADTS header, so the order must
// not change; 44100 is index 4.
constexpr int kAacRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                               22050, 16000, 12000, 11025, 8000,  7350};

int aac_rate_index(int rate) {
  for (int i = 0; i < 13; ++i) {
    if (kAacRates[i] == rate) return i;
  }
  return 13;
}

// Holds the library mutex for a scope. The mutex has default attributes and is not recursive, so
// code inside such a scope must use the _l helpers and not the op_ functions.
struct Locked {
  explicit Locked(AudioDecodeLib* l) : m(&l->mutex) { pthread_mutex_lock(m); }
  ~Locked() { pthread_mutex_unlock(m); }
  pthread_mutex_t* m;
};

// Copies n bytes from `from` in the ring out, in two pieces across its end.
void ring_copy_out(const AudioBitstreamReader* r, const uint8_t* from, uint8_t* dst, int n) {
  // In a ring of 100 bytes, copying 25 from offset 90 takes 10 bytes up to the end and 15 from the
  // start.
  const int tail = static_cast<int>(r->pStart + r->nSize - from);
  const int first = std::min(n, tail);
  std::memcpy(dst, from, first);
  if (n > first) std::memcpy(dst + first, r->pStart, n - first);
}

// The valid count is read by the plug-ins without the lock: every change
// is one atomic store (made under the lock).
void set_valid(AudioBitstreamReader* r, int v) { __atomic_store_n(&r->nValid, v, __ATOMIC_RELEASE); }

// With an odd n the last byte stays as it is.
void swap16(uint8_t* p, int n) {
  for (int i = 0; i + 1 < n; i += 2) std::swap(p[i], p[i + 1]);
}

void take_timestamp_l(AudioBitstreamReader* r) {
  AudioDecFrameTable* t = r->pFrames;
  if (t == nullptr || t->nCount == 0) return;
  AudioDecFrameEntry& e = t->pEntries[t->nRead];
  if (e.bTsValid == 0) return;
  AudioDecOutputInfo* out = r->pLib->outInfo;
  if (out != nullptr && out->nTimeStamp != e.nTimeStamp) out->nTimeStamp = e.nTimeStamp;
  // A stamp is published once per frame; without this, a later skip inside the same frame would
  // set the output time back to the frame's start.
  e.bTsValid = 0;
}

// Consumes n valid bytes (n <= valid) and the frame entries they cover.
void consume_l(AudioBitstreamReader* r, int n) {
  r->pRead += n;
  // One subtraction is enough, since n never exceeds the ring size.
  if (r->pRead >= r->pStart + r->nSize) r->pRead -= r->nSize;
  set_valid(r, r->nValid - n);
  r->nFree += n;
  r->nStreamPos += static_cast<uint32_t>(n);
  // Rate 0 leaves the stamp of a partly consumed compressed frame unchanged.
  audio_table_consume(r->pFrames, n, 0);
}

// Empties the ring and the frame table but leaves nStreamPos and nWritePos alone; a caller that
// changes position has to adjust them itself.
void clear_ring_l(AudioBitstreamReader* r) {
  r->pRead = r->pWrite = r->pStart;
  set_valid(r, 0);
  r->nFree = r->nSize;
  audio_table_clear(r->pFrames);
}

// Copies without consuming. When fewer than n bytes are queued, nInputEnded makes it hand out the
// rest and flag the last data. Otherwise it returns 0 at once while bMoreData is set, so the
// plug-in can return and be called again. After SetAudioDecEOS it polls until enough bytes or
// nInputEnded arrive.
int op_peek(void* dst, int n, AudioBitstreamReader* r) {
  if (n <= 0 || dst == nullptr) return 0;
  AudioDecodeLib* lib = r->pLib;
  for (;;) {
    {
      Locked lock(lib);
      if (r->nValid >= n) {
        ring_copy_out(r, r->pRead, static_cast<uint8_t*>(dst), n);
        if (r->nByteOrder == 0) swap16(static_cast<uint8_t*>(dst), n);
        return n;
      }
      if (lib->outInfo != nullptr && lib->outInfo->nInputEnded != 0) {
        lib->params.bMoreData = 0;
        lib->outInfo->nLastData = 1;
        const int left = r->nValid;
        ring_copy_out(r, r->pRead, static_cast<uint8_t*>(dst), left);
        if (r->nByteOrder == 0) swap16(static_cast<uint8_t*>(dst), left);
        return left;
      }
      if (lib->params.bMoreData != 0) return 0;
    }
    // The lock's scope has ended here, so the writer can commit data during the wait.
    usleep(5000);
  }
}

int op_skip(int n, AudioBitstreamReader* r) {
  if (n <= 0) return 0;
  Locked lock(r->pLib);
  const int m = std::min(n, r->nValid);
  // Must come before consume_l, which may drop the very entry that carries the stamp.
  take_timestamp_l(r);
  consume_l(r, m);
  return m;
}

// Peek and skip take the lock separately. The result is the count actually consumed, which is
// below n at the end of the stream.
int op_read(void* dst, int n, AudioBitstreamReader* r) {
  const int got = op_peek(dst, n, r);
  return got > 0 ? op_skip(got, r) : got;
}

// Moves the read position by n and returns 0 in every case. A forward move within the queued bytes
// just consumes them, without publishing a time stamp; a backward move or one past the queue is a
// far seek.
int op_skip_by(int n, AudioBitstreamReader* r) {
  AudioDecodeLib* lib = r->pLib;
  Locked lock(lib);
  if (n == 0) return 0;
  if (n > 0 && n <= r->nValid) {
    consume_l(r, n);
    return 0;
  }
  // Far seek: everything queued is dropped; the writer drops frames until
  // it answers a request made after this point.
  clear_ring_l(r);
  // The unsigned addition also handles negative distances: position 5000 with n = -1000 becomes
  // 4000.
  r->nStreamPos += static_cast<uint32_t>(n);
  r->nFarSeekPos = r->nStreamPos;
  // Only passthrough enters the handshake with the writer (state 1). Otherwise the state is 0 and
  // the next commit is accepted as usual.
  r->nSyncState = static_cast<int16_t>(lib->outInfo != nullptr ? lib->outInfo->nPassthrough : 0);
  return 0;
}

int op_seek_to(int pos, AudioBitstreamReader* r, int relative) {
  if (relative == 0) {
    if (pos < 0) pos = -1;
    // Turns an absolute position into a distance: target 3000 at stream position 1000 gives 2000.
    // The subtraction is unsigned so that positions above the int range wrap correctly.
    pos = static_cast<int>(static_cast<uint32_t>(pos) - r->nStreamPos);
  }
  return op_skip_by(pos, r);
}

// Steps one byte at a time and leaves the read position on the word. Returns 0 if it is found as
// stored, 1 if found with its bytes swapped, and -1 when data runs out or the limit of tries is
// reached.
int op_search_sync(AudioBitstreamReader* r, uint16_t word) {
  for (int tries = 0; tries < 1048576; ++tries) {
    uint8_t b[2];
    if (op_peek(b, 2, r) < 2) return -1;
    if ((b[0] << 8 | b[1]) == word) return 0;
    if ((b[1] << 8 | b[0]) == word) {
      // From now on op_peek swaps every pair, so the plug-in sees the word in the order it asked
      // for.
      r->nByteOrder = 0;
      return 1;
    }
    if (op_skip(1, r) != 1) return -1;
  }
  return -1;
}

void op_take_timestamp(AudioBitstreamReader* r) {
  Locked lock(r->pLib);
  take_timestamp_l(r);
}

// Writes in either byte order, whatever the name says, and advances p: 0x1234 in two bytes gives
// 34 12, or 12 34 with big set.
void put_le(uint8_t*& p, uint32_t v, int bytes, bool big) {
  for (int i = 0; i < bytes; ++i) {
    const int shift = big ? 8 * (bytes - 1 - i) : 8 * i;
    *p++ = static_cast<uint8_t>(v >> shift);
  }
}

void put_tag(uint8_t*& p, const char* tag) {
  std::memcpy(p, tag, 4);
  p += 4;
}

// Replaces a rate within 500 Hz of a listed one by that rate, so 44056 becomes 44100. The first
// match wins: 11500 lies within reach of both 11025 and 12000 and becomes 11025. Zero becomes
// 44100, and other rates pass unchanged.
int snap_rate(int rate) {
  static constexpr int kRates[] = {44100, 22050, 11025, 48000, 24000, 12000, 32000,
                                   16000, 8000,  192000, 176400, 96000, 88200};
  for (int r : kRates) {
    if (std::abs(rate - r) <= 500) return r;
  }
  return rate == 0 ? 44100 : rate;
}

// Format tag of a WAV-family stream: the sub-format word, or for a stream
// built from channel attributes (no sub-format) the tag its codec format
// stands for.
uint32_t wav_tag(const AudioStreamInfo* s) {
  // The low 16 bits are the tag; bit 16 is the byte-order flag that AudioBuildRiffHeader tests.
  const uint32_t tag = static_cast<uint32_t>(s->eSubCodecFormat) & 0xFFFF;
  if (tag != 0) return tag;
  switch (s->eCodecFormat) {
    case AUDIO_CODEC_FORMAT_ADPCM: return 0x11;
    case AUDIO_CODEC_FORMAT_WAV_ALAW: return 6;  // A-law (payload 8)
    case AUDIO_CODEC_FORMAT_WAV_MULAW: return 7;  // mu-law
    default: return 1;
  }
}

// Selects the 48-byte header with block data; 17 is the 0x11 that wav_tag returns for ADPCM.
bool is_adpcm(uint32_t tag) { return tag == 2 || tag == 17 || (tag >= 0xE000 && tag <= 0xEFFF); }

// The order matters: Close and exit are code inside the shared object, so dlclose comes last. Each
// pointer is tested and then reset, so this also works after a partial load and when called twice.
void plugin_unload(AudioDecodeLib* lib) {
  if (lib->decoder != nullptr) {
    if (lib->decoder->Close != nullptr) lib->decoder->Close(lib->decoder);
    if (lib->pBirchCodec != nullptr && lib->pBirchCodec->exit != nullptr) lib->pBirchCodec->exit(lib->decoder);
    lib->decoder = nullptr;
  }
  std::free(lib->pBirchCodec);
  lib->pBirchCodec = nullptr;
  if (lib->dlHandle != nullptr) dlclose(lib->dlHandle);
  lib->dlHandle = nullptr;
}

int plugin_load(AudioDecodeLib* lib, const PluginDesc* d) {
  const std::string path = AudioDecPluginPath(d->file);
  std::snprintf(lib->libPath, sizeof lib->libPath, "%s", path.c_str());
  // RTLD_NOW makes unresolved symbols fail here instead of in the middle of decoding; RTLD_LOCAL
  // keeps the plug-in's symbols from being used to resolve those of other libraries.
  lib->dlHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib->dlHandle == nullptr) {
    ALIB_LOG("----Loading so fail");
    return -1;
  }
  lib->pBirchCodec = static_cast<BirchCodec*>(std::calloc(1, sizeof(BirchCodec)));
  if (lib->pBirchCodec == nullptr) {
    ALIB_LOG("pAudioDecodeLib->pBirchCodec malloc fail! broken down...");
    plugin_unload(lib);
    return -1;
  }
  lib->pBirchCodec->codecName = d->codec;
  lib->pBirchCodec->headerFlags = d->flags;
  lib->pBirchCodec->create = reinterpret_cast<AudioPluginCreateFn>(dlsym(lib->dlHandle, d->create));
  lib->pBirchCodec->exit = reinterpret_cast<AudioPluginExitFn>(dlsym(lib->dlHandle, d->exit));
  if (lib->pBirchCodec->create == nullptr || lib->pBirchCodec->exit == nullptr) {
    ALIB_LOG("%s get some dlsym fail! broken down....", d->codec);
    plugin_unload(lib);
    return -1;
  }
  return 0;
}

}  // namespace

std::string AudioDecPluginPath(const char* file) {
  return board_path(std::string(AUDIO_DEC_PLUGIN_DIR) + "/" + file);
}

// Fills an ADTS header with everything except the frame length. Codec specific data takes
// precedence over the rate and channel fields. Bytes 12 10 give object type 2, index 4 (44100) and
// 2 channels, so out[2] is 0x50 and out[3] is 0x80. Returns false when the codec data is too
// short.
bool AudioBuildAdtsTemplate(const AudioStreamInfo* s, uint8_t out[7]) {
  int profile = 1, index, config;
  const uint8_t* cs = s->pCodecSpecificData;
  const int csLen = cs != nullptr ? s->nCodecSpecificDataLen : 0;
  if (csLen > 0) {
    if (csLen < 2) return false;
    const int aot = cs[0] >> 3;
    // The ADTS profile is the object type minus one for types 1 to 3; every other type is written
    // as 1.
    profile = aot == 1 ? 0 : aot == 3 ? 2 : 1;
    index = ((cs[0] & 7) << 1) | (cs[1] >> 7);
    if (index == 15) {
      // The explicit rate and the channels sit in bytes 1-4.
      if (csLen < 5) return false;
      // The 24-bit rate is not byte aligned: 7 bits from byte 1, 8 each from bytes 2 and 3, and 1
      // from byte 4. ADTS has no field for an explicit rate, so it is mapped back to an index.
      const int rate = (cs[1] & 0x7F) << 17 | cs[2] << 9 | cs[3] << 1 | cs[4] >> 7;
      index = aac_rate_index(rate);
      config = (cs[4] >> 3) & 7;
    } else {
      config = (cs[1] >> 3) & 7;
    }
  } else {
    index = aac_rate_index(s->nSampleRate);
    config = s->nChannelNum & 7;
  }
  out[0] = 0xFF;
  out[1] = 0xF1;
  out[2] = static_cast<uint8_t>(profile << 6 | (index & 0xF) << 2 | config >> 2);
  // The low two bits here, all of out[4] and the top three bits of out[5] are the frame length,
  // filled in at each commit.
  out[3] = static_cast<uint8_t>((config & 3) << 6);
  out[4] = 0x00;
  out[5] = 0x1F;
  out[6] = 0xFC;
  return true;
}

// Builds the WAV header the plug-in parses first and returns its size, 48 bytes for ADPCM and 44
// otherwise. The RIFF and data sizes are set to 0x7FFFFFFF because a stream's length is not known
// in advance.
int AudioBuildRiffHeader(const AudioStreamInfo* s, uint8_t out[48]) {
  const uint32_t tag = wav_tag(s);
  const bool big = (static_cast<uint32_t>(s->eSubCodecFormat) & 0x10000) != 0;
  const int ch = std::max(1, s->nChannelNum);
  const int rate = snap_rate(s->nSampleRate);
  uint8_t* p = out;
  if (is_adpcm(tag)) {
    const int align = s->nBlockAlign > 0 ? s->nBlockAlign : 256 * ch;
    // Each channel's 4-byte block header holds one sample, and every further byte holds two. A
    // mono block of 256 bytes gives 1 + 2 x 252 = 505 samples.
    const int perBlock = (ch + 2 * (align - 4 * ch)) / ch;
    // Without a bit rate it is computed from the block: 44100 x 256 / 505 = 22355 bytes per
    // second.
    const int byteRate = s->nAvgBitrate > 0 ? s->nAvgBitrate / 8 : (perBlock > 0 ? rate * align / perBlock : 0);
    put_tag(p, "RIFF");
    put_le(p, 0x7FFFFFFF, 4, false);
    put_tag(p, "WAVE");
    put_tag(p, "fmt ");
    put_le(p, 20, 4, false);
    put_le(p, tag, 2, false);
    put_le(p, ch, 2, false);
    put_le(p, rate, 4, false);
    put_le(p, byteRate, 4, false);
    put_le(p, align, 2, false);
    put_le(p, 4, 2, false);
    put_le(p, 2, 2, false);
    put_le(p, perBlock, 2, false);
    put_tag(p, "data");
    put_le(p, 0x7FFFFFFF, 4, false);
    return 48;
  }
  // A-law and mu-law are 8 bits whatever the stream says. For others a missing size means 16, so
  // stereo gets an align of 4.
  const int bits = tag == 6 || tag == 7 ? 8 : (s->nBitsPerSample > 0 ? s->nBitsPerSample : 16);
  const int align = ch * bits / 8;
  put_tag(p, big ? "RIFX" : "RIFF");
  put_le(p, 0x7FFFFFFF, 4, big);
  put_tag(p, "WAVE");
  put_tag(p, "fmt ");
  put_le(p, 16, 4, big);
  put_le(p, tag, 2, big);
  put_le(p, ch, 2, big);
  put_le(p, rate, 4, big);
  put_le(p, rate * align, 4, big);
  put_le(p, align, 2, big);
  put_le(p, bits, 2, big);
  put_tag(p, "data");
  put_le(p, 0x7FFFFFFF, 4, big);
  return 44;
}

AudioDecodeLib* CreateAudioDecodeLib(void) {
  // Zeroed memory lets DestroyAudioDecodeLib run at any later stage, since pieces not yet set up
  // are null.
  auto* lib = static_cast<AudioDecodeLib*>(std::calloc(1, sizeof(AudioDecodeLib)));
  if (lib == nullptr) return nullptr;
  if (pthread_mutex_init(&lib->mutex, nullptr) != 0) {
    std::free(lib);
    return nullptr;
  }
  std::snprintf(lib->libPath, sizeof lib->libPath, "none");
  return lib;
}

// Returns 0 or -1. After a failure the pieces already allocated stay in lib until
// DestroyAudioDecodeLib releases them. The stream and out pointers are kept, so both must outlive
// the library object.
int InitializeAudioDecodeLib(AudioDecodeLib* lib, AudioStreamInfo* stream, AudioDecOutputInfo* out) {
  if (lib == nullptr || stream == nullptr || out == nullptr) return -1;
  AudioBitstreamReader* r = &lib->reader;
  r->pLib = lib;
  lib->outInfo = out;
  lib->streamFlags = stream->nFlags;
  const PluginDesc* desc = nullptr;
  const int sel = select_plugin(stream->eCodecFormat, &desc);
  if (sel < 0) return -1;
  if (sel == 0) {
    ALIB_LOG("InitCodec(%p) or pAudioDecodeLib NULL! broken down...", static_cast<const void*>(desc));
    return -1;
  }
  if (stream->eCodecFormat == AUDIO_CODEC_FORMAT_AAC_VARIANT) lib->variant = 4;
  if (plugin_load(lib, desc) != 0) return -1;

  r->pStart = static_cast<uint8_t*>(std::malloc(AUDIO_BS_RING_SIZE));
  if (r->pStart == nullptr) {
    ALIB_LOG("err bufStart malloc");
    return -1;
  }
  if (audio_table_alloc(&r->pFrames) != 0) {
    ALIB_LOG("err inFrames malloc");
    return -1;
  }
  r->nSize = r->nFree = AUDIO_BS_RING_SIZE;
  set_valid(r, 0);
  r->pRead = r->pWrite = r->pStart;
  r->nByteOrder = 1;
  r->nReadLimit = stream->nReadLimit;

  if (stream->nPassthroughMark == AUDIO_STREAM_PASSTHROUGH_MARK) out->nPassthrough = 1;
  // Passthrough data goes to the plug-in without a generated header and keeps the stream's own
  // read limit.
  if (out->nPassthrough == 0) {
    r->nReadLimit = 0x7FFFFFFF;
    const uint32_t flags = lib->pBirchCodec->headerFlags;
    if ((flags & AUDIO_HEADER_ADTS) != 0 && (stream->nFlags & AUDIO_STREAM_FLAG_HAS_ADTS) == 0) {
      const uint8_t* cs = stream->pCodecSpecificData;
      const int csLen = cs != nullptr ? stream->nCodecSpecificDataLen : 0;
      if (AudioBuildAdtsTemplate(stream, lib->header)) {
        // A non-zero headerLen makes each request reserve room for a header and each commit write
        // one.
        lib->headerLen = 7;
      } else if (csLen >= 2) {
        // An explicit rate needs five bytes of codec data: none to build from.
        ALIB_LOG("AAC codec data of %d bytes lacks the explicit rate", csLen);
        return -1;
      }
    }
    if ((flags & AUDIO_HEADER_RIFF) != 0) {
      uint8_t riff[48];
      const int n = AudioBuildRiffHeader(stream, riff);
      // The ring is still empty, so the header fits in one piece and is the first thing the
      // plug-in reads.
      std::memcpy(r->pWrite, riff, n);
      r->pWrite += n;
      set_valid(r, r->nValid + n);
      r->nFree -= n;
      r->nWritePos += static_cast<uint32_t>(n);
      // The header needs its own entry, because the table must account for every byte in the ring;
      // otherwise consuming it would eat into the first frame's entry.
      audio_table_append(r->pFrames, nullptr, n, AUDIO_NO_TIMESTAMP);
    }
  }

  lib->decoder = lib->pBirchCodec->create();
  if (lib->decoder == nullptr) return -1;
  lib->decoder->pReader = r;
  lib->decoder->pOutInfo = out;
  lib->decoder->pParams = &lib->params;
  lib->decoder->pStream = stream;
  out->nCleared = 0;
  // The operations must be set before Init, which may already read through them.
  r->Peek = op_peek;
  r->Skip = op_skip;
  r->Read = op_read;
  r->SkipBy = op_skip_by;
  r->SeekTo = op_seek_to;
  r->SearchSyncWord = op_search_sync;
  r->TakeTimestamp = op_take_timestamp;
  if (lib->decoder->Init == nullptr || lib->decoder->Init(lib->decoder) < 0) {
    ALIB_LOG("err DecInit");
    return -1;
  }
  lib->params.nRawParam = static_cast<uint8_t>(out->nRawSeed);
  // Until this point bMoreData still has its zero from creation, so a peek during Init for more
  // than the queued bytes waits instead of returning 0.
  lib->params.bMoreData = 1;
  return 0;
}

// Offers room for n payload bytes in one or two pieces, plus a token to pass to the commit. The
// write position does not move, so a request may be abandoned. Returns -1 while the ring lacks
// room for payload and header or the frame table is full.
int ParseRequestAudioBitstreamBuffer(AudioDecodeLib* lib, int n, uint8_t** buf0, int* len0, uint8_t** buf1,
                                     int* len1, uint32_t* token) {
  if (lib == nullptr || n <= 0 || lib->reader.pStart == nullptr) return -1;
  AudioBitstreamReader* r = &lib->reader;
  const bool header = lib->headerLen > 0;
  const int h = header ? lib->headerLen : 0;
  // The counters change under the reader's skips: read them under the lock.
  Locked lock(lib);
  if (r->nFree < n + h || r->pFrames->nCount >= AUDIO_FRAME_TABLE_SIZE) return -1;
  if (r->nSyncState == 1) {
    // The first request after a far seek moves the write position to the seek target, and the
    // token tells the writer where to continue.
    r->nSyncState = 2;
    r->nWritePos = r->nFarSeekPos;
  }
  *token = r->nWritePos;
  uint8_t* const end = r->pStart + r->nSize;
  const int tail = static_cast<int>(end - r->pWrite);
  uint8_t* data = r->pWrite;
  int dataTail = tail;
  if (!header) {
    lib->adtsMode = 1;
  } else if (tail <= h) {
    lib->adtsMode = 2;
    lib->adtsDst[0] = r->pWrite;
    lib->adtsLen[0] = tail;
    lib->adtsDst[1] = r->pStart;
    lib->adtsLen[1] = h - tail;
    data = r->pStart + (h - tail);
    dataTail = static_cast<int>(end - data);
  } else {
    lib->adtsMode = 3;
    lib->adtsDst[0] = r->pWrite;
    lib->adtsLen[0] = h;
    lib->adtsDst[1] = nullptr;
    lib->adtsLen[1] = 0;
    data = r->pWrite + h;
    dataTail = tail - h;
  }
  // On an exact fit buf1 is set but len1 is 0, so the writer has to go by the lengths.
  if (dataTail <= n) {
    *buf0 = data;
    *len0 = dataTail;
    *buf1 = r->pStart;
    *len1 = n - dataTail;
  } else {
    *buf0 = data;
    *len0 = n;
    *buf1 = nullptr;
    *len1 = 0;
  }
  return 0;
}

// Commits n bytes written into the requested pieces; n must not exceed the size requested. Returns
// 0 also when the data is dropped, so the caller cannot tell the two apart.
int ParseUpdateAudioBitstreamData(AudioDecodeLib* lib, int n, int64_t ts, uint32_t token) {
  if (lib == nullptr || n < 1 || lib->reader.pStart == nullptr) return 0;
  AudioBitstreamReader* r = &lib->reader;
  Locked lock(lib);
  // No request has been made since the far seek, so these bytes belong to the old position.
  if (r->nSyncState == 1) return 0;
  if (r->nSyncState == 2) {
    if (token != r->nFarSeekPos) {
      // The token is from before the seek. Going back to state 1 makes the next request hand out
      // the target position again.
      r->nSyncState = 1;
      return 0;
    }
    r->nSyncState = 0;
  }
  const int h = lib->headerLen > 0 ? lib->headerLen : 0;
  if (h > 0 && (lib->adtsMode == 2 || lib->adtsMode == 3)) {
    // The ADTS length counts the header too. For n = 500 it is 507, which gives 0 in header[3],
    // 0x3F in header[4] and 0x7F in header[5].
    const int len = n + 7;
    lib->header[3] = static_cast<uint8_t>((lib->header[3] & 0xFC) | ((len >> 11) & 3));
    lib->header[4] = static_cast<uint8_t>(len >> 3);
    lib->header[5] = static_cast<uint8_t>(((len & 7) << 5) | (lib->header[5] & 0x1F));
    std::memcpy(lib->adtsDst[0], lib->header, lib->adtsLen[0]);
    if (lib->adtsLen[1] > 0) std::memcpy(lib->adtsDst[1], lib->header + lib->adtsLen[0], lib->adtsLen[1]);
  }
  const int total = n + h;
  r->pWrite += total;
  if (r->pWrite >= r->pStart + r->nSize) r->pWrite -= r->nSize;
  r->nWritePos += static_cast<uint32_t>(total);
  set_valid(r, r->nValid + total);
  r->nFree -= total;
  AudioDecFrameTable* t = r->pFrames;
  // Consecutive commits with the same time stamp store it only in the first, so it is not
  // published again partway through. A commit without a stamp leaves nLastTs as it was.
  const int64_t stored = ts == t->nLastTs ? AUDIO_NO_TIMESTAMP : ts;
  if (ts != AUDIO_NO_TIMESTAMP) t->nLastTs = ts;
  audio_table_append(t, nullptr, total, stored);
  return 0;
}

int ParseAudioStreamDataSize(AudioDecodeLib* lib) {
  if (lib == nullptr) return 0;
  Locked lock(lib);
  return lib->reader.nValid;
}

int BitstreamQueryQuality(AudioDecodeLib* lib, int* percent, int* frames) {
  if (lib == nullptr) return -1;
  Locked lock(lib);
  if (percent != nullptr) *percent = lib->reader.nSize > 0 ? lib->reader.nValid * 100 / lib->reader.nSize : 0;
  if (frames != nullptr) *frames = lib->reader.pFrames != nullptr ? lib->reader.pFrames->nCount : 0;
  return 0;
}

// Prepares the parameters for a seek and returns the seconds passed to the plug-in, or 0 if it
// cannot seek. Normal decoding empties the ring and passes the absolute target. Passthrough keeps
// the queue and passes direction and distance: from 12 s to 5 s gives 'f' and 7.
int ParseBitstreamSeekSync(AudioDecodeLib* lib, int, int64_t targetUs, int keep) {
  if (lib == nullptr || lib->decoder == nullptr || lib->decoder->nCanSeek == 0) return 0;
  AudioBitstreamReader* r = &lib->reader;
  {
    Locked lock(lib);
    if (lib->outInfo != nullptr && lib->outInfo->nPassthrough != 0) {
      const int64_t now = lib->outInfo->nTimeStamp;
      lib->params.nSeekCode = targetUs < now ? 'f' : 'D';
      targetUs = targetUs < now ? now - targetUs : targetUs - now;
    } else {
      clear_ring_l(r);
      lib->params.nSeekCode = AUDIO_SEEK_CODE_CLEARED;
    }
  }
  lib->params.nSeekSeconds = static_cast<int32_t>(targetUs / 1000000);
  // Withdraws the seek code, while the seconds stay set and a ring already cleared stays empty.
  if (keep != 0) lib->params.nSeekCode = 0;
  // Undoes an earlier SetAudioDecEOS, so that peeks on the emptied ring return 0 instead of
  // waiting.
  lib->params.bMoreData = 1;
  return lib->params.nSeekSeconds;
}

int DecodeAudioFrame(AudioDecodeLib* lib, uint8_t* pcm, int* len) {
  if (lib == nullptr || lib->decoder == nullptr || lib->decoder->DecodeFrame == nullptr) return -1;
  // Called without the lock, because the reader operations take it themselves.
  const int ret = lib->decoder->DecodeFrame(lib->decoder, pcm, len);
  // The plug-in sees a seek code during one decode call only.
  lib->params.nSeekCode = 0;
  return ret;
}

int SetAudiolibRawParam(AudioDecodeLib* lib, int value) {
  if (lib == nullptr) return -1;
  lib->params.nRawParam = static_cast<uint8_t>(value);
  return 0;
}

int SetAudioDecEOS(AudioDecodeLib* lib, int) {
  if (lib == nullptr) return -1;
  Locked lock(lib);
  // Only announces the end: op_peek still serves the queued bytes and hands out a short rest once
  // nInputEnded is set.
  lib->params.bMoreData = 0;
  return 0;
}

int DestroyAudioDecodeLib(AudioDecodeLib* lib) {
  if (lib == nullptr) return -1;
  // The plug-in goes first, while the reader, ring and mutex it points to still exist. No lock is
  // taken, so no other thread may still be using lib.
  plugin_unload(lib);
  audio_table_free(&lib->reader.pFrames);
  std::free(lib->reader.pStart);
  pthread_mutex_destroy(&lib->mutex);
  std::free(lib);
  return 0;
}
