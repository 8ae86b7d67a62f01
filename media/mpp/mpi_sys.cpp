// System layer: platform state, configuration, init and exit, and binding.
#include "mpp/mpi_sys.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "board/dev.h"
#include "mpp/ion_memmanager.h"
#include "mpp/mpi_sys_modules.h"
#include "mpp_log.h"
#include "veZq.h"

namespace {

// Takes the media platform from configured to initialised and back, and connects channels of
// different modules. Modules put their init and exit hooks and component lookups into
// mutex-guarded tables, and Init runs the hooks in a set order, with the video engine and ion
// memory brought up in between. A failed step unwinds what was already up. Bind and UnBind turn
// two channels into component handles through the lookups, choose a port on each side and set up
// or reset the tunnel between them. SetConf has to come before Init, and Exit returns to the
// configured state.
enum SysState { SYS_UNCONFIGURED = 0, SYS_CONFIGURED = 1, SYS_INITIALISED = 2 };

constexpr ERRORTYPE kErrIllegal = MPP_ERR(MOD_ID_SYS, ERR_ILLEGAL_PARAM);
constexpr ERRORTYPE kErrNotPerm = MPP_ERR(MOD_ID_SYS, ERR_NOT_PERM);
constexpr ERRORTYPE kErrNotReady = MPP_ERR(MOD_ID_SYS, ERR_SYS_NOTREADY);

// Process-wide state; the application serialises SetConf, Init and Exit.
int g_state = SYS_UNCONFIGURED;
MPP_SYS_CONF_S g_conf;

// ops and context are usable only while prepared is true. Assigning a fresh VePrepare is how the
// code returns to "nothing held", so a new field needs a default that means the same.
struct VePrepare {
  bool prepared = false;
  VeOpsS* ops = nullptr;
  VeConfig config{};  // seven words, zeroed
  VeContext* context = nullptr;
};
VePrepare g_ve;

// Module plug-ins; guarded so that a module may register from any thread.
std::mutex g_modules_mutex;
// A slot nobody has registered holds null hooks, which run_init and run_exit count as success.
// Init therefore works with any subset of the modules present.
MPP_SYS_MODULE_OPS_S g_modules[SYS_MODULE_COUNT];

struct CompLookup {
  MPP_MODULE_ID modId;
  MPP_SYS_GETCOMP_FUNC getComp;
};
// The set of module ids is fixed here; registration only fills in getComp. An id that is listed
// but has a null function gives a null component, while an unlisted id is logged as undefined by
// SYS_GetComp.
CompLookup g_lookups[] = {
    {MOD_ID_VENC, nullptr}, {MOD_ID_VI, nullptr},   {MOD_ID_AI, nullptr},
    {MOD_ID_AO, nullptr},   {MOD_ID_AENC, nullptr}, {MOD_ID_ADEC, nullptr},
    {MOD_ID_DEMUX, nullptr}, {MOD_ID_CLOCK, nullptr},
};

struct ManagerStep {
  MPP_SYS_MODULE_E slot;
  const char* constructError;
  const char* destructError;
};

// Construction order of the channel managers.
constexpr ManagerStep kManagers[] = {
    {SYS_MODULE_DEMUX, "DEMUX Construct error!", "DEMUX_Destroy error!"},
    {SYS_MODULE_ADEC, "ADEC Construct error!", "ADEC_Destruct error!"},
    {SYS_MODULE_AENC, "ZQ_MPI_AENC_Construct error!", "AENC_Destroy error!"},
    {SYS_MODULE_AUDIO_HW, "audioHw_Construct error!", "audioHw_Destruct error!"},
    {SYS_MODULE_CLOCK, "CLOCK Construct error!", "CLOCK_Destruct error!"},
    {SYS_MODULE_VENC, "VENC Construct error!", "ZQ_MPI_VENC_PRIV_Destroy error!"},
    {SYS_MODULE_RGN, "RGN Construct error!", "ZQ MPI RGN Destruct error!"},
};
constexpr int kManagerCount = sizeof kManagers / sizeof kManagers[0];

// Destruction order at exit (indices into kManagers).
constexpr int kExitOrder[kManagerCount] = {2, 1, 3, 0, 5, 4, 6};

// Returns a copy so that the hook runs after the lock is released. VENC_Construct, for one, calls
// SYS_SetCompLookup, which takes the same non-recursive mutex and would deadlock if the hook ran
// under it.
MPP_SYS_MODULE_OPS_S module_ops(MPP_SYS_MODULE_E slot) {
  std::lock_guard<std::mutex> lock(g_modules_mutex);
  return g_modules[slot];
}

ERRORTYPE run_init(MPP_SYS_MODULE_E slot) {
  MPP_SYS_MODULE_OPS_S ops = module_ops(slot);
  return ops.init != nullptr ? ops.init() : SUCCESS;
}

ERRORTYPE run_exit(MPP_SYS_MODULE_E slot) {
  MPP_SYS_MODULE_OPS_S ops = module_ops(slot);
  return ops.exit != nullptr ? ops.exit() : SUCCESS;
}

void print_banner() {
  std::printf("-------- Bellcam media process platform --------\n");
  std::printf("modName : %s\n", "bellcam-mpp");
  std::printf("tag   : %s\n", "v1.0.0");
  std::printf("branch: %s\n", "main");
  std::printf("commit: %s\n", "local build");
  std::printf("date  : %s\n", __DATE__ " " __TIME__);
  // stdout may be fully buffered when it is not a terminal; flushing gets the banner out before
  // any init step runs.
  std::fflush(stdout);
}

bool iommu_present() {
  struct stat st;
  return board_stat("/sys/class/iommu", &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns 0 in three cases: no IOMMU directory, so there is nothing to prepare; an engine already
// prepared, which is kept; and a new context. Only the last two leave prepared set, so a return of
// 0 does not mean that a context exists.
int prepare_video_engine() {
  if (!iommu_present()) {
    g_ve = VePrepare();
    return 0;
  }
  if (g_ve.prepared) {
    MPP_LOGW("Be careful! ve is already init!");
    return 0;
  }
  g_ve.ops = GetVeOpsS(0);
  if (g_ve.ops == nullptr) {
    MPP_LOGE("fatal error! get ve ops failed");
    return -1;
  }
  g_ve.config = VeConfig{};
  // The engine gets a pointer to the config inside g_ve, not to a local, so the config stays in
  // place as long as the context does.
  g_ve.context = g_ve.ops->veInitialize(&g_ve.config);
  if (g_ve.context == nullptr) {
    MPP_LOGE("fatal error! VeInit failed");
    g_ve.ops = nullptr;
    return -1;
  }
  g_ve.prepared = true;
  return 0;
}

void release_video_engine() {
  // With nothing prepared, as on a board without an IOMMU, the engine call is skipped. Init and
  // Exit can therefore call this without asking which case applied.
  if (g_ve.prepared) g_ve.ops->veRelease(g_ve.context);
  g_ve = VePrepare();
}

// Undo of a failed Init: every step that succeeded, newest first.
void undo_init(int managersBuilt, bool ionOpen, bool vePrepared, bool ispDone) {
  // managersBuilt counts successes, so the manager that failed is not exited. With 3, indices 2, 1
  // and 0 are exited: AENC, ADEC, DEMUX.
  for (int i = managersBuilt - 1; i >= 0; --i) {
    if (run_exit(kManagers[i].slot) != SUCCESS) MPP_LOGE("%s", kManagers[i].destructError);
  }
  if (ionOpen) ion_memClose();
  if (vePrepared) release_video_engine();
  if (ispDone) run_exit(SYS_MODULE_ISP);
  // Takes no flag because VI is the first step of Init, and a failure there returns before
  // undo_init is reached.
  run_exit(SYS_MODULE_VI);
}

// A bindable pair of modules: { source, destination }.
struct BindRow {
  int src;
  int dst;
};

// A row only permits the pair, and only in that direction: AI to AO and AO to AI are separate
// rows. The ports are chosen elsewhere, in SYS_DecideBindPortIndex.
constexpr BindRow gMppBindMapTable[] = {
    {MOD_ID_AI, MOD_ID_AENC},       {MOD_ID_AI, MOD_ID_AO},
    {MOD_ID_AO, MOD_ID_AI},         {MOD_ID_AENC, MOD_ID_MUX},
    {MOD_ID_BIND_ONLY_231, MOD_ID_MUX}, {MOD_ID_VI, MOD_ID_VENC},
    {MOD_ID_VI, MOD_ID_VO},         {MOD_ID_VI, MOD_ID_ISE},
    {MOD_ID_VI, MOD_ID_EIS},        {MOD_ID_ISE, MOD_ID_EIS},
    {MOD_ID_EIS, MOD_ID_VENC},      {MOD_ID_ISE, MOD_ID_VENC},
    {MOD_ID_ISE, MOD_ID_VO},        {MOD_ID_VENC, MOD_ID_MUX},
    {MOD_ID_CLOCK, MOD_ID_AO},      {MOD_ID_CLOCK, MOD_ID_VO},
    {MOD_ID_CLOCK, MOD_ID_DEMUX},   {MOD_ID_DEMUX, MOD_ID_ADEC},
    {MOD_ID_DEMUX, MOD_ID_BIND_ONLY_5}, {MOD_ID_DEMUX, MOD_ID_MUX},
    {MOD_ID_ADEC, MOD_ID_AO},       {MOD_ID_BIND_ONLY_5, MOD_ID_VO},
    {MOD_ID_BIND_ONLY_5, MOD_ID_VENC}, {MOD_ID_BIND_ONLY_30, MOD_ID_BIND_ONLY_5},
    {MOD_ID_BIND_ONLY_30, MOD_ID_MUX}, {MOD_ID_BIND_ONLY_30, MOD_ID_VENC},
    {MOD_ID_BIND_ONLY_30, MOD_ID_VO},
};
// Adding or removing a row stops the build until this count is changed with it.
static_assert(sizeof gMppBindMapTable / sizeof gMppBindMapTable[0] == 27, "bind table rows");

bool bind_row_exists(int src, int dst) {
  for (const BindRow& row : gMppBindMapTable) {
    if (row.src == src && row.dst == dst) return true;
  }
  return false;
}

// First demux port of `domain`; false when there is none.
bool find_demux_port(COMP_HANDLETYPE demux, COMP_PORTDOMAINTYPE domain, int otherMod,
                     uint32_t* port) {
  // Asks the component for its port range first, then for each port's definition. Nothing is
  // written to *port on failure, so the caller's preset value survives.
  COMP_PORT_PARAM_TYPE param{};
  if (demux->GetConfig(demux, COMP_IndexVendorPortParam, &param) != SUCCESS) {
    MPP_LOGE("fatal error! demux component get port param fail!");
    return false;
  }
  for (uint32_t i = 0; i < param.portCount; ++i) {
    COMP_PARAM_PORTDEFINITIONTYPE def{};
    // Port numbers are consecutive from startPortNumber: a start of 4 with a count of 3 tries 4, 5
    // and 6.
    def.portIndex = param.startPortNumber + i;
    // A port whose definition cannot be read is passed over, and the search goes on with the next
    // one.
    if (demux->GetConfig(demux, COMP_IndexParamPortDefinition, &def) != SUCCESS) continue;
    if (def.domain == domain) {
      *port = def.portIndex;
      return true;
    }
  }
  MPP_LOGE("fatal error! demux component not find match port for dst component mod[0x%x]!",
           static_cast<unsigned>(otherMod));
  return false;
}

}  // namespace

int SYS_SetModuleOps(MPP_SYS_MODULE_E slot, const MPP_SYS_MODULE_OPS_S* pOps) {
  if (slot < 0 || slot >= SYS_MODULE_COUNT) return -1;
  std::lock_guard<std::mutex> lock(g_modules_mutex);
  // The hooks are copied, so the caller's struct may be temporary. A null pOps empties the slot,
  // and later init and exit runs of it then succeed without doing anything.
  g_modules[slot] = pOps != nullptr ? *pOps : MPP_SYS_MODULE_OPS_S{nullptr, nullptr};
  return 0;
}

// Can only fill an entry that g_lookups already has; any other id returns -1. Passing a null
// getComp withdraws the lookup.
int SYS_SetCompLookup(MPP_MODULE_ID modId, MPP_SYS_GETCOMP_FUNC getComp) {
  std::lock_guard<std::mutex> lock(g_modules_mutex);
  for (CompLookup& l : g_lookups) {
    if (l.modId == modId) {
      l.getComp = getComp;
      return 0;
    }
  }
  return -1;
}

void SYS_GetConf(MPP_SYS_CONF_S* pConf) {
  if (pConf != nullptr) *pConf = g_conf;
}

ERRORTYPE ZQ_MPI_SYS_SetConf(const MPP_SYS_CONF_S* pSysConf) {
  if (pSysConf == nullptr) {
    MPP_LOGW("ZQ_MPI_SYS SetConf illegal param");
    return kErrIllegal;
  }
  // Refused only while initialised. A configured system may be configured again, and after Exit
  // the settings can be changed before the next Init.
  if (g_state == SYS_INITIALISED) {
    MPP_LOGW("ZQ_MPI_SYS SetConf state[0x%x] is invalid", static_cast<unsigned>(g_state));
    return kErrNotPerm;
  }
  g_conf = *pSysConf;
  // The path comes from the caller and may fill the whole array, so the last byte is forced to a
  // terminator before it is used as a string.
  g_conf.tempDirPath[sizeof g_conf.tempDirPath - 1] = '\0';
  if (g_conf.tempDirPath[0] == '\0') std::strcpy(g_conf.tempDirPath, "/tmp");
  g_state = SYS_CONFIGURED;
  return SUCCESS;
}

ERRORTYPE ZQ_MPI_SYS_Init(void) {
  print_banner();
  if (g_state == SYS_UNCONFIGURED) return kErrNotReady;
  // A repeated Init succeeds without running any hook. Calls are not counted, so a single Exit
  // takes the system down.
  if (g_state == SYS_INITIALISED) return SUCCESS;

  if (run_init(SYS_MODULE_VI) != SUCCESS) {
    MPP_LOGE("ZQ_MPI_VI_Init failed");
    return FAILURE;
  }
  run_init(SYS_MODULE_ISP);  // its result is not examined
  if (prepare_video_engine() != 0) {
    MPP_LOGE("fatal error! ion iommu prepare fail!");
    // The flags say which steps are already up: here VI and ISP, but neither the engine nor ion.
    undo_init(0, false, false, true);
    return FAILURE;
  }
  if (ion_memOpen() != 0) {
    MPP_LOGE("Open ion failed!");
    undo_init(0, false, true, true);
    return FAILURE;
  }
  for (int i = 0; i < kManagerCount; ++i) {
    ERRORTYPE ret = run_init(kManagers[i].slot);
    if (ret != SUCCESS) {
      MPP_LOGE("%s", kManagers[i].constructError);
      // i is both the index of the failed manager and the number built before it. If CLOCK fails
      // at i = 4, indices 3 down to 0 are exited, then ion, engine, ISP and VI follow.
      undo_init(i, true, true, true);
      return ret;
    }
  }
  // Set only after the last step, so a failed Init leaves the state configured and may be tried
  // again.
  g_state = SYS_INITIALISED;
  return SUCCESS;
}

ERRORTYPE ZQ_MPI_SYS_Exit(void) {
  if (g_state != SYS_INITIALISED) return SUCCESS;
  for (int idx : kExitOrder) {
    // A failing exit hook is logged and the teardown carries on, so one module cannot keep the
    // others or ion memory from being released.
    if (run_exit(kManagers[idx].slot) != SUCCESS) MPP_LOGE("%s", kManagers[idx].destructError);
  }
  // From here on the order mirrors Init: ion memory goes after the managers, then the engine, ISP
  // and VI.
  ion_memClose();
  release_video_engine();
  run_exit(SYS_MODULE_ISP);
  run_exit(SYS_MODULE_VI);
  // Goes back to configured, not unconfigured, because g_conf is kept; Init can follow without
  // another SetConf.
  g_state = SYS_CONFIGURED;
  return SUCCESS;
}

void SYS_GetComp(const MPP_CHN_S* pChn, COMP_HANDLETYPE* pComp) {
  MPP_SYS_GETCOMP_FUNC getComp = nullptr;
  bool known = false;
  {
    // The lock covers only the table search. The lookup itself is called after it is released,
    // because it may take locks of its own, as VENC_GetComp does.
    std::lock_guard<std::mutex> lock(g_modules_mutex);
    for (const CompLookup& l : g_lookups) {
      if (l.modId == pChn->ModId) {
        known = true;
        getComp = l.getComp;
      }
    }
  }
  if (!known) {
    MPP_LOGE("fatal error! Undefine source mod id %d!", pChn->ModId);
    // *pComp is left as it was for an unknown module, so callers set it to null beforehand to
    // detect this case.
    return;
  }
  // A module that is not part of the build has no channels.
  *pComp = getComp != nullptr ? getComp(pChn) : nullptr;
}

void SYS_DecideBindPortIndex(const MPP_CHN_S* pSrcChn, const MPP_CHN_S* pDestChn,
                             uint32_t* pOutputPort, uint32_t* pInputPort) {
  const int src = pSrcChn->ModId, dst = pDestChn->ModId;
  struct FixedRule {
    int src, dst;
    uint32_t out, in;
  };
  // Each row reads source, destination, output port on the source, input port on the destination.
  // AI to AO, for example, joins output 3 to input 1.
  static constexpr FixedRule kFixed[] = {
      {MOD_ID_AI, MOD_ID_AENC, 2, 0}, {MOD_ID_AI, MOD_ID_AO, 3, 1},
      {MOD_ID_AO, MOD_ID_AI, 3, 1},   {MOD_ID_VI, MOD_ID_VENC, 2, 0},
      {MOD_ID_CLOCK, MOD_ID_AO, 0, 0}, {MOD_ID_ADEC, MOD_ID_AO, 1, 1},
  };
  for (const FixedRule& r : kFixed) {
    if (r.src == src && r.dst == dst) {
      *pOutputPort = r.out;
      *pInputPort = r.in;
      return;
    }
  }
  if (src == MOD_ID_CLOCK && dst == MOD_ID_DEMUX) {
    *pOutputPort = 2;
    COMP_HANDLETYPE demux = nullptr;
    SYS_GetComp(pDestChn, &demux);
    if (demux == nullptr) {
      MPP_LOGE("fatal error! Dst demux component not found!");
      return;
    }
    // The result is not needed: when no port matches, *pInputPort keeps the caller's value and the
    // tunnel call has to deal with it.
    find_demux_port(demux, COMP_PortDomainOther, src, pInputPort);
    return;
  }
  if (src == MOD_ID_DEMUX && dst == MOD_ID_ADEC) {
    *pInputPort = 0;
    COMP_HANDLETYPE demux = nullptr;
    SYS_GetComp(pSrcChn, &demux);
    if (demux == nullptr) {
      MPP_LOGE("fatal error! source demux component not found!");
      return;
    }
    find_demux_port(demux, COMP_PortDomainAudio, dst, pOutputPort);
    return;
  }
  // Decides only which side the log message blames. CLOCK to ADEC blames the destination, since
  // CLOCK is a source in other rules; a MUX source matches no rule and is blamed itself.
  bool srcKnown = false;
  for (const FixedRule& r : kFixed) srcKnown |= r.src == src;
  srcKnown |= src == MOD_ID_CLOCK || src == MOD_ID_DEMUX;
  if (!srcKnown) {
    MPP_LOGE("fatal error! srcModId[0x%x] not support!", static_cast<unsigned>(src));
  } else {
    MPP_LOGE("fatal error! dstModId[0x%x] not support!", static_cast<unsigned>(dst));
  }
}

ERRORTYPE ZQ_MPI_SYS_Bind(const MPP_CHN_S* pSrcChn, const MPP_CHN_S* pDestChn) {
  if (pSrcChn == nullptr || pDestChn == nullptr) return kErrIllegal;
  COMP_HANDLETYPE srcComp = nullptr, dstComp = nullptr;
  SYS_GetComp(pSrcChn, &srcComp);
  if (srcComp == nullptr) {
    MPP_LOGE("fatal error! Bind error! source component not found!");
    return FAILURE;
  }
  SYS_GetComp(pDestChn, &dstComp);
  if (dstComp == nullptr) {
    MPP_LOGE("Bind error! dest component not found!");
    return FAILURE;
  }
  if (!bind_row_exists(pSrcChn->ModId, pDestChn->ModId)) {
    MPP_LOGE("Bind type error! SrcMod[0x%x], DestChn[0x%x]", static_cast<unsigned>(pSrcChn->ModId),
             static_cast<unsigned>(pDestChn->ModId));
    return FAILURE;
  }
  // Ports nobody has make the tunnel set-up refuse when no port is found.
  uint32_t outPort = UINT32_MAX, inPort = UINT32_MAX;
  SYS_DecideBindPortIndex(pSrcChn, pDestChn, &outPort, &inPort);
  ERRORTYPE ret = COMP_SetupTunnel(srcComp, outPort, dstComp, inPort);
  if (ret != SUCCESS) {
    MPP_LOGE("COMP_SetupTunnel error! SrcChn[0x%x][%d][%d], DstChn[0x%x][%d][%d]",
             static_cast<unsigned>(pSrcChn->ModId), pSrcChn->DevId, pSrcChn->ChnId,
             static_cast<unsigned>(pDestChn->ModId), pDestChn->DevId, pDestChn->ChnId);
    return ret;
  }
  return SUCCESS;
}

ERRORTYPE ZQ_MPI_SYS_UnBind(const MPP_CHN_S* pSrcChn, const MPP_CHN_S* pDestChn) {
  if (pSrcChn == nullptr || pDestChn == nullptr) return kErrIllegal;
  COMP_HANDLETYPE srcComp = nullptr, dstComp = nullptr;
  SYS_GetComp(pSrcChn, &srcComp);
  if (srcComp == nullptr) {
    MPP_LOGE("UnBind error! source component not found!");
    return FAILURE;
  }
  // Both start as invalid, so a GetState call that writes nothing cannot pass the state check
  // below.
  COMP_STATETYPE srcState = COMP_StateInvalid, dstState = COMP_StateInvalid;
  srcComp->GetState(srcComp, &srcState);
  SYS_GetComp(pDestChn, &dstComp);
  if (dstComp == nullptr) {
    MPP_LOGE("UnBind error! dest component not found!");
    return FAILURE;
  }
  dstComp->GetState(dstComp, &dstState);
  // Both ends must rest in the same state. Loaded with Loaded or Idle with Idle passes; Loaded
  // with Idle, or an Executing side, is refused before the tunnel is touched.
  bool bothLoaded = srcState == COMP_StateLoaded && dstState == COMP_StateLoaded;
  bool bothIdle = srcState == COMP_StateIdle && dstState == COMP_StateIdle;
  if (!bothLoaded && !bothIdle) {
    MPP_LOGE("fatal error! srcChn[%d,%d,%d] and dstChn[%d,%d,%d] state not match [%d]!=[%d], can't unbind!",
             pSrcChn->ModId, pSrcChn->DevId, pSrcChn->ChnId, pDestChn->ModId, pDestChn->DevId,
             pDestChn->ChnId, static_cast<int>(srcState), static_cast<int>(dstState));
    return FAILURE;
  }
  uint32_t outPort = UINT32_MAX, inPort = UINT32_MAX;
  // Repeats the port choice that Bind made, since the chosen ports are not stored anywhere. Both
  // calls have to reach the same answer for the reset to hit the right tunnel.
  SYS_DecideBindPortIndex(pSrcChn, pDestChn, &outPort, &inPort);
  ERRORTYPE ret = COMP_ResetTunnel(srcComp, outPort, dstComp, inPort);
  if (ret != SUCCESS) {
    MPP_LOGE("COMP_SetupTunnel error!");
    return ret;
  }
  return SUCCESS;
}
