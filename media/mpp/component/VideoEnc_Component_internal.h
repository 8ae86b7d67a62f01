// Private record and helpers of the video encoder component, shared by its
// three source files: the component itself (ports, picture path, streams,
// states), its configuration (parameters of the encoder library) and its
// "VEncComp" encoding thread. Nothing outside component/VideoEnc_* uses it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "mpp/mm_comm_venc.h"
#include "mpp/tmessage.h"
#include "mpp/venc_component.h"
#include "venc/vencoder.h"

constexpr ERRORTYPE kVencErrIllegal = MPP_ERR(MOD_ID_VENC, ERR_ILLEGAL_PARAM);
constexpr ERRORTYPE kVencErrExist = MPP_ERR(MOD_ID_VENC, ERR_EXIST);
constexpr ERRORTYPE kVencErrNullPtr = MPP_ERR(MOD_ID_VENC, ERR_NULL_PTR);
constexpr ERRORTYPE kVencErrNotSupport = MPP_ERR(MOD_ID_VENC, ERR_NOT_SUPPORT);
constexpr ERRORTYPE kVencErrNotPerm = MPP_ERR(MOD_ID_VENC, ERR_NOT_PERM);
constexpr ERRORTYPE kVencErrNoMem = MPP_ERR(MOD_ID_VENC, ERR_NOMEM);
constexpr ERRORTYPE kVencErrTimeout = MPP_ERR(MOD_ID_VENC, ERR_TIMEOUT);
constexpr ERRORTYPE kVencErrBufFull = MPP_ERR(MOD_ID_VENC, ERR_BUF_FULL);
constexpr ERRORTYPE kVencErrNotReady = MPP_ERR(MOD_ID_VENC, ERR_SYS_NOTREADY);
constexpr ERRORTYPE kVencErrBusy = MPP_ERR(MOD_ID_VENC, ERR_BUSY);
constexpr ERRORTYPE kVencErrEncodeTimeout = MPP_ERR(MOD_ID_VENC, ERR_ENCODE_TIMEOUT);
constexpr ERRORTYPE kVencErrSameState = MPP_ERR(MOD_ID_VENC, ERR_SAME_STATE);
constexpr ERRORTYPE kVencErrInvalidState = MPP_ERR(MOD_ID_VENC, ERR_INVALID_STATE);
constexpr ERRORTYPE kVencErrTransition = MPP_ERR(MOD_ID_VENC, ERR_INCORRECT_STATE_TRANSITION);
constexpr ERRORTYPE kVencErrStateOp = MPP_ERR(MOD_ID_VENC, ERR_INCORRECT_STATE_OPERATION);
constexpr ERRORTYPE kVencErrLower25 = MPP_ERR(MOD_ID_VENC, ERR_LOWER_LAYER_25);

constexpr int32_t kVencMsgInputReady = 0x800;
constexpr int32_t kVencMsgOutputBack = 0x801;
constexpr int kVencInputNodes = 32;
constexpr int kVencOutputNodes = 256;
constexpr uint32_t kVencRingSize = 0xA00000;  // compressed-source ring, 10 MiB
constexpr uint32_t kVencPortIn = 0;
constexpr uint32_t kVencPortOut = 1;

// One encoded frame as the component hands it out.
struct EncodedStream {
  int32_t nID = 0;
  int64_t pts = 0;
  uint32_t flags = 0;  // 1 key frame; 2 and 0x20 the encoder's further flags
  uint8_t* pData[3] = {nullptr, nullptr, nullptr};
  int32_t len[3] = {0, 0, 0};
  int32_t frameInfo[5] = {0, 0, 0, 0, 0};
};

// Ring of copied compressed frames (compressed-source mode).
struct VIDEOENCBUFFERMANAGER {
  std::vector<uint8_t> buffer;
  uint32_t writePos = 0;
  uint32_t releasePos = 0;
  uint32_t readPos = 0;
  int frameCount = 0;
  int unprefetchNum = 0;
  std::mutex lock;
};

struct VideoEncData {
  std::atomic<COMP_STATETYPE> state{COMP_StateLoaded};
  COMP_CALLBACKTYPE callbacks{};
  bool haveCallbacks = false;
  void* appData = nullptr;
  COMP_HANDLETYPE self = nullptr;
  COMP_PARAM_PORTDEFINITIONTYPE portDef[2]{};
  COMP_INTERNAL_TUNNELINFOTYPE tunnelInfo[2]{};
  COMP_PARAM_BUFFERSUPPLIERTYPE supplier[2]{};
  bool inputTunnelled = false;
  MPP_CHN_S chn{MOD_ID_VENC, 0, 0};
  pthread_t thread{};
  bool threadStarted = false;
  message_queue_t msgQueue{};
  bool queueMade = false;
  std::atomic<bool> inputWakePending{false};
  int pipeRead = -1;
  int pipeWrite = -1;
  VideoEncoder* encLib = nullptr;
  int32_t veFreq = 0;
  VENC_CHN_ATTR_S chnAttr{};
  int32_t nr3dLevel = 0;
  std::mutex encInitLock;
  bool encInitialised = false;
  uint8_t refEnable = 0;
  VENC_PARAM_REF_S refParam{};
  std::mutex frameRateLock;
  int32_t srcFrameRate = 0;
  int32_t dstFrameRate = 0;
  std::vector<uint8_t> spsPpsCache;
  std::mutex recvLimitLock;
  int recvLimit = 0;
  bool recvLimitOn = false;
  int recvCount = 0;
  VENC_PARAM_JPEG_S jpegParam{};  // quality 95 from init
  VENC_EXIFINFO_S jpegExif{};
  bool firstFrame = true;
  std::mutex inputLock;
  std::list<VIDEO_FRAME_INFO_S> idleInputList;
  std::list<VIDEO_FRAME_INFO_S> readyInputList;
  int idleInputCount = 0;
  bool compressedSource = false;
  std::unique_ptr<VIDEOENCBUFFERMANAGER> ringMgr;
  std::atomic<int32_t> forbidDiscard{0};
  std::list<EncodedStream> idleOutList;
  std::list<EncodedStream> readyOutList;
  std::list<EncodedStream> usedOutList;
  int outTotal = 0;
  bool loadedWaiting = false;
  bool getStreamWaiting = false;
  bool waitingOutBuf = false;
  pthread_mutex_t outLock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t outReturnedCond{};
  pthread_cond_t streamReadyCond{};
  bool frcOn = false;
  int64_t frcBasePts = -1;
  int64_t frcNextPts = -1;
  uint64_t frcCount = 0;
  int bsFullRun = 0;
  int encodeCount = 0;
  int errorCount = 0;
  int discardCount = 0;
};

// RAII over the pthread output lock (it pairs with monotonic conditions).
class OutLock {
 public:
  explicit OutLock(VideoEncData* d) : m_(&d->outLock) { pthread_mutex_lock(m_); }
  ~OutLock() { pthread_mutex_unlock(m_); }
  OutLock(const OutLock&) = delete;
  OutLock& operator=(const OutLock&) = delete;

 private:
  pthread_mutex_t* m_;
};

inline VideoEncData* venc_data_of(COMP_HANDLETYPE h) {
  return h != nullptr ? static_cast<VideoEncData*>(h->privateData) : nullptr;
}

inline bool venc_is_h26x(uint32_t type) { return type == PT_H264 || type == PT_H265; }

// Encoded picture size of the attributes; false for an unknown payload.
bool venc_dst_size(const VENC_ATTR_S& a, uint32_t* w, uint32_t* h);
int32_t venc_bit_rate(const VENC_CHN_ATTR_S& a);

// Sends an event to the owner.
void venc_notify(VideoEncData* d, COMP_EVENTTYPE ev, uint32_t d1, uint32_t d2, void* data);
// Gives a picture back to its producer (tunnel peer or owner).
void VideoEncReturnInputFrame(VideoEncData* d, VIDEO_FRAME_INFO_S* frame);
// Gives every queued picture back to its producer (under inputLock).
void venc_give_back_ready_inputs(VideoEncData* d);
// Gives one encoded frame back to the encoder or the ring.
void venc_give_back_frame(VideoEncData* d, const EncodedStream& s);

// Key flag of a compressed H.264/H.265/JPEG frame.
bool VideoEncAnalyseCompressedFrame(uint32_t type, const uint8_t* p, uint32_t n);

// Compressed-frame ring.
ERRORTYPE VideoEncBufferPushFrame(VIDEOENCBUFFERMANAGER* m, const uint8_t* data, uint32_t len,
                                  uint32_t id, int64_t pts);
ERRORTYPE VideoEncBufferGetFrame(VIDEOENCBUFFERMANAGER* m, EncodedStream* out);
ERRORTYPE VideoEncBufferReleaseFrame(VIDEOENCBUFFERMANAGER* m, const EncodedStream& s);

// Configuration (VideoEnc_Component_Config.cpp).
ERRORTYPE BirchvVideoEncInit(VideoEncData* d);
ERRORTYPE setVbvBufferConfig(VideoEncoder* encLib, VideoEncData* d);
ERRORTYPE VideoEncGetConfig(COMP_HANDLETYPE h, COMP_INDEXTYPE index, void* p);
ERRORTYPE VideoEncSetConfig(COMP_HANDLETYPE h, COMP_INDEXTYPE index, void* p);
int map_VENC_ATTR_H264_S_Profile_to_VENC_H264PROFILETYPE(uint32_t profile);
int map_VENC_ATTR_H265_S_Profile_to_VENC_H265PROFILETYPE(uint32_t profile);
// The channel API's EXIF information as the encoder library's EXIF record
// (cleared first; fields the channel record does not carry stay zero).
void config_EXIFInfo_By_VENC_EXIFINFO_S(const VENC_EXIFINFO_S& src, EXIFInfo* dst);

// Component operations used by the configuration handlers.
ERRORTYPE VideoEncGetStream(VideoEncData* d, VENC_STREAM_S* stream, int timeoutMs);
ERRORTYPE VideoEncReleaseStream(VideoEncData* d, VENC_STREAM_S* stream);
ERRORTYPE VideoEncResetChannel(VideoEncData* d, bool release);

// Turns on the shared video engine (VideoEnc_Component_Turns.cpp). A channel
// wants a turn while a picture waits for it (want, with inputLock held), its
// thread waits for the turn around each encode (begin) and gives it up with
// whether more pictures wait (end, with inputLock held); leave when its
// waiting pictures went back without being encoded (inputLock held).
void venc_turn_want(const VideoEncData* d);
void venc_turn_begin(const VideoEncData* d);
void venc_turn_end(const VideoEncData* d, bool more);
void venc_turn_leave(const VideoEncData* d);

// The encoding thread (VideoEnc_Component_Thread.cpp).
void* ComponentThread(void* arg);
// Carries out one state-set command on the thread.
void venc_set_state(VideoEncData* d, COMP_STATETYPE target);
