// Test seam of the PCM buffer manager: makes pool creation fail as it does
// when memory runs out, so that tests reach the failure paths of the pools'
// owners (the audio input channel's move to Idle). Product code never calls
// this.
#pragma once

// After `okBefore` more successful creations, pcmBufMgrCreate returns NULL
// until the seam is cleared again with a negative value.
void pcmBufMgrSetCreateFailure(int okBefore);
