// Demuxer API: the channel manager and the ZQ_MPI_DEMUX_ functions over
// "OMX.BirchX.demux" components, and the conversion of the parser's media
// description for the application.
#include "mpp/mpi_demux.h"

#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>

#include "brx_parser/BrxParser.h"
#include "mpp/demux_component.h"
#include "mpp/media_common.h"
#include "chn_list.h"
#include "mpp/mpi_sys_modules.h"
#include "mpp_log.h"

#define DLOG(func, level, fmt, ...) log_printf("mpi_demux", func, __LINE__, level, fmt, ##__VA_ARGS__)

namespace {

constexpr ERRORTYPE kErrChn = MPP_ERR(MOD_ID_DEMUX, ERR_INVALID_CHNID);
constexpr ERRORTYPE kErrIllegal = MPP_ERR(MOD_ID_DEMUX, ERR_ILLEGAL_PARAM);
constexpr ERRORTYPE kErrExist = MPP_ERR(MOD_ID_DEMUX, ERR_EXIST);
constexpr ERRORTYPE kErrUnexist = MPP_ERR(MOD_ID_DEMUX, ERR_UNEXIST);
constexpr ERRORTYPE kErrNotSupport = MPP_ERR(MOD_ID_DEMUX, ERR_NOT_SUPPORT);
constexpr ERRORTYPE kErrNotPerm = MPP_ERR(MOD_ID_DEMUX, ERR_NOT_PERM);
constexpr ERRORTYPE kErrNoMem = MPP_ERR(MOD_ID_DEMUX, ERR_NOMEM);
constexpr ERRORTYPE kErrBusy = MPP_ERR(MOD_ID_DEMUX, ERR_BUSY);
constexpr ERRORTYPE kErrSameState = MPP_ERR(MOD_ID_DEMUX, ERR_SAME_STATE);
constexpr ERRORTYPE kErrTransition = MPP_ERR(MOD_ID_DEMUX, ERR_INCORRECT_STATE_TRANSITION);
constexpr ERRORTYPE kErrPrepare = MPP_ERR(MOD_ID_DEMUX, ERR_SOURCE_PREPARE);

// Common record plus the application's callback, which starts out empty and is filled by
// ZQ_MPI_DEMUX_RegisterCallback. The record's address is the component's application data, so it
// has to stay put while the component exists.
struct DEMUX_CHN_MAP_S : MppChnRecord {
  MPP_CALLBACK_INFO_S mCallbackInfo{};
};

MppChnList<DEMUX_CHN_MAP_S> g_channels;

// Receives the component's events on the thread that raises them. State events release the caller
// waiting on the channel's semaphore; the end-of-file flag is passed on to the application.
ERRORTYPE DemuxEventHandler(COMP_HANDLETYPE, void* pAppData, COMP_EVENTTYPE eEvent, uint32_t nData1, uint32_t nData2,
                            void*) {
  auto* chn = static_cast<DEMUX_CHN_MAP_S*>(pAppData);
  switch (eEvent) {
    case COMP_EventCmdComplete:
      if (nData1 == COMP_CommandStateSet) brx_sem_up(&chn->mSemCompCmd);
      else DLOG(__func__, 1, "Low probability! What command[0x%x]?", nData1);
      return SUCCESS;
    case COMP_EventError:
      if (static_cast<ERRORTYPE>(nData1) == kErrSameState) {
        DLOG(__func__, 1, "Demux set same StateSet[%d]", static_cast<int>(nData2));
        // The component is already where the caller wanted it, so the wait ends as if the command
        // had completed.
        brx_sem_up(&chn->mSemCompCmd);
      } else if (static_cast<ERRORTYPE>(nData1) == kErrTransition) {
        DLOG(__func__, 2, "Why invalid state transition?! CurState[%#x]", nData2);
        // The semaphore is raised although the state did not change, so that a refused transition
        // does not leave the caller waiting. Being woken is thus no proof that the new state was
        // reached.
        brx_sem_up(&chn->mSemCompCmd);
      } else {
        DLOG(__func__, 2, "Fatal error! What command[%#x]?!", nData1);
      }
      return SUCCESS;
    case COMP_EventBufferFlag: {
      DLOG(__func__, 1, "EOF found!");
      // Without a registered callback the end of the file cannot be reported, and the component is
      // told so with FAILURE. Applications should register before they start the channel.
      if (chn->mCallbackInfo.callback == nullptr) {
        DLOG(__func__, 2, "Error! User should RegisterCallback to mpp!");
        return FAILURE;
      }
      MPP_CHN_S mppChn{MOD_ID_DEMUX, 0, chn->chnId};
      // The application's code runs inside the component's event call, so the component does not
      // go on until the callback returns.
      chn->mCallbackInfo.callback(chn->mCallbackInfo.cookie, &mppChn, MPP_EVENT_NOTIFY_EOF, nullptr);
      return SUCCESS;
    }
    default:
      DLOG(__func__, 2, "fatal error! unknown event[0x%x]", static_cast<unsigned>(eEvent));
      return SUCCESS;
  }
}

COMP_CALLBACKTYPE DemuxCallback = {DemuxEventHandler, nullptr, nullptr};

// word is the parameter name shown in the log, as the public functions differ in what they call
// it.
bool valid_chn(int chn, const char* func, const char* word) {
  if (chn < 0 || chn >= DEMUX_MAX_CHN_NUM) {
    DLOG(func, 2, "fatal error! invalid %s[%d]!", word, chn);
    return false;
  }
  return true;
}

// Gives kErrChn for a number out of range and kErrUnexist for an unused one; *out is null only in
// the second case.
ERRORTYPE find(int chn, DEMUX_CHN_MAP_S** out, const char* func, const char* word = "DemuxChn") {
  if (!valid_chn(chn, func, word)) return kErrChn;
  *out = g_channels.find(chn);
  return *out != nullptr ? SUCCESS : kErrUnexist;
}

// The listed channel in one of the states a call is allowed in.
ERRORTYPE find_in_states(int chn, DEMUX_CHN_MAP_S** out, const char* func, const char* word,
                         std::initializer_list<COMP_STATETYPE> states) {
  ERRORTYPE r = find(chn, out, func, word);
  if (r != SUCCESS) return r;
  // The state is read once, so every comparison and the log message refer to the same value even
  // if the component changes state meanwhile.
  const COMP_STATETYPE st = (*out)->state();
  for (COMP_STATETYPE s : states) {
    if (s == st) return SUCCESS;
  }
  DLOG(func, 2, "wrong state[0x%x], return!", st);
  // The channel exists but is in none of the listed states. *out is already set at this point, so
  // callers must go by the result and not by the pointer.
  return kErrNotPerm;
}

void fill_audio(const AudioStreamInfo& a, DEMUX_AUDIO_INFO_S* out) {
  out->mCodecType = map_EAUDIOCODECFORMAT_to_PAYLOAD_TYPE_E(a.eCodecFormat);
  out->mChannelNum = a.nChannelNum;
  out->mBitsPerSample = a.nBitsPerSample;
  out->mSampleRate = a.nSampleRate;
  out->mAvgBitrate = a.nAvgBitrate;
  out->mMaxBitRate = a.nMaxBitRate;
}

// Track count (at most the entries reported) and the selected track, -1
// when the parser's selection is none of them.
void select_tracks(const char* kind, int num, int index, int max, int32_t* outNum, int32_t* outIndex) {
  if (num > max) DLOG("convert_BrxMediaInfoT_to_DEMUX_MEDIA_INFO_S", 2, "fatal error! %sNum[%d]>max[%d]", kind, num, max);
  *outNum = Demux_UsableTrackCount(num, max);
  // *outIndex is written only for a valid selection. The -1 for an invalid one is whatever the
  // caller stored beforehand, so the caller has to preset it.
  if (Demux_TrackIndexValid(index, num, max)) {
    *outIndex = index;
  } else {
    DLOG("convert_BrxMediaInfoT_to_DEMUX_MEDIA_INFO_S", 2, "fatal error! %sIndex[%d]>num[%d]", kind, index, *outNum);
  }
}

}  // namespace

// Converts the parser's description into the application's form. Only the first program is read,
// and everything not filled in below stays zero from the initial clearing.
void convert_BrxMediaInfoT_to_DEMUX_MEDIA_INFO_S(const BrxMediaInfoT* in, DEMUX_MEDIA_INFO_S* out) {
  std::memset(out, 0, sizeof *out);
  out->mFileSize = static_cast<uint32_t>(in->fileSize);
  const BrxProgram& p = in->program[0];
  out->mDuration = static_cast<uint32_t>(p.duration);
  // Clearing made both indices 0, which would name the first track. They are set to -1 so that a
  // file without video or audio, or with a selection that is not valid, shows no selected track.
  out->mVideoIndex = -1;
  out->mAudioIndex = -1;
  if (p.videoNum > 0) {
    select_tracks("video", p.videoNum, p.videoIndex, DEMUX_MAX_VIDEO_NUM, &out->mVideoNum, &out->mVideoIndex);
    // The parser's program holds a single video description, so only entry 0 is filled, whatever
    // the video track count says.
    DEMUX_VIDEO_INFO_S& v = out->mVideoStreamInfo[0];
    v.mCodecType = map_EVIDEOCODECFORMAT_to_PAYLOAD_TYPE_E(p.video.eCodecFormat);
    v.mWidth = p.video.nWidth;
    v.mHeight = p.video.nHeight;
    v.mFrameRate = p.video.nFrameRate;
    // Both words repeat one value taken from the media description itself, while mExtra below
    // comes from the video stream.
    v.mPassOn[0] = v.mPassOn[1] = in->nPassOn;
    v.mExtra[0] = p.video.nPassOn[0];
    v.mExtra[1] = p.video.nPassOn[1];
  }
  if (p.audioNum > 0) {
    select_tracks("audio", p.audioNum, p.audioIndex, DEMUX_MAX_AUDIO_NUM, &out->mAudioNum, &out->mAudioIndex);
    // Runs to the limited count that select_tracks has just stored, not to the parser's audioNum,
    // which may be larger than the output array. The call above therefore has to come first.
    for (int i = 0; i < out->mAudioNum; ++i) fill_audio(p.audio[i], &out->mAudioStreamInfo[i]);
  }
}

// Makes the demuxer known to the system layer: how to set it up and tear it down, and how to find
// a channel's component.
void DEMUX_RegisterSysModule(void) {
  const MPP_SYS_MODULE_OPS_S ops{DEMUX_Construct, DEMUX_Destruct};
  SYS_SetModuleOps(SYS_MODULE_DEMUX, &ops);
  SYS_SetCompLookup(MOD_ID_DEMUX, DEMUX_GetComp);
}

ERRORTYPE DEMUX_Construct(void) { return g_channels.construct("mpi_demux", __func__, "DemuxChnManager"); }

ERRORTYPE DEMUX_Destruct(void) {
  return g_channels.destruct("mpi_demux", __func__,
                             "fatal error! some demux channel still running when destroy demux device!");
}

// Answers null, without logging, for a null address, a number out of range or, through the list, a
// channel that is not there.
COMP_HANDLETYPE DEMUX_GetComp(const MPP_CHN_S* pChn) {
  if (pChn == nullptr || pChn->ChnId < 0 || pChn->ChnId >= DEMUX_MAX_CHN_NUM) return nullptr;
  return g_channels.comp(pChn->ChnId);
}

// Creates the component, configures it and opens the source within this one call, so a bad file is
// reported here and not at start. A channel that comes back with SUCCESS can be asked for its
// media description straight away.
ERRORTYPE ZQ_MPI_DEMUX_CreateChn(int dmxChn, const DEMUX_CHN_ATTR_S* pAttr) {
  if (!valid_chn(dmxChn, __func__, "DemuxChn")) return kErrChn;
  if (pAttr == nullptr) {
    DLOG(__func__, 2, "fatal error! illagal DemuxAttr!");
    return kErrIllegal;
  }
  return g_channels.create(dmxChn, kErrExist, kErrUnexist, [&](std::unique_ptr<DEMUX_CHN_MAP_S>* out) {
    auto chn = std::unique_ptr<DEMUX_CHN_MAP_S>(new (std::nothrow) DEMUX_CHN_MAP_S);
    if (chn == nullptr) {
      DLOG("ZQ_MPI_DEMUX_CreateChn", 2, "fatal error! malloc fail[%s]!", std::strerror(ENOMEM));
      return kErrNoMem;
    }
    chn->chnId = dmxChn;
    const ERRORTYPE g = COMP_GetHandle(&chn->mpComp, "OMX.BirchX.demux", chn.get(), &DemuxCallback);
    // Both the result and the handle are checked, since the handle is dereferenced right below. It
    // is cleared so that the record being dropped does not carry one.
    if (g != SUCCESS || chn->mpComp == nullptr) {
      DLOG("ZQ_MPI_DEMUX_CreateChn", 2, "fatal error! get comp handle fail!");
      chn->mpComp = nullptr;
      return kErrBusy;
    }
    COMP_HANDLETYPE c = chn->mpComp;
    MPP_CHN_S mppChn{MOD_ID_DEMUX, 0, dmxChn};
    // A local copy, so that the component is not given a writable pointer to the caller's const
    // attributes.
    DEMUX_CHN_ATTR_S attr = *pAttr;
    // The order matters. The data source and open requests carry no data of their own and work
    // from what the component was given before, so the attributes have to be set first and open
    // has to come last.
    c->SetConfig(c, COMP_IndexVendorMPPChannelInfo, &mppChn);
    c->SetConfig(c, static_cast<COMP_INDEXTYPE>(COMP_IndexVendorDemuxChnAttr), &attr);
    c->SetConfig(c, static_cast<COMP_INDEXTYPE>(COMP_IndexVendorDemuxDataSource), nullptr);
    const ERRORTYPE opened = c->SetConfig(c, static_cast<COMP_INDEXTYPE>(COMP_IndexVendorDemuxOpen), nullptr);
    if (opened != SUCCESS) {
      // A file the parser opened but that has no track to play is told
      // apart from one that could not be opened at all.
      DLOG("ZQ_MPI_DEMUX_CreateChn", 2, "fatal error! demux channel[%d] open fail[0x%x]", dmxChn,
           static_cast<unsigned>(opened));
      // Only kErrNotSupport is passed through; every other failure becomes kErrPrepare, with the
      // original code left in the log. The record never reaches the list, so the channel number
      // stays free.
      return opened == kErrNotSupport ? kErrNotSupport : kErrPrepare;
    }
    chn->set_state_and_wait(COMP_StateIdle);
    *out = std::move(chn);
    return SUCCESS;
  });
}

// The lookup settles bad and unused numbers; taking down a channel that was found is left to the
// list.
ERRORTYPE ZQ_MPI_DEMUX_DestroyChn(int dmxChn) {
  DEMUX_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = find(dmxChn, &c, __func__);
  if (r != SUCCESS) return r;
  return g_channels.destroy(c, "mpi_demux", __func__, "DemuxChn", "Demux", kErrBusy);
}

// Allowed in any state, and a second call replaces the first. The struct is copied, so the
// caller's may go away, but the cookie inside must stay valid as long as events can arrive. A
// struct with a null callback is accepted and has the same effect as none registered.
ERRORTYPE ZQ_MPI_DEMUX_RegisterCallback(int dmxChn, const MPP_CALLBACK_INFO_S* pCallback) {
  DEMUX_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = find(dmxChn, &c, __func__, "DmxChn");
  if (r != SUCCESS) return r;
  if (pCallback == nullptr) return kErrIllegal;
  c->mCallbackInfo = *pCallback;
  return SUCCESS;
}

// The channel and its state are checked before the pointer, so a null pAttr on a paused channel
// gives kErrNotPerm, not kErrIllegal. Pause is not among the allowed states.
ERRORTYPE ZQ_MPI_DEMUX_SetChnAttr(int dmxChn, const DEMUX_CHN_ATTR_S* pAttr) {
  DEMUX_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = find_in_states(dmxChn, &c, __func__, "dmxChn", {COMP_StateIdle, COMP_StateExecuting});
  if (r != SUCCESS) return r;
  if (pAttr == nullptr) return kErrIllegal;
  DEMUX_CHN_ATTR_S a = *pAttr;
  return c->mpComp->SetConfig(c->mpComp, static_cast<COMP_INDEXTYPE>(COMP_IndexVendorDemuxChnAttr), &a);
}

ERRORTYPE ZQ_MPI_DEMUX_GetChnAttr(int dmxChn, DEMUX_CHN_ATTR_S* pAttr) {
  DEMUX_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = find_in_states(dmxChn, &c, __func__, "DemuxChn", {COMP_StateIdle, COMP_StateExecuting});
  if (r != SUCCESS) return r;
  if (pAttr == nullptr) return kErrIllegal;
  // The component writes straight into the caller's struct, so its contents should be used only
  // when the result is SUCCESS.
  return c->mpComp->GetConfig(c->mpComp, static_cast<COMP_INDEXTYPE>(COMP_IndexVendorDemuxChnAttr), pAttr);
}

// Unlike the attribute calls this one also works in Pause. The component fills a temporary
// description in the parser's form, which is then converted for the application.
ERRORTYPE ZQ_MPI_DEMUX_GetMediaInfo(int dmxChn, DEMUX_MEDIA_INFO_S* pMediaInfo) {
  DEMUX_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = find_in_states(dmxChn, &c, __func__, "DemuxChn",
                               {COMP_StateIdle, COMP_StateExecuting, COMP_StatePause});
  if (r != SUCCESS) return r;
  if (pMediaInfo == nullptr) return kErrIllegal;
  // The parser's description goes on the heap to keep it off the calling thread's stack; the
  // unique_ptr frees it on every return.
  auto info = std::unique_ptr<BrxMediaInfoT>(new (std::nothrow) BrxMediaInfoT);
  if (info == nullptr) return kErrNoMem;
  r = c->mpComp->GetConfig(c->mpComp, static_cast<COMP_INDEXTYPE>(COMP_IndexVendorDemuxMediaInfo), info.get());
  // Converted only on success, so *pMediaInfo keeps its old contents when the component refuses.
  if (r == SUCCESS) convert_BrxMediaInfoT_to_DEMUX_MEDIA_INFO_S(info.get(), pMediaInfo);
  return r;
}

// Starts from Idle or resumes from Pause. In any other state, Executing included, it returns
// SUCCESS without sending a command, so starting twice is harmless. A failed state command is
// logged but not returned.
ERRORTYPE ZQ_MPI_DEMUX_Start(int dmxChn) {
  DEMUX_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = find(dmxChn, &c, __func__);
  if (r != SUCCESS) return r;
  const COMP_STATETYPE st = c->state();
  if (st != COMP_StateIdle && st != COMP_StatePause) return SUCCESS;
  if (c->set_state_and_wait(COMP_StateExecuting) != SUCCESS) {
    DLOG(__func__, 2, "fatal error! send command stateExecuting fail");
  }
  return SUCCESS;
}

// Brings Executing or Pause back to Idle; stopping an Idle channel succeeds at once. Unlike start,
// it returns FAILURE in any other state. A failed state command is only logged.
ERRORTYPE ZQ_MPI_DEMUX_Stop(int dmxChn) {
  DEMUX_CHN_MAP_S* c = nullptr;
  ERRORTYPE r = find(dmxChn, &c, __func__);
  if (r != SUCCESS) return r;
  const COMP_STATETYPE st = c->state();
  if (st == COMP_StateIdle) return SUCCESS;
  if (st != COMP_StateExecuting && st != COMP_StatePause) {
    DLOG(__func__, 2, "fatal error! check DemuxChannelState[0x%x]!", st);
    return FAILURE;
  }
  if (c->set_state_and_wait(COMP_StateIdle) != SUCCESS) {
    DLOG(__func__, 2, "fatal error! send command stateIdle fail");
  }
  return SUCCESS;
}
