// Clock component "OMX.BirchX.clock": a media time line on an A/V-sync
// counter with five clock-domain output ports. Tunnelled clients (the demux
// component) read the current media time and report their progress through
// the indices below; the clock nudges its speed to stay with them. Created
// by the clock channel layer (mpi_clock).
#pragma once

#include <cstdint>

#include "mpp/mm_component.h"

enum {
  COMP_IndexConfigTimeClockState = 0x09000002,        // refused
  COMP_IndexConfigTimeCurrentMediaTime = 0x09000004,  // get: COMP_TIME_CONFIG_TIMESTAMPTYPE
  COMP_IndexConfigTimeClientStartTime = 0x09000009,   // set: COMP_TIME_CONFIG_TIMESTAMPTYPE
  COMP_IndexVendorClockClient = 0x7F002C01,           // set: COMP_CLOCK_CLIENT_S
  COMP_IndexVendorClockClientProgress = 0x7F002C03,   // set: COMP_TIME_CONFIG_TIMESTAMPTYPE
  COMP_IndexVendorClockForceStartTime = 0x7F002C04,   // set: COMP_TIME_CONFIG_TIMESTAMPTYPE
};

constexpr int CLOCK_PORT_COUNT = 5;

// Port index in the first word, the time (us) in the third and fourth.
typedef struct COMP_TIME_CONFIG_TIMESTAMPTYPE {
  uint32_t nPortIndex;
  uint32_t nReserved;
  int64_t nTimestamp;
} COMP_TIME_CONFIG_TIMESTAMPTYPE;

typedef struct COMP_CLOCK_CLIENT_S {
  uint32_t nPortIndex;
  int32_t enabled;
} COMP_CLOCK_CLIENT_S;

typedef struct COMP_TIME_CONFIG_CLOCKSTATETYPE {
  int32_t eState;
  uint32_t nWaitMask;
} COMP_TIME_CONFIG_CLOCKSTATETYPE;

ERRORTYPE ClockComponentInit(COMP_HANDLETYPE hComponent);
