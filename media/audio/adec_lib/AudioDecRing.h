// Frame table of the decoder's two rings (bitstream and PCM): a circular
// array of 512 entries that records how the ring's bytes divide into
// frames, with their time stamps. Used by the decode library and by
// AudioDecoder; callers hold the ring's lock.
#pragma once

#include <cstdint>

#include "adec_lib/AudioDecodeLib.h"

// Allocates a cleared table (capacity 512, last time stamp -1); 0 or -1.
int audio_table_alloc(AudioDecFrameTable** out);
void audio_table_free(AudioDecFrameTable** t);
// Drops every entry.
void audio_table_clear(AudioDecFrameTable* t);
// Appends one frame (ts -1 = none); false when the table is full.
bool audio_table_append(AudioDecFrameTable* t, uint8_t* data, int len, int64_t ts);
// Consumes n bytes from the oldest entry on: whole entries are dropped, a
// partly consumed entry records how much of it is gone. With bytesPerHalfSec
// > 0 the time stamp of a partly consumed entry advances by
// bytes x 500000 / bytesPerHalfSec (rate x channels for 16-bit PCM).
void audio_table_consume(AudioDecFrameTable* t, int n, int64_t bytesPerHalfSec);
