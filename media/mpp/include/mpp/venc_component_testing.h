// Test seam of the video encoder component: makes the encoder library's
// initialisation of a channel answer a given result without initialising,
// as a library that refuses the configuration, to exercise the component's
// handling of each result. Product code never calls this.
#pragma once

// The next `count` encoder initialisations of channel `chn` answer `code`
// (the library's own result) and leave the library uninitialised; a count
// of 0 ends it.
void VideoEncFailEncoderInits(int chn, int code, int count);
