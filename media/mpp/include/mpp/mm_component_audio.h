// Registration of the audio components in the component registry. The
// audio library builds on this one, so the registry cannot name the audio
// components' init functions itself: the audio input API hands its init
// function over once at start-up (AI_RegisterSysModule, before
// ZQ_MPI_SYS_Init), and the "OMX.BirchX.AIChannel" row calls it from then on.
#pragma once

#include "mpp/mm_component.h"

// Sets (NULL: clears) the init function behind the "OMX.BirchX.AIChannel"
// row. Until it is set, creating that component fails with the registry's
// not-found code.
void COMP_RegisterAIChannelInit(COMP_INITTYPE init);
