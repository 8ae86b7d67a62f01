// The table of engines this library supports (IC version, top-level
// version, lock layout, default clock) and the per-IC choices derived from
// it. Used by the engine access layer only.
#pragma once

#include <cstdint>

struct VeVersionRow {
  uint32_t nIcVersion;
  uint32_t nTopLevelVersion;
  bool bSeparateEncoderLock;
  bool bSeparateJpegDecoderLock;
  int nDefaultMhz;
};

constexpr int VLPL_size = 20;
extern const VeVersionRow kVeVersionTable[VLPL_size];

// Row of (ic, top), or -1.
int VeFindVersionRow(uint32_t ic, uint32_t top);
int VeDefaultDdrMode(uint32_t ic, uint32_t top);
uint32_t VePhyOffsetOf(uint32_t ic, uint32_t top);
bool VeMemSyncWaitOf(uint32_t ic, uint32_t top);
bool VeEncStopSyncOf(uint32_t ic, uint32_t top, bool memSyncWait);
// The two newest engines (0x21110/0x30111 and 0x21210/0x21110).
bool VeIsNewestIc(uint32_t ic, uint32_t top);
// Engines whose memory-sync idle bit is bit 10 of register 0x04.
bool VeIdleBitIsHigh(uint32_t ic, uint32_t top);
// Older engines switched to the encoder through the mode bits.
bool VeUsesModeSelect(uint32_t ic, uint32_t top);
