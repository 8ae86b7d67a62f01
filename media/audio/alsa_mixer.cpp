// Mixer half of the ALSA interface: a card's simple-element mixer and the
// board codec's named controls.
#define AUDIO_LOG_SOURCE "alsa_interface"
#include <cstring>

#include "alsa_log.h"
#include "audio/alsa_interface.h"

namespace {

// First simple element with this name, or NULL (the control is absent on
// this card).
snd_mixer_elem_t* find_elem(snd_mixer_t* mixer, const char* name) {
  for (snd_mixer_elem_t* e = snd_mixer_first_elem(mixer); e != nullptr; e = snd_mixer_elem_next(e)) {
    if (std::strcmp(snd_mixer_selem_get_name(e), name) == 0) return e;
  }
  return nullptr;
}

// A control the card lacks is skipped without an error, so the same calls can be made on either
// card. As elsewhere in this file, FRONT_LEFT is the one channel written.
void set_enum(snd_mixer_t* mixer, const char* name, unsigned item) {
  if (snd_mixer_elem_t* e = find_elem(mixer, name)) {
    snd_mixer_selem_set_enum_item(e, SND_MIXER_SCHN_FRONT_LEFT, item);
  }
}

void set_switch(snd_mixer_t* mixer, const char* name, int on) {
  if (snd_mixer_elem_t* e = find_elem(mixer, name)) {
    snd_mixer_selem_set_playback_switch(e, SND_MIXER_SCHN_FRONT_LEFT, on);
  }
}

}  // namespace

int alsaOpenMixer(snd_mixer_t** mixer, const char* cardName) {
  if (mixer == nullptr || cardName == nullptr) return -1;
  // An open handle is kept, and the start values below are not applied again. The caller's pointer
  // must therefore be null before the first call.
  if (*mixer != nullptr) return 0;
  // m stays local until all steps have passed, so *mixer ends up either null or fully loaded.
  snd_mixer_t* m = nullptr;
  int err = snd_mixer_open(&m, 0);
  if (err < 0) {
    ALOGE("Mixer %s open error: %s\n", cardName, snd_strerror(err));
    return err;
  }
  // Attach, register and load build on each other in this order, and elements can be searched only
  // after the load. The chain stops at the first failure and keeps its message in step, so one
  // branch closes the handle for all three.
  const char* step = nullptr;
  if ((err = snd_mixer_attach(m, cardName)) < 0) {
    step = "Mixer %s attach error: %s\n";
  } else if ((err = snd_mixer_selem_register(m, nullptr, nullptr)) < 0) {
    step = "Mixer %s register error: %s\n";
  } else if ((err = snd_mixer_load(m)) < 0) {
    step = "Mixer %s load error: %s\n";
  }
  if (step != nullptr) {
    log_printf(AUDIO_LOG_SOURCE, __func__, __LINE__, 2, step, cardName, snd_strerror(err));
    snd_mixer_close(m);
    *mixer = nullptr;
    return err;
  }
  *mixer = m;
  set_switch(m, "Left Input Mixer LINEINL", 1);
  set_switch(m, "Left Input Mixer MIC1 Boost", 1);
  set_switch(m, "External Speaker", 1);
  if (snd_mixer_elem_t* e = find_elem(m, "LINEOUT volume")) {
    // 27 is a raw codec step. On the 0 to 100 scale of alsaMixerGetVolume it is 27 * 100 / 31 =
    // 87, the number reported on the next line.
    snd_mixer_selem_set_playback_volume(e, SND_MIXER_SCHN_FRONT_LEFT, 27);
    aioDebugSetVolume(87);
  }
  set_enum(m, "Left LINEOUT Mux", 0);
  return 0;
}

void alsaCloseMixer(snd_mixer_t** mixer) {
  if (mixer != nullptr && *mixer != nullptr) {
    snd_mixer_close(*mixer);
    *mixer = nullptr;
  }
}

// Returns 0 even when the card lacks the control, because set_enum reports nothing back. The three
// setters that follow behave alike.
int alsaMixerSetCapPlaySyncMode(snd_mixer_t* mixer, int mode) {
  if (mixer == nullptr) return -1;
  set_enum(mixer, "codec trigger substream mode", static_cast<unsigned>(mode));
  ALOGE("aec_elem_sync_mode_switch:%s-%d", "codec trigger substream mode", mode);
  return 0;
}

int alsaMixerSetAudioCodecHubMode(snd_mixer_t* mixer, int mode) {
  if (mixer == nullptr) return -1;
  set_enum(mixer, "codec hub mode", static_cast<unsigned>(mode));
  ALOGE("aec_elem_audio_codec_hub_mode:%s-%d", "codec hub mode", mode);
  return 0;
}

int alsaMixerSetDAudio0HubMode(snd_mixer_t* mixer, int mode) {
  if (mixer == nullptr) return -1;
  set_enum(mixer, "morla daudio audio hub mode", static_cast<unsigned>(mode));
  ALOGE("aec_elem_daudio0_hub_mode:%s-%d", "morla daudio audio hub mode", mode);
  return 0;
}

int alsaMixerSetDAudio0LoopBackEn(snd_mixer_t* mixer, int on) {
  if (mixer == nullptr) return -1;
  set_switch(mixer, "morla daudio loopback debug", on);
  ALOGE("aec_elem_daudio0_loopback_en:%s-%d", "morla daudio loopback debug", on);
  return 0;
}

// The directions use different scales: playback takes a percentage, capture the raw gain step from
// 0 to 31. A value out of range is refused before a control is touched, and an absent control
// counts as success.
int alsaMixerSetVolume(snd_mixer_t* mixer, int isPlayback, long value) {
  if (mixer == nullptr) return -1;
  if (isPlayback) {
    if (value < 0 || value > 100) {
      ALOGE("want to setAIVol[0,100], but usr value=%ld is invalid!", value);
      return -1;
    }
    snd_mixer_elem_t* e = find_elem(mixer, "LINEOUT volume");
    if (e == nullptr) return 0;
    aioDebugSetVolume(static_cast<int>(value));
    // Maps 0..100 to 0..31 and cuts off the fraction: 100 gives 31, 50 gives 1550 / 100 = 15.
    return snd_mixer_selem_set_playback_volume(e, SND_MIXER_SCHN_FRONT_LEFT, value * 31 / 100);
  }
  if (value < 0 || value > 31) {
    ALOGE("want to setAIVol[0,31], but usr value=%ld is invalid!", value);
    return -1;
  }
  int ret = 0;
  if (snd_mixer_elem_t* e = find_elem(mixer, "MIC1 gain volume")) {
    ret = snd_mixer_selem_set_playback_volume(e, SND_MIXER_SCHN_FRONT_LEFT, value);
  }
  return ret;
}

int alsaMixerGetVolume(snd_mixer_t* mixer, int isPlayback, long* value) {
  if (mixer == nullptr || value == nullptr) return -1;
  long raw = 0;
  if (isPlayback) {
    snd_mixer_elem_t* e = find_elem(mixer, "LINEOUT volume");
    // *value is left as the caller set it, which is why the audioHw getters start from 0.
    if (e == nullptr) return 0;
    // Scaling back to 0..100 cuts the fraction once more, so a round trip can lose a little: 50 is
    // stored as 15 and reads back as 1500 / 31 = 48.
    int ret = snd_mixer_selem_get_playback_volume(e, SND_MIXER_SCHN_FRONT_LEFT, &raw);
    *value = raw * 100 / 31;
    aioDebugSetVolume(static_cast<int>(*value));
    return ret;
  }
  snd_mixer_elem_t* e = find_elem(mixer, "MIC1 gain volume");
  if (e == nullptr) return 0;
  int ret = snd_mixer_selem_get_playback_volume(e, SND_MIXER_SCHN_FRONT_LEFT, &raw);
  *value = raw;
  return ret;
}
