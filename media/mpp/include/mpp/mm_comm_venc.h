// Records of the video encoder channels: the channel attributes (encoder
// part, rate control, GOP), the encoded stream and its packs, and the small
// records of the parameter calls. Shared by the channel API (mpi_venc), the
// video encoder component and the application's recording and snapshot
// services.
#pragma once

#include <cstdint>

#include "mpp/mm_comm_video.h"
#include "mpp/mm_common.h"

typedef int32_t VENC_CHN;
constexpr int VENC_MAX_CHN_NUM = 16;

// Encoder part of the channel attributes: 22 words. Words 6..8 read
// differently for H.264/H.265 and for JPEG/Motion-JPEG.
typedef struct VENC_ATTR_S {
  uint32_t Type;          // PAYLOAD_TYPE_E of the output
  uint32_t reserved2[2];  // not interpreted
  uint32_t BufSize;       // stream buffer bytes; 0: computed
  uint32_t Profile;       // H.264: 0 Baseline, 1 Main, 2 High; H.265: 0..2
  union {
    struct {
      uint32_t reserved;  // callers put 1
      uint32_t PicWidth;
      uint32_t PicHeight;
    } h26x;
    struct {
      uint32_t PicWidth;
      uint32_t PicHeight;
      uint32_t reserved;  // callers put 0
    } jpeg;
  } pic;
  uint32_t reserved9[2];   // not interpreted
  uint32_t Level;          // level_idc: 10 x level (H.264), 30 x level (H.265)
  uint32_t FastEncFlag;    // on/off option handed to the library at start
  uint32_t OptionWord;     // second option word handed to the library
  uint32_t PFrameIntraEn;  // low byte used
  uint32_t ThreshSize;     // stream-buffer threshold bytes; 0: pixel count
  uint32_t IDRInterval;    // frames; 0: the channel's frame rate
  uint32_t SrcPicWidth;
  uint32_t SrcPicHeight;
  uint32_t Field;        // VIDEO_FIELD_E
  uint32_t PixelFormat;  // PIXEL_FORMAT_E of the source
  uint32_t ColorSpace;   // V4L2 colour space: 3 Rec. 709, 7 JPEG
  uint32_t Rotate;       // 0, 1 (90), 2 (180), 3 (270)
} VENC_ATTR_S;
static_assert(sizeof(VENC_ATTR_S) == 22 * 4, "VENC_ATTR_S is 22 words");

// Rate-control modes.
typedef enum VENC_RC_MODE_E {
  VENC_RC_MODE_H264CBR = 1,
  VENC_RC_MODE_H264VBR = 2,
  VENC_RC_MODE_H264ABR = 3,
  VENC_RC_MODE_H264FIXQP = 4,
  VENC_RC_MODE_H264QPMAP = 5,
  VENC_RC_MODE_MJPEGCBR = 6,
  VENC_RC_MODE_MJPEGFIXQP = 9,
  VENC_RC_MODE_H265CBR = 14,
  VENC_RC_MODE_H265VBR = 15,
  VENC_RC_MODE_H265ABR = 16,
  VENC_RC_MODE_H265FIXQP = 17,
  VENC_RC_MODE_H265QPMAP = 18,
} VENC_RC_MODE_E;

// Rate-control part: 19 words, the mode and p1..p18 (p[0] is p1). Use of
// the parameter words by mode: CBR p5 bit rate, p7 max QP, p8 min QP; VBR
// p5 max bit rate, p6 max QP, p7 min QP, p8/p9 tuning; ABR p5 bit rate, p10
// tuning, p12 min I QP, p14 max QP, p15 min QP; fixed QP p4 I QP, p5 P QP;
// MJPEG CBR p4 bit rate, MJPEG fixed quality p3.
typedef struct VENC_RC_ATTR_S {
  uint32_t RcMode;  // VENC_RC_MODE_E
  uint32_t p[18];
} VENC_RC_ATTR_S;
static_assert(sizeof(VENC_RC_ATTR_S) == 19 * 4, "VENC_RC_ATTR_S is 19 words");

typedef enum VENC_GOP_MODE_E {
  VENC_GOPMODE_NORMALP = 0,
  VENC_GOPMODE_DUALP = 1,
  VENC_GOPMODE_SMARTP = 2,
} VENC_GOP_MODE_E;

typedef struct VENC_GOP_ATTR_S {
  uint32_t GopMode;  // VENC_GOP_MODE_E
  uint32_t reserved[3];
  uint32_t VirtualIFrameInterval;  // smart-P interval
  int32_t GopSize;
} VENC_GOP_ATTR_S;

typedef struct VENC_CHN_ATTR_S {
  VENC_ATTR_S VeAttr;
  VENC_RC_ATTR_S RcAttr;
  VENC_GOP_ATTR_S GopAttr;
} VENC_CHN_ATTR_S;
static_assert(sizeof(VENC_CHN_ATTR_S) == 188, "VENC_CHN_ATTR_S is 47 words");

// One pack of an encoded frame. The platform writes these words and leaves
// the rest of the caller's storage alone.
typedef struct VENC_STREAM_PACK_S {
  uint8_t* addr[3];  // up to three parts, in order (a wrapped frame uses two)
  uint32_t len[3];
  uint64_t pts;  // microseconds
  uint32_t frameEnd;  // always 1
  uint32_t dataType;  // H.264 5 IDR / 1; H.265 19 IDR / 1; JPEG 8
  uint32_t reserved[2];
} VENC_STREAM_PACK_S;

typedef struct VENC_STREAM_S {
  VENC_STREAM_PACK_S* pack;  // caller's storage
  uint32_t packCount;        // at least 1; one pack is filled
  uint32_t seq;              // the frame's id
  uint32_t info[14];         // codec information; the channel's member is cleared
} VENC_STREAM_S;

// StartRecvPicEx: pictures to take before input stops; <= 0 no limit.
typedef struct VENC_RECV_PIC_PARAM {
  int32_t RecvPicNum;
} VENC_RECV_PIC_PARAM;

// Stream header (SPS, PPS; with VPS for H.265), owned by the channel.
typedef struct VencHeaderDataS {
  uint8_t* pBuffer;
  uint32_t nLength;
} VencHeaderDataS;

typedef struct VENC_FRAME_RATE_S {
  int32_t SrcFrmRate;
  int32_t DstFrmRate;
} VENC_FRAME_RATE_S;

// A first word of 0 switches the advanced reference structure off.
typedef struct VENC_PARAM_REF_S {
  int32_t Base;
  int32_t Enhance;
  int32_t RefBaseEn;
} VENC_PARAM_REF_S;

typedef struct VENC_PARAM_INTRA_REFRESH_S {
  int32_t bRefreshEnable;
  int32_t reserved;
  int32_t RefreshLineNum;  // handed to the library with the enable word
  int32_t reserved2;
} VENC_PARAM_INTRA_REFRESH_S;

// Handed to the library unchanged: enable byte (and one more byte), then
// two thresholds.
typedef struct VENC_SMART_P_S {
  uint8_t bEnable;
  uint8_t bSecond;
  uint8_t reserved[2];
  int32_t th1;
  int32_t th2;
} VENC_SMART_P_S;

// H.264 temporal SVC skip record of the library: temporal SVC flag, skip
// pattern, five words passed through.
typedef struct VENC_H264_SVC_SKIP_S {
  int32_t TemporalSVC;
  int32_t SkipFrame;
  int32_t words[5];
} VENC_H264_SVC_SKIP_S;

// JPEG parameter record (200 bytes): the quality factor first (the encoder
// clamps it to 10..99); the rest is passed to the library as it stands and
// is zero in this system.
typedef struct VENC_PARAM_JPEG_S {
  uint32_t Qfactor;
  uint32_t reserved[49];
} VENC_PARAM_JPEG_S;
static_assert(sizeof(VENC_PARAM_JPEG_S) == 200, "JPEG parameter record is 200 bytes");

// EXIF information of a JPEG still picture (720 bytes). The component
// translates it field by field into the encoder library's EXIF record
// (EXIFInfo); the rational values travel as one word each, numerator in the
// low half and denominator in the high half. Of the library's 16-bit
// values this record carries the metering mode and the white balance; the
// library's aperture, flash, light source, zoom and exposure mode stay 0.
// The padding members keep the record's layout and are not copied.
typedef struct VENC_EXIFINFO_S {
  char CameraMake[64];
  char CameraModel[64];
  char DateTime[24];
  uint32_t ThumbWidth;   // both nonzero: the picture carries a thumbnail
  uint32_t ThumbHeight;
  int32_t Orientation;   // degrees: 0, 90, 180, 270
  uint32_t ExposureTime; // rational halves
  uint32_t FNumber;      // rational halves
  int16_t ISOSpeed;
  uint16_t pad0;
  int32_t ExposureBias;  // numerator; the denominator is 1
  uint16_t MeteringMode;
  uint16_t pad1;
  uint32_t FocalLength;  // rational halves
  uint16_t WhiteBalance;
  uint16_t pad2;
  int32_t enableGpsInfo;
  uint32_t pad3;
  double gps_latitude;   // degrees
  double gps_longitude;  // degrees
  double gps_altitude;   // metres
  int32_t gps_timestamp; // seconds since 1970, UTC
  char gpsProcessMethod[100];
  char CameraSerialNum[128];
  uint16_t FocalLengthIn35mmFilm;
  char ImageName[128];
  char ImageDescription[128];
  uint16_t pad4;
  int32_t ThumbQuality;
} VENC_EXIFINFO_S;
static_assert(sizeof(VENC_EXIFINFO_S) == 720, "EXIF information record is 720 bytes");

// Thumbnail of the last encoded JPEG picture: its bytes inside the
// channel's stream buffer (valid while that picture is held) and length.
typedef struct VENC_JPEG_THUMB_BUFFER_S {
  uint8_t* ThumbAddrVir;
  uint32_t ThumbLen;  // 0: no thumbnail
} VENC_JPEG_THUMB_BUFFER_S;
