// Audio output channel component "OMX.BirchX.AOChannel": one playback
// channel of the component framework. It queues the PCM frame records the
// application sends (only the 12-word record is copied; the samples stay in
// the sender's buffer), and its worker thread writes them in arrival order
// to the channel's playback device through the audio device layer, handing
// each written frame back through EmptyBufferDone. An end of stream set
// with COMP_IndexVendorSetStreamEof (config: int* drain flag, or null) is
// reported with COMP_EventBufferFlag once every queued frame is written
// (after the device played out what it held, when the flag asks for it);
// COMP_IndexVendorClearStreamEof withdraws it. Created by the audio output
// API through the component registry.
#pragma once

#include "audio/mm_comm_aio.h"
#include "mpp/mm_component.h"

// Queue message that wakes a worker waiting for input.
constexpr int32_t AO_CHN_MSG_INPUT_AVAILABLE = 0xE00;
// Frame nodes made at init; more are added on demand.
constexpr int AO_CHN_INIT_FRAME_NODES = 64;
// Shortest pause between two attempts at a frame whose write failed; the
// worker waits one period of the playback device when that is longer.
constexpr unsigned AO_CHN_RETRY_MIN_MS = 10;

ERRORTYPE AOChannel_ComponentInit(COMP_HANDLETYPE hComponent);

// Frame nodes in existence (diagnostics and tests); -1 without a channel.
int AOChannel_GetFrameNodeNum(COMP_HANDLETYPE hComponent);
