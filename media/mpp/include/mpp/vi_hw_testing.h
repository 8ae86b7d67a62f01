// Test seam of the capture device layer: makes the next capture-thread
// creations fail, to exercise the enable path's clean-up. Product code
// never calls this.
#pragma once

// The next `count` capture-thread creations fail (0 restores normal start).
void videoInputHw_FailThreadCreation(int count);
