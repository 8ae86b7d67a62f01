// Test seam of the video encoder API: makes the header fetches of a
// channel hand over nothing, as an encoder that has no parameter sets to
// give, to exercise its callers' handling of it. Product code never calls
// this.
#pragma once

// The next `count` ZQ_MPI_VENC_GetH264SpsPpsInfo calls on channel `chn`
// succeed with an empty header (no buffer, length 0); 0 ends it.
void ZQ_MPI_VENC_EmptyHeaderFetches(int chn, int count);
