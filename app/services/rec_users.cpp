// User table and push of the media recorder (see rec_users.h).
#include "rec_users.h"

#include <cstring>
#include <new>

#include "app/log.h"

namespace rec {
namespace {

constexpr const char* kTag = "media";
constexpr int kFrameRate = 25;


// Stores the parameter sets of a channel when they differ from the stored
// ones. Caller holds users_mutex.
void store_param_sets(Users* c, const SvcStreamFrame* f) {
  if (f->channel < 0 || f->channel > 1) return;
  const size_t len = static_cast<size_t>(f->len0) + static_cast<size_t>(f->len1);
  if (len == 0) return;
  if (len > kMaxParamSets) {
    APP_LOGE(kTag, "parameter sets of channel %d too large: %zu bytes\n", f->channel, len);
    return;
  }
  std::vector<uint8_t> next(f->data0, f->data0 + f->len0);
  if (f->data1 != nullptr) next.insert(next.end(), f->data1, f->data1 + f->len1);
  std::vector<uint8_t>& p = c->params[f->channel];
  if (p != next) p.swap(next);
}

bool any_user(const Users* c) {
  for (const MediaRecUser& u : c->slots)
    if (u.enabled && (u.audio != nullptr || u.video != nullptr)) return true;
  return false;
}

// Builds the user copy of a video frame into c->buf; false when it cannot
// be delivered yet (no parameter sets) or memory ran out.
bool build_video(Users* c, const SvcStreamFrame* f, IpcVideoFrame* out) {
  const std::vector<uint8_t>& p = c->params[f->channel];
  if (p.empty()) return false;
  const bool key = f->type == SVC_FRAME_I;
  const size_t head = key ? p.size() : 0;
  const size_t l0 = static_cast<size_t>(f->len0), l1 = f->data1 ? static_cast<size_t>(f->len1) : 0;
  try {
    c->buf.resize(head + l0 + l1);
  } catch (const std::bad_alloc&) {
    APP_LOGE(kTag, "check fail:vfr.buf - error: %#x\n", -1);
    return false;
  }
  if (head) std::memcpy(c->buf.data(), p.data(), head);
  if (l0) std::memcpy(c->buf.data() + head, f->data0, l0);
  if (l1) std::memcpy(c->buf.data() + head + l0, f->data1, l1);
  *out = IpcVideoFrame{f->channel, key ? 2 : 0, nullptr, static_cast<int>(c->buf.size()), kFrameRate, f->pts};
  return true;
}

}  // namespace

int push(void* cookie, SvcStreamFrame* f) {
  auto* c = static_cast<Users*>(cookie);
  if (c == nullptr || f == nullptr) return -1;
  std::lock_guard<std::mutex> lock(c->mutex);
  if (f->type == SVC_FRAME_PARAM_SETS) {
    store_param_sets(c, f);
    return 0;
  }
  if (!any_user(c)) return 0;
  if (f->type == SVC_FRAME_I || f->type == SVC_FRAME_P) {
    IpcVideoFrame v{};
    if (!build_video(c, f, &v)) return 0;
    // Each user gets its own copy: a callback may change the bytes it got.
    std::vector<uint8_t> copy;
    for (MediaRecUser& u : c->slots) {
      if (!u.enabled || u.video == nullptr) continue;
      copy = c->buf;
      v.data = copy.data();
      u.video(c, &v);
    }
    return 0;
  }
  if (f->type == SVC_FRAME_AUDIO) {
    const size_t l0 = static_cast<size_t>(f->len0), l1 = f->data1 ? static_cast<size_t>(f->len1) : 0;
    std::vector<uint8_t> copy;
    for (MediaRecUser& u : c->slots) {
      if (!u.enabled || u.audio == nullptr) continue;
      try {
        copy.resize(l0 + l1);
      } catch (const std::bad_alloc&) {
        APP_LOGE(kTag, "check fail:afr.buf - error: %#x\n", -1);
        continue;
      }
      if (l0) std::memcpy(copy.data(), f->data0, l0);
      if (l1) std::memcpy(copy.data() + l0, f->data1, l1);
      IpcAudioFrame a{copy.data(), static_cast<int>(copy.size()), c->audio_channels, c->audio_bits, c->audio_rate,
                      f->channel, f->pts};
      u.audio(c, &a);
    }
  }
  return 0;
}

}  // namespace rec
