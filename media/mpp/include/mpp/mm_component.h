// Component model of the media platform: the handle with its operation
// table, the callback table, buffer headers, states, commands, events, the
// common configuration indices and port records, and the registry calls
// COMP_GetHandle / COMP_FreeHandle with the tunnel calls COMP_SetupTunnel /
// COMP_ResetTunnel. Every channel API (ZQ_MPI_<MODULE>_*) creates and drives
// its components through this; every component implements it.
#pragma once

#include <cstdint>

#include "mpp/mm_common.h"

typedef enum COMP_STATETYPE {
  COMP_StateInvalid = 0,
  COMP_StateLoaded = 1,
  COMP_StateIdle = 2,
  COMP_StateExecuting = 3,
  COMP_StatePause = 4,
} COMP_STATETYPE;

typedef enum COMP_COMMANDTYPE {
  COMP_CommandStateSet = 0,  // parameter: target COMP_STATETYPE
  COMP_CommandFlush = 1,
  COMP_CommandPortDisable = 2,
  COMP_CommandPortEnable = 3,
  COMP_CommandMarkBuffer = 4,
  COMP_CommandIgnored = -1,  // what an unknown command is queued as
} COMP_COMMANDTYPE;

// Queue message (never a SendCommand value) that makes a worker thread
// leave its loop; ComponentDeInit posts it.
constexpr int32_t COMP_MessageStop = 5;

typedef enum COMP_EVENTTYPE {
  COMP_EventCmdComplete = 0,  // data1 command, data2 new state
  COMP_EventError = 1,        // data1 result code
  COMP_EventBufferFlag = 4,
  COMP_EventAIFramePassed = 0x7F000002,
  COMP_EventVencBufferFull = 0x7F000012,
} COMP_EVENTTYPE;

typedef enum COMP_DIRTYPE { COMP_DirInput = 0, COMP_DirOutput = 1 } COMP_DIRTYPE;
typedef enum COMP_PORTDOMAINTYPE {
  COMP_PortDomainAudio = 0,
  COMP_PortDomainVideo = 1,
  COMP_PortDomainOther = 3,  // clock and other
} COMP_PORTDOMAINTYPE;

// Common configuration indices.
typedef enum COMP_INDEXTYPE {
  COMP_IndexParamPortDefinition = 0x02000001,   // COMP_PARAM_PORTDEFINITIONTYPE
  COMP_IndexParamCompBufferSupplier = 0x02000002,  // COMP_PARAM_BUFFERSUPPLIERTYPE
  COMP_IndexVendorMPPChannelInfo = 0x7F002000,  // MPP_CHN_S
  COMP_IndexVendorPortParam = 0x7F002002,       // COMP_PORT_PARAM_TYPE
  COMP_IndexVendorTunnelInfo = 0x7F002003,      // COMP_INTERNAL_TUNNELINFOTYPE
  COMP_IndexVendorPortExtraDefine = 0x7F002004, // COMP_PARAM_PORTEXTRADEFINITIONTYPE
  COMP_IndexVendorSetStreamEof = 0x7F002007,
  COMP_IndexVendorClearStreamEof = 0x7F002008,
} COMP_INDEXTYPE;

constexpr uint32_t COMP_TunnelTypeBase = 0x100;  // | 1 for a clock-domain port

typedef struct COMP_COMPONENTTYPE COMP_COMPONENTTYPE;
typedef COMP_COMPONENTTYPE* COMP_HANDLETYPE;

// Built by the caller for one call; every word not set is zero.
typedef struct COMP_BUFFERHEADERTYPE {
  void* appBuffer;     // application-side record (frame, stream, audio frame)
  void* tunnelBuffer;  // record handed between tunnelled components
  uint32_t outputPortIndex;
  uint32_t inputPortIndex;
} COMP_BUFFERHEADERTYPE;

typedef struct COMP_TUNNELSETUPTYPE {
  uint32_t tunnelFlags;  // always 0
  uint32_t supplier;
} COMP_TUNNELSETUPTYPE;

typedef struct COMP_CALLBACKTYPE {
  ERRORTYPE (*EventHandler)(COMP_HANDLETYPE hComponent, void* pAppData, COMP_EVENTTYPE eEvent,
                            uint32_t nData1, uint32_t nData2, void* pEventData);
  ERRORTYPE (*EmptyBufferDone)(COMP_HANDLETYPE hComponent, void* pAppData,
                               COMP_BUFFERHEADERTYPE* pBuffer);
  ERRORTYPE (*FillBufferDone)(COMP_HANDLETYPE hComponent, void* pAppData,
                              COMP_BUFFERHEADERTYPE* pBuffer);
} COMP_CALLBACKTYPE;

// The component handle: created zero-filled by COMP_GetHandle and filled by
// the component's init function.
struct COMP_COMPONENTTYPE {
  void* privateData;
  void* pReserved;  // no component fills it
  ERRORTYPE (*SendCommand)(COMP_HANDLETYPE hComponent, COMP_COMMANDTYPE cmd, uint32_t nParam,
                           void* pCmdData);
  ERRORTYPE (*GetConfig)(COMP_HANDLETYPE hComponent, COMP_INDEXTYPE nIndex, void* pConfig);
  ERRORTYPE (*SetConfig)(COMP_HANDLETYPE hComponent, COMP_INDEXTYPE nIndex, void* pConfig);
  ERRORTYPE (*GetState)(COMP_HANDLETYPE hComponent, COMP_STATETYPE* pState);
  ERRORTYPE (*GetFirstAudioFrmPts)(COMP_HANDLETYPE hComponent, int64_t* pPts);
  ERRORTYPE (*ComponentTunnelRequest)(COMP_HANDLETYPE hComponent, uint32_t nPort,
                                      COMP_HANDLETYPE hTunneledComp, uint32_t nTunneledPort,
                                      COMP_TUNNELSETUPTYPE* pTunnelSetup);
  ERRORTYPE (*EmptyThisBuffer)(COMP_HANDLETYPE hComponent, COMP_BUFFERHEADERTYPE* pBuffer);
  ERRORTYPE (*FillThisBuffer)(COMP_HANDLETYPE hComponent, COMP_BUFFERHEADERTYPE* pBuffer);
  ERRORTYPE (*SetCallbacks)(COMP_HANDLETYPE hComponent, COMP_CALLBACKTYPE* pCallbacks,
                            void* pAppData);
  ERRORTYPE (*ComponentDeInit)(COMP_HANDLETYPE hComponent);
};

// Port records of the common indices.
typedef struct COMP_PARAM_PORTDEFINITIONTYPE {
  uint32_t portIndex;
  COMP_DIRTYPE direction;
  uint32_t portFlag;  // set by each component, not read by the framework
  COMP_PORTDOMAINTYPE domain;
  uint32_t format[10];  // domain-specific description of the data
} COMP_PARAM_PORTDEFINITIONTYPE;

typedef struct COMP_PARAM_BUFFERSUPPLIERTYPE {
  uint32_t portIndex;
  uint32_t supplier;
} COMP_PARAM_BUFFERSUPPLIERTYPE;

typedef struct COMP_PORT_PARAM_TYPE {
  uint32_t portCount;
  uint32_t startPortNumber;
} COMP_PORT_PARAM_TYPE;

typedef struct COMP_INTERNAL_TUNNELINFOTYPE {
  uint32_t portIndex;      // in: the port asked about
  COMP_HANDLETYPE peer;    // NULL when the port is free
  uint32_t peerPortIndex;
  uint32_t tunnelType;     // COMP_TunnelTypeBase, | 1 for a clock port
} COMP_INTERNAL_TUNNELINFOTYPE;

typedef struct COMP_PARAM_PORTEXTRADEFINITIONTYPE {
  uint32_t portIndex;
  void* info;  // owned by the component
} COMP_PARAM_PORTEXTRADEFINITIONTYPE;

// A component's init function: fills the zeroed handle (private record,
// operation slots, worker thread); 0 or its module's error code.
typedef ERRORTYPE (*COMP_INITTYPE)(COMP_HANDLETYPE hComponent);

typedef struct COMP_REGISTRY_ENTRY {
  const char* name;
  COMP_INITTYPE init;  // NULL while the component is not part of the build
} COMP_REGISTRY_ENTRY;

constexpr int SIZE_OF_COMP = 8;
extern const COMP_REGISTRY_ENTRY brx_comp_table[SIZE_OF_COMP];

// Creates the component registered as `name` (exact, case-sensitive) and
// hands it `pCallbacks` and `pAppData`. 0, 0xA0648005 unknown name,
// 0xA064800C out of memory, or the init function's result.
ERRORTYPE COMP_GetHandle(COMP_HANDLETYPE* pHandle, const char* name, void* pAppData,
                         COMP_CALLBACKTYPE* pCallbacks);
// Deinitialises and frees; NULL gives 0.
ERRORTYPE COMP_FreeHandle(COMP_HANDLETYPE hComponent);
// Tunnels an output port to an input port; 0 or 0xA0648008 (both ports
// free again).
ERRORTYPE COMP_SetupTunnel(COMP_HANDLETYPE hOutput, uint32_t nPortOutput, COMP_HANDLETYPE hInput,
                           uint32_t nPortInput);
// Untunnels both sides; always 0.
ERRORTYPE COMP_ResetTunnel(COMP_HANDLETYPE hOutput, uint32_t nPortOutput, COMP_HANDLETYPE hInput,
                           uint32_t nPortInput);
