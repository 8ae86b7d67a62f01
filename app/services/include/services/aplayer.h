// Audio player: plays ring tones and voice prompts (sound files through the
// demultiplexer and decoder) and raw PCM streams (talk-back) on the speaker.
// Mixer-mode players (mode 0) each feed one track of the one shared mixer,
// whose output one thread hands to the audio renderer; direct-mode players
// (mode 1) write straight to the ALSA device "default". Used by the device
// core's ring and prompt code, which polls position against duration to end
// a playback, and by the talk-audio stream player.
#pragma once

struct aplayer;

// Puts the audio output, decoder and demultiplexer into the media
// platform's system layer. Called once at start-up, before the platform is
// initialised (media_sys_init).
void svc_aplayer_register_modules(void);

// Mode 0 through the mixer, 1 direct PCM; null for another mode.
aplayer* svc_aplayer_file_create(int mode);
// Frees the player (after a stop); 0.
int svc_aplayer_file_destroy(aplayer* player);
// Opens the file and starts playing; loop non-zero restarts it at its end
// until stopped. 0, or -1 when the file or the output cannot be opened
// (also when its format differs from the running chain's).
int svc_aplayer_file_play(aplayer* player, const char* path, int loop);
// Stops playing and closes everything; 0, or -1 for a null player. A file
// played once and stopped at its end (decoded to the end, or its position
// at its duration) first plays out: its last decoded bytes are mixed and,
// when it is the last sound, the output plays what it holds before its
// channel stops (bounded: a chain that stops moving is cut). Any other stop
// (a loop, a sound before its end) cuts at once.
int svc_aplayer_file_stop(aplayer* player);
// Percent for a volume level 0..10: 0 15 25 35 45 50 60 70 80 90 100
// (below 0 counts as 0, above 10 as 10).
int svc_aplayer_vol_convert(int level);
// Render volume in percent (mixer mode; direct mode changes nothing); 0 or
// -1 (null player, no chain running).
int svc_aplayer_set_vol(aplayer* player, int percent);
// The renderer's volume in percent, or -1.
int svc_aplayer_get_vol(aplayer* player);
// The file's duration and the position since the first decoded frame, in
// milliseconds (-1 before playing): position >= duration means played.
int svc_aplayer_get_duration(aplayer* player);
int svc_aplayer_get_cur_pos(aplayer* player);
// Always 1.
int svc_aplayer_is_playing(aplayer* player);

// A raw PCM stream player; null when its track or output cannot be opened.
aplayer* svc_aplayer_pcm_create(int mode, int channels, int rate, int bits);
// Writes all bytes (waiting while the track is full); the last write's
// result, or -1.
int svc_aplayer_pcm_play(aplayer* player, const void* data, int size);
int svc_aplayer_pcm_destroy(aplayer* player);
