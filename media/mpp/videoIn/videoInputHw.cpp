// Capture device layer: the VIPP table, node set-up, formatting, buffers,
// streaming, the virtual-channel list and mirror/flip.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <unistd.h>

#include "isp/isp.h"
#include "mpp_log.h"
#include "videoInputHw_priv.h"
#include "mpp/vi_hw_testing.h"

// Keeps one record per VIPP in a table under a single global manager and drives each through open,
// format, enable, disable and close. The calls build on each other: open the media, construct the
// record, open the node, set attributes, enable; teardown runs the other way, and the node must be
// closed before its record is destroyed because the node lookup needs the record. Enabling
// requests and queues buffers, starts the stream and then a capture thread, which reads the
// record's flag and channel list. Where locks nest, the manager lock is taken before a record's
// channel lock. Virtual channels sit in a circular list whose entries carry a user count, so an
// owner can wait until nobody uses one.
VIDevManager* gpVIDevManager = nullptr;

namespace {

// Starting stock of list nodes per record, one needed for each buffer out of the driver; the
// capture side allocates another if the stock runs dry.
constexpr int kInitialFrameNodes = 32;
constexpr int kCidHflip = 0x980914;
constexpr int kCidVflip = 0x980915;

// Number of coming enables that are to take the thread-creation failure path; each such enable
// uses up one.
std::atomic<int> g_fail_thread_creations{0};

bool vipp_in_range(int vipp) { return vipp >= 0 && vipp < VI_MAX_VIPP; }

// Takes function and line as arguments so that the message points at the code that rejected the
// number, not at this helper.
void invalid_line(const char* func, int line, int vipp) {
  std::printf("[ISP_ERR]%s, line: %d,VIN CH[%d] number is invalid!\n", func, line, vipp);
  std::fflush(stdout);
}

void chn_list_init(VI_CHN_MAP_S* head) { head->prev = head->next = head; }

// Walks the ring until it is back at the head, which is a sentinel and not counted, so an empty
// list gives 0.
int count_channels_locked(viChnManager* rec) {
  int n = 0;
  for (VI_CHN_MAP_S* c = rec->mChnHead.next; c != &rec->mChnHead; c = c->next) ++n;
  return n;
}

// Leftover channels, frames and references are logged but do not stop the teardown. The channels
// themselves are not freed here, as they belong to whoever constructed them.
void destroy_record(viChnManager* rec) {
  if (count_channels_locked(rec) > 0) {
    MPP_LOGE("fatal error! some vi channel still running when destroy vi device!");
  }
  {
    std::lock_guard<std::mutex> region(rec->mRegionLock);
    // No region records are kept by this layer yet: nothing to unlink.
  }
  {
    std::lock_guard<std::mutex> frames(rec->mFrameLock);
    int held = 0;
    while (!rec->mUsedFrames.empty()) {
      ViFrameNode* n = rec->mUsedFrames.head.next;
      MPP_LOGE("fatal error! vipp[%d] frameBufId[%u] is not released?", rec->mVipp, n->bufIndex);
      // Unreleased nodes move to the idle list first, so the one loop below frees both kinds.
      ViFrameList::unlink(n);
      rec->mIdleFrames.push_back(n);
      ++held;
    }
    if (held > 0) {
      MPP_LOGE("fatal error! There is %d frame is not release in vipp[%d]!", held, rec->mVipp);
    }
    while (!rec->mIdleFrames.empty()) {
      ViFrameNode* n = rec->mIdleFrames.head.next;
      ViFrameList::unlink(n);
      delete n;
    }
  }
  for (unsigned i = 0; i < VI_MAX_BUFFERS; ++i) {
    if (rec->mRefs[i] != 0) {
      MPP_LOGE("fatal error! vipp[%d], idx[%u], ref[%d]!=0, check code!", rec->mVipp, i,
               rec->mRefs[i]);
      rec->mRefs[i] = 0;
    }
  }
  // The lock scopes above have ended by now, which matters because the mutexes are members and die
  // with the record.
  delete rec;
}

// Ends the capture thread of an enabled VIPP, then stops its stream and
// frees its buffers.
ERRORTYPE stop_capture(int vipp, viChnManager* rec, isp_video* node) {
  if (!rec->mThreadRunning) return SUCCESS;
  // The flag has to drop before the join, since the capture loop ends only when it reads a cleared
  // flag. The join can last as long as a buffer wait already under way.
  videoInputHw_ClearEnableFlag(vipp);
  pthread_join(rec->mCapThread, nullptr);
  rec->mThreadRunning = false;
  rec->mBufCount = 0;
  int ret = SUCCESS;
  // The stream stops and the buffers go only after the join, because the thread still queues held
  // buffers back on its way out. Both steps are tried even if the first fails.
  if (video_stream_off(node) < 0) ret = FAILURE;
  if (video_free_buffers(node) < 0) ret = FAILURE;
  if (ret != SUCCESS) return ret;
  buffers_pool_delete(node);
  return SUCCESS;
}

}  // namespace

void videoInputHw_FailThreadCreation(int count) { g_fail_thread_creations = count; }

// Returns null for a bad number, a missing manager or an unconstructed VIPP, so callers need just
// one check.
viChnManager* vi_record(int vipp) {
  if (!vipp_in_range(vipp) || gpVIDevManager == nullptr) return nullptr;
  return gpVIDevManager->mVipp[vipp];
}

isp_video* vi_node(int vipp) {
  if (!vipp_in_range(vipp) || gpVIDevManager == nullptr || gpVIDevManager->mMedia == nullptr) {
    return nullptr;
  }
  // A node without a record counts as absent, because the per-VIPP calls need both.
  if (gpVIDevManager->mVipp[vipp] == nullptr) return nullptr;
  return gpVIDevManager->mMedia->video_dev[vipp];
}

// Repeated calls succeed and keep the open manager. A manager found without media is thrown away
// and built afresh.
ERRORTYPE videoInputHw_Open_Media(void) {
  if (gpVIDevManager != nullptr) {
    if (gpVIDevManager->mMedia != nullptr) return SUCCESS;
    MPP_LOGE("fatal error! media is not construct");
    delete gpVIDevManager;
    gpVIDevManager = nullptr;
  }
  auto* mgr = new (std::nothrow) VIDevManager();
  if (mgr == nullptr) {
    MPP_LOGE("error, gpVIDevManager can not be allocted");
    return FAILURE;
  }
  mgr->mMedia = isp_md_open("/dev/media0");
  if (mgr->mMedia == nullptr) {
    delete mgr;
    return FAILURE;
  }
  // Published only after the media device opened, so a failed open leaves the global pointer null
  // and later calls are refused.
  gpVIDevManager = mgr;
  return SUCCESS;
}

ERRORTYPE videoInputHw_Close_Media(void) {
  if (gpVIDevManager == nullptr) return SUCCESS;
  // A VIPP its owner left enabled (the platform exits without its disable)
  // stops here: its capture thread reads the nodes closed below.
  for (int vipp = 0; vipp < VI_MAX_VIPP; ++vipp) {
    viChnManager* rec = gpVIDevManager->mVipp[vipp];
    isp_video* node = vi_node(vipp);
    if (rec != nullptr && node != nullptr && rec->mThreadRunning) {
      MPP_LOGW("vipp[%d] still enabled at exit: stopping its capture", vipp);
      stop_capture(vipp, rec, node);
    }
  }
  // The manager is deleted after the media is closed, because it holds the media pointer and the
  // nodes are reached through it.
  isp_md_close(gpVIDevManager->mMedia);
  delete gpVIDevManager;
  gpVIDevManager = nullptr;
  return SUCCESS;
}

ERRORTYPE videoInputHw_Construct(int vipp) {
  if (!vipp_in_range(vipp) || gpVIDevManager == nullptr) return FAILURE;
  std::lock_guard<std::mutex> lock(gpVIDevManager->mLock);
  // An existing record is kept with its state, so constructing twice is harmless to a running
  // VIPP.
  if (gpVIDevManager->mVipp[vipp] != nullptr) return SUCCESS;
  auto* rec = new (std::nothrow) viChnManager();
  if (rec == nullptr) {
    MPP_LOGE("alloc viChnManager error(%s)!", std::strerror(errno));
    return FAILURE;
  }
  rec->mVipp = vipp;
  chn_list_init(&rec->mChnHead);
  for (int i = 0; i < kInitialFrameNodes; ++i) {
    auto* n = new (std::nothrow) ViFrameNode();
    if (n == nullptr) {
      MPP_LOGE("fatal error! malloc fail!");
      // Running short of nodes is tolerated: the record works with those it got, and the capture
      // side allocates more on demand.
      break;
    }
    n->prev = n->next = n;
    rec->mIdleFrames.push_back(n);
  }
  // The record enters the table once its lists are set up, so a lookup cannot find it half built.
  gpVIDevManager->mVipp[vipp] = rec;
  return SUCCESS;
}

// Having nothing to destroy counts as success. The slot is cleared under the same manager lock
// that channel search, channel acquire and the enable-flag read take, so those three see either a
// live record or null.
ERRORTYPE videoInputHw_Destruct(int vipp) {
  if (!vipp_in_range(vipp) || gpVIDevManager == nullptr) return SUCCESS;
  std::lock_guard<std::mutex> lock(gpVIDevManager->mLock);
  viChnManager* rec = gpVIDevManager->mVipp[vipp];
  if (rec == nullptr) return SUCCESS;
  destroy_record(rec);
  gpVIDevManager->mVipp[vipp] = nullptr;
  return SUCCESS;
}

// Opens the device node only. It does not need the record, but the other calls reach the node
// through the record, so construct that as well before using them.
ERRORTYPE videoInputHw_ChnInit(int vipp) {
  if (!vipp_in_range(vipp) || gpVIDevManager == nullptr) return FAILURE;
  std::lock_guard<std::mutex> lock(gpVIDevManager->mLock);
  if (gpVIDevManager->mMedia == nullptr ||
      isp_video_open(gpVIDevManager->mMedia, static_cast<unsigned>(vipp)) < 0) {
    MPP_LOGE("error: isp video can not open, chn[%d]!", vipp);
    return FAILURE;
  }
  return SUCCESS;
}

ERRORTYPE videoInputHw_ChnExit(int vipp) {
  isp_video* node = vi_node(vipp);
  if (node == nullptr) return SUCCESS;
  // A failed overlay shutdown is logged and the node is closed all the same.
  if (overlay_update(node, 0) != 0) {
    MPP_LOGE("fatal error! the vipp[%d] OSD can not closed!", vipp);
  }
  isp_video_close(gpVIDevManager->mMedia, static_cast<unsigned>(vipp));
  return SUCCESS;
}

// Checks the request, passes it to the driver and remembers the buffer count for later enables. No
// buffers are allocated here.
ERRORTYPE videoInputHw_SetChnAttr(int vipp, const VI_ATTR_S* pAttr) {
  isp_video* node = vi_node(vipp);
  if (node == nullptr) {
    invalid_line(__func__, __LINE__, vipp);
    return ERR_VI_INVALID_CHNID;
  }
  if (pAttr == nullptr) return ERR_VI_NULL_PTR;
  // The per-buffer tables have VI_MAX_BUFFERS entries.
  if (pAttr->nbufs == 0 || pAttr->nbufs > VI_MAX_BUFFERS) {
    MPP_LOGE("fatal error! vipp[%d] buffer number[%u] out of 1..%u", vipp, pAttr->nbufs,
             VI_MAX_BUFFERS);
    return ERR_VI_ILLEGAL_PARAM;
  }
  video_fmt fmt{};
  fmt.type = static_cast<v4l2_buf_type>(pAttr->type);
  fmt.memtype = static_cast<v4l2_memory>(pAttr->memtype);
  fmt.format = pAttr->format;
  fmt.nbufs = pAttr->nbufs;
  fmt.nplanes = pAttr->nplanes;
  fmt.fps = pAttr->fps;
  fmt.capturemode = pAttr->capturemode;
  fmt.parm_word0 = pAttr->reserved0;
  // Modes 0 to 2 go through and anything higher becomes 0, so 2 stays 2 while 3 is sent as 0.
  fmt.parm_word1 = pAttr->wdr_mode < 3 ? pAttr->wdr_mode : 0;
  fmt.extra = pAttr->drop_count;
  if (video_set_fmt(node, &fmt) < 0) {
    MPP_LOGE("video_set_fmt failed, chn[%d]", vipp);
    return FAILURE;
  }
  // Stored only after the driver accepted the format, so a refused request leaves the previous
  // count in force.
  if (viChnManager* rec = vi_record(vipp)) rec->mReqBufs = pAttr->nbufs;
  return SUCCESS;
}

// Reads the values back from the node, so they can differ from what was set, for example where a
// mode was replaced by 0. A null result pointer gives the same error as a bad VIPP.
ERRORTYPE videoInputHw_GetChnAttr(int vipp, VI_ATTR_S* pAttr) {
  isp_video* node = vi_node(vipp);
  if (node == nullptr || pAttr == nullptr) return ERR_VI_INVALID_CHNID;
  video_fmt fmt{};
  video_get_fmt(node, &fmt);
  pAttr->type = fmt.type;
  pAttr->memtype = fmt.memtype;
  pAttr->format = fmt.format;
  pAttr->nbufs = fmt.nbufs;
  pAttr->nplanes = fmt.nplanes;
  pAttr->fps = fmt.fps;
  pAttr->capturemode = fmt.capturemode;
  pAttr->reserved0 = fmt.parm_word0;
  pAttr->wdr_mode = fmt.parm_word1;
  pAttr->drop_count = fmt.extra;
  return SUCCESS;
}

// Starts capture in a fixed order: pool, driver buffers, queueing, stream, record state, thread.
// Each failure undoes the steps done so far in reverse. Enabling a running VIPP changes nothing
// and succeeds.
ERRORTYPE videoInputHw_ChnEnable(int vipp) {
  isp_video* node = vi_node(vipp);
  viChnManager* rec = vi_record(vipp);
  if (node == nullptr || rec == nullptr) {
    MPP_LOGE("VIN CH[%d] number is invalid!", vipp);
    return ERR_VI_INVALID_CHNID;
  }
  if (rec->mThreadRunning) return SUCCESS;
  // Freeing the buffers of an earlier enable cleared the node's count.
  if (node->nbufs == 0) node->nbufs = rec->mReqBufs;
  // An unset plane count falls back to the one in the negotiated format.
  if (node->nplanes == 0) node->nplanes = node->format.num_planes;
  if (node->nbufs == 0 || node->nbufs > VI_MAX_BUFFERS) {
    MPP_LOGE("fatal error! vipp[%d] buffer number[%u] out of 1..%u", vipp, node->nbufs,
             VI_MAX_BUFFERS);
    return ERR_VI_ILLEGAL_PARAM;
  }
  buffers_pool* pool = buffers_pool_new(node);
  if (pool == nullptr) return FAILURE;
  if (video_req_buffers(node, pool) < 0) {
    node->pool = pool;  // a refusal before the pool was taken leaves it ours
    buffers_pool_delete(node);
    return FAILURE;
  }
  // Shared by the failure paths after the buffer request; the buffers are freed before the pool
  // that describes them.
  auto undo_buffers = [node]() {
    video_free_buffers(node);
    buffers_pool_delete(node);
  };
  // A driver that grants more than the tables hold is refused.
  if (node->nbufs == 0 || node->nbufs > VI_MAX_BUFFERS) {
    MPP_LOGE("fatal error! vipp[%d] driver granted [%u] buffers, at most %u", vipp, node->nbufs,
             VI_MAX_BUFFERS);
    undo_buffers();
    return FAILURE;
  }
  video_fmt fmt{};
  video_get_fmt(node, &fmt);
  // Every granted buffer is handed to the driver before streaming starts, so it has somewhere to
  // put the first frames.
  for (unsigned i = 0; i < node->nbufs; ++i) video_queue_buffer(node, i);
  if (video_stream_on(node) < 0) {
    undo_buffers();
    return FAILURE;
  }
  {
    std::lock_guard<std::mutex> refs(rec->mRefLock);
    // Counts left from an earlier run would make the capture thread take fresh buffers for held
    // ones and drop their frames.
    for (unsigned i = 0; i < VI_MAX_BUFFERS; ++i) rec->mRefs[i] = 0;
  }
  rec->mCapFailures = 0;
  rec->mBufCount = node->nbufs;
  // Flag and buffer count are set before the thread exists: it reads the count once at its start
  // and would leave its loop at once on a cleared flag.
  videoInputHw_SetEnableFlag(vipp);
  int ret;
  if (g_fail_thread_creations > 0) {
    --g_fail_thread_creations;
    // Simulates the error code of a failed creation without calling pthread_create, so the
    // clean-up below runs as it would for a real one.
    ret = EAGAIN;
  } else {
    ret = pthread_create(&rec->mCapThread, nullptr, VideoInputHw_CapThread, rec);
  }
  if (ret != 0) {
    // Without its thread the VIPP would look enabled but never capture.
    MPP_LOGE("fatal error! vipp[%d] create capture thread fail[%d]", vipp, ret);
    videoInputHw_ClearEnableFlag(vipp);
    video_stream_off(node);
    undo_buffers();
    rec->mBufCount = 0;
    return FAILURE;
  }
  // Marks that there is a thread to join; stop_capture does nothing without it.
  rec->mThreadRunning = true;
  return SUCCESS;
}

// Refuses while virtual channels exist, otherwise stops the thread, the stream and the buffers.
// Disabling a VIPP that is not running succeeds.
ERRORTYPE videoInputHw_ChnDisable(int vipp) {
  isp_video* node = vi_node(vipp);
  viChnManager* rec = vi_record(vipp);
  if (node == nullptr || rec == nullptr) {
    invalid_line(__func__, __LINE__, vipp);
    return ERR_VI_INVALID_CHNID;
  }
  usleep(5000);
  {
    std::lock_guard<std::mutex> lock(rec->mChnLock);
    const int n = count_channels_locked(rec);
    if (n > 0) {
      // Waiting here for the channels would hang a caller that is the one
      // to destroy them: refuse and leave the VIPP running.
      MPP_LOGE("fatal error! there is [%d] vir channel exist, must destroy them first!", n);
      return ERR_VI_BUSY;
    }
  }
  // The channel lock is released by now and must be: clearing the flag takes it, and so does the
  // capture thread, so holding it across the join would deadlock.
  return stop_capture(vipp, rec, node);
}

namespace {

ERRORTYPE set_flip(const char* func, const int* pVipp, int value, int cid) {
  // A null pointer becomes -1, which the node lookup rejects like any other bad number.
  const int vipp = pVipp != nullptr ? *pVipp : -1;
  isp_video* node = vi_node(vipp);
  if (node == nullptr) {
    invalid_line(func, __LINE__, vipp);
    return ERR_VI_INVALID_CHNID;
  }
  // Values other than 0 and 1 leave the control untouched and still report success.
  if (value < 0 || value > 1) return SUCCESS;
  return video_set_control(node, cid, value) == 0 ? SUCCESS : FAILURE;
}

}  // namespace

ERRORTYPE videoInputHw_Isp_SetMirror(const int* pVipp, int value) {
  return set_flip(__func__, pVipp, value, kCidHflip);
}

ERRORTYPE videoInputHw_Isp_SetFlip(const int* pVipp, int value) {
  return set_flip(__func__, pVipp, value, kCidVflip);
}

// The zeroed memory gives the entry no component and no users. The caller owns it until it is
// passed to the matching destruct call.
VI_CHN_MAP_S* videoInputHw_CHN_MAP_S_Construct(void) {
  auto* chn = static_cast<VI_CHN_MAP_S*>(std::calloc(1, sizeof(VI_CHN_MAP_S)));
  if (chn == nullptr) {
    MPP_LOGE("fatal error! malloc fail[%s]!", std::strerror(errno));
    return nullptr;
  }
  if (brx_sem_init(&chn->mSemCompCmd, 0) != 0) {
    std::free(chn);
    return nullptr;
  }
  // An entry linked to itself is in no list; removal puts it back into this state.
  chn->prev = chn->next = chn;
  return chn;
}

// Frees the entry without unlinking it, so it must have been removed from its VIPP and be unused
// beforehand. A component still attached is freed here after an error message.
void videoInputHw_CHN_MAP_S_Destruct(VI_CHN_MAP_S* pChn) {
  if (pChn == nullptr) return;
  if (pChn->mViComp != nullptr) {
    MPP_LOGE("fatal error! Vi component need free before!");
    COMP_FreeHandle(pChn->mViComp);
    pChn->mViComp = nullptr;
  }
  brx_sem_deinit(&pChn->mSemCompCmd);
  std::free(pChn);
}

// Appends at the tail, so frames are offered to channels in the order they were added. The entry
// must not be in a list already, as its links are overwritten.
ERRORTYPE videoInputHw_AddChannel(int vipp, VI_CHN_MAP_S* pChn) {
  viChnManager* rec = vi_record(vipp);
  if (rec == nullptr || pChn == nullptr) return FAILURE;
  std::lock_guard<std::mutex> lock(rec->mChnLock);
  VI_CHN_MAP_S* head = &rec->mChnHead;
  pChn->prev = head->prev;
  pChn->next = head;
  // The old tail is reached through head->prev, so it has to be linked to the new entry before the
  // next line replaces that pointer.
  head->prev->next = pChn;
  head->prev = pChn;
  return SUCCESS;
}

// Looks for the entry itself rather than its number, so removing one that is not in this VIPP's
// list returns FAILURE and changes nothing. It does not wait for users.
ERRORTYPE videoInputHw_RemoveChannel(int vipp, VI_CHN_MAP_S* pChn) {
  viChnManager* rec = vi_record(vipp);
  if (rec == nullptr || pChn == nullptr) return FAILURE;
  std::lock_guard<std::mutex> lock(rec->mChnLock);
  for (VI_CHN_MAP_S* c = rec->mChnHead.next; c != &rec->mChnHead; c = c->next) {
    if (c != pChn) continue;
    c->prev->next = c->next;
    c->next->prev = c->prev;
    c->prev = c->next = c;
    return SUCCESS;
  }
  return FAILURE;
}

namespace {

VI_CHN_MAP_S* find_locked(viChnManager* rec, int vipp, int chn) {
  // The key holds the VIPP in the upper 16 bits and the channel in the lower 16: VIPP 1, channel 2
  // gives 0x10002. The mask keeps a negative channel from spilling into the VIPP part.
  const uint32_t id = static_cast<uint32_t>(vipp) << 16 | (static_cast<uint32_t>(chn) & 0xFFFFu);
  for (VI_CHN_MAP_S* c = rec->mChnHead.next; c != &rec->mChnHead; c = c->next) {
    if (c->mViChn == id) return c;
  }
  return nullptr;
}

}  // namespace

// Finds a channel without counting the caller as a user, so the pointer lasts only as long as the
// channel's owner keeps it. A null result pointer makes this a plain existence test.
ERRORTYPE videoInputHw_SearchChannel(int vipp, int chn, VI_CHN_MAP_S** ppChn) {
  if (!vipp_in_range(vipp) || gpVIDevManager == nullptr) return FAILURE;
  std::lock_guard<std::mutex> mgr(gpVIDevManager->mLock);
  viChnManager* rec = gpVIDevManager->mVipp[vipp];
  if (rec == nullptr) return FAILURE;
  std::lock_guard<std::mutex> lock(rec->mChnLock);
  VI_CHN_MAP_S* c = find_locked(rec, vipp, chn);
  if (c == nullptr) return FAILURE;
  if (ppChn != nullptr) *ppChn = c;
  return SUCCESS;
}

ERRORTYPE videoInputHw_AcquireChannel(int vipp, int chn, VI_CHN_MAP_S** ppChn) {
  if (!vipp_in_range(vipp) || gpVIDevManager == nullptr || ppChn == nullptr) return FAILURE;
  std::lock_guard<std::mutex> mgr(gpVIDevManager->mLock);
  viChnManager* rec = gpVIDevManager->mVipp[vipp];
  if (rec == nullptr) return FAILURE;
  std::lock_guard<std::mutex> lock(rec->mChnLock);
  VI_CHN_MAP_S* c = find_locked(rec, vipp, chn);
  if (c == nullptr) return FAILURE;
  // Counted under the same lock as the search, so the channel cannot be removed between being
  // found and being held. Each success needs one videoInputHw_PutChannel.
  ++c->mUsers;
  *ppChn = c;
  return SUCCESS;
}

// Gives back one use. It works on an entry already taken off the list, since only the record's
// lock and the entry's counter are needed.
void videoInputHw_PutChannel(int vipp, VI_CHN_MAP_S* pChn) {
  viChnManager* rec = vi_record(vipp);
  if (rec == nullptr || pChn == nullptr) return;
  std::lock_guard<std::mutex> lock(rec->mChnLock);
  if (--pChn->mUsers <= 0) {
    pChn->mUsers = 0;
    // One condition serves all entries of the VIPP, so every waiter is woken and checks its own
    // entry again.
    rec->mChnUsersCond.notify_all();
  }
}

// Meant to come after removal and before destruction: once the entry is off the list no new user
// can acquire it, so the count can only fall. The wait lets go of the channel lock, which
// PutChannel needs.
void videoInputHw_WaitChannelUnused(int vipp, VI_CHN_MAP_S* pChn) {
  viChnManager* rec = vi_record(vipp);
  if (rec == nullptr || pChn == nullptr) return;
  std::unique_lock<std::mutex> lock(rec->mChnLock);
  rec->mChnUsersCond.wait(lock, [pChn] { return pChn->mUsers <= 0; });
}

// Returns null both for an unknown channel and for one without a component. No use is counted.
COMP_HANDLETYPE videoInputHw_GetChnComp(int vipp, int chn) {
  VI_CHN_MAP_S* c = nullptr;
  if (videoInputHw_SearchChannel(vipp, chn, &c) != SUCCESS) return nullptr;
  return c->mViComp;
}

int videoInputHw_GetChannelCount(int vipp) {
  viChnManager* rec = vi_record(vipp);
  if (rec == nullptr) return 0;
  std::lock_guard<std::mutex> lock(rec->mChnLock);
  return count_channels_locked(rec);
}

// Changes only the flag that the capture loop polls; threads and streams are left to the enable
// and disable calls.
ERRORTYPE videoInputHw_SetEnableFlag(int vipp) {
  viChnManager* rec = vi_record(vipp);
  if (rec == nullptr) return FAILURE;
  std::lock_guard<std::mutex> lock(rec->mChnLock);
  rec->enabled = 1;
  return SUCCESS;
}

ERRORTYPE videoInputHw_ClearEnableFlag(int vipp) {
  viChnManager* rec = vi_record(vipp);
  if (rec == nullptr) return FAILURE;
  std::lock_guard<std::mutex> lock(rec->mChnLock);
  rec->enabled = 0;
  return SUCCESS;
}

// Returns the flag itself, 0 or 1, rather than a status, and FAILURE when there is no record. The
// capture loop calls this on every pass, so it must not be called with the channel lock held.
int videoInputHw_GetEnableFlag(int vipp, int* pFlag) {
  if (!vipp_in_range(vipp) || gpVIDevManager == nullptr) return FAILURE;
  std::lock_guard<std::mutex> mgr(gpVIDevManager->mLock);
  viChnManager* rec = gpVIDevManager->mVipp[vipp];
  if (rec == nullptr) return FAILURE;
  std::lock_guard<std::mutex> lock(rec->mChnLock);
  if (pFlag != nullptr) *pFlag = rec->enabled;
  return rec->enabled;
}

// Gives 0 unless the VIPP is enabled, since stopping capture resets the count.
unsigned videoInputHw_GetBufferCount(int vipp) {
  viChnManager* rec = vi_record(vipp);
  return rec != nullptr ? rec->mBufCount.load() : 0u;
}

// Failures since the last dequeued frame, or -1 without a record.
int videoInputHw_GetCaptureFailures(int vipp) {
  viChnManager* rec = vi_record(vipp);
  if (rec == nullptr) return -1;
  return rec->mCapFailures.load();
}

// While a frame is being handed out the count includes one reference of the capture thread besides
// those of the channels.
int videoInputHw_GetBufferRefs(int vipp, unsigned index) {
  viChnManager* rec = vi_record(vipp);
  if (rec == nullptr || index >= VI_MAX_BUFFERS) return -1;
  std::lock_guard<std::mutex> lock(rec->mRefLock);
  return rec->mRefs[index];
}
