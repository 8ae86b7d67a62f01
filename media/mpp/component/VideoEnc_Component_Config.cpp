// Configuration of the video encoder component: the value maps, the QP
// checks, the stream-buffer sizing, the one-time encoder initialisation
// from the channel attributes, and the GetConfig/SetConfig handlers.
#include <cstring>
#include <mutex>
#include <string>

#include "VideoEnc_Component_internal.h"
#include "mpp/venc_component_testing.h"
#include "mpp_log.h"

namespace {

// Holds scheduled start failures, indexed by channel number: the code to return and how many more
// times to return it. VideoEncFailEncoderInits fills a slot and encoder_init uses it up, both
// under the lock, because channels can start on different threads.
struct InitFailures {
  std::mutex lock;
  int code[VENC_MAX_CHN_NUM] = {};
  int count[VENC_MAX_CHN_NUM] = {};
};
InitFailures g_init_failures;

// The library's initialisation, or the result a test scheduled for the
// channel in its place.
int encoder_init(VideoEncoder* e, VencInitConfig* cfg, int chn) {
  // The range check comes before the arrays are touched; a channel number outside them goes
  // straight to the library. The lock ends with this block, so VideoEncInit itself never runs
  // under it.
  if (chn >= 0 && chn < VENC_MAX_CHN_NUM) {
    std::lock_guard<std::mutex> lock(g_init_failures.lock);
    if (g_init_failures.count[chn] > 0) {
      --g_init_failures.count[chn];
      return g_init_failures.code[chn];
    }
  }
  return VideoEncInit(e, cfg);
}

int set_param(VideoEncoder* e, VENC_INDEXTYPE index, void* p) { return VideoEncSetParameter(e, index, p); }
// Passes the address of its own by-value copy, so the pointer is good just until the call returns.
// It suits parameters read as an int32_t; byte-sized ones go through set_param with a uint8_t
// instead.
int set_value(VideoEncoder* e, VENC_INDEXTYPE index, int32_t v) { return set_param(e, index, &v); }

// Levels are written as ten times the H.264 level, so 41 is level 4.1. A value in the list passes
// unchanged; one outside it, such as 43 or 0, becomes 51, the highest in the list, without a log
// line.
int map_h264_level(uint32_t level) {
  static const uint32_t kOk[] = {10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51};
  for (uint32_t v : kOk) {
    if (v == level) return static_cast<int>(level);
  }
  return 51;
}

// H.265 counts levels as thirty times the level number, so 93 is level 3.1 and 186 is 6.2. An
// H.264 style value such as 41 is not in the list and ends up as 186.
int map_h265_level(uint32_t level) {
  static const uint32_t kOk[] = {30, 60, 63, 90, 93, 123, 150, 153, 156, 180, 183, 186};
  for (uint32_t v : kOk) {
    if (v == level) return static_cast<int>(level);
  }
  return 186;
}

// Takes an index of quarter turns and returns degrees: 1 gives 90, 3 gives 270. An angle given in
// degrees, such as 90, is not a valid index, so it is logged and the picture stays unrotated.
int map_ROTATE_E_to_VENC_Rotate_Angle(uint32_t r) {
  switch (r) {
    case 0: return 0;
    case 1: return 90;
    case 2: return 180;
    case 3: return 270;
    default:
      MPP_LOGE("fatal error! unsupported roate angle!");
      return 0;
  }
}

// Knows two inputs: 3 becomes 1 and 7 becomes 8. Anything else is logged and treated like 7. The
// JPEG paths use the result directly, while h26x_video_signal turns 8 into 5 first.
int map_v4l2_colorspace_to_VENC_COLOR_SPACE(uint32_t cs) {
  if (cs == 3) return 1;
  if (cs == 7) return 8;
  MPP_LOGE("fatal error! unsupported v4l2 color space[0x%x]!", cs);
  return 8;
}

// Video signal of the H.264 and H.265 streams (enc 266, enc 783). The
// pictures the channels encode come from the camera and the ISP, which put
// out limited range (luma 16..235), so the streams say limited range; a
// full-range flag would make every decoder stretch black and white. The
// JPEG colour space carries the BT.601 matrix, which these streams name
// colour 5 (JPEG pictures keep their full range, enc 515).
VencH264VideoSignal h26x_video_signal(const VENC_ATTR_S& a) {
  int cs = map_v4l2_colorspace_to_VENC_COLOR_SPACE(a.ColorSpace);
  if (cs == 8) cs = 5;
  return VencH264VideoSignal{5, 0, cs, cs};
}

int map_PIXEL_FORMAT_E_to_VENC_PIXEL_FMT(uint32_t f) {
  switch (f) {
    case PIXEL_FMT_NV12: return VENC_PIXEL_YUV420SP;
    case PIXEL_FMT_NV21: return VENC_PIXEL_YVU420SP;
    case PIXEL_FMT_YUV420P: return VENC_PIXEL_YUV420P;
    case PIXEL_FMT_NV16: return VENC_PIXEL_YUV422SP;
    case PIXEL_FMT_NV61: return VENC_PIXEL_YVU422SP;
    case PIXEL_FMT_YUYV: return VENC_PIXEL_YUYV422;
    case PIXEL_FMT_AFBC: return VENC_PIXEL_AFBC_ZQ;
    // The three LBC formats share one library value. BirchvVideoEncInit tells them apart through
    // nOption, so a new LBC format needs a look there too.
    case PIXEL_FMT_LBC_2_0X: case PIXEL_FMT_LBC_2_5X: case PIXEL_FMT_LBC_1_0X: return VENC_PIXEL_LBC_ZQ;
    default:
      MPP_LOGE("fatal error! unsupported temporary! pixelForamt[0x%x]", f);
      return VENC_PIXEL_YVU420SP;
  }
}

int gop_kind(uint32_t mode) {
  switch (mode) {
    case VENC_GOPMODE_NORMALP: return 1;
    case VENC_GOPMODE_DUALP: return 3;
    case VENC_GOPMODE_SMARTP: return 6;
    default:
      MPP_LOGE("Sorry, this version do not support [%d] GopMode snd set VENC_GOPMODE_NORMALP GopMode!",
               static_cast<int>(mode));
      return 1;
  }
}

// Corrects a minimum/maximum QP pair in place (the maximum is compared with
// the minimum as given).
void check_min_max(const char* tag, uint32_t* minQp, uint32_t* maxQp) {
  // Kept because the minimum may be overwritten before the maximum is checked. With minimum 60 and
  // maximum 40, the minimum becomes 1, and 40 is then compared with 60 and becomes 51, giving the
  // full range 1 to 51 rather than 1 to 40.
  const uint32_t givenMin = *minQp;
  // The values are unsigned, so a caller's -1 arrives as a huge number and is caught by the upper
  // bound. The casts to int in the log print it as -1 again.
  if (*minQp < 1 || *minQp > 51) {
    MPP_LOGW("%s minQp should in range:[1,51]! but usr_SetVal: %d! change it to default: 1", tag,
             static_cast<int>(*minQp));
    *minQp = 1;
  }
  if (*maxQp < givenMin || *maxQp > 51 || *maxQp < 1) {
    MPP_LOGW("%s maxQp should in range:[minQp,51]! but usr_SetVal: %d! change it to default: 51", tag,
             static_cast<int>(*maxQp));
    *maxQp = 51;
  }
}

// Checks the two QPs independently and corrects them in place: an I QP of 0 with a P QP of 28
// becomes 30 and 28. No relation between the two is enforced.
void check_fix_qp(const char* codec, uint32_t* iQp, uint32_t* pQp) {
  if (*iQp < 1 || *iQp > 51) {
    MPP_LOGW("%sFixQp IQp should in range:[1,51]! but usr_SetVal: %d! change it to default: 30!", codec,
             static_cast<int>(*iQp));
    *iQp = 30;
  }
  if (*pQp < 1 || *pQp > 51) {
    MPP_LOGW("%sFixQp PQp should in range:[1,51]! but usr_SetVal: %d! change it to default: 30!", codec,
             static_cast<int>(*pQp));
    *pQp = 30;
  }
}

// The rate-control words of an H.264 or H.265 record, after the QP checks.
struct RcWords {
  int32_t maxQp = 0, minQp = 0;
  int32_t kind = 0;  // CBR 0, VBR 1, ABR 2, fixed QP 4
  int32_t avbrMinIQp = 0, maxBitRate = 0, movingTh = 0, quality = 0;
  int32_t fixQp = 0, iQp = 0, pQp = 0;
};

// QP checks on the stored attributes (corrected in place) for the codec
// `tag` ("h264" or "h265"), whose CBR, VBR, ABR, fixed-QP and QP-map modes
// are `modes`.
RcWords rate_control(VideoEncData* d, const char* tag, const uint32_t (&modes)[5]) {
  VENC_RC_ATTR_S& rc = d->chnAttr.RcAttr;
  // The slots of p mean different things in different modes: p[6] is the maximum QP in CBR but the
  // minimum QP in VBR. They must therefore be read after the mode is known, and the corrections
  // below write into the stored attributes, not a copy.
  uint32_t* p = rc.p;  // p[0] is p1
  const std::string codec(tag);
  RcWords w;
  if (rc.RcMode == modes[0]) {
    check_min_max((codec + "CBR").c_str(), &p[7], &p[6]);
    w.maxQp = static_cast<int32_t>(p[6]);
    w.minQp = static_cast<int32_t>(p[7]);
  } else if (rc.RcMode == modes[1]) {
    check_min_max((codec + "VBR").c_str(), &p[6], &p[5]);
    w.maxQp = static_cast<int32_t>(p[5]);
    w.minQp = static_cast<int32_t>(p[6]);
    w.kind = 1;
    w.maxBitRate = static_cast<int32_t>(p[4]);
    w.movingTh = static_cast<int32_t>(p[7]);
    w.quality = static_cast<int32_t>(p[8]);
  } else if (rc.RcMode == modes[2]) {
    check_min_max((codec + "ABR").c_str(), &p[14], &p[13]);
    if (p[11] < 20 || p[11] > 40) {
      MPP_LOGW("uMinIQp should be in [20,40]! usr_SetVal:%d, change to defaultVal:30!", static_cast<int>(p[11]));
      p[11] = 30;
    }
    w.maxQp = static_cast<int32_t>(p[13]);
    w.minQp = static_cast<int32_t>(p[14]);
    w.kind = 2;
    w.avbrMinIQp = static_cast<int32_t>(p[11]);
    w.maxBitRate = static_cast<int32_t>(p[4]);
    w.quality = static_cast<int32_t>(p[9]);
  } else if (rc.RcMode == modes[3]) {
    // With a fixed QP the minimum and maximum stay 0 and the two QPs travel in their own words,
    // marked by fixQp. The tag goes in bare because check_fix_qp adds the rest of the name to its
    // messages.
    check_fix_qp(tag, &p[3], &p[4]);
    w.kind = 4;
    w.fixQp = 1;
    w.iQp = static_cast<int32_t>(p[3]);
    w.pQp = static_cast<int32_t>(p[4]);
  } else if (rc.RcMode == modes[4]) {
    MPP_LOGE("fatal error! not support qp map mode temp!");
  } else {
    MPP_LOGE("fatal error! wrong %s rc mode[0x%x], check code!", tag, rc.RcMode);
  }
  return w;
}

void h264_rate_control(VideoEncData* d, VencH264Param* rec) {
  // The order is a contract with rate_control, which looks at the positions: CBR, VBR, ABR, fixed
  // QP, QP map. Swapping two entries would read the QPs from the wrong slots of p.
  static const uint32_t kModes[5] = {VENC_RC_MODE_H264CBR, VENC_RC_MODE_H264VBR, VENC_RC_MODE_H264ABR,
                                     VENC_RC_MODE_H264FIXQP, VENC_RC_MODE_H264QPMAP};
  const RcWords w = rate_control(d, "h264", kModes);
  rec->nMaxqp = w.maxQp;
  rec->nMinqp = w.minQp;
  rec->eRcMode = w.kind;
  rec->nAvbrMinIQp = w.avbrMinIQp;
  rec->nMaxBitRate = w.maxBitRate;
  rec->nMovingTh = w.movingTh;
  rec->nQuality = w.quality;
  rec->bFixQp = w.fixQp;
  rec->nFixQpI = w.iQp;
  rec->nFixQpP = w.pQp;
}

// Runs the same checks as the H.264 version, but the H.265 record is split: the QP limits sit in
// the record itself and the remaining words go into its sRc block.
void h265_rate_control(VideoEncData* d, VencH265Param* rec) {
  static const uint32_t kModes[5] = {VENC_RC_MODE_H265CBR, VENC_RC_MODE_H265VBR, VENC_RC_MODE_H265ABR,
                                     VENC_RC_MODE_H265FIXQP, VENC_RC_MODE_H265QPMAP};
  const RcWords w = rate_control(d, "h265", kModes);
  VencH265RcBlock& r = rec->sRc;
  rec->nQPMax = w.maxQp;
  rec->nQPMin = w.minQp;
  r.eRcMode = w.kind;
  r.nAvbrMinIQp = w.avbrMinIQp;
  r.nMaxBitRate = w.maxBitRate;
  r.nMovingTh = w.movingTh;
  r.nQuality = w.quality;
  r.bFixQp = w.fixQp;
  r.nFixQpI = w.iQp;
  r.nFixQpP = w.pQp;
}

// Reads both rates under one lock, so the pair cannot mix an old and a new setting from
// set_frame_rate. A destination below 1 is reported as 25; the source is handed out as stored.
// Pass null when the source rate is not wanted. The caller must not already hold frameRateLock, as
// std::mutex is not recursive.
int32_t frame_rate_of(VideoEncData* d, int32_t* src) {
  std::lock_guard<std::mutex> lock(d->frameRateLock);
  if (src != nullptr) *src = d->srcFrameRate;
  return d->dstFrameRate < 1 ? 25 : d->dstFrameRate;
}

// Builds the whole H.264 record first and sends it in one call, then sends the settings that have
// parameters of their own. BirchvVideoEncInit runs this before it initialises the library. The
// stored attributes may change here, through the QP corrections and the IDR interval.
void h264_params(VideoEncData* d) {
  VENC_ATTR_S& a = d->chnAttr.VeAttr;
  VencH264Param rec{};
  rec.nProfile = map_VENC_ATTR_H264_S_Profile_to_VENC_H264PROFILETYPE(a.Profile);
  rec.nLevel = map_h264_level(a.Level);
  rec.bEntropyCodingCABAC = 1;
  h264_rate_control(d, &rec);
  int32_t src = 0;
  rec.nFramerate = frame_rate_of(d, &src);
  rec.nSrcFramerate = src;
  rec.nBitrate = venc_bit_rate(d->chnAttr);
  // An interval of 0 means one IDR picture per second: at 25 frames per second it becomes 25. The
  // result is written back to the stored attributes, so a later initialisation finds 25 there and
  // keeps it even if the frame rate has changed since.
  if (a.IDRInterval == 0) a.IDRInterval = static_cast<uint32_t>(rec.nFramerate);
  rec.nMaxKeyInterval = static_cast<int32_t>(a.IDRInterval);
  rec.sGop.bValid = 1;
  rec.sGop.eGopMode = gop_kind(d->chnAttr.GopAttr.GopMode);
  // The period is filled in for smart P alone; in the other modes it stays 0 from the record's
  // initialisation.
  if (d->chnAttr.GopAttr.GopMode == VENC_GOPMODE_SMARTP) {
    rec.sGop.nVirtualIPeriod = static_cast<int32_t>(d->chnAttr.GopAttr.VirtualIFrameInterval);
  }
  rec.sGop.bAdvancedRef = d->refEnable;
  rec.sGop.nBase = d->refParam.Base;
  rec.sGop.nEnhance = d->refParam.Enhance;
  rec.sGop.bRefBaseEn = static_cast<uint8_t>(d->refParam.RefBaseEn);
  VideoEncoder* e = d->encLib;
  set_param(e, VENC_IndexParamH264Param, &rec);
  set_value(e, VENC_IndexParamIfilter, 0);
  VencH264VideoSignal sig = h26x_video_signal(a);
  set_param(e, VENC_IndexParamH264VideoSignal, &sig);
  set_value(e, VENC_IndexParamFastEnc, a.FastEncFlag != 0 ? 1 : 0);
  set_value(e, VENC_IndexParamSliceHeight, 0);
  // This parameter is handed over as a single byte, so the flag is narrowed into a uint8_t of its
  // own instead of going through set_value, which would pass four bytes.
  uint8_t intraEn = static_cast<uint8_t>(a.PFrameIntraEn & 0xFF);
  set_param(e, VENC_IndexParamPFrameIntraEn, &intraEn);
  setVbvBufferConfig(e, d);
  set_value(e, VENC_IndexParamRotation, map_ROTATE_E_to_VENC_Rotate_Angle(a.Rotate));
  set_value(e, VENC_IndexParamIQpOffset, static_cast<int32_t>(a.OptionWord));
  set_value(e, VENC_IndexParamIsNightCaseFlag, 0);
  int32_t hpf[5] = {0, 0, 0, 0, 0};
  set_param(e, VENC_IndexParamHighPassFilter, hpf);
  set_value(e, VENC_IndexParamProductCase, static_cast<int32_t>(d->chnAttr.RcAttr.p[16]));
  set_value(e, VENC_IndexParamSensorType, static_cast<int32_t>(d->chnAttr.RcAttr.p[17]));
}

// The H.265 counterpart of h264_params, with the same duties but a different record: the GOP size
// is explicit here, and the reference settings go into the numbered words of sRef.
void h265_params(VideoEncData* d) {
  VENC_ATTR_S& a = d->chnAttr.VeAttr;
  VencH265Param rec{};
  rec.nProfile = map_VENC_ATTR_H265_S_Profile_to_VENC_H265PROFILETYPE(a.Profile);
  rec.nLevel = map_h265_level(a.Level);
  h265_rate_control(d, &rec);
  int32_t src = 0;
  rec.nFramerate = frame_rate_of(d, &src);
  rec.nSrcFramerate = src;
  rec.nBitrate = venc_bit_rate(d->chnAttr);
  if (a.IDRInterval == 0) a.IDRInterval = static_cast<uint32_t>(rec.nFramerate);
  rec.idr_period = static_cast<int32_t>(a.IDRInterval);
  rec.nUnused = rec.idr_period;
  rec.nGopSize = static_cast<int32_t>(d->chnAttr.GopAttr.GopSize);
  // Must follow the IDR interval default above, because it borrows that value. With an interval of
  // 0, 25 frames per second and a GOP size of 0, idr_period is first set to 25 and the GOP size
  // then becomes 25 as well.
  if (rec.nGopSize < 1) {
    MPP_LOGW("user set invalid gopSize[%d], use idr interval[%d] as default.", rec.nGopSize, rec.idr_period);
    rec.nGopSize = rec.idr_period;
  }
  rec.nInitQp = 26;
  rec.sRef.bValid = 1;
  rec.sRef.eGopMode = gop_kind(d->chnAttr.GopAttr.GopMode);
  if (d->chnAttr.GopAttr.GopMode == VENC_GOPMODE_SMARTP) {
    rec.sRef.nVirtualIPeriod = static_cast<int32_t>(d->chnAttr.GopAttr.VirtualIFrameInterval);
  }
  // These four words carry what h264_params puts in the named fields bAdvancedRef, nBase, nEnhance
  // and bRefBaseEn, in that order. They come from the last reference setting stored by
  // VideoEncSetConfig.
  rec.sRef.nWords[0] = d->refEnable;
  rec.sRef.nWords[1] = d->refParam.Base;
  rec.sRef.nWords[2] = d->refParam.Enhance;
  rec.sRef.nWords[3] = static_cast<uint8_t>(d->refParam.RefBaseEn);
  VideoEncoder* e = d->encLib;
  set_param(e, VENC_IndexParamH265Param, &rec);
  set_value(e, VENC_IndexParamFastEnc, a.FastEncFlag != 0 ? 1 : 0);
  uint8_t intraEn = static_cast<uint8_t>(a.PFrameIntraEn & 0xFF);
  set_param(e, VENC_IndexParamPFrameIntraEn, &intraEn);
  setVbvBufferConfig(e, d);
  set_value(e, VENC_IndexParamRotation, map_ROTATE_E_to_VENC_Rotate_Angle(a.Rotate));
  set_value(e, VENC_IndexParamIQpOffset, static_cast<int32_t>(a.OptionWord));
  VencH264VideoSignal sig = h26x_video_signal(a);
  set_param(e, VENC_IndexParamH265VideoSignal, &sig);
  set_value(e, VENC_IndexParamIsNightCaseFlag, 0);
  int32_t hpf[5] = {0, 0, 0, 0, 0};
  set_param(e, VENC_IndexParamHighPassFilter, hpf);
  set_value(e, VENC_IndexParamProductCase, static_cast<int32_t>(d->chnAttr.RcAttr.p[16]));
  set_value(e, VENC_IndexParamSensorType, static_cast<int32_t>(d->chnAttr.RcAttr.p[17]));
}

void set_rotation(VideoEncoder* e, const VENC_ATTR_S& a) {
  set_value(e, VENC_IndexParamRotation, map_ROTATE_E_to_VENC_Rotate_Angle(a.Rotate));
}

// enc 515: source and destination colour space, both the channel's.
void set_colour_pair(VideoEncoder* e, const VENC_ATTR_S& a) {
  const int cs = map_v4l2_colorspace_to_VENC_COLOR_SPACE(a.ColorSpace);
  int32_t pair[2] = {cs, cs};
  set_param(e, VENC_IndexParamJpegVideoSignal, pair);
}

void jpeg_params(VideoEncData* d) {
  const VENC_ATTR_S& a = d->chnAttr.VeAttr;
  VideoEncoder* e = d->encLib;
  set_value(e, VENC_IndexParamJpegEncMode, 0);
  set_rotation(e, a);
  // A size of 0 sends nothing, which leaves the buffer size to the library. Still pictures do not
  // go through setVbvBufferConfig, so a given size is passed on without rounding or a minimum.
  if (a.BufSize != 0) set_value(e, VENC_IndexParamSetVsize, static_cast<int32_t>(a.BufSize));
  set_colour_pair(e, a);
}

// Sets up motion JPEG. It sends separate parameters instead of one record, and the rate-control
// mode decides whether a bit rate or a fixed quality goes out. Unlike jpeg_params it also needs a
// frame rate and a computed stream buffer.
void mjpeg_params(VideoEncData* d) {
  const VENC_CHN_ATTR_S& attr = d->chnAttr;
  VideoEncoder* e = d->encLib;
  set_value(e, VENC_IndexParamJpegEncMode, 1);
  switch (attr.RcAttr.RcMode) {
    case VENC_RC_MODE_MJPEGCBR: {
      const int32_t bitRate = static_cast<int32_t>(attr.RcAttr.p[3]);
      set_value(e, VENC_IndexParamBitrate, bitRate);
      // Lower and upper limit are the same number, which pins the rate to the configured one. The
      // quality sent after it is the record last stored by set_jpeg_param, which is why that
      // function keeps the record even when there is no encoder yet.
      int32_t range[2] = {bitRate, bitRate};
      set_param(e, VENC_IndexParamSetBitRateRange, range);
      set_param(e, VENC_IndexParamJpegQuality, &d->jpegParam);
      break;
    }
    case VENC_RC_MODE_MJPEGFIXQP:
      MPP_LOGW("not support temporary!");
      set_value(e, VENC_IndexParamJpegQuality, static_cast<int32_t>(attr.RcAttr.p[2]));
      break;
    default:
      MPP_LOGE("fatal error! wrong mjpeg rc mode[0x%x], check code!", attr.RcAttr.RcMode);
      break;
  }
  set_value(e, VENC_IndexParamFramerate, frame_rate_of(d, nullptr));
  setVbvBufferConfig(e, d);
  set_rotation(e, attr.VeAttr);
  set_colour_pair(e, attr.VeAttr);
}

// Changes the quality when it differs from the stored one; the record is
// kept in every case (a later start or comparison uses it).
ERRORTYPE set_jpeg_param(VideoEncData* d, const VENC_PARAM_JPEG_S* p) {
  if (p == nullptr) return kVencErrIllegal;
  if (d->encLib == nullptr) {
    MPP_LOGE("fatal error! vencLib is not create?");
  } else if (p->Qfactor != d->jpegParam.Qfactor) {
    VENC_PARAM_JPEG_S rec = *p;
    set_param(d->encLib, VENC_IndexParamJpegQuality, &rec);
  }
  d->jpegParam = *p;
  return SUCCESS;
}

// Converts and sends the EXIF data when its bytes differ from the stored copy, then stores it in
// either case. Without an encoder the call still succeeds and the data is just stored. Since equal
// data is not sent again, repeating a call has no effect on the encoder.
ERRORTYPE set_jpeg_exif(VideoEncData* d, const VENC_EXIFINFO_S* p) {
  if (p == nullptr) return kVencErrIllegal;
  if (d->encLib == nullptr) {
    MPP_LOGE("fatal error! vencLib is not create?");
  } else if (std::memcmp(p, &d->jpegExif, sizeof *p) != 0) {
    EXIFInfo exif;
    config_EXIFInfo_By_VENC_EXIFINFO_S(*p, &exif);
    set_param(d->encLib, VENC_IndexParamJpegExifInfo, &exif);
  }
  d->jpegExif = *p;
  return SUCCESS;
}

ERRORTYPE get_jpeg_thumb(VideoEncData* d, VENC_JPEG_THUMB_BUFFER_S* out) {
  if (out == nullptr) return kVencErrIllegal;
  if (d->encLib == nullptr) {
    MPP_LOGE("fatal error! vencLib is not create?");
    return SUCCESS;
  }
  EXIFInfo exif;
  // Zeroed first, so that a field the library leaves alone reads as a null address and length 0
  // instead of stack garbage. The caller gets the address found in the record; the thumbnail bytes
  // are not copied here.
  std::memset(&exif, 0, sizeof exif);
  VideoEncGetParameter(d->encLib, VENC_IndexParamJpegExifInfo, &exif);
  out->ThumbAddrVir = exif.thumbAddr;
  out->ThumbLen = exif.thumbLen;
  return SUCCESS;
}

// Guesses a bit rate in Kbit/s for the fixed-QP modes, which have none configured, so that
// setVbvBufferConfig can size the stream buffer. The table follows the codec and the row follows
// the picture size: H.264 at 1920x1080 is 2073600 pixels, which just reaches the second row and
// gives 12288.
int32_t estimateBitRate(uint32_t mode, int64_t pixels) {
  const int32_t h264[4] = {20480, 12288, 8192, 4096};
  const int32_t h265[4] = {10240, 6144, 4096, 2048};
  const int32_t mjpeg[4] = {40960, 24576, 16384, 8192};
  const int32_t* t = nullptr;
  if (mode == VENC_RC_MODE_H264FIXQP) t = h264;
  if (mode == VENC_RC_MODE_H265FIXQP) t = h265;
  if (mode == VENC_RC_MODE_MJPEGFIXQP) t = mjpeg;
  if (t == nullptr) {
    MPP_LOGE("fatal error! unsupport rc mode[0x%x], use default[%d]Kbit/s", mode, 24576);
    return 24576;
  }
  // The limits are 3840x2160, 1920x1080 and 1280x720 in pixels and are inclusive. They must be
  // tested from the largest down, or a big picture would stop at a smaller row.
  if (pixels >= 8294400) return t[0];
  if (pixels >= 2073600) return t[1];
  if (pixels >= 921600) return t[2];
  return t[3];
}

ERRORTYPE set_frame_rate(VideoEncData* d, const VENC_FRAME_RATE_S* r) {
  if (r == nullptr) return kVencErrIllegal;
  // A destination below 1 would turn frame-rate control into a division by
  // zero; a source below 1 is no rate either.
  if (r->DstFrmRate < 1 || r->SrcFrmRate < 1) {
    MPP_LOGE("fatal error! invalid frame rate src[%d] dst[%d]!", r->SrcFrmRate, r->DstFrmRate);
    return kVencErrIllegal;
  }
  // Held to the end, so that the rates and the frame-dropping state change together. Calling
  // frame_rate_of from below this point would deadlock on the same mutex.
  std::lock_guard<std::mutex> lock(d->frameRateLock);
  if (d->state == COMP_StateExecuting) {
    MPP_LOGW("venc_set_src_frm_rate:%d-%d-%d", d->dstFrameRate, d->srcFrameRate, r->DstFrmRate);
  }
  d->srcFrameRate = r->SrcFrmRate;
  d->dstFrameRate = r->DstFrmRate;
  // Dropping is needed just when fewer frames go out than come in: 30 to 15 turns it on, 25 to 25
  // or 15 to 30 turns it off. The base timestamp of -1 discards the old timing; turning it off
  // also clears the next timestamp and the count.
  if (r->DstFrmRate < r->SrcFrmRate) {
    d->frcOn = true;
    d->frcBasePts = -1;
  } else {
    d->frcOn = false;
    d->frcBasePts = d->frcNextPts = -1;
    d->frcCount = 0;
  }
  // The library is told directly when the component is idle with an encoder. In other states the
  // rates are just stored, and the next initialisation picks them up through frame_rate_of.
  if (d->state == COMP_StateIdle && d->encLib != nullptr) {
    set_value(d->encLib, VENC_IndexParamFramerate, r->DstFrmRate);
  }
  return SUCCESS;
}

// Hands out the stream headers (the parameter sets) as a pointer and length, not as a copy. With
// an encoder they come from the library, which is initialised first if need be, and a copy is
// cached. Once the encoder is gone, that copy answers instead; an empty cache gives
// kVencErrNullPtr.
ERRORTYPE extra_data(VideoEncData* d, VencHeaderDataS* out) {
  if (out == nullptr) return kVencErrIllegal;
  if (d->encLib == nullptr) {
    OutLock lock(d);
    if (d->spsPpsCache.empty()) return kVencErrNullPtr;
    out->pBuffer = d->spsPpsCache.data();
    out->nLength = static_cast<uint32_t>(d->spsPpsCache.size());
    return SUCCESS;
  }
  {
    // The flag is tested and the encoder initialised under the same lock, so two callers cannot
    // both initialise it. BirchvVideoEncInit does not take this lock itself, but it takes
    // frameRateLock inside, which fixes the order of the two.
    std::lock_guard<std::mutex> lock(d->encInitLock);
    if (!d->encInitialised) {
      const ERRORTYPE r = BirchvVideoEncInit(d);
      if (r != SUCCESS) {
        MPP_LOGE("fatal error! vdeclib init fail[0x%x]", static_cast<unsigned>(r));
        return r;
      }
    }
  }
  const uint32_t type = d->chnAttr.VeAttr.Type;
  // JPEG types have no such headers. The call succeeds and leaves the caller's record as it was,
  // though the encoder has been initialised by now.
  if (!venc_is_h26x(type)) return SUCCESS;
  VencHeaderData h{};
  const VENC_INDEXTYPE index = type == PT_H264 ? VENC_IndexParamH264SPSPPS : VENC_IndexParamH265Header;
  if (VideoEncGetParameter(d->encLib, index, &h) != 0) return kVencErrBusy;
  out->pBuffer = h.pBuffer;
  out->nLength = h.nLength;
  if (h.pBuffer != nullptr && h.nLength != 0) {
    OutLock lock(d);
    // Running out of memory costs just the cache: it is emptied so that no old headers stay
    // behind, and the caller still gets the library's pointer set above.
    try {
      d->spsPpsCache.assign(h.pBuffer, h.pBuffer + h.nLength);
    } catch (const std::bad_alloc&) {
      MPP_LOGE("fatal error! malloc fail!");
      d->spsPpsCache.clear();
    }
  }
  return SUCCESS;
}

ERRORTYPE set_3dnr(VideoEncData* d, const int32_t* level) {
  if (level == nullptr) return kVencErrIllegal;
  if (!venc_is_h26x(d->chnAttr.VeAttr.Type)) return kVencErrNotSupport;
  // Without an encoder the level is kept although an error is returned, and BirchvVideoEncInit
  // sends it later. With an encoder the level is stored after the library has accepted it, so a
  // refused level does not replace the old one.
  if (d->encLib == nullptr) {
    d->nr3dLevel = *level;
    return kVencErrNullPtr;
  }
  uint8_t b = static_cast<uint8_t>(*level & 0xFF);
  if (set_param(d->encLib, VENC_IndexParam3DFilter, &b) != 0) return kVencErrBusy;
  d->nr3dLevel = *level;
  return SUCCESS;
}

}  // namespace

// Turns the attribute's index into the profile_idc of the H.264 standard: 66 is Baseline, 77 Main
// and 100 High. Index 3 and unknown values are logged and encoded as Main.
int map_VENC_ATTR_H264_S_Profile_to_VENC_H264PROFILETYPE(uint32_t profile) {
  switch (profile) {
    case 0: return 66;
    case 1: return 77;
    case 2: return 100;
    case 3:
      MPP_LOGE("fatal error! not support SVC-T!");
      return 77;
    default:
      MPP_LOGE("fatal error! unknown h264 profile");
      return 77;
  }
}

namespace {

// Unpacks a fraction held in one word, with the numerator in the low half and the denominator in
// the high half: 0x00640001 gives 1 and 100, an exposure time of 1/100. Neither part can exceed
// 65535.
void split_rational(uint32_t packed, uint32_t out[2]) {
  out[0] = packed & 0xFFFFu;
  out[1] = packed >> 16;
}

template <size_t N, size_t M>
void copy_text(char (&dst)[N], const char (&src)[M]) {
  // The copy takes the full array and relies on equal sizes. If one of the two structures changed
  // its text length, this stops the build instead of reading past the source. No terminator is
  // added; the source must bring its own.
  static_assert(N == M, "texts keep their size");
  std::memcpy(dst, src, N);
}

}  // namespace

void config_EXIFInfo_By_VENC_EXIFINFO_S(const VENC_EXIFINFO_S& src, EXIFInfo* dst) {
  // Clears the fields that have no counterpart in the source, among them the thumbnail address and
  // length. Callers pass an uninitialised record, so without this the library would receive a
  // random pointer.
  std::memset(dst, 0, sizeof *dst);
  copy_text(dst->CameraMake, src.CameraMake);
  copy_text(dst->CameraModel, src.CameraModel);
  copy_text(dst->DateTime, src.DateTime);
  dst->ThumbWidth = src.ThumbWidth;
  dst->ThumbHeight = src.ThumbHeight;
  dst->Orientation = src.Orientation;
  split_rational(src.ExposureTime, dst->ExposureTime);
  split_rational(src.FNumber, dst->FNumber);
  dst->ISOSpeed = src.ISOSpeed;
  // The bias is not packed like the other fractions. The whole value becomes the numerator over a
  // denominator of 1.
  dst->ExposureBias[0] = src.ExposureBias;
  dst->ExposureBias[1] = 1;
  dst->MeteringMode = src.MeteringMode;
  split_rational(src.FocalLength, dst->FocalLength);
  dst->WhiteBalance = src.WhiteBalance;
  dst->enableGpsInfo = src.enableGpsInfo;
  dst->gps_latitude = src.gps_latitude;
  dst->gps_longitude = src.gps_longitude;
  dst->gps_altitude = src.gps_altitude;
  dst->gps_timestamp = src.gps_timestamp;
  copy_text(dst->gpsProcessMethod, src.gpsProcessMethod);
  copy_text(dst->CameraSerialNum, src.CameraSerialNum);
  dst->FocalLengthIn35mmFilm = src.FocalLengthIn35mmFilm;
  copy_text(dst->ImageName, src.ImageName);
  copy_text(dst->ImageDescription, src.ImageDescription);
  dst->ThumbQuality = src.ThumbQuality;
}

// Shifts the index by one: 0, 1 and 2 become 1, 2 and 3. A larger value is logged and gets 1, the
// same as index 0.
int map_VENC_ATTR_H265_S_Profile_to_VENC_H265PROFILETYPE(uint32_t profile) {
  if (profile <= 2) return static_cast<int>(profile) + 1;
  MPP_LOGE("fatal error! unknown h265 profile");
  return 1;
}

// Derives the stream buffer size and the frame length threshold from picture size and bit rate,
// then sends both. At 1920x1080 and 4194304 bit/s the threshold is 2073600 bytes; four seconds at
// 4096 Kbit/s add 2097152, so the buffer gets 4170752 bytes, above the minimum of 3110400.
ERRORTYPE setVbvBufferConfig(VideoEncoder* encLib, VideoEncData* d) {
  const VENC_ATTR_S& a = d->chnAttr.VeAttr;
  int64_t w, h;
  if (a.Type == PT_MJPEG) {
    w = a.pic.jpeg.PicWidth;
    h = a.pic.jpeg.PicHeight;
  } else {
    if (!venc_is_h26x(a.Type)) MPP_LOGW("unsupported venc type:0x%x, calculate minSize!", a.Type);
    w = a.pic.h26x.PicWidth;
    h = a.pic.h26x.PicHeight;
  }
  int64_t threshSize = w * h;
  // One and a half bytes per pixel, the size of an uncompressed 4:2:0 picture. It is taken before
  // the threshold is capped below, so at 3840x2160 the minimum is still 12441600 although the
  // threshold drops to 7340032.
  const int64_t minSize = threshSize * 3 / 2;
  const int32_t userThresh = a.Type == PT_MJPEG ? 0 : static_cast<int32_t>(a.ThreshSize);
  const int32_t userSize = static_cast<int32_t>(a.BufSize);
  if (threshSize > 0x700000) {
    MPP_LOGW("Be careful! threshSize[%d]bytes too large, reduce to 7MB", static_cast<int>(threshSize));
    threshSize = 0x700000;
  }
  const double seconds = 4.0;
  const int32_t bitRate = venc_bit_rate(d->chnAttr);
  // The configured rate is in bit/s and is divided down, while estimateBitRate already answers in
  // Kbit/s. The factor 128 in the next step is the number of bytes in one Kbit.
  const int32_t kbps = bitRate != 0 ? bitRate / 1024 : estimateBitRate(d->chnAttr.RcAttr.RcMode, w * h);
  int64_t vbvSize = threshSize + static_cast<int>(kbps * seconds * 128.0);
  if (vbvSize < minSize) vbvSize = minSize;
  // A size from the user replaces the computed one, the minimum included, and so must come after
  // it. The rounding up to whole KiB applies to both: 1000000 becomes 1000448.
  if (userSize > 0) vbvSize = userSize;
  vbvSize = (vbvSize + 1023) / 1024 * 1024;
  // The user's threshold is applied after the 7 MB cap and is not capped itself. For motion JPEG
  // it is 0 here, so the computed one stands.
  if (userThresh > 0) threshSize = userThresh;
  if (vbvSize <= threshSize) {
    MPP_LOGE("fatal error! vbvSize[%d] <= nThreshSize[%d]", static_cast<int>(vbvSize), static_cast<int>(threshSize));
  }
  set_value(encLib, VENC_IndexParamSetVsize, static_cast<int32_t>(vbvSize));
  set_value(encLib, VENC_IndexParamSetFrameLenThreshold, static_cast<int32_t>(threshSize));
  return SUCCESS;
}

// Test hook that schedules results for encoder_init. With channel 0, code 6 and count 2, the next
// two starts of channel 0 fail with kVencErrNoMem and the third reaches the library. A new call
// replaces the earlier schedule, and a count of 0 or less cancels it.
void VideoEncFailEncoderInits(int chn, int code, int count) {
  if (chn < 0 || chn >= VENC_MAX_CHN_NUM) return;
  std::lock_guard<std::mutex> lock(g_init_failures.lock);
  g_init_failures.code[chn] = code;
  g_init_failures.count[chn] = count > 0 ? count : 0;
}

// Sends the codec's parameters, initialises the library with the picture geometry, then sets the
// flag and sends the rest. A missing encoder gives a warning and SUCCESS, but the flag stays
// unset. The caller handles encInitLock and checks the flag first, as extra_data does, because
// nothing here stops a second run.
ERRORTYPE BirchvVideoEncInit(VideoEncData* d) {
  VideoEncoder* e = d->encLib;
  if (e == nullptr) {
    MPP_LOGW("the video encoder do not creat!!");
    return SUCCESS;
  }
  const VENC_ATTR_S& a = d->chnAttr.VeAttr;
  VencInitConfig cfg{};
  uint32_t dw = 0, dh = 0;
  if (a.Type == PT_H264) {
    h264_params(d);
    venc_dst_size(a, &dw, &dh);
  } else if (a.Type == PT_H265) {
    h265_params(d);
    venc_dst_size(a, &dw, &dh);
  } else if (a.Type == PT_JPEG) {
    jpeg_params(d);
    venc_dst_size(a, &dw, &dh);
  } else if (a.Type == PT_MJPEG) {
    mjpeg_params(d);
    venc_dst_size(a, &dw, &dh);
  } else {
    MPP_LOGE("fatal error! unknown venc type:0x%x", a.Type);
  }
  cfg.nInputWidth = a.SrcPicWidth;
  cfg.nInputHeight = a.SrcPicHeight;
  cfg.nDstWidth = dw;
  cfg.nDstHeight = dh;
  // Rounds the source width up to a multiple of 16: 1920 stays 1920 and 1000 becomes 1008. An
  // unknown codec leaves the destination width at 0 and so gets a stride of 0. A stride that
  // differs from the width is logged below and still used.
  cfg.nStride = dw != 0 ? (a.SrcPicWidth + 15) / 16 * 16 : 0;
  cfg.eInputFormat = map_PIXEL_FORMAT_E_to_VENC_PIXEL_FMT(a.PixelFormat);
  cfg.nOption[0] = 0;
  // Separates the LBC formats that share one library pixel format: 2.0X sets the first of these
  // flags, 2.5X the second, and 1.0X neither.
  cfg.nOption[1] = a.PixelFormat == PIXEL_FMT_LBC_2_0X ? 1 : 0;
  cfg.nOption[2] = a.PixelFormat == PIXEL_FMT_LBC_2_5X ? 1 : 0;
  cfg.nOption[3] = 1;
  if (cfg.nStride != a.SrcPicWidth) {
    MPP_LOGE("fatal error! srcWidth[%d]!=srcStride[%d]", a.SrcPicWidth, cfg.nStride);
  }
  const int r = encoder_init(e, &cfg, d->chn.ChnId);
  if (r != 0) {
    MPP_LOGE("fatal error VideoEncInit fail:%x", static_cast<unsigned>(r));
    // Any failure leaves the encoder uninitialised: no flag, no further
    // parameters, so the next start tries again.
    if (r == 25) return kVencErrLower25;
    // Known library codes are translated into the component's own; other codes go back to the
    // caller unchanged, so a caller may see either kind.
    if (r == 6) return kVencErrNoMem;
    if (r == 8) return kVencErrNullPtr;
    return r;
  }
  // Set as soon as the library is initialised. Failures of the settings that follow are at most
  // logged, so they do not undo the start or cause another one.
  d->encInitialised = true;
  if (d->veFreq != 0) {
    const int f = VideoEncoderSetFreq(e, d->veFreq);
    if (f < 0) MPP_LOGE("VideoEncoderSetFreq %d error, ret is %d", d->veFreq, f);
  }
  if (venc_is_h26x(a.Type)) {
    VencSaveBSFile bs{};
    if (set_param(e, VENC_IndexParamSaveBSFile, &bs) != 0) MPP_LOGE("fatal error! can not save bs file!");
  }
  int32_t proc[4] = {1, 30, 1000, 1000};
  if (set_param(e, VENC_IndexParamProcSet, proc) != 0) MPP_LOGE("fatal error! can not open proc info!");
  if (set_value(e, VENC_IndexParamChannelNum, d->chn.ChnId) != 0) {
    MPP_LOGE("fatal error! set channel num[%d] fail", d->chn.ChnId);
  }
  if (venc_is_h26x(a.Type)) {
    uint8_t grey = 0;
    set_param(e, VENC_IndexParamChmoraGray, &grey);
    // Brings in the level that set_3dnr stored, including one that was set before the encoder
    // existed.
    uint8_t nr = static_cast<uint8_t>(d->nr3dLevel & 0xFF);
    set_param(e, VENC_IndexParam3DFilter, &nr);
  }
  set_value(e, VENC_IndexParamDropOverflowFrame, 0);
  return SUCCESS;
}

// Answers a query by index; the index also decides what p must point to, and nothing checks that
// the two match. For the port queries the caller fills in portIndex beforehand, which is read
// before the record is overwritten.
ERRORTYPE VideoEncGetConfig(COMP_HANDLETYPE h, COMP_INDEXTYPE index, void* p) {
  VideoEncData* d = venc_data_of(h);
  if (d == nullptr) return kVencErrIllegal;
  switch (static_cast<int>(index)) {
    case COMP_IndexParamPortDefinition: {
      auto* def = static_cast<COMP_PARAM_PORTDEFINITIONTYPE*>(p);
      if (def == nullptr || def->portIndex > kVencPortOut) return kVencErrIllegal;
      *def = d->portDef[def->portIndex];
      return SUCCESS;
    }
    case COMP_IndexParamCompBufferSupplier: {
      auto* s = static_cast<COMP_PARAM_BUFFERSUPPLIERTYPE*>(p);
      if (s == nullptr || s->portIndex > kVencPortOut) return kVencErrIllegal;
      *s = d->supplier[s->portIndex];
      return SUCCESS;
    }
    case COMP_IndexVendorTunnelInfo: {
      auto* t = static_cast<COMP_INTERNAL_TUNNELINFOTYPE*>(p);
      if (t == nullptr || t->portIndex > kVencPortOut) return kVencErrIllegal;
      *t = d->tunnelInfo[t->portIndex];
      return SUCCESS;
    }
    case COMP_IndexVendorMPPChannelInfo:
      if (p == nullptr) return kVencErrIllegal;
      *static_cast<MPP_CHN_S*>(p) = d->chn;
      return SUCCESS;
    case COMP_IndexVendorVencChnAttr:
      // Returns the attributes as they are stored now. After an initialisation they include its
      // corrections, such as adjusted QPs or a filled-in IDR interval, and may differ from what
      // was set.
      if (p == nullptr) return kVencErrIllegal;
      *static_cast<VENC_CHN_ATTR_S*>(p) = d->chnAttr;
      return SUCCESS;
    case COMP_IndexVendorVencGetStream: {
      auto* req = static_cast<VEncStream*>(p);
      if (req == nullptr) return kVencErrIllegal;
      return VideoEncGetStream(d, req->pStream, req->nMilliSec);
    }
    case COMP_IndexVendorVencExtraData:
      return extra_data(d, static_cast<VencHeaderDataS*>(p));
    case COMP_IndexVendorVencJpegThumbBuffer:
      return get_jpeg_thumb(d, static_cast<VENC_JPEG_THUMB_BUFFER_S*>(p));
    default:
      MPP_LOGE("fatal error! unknown getConfig Index[0x%x]", static_cast<unsigned>(index));
      return kVencErrNotSupport;
  }
}

ERRORTYPE VideoEncSetConfig(COMP_HANDLETYPE h, COMP_INDEXTYPE index, void* p) {
  VideoEncData* d = venc_data_of(h);
  if (d == nullptr) return kVencErrIllegal;
  switch (static_cast<int>(index)) {
    case COMP_IndexVendorMPPChannelInfo:
      if (p == nullptr) return kVencErrIllegal;
      d->chn = *static_cast<const MPP_CHN_S*>(p);
      return SUCCESS;
    case COMP_IndexVendorVencChnAttr:
      if (p == nullptr) return kVencErrIllegal;
      // Replaces all attributes at once, and with them the corrections made by an earlier
      // initialisation. Nothing is sent to the encoder here; the values reach it in
      // BirchvVideoEncInit.
      d->chnAttr = *static_cast<const VENC_CHN_ATTR_S*>(p);
      d->compressedSource = d->chnAttr.VeAttr.PixelFormat == PIXEL_FMT_NONE;
      return SUCCESS;
    case COMP_IndexVendorVencResetChannel:
      return VideoEncResetChannel(d, true);
    case COMP_IndexVendorVencRecvPicParam: {
      const auto* r = static_cast<const VENC_RECV_PIC_PARAM*>(p);
      std::lock_guard<std::mutex> lock(d->recvLimitLock);
      // A null record or a count of 0 or less removes the limit. The counter restarts in either
      // case, so a limit of 5 set after 3 pictures allows 5 more.
      d->recvLimitOn = r != nullptr && r->RecvPicNum > 0;
      d->recvLimit = d->recvLimitOn ? r->RecvPicNum : 0;
      d->recvCount = 0;
      return SUCCESS;
    }
    case COMP_IndexVendorVencReleaseStream:
      return VideoEncReleaseStream(d, static_cast<VENC_STREAM_S*>(p));
    case COMP_IndexVendorVencRequestIDR:
      if (d->encLib == nullptr) return kVencErrNullPtr;
      return set_param(d->encLib, VENC_IndexParamForceKeyFrame, nullptr) == 0 ? SUCCESS : kVencErrBusy;
    case COMP_IndexVendorVencJpegParam:
      return set_jpeg_param(d, static_cast<const VENC_PARAM_JPEG_S*>(p));
    case COMP_IndexVendorVencJpegExifInfo:
      return set_jpeg_exif(d, static_cast<const VENC_EXIFINFO_S*>(p));
    case COMP_IndexVendorVencFrameRate:
      return set_frame_rate(d, static_cast<const VENC_FRAME_RATE_S*>(p));
    case COMP_IndexVendorVencRefParam: {
      if (p == nullptr) return kVencErrIllegal;
      d->refParam = *static_cast<const VENC_PARAM_REF_S*>(p);
      // A base of 0 switches the reference structure off. Both values are just stored; h264_params
      // and h265_params send them at the next initialisation.
      d->refEnable = d->refParam.Base != 0 ? 1 : 0;
      return SUCCESS;
    }
    case COMP_IndexVendorVencIntraRefresh: {
      const auto* r = static_cast<const VENC_PARAM_INTRA_REFRESH_S*>(p);
      // A null record is accepted as nothing to do, unlike in most of the other cases.
      if (r == nullptr) return SUCCESS;
      if (!venc_is_h26x(d->chnAttr.VeAttr.Type)) {
        MPP_LOGE("fatal error! encodeType[0x%x] don't support intraRefresh", d->chnAttr.VeAttr.Type);
      } else if (d->encLib == nullptr) {
        MPP_LOGE("fatal error! why venclib is NULL?");
      } else {
        int32_t rec[2] = {r->bRefreshEnable, r->RefreshLineNum};
        set_param(d->encLib, VENC_IndexParamH264CyclicIntraRefresh, rec);
        // Turning the refresh on also turns on intra coding in P frames, and stores that so the
        // next initialisation sends it again. Turning the refresh off leaves the P-frame setting
        // as it is.
        if (r->bRefreshEnable != 0) {
          uint8_t on = 1;
          set_param(d->encLib, VENC_IndexParamPFrameIntraEn, &on);
          d->chnAttr.VeAttr.PFrameIntraEn = 1;
        }
      }
      return SUCCESS;
    }
    case COMP_IndexVendorVencSmartP:
      if (p == nullptr) return SUCCESS;
      if (!venc_is_h26x(d->chnAttr.VeAttr.Type)) {
        MPP_LOGE("fatal error! encodeType[0x%x] don't support smartP", d->chnAttr.VeAttr.Type);
      } else if (d->encLib == nullptr) {
        MPP_LOGE("fatal error! why venclib is NULL?");
      } else {
        // The caller's record goes to the library as it is and no copy is kept, so an encoder
        // created later has to be given it again.
        set_param(d->encLib, VENC_IndexParamSmartFuntion, p);
      }
      return SUCCESS;
    case COMP_IndexVendorVencVeFreq:
      if (p == nullptr) return kVencErrIllegal;
      // Takes effect in BirchvVideoEncInit, after the library has started; 0 leaves the frequency
      // alone. Changing it on an initialised encoder does nothing until the next initialisation.
      d->veFreq = *static_cast<const int32_t*>(p);
      return SUCCESS;
    case COMP_IndexVendorVenc3DNR:
      return set_3dnr(d, static_cast<const int32_t*>(p));
    case COMP_IndexVendorVencSVCSkip:
      if (d->chnAttr.VeAttr.Type != PT_H264) {
        MPP_LOGE("fatal error, SVC skip is just for H264!");
        return kVencErrNotSupport;
      }
      if (d->encLib == nullptr) {
        MPP_LOGE("fatal error! encLib is not created?");
        return kVencErrNullPtr;
      }
      if (p == nullptr) return kVencErrIllegal;
      return set_param(d->encLib, VENC_IndexParamH264SVCSkip, p) == 0 ? SUCCESS : kVencErrBusy;
    case COMP_IndexVendorVencForbidDiscard:
      if (p == nullptr) return kVencErrIllegal;
      d->forbidDiscard = *static_cast<const int32_t*>(p) != 0 ? 1 : 0;
      return SUCCESS;
    case COMP_IndexParamCompBufferSupplier: {
      const auto* s = static_cast<const COMP_PARAM_BUFFERSUPPLIERTYPE*>(p);
      if (s == nullptr || s->portIndex > kVencPortOut) return kVencErrIllegal;
      d->supplier[s->portIndex] = *s;
      return SUCCESS;
    }
    default:
      MPP_LOGE("fatal error! unknown setConfig Index[0x%x]", static_cast<unsigned>(index));
      return kVencErrNotSupport;
  }
}
