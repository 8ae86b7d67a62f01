// User table of the media recorder and its push: the three user slots, the
// per-channel parameter-set store and the copy of every stream piece for
// each enabled user. The capture service calls the push on its stream
// threads; the recorder's entries change the table under its mutex. Kept
// apart from the capture service so that it runs alone in unit tests.
// Internal to the services library.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "services/media_rec.h"
#include "services/svc_media.h"

namespace rec {

constexpr int kUsers = 3;

struct MediaRecUser {
  int id = 0;
  MediaRecAudioCb audio = nullptr;
  MediaRecVideoCb video = nullptr;
  bool enabled = false;
};

struct Users {
  // Short lock: the push holds it while the users' callbacks copy a frame.
  std::mutex mutex;
  MediaRecUser slots[kUsers];
  std::vector<uint8_t> params[2];  // per channel; empty: none stored yet
  std::vector<uint8_t> buf;        // the push's copy, reused
  // Audio description from the capture service, read when capture starts
  // (the push must not take the service mutex: a stop holds it while it
  // joins the threads that push).
  int audio_channels = 1, audio_bits = 16, audio_rate = 8000;
};

// Parameter sets larger than this are refused with an error.
constexpr size_t kMaxParamSets = 8192;

// The stream callback of the capture service; cookie = the Users. Every
// enabled user gets its own copy of each frame; key frames are led by the
// channel's current parameter sets. -1 for a null frame or cookie.
int push(void* cookie, SvcStreamFrame* frame);

}  // namespace rec
