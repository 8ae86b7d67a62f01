// Test seams of the video input API: names the component that the next
// virtual channels are created from, to exercise the creation failure path
// (a name the registry does not know, or a test component whose init
// fails); and starves a capture device of pictures for a while, as a
// sensor that stops delivering does. Product code never calls these.
#pragma once

// NULL restores the virtual-channel component.
void ZQ_MPI_VI_SetChnComponentName(const char* name);

// For the next `ms` milliseconds every ZQ_MPI_VI_GetFrame on a virtual
// channel of `dev` gives no picture (a picture that arrives within the
// call's timeout is handed straight back); 0 ends the starvation.
void ZQ_MPI_VI_StarveFrames(int dev, int ms);
