// Ring tones and voice prompts: chooses the file, volume and duration of
// every sound the door station plays and ends the playback on time; the
// audio file player of the application services does the playing. One
// sound at a time: starting a sound stops the one before. Called by the
// window procedure (call, unlock, factory reset, card mount), start-up (boot
// sound), the Wi-Fi code, the factory test commands and the services.
#pragma once

#include <functional>
#include <string>

// Sound files (board paths).
#define RING_SOUND_DIR "/usr/res/sounds"
#define RING_CUSTOM_FILE "/mnt/UDISK/custom_ring.mp3"

// A ring request: volume level 0-10, ring time in seconds, ring type and
// ring mode (1 prefers the custom ring tone).
struct RingParam {
  int volume;
  int time;
  int type;
  int mode;
};

enum PromptAudioId {
  PROMPT_EZ = 1,
  PROMPT_AP = 2,
  PROMPT_WIFI_SUCCESS = 5,
  PROMPT_BUSY = 6,
  PROMPT_UNLOCK = 12,
  PROMPT_MESSAGE = 15,
  PROMPT_CLOUD_CFG = 16,
  PROMPT_CLOUD_SUCCESS = 17,
  PROMPT_CLOUD_FAIL = 18,
  PROMPT_ETH_SUCCESS = 19,
  PROMPT_FACTORY = 20,
};

// Ring tone file for a ring mode and type.
std::string Ring_file_get(int mode, int type);
// Language word of a language code ("eng" for unknown codes).
const char* Ring_language_word(int code);
// Prompt file for an id and language code; empty for an unknown id.
std::string Prompt_file_get(int id, int language);

// 0 started (or another start won meanwhile); -1 null path or no player;
// -12 no memory; the player's error otherwise. seconds 0 plays the file
// once, seconds > 0 loops it for that long.
int Ring_play_start(const char* path, int seconds);
// Ends the active playback and releases the player; nothing when idle.
void Ring_play_stop();
// The program goes down: ends the playback and refuses every later start
// (-1), as the cloud's callbacks may still ask for prompts until the
// process has ended. Ring_open takes sounds again (start-up).
void Ring_close();
void Ring_open();
// Sets the active player's volume to the level's percentage.
void Ring_volume_set(int level);
// Plays a file once at a volume level; null does nothing.
void Ring_play_file(const char* path, int level);
// Plays the chosen ring tone for the ring time at the ring volume.
void Ring_play_param(const RingParam& param);
// Plays the configured ring tone (after a ring setting changed).
void Ring_play_try();
// Starts the call's ring thread (sets the call time-out to the ring time and
// plays the ring tone). Result of the thread creation (0).
int Ring_thread_start();
// Joins a finished call ring thread (shutdown and tests).
void Ring_thread_join();
// 1 playing, 2 finished or stopped, 0 none.
int Ring_state_get();
// 0 when the prompt file exists and its playback was requested; -1 for an
// unknown id or a missing file.
int prompt_audio_play(int id, int level);

// Where the ring thread stores the call time-out (the door-bell state's
// Bell_callTimeout_set); installed by start-up. Null: not stored.
void Ring_call_timeout_hook_set(std::function<void(int seconds)> hook);
