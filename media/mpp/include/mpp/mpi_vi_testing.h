// Test seam of the video input API: names the component that the next
// virtual channels are created from, to exercise the creation failure path
// (a name the registry does not know, or a test component whose init
// fails). Product code never calls this.
#pragma once

// NULL restores the virtual-channel component.
void ZQ_MPI_VI_SetChnComponentName(const char* name);
