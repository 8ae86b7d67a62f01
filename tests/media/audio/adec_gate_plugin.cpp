// Test stand-in for the G.711 A-law decoder plug-in ("libzq_g711adec.so" in
// a test's plug-in folder): each byte in the ring comes out as one 16-bit
// sample of the byte's value. The first time it finds the ring empty it
// holds that answer back until the test opens its gate, so a test can queue
// packets and announce the end of the stream while a "no bitstream" result
// is on its way back to the decoding thread. The test reaches the gate
// through the two exported functions of the same loaded object.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "adec_lib/plugins/PluginCommon.h"

namespace {

constexpr int kChunk = 2048;  // bytes decoded per call

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;  // a decode call waits with an empty ring
  bool open = false;
};
Gate& gate() {
  static Gate g;
  return g;
}

struct GateState {};

int gate_init(AudioPluginDecoder*) { return 0; }

int gate_decode(AudioPluginDecoder* dec, uint8_t* pcm, int* len) {
  *len = 0;
  AudioBitstreamReader* r = dec->pReader;
  int n = adec_plugin::available(r);
  if (n <= 0) {
    Gate& g = gate();
    std::unique_lock<std::mutex> lk(g.mu);
    if (!g.open) {
      g.held = true;
      g.cv.notify_all();
      // Bounded, so a test that never opens the gate still ends.
      g.cv.wait_for(lk, std::chrono::seconds(60), [&] { return g.open; });
    }
    return ERR_AUDIO_DEC_NO_BITSTREAM;
  }
  if (n > kChunk) n = kChunk;
  uint8_t in[kChunk];
  n = r->Read(in, n, r);
  if (n <= 0) return ERR_AUDIO_DEC_NO_BITSTREAM;
  auto* out = reinterpret_cast<int16_t*>(pcm);
  for (int i = 0; i < n; ++i) out[i] = in[i];
  *len = n * 2;
  adec_plugin::report_format(dec, 8000, 1);
  return ERR_AUDIO_DEC_NONE;
}

void gate_close(AudioPluginDecoder*) {}

}  // namespace

ADEC_PLUGIN_EXPORT AudioPluginDecoder* AudioG711aDecInit(void) {
  return adec_plugin::make_decoder<GateState>(gate_init, gate_decode, gate_close);
}
ADEC_PLUGIN_EXPORT void AudioG711aDecExit(AudioPluginDecoder* dec) { adec_plugin::free_decoder<GateState>(dec); }

// 1 once a decode call holds an empty-ring answer (waiting up to ms), else 0.
ADEC_PLUGIN_EXPORT int adec_gate_wait_held(int ms) {
  Gate& g = gate();
  std::unique_lock<std::mutex> lk(g.mu);
  return g.cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return g.held; }) ? 1 : 0;
}

// Lets the held answer (and every later one) go.
ADEC_PLUGIN_EXPORT void adec_gate_open(void) {
  Gate& g = gate();
  std::lock_guard<std::mutex> lk(g.mu);
  g.open = true;
  g.cv.notify_all();
}
