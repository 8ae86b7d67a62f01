// Registration of the audio components in the component registry. The
// audio library builds on this one, so the registry cannot name the audio
// components' init functions itself: the audio input and output APIs hand
// their init functions over once at start-up (AI_RegisterSysModule,
// AO_RegisterSysModule, before ZQ_MPI_SYS_Init), and the
// "OMX.BirchX.AIChannel" and "OMX.BirchX.AOChannel" rows call them from then
// on.
#pragma once

#include "mpp/mm_component.h"

// Sets (NULL: clears) the init function behind the "OMX.BirchX.AIChannel"
// row. Until it is set, creating that component fails with the registry's
// not-found code.
void COMP_RegisterAIChannelInit(COMP_INITTYPE init);
// The same for the "OMX.BirchX.AOChannel" row.
void COMP_RegisterAOChannelInit(COMP_INITTYPE init);
// Sets (NULL: clears) the init function behind the "OMX.BirchX.audioEncoder"
// row, handed over by the audio encoder API (AENC_RegisterSysModule).
void COMP_RegisterAEncInit(COMP_INITTYPE init);
// The same for the "OMX.BirchX.audioDecoder" row (ADEC_RegisterSysModule).
void COMP_RegisterADecInit(COMP_INITTYPE init);
