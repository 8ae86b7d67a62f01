// Frame table of the decoder's rings.
#include "adec_lib/AudioDecRing.h"

#include <cstdlib>

// Keeps the circular list of frames that lie in a byte ring. Appending moves nWrite, consuming
// moves nRead, and nCount tells full from empty, since the two indexes are equal in both cases.
// The functions take no lock themselves.
int audio_table_alloc(AudioDecFrameTable** out) {
  auto* t = static_cast<AudioDecFrameTable*>(std::calloc(1, sizeof(AudioDecFrameTable)));
  if (t == nullptr) return -1;
  t->pEntries = static_cast<AudioDecFrameEntry*>(std::calloc(AUDIO_FRAME_TABLE_SIZE, sizeof(AudioDecFrameEntry)));
  if (t->pEntries == nullptr) {
    std::free(t);
    return -1;
  }
  t->nCapacity = AUDIO_FRAME_TABLE_SIZE;
  t->nLastTs = AUDIO_NO_TIMESTAMP;
  *out = t;
  return 0;
}

void audio_table_free(AudioDecFrameTable** t) {
  if (*t == nullptr) return;
  std::free((*t)->pEntries);
  std::free(*t);
  *t = nullptr;
}

void audio_table_clear(AudioDecFrameTable* t) {
  if (t == nullptr) return;
  t->nRead = t->nWrite = t->nPrefetch = t->nCount = 0;
  t->nLastTs = AUDIO_NO_TIMESTAMP;
}

bool audio_table_append(AudioDecFrameTable* t, uint8_t* data, int len, int64_t ts) {
  if (t == nullptr || t->nCount >= t->nCapacity) return false;
  AudioDecFrameEntry& e = t->pEntries[t->nWrite];
  e.pData = data;
  e.bTsValid = ts != AUDIO_NO_TIMESTAMP ? 1 : 0;
  e.nTimeStamp = ts;
  e.nLength = len;
  e.nConsumed = 0;
  t->nWrite = (t->nWrite + 1) % t->nCapacity;
  ++t->nCount;
  return true;
}

// With entries of 100 and 200 bytes, n = 150 drops the first and leaves nConsumed = 50 in the
// second. Bytes beyond the last entry are ignored.
void audio_table_consume(AudioDecFrameTable* t, int n, int64_t bytesPerHalfSec) {
  if (t == nullptr) return;
  while (n > 0 && t->nCount > 0) {
    AudioDecFrameEntry& e = t->pEntries[t->nRead];
    const int rest = e.nLength - e.nConsumed;
    if (n >= rest) {
      n -= rest;
      t->nRead = (t->nRead + 1) % t->nCapacity;
      --t->nCount;
      continue;
    }
    e.nConsumed += n;
    // For 48000 Hz stereo the divisor is 96000, so 19200 bytes advance the stamp by 100000 us.
    if (bytesPerHalfSec > 0 && e.bTsValid != 0) e.nTimeStamp += int64_t(n) * 500000 / bytesPerHalfSec;
    n = 0;
  }
}
