// Demultiplexer-to-decoder pair: opens a sound file, binds a demux channel
// reading it to an audio decoder channel inside the media platform, and
// hands out the decoded PCM frames one by one, with the file's duration and
// the playing position. Used by the audio file player.
#pragma once

#include <cstdint>

#include "audio/mm_comm_aio.h"
#include "mpp/mpi_demux.h"

struct Demux2AdecData;

// Null when the file cannot be opened, has no audio track, a wrong track
// index or no free channel; everything made is released then.
Demux2AdecData* demux2adec_create(const char* path, int loop);
int demux2adec_destroy(Demux2AdecData* pair);
int demux2adec_start(Demux2AdecData* pair);
int demux2adec_stop(Demux2AdecData* pair);
int demux2adec_get_mediainfo(Demux2AdecData* pair, DEMUX_MEDIA_INFO_S* info);
// 0 with a frame (give it back with demux2adec_release_aframe), -2 after the
// end of the stream, another error when none came within 100 ms.
int demux2adec_request_aframe(Demux2AdecData* pair, AUDIO_FRAME_S* frame);
int demux2adec_release_aframe(Demux2AdecData* pair, AUDIO_FRAME_S* frame);
int demux2adec_get_duration(Demux2AdecData* pair);
// Milliseconds since the first decoded frame, -1 before it.
int demux2adec_get_cur_pos(Demux2AdecData* pair);
// True once the decoder reported the end of its input.
bool demux2adec_is_eof(Demux2AdecData* pair);

// Milliseconds of the board's raw monotonic clock; the camera layer takes
// its time stamps from the same function.
int64_t svc_mono_raw_ms(void);
