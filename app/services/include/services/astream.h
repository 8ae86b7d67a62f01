// Talk-audio stream player volume, used by the factory test's volume
// commands: speaker level 0..10.
#pragma once

void audio_stream_player_set_vol(int level);
int audio_stream_player_get_vol(void);
