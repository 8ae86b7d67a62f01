// The asound.conf that wires the simulated sound card into alsa-lib: the
// PCM and control plugins by path, "default" (capture = microphone, playback
// = speaker of card 0), "hw:CARD,DEV" and the "hw"/"default" controls, all
// over one sim directory. Tests, the mpp_audio driver and the audio
// benchmark write it and point ALSA_CONFIG_PATH at it.
#pragma once

#include <string>

namespace simcard {

inline std::string asound_conf(const std::string& plugin_dir, const std::string& sim_dir) {
  const std::string dir = " dir \"" + sim_dir + "\"";
  return "pcm_type.simcard { lib \"" + plugin_dir + "/libasound_module_pcm_simcard.so\" }\n"
         "ctl_type.simctl { lib \"" + plugin_dir + "/libasound_module_ctl_simctl.so\" }\n"
         "pcm.!default { type asym\n"
         "  capture.pcm { type simcard" + dir + " card 0 device 0 }\n"
         "  playback.pcm { type simcard" + dir + " card 0 device 0 } }\n"
         "pcm.!hw { @args [ CARD DEV SUBDEV ]\n"
         "  @args.CARD { type string default \"0\" }\n"
         "  @args.DEV { type integer default 0 }\n"
         "  @args.SUBDEV { type integer default -1 }\n"
         "  type simcard" + dir + " card $CARD device $DEV }\n"
         "ctl.!hw { @args [ CARD ] @args.CARD { type string default \"0\" }\n"
         "  type simctl" + dir + " card $CARD }\n"
         "ctl.!default { type simctl" + dir + " card 0 }\n";
}

}  // namespace simcard
