// Private record of the demux component and the helpers its two source
// files share: the component frame (Demux_Component.cpp) and the packet
// delivery on its thread (Demux_Component_Deliver.cpp).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "brx_parser/BrxParser.h"
#include "mpp/demux_component.h"
#include "mpp/demux_packet.h"
#include "mpp/tmessage.h"
#include "mpp/zq_demux.h"
#include "mpp_log.h"

namespace demux {

constexpr int kMaxPorts = 4;
constexpr int kNodesPerPort = 6;
constexpr int32_t kNodeBufSize = 0x40000;
// Thread wake-ups when a consumer offers a buffer (video, audio, subtitle).
constexpr int32_t kMsgOfferVideo = 0x1101;
constexpr int32_t kMsgOfferAudio = 0x1102;
constexpr int32_t kMsgOfferSubtitle = 0x1103;
// Reading runs at most this far ahead of the clock.
constexpr int64_t kMaxAheadUs = 1999999;
constexpr unsigned kRetryMs = 200;

constexpr ERRORTYPE kErrIllegal = MPP_ERR(MOD_ID_DEMUX, ERR_ILLEGAL_PARAM);
constexpr ERRORTYPE kErrUnexist = MPP_ERR(MOD_ID_DEMUX, ERR_UNEXIST);
constexpr ERRORTYPE kErrNotSupport = MPP_ERR(MOD_ID_DEMUX, ERR_NOT_SUPPORT);
constexpr ERRORTYPE kErrNotPerm = MPP_ERR(MOD_ID_DEMUX, ERR_NOT_PERM);
constexpr ERRORTYPE kErrNoMem = MPP_ERR(MOD_ID_DEMUX, ERR_NOMEM);
constexpr ERRORTYPE kErrNoBuf = MPP_ERR(MOD_ID_DEMUX, ERR_NOBUF);
constexpr ERRORTYPE kErrNotReady = MPP_ERR(MOD_ID_DEMUX, ERR_SYS_NOTREADY);
constexpr ERRORTYPE kErrSameState = MPP_ERR(MOD_ID_DEMUX, ERR_SAME_STATE);
constexpr ERRORTYPE kErrTransition = MPP_ERR(MOD_ID_DEMUX, ERR_INCORRECT_STATE_TRANSITION);

// Packet kinds, indexing the per-kind arrays (media type - 1).
enum Kind { KIND_VIDEO = 0, KIND_AUDIO = 1, KIND_SUBTITLE = 2, KIND_COUNT = 3 };

using PktList = std::list<DemuxPacket>;

struct Lock {
  explicit Lock(pthread_mutex_t* mu) : m(mu) { pthread_mutex_lock(m); }
  ~Lock() { pthread_mutex_unlock(m); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  pthread_mutex_t* m;
};

// Packet nodes of one output port.
struct BufferMng {
  PktList idle, filling, ready, used;
  int count = 0;
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t idleCond{}, readyCond{};
  bool appWaits = false;    // the application waits for a ready packet
  bool demuxWaits = false;  // the thread waits for an idle node
  ~BufferMng();
};

struct DemuxData {
  COMP_STATETYPE state = COMP_StateLoaded;
  pthread_mutex_t stateLock = PTHREAD_MUTEX_INITIALIZER;
  COMP_CALLBACKTYPE callbacks{};
  void* appData = nullptr;
  COMP_HANDLETYPE self = nullptr;
  COMP_PORT_PARAM_TYPE portParam{0, 0};
  COMP_PARAM_PORTDEFINITIONTYPE portDef[kMaxPorts]{};
  COMP_PARAM_PORTEXTRADEFINITIONTYPE portExtra[kMaxPorts]{};
  COMP_INTERNAL_TUNNELINFOTYPE tunnel[kMaxPorts]{};
  COMP_PARAM_BUFFERSUPPLIERTYPE supplier[kMaxPorts]{};
  std::atomic<bool> clockTunnelled{false};
  std::atomic<bool> tunnelled[kMaxPorts]{};
  MPP_CHN_S chn{MOD_ID_DEMUX, 0, 0};
  DEMUX_CHN_ATTR_S attr{};
  std::atomic<int32_t> disableMask{0};
  std::thread thread;
  message_queue_t queue{};
  int demuxType = -1;
  int dupFd = -1;
  BrxDataSource source{};
  ZqDemuxDesc* demuxer = nullptr;
  BrxMediaInfoT info{};
  BrxPacket pkt{};
  DEMUX_SEEK_S seekReq{};
  int selAudio = 0, selSubtitle = 0;
  int port[KIND_COUNT] = {-1, -1, -1};  // output port of each kind
  int clockPort = -1;
  int64_t lastTs[KIND_COUNT] = {-1, -1, -1};
  bool opened = false;
  std::atomic<bool> eof{false};
  bool eofSent = false;
  bool afterSeek = false;
  int64_t seekTargetUs = -1;  // packets before it are skipped after a seek
  bool prefetched = false;
  bool outBufAllocated = false;
  bool waitDownstream[KIND_COUNT] = {false, false, false};
  COMP_HANDLETYPE clockPeer = nullptr;
  uint32_t clockPeerPort = 0;
  std::unique_ptr<BufferMng> mng[kMaxPorts];
  // Held by the thread while it works on the current packet and by a seek:
  // the parser's position and the prefetched packet change together.
  std::mutex ioLock;
};

inline DemuxData* data_of(COMP_HANDLETYPE h) {
  return h != nullptr ? static_cast<DemuxData*>(h->privateData) : nullptr;
}

void notify(DemuxData* d, COMP_EVENTTYPE ev, uint32_t d1, uint32_t d2, void* data = nullptr);
void post(DemuxData* d, int32_t command, int32_t para0 = 0);

// A state-set command, on the thread under the state lock (Demux_Component.cpp).
void handle_state_set(DemuxData* d, COMP_STATETYPE target);

// Thread side (Demux_Component_Deliver.cpp).
void ComponentThread(DemuxData* d);
// Reads the prefetched packet into the skip buffer; false on failure.
bool skip_packet(DemuxData* d);
void Demux_FlushPorts(DemuxData* d);
void allocDmxOutputBuf(DemuxData* d);
std::unique_ptr<BufferMng> Demux_CreateBufferMng();
// Media type (1 video, 2 audio, 3 subtitle) of a parser packet type; 0 if none.
int map_PacketType_To_MediaType(int packetType);
// Output port of media type `mediaType`, or -1.
int port_of_media_type(const DemuxData* d, int mediaType);

}  // namespace demux
