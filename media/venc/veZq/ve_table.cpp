// Version table of the supported engines and the choices derived from it.
#include "ve_table.h"

// Lists the supported engines and derives per-engine settings by comparing version numbers. An
// engine is identified by the pair of IC and top-level version, not by the IC alone: 0x12010 has
// two rows, 552 under 0x31010 and 540 under 0x30111. Only VeFindVersionRow reads the rows; the
// other functions compare the numbers directly, so they also answer for pairs that have no row.
const VeVersionRow kVeVersionTable[VLPL_size] = {
    {0x1623, 0, false, false, 300},        {0x1625, 0, false, false, 300},
    {0x1633, 0, false, false, 300},        {0x1639, 0, true, false, 300},
    {0x1650, 0, false, false, 300},        {0x1663, 0, false, false, 300},
    {0x1667, 0, false, false, 300},        {0x1673, 0, false, false, 360},
    {0x1680, 0, false, false, 420},        {0x1681, 0, false, true, 360},
    {0x1689, 0, false, true, 360},         {0x1701, 0, false, false, 360},
    {0x1707, 0, false, false, 360},        {0x1718, 0, false, false, 360},
    {0x12010, 0x31010, false, false, 552}, {0x20010, 0x30111, true, true, 300},
    {0x21010, 0x30111, true, true, 600},   {0x12010, 0x30111, false, false, 540},
    {0x21110, 0x30111, true, true, 600},   {0x21210, 0x21110, true, true, 300},
};

int VeFindVersionRow(uint32_t ic, uint32_t top) {
  for (int i = 0; i < VLPL_size; ++i) {
    if (kVeVersionTable[i].nIcVersion == ic && kVeVersionTable[i].nTopLevelVersion == top) return i;
  }
  return -1;
}

bool VeIsNewestIc(uint32_t ic, uint32_t top) {
  return (ic == 0x21110 && top == 0x30111) || (ic == 0x21210 && top == 0x21110);
}

int VeDefaultDdrMode(uint32_t ic, uint32_t top) {
  if (ic == 0x12010 && top == 0x31010) return 3;
  if (VeIsNewestIc(ic, top)) return 4;
  return 5;
}

// The 0x1639 test must come before the range test, because 0x1639 is also below 0x1718 and would
// otherwise get 0x40000000.
uint32_t VePhyOffsetOf(uint32_t ic, uint32_t top) {
  if (top != 0) return 0;
  if (ic == 0x1639) return 0x20000000;
  return ic <= 0x1718 ? 0x40000000 : 0;
}

// The exceptions precede the cutoff: with top 0, 0x1650 gives true although it is below 0x1667,
// while 0x1639 gives false.
bool VeMemSyncWaitOf(uint32_t ic, uint32_t top) {
  if (top == 0 && (ic == 0x1650 || ic == 0x1633)) return true;
  if (top == 0 && ic < 0x1667) return false;
  if (ic == 0x12010 && top == 0x31010) return false;
  return true;
}

bool VeEncStopSyncOf(uint32_t ic, uint32_t top, bool memSyncWait) {
  return top == 0 && ic < 0x171A && memSyncWait;
}

bool VeIdleBitIsHigh(uint32_t ic, uint32_t top) {
  if (top == 0x30111) return ic == 0x20010 || ic == 0x21010 || ic == 0x21110;
  return ic == 0x21210 && top == 0x21110;
}

bool VeUsesModeSelect(uint32_t ic, uint32_t top) {
  return top == 0 && (ic == 0x1623 || ic == 0x1625 || ic == 0x1651 || ic == 0x1663);
}
