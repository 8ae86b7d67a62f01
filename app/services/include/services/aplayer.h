// Audio file player: plays ring tones and voice prompts (MP3 files) on the
// speaker through the shared mixer. Used by the device core's ring and
// prompt code, which polls position against duration to end a playback.
#pragma once

struct aplayer;

// Mode 0 through the mixer, 1 direct PCM; null when it cannot be made.
aplayer* svc_aplayer_file_create(int mode);
// Frees the player (after a stop); 0.
int svc_aplayer_file_destroy(aplayer* player);
// Opens the file and starts playing; loop non-zero restarts it at its end
// until stopped. 0, or -1 when the file or the output cannot be opened.
int svc_aplayer_file_play(aplayer* player, const char* path, int loop);
// Stops playing and closes everything; 0, or -1 for a null player.
int svc_aplayer_file_stop(aplayer* player);
// Percent for a volume level 0..10: 0 15 25 35 45 50 60 70 80 90 100
// (below 0 counts as 0, above 10 as 10).
int svc_aplayer_vol_convert(int level);
// Render volume in percent of a mixer-mode player; 0 or -1.
int svc_aplayer_set_vol(aplayer* player, int percent);
// The file's duration and the position since the first decoded frame, in
// milliseconds (-1 before playing): position >= duration means played.
int svc_aplayer_get_duration(aplayer* player);
int svc_aplayer_get_cur_pos(aplayer* player);
// Always 1.
int svc_aplayer_is_playing(aplayer* player);
