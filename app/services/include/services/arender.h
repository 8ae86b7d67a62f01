// Audio renderer: plays PCM through one audio output channel of device 0,
// from a pool of five output frames that the output gives back (event 6)
// once played. Fed by the audio player's mix-to-render thread.
#pragma once

#include "audio/mm_comm_aio.h"
#include "mpp/mm_common.h"

struct arender;

// Null when no output channel can be had.
arender* arender_create(int channels, int rate, int bits);
int arender_start(arender* r);
// Stops the output channel at once: what the output still holds is not
// played.
int arender_stop(arender* r);
// The end of the sound: waits until the output has played every frame sent
// and the playback device has played out what it holds (the channel's end
// of stream, event 256). 0, or -1 when the output stops making progress
// (or no channel). Called before arender_stop when a sound ends.
int arender_drain(arender* r);
// Wakes and refuses a sender waiting for a free frame (-1), now and from
// now on: the chain is going down.
void arender_cancel(arender* r);
void arender_destroy(arender* r);
int arender_get_mediainfo(arender* r, int* channels, int* rate, int* bits);
// Queues `size` bytes in whole frames; the last send's result, or -1 (bad
// arguments, or no frame came free within 5 waits of 500 ms).
int arender_send_aframe(arender* r, const void* data, int size);
int arender_set_volume(arender* r, int percent);
int arender_get_volume(arender* r, int* percent);
// The output's event callback (registered by arender_start).
ERRORTYPE AbufAOCallbackWrapper(void* cookie, MPP_CHN_S* chn, MPP_EVENT_TYPE event, void* data);
// The output channel in use (-1 none), for diagnostics and tests.
int arender_channel(arender* r);
