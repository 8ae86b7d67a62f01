// Demux component "OMX.BirchX.demux": opens a media file by descriptor
// through the demuxer over the parser library, creates one output port per
// usable track and a clock input port, and on its "DemuxComp" thread reads
// packets into a tunnelled consumer's buffers (the audio decoder), into its
// own buffers for a tunnelled peer, or for the application (get/release
// output buffer). Paced by a tunnelled clock; seeks; reports end of file
// with COMP_EventBufferFlag. Created by the demuxer API (mpi_demux).
#pragma once

#include "mpp/mm_component.h"
#include "mpp/mpi_demux.h"

ERRORTYPE DemuxComponentInit(COMP_HANDLETYPE hComponent);

struct BrxProgram;
// Number of tracks of a kind that can be used: the parser's count, at most
// the entries its description has room for.
int Demux_UsableTrackCount(int num, int max);
// True when `index` selects one of the `num` tracks and lies inside the
// description's `max` entries.
bool Demux_TrackIndexValid(int index, int num, int max);
