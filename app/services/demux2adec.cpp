// Demultiplexer-to-decoder pair (see services/demux2adec.h).
#include "services/demux2adec.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "app/log.h"
#include "audio/mpi_adec.h"
#include "board/clock.h"
#include "board/dev.h"
#include "mpp/mpi_sys.h"

namespace {
// Turns the audio track of a media file into decoded frames that the caller pulls one at a time. A
// demultiplexer channel reads the open file, a system binding carries its stream to an audio
// decoder channel, and frame requests go to the decoder. Creation opens the file and builds
// channels and binding; start and stop switch the flow; destruction undoes it all. The end of the
// file arrives by callback: the demultiplexer's notice is handed to the decoder, whose own notice
// sets the flag that frame requests consult. The context has no lock; its end flag and first-frame
// time are atomic.
constexpr const char* kTag = "demux2adec";
constexpr uint32_t kDemuxExists = 0xA0658004;
constexpr uint32_t kAdecExists = 0xA0188004;
}  // namespace

struct Demux2AdecData {
  int fd = -1;
  int loop = 0;
  // Set by on_event and read by the caller's frame requests, hence atomic. Nothing clears it
  // during the life of the context.
  std::atomic<int> adec_eof{0};
  // Negative means no channel was made; release_channels relies on this here and for adec_chn.
  int demux_chn = -1;
  DEMUX_CHN_ATTR_S demux_attr{};
  DEMUX_MEDIA_INFO_S media_info{};
  int adec_chn = -1;
  ADEC_CHN_ATTR_S adec_attr{};
  // Zero means that no frame has been delivered yet; afterwards it is the origin of the play
  // position.
  std::atomic<int64_t> first_frame_ms{0};
};

// Uses the raw monotonic clock, so setting the wall clock cannot make a position jump. Seconds are
// widened before multiplying: 12 s and 345678901 ns give 12345.
int64_t svc_mono_raw_ms(void) {
  struct timespec ts {};
  board_clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

MPP_CHN_S demux_chn_of(const Demux2AdecData* p) { return {MOD_ID_DEMUX, 0, p->demux_chn}; }
MPP_CHN_S adec_chn_of(const Demux2AdecData* p) { return {MOD_ID_ADEC, 0, p->adec_chn}; }

// Serves both channels: the cookie is the context and ModId tells which side reached its end.
// Other events are acknowledged with 0 and ignored.
ERRORTYPE on_event(void* cookie, MPP_CHN_S* chn, MPP_EVENT_TYPE event, void* /*data*/) {
  auto* p = static_cast<Demux2AdecData*>(cookie);
  if (p == nullptr || chn == nullptr || event != MPP_EVENT_NOTIFY_EOF) return 0;
  if (chn->ModId == MOD_ID_DEMUX) {
    APP_LOGI(kTag, "demux get EOF flag");
    // The end of the demultiplexer is not yet the end of the sound: the decoder is told that no
    // more stream follows, and adec_eof waits for its own notice.
    ZQ_MPI_ADEC_SetStreamEof(p->adec_chn, 1);
  } else if (chn->ModId == MOD_ID_ADEC) {
    APP_LOGI(kTag, "adec get EOF flag");
    p->adec_eof = 1;
  }
  return 0;
}

// Destroys the channels made so far (binding first, then the decoder,
// then the demultiplexer).
void release_channels(Demux2AdecData* p, bool bound) {
  // The binding is the last step of prepare, so failures inside prepare pass false and only a
  // fully created context passes true.
  if (bound) {
    const MPP_CHN_S src = demux_chn_of(p), dst = adec_chn_of(p);
    ZQ_MPI_SYS_UnBind(&src, &dst);
  }
  // The sign tests let this run on a half-built pair, and the reset to -1 keeps a repeated call
  // from destroying the same number twice.
  if (p->adec_chn >= 0) ZQ_MPI_ADEC_DestroyChn(p->adec_chn);
  p->adec_chn = -1;
  if (p->demux_chn >= 0) ZQ_MPI_DEMUX_DestroyChn(p->demux_chn);
  p->demux_chn = -1;
}

// Reads the current attributes first so that tracks already disabled stay disabled. The copy in
// demux_attr changes only after the platform accepted the new mask, because prepare tests that
// copy for the audio bit.
int set_disabled_bit(Demux2AdecData* p, int bit) {
  DEMUX_CHN_ATTR_S attr{};
  if (ZQ_MPI_DEMUX_GetChnAttr(p->demux_chn, &attr) != 0) return -1;
  attr.mDisableTrack |= bit;
  if (ZQ_MPI_DEMUX_SetChnAttr(p->demux_chn, &attr) != 0) return -1;
  p->demux_attr = attr;
  return 0;
}

// Takes the first free channel number below `count` (`exists` is the
// platform's answer for one in use); -1 when none can be made.
template <typename Create>
int first_free_channel(int count, uint32_t exists, Create create, int* chn) {
  // With channels 0 and 1 in use, the third attempt makes channel 2 and stores 2. On failure `chn`
  // is not written, so it keeps its -1.
  for (int n = 0; n < count; ++n) {
    const ERRORTYPE r = create(n);
    if (r == 0) {
      *chn = n;
      return 0;
    }
    // Only a number in use is worth another try; a different error ends the search. The cast
    // allows comparing the signed return code with the unsigned constant.
    if (static_cast<uint32_t>(r) != exists) break;
  }
  return -1;
}

int create_demux_channel(Demux2AdecData* p) {
  if (first_free_channel(DEMUX_MAX_CHN_NUM, kDemuxExists,
                         [&](int n) { return ZQ_MPI_DEMUX_CreateChn(n, &p->demux_attr); }, &p->demux_chn) == 0) {
    return 0;
  }
  APP_LOGE(kTag, "fatal error! create demux channel fail!");
  APP_LOGE(kTag, "create demuxchn fail");
  return -1;
}

int create_adec_channel(Demux2AdecData* p) {
  if (first_free_channel(ADEC_MAX_CHN_NUM, kAdecExists,
                         [&](int n) { return ZQ_MPI_ADEC_CreateChn(n, &p->adec_attr); }, &p->adec_chn) == 0) {
    return 0;
  }
  APP_LOGE(kTag, "fatal error! create adec channel fail!");
  return -1;
}

// Without tracks the index has no meaning and passes unchecked; with two tracks only 0 and 1 pass.
bool index_ok(int num, int index) { return num <= 0 || (index >= 0 && index < num); }

// The order follows the data: the demultiplexer must exist before it can describe the file, and
// that description supplies the decoder's attributes. Each failure releases the channels made so
// far but leaves the descriptor to demux2adec_create.
int prepare(Demux2AdecData* p) {
  if (create_demux_channel(p) != 0) return -1;
  MPP_CALLBACK_INFO_S cb{p, &on_event};
  ZQ_MPI_DEMUX_RegisterCallback(p->demux_chn, &cb);
  DEMUX_MEDIA_INFO_S& mi = p->media_info;
  if (ZQ_MPI_DEMUX_GetMediaInfo(p->demux_chn, &mi) != 0) {
    APP_LOGE(kTag, "fatal error! get media info fail!");
    release_channels(p, false);
    return -1;
  }
  // The platform's description carries no subtitle tracks: none are counted.
  const int subNum = 0, subIndex = -1;
  // The extra bound on the audio index is needed because it selects an entry of mAudioStreamInfo
  // below, whatever track count was reported.
  if (!index_ok(mi.mVideoNum, mi.mVideoIndex) || !index_ok(mi.mAudioNum, mi.mAudioIndex) ||
      mi.mAudioIndex >= DEMUX_MAX_AUDIO_NUM) {
    APP_LOGE(kTag, "fatal error, trackIndex wrong! [%d][%d],[%d][%d],[%d][%d]\n", mi.mVideoNum, mi.mVideoIndex,
             mi.mAudioNum, mi.mAudioIndex, subNum, subIndex);
    release_channels(p, false);
    return -1;
  }
  // Only an audio decoder is bound, so a video track would have no consumer.
  if (mi.mVideoNum > 0 && set_disabled_bit(p, DEMUX_DISABLE_VIDEO) != 0) {
    release_channels(p, false);
    return -1;
  }
  // index_ok lets a file without audio pass, so this test is what rejects it before the index is
  // used.
  if (mi.mAudioNum <= 0 || mi.mAudioIndex < 0 || (p->demux_attr.mDisableTrack & DEMUX_DISABLE_AUDIO) != 0) {
    APP_LOGE(kTag, "no audio track to play");
    release_channels(p, false);
    return -1;
  }
  const DEMUX_AUDIO_INFO_S& a = mi.mAudioStreamInfo[mi.mAudioIndex];
  APP_LOGI(kTag, "Audio Info: ChannelNum = %d BitsPerSample = %d SampleRate = %d\n", a.mChannelNum,
           a.mBitsPerSample, a.mSampleRate);
  // Raw PCM has no payload type of its own; a bound decoder takes the
  // stream's description from the demux port, whatever the channel says.
  p->adec_attr.mType = a.mCodecType == PT_NONE ? PT_G711A : a.mCodecType;
  p->adec_attr.mSampleRate = a.mSampleRate;
  p->adec_attr.mChannels = a.mChannelNum;
  // An unreported sample width becomes 16 bits; a reported 24 is kept.
  p->adec_attr.mBitsPerSample = a.mBitsPerSample > 0 ? a.mBitsPerSample : 16;
  if (create_adec_channel(p) != 0) {
    release_channels(p, false);
    return -1;
  }
  ZQ_MPI_ADEC_RegisterCallback(p->adec_chn, &cb);
  const MPP_CHN_S src = demux_chn_of(p), dst = adec_chn_of(p);
  if (ZQ_MPI_SYS_Bind(&src, &dst) != 0) {
    APP_LOGE(kTag, "bind demux[%d] to adec[%d] fail", p->demux_chn, p->adec_chn);
    release_channels(p, false);
    return -1;
  }
  return 0;
}

}  // namespace

// Returns null on failure with everything released; otherwise the caller owns the context and
// gives it back through demux2adec_destroy.
Demux2AdecData* demux2adec_create(const char* path, int loop) {
  APP_CHECK(kTag, path != nullptr, static_cast<Demux2AdecData*>(nullptr));
  auto* p = new (std::nothrow) Demux2AdecData();
  if (p == nullptr) {
    APP_LOGE(kTag, "malloc sample_demux2adec context fail");
    APP_LOGW(kTag, "check fail:pDemux2AdecData - error: %#x\n", 0u);
    return nullptr;
  }
  p->fd = board_open(path, O_RDONLY | O_CLOEXEC);
  if (p->fd < 0) {
    APP_LOGE(kTag, "ERROR: cannot open audio src file (%s)\n", path);
    delete p;
    APP_LOGW(kTag, "check fail:pDemux2AdecData - error: %#x\n", 0u);
    return nullptr;
  }
  // Subtitles are disabled from the outset; the video bit can follow only once the media
  // information is known.
  p->demux_attr = DEMUX_CHN_ATTR_S{1, SOURCETYPE_FD, 0, p->fd, DEMUX_DISABLE_SUBTITLE};
  if (prepare(p) != 0) {
    APP_LOGW(kTag, "check fail:ret == SUCCESS - error: %#x\n", static_cast<unsigned>(-1));
    // The channels are already gone here, so the demultiplexer no longer uses the descriptor being
    // closed.
    board_close(p->fd);
    delete p;
    APP_LOGW(kTag, "check fail:pDemux2AdecData - error: %#x\n", 0u);
    return nullptr;
  }
  p->loop = loop;
  return p;
}

int demux2adec_destroy(Demux2AdecData* p) {
  APP_CHECK(kTag, p, -1);
  // Channels go before the descriptor, since the demultiplexer reads from it.
  release_channels(p, true);
  if (p->fd >= 0) board_close(p->fd);
  delete p;
  return 0;
}

int demux2adec_start(Demux2AdecData* p) {
  APP_CHECK(kTag, p, -1);
  // The receiver is started before the source, so the decoder accepts data when the first packets
  // arrive. If it fails, the demultiplexer is not started.
  ERRORTYPE r = ZQ_MPI_ADEC_StartRecvStream(p->adec_chn);
  if (r != 0) return r;
  r = ZQ_MPI_DEMUX_Start(p->demux_chn);
  if (r != 0) APP_LOGE(kTag, "start play fail");
  return r;
}

int demux2adec_stop(Demux2AdecData* p) {
  APP_CHECK(kTag, p, -1);
  // The source stops first, the reverse of the start. The decoder is stopped even when this fails,
  // and only this result is returned.
  const ERRORTYPE r = ZQ_MPI_DEMUX_Stop(p->demux_chn);
  if (r != 0) APP_LOGW(kTag, "stop fail");
  ZQ_MPI_ADEC_StopRecvStream(p->adec_chn);
  return r;
}

int demux2adec_get_mediainfo(Demux2AdecData* p, DEMUX_MEDIA_INFO_S* info) {
  APP_CHECK(kTag, p, -1);
  APP_CHECK(kTag, info, -1);
  *info = p->media_info;
  return 0;
}

// The get comes before the end test, so frames still waiting in the decoder are delivered after
// the end notice. A failed get returns -2 once the end was reported, else the platform's code.
int demux2adec_request_aframe(Demux2AdecData* p, AUDIO_FRAME_S* frame) {
  APP_CHECK(kTag, p, -1);
  const ERRORTYPE r = ZQ_MPI_ADEC_GetFrame(p->adec_chn, frame, 100);
  if (r != 0) return p->adec_eof ? -2 : r;
  if (p->first_frame_ms.load() <= 0) p->first_frame_ms = svc_mono_raw_ms();
  return 0;
}

int demux2adec_release_aframe(Demux2AdecData* p, AUDIO_FRAME_S* frame) {
  APP_CHECK(kTag, p, -1);
  return ZQ_MPI_ADEC_ReleaseFrame(p->adec_chn, frame);
}

int demux2adec_get_duration(Demux2AdecData* p) {
  APP_CHECK(kTag, p, -1);
  return static_cast<int>(p->media_info.mDuration);
}

// Measures time since the first delivered frame, not decoded samples: with the first at 5000 and
// now 7500 it returns 2500. It keeps counting after a stop, and is -1 before the first frame.
int demux2adec_get_cur_pos(Demux2AdecData* p) {
  APP_CHECK(kTag, p, -1);
  const int64_t first = p->first_frame_ms.load();
  if (first <= 0) return -1;
  return static_cast<int>(svc_mono_raw_ms() - first);
}

bool demux2adec_is_eof(Demux2AdecData* p) { return p != nullptr && p->adec_eof.load() != 0; }
