// Component registry, handle creation and destruction, and tunnel set-up.
#include "mpp/mm_component.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "mpp/mm_component_audio.h"
#include "mpp/clock_component.h"
#include "mpp/demux_component.h"
#include "mpp/mm_component_testing.h"
#include "mpp/venc_component.h"
#include "mpp/vi_component.h"
#include "mpp_log.h"

namespace {

// The audio input channel lives in the audio library, which links against
// this one; its init function is registered at start-up and reached
// through this forwarder.
std::atomic<COMP_INITTYPE> g_ai_channel_init{nullptr};

// Null until COMP_RegisterAOChannelInit runs. The address of the forwarder, not of this slot, sits
// in brx_comp_table, so the table can stay constant while the slot changes.
std::atomic<COMP_INITTYPE> g_ao_channel_init{nullptr};

// Looks the init function up on every call, so a registration made after start-up takes effect at
// the next COMP_GetHandle. An empty slot gives ERR_UNEXIST, the same code an unknown name gives;
// only the log line tells the two apart.
ERRORTYPE RegisteredInit(const std::atomic<COMP_INITTYPE>& slot, const char* name,
                         COMP_HANDLETYPE hComponent) {
  // Acquire pairs with the release store in the COMP_Register functions: whatever the registering
  // thread wrote before registering is visible here before init runs.
  COMP_INITTYPE init = slot.load(std::memory_order_acquire);
  if (init == nullptr) {
    MPP_LOGW("component name[%s] is not registered", name);
    return MPP_ERR(MOD_ID_COMP, ERR_UNEXIST);
  }
  return init(hComponent);
}

ERRORTYPE AIChannelRegisteredInit(COMP_HANDLETYPE hComponent) {
  return RegisteredInit(g_ai_channel_init, "OMX.BirchX.AIChannel", hComponent);
}

ERRORTYPE AOChannelRegisteredInit(COMP_HANDLETYPE hComponent) {
  return RegisteredInit(g_ao_channel_init, "OMX.BirchX.AOChannel", hComponent);
}

std::atomic<COMP_INITTYPE> g_aenc_init{nullptr};

// The audio encoder is registered the same way by the audio encoder API.
ERRORTYPE AEncRegisteredInit(COMP_HANDLETYPE hComponent) {
  return RegisteredInit(g_aenc_init, "OMX.BirchX.audioEncoder", hComponent);
}

std::atomic<COMP_INITTYPE> g_adec_init{nullptr};

ERRORTYPE ADecRegisteredInit(COMP_HANDLETYPE hComponent) {
  return RegisteredInit(g_adec_init, "OMX.BirchX.audioDecoder", hComponent);
}

}  // namespace

// Must run before the first COMP_GetHandle for this component. A later call replaces the earlier
// function, and a null one makes the name unavailable again; handles already created are
// unaffected.
void COMP_RegisterAIChannelInit(COMP_INITTYPE init) {
  g_ai_channel_init.store(init, std::memory_order_release);
}

void COMP_RegisterAOChannelInit(COMP_INITTYPE init) {
  g_ao_channel_init.store(init, std::memory_order_release);
}

void COMP_RegisterAEncInit(COMP_INITTYPE init) { g_aenc_init.store(init, std::memory_order_release); }

void COMP_RegisterADecInit(COMP_INITTYPE init) { g_adec_init.store(init, std::memory_order_release); }

// Rows are searched in this order. A component that is not part of the
// build yet has no init function; its name is then reported as not found.
const COMP_REGISTRY_ENTRY brx_comp_table[SIZE_OF_COMP] = {
    {"OMX.BirchX.demux", DemuxComponentInit},
    {"OMX.BirchX.audioDecoder", ADecRegisteredInit},
    {"OMX.BirchX.clock", ClockComponentInit},
    {"OMX.BirchX.videoEncoder", VideoEncComponentInit},
    {"OMX.BirchX.audioEncoder", AEncRegisteredInit},
    {"OMX.BirchX.AIChannel", AIChannelRegisteredInit},
    {"OMX.BirchX.AOChannel", AOChannelRegisteredInit},
    {"OMX.BirchX.ViScale", VideoViComponentInit},
};

namespace {

// Composed by MPP_ERR: module 100 (0x64) and error 5 give 0xA0648005.
constexpr ERRORTYPE kErrNotFound = MPP_ERR(MOD_ID_COMP, ERR_UNEXIST);
constexpr ERRORTYPE kErrNoMem = MPP_ERR(MOD_ID_COMP, ERR_NOMEM);
constexpr ERRORTYPE kErrNotSupport = MPP_ERR(MOD_ID_COMP, ERR_NOT_SUPPORT);

constexpr int kTestRows = 4;
struct TestRow {
  // Holds 63 characters plus the terminator.
  char name[64];
  COMP_INITTYPE init;
};
// Guards g_test_rows only; brx_comp_table is constant and is read without a lock.
std::mutex g_test_mutex;
// Static storage starts zeroed, so every row begins free. A null init marks a free row, whatever
// its name still says.
TestRow g_test_rows[kTestRows];

// Init function registered for `name`, or NULL.
COMP_INITTYPE find_init(const char* name) {
  for (const COMP_REGISTRY_ENTRY& row : brx_comp_table) {
    if (std::strcmp(row.name, name) == 0) return row.init;
  }
  std::lock_guard<std::mutex> lock(g_test_mutex);
  for (const TestRow& row : g_test_rows) {
    // The init test comes first because a cleared row keeps its old name and would otherwise still
    // match.
    if (row.init != nullptr && std::strcmp(row.name, name) == 0) return row.init;
  }
  return nullptr;
}

}  // namespace

// Adds, replaces or, with a null init, removes a test component. Returns 0, or -1 for a null or
// overlong name, a name in the built-in table, or no free row.
int COMP_SetTestComponent(const char* name, COMP_INITTYPE init) {
  if (name == nullptr || std::strlen(name) >= sizeof(TestRow::name)) return -1;
  // find_init searches the built-in table first, so a test row with one of these names could never
  // be reached.
  for (const COMP_REGISTRY_ENTRY& row : brx_comp_table) {
    if (std::strcmp(row.name, name) == 0) return -1;
  }
  std::lock_guard<std::mutex> lock(g_test_mutex);
  TestRow* free_row = nullptr;
  // The scan goes through all rows before a free one is used, since the name may sit behind a gap.
  // With row 0 cleared and the name in row 1, row 1 is updated and no duplicate lands in row 0.
  for (TestRow& row : g_test_rows) {
    if (row.init != nullptr && std::strcmp(row.name, name) == 0) {
      row.init = init;
      return 0;
    }
    if (row.init == nullptr && free_row == nullptr) free_row = &row;
  }
  // Removing a name that was never added counts as success, even with the table full.
  if (init == nullptr) return 0;
  if (free_row == nullptr) return -1;
  std::strcpy(free_row->name, name);
  free_row->init = init;
  return 0;
}

// On success the caller owns the handle and ends it with COMP_FreeHandle. On any failure *pHandle
// is left untouched.
ERRORTYPE COMP_GetHandle(COMP_HANDLETYPE* pHandle, const char* name, void* pAppData,
                         COMP_CALLBACKTYPE* pCallbacks) {
  if (pHandle == nullptr || name == nullptr) {
    MPP_LOGE("fatal error! pHandle[%p], name[%p]", static_cast<void*>(pHandle),
             static_cast<const void*>(name));
    return MPP_ERR(MOD_ID_COMP, ERR_ILLEGAL_PARAM);
  }
  COMP_INITTYPE init = find_init(name);
  if (init == nullptr) {
    MPP_LOGW("component name[%s] is not found", name);
    return kErrNotFound;
  }
  // Zeroed memory leaves each operation the init function doesn't set as null, which the checks
  // before the calls below rely on.
  auto* handle = static_cast<COMP_COMPONENTTYPE*>(std::calloc(1, sizeof(COMP_COMPONENTTYPE)));
  if (handle == nullptr) {
    MPP_LOGE("Component Creation failed");
    return kErrNoMem;
  }
  ERRORTYPE ret = init(handle);
  if (ret != SUCCESS) {
    // The init function cleans up after itself; the handle is ours.
    MPP_LOGE("fatal error! component[%s] init fail[0x%x]", name, static_cast<unsigned>(ret));
    std::free(handle);
    return ret;
  }
  if (handle->SetCallbacks != nullptr) {
    ret = handle->SetCallbacks(handle, pCallbacks, pAppData);
    if (ret != SUCCESS) {
      // A component without its callbacks could never report anything.
      MPP_LOGE("fatal error! component[%s] set callbacks fail[0x%x]", name,
               static_cast<unsigned>(ret));
      // Init has already succeeded here, so its work must be undone before the memory goes. The
      // caller gets the SetCallbacks error, not the result of this call.
      if (handle->ComponentDeInit != nullptr) handle->ComponentDeInit(handle);
      std::free(handle);
      return ret;
    }
  }
  *pHandle = handle;
  return SUCCESS;
}

// Null is accepted as nothing to free. A state other than Loaded is only logged: the component is
// still torn down and the result is still SUCCESS.
ERRORTYPE COMP_FreeHandle(COMP_HANDLETYPE hComponent) {
  if (hComponent == nullptr) return SUCCESS;
  // Stays Invalid when the component has no GetState, so that case is logged too.
  COMP_STATETYPE state = COMP_StateInvalid;
  if (hComponent->GetState != nullptr) hComponent->GetState(hComponent, &state);
  if (state != COMP_StateLoaded) {
    MPP_LOGE("fatal error! Calling FreeHandle in state %d", static_cast<int>(state));
  }
  if (hComponent->ComponentDeInit != nullptr) hComponent->ComponentDeInit(hComponent);
  std::free(hComponent);
  return SUCCESS;
}

namespace {

// A null peer asks the port to drop its tunnel; both COMP_ResetTunnel and the rollback in
// COMP_SetupTunnel use this form.
ERRORTYPE tunnel_request(COMP_HANDLETYPE comp, uint32_t port, COMP_HANDLETYPE peer,
                         uint32_t peerPort, COMP_TUNNELSETUPTYPE* setup) {
  if (comp == nullptr || comp->ComponentTunnelRequest == nullptr) {
    return MPP_ERR(MOD_ID_COMP, ERR_ILLEGAL_PARAM);
  }
  return comp->ComponentTunnelRequest(comp, port, peer, peerPort, setup);
}

}  // namespace

ERRORTYPE COMP_SetupTunnel(COMP_HANDLETYPE hOutput, uint32_t nPortOutput, COMP_HANDLETYPE hInput,
                           uint32_t nPortInput) {
  // One record serves both requests, so what the output port writes into it reaches the input
  // port. This is why the output side is asked first.
  COMP_TUNNELSETUPTYPE setup = {0, 0};
  ERRORTYPE ret = tunnel_request(hOutput, nPortOutput, hInput, nPortInput, &setup);
  if (ret != SUCCESS) {
    MPP_LOGE("fatal error! setup tunnel on output port fail[0x%x]!", static_cast<unsigned>(ret));
    // The component's own code appears only in the log; callers see ERR_NOT_SUPPORT, even for a
    // null handle.
    return kErrNotSupport;
  }
  ret = tunnel_request(hInput, nPortInput, hOutput, nPortOutput, &setup);
  if (ret != SUCCESS) {
    MPP_LOGE("fatal error! setup tunnel on input port fail[0x%x]!", static_cast<unsigned>(ret));
    // The output port already accepted, so it is released again rather than left pointing at a
    // peer that refused.
    tunnel_request(hOutput, nPortOutput, nullptr, 0, nullptr);
    return kErrNotSupport;
  }
  return SUCCESS;
}

// Releases both ends independently: a failure on the output port, or a null handle, is logged and
// the input port is still reset. Callers always get SUCCESS.
ERRORTYPE COMP_ResetTunnel(COMP_HANDLETYPE hOutput, uint32_t nPortOutput, COMP_HANDLETYPE hInput,
                           uint32_t nPortInput) {
  ERRORTYPE ret = tunnel_request(hOutput, nPortOutput, nullptr, 0, nullptr);
  if (ret != SUCCESS) {
    MPP_LOGE("fatal error! setup tunnel on output port fail[0x%x]!", static_cast<unsigned>(ret));
  }
  ret = tunnel_request(hInput, nPortInput, nullptr, 0, nullptr);
  if (ret != SUCCESS) {
    MPP_LOGE("fatal error! setup tunnel on input port fail[0x%x]!", static_cast<unsigned>(ret));
  }
  return SUCCESS;
}
