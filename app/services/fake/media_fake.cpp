// Placeholder media system and media recorder: records the calls and keeps
// the recorder's state (none / idle / capturing) and the microphone volume
// so that reads agree with what was set; nothing is captured.
#include <mutex>

#include "recorder.h"
#include "services/media_rec.h"
#include "services/media_svc.h"

namespace {

// Imitates a media recorder shared by several users, without capturing anything. Initialization
// moves it from none to idle, a user's start to capturing, the last user's stop back to idle, and
// deinitialization to none. Entry points record the call first and then touch the state under its
// mutex. The callbacks given at start are only noted as set or null; they are not kept or called.
constexpr int kUsers = 3;

struct RecState {
  std::mutex mutex;
  int state = 0;  // 0 none, 1 idle, 2 capturing
  bool enabled[kUsers] = {};
  int mic_volume = -1;
};

RecState& rec() {
  // Made on first use and never freed, so the state is usable during static initialization and
  // until the process ends.
  static RecState* r = new RecState();
  return *r;
}

// Restores the initial state, including a microphone volume of -1, which means not set.
const bool g_reset = services_fake::on_reset([] {
  RecState& r = rec();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.state = 0;
  for (bool& e : r.enabled) e = false;
  r.mic_volume = -1;
});

}  // namespace

int media_sys_init(void) {
  services_fake::record("media_sys_init", {});
  return services_fake::result("media_sys_init", -1);
}

void media_sys_deinit(void) { services_fake::record("media_sys_deinit", {}); }

int media_isp_switch(int mode) {
  services_fake::record("media_isp_switch", {std::to_string(mode)});
  return services_fake::result("media_isp_switch", -1);
}

int media_rec_set_vol(int level) {
  services_fake::record("media_rec_set_vol", {std::to_string(level)});
  RecState& r = rec();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Stored unclamped, and stored even when a test sets the returned result.
  r.mic_volume = level;
  return services_fake::result("media_rec_set_vol", 0);
}

int media_rec_get_vol(void) {
  services_fake::record("media_rec_get_vol", {});
  RecState& r = rec();
  std::lock_guard<std::mutex> lock(r.mutex);
  // A result set by a test wins over the stored volume.
  return services_fake::result("media_rec_get_vol", r.mic_volume);
}

int media_rec_init(void) {
  services_fake::record("media_rec_init", {});
  // A set result returns before the state changes, so a simulated failure does not make the
  // recorder idle and later starts are refused.
  if (services_fake::has_result("media_rec_init")) return services_fake::result("media_rec_init", -1);
  RecState& r = rec();
  std::lock_guard<std::mutex> lock(r.mutex);
  // A repeated call must not pull a capturing recorder back to idle.
  if (r.state == 0) r.state = 1;
  return 0;
}

int media_rec_deinit(void) {
  services_fake::record("media_rec_deinit", {});
  RecState& r = rec();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.state == 0) return -1;
  r.state = 0;
  for (bool& e : r.enabled) e = false;
  return 0;
}

int media_rec_status(void) {
  services_fake::record("media_rec_status", {});
  RecState& r = rec();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.state;
}

int media_rec_start(int user, int reserved, MediaRecAudioCb audio_cb, MediaRecVideoCb video_cb) {
  services_fake::record("media_rec_start",
                        {std::to_string(user), std::to_string(reserved),
                         services_fake::ptr_arg(reinterpret_cast<const void*>(audio_cb)),
                         services_fake::ptr_arg(reinterpret_cast<const void*>(video_cb))});
  RecState& r = rec();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Starting needs an earlier media_rec_init and a user from 0 to 2.
  if (r.state == 0 || user < 0 || user >= kUsers) return -1;
  r.enabled[user] = true;
  r.state = 2;
  return 0;
}

int media_rec_stop(int user) {
  services_fake::record("media_rec_stop", {std::to_string(user)});
  RecState& r = rec();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.state == 0) return -1;
  // Unlike at start, an unknown user is no error here: nothing is switched off and the call
  // returns 0.
  if (user >= 0 && user < kUsers) r.enabled[user] = false;
  bool any = false;
  for (bool e : r.enabled) any = any || e;
  // With users 0 and 2 running, stopping 0 leaves the state at 2; stopping 2 as well makes it 1.
  if (!any) r.state = 1;
  return 0;
}
