// PCM output: writes PCM straight to the ALSA device "default" with
// alsa-lib. Used by audio players in direct mode; the player serialises its
// callers.
#pragma once

struct system_pcm;

struct system_pcm_config {
  int channels;
  int rate;
  int bits;         // 8, 16, 24 or 32
  int period_size;  // frames
  int period_count;
};

system_pcm* system_pcm_open(const system_pcm_config* config);
// Bytes written, or a negative ALSA error (-32 after an underrun, which is
// repaired: the next write plays).
int system_pcm_play(system_pcm* pcm, const void* data, int size);
// Plays what is queued, closes the device and frees the record.
int system_pcm_close(system_pcm* pcm);
