// Window procedure: keys, card events and the 1 s tick.
#include "app/wndproc.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include <board/sysutil.h>
#include <services/services.h>

#include "app/bell_state.h"
#include "app/config.h"
#include "app/door_ctrl.h"
#include "app/key.h"
#include "app/log.h"
#include "app/mount_card.h"
#include "app/mount_event.h"
#include "app/msg.h"
#include "app/msg_loop.h"
#include "app/ring.h"
#include "app/startup.h"

// Turns window messages into doorbell actions: key presses, card mounts and the timer tick that
// drives timeouts and motion detection. Chimex_win_proc dispatches each message, and call and
// recording state is kept behind the Bell, Ring, media and ipc functions. A call starts in
// Chimex_key_call_proc and ends in end_call, which the tick reaches when the call timeout fires
// with no client connected. The message thread owns the local state; the wifi hook has its own
// mutex.
#define LOG_TAG "chimex"
#define LOGI(...) APP_LOGI(LOG_TAG, __VA_ARGS__)
#define LOGE(...) APP_LOGE(LOG_TAG, __VA_ARGS__)

namespace {

constexpr int kPromptVolume = 6;
constexpr auto kFactoryPromptWait = std::chrono::seconds(3);
constexpr const char* kEthCarrier = "/sys/class/net/eth0/carrier";

// State of the procedure; touched on the message thread only.
int g_pending_key = -1;
bool g_factory_started = false;
std::unique_ptr<CardEvents> g_card;

std::mutex g_wifi_hook_mutex;
std::function<int()> g_wifi_state_hook;

int wifi_connect_state() {
  // The hook is copied under the lock and called outside it, so it may take its time or replace
  // itself without a deadlock. With no hook set the state reads as 0.
  std::function<int()> hook;
  {
    std::lock_guard<std::mutex> lock(g_wifi_hook_mutex);
    hook = g_wifi_state_hook;
  }
  return hook ? hook() : 0;
}

// Built on first use, and built anew after Chimex_win_reset has dropped the old object.
CardEvents& card() {
  if (!g_card) {
    CardHooks h;
    h.tf_mount_set = [](int v) { Bell_tfMount_set(v); };
    h.tf_mount_get = [] { return Bell_tfMount_get(); };
    h.mqtt_status = [] { return ipc_mqtt_status(); };
    g_card = std::make_unique<CardEvents>(std::move(h));
  }
  return *g_card;
}

void on_create() {
  Event_server_init();
  ConfigPara cfg{};
  Config_para_copy(&cfg);
  KeyEvent_init(cfg.event.event_key);
  bell_data* bell = Bell_data_get();
  ChimexTimer* t = Timer_create(CHIMEX_TIMER_ID, 1000);
  // The new timer is created before the old one goes, so if creation fails the existing timer
  // stays in place.
  if (t != nullptr && bell != nullptr) {
    Timer_delete(bell->timer);
    bell->timer = t;
  } else {
    Timer_delete(t);
  }
}

void on_key_down(int type, int code) {
  // A held key may repeat this message; the flag makes the factory reset start once. When the
  // prompt plays, the message thread waits 3 seconds before the reset goes on.
  if (type == MSG_KEY_HOLD && code == CHIMEX_KEY_RESET && !g_factory_started) {
    g_factory_started = true;
    if (prompt_audio_play(PROMPT_FACTORY, kPromptVolume) == 0)
      std::this_thread::sleep_for(kFactoryPromptWait);
    Chimex_factory();
  }
  g_pending_key = code;
}

void on_key_up() {
  // Call and unlock act on release, using the code stored at key down. Once a factory reset has
  // begun the call key is ignored, while unlock still works.
  if (g_pending_key == CHIMEX_KEY_CALL && !g_factory_started) {
    Chimex_key_call_proc();
  } else if (g_pending_key == CHIMEX_KEY_UNLOCK) {
    DoorCtrl_lock1_set(0, Config_door_lock_delay_get());
    prompt_audio_play(PROMPT_UNLOCK, Config_talk_volume_get());
  }
  g_pending_key = -1;
}

void end_call() {
  LOGI("Phone timeout ....");
  Bell_callTimeout_set(-1);
  door_power_ctrl(4, -1);
  Bell_callState_set(0);
  Ring_play_stop();
  ipc_local_rec_stop();
  media_rec_stop(1);
  ipc_cloud_rec_stop(0);
  // The IR setting is kept when the light reading is 1 and motion detection is enabled, since the
  // tick applies that same reading when it restarts detection.
  if (!(DoorCtrl_lightSerser_get() == 1 && Config_motion_get() != 0)) DoorCtrl_ir_set(0);
}

}  // namespace

void Chimex_wifi_state_hook_set(std::function<int()> hook) {
  std::lock_guard<std::mutex> lock(g_wifi_hook_mutex);
  g_wifi_state_hook = std::move(hook);
}

// Status 1 is ready and -1 is not. For other values a network link decides: status 0 with an
// Ethernet carrier of 1 counts as ready, even with wifi down.
int Chimex_cloud_ready(int mqtt_status) {
  if (mqtt_status == 1) return 1;
  if (mqtt_status == -1) return 0;
  return (wifi_connect_state() == 1 || note_value_get2(kEthCarrier) == 1) ? 1 : 0;
}

void Chimex_win_reset() {
  g_pending_key = -1;
  g_factory_started = false;
  g_card.reset();
}

void Chimex_key_call_proc() {
  int call_state = Bell_callState_get();
  int mqtt = ipc_mqtt_status();
  int wifi = wifi_connect_state();
  LOGI("call_state=%d\n", call_state);
  LOGI("mqtt_status=%d\n", mqtt);
  LOGI("wifi state=%d\n", wifi);
  DoorCtrl_call_set(0, 1);

  int cloud_cfg = Config_cloud_cfg_get();
  if (cloud_cfg != 0 && !Chimex_cloud_ready(mqtt)) {
    prompt_audio_play(PROMPT_CLOUD_FAIL, kPromptVolume);
    return;
  }
  if (cloud_cfg == 0 && Ring_state_get() != 1) prompt_audio_play(PROMPT_CLOUD_CFG, kPromptVolume);

  // Cloud readiness is not enough to start a call: status 0 with a link up passes the check above
  // without a failure prompt, yet stops here. State 2, set below, also stops a second press from
  // starting another recording.
  if (mqtt != 1 || !(call_state == 0 || call_state == 1 || call_state == 5)) return;
  if (media_rec_status() == 0) {
    int light = DoorCtrl_lightSerser_get();
    LOGI("DoorCtrl_lightSerser_get()=%d\n", light);
    DoorCtrl_ir_set(light);
  }
  Bell_callState_set(2);
  door_power_ctrl(2, -1);
  ipc_md_stop();
  ipc_reset_stat();
  Ring_thread_start();
  // The event and the local recording depend on media recording having started; the local one also
  // needs a mounted card.
  if (media_rec_start(1, 0, ipc_audio_post, ipc_video_post) == 0) {
    ipc_report_event(129, 0);
    if (Bell_tfMount_get() == 1) ipc_local_rec_start();
    LOGI("\n");
  }
}

void Chimex_timer_proc(int id) {
  if (id != CHIMEX_TIMER_ID) return;
  card().on_tick();
  if (Ring_state_get() == 2) Ring_play_stop();

  // Motion detection restarts when the device is idle: no reboot pending, no call, no connected
  // client and detection not yet active.
  if (Bell_reboot_get() == 0 && Config_motion_get() != 0 && Bell_mdState_get() == 0 &&
      ipc_mqtt_status() == 1 && Bell_callState_get() == 0 && ipc_client_count() <= 0) {
    DoorCtrl_ir_set(DoorCtrl_lightSerser_get());
    ipc_reset_stat();
    ipc_md_start();
  }

  if (Bell_mdTimeout_tick() == 1) {
    ipc_local_rec_stop();
    ipc_cloud_rec_stop(1);
  }

  // The countdown call stands first so that it runs on every tick; behind the client test it would
  // be skipped while someone is connected.
  if (Bell_callTimeout_tick() == 1 && ipc_client_count() <= 0) end_call();
}

int Chimex_win_proc(int type, int p1, int p2, int p3) {
  (void)p2;
  (void)p3;
  // Without bell data no message is handled, not even MSG_CREATE.
  if (Bell_data_get() == nullptr) {
    LOGE("invalid bell_data");
    return -1;
  }
  switch (type) {
    case MSG_CREATE:
      on_create();
      break;
    case MSG_KEY_DOWN:
    case MSG_KEY_HOLD:
      on_key_down(type, p1);
      break;
    case MSG_KEY_UP:
      on_key_up();
      break;
    case MSG_TIMER:
      Chimex_timer_proc(p1);
      break;
    case MSG_USB_MOUNT:
    case MSG_TF_MOUNT:
      card().on_mount();
      break;
    case MSG_USB_UNMOUNT:
    case MSG_TF_UNMOUNT:
      card().on_unmount();
      break;
    default:
      break;
  }
  return 0;
}
