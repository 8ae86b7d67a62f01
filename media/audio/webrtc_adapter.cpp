// webrtc::AudioProcessing behind the capture chain's canceller and
// suppressor calls. Blocks of any length are cut into the library's 10 ms
// frames; where a block is not a whole number of frames the output runs one
// frame late (primed with silence) so every call returns a full block.
#include "webrtc_adapter.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace apm_adapter {

namespace {

// Holds one library instance with sample queues for its two inputs and its output. init() comes
// first, since it sizes the 10 ms chunk; far() then feeds the reverse stream and near() runs the
// capture stream. Both share one frame buffer without a lock, so calls on the same instance must
// not overlap.
class Apm {
 public:
  // Each call builds a new library instance, so levels and other settings made through apm() are
  // lost and have to be applied again afterwards. `aec` picks the component to switch on: echo
  // cancellation when true, noise suppression when false.
  bool init(int rate, bool aec) {
    if (!WebRtcApm_RateSupported(rate)) return false;
    apm_.reset(webrtc::AudioProcessing::Create());
    if (!apm_) return false;
    rate_ = rate;
    // The supported rates divide evenly by 100 and give 80, 160, 320 or 480 samples.
    chunk_ = static_cast<size_t>(rate / 100);
    if (apm_->Initialize(rate, rate, rate, webrtc::AudioProcessing::kMono,
                         webrtc::AudioProcessing::kMono, webrtc::AudioProcessing::kMono) != 0)
      return false;
    apm_->high_pass_filter()->Enable(false);
    apm_->gain_control()->Enable(false);
    if (aec) {
      webrtc::EchoCancellation* ec = apm_->echo_cancellation();
      ec->enable_drift_compensation(false);
      ec->enable_metrics(false);
      ec->enable_delay_logging(false);
      if (ec->Enable(true) != 0) return false;
    } else {
      if (apm_->noise_suppression()->Enable(true) != 0) return false;
    }
    // Priming is sized for blocks of 160 samples. At 8000 and 16000 Hz the chunk divides 160 and
    // nothing is primed; at 32000 and 48000 Hz, 320 or 480 zeros go in first, so a call that
    // completes no frame still has samples to return.
    out_.assign(160 % chunk_ == 0 ? 0 : chunk_, 0);
    return true;
  }
  webrtc::AudioProcessing* apm() { return apm_.get(); }
  bool ready() const { return apm_ != nullptr; }

  // Feeds the reverse (far-end) path.
  int far(const int16_t* s, size_t n) {
    // A later good frame does not clear an earlier error, and the remaining frames are still fed.
    int err = 0;
    // The shortcut needs an empty queue, or the new samples would overtake older ones still
    // waiting.
    if (far_in_.empty() && n % chunk_ == 0) {  // whole frames: no queueing
      for (size_t at = 0; at < n; at += chunk_) {
        load_frame(s + at);
        int e = apm_->ProcessReverseStream(&frame_);
        if (e != 0) err = e;
      }
      return err;
    }
    // Leftovers wait for the next call: at 16000 Hz a first block of 100 samples runs no frame,
    // and a second makes 200, runs one frame of 160 and keeps 40.
    far_in_.insert(far_in_.end(), s, s + n);
    while (far_in_.size() >= chunk_) {
      fill_frame(&far_in_);
      int e = apm_->ProcessReverseStream(&frame_);
      if (e != 0) err = e;
    }
    return err;
  }
  // Processes the capture path; `delay` < 0 means no delay hint.
  int near(const int16_t* s, int16_t* o, size_t n, int delay) {
    int err = 0;
    if (near_in_.empty() && out_.empty() && n % chunk_ == 0) {  // whole frames: no queueing
      for (size_t at = 0; at < n; at += chunk_) {
        load_frame(s + at);
        // With echo cancellation on, the library expects the delay anew before each ProcessStream
        // call, so it is set inside the loop and not once per block.
        if (delay >= 0) apm_->set_stream_delay_ms(delay);
        int e = apm_->ProcessStream(&frame_);
        if (e != 0) err = e;
        // The chunk was copied into frame_ before its output is written, so `o` may be the same
        // buffer as `s`.
        std::memcpy(o + at, frame_.data_, chunk_ * sizeof(int16_t));
      }
      return err;
    }
    near_in_.insert(near_in_.end(), s, s + n);
    while (near_in_.size() >= chunk_) {
      fill_frame(&near_in_);
      if (delay >= 0) apm_->set_stream_delay_ms(delay);
      int e = apm_->ProcessStream(&frame_);
      if (e != 0) err = e;
      out_.insert(out_.end(), frame_.data_, frame_.data_ + chunk_);
    }
    // On a primed instance near_in_ and out_ together hold chunk_ samples after each call, and
    // near_in_ alone holds fewer, so out_ does not run dry and the lag stays constant.
    for (size_t i = 0; i < n; ++i) {
      o[i] = out_.empty() ? 0 : out_.front();
      if (!out_.empty()) out_.pop_front();
    }
    return err;
  }
  // Result of the latest far() or near() call, stored by the entry points; the next call of either
  // overwrites it.
  int last_error = 0;

 private:
  void load_frame(const int16_t* s) {
    frame_.sample_rate_hz_ = rate_;
    frame_.num_channels_ = 1;
    frame_.samples_per_channel_ = chunk_;
    std::memcpy(frame_.data_, s, chunk_ * sizeof(int16_t));
  }
  // Takes one chunk off the front of the queue. The caller must have checked that chunk_ samples
  // are there, as no test is made here.
  void fill_frame(std::deque<int16_t>* q) {
    frame_.sample_rate_hz_ = rate_;
    frame_.num_channels_ = 1;
    frame_.samples_per_channel_ = chunk_;
    for (size_t i = 0; i < chunk_; ++i) {
      frame_.data_[i] = q->front();
      q->pop_front();
    }
  }
  webrtc::AudioFrame frame_;
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  int rate_ = 0;
  size_t chunk_ = 80;
  std::deque<int16_t> far_in_, near_in_, out_;
};

}  // namespace

// Suppressor policy 0..3 as the library's levels.
const webrtc::NoiseSuppression::Level kNsLevels[] = {
    webrtc::NoiseSuppression::kLow, webrtc::NoiseSuppression::kModerate,
    webrtc::NoiseSuppression::kHigh, webrtc::NoiseSuppression::kVeryHigh};

struct NsHandle {
  Apm apm;
  int policy = 0;
};

bool WebRtcApm_RateSupported(int rate) {
  return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000;
}

// The new handle has no library instance yet, so the calls that need one return -1 before
// WebRtcAec_Init has been called.
int WebRtcAec_Create(void** aecInst) {
  if (aecInst == nullptr) return -1;
  *aecInst = new (std::nothrow) Apm;
  return *aecInst != nullptr ? 0 : -1;
}

int WebRtcAec_Init(void* aecInst, int32_t sampFreq, int32_t scSampFreq) {
  auto* a = static_cast<Apm*>(aecInst);
  // No resampling is done here, so the stream rate and the sound card rate have to be equal.
  if (a == nullptr || sampFreq != scSampFreq) return -1;
  return a->init(sampFreq, true) ? 0 : -1;
}

int WebRtcAec_set_config(void* aecInst, AecConfig config) {
  auto* a = static_cast<Apm*>(aecInst);
  if (a == nullptr || !a->ready()) return -1;
  webrtc::EchoCancellation* ec = a->apm()->echo_cancellation();
  // Modes above 2 count as aggressive, and those below 1, negatives included, as conservative.
  webrtc::EchoCancellation::SuppressionLevel level =
      config.nlpMode >= kAecNlpAggressive ? webrtc::EchoCancellation::kHighSuppression
      : config.nlpMode == kAecNlpModerate ? webrtc::EchoCancellation::kModerateSuppression
                                           : webrtc::EchoCancellation::kLowSuppression;
  if (ec->set_suppression_level(level) != 0) return -1;
  ec->enable_drift_compensation(config.skewMode != 0);
  ec->enable_metrics(config.metricsMode != 0);
  ec->enable_delay_logging(config.delay_logging != 0);
  return 0;
}

int32_t WebRtcAec_BufferFarend(void* aecInst, const int16_t* farend, int16_t nrOfSamples) {
  auto* a = static_cast<Apm*>(aecInst);
  if (a == nullptr || !a->ready() || farend == nullptr || nrOfSamples <= 0) return -1;
  // Far-end audio has to go in before the capture block that holds its echo, since the canceller
  // can only remove what it has already been given.
  a->last_error = a->far(farend, static_cast<size_t>(nrOfSamples));
  return a->last_error == 0 ? 0 : -1;
}

int32_t WebRtcAec_Process(void* aecInst, const int16_t* nearend, const int16_t* /*nearendH*/,
                          int16_t* out, int16_t* /*outH*/, int16_t nrOfSamples,
                          int16_t msInSndCardBuf, int32_t /*skew*/) {
  auto* a = static_cast<Apm*>(aecInst);
  if (a == nullptr || !a->ready() || nearend == nullptr || out == nullptr || nrOfSamples <= 0)
    return -1;
  // near() reads a negative delay as no hint, while the canceller needs a value for each frame, so
  // negatives become 0.
  int delay = msInSndCardBuf < 0 ? 0 : msInSndCardBuf;
  a->last_error = a->near(nearend, out, static_cast<size_t>(nrOfSamples), delay);
  // A stream-delay warning is not a failure.
  return a->last_error == 0 || a->last_error == webrtc::AudioProcessing::kBadStreamParameterWarning
             ? 0
             : -1;
}

int WebRtcAec_EnableNs(void* aecInst, int mode) {
  auto* a = static_cast<Apm*>(aecInst);
  if (a == nullptr || !a->ready() || mode < 0 || mode > 3) return -1;
  webrtc::NoiseSuppression* ns = a->apm()->noise_suppression();
  // If setting the level fails, Enable is not called and -1 is returned.
  return ns->set_level(kNsLevels[mode]) == 0 && ns->Enable(true) == 0 ? 0 : -1;
}

int32_t WebRtcAec_get_error_code(void* aecInst) {
  auto* a = static_cast<Apm*>(aecInst);
  // After a delay warning this returns the warning code although WebRtcAec_Process returned 0.
  return a == nullptr ? -1 : a->last_error;
}

int WebRtcAec_Free(void* aecInst) {
  delete static_cast<Apm*>(aecInst);
  return 0;
}

int WebRtcNs_Create(NsHandle** nsInst) {
  if (nsInst == nullptr) return -1;
  *nsInst = new (std::nothrow) NsHandle;
  return *nsInst != nullptr ? 0 : -1;
}

int WebRtcNs_Init(NsHandle* nsInst, uint32_t fs) {
  if (nsInst == nullptr) return -1;
  return nsInst->apm.init(static_cast<int>(fs), false) ? 0 : -1;
}

int WebRtcNs_set_policy(NsHandle* nsInst, int mode) {
  if (nsInst == nullptr || !nsInst->apm.ready() || mode < 0 || mode > 3) return -1;
  nsInst->policy = mode;
  return nsInst->apm.apm()->noise_suppression()->set_level(kNsLevels[mode]) == 0 ? 0 : -1;
}

// One block of 320 samples, carried as its two 160-sample halves.
int WebRtcNs_Process(NsHandle* nsInst, const int16_t* spframe, const int16_t* spframe_H,
                     int16_t* outframe, int16_t* outframe_H) {
  if (nsInst == nullptr || !nsInst->apm.ready() || spframe == nullptr || spframe_H == nullptr ||
      outframe == nullptr || outframe_H == nullptr)
    return -1;
  // The block is 320 samples at every rate: two frames at 16000 Hz, but one at 32000 Hz, where the
  // result comes out 320 samples late. The local copies also let the output halves share memory
  // with the inputs.
  int16_t in[320], out[320];
  std::memcpy(in, spframe, 160 * sizeof(int16_t));
  std::memcpy(in + 160, spframe_H, 160 * sizeof(int16_t));
  // This instance runs no echo canceller, so no delay hint is given.
  int err = nsInst->apm.near(in, out, 320, -1);
  std::memcpy(outframe, out, 160 * sizeof(int16_t));
  std::memcpy(outframe_H, out + 160, 160 * sizeof(int16_t));
  return err == 0 ? 0 : -1;
}

int WebRtcNs_Free(NsHandle* nsInst) {
  delete nsInst;
  return 0;
}

void WebRtcSpl_AnalysisQMF(const int16_t* in_data, int in_data_length, int16_t* low_band,
                           int16_t* high_band, int32_t*, int32_t*) {
  // An odd length loses its last sample: 321 gives two halves of 160. The filter states are
  // ignored and may be null.
  const int half = in_data_length / 2;
  std::memcpy(low_band, in_data, static_cast<size_t>(half) * sizeof(int16_t));
  std::memcpy(high_band, in_data + half, static_cast<size_t>(half) * sizeof(int16_t));
}

void WebRtcSpl_SynthesisQMF(const int16_t* low_band, const int16_t* high_band, int band_length,
                            int16_t* out_data, int32_t*, int32_t*) {
  // Two bands of 160 rebuild a block of 320, so out_data must hold twice band_length and must not
  // overlap either band.
  std::memcpy(out_data, low_band, static_cast<size_t>(band_length) * sizeof(int16_t));
  std::memcpy(out_data + band_length, high_band, static_cast<size_t>(band_length) * sizeof(int16_t));
}

}  // namespace apm_adapter
