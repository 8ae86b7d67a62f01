// Audio mixer: up to four 16-bit mono 8000 Hz PCM tracks (ring tones,
// prompts, talk-back) mixed with a limiter into one output ring. Producers
// write into their track from their own threads; the audio player's
// mix-to-render thread takes the output for the renderer.
#pragma once

#include <cstdint>

struct amix_comp;
struct amix_track;

amix_comp* amix_comp_create(void);
int amix_comp_destroy(amix_comp* mixer);
int amix_comp_start(amix_comp* mixer);
int amix_comp_stop(amix_comp* mixer);
// The first free of the four slots, or null ("all mix tracks are busy!").
amix_track* amix_comp_track_open(amix_comp* mixer, int reserved, const char* name, int rate, int channels,
                                 int bits);
int amix_comp_track_close(amix_comp* mixer, amix_track* track);
// Bytes stored (what fits into the track's 4096-byte ring), or -1.
int amix_comp_track_write(amix_comp* mixer, amix_track* track, const void* data, int size);
// A producer with nothing more to give: once the track's ring is empty the
// track is marked inactive (as if never written), so it no longer holds
// the other tracks back; a later write makes it active again. 0 when the
// track is inactive now (its last bytes are in the output ring), 1 while
// its ring still holds bytes or a slice read from it is on its way to the
// output, -1 on error.
int amix_comp_track_finish(amix_comp* mixer, amix_track* track);
// Bytes waiting in the track's ring, or -1.
int amix_comp_track_pending(amix_comp* mixer, amix_track* track);
// `size` bytes of mixed output, or -1 (after waiting up to 50 ms) while
// fewer are ready.
int amix_comp_get_out_data(amix_comp* mixer, void* dst, int size);
// Mixed bytes waiting in the output ring, and up to `size` of them taken
// at once (the tail of a sound, shorter than a whole piece), or -1.
int amix_comp_out_pending(amix_comp* mixer);
int amix_comp_get_out_rest(amix_comp* mixer, void* dst, int size);
// 1 channel, 8000 Hz, 16 bits.
int amix_comp_get_format(amix_comp* mixer, int* channels, int* rate, int* bits);
