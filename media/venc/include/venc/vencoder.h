// Public interface of the encoder library: the records that cross the API
// (base configuration, input picture, output frame), the codec type, the
// parameter index and the encoder API itself. The media platform's video
// encoder component and the command-line driver call it; everything else
// of the library sits behind it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "venc/ion_alloc.h"
#include "veZq.h"

enum VENC_CODEC_TYPE {
  VENC_CODEC_H264 = 0,
  VENC_CODEC_JPEG = 1,
  VENC_CODEC_H264_VER2 = 2,  // chosen by the library, never asked for
  VENC_CODEC_H265 = 3,
};

// Source pixel formats (values of the media platform).
enum VENC_PIXEL_FMT {
  VENC_PIXEL_YUV420SP = 0,  // NV12
  VENC_PIXEL_YVU420SP = 1,  // NV21
  VENC_PIXEL_YUV420P = 2,   // I420
  VENC_PIXEL_YVU420P = 3,
  VENC_PIXEL_YUV422SP = 4,
  VENC_PIXEL_YVU422SP = 5,
  VENC_PIXEL_YUV422P = 6,
  VENC_PIXEL_YVU422P = 7,
  VENC_PIXEL_YUYV422 = 8,
  VENC_PIXEL_UYVY422 = 9,
  VENC_PIXEL_YVYU422 = 10,
  VENC_PIXEL_VYUY422 = 11,
  VENC_PIXEL_ABGR = 12,
  VENC_PIXEL_ARGB = 13,
  VENC_PIXEL_BGRA = 14,
  VENC_PIXEL_RGBA = 15,
  VENC_PIXEL_TILE_32X32 = 16,
  VENC_PIXEL_TILE_128X32 = 17,
  VENC_PIXEL_AFBC_ZQ = 18,
  VENC_PIXEL_LBC_ZQ = 19,
};

// Base configuration (eleven words; the library fills the three
// references itself in VideoEncInit).
struct VencInitConfig {
  uint32_t flags0;  // device flag word; its first byte selects length-prefixed frames (H.264)
  uint32_t nInputWidth;
  uint32_t nInputHeight;
  uint32_t nDstWidth;
  uint32_t nDstHeight;
  uint32_t nStride;
  int32_t eInputFormat;  // VENC_PIXEL_FMT
  MemOpsS* memops;
  VeOpsS* veOpsS;
  VeContext* pVeOpsSelf;
  // Option bytes: [1] and [2] go to the device (compressed-format ratio
  // flags); [3] nonzero: the bitstream buffer has no CPU cache.
  uint8_t nOption[4];
};

struct VencRoiRegion {
  int32_t bEnable;
  int32_t index;  // 0..7
  int32_t nQPoffset;
  uint8_t bRoiMode;  // the eighth bit of the region's QP byte
  int32_t nLeft;
  int32_t nTop;
  int32_t nWidth;
  int32_t nHeight;
};

// The alter-frame record (index 1024): the background outside its regions
// is coded at the destination frame rate.
struct VencAlterFrame {
  uint8_t bEnable;
  int32_t nSrcFrameRate;
  int32_t nDstFrameRate;
  VencRoiRegion roi[8];
};
static_assert(sizeof(VencAlterFrame) == 268, "the alter-frame record is 268 bytes");

struct VencCropInfo {
  int32_t nLeft;
  int32_t nTop;
  int32_t nWidth;
  int32_t nHeight;
};

struct VencInputBuffer {
  int32_t nID;
  int64_t nPts;  // microseconds
  uint32_t nFlag;  // bit 0: ask for a key frame
  uint32_t pAddrPhyY;
  uint32_t pAddrPhyC;
  uint8_t* pAddrVirY;
  uint8_t* pAddrVirC;
  int32_t bEnableCorp;
  VencCropInfo sCropInfo;
  int32_t bUseInputBufferRoi;
  VencRoiRegion roi[8];
  uint8_t bColorFormatOverride;
  int32_t eColorFormat;
  int32_t envInfo[2];
};

struct VencOutputBuffer {
  int32_t nID;
  int64_t nPts;
  uint32_t nFlag;  // bit 0 key frame
  uint32_t nSize0;
  uint32_t nSize1;
  uint8_t* pData0;
  uint8_t* pData1;
  int32_t frameInfo[5];
  uint32_t nSize2;
  uint8_t* pData2;
};

// Parameter index; see the device code for what each codec accepts.
enum VENC_INDEXTYPE {
  VENC_IndexParamBitrate = 0,
  VENC_IndexParamFramerate = 1,
  VENC_IndexParamMaxKeyInterval = 2,
  VENC_IndexParamIfilter = 3,
  VENC_IndexParamRotation = 4,
  VENC_IndexParamSliceHeight = 5,
  VENC_IndexParamForceKeyFrame = 6,
  VENC_IndexParamMotionDetectEnable = 7,
  VENC_IndexParamMotionDetectStatus = 8,
  VENC_IndexParamRgb2Yuv = 9,
  VENC_IndexParamYuv2Yuv = 10,
  VENC_IndexParamROIConfig = 11,
  VENC_IndexParamStride = 12,
  VENC_IndexParamColorFormat = 13,
  VENC_IndexParamSize = 14,
  VENC_IndexParamSetVsize = 15,
  VENC_IndexParamVbvInfo = 16,
  VENC_IndexParamSuperFrameConfig = 17,
  VENC_IndexParamSetPSkip = 18,
  VENC_IndexParamQpOffsetV1 = 19,
  VENC_IndexParamSaveBSFile = 20,
  VENC_IndexParamIspWord = 21,

  VENC_IndexParamH264Param = 0x100,
  VENC_IndexParamH264SPSPPS = 0x101,
  VENC_IndexParamH264QPRange = 0x102,
  VENC_IndexParamH264ProfileLevel = 0x103,
  VENC_IndexParamH264EntropyCodingCABAC = 0x104,
  VENC_IndexParamH264CyclicIntraRefresh = 0x105,
  VENC_IndexParamH264FixQP = 0x106,
  VENC_IndexParamH264SVCSkip = 0x107,
  VENC_IndexParamH264AspectRatio = 0x108,
  VENC_IndexParamFastEnc = 0x109,
  VENC_IndexParamH264VideoSignal = 0x10A,
  VENC_IndexParamH264VideoTiming = 0x10B,
  VENC_IndexParamChmoraGray = 0x10C,
  VENC_IndexParamIQpOffset = 0x10D,

  VENC_IndexParamJpegQuality = 0x200,
  VENC_IndexParamJpegExifInfo = 0x201,
  VENC_IndexParamJpegEncMode = 0x202,
  VENC_IndexParamJpegVideoSignal = 0x203,
  VENC_IndexParamSetFrameLenThreshold = 0x205,
  VENC_IndexParamSetKeepWord = 0x206,
  VENC_IndexParamSetBitRateRange = 0x207,

  VENC_IndexParamH265Param = 0x300,
  VENC_IndexParamH265Gop = 0x301,
  VENC_IndexParamRcWindow = 0x302,
  VENC_IndexParamH265LongTermRefresh = 0x303,
  VENC_IndexParamH265Header = 0x304,
  VENC_IndexParamH265Coef = 0x305,
  VENC_IndexParamH265TransformSkip = 0x306,
  VENC_IndexParamH265Sao = 0x307,
  VENC_IndexParamH265Deblocking = 0x308,
  VENC_IndexParamH265Timing = 0x309,
  VENC_IndexParamH265IntraPeriod = 0x30A,
  VENC_IndexParamQPMap = 0x30B,
  VENC_IndexParamMBSumInfoOutput = 0x30C,
  VENC_IndexParamMBInfoOutput = 0x30D,
  VENC_IndexParamH265AspectRatio = 0x30E,
  VENC_IndexParamH265VideoSignal = 0x30F,
  VENC_IndexParamH265ChromaLoc = 0x310,
  VENC_IndexParamH265DisplayWindow = 0x311,
  VENC_IndexParamH265BitstreamRestriction = 0x312,

  VENC_IndexParamAlterFrame = 0x400,
  VENC_IndexParamVirtualIFrame = 0x401,
  VENC_IndexParamChannelNum = 0x402,
  VENC_IndexParamProcSet = 0x403,
  VENC_IndexParamSetOverlay = 0x404,
  VENC_IndexParamAllParams = 0x405,
  VENC_IndexParamBrightness = 0x406,
  VENC_IndexParamSmartFuntion = 0x407,
  VENC_IndexParamSmartEngine = 0x408,
  VENC_IndexParamEngineMode = 0x409,
  VENC_IndexParamHighPassFilter = 0x40A,
  VENC_IndexParamPFrameIntraEn = 0x40B,
  VENC_IndexParamEncodeTimeEn = 0x40C,
  VENC_IndexParamGetEncodeStatistics = 0x40D,
  VENC_IndexParam3DFilter = 0x40E,
  VENC_IndexParamIntra4x4On = 0x40F,

  VENC_IndexParamSetNullFrame = 0x500,
  VENC_IndexParamGetThumbYUV = 0x501,
  VENC_IndexParamSetThumbRatio = 0x502,
  VENC_IndexParamAdaptiveIntraInP = 0x503,
  VENC_IndexParamUpdateBaseConfig = 0x504,
  VENC_IndexParamZeroStuffing = 0x505,
  VENC_IndexParamRoiSet = 0x506,
  VENC_IndexParamDropOverflowFrame = 0x507,
  VENC_IndexParamIsNightCaseFlag = 0x508,
  VENC_IndexParamProductCase = 0x509,
  VENC_IndexParamSensorType = 0x50A,
  VENC_IndexParamEnableGetBinImage = 0x50B,
  VENC_IndexParamGetBinImageData = 0x50C,
  VENC_IndexParamEnableMvInfo = 0x50D,
  VENC_IndexParamGetMvInfoData = 0x50E,
  VENC_IndexParamSetLVAdjTh = 0x50F,
};

// Index 256: the H.264 parameter record (81 words, as the media platform
// fills it).
struct VencH264GopBlock {
  uint8_t bValid;  // word 11, first byte
  uint8_t pad0[3];
  int32_t eGopMode;        // 1 normal P, 3 and 6 two-reference modes
  int32_t nVirtualIPeriod;
  int32_t nBasePeriod;
  uint8_t bAdvancedRef;    // word 15, first byte
  uint8_t pad1[3];
  int32_t nBase;
  int32_t nEnhance;
  uint8_t bRefBaseEn;      // word 18, first byte
  uint8_t pad2[3];
};

struct VencH264Param {
  int32_t nProfile;  // 66, 77, 100
  int32_t nLevel;    // 10..51
  int32_t bEntropyCodingCABAC;
  int32_t nMaxqp;
  int32_t nMinqp;
  int32_t nFramerate;     // fps
  int32_t nSrcFramerate;  // fps
  int32_t nBitrate;       // bit/s
  int32_t nMaxKeyInterval;
  int32_t nCodingMode;    // 0 frame, 1 field
  VencH264GopBlock sGop;  // words 11-18
  int32_t eRcMode;        // word 19: 0 CBR, 1 VBR, 2 AVBR, 3 QPMAP, 4 FIXQP
  int32_t reserved0[11];  // words 20-30
  int32_t nAvbrMinIQp;    // word 31
  int32_t reserved1;      // word 32
  int32_t nMaxBitRate;    // word 33 (VBR/AVBR)
  int32_t nMovingTh;      // word 34 (VBR)
  int32_t nQuality;       // word 35 (VBR/AVBR)
  int32_t bFixQp;         // words 36-38
  int32_t nFixQpI;
  int32_t nFixQpP;
  int32_t reserved2[43];  // up to 81 words
};
static_assert(sizeof(VencH264Param) == 324, "H.264 parameter record is 81 words");

// Index 768: the H.265 parameter record (82 words, as the media platform
// fills it). The rate-control block is 63 words (numbered from 0 below);
// the media platform puts the VBR/AVBR words at its words 14-16 and the
// fixed-QP triple at 17-19.
struct VencH265RcBlock {
  int32_t eRcMode;  // 0 CBR, 1 VBR, 2 AVBR, 3 QPMAP, 4 FIXQP
  uint8_t bSetMadTh;
  uint8_t nMadThI[12];
  uint8_t nMadThP[12];
  uint8_t pad0[3];
  int32_t reserved0[4];     // words 8-11
  int32_t nAvbrMinIQp;      // word 12
  int32_t reserved1;        // word 13
  int32_t nMaxBitRate;      // word 14 (VBR, AVBR)
  int32_t nMovingTh;        // word 15 (VBR)
  int32_t nQuality;         // word 16 (VBR quality, AVBR encoding quality)
  int32_t bFixQp;           // words 17-19
  int32_t nFixQpI;
  int32_t nFixQpP;
  int32_t reserved2[43];
};
static_assert(sizeof(VencH265RcBlock) == 252, "H.265 rate-control block is 63 words");

struct VencH265RefBlock {
  uint8_t bValid;
  uint8_t pad0[3];
  int32_t eGopMode;  // 1 normal P, 3 long-term, 4 base period, 5 and 6 virtual I
  int32_t nVirtualIPeriod;
  int32_t nMode4Period;
  int32_t nWords[4];  // the first byte of the first word is cleared in modes 3-6
};
static_assert(sizeof(VencH265RefBlock) == 32, "H.265 reference block is 8 words");

struct VencH265Param {
  int32_t idr_period;
  int32_t nProfile;  // 1 Main, 2 Main 10
  int32_t nLevel;    // level_idc
  int32_t nQPMax;
  int32_t nQPMin;
  int32_t nFramerate;     // fps
  int32_t nSrcFramerate;  // fps
  int32_t nBitrate;       // bit/s
  int32_t nUnused;
  int32_t nGopSize;
  int32_t nInitQp;
  VencH265RcBlock sRc;
  VencH265RefBlock sRef;
};
static_assert(sizeof(VencH265Param) == 328, "H.265 parameter record is 328 bytes");

// One position of an H.265 GOP structure (index 769).
struct VencH265RpsPair {
  int32_t delta_poc;
  int32_t use;  // 0 dropped, 1 short-term reference, 2 kept, 4 second reference
};
struct VencH265GopEntry {
  int32_t frame_type;  // 1 P, 2 I, 18 IDR
  int32_t poc;
  int32_t spare;
  int32_t tc_offset_div2;
  int32_t beta_offset_div2;
  int32_t num_ref_pics;
  int32_t num_ref_active;
  int32_t unused[8];
  uint8_t lt_flag;
  uint8_t pad0[3];
  int32_t lt_poc;
  uint8_t inter_rps_pred;
  uint8_t pad1[3];
  int32_t delta_idx;
  int32_t delta_rps;
  int32_t num_pairs;
  VencH265RpsPair pairs[5];
};

// Index 769: a GOP structure.
struct VencH265GopStruct {
  int32_t gop_size;  // 1..63
  int32_t intra_period;
  int32_t max_dec_pic_buffering;
  uint8_t num_ref_idx_l0_default;
  uint8_t num_ref_idx_l1_default;
  uint8_t pad0[2];
  VencH265GopEntry entries[65];
  uint8_t rps_in_sps;
  uint8_t use_lt_ref;
  uint8_t entries_given;
  uint8_t pad1;
};

// Index 1037 (get): encode timing in microseconds.
struct VencEncodeTimeS {
  int32_t frame_num;
  int64_t curr_enc_time;
  int64_t curr_empty_time;
  int64_t avr_enc_time;
  int64_t avr_empty_time;
  int64_t max_enc_time;
  int32_t max_enc_time_frame_id;
  int64_t max_empty_time;
  int32_t max_empty_time_frame_id;
};

// Index 257: the stream header.
struct VencHeaderData {
  uint8_t* pBuffer;
  uint32_t nLength;
};

// Index 264.
struct VencH264AspectRatio {
  uint8_t aspect_ratio_idc;
  uint16_t sar_width;
  uint16_t sar_height;
};

// Index 266.
struct VencH264VideoSignal {
  int32_t video_format;
  int32_t full_range_flag;
  int32_t src_colour_primaries;
  int32_t dst_colour_primaries;
};

// Index 267.
struct VencH264VideoTiming {
  uint32_t num_units_in_tick;
  uint32_t time_scale;
  uint32_t fixed_frame_rate_flag;
};

// Index 20: save the bitstream to a file.
struct VencSaveBSFile {
  char filename[256];
  uint8_t save_bsfile_flag;
  uint8_t pad[3];
  uint32_t save_start_time;  // ms of pts
  uint32_t save_end_time;
};
static_assert(sizeof(VencSaveBSFile) == 268, "save-bitstream record is 268 bytes");

struct VencQPRange {
  int32_t nMaxqp;
  int32_t nMinqp;
};

struct VencFixQP {
  int32_t bEnable;
  int32_t nIQp;
  int32_t nPQp;
};

struct VencSize {
  int32_t nWidth;
  int32_t nHeight;
};

// Index 16.
struct VencVbvInfo {
  int32_t vbv_size;
  int32_t frames_waiting;
  int32_t bytes_used;
  int32_t max_frame_len;
};

// Index 780 (get): sums over the MBs of the last frame with statistics on.
struct VencMBSumInfo {
  uint32_t sum_mb_qp;    // first per-MB statistic
  uint32_t sum_mb_type;  // second per-MB statistic
  uint64_t sum_sse;      // luma squared error of the reconstruction
  uint32_t reserved[2];
};
static_assert(sizeof(VencMBSumInfo) == 24, "MB summary is six words");

// One MB of index 781's output. The two statistics are passed through as
// the engine gives them: the MB's QP and its kind (bit 0 intra, bit 1
// skipped, bit 2 moving).
struct VencMBInfoPara {
  uint8_t mb_qp;
  uint8_t mb_type;  // 6 bits
  uint8_t reserved[2];
  uint32_t mb_sse;
  double mb_psnr;  // 10 x log10(66585600 / sse), 99.99 for sse 0
};
static_assert(sizeof(VencMBInfoPara) == 16, "MB information record is 16 bytes");

// Index 781 (set): the caller's array, at least one record per MB; after
// each frame num_mb is the MB count.
struct VencMBInfo {
  uint32_t num_mb;
  VencMBInfoPara* p_para;
};

// Indexes 1292 and 1294 (get): the caller's buffer for the moving-block
// mask or the motion-vector buffer; the get returns the length copied.
struct VencEngineDataBuf {
  int32_t max_size;
  uint8_t* buf;
};

// Index 513: the EXIF information of a JPEG still picture (set: copied by
// the JPEG device; get: the stored copy with the thumbnail position of the
// last delivered picture). thumbAddr is a CPU address, so it is pointer
// sized: on the 32-bit board it is one word (offset 160, thumbLen at 164)
// and the record is 776 bytes; on a 64-bit host it is two words and the
// record grows to the 784 bytes the media platform reserves for it. Both
// layouts are checked below (the board one in the ARM build).
struct EXIFInfo {
  char CameraMake[64];
  char CameraModel[64];
  char DateTime[24];
  uint32_t ThumbWidth;  // both nonzero: a thumbnail is written
  uint32_t ThumbHeight;
  uint8_t* thumbAddr;   // filled by the library
  uint32_t thumbLen;
  int32_t Orientation;  // 0, 90, 180, 270
  uint32_t ExposureTime[2];  // numerator, denominator
  uint32_t FNumber[2];
  int16_t ISOSpeed;
  uint32_t Aperture[2];
  int32_t ExposureBias[2];
  uint32_t MaxAperture[2];
  uint16_t MeteringMode;
  uint16_t LightSource;
  uint16_t Flash;
  uint32_t FocalLength[2];
  uint32_t DigitalZoomRatio[2];
  uint16_t WhiteBalance;
  uint16_t ExposureMode;
  int32_t enableGpsInfo;
  double gps_latitude;   // degrees
  double gps_longitude;  // degrees
  double gps_altitude;   // metres
  int32_t gps_timestamp;  // seconds since 1970, UTC
  char gpsProcessMethod[100];
  char CameraSerialNum[128];
  uint16_t FocalLengthIn35mmFilm;
  char ImageName[128];
  char ImageDescription[128];
  int16_t width;  // replaced by the encoded size when the block is written
  int16_t height;
  int32_t ThumbQuality;  // 20..100, else 60
};
static_assert(sizeof(void*) != 8 || sizeof(EXIFInfo) == 784, "EXIF record is 784 bytes");
static_assert(sizeof(void*) != 4 ||
                  (sizeof(EXIFInfo) == 776 && offsetof(EXIFInfo, thumbAddr) == 160 &&
                   offsetof(EXIFInfo, thumbLen) == 164 && offsetof(EXIFInfo, gps_latitude) == 248 &&
                   offsetof(EXIFInfo, ThumbQuality) == 768),
              "EXIF record on the board");

typedef void* VideoEncoder;

VideoEncoder* VideoEncCreate(VENC_CODEC_TYPE eCodecType);
void VideoEncDestroy(VideoEncoder* pEncoder);
int VideoEncInit(VideoEncoder* pEncoder, VencInitConfig* pConfig);
int VideoEncUnInit(VideoEncoder* pEncoder);
int AddOneInputBuffer(VideoEncoder* pEncoder, VencInputBuffer* pBuffer);
int VideoEncEncodeOneFrame(VideoEncoder* pEncoder);
int AlreadyUsedInputBuffer(VideoEncoder* pEncoder, VencInputBuffer* pBuffer);
int VideoEncValidBitstreamCount(VideoEncoder* pEncoder);
int VideoEncGetOneBitstream(VideoEncoder* pEncoder, VencOutputBuffer* pBuffer);
int VideoEncFreeOneBitstream(VideoEncoder* pEncoder, VencOutputBuffer* pBuffer);
int VideoEncReset(VideoEncoder* pEncoder);
int VideoEncGetParameter(VideoEncoder* pEncoder, VENC_INDEXTYPE indexType, void* paramData);
int VideoEncSetParameter(VideoEncoder* pEncoder, VENC_INDEXTYPE indexType, void* paramData);
int VideoEncoderSetFreq(VideoEncoder* pEncoder, int nVeFreq);
