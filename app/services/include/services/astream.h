// Talk-audio stream player: the one shared, reference-counted PCM stream
// player (mixer mode) that plays the owner's voice during talk-back, so it
// mixes with prompts. The camera layer opens, feeds and closes it; the
// factory test's volume commands set and read its volume.
#pragma once

// Opens the player or adds a user; 0, or -1 when out of memory.
int audio_stream_player_init(int channels, int rate, int bits);
// Removes a user; the last one closes the player. 0.
int audio_stream_player_deinit(void);
// Plays one block (returns once it is in the mixer); 0 or -1.
int audio_stream_player_play(const void* data, int size);
// Speaker level 0..10: converted to percent and set as the output volume.
void audio_stream_player_set_vol(int level);
// The output volume as a level 0..10 (the level whose percentage is
// nearest); without a running output chain, the level last set.
int audio_stream_player_get_vol(void);
