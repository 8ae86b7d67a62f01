// Echo canceller, noise suppressor and band split for the capture thread,
// with the call shapes the capture chain is written against, implemented
// on the installed webrtc::AudioProcessing (one instance per canceller or
// suppressor). 16-bit mono samples; rates 8000, 16000, 32000 and 48000 Hz
// (any other rate makes Init fail). The band "split" is an identity
// helper: the suppressor works on the whole block at the capture rate and
// lets the library split bands itself. Internal to the audio device layer.
#pragma once

#include <cstdint>

namespace apm_adapter {

struct AecConfig {
  int16_t nlpMode;  // 0 conservative, 1 moderate, 2 aggressive
  int16_t skewMode;
  int16_t metricsMode;
  int delay_logging;
};
enum { kAecNlpConservative = 0, kAecNlpModerate, kAecNlpAggressive };

bool WebRtcApm_RateSupported(int rate);

int WebRtcAec_Create(void** aecInst);
int WebRtcAec_Init(void* aecInst, int32_t sampFreq, int32_t scSampFreq);
int WebRtcAec_set_config(void* aecInst, AecConfig config);
int32_t WebRtcAec_BufferFarend(void* aecInst, const int16_t* farend, int16_t nrOfSamples);
int32_t WebRtcAec_Process(void* aecInst, const int16_t* nearend, const int16_t* nearendH,
                          int16_t* out, int16_t* outH, int16_t nrOfSamples,
                          int16_t msInSndCardBuf, int32_t skew);
// Runs the noise suppressor (policy 0..3) inside the canceller's own
// instance, after the echo is removed: one pass of the library for both.
int WebRtcAec_EnableNs(void* aecInst, int mode);
int32_t WebRtcAec_get_error_code(void* aecInst);
int WebRtcAec_Free(void* aecInst);

struct NsHandle;
int WebRtcNs_Create(NsHandle** nsInst);
int WebRtcNs_Init(NsHandle* nsInst, uint32_t fs);
int WebRtcNs_set_policy(NsHandle* nsInst, int mode);
int WebRtcNs_Process(NsHandle* nsInst, const int16_t* spframe, const int16_t* spframe_H,
                     int16_t* outframe, int16_t* outframe_H);
int WebRtcNs_Free(NsHandle* nsInst);

// Identity band helpers: low band = first half, high band = second half.
void WebRtcSpl_AnalysisQMF(const int16_t* in_data, int in_data_length, int16_t* low_band,
                           int16_t* high_band, int32_t* filter_state1, int32_t* filter_state2);
void WebRtcSpl_SynthesisQMF(const int16_t* low_band, const int16_t* high_band, int band_length,
                            int16_t* out_data, int32_t* filter_state1, int32_t* filter_state2);

}  // namespace apm_adapter
