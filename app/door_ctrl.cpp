// Door controller access.
#include "app/door_ctrl.h"

#include <mutex>

#include <board/sysutil.h>

#include "app/log.h"

namespace {

// Drives several outputs and a light sensor through one set of sysfs files. A device number is
// written first, and the power or delay file then applies to that device, so a mutex keeps each
// selection and its access together.
constexpr const char* kDeviceId = "/sys/class/door_ctrl/device_id";
constexpr const char* kPower = "/sys/class/door_ctrl/power";
constexpr const char* kDelay = "/sys/class/door_ctrl/delaytime";
// Bit 16, above the delay value: a delay of 5 with the flag is written as 0x10005. Delays must
// stay below 0x10000.
constexpr int kDelayCloseFlag = 0x10000;

// Held across every select-then-access pair.
std::mutex g_door_mutex;

void set_power(int device, int value) {
  std::lock_guard<std::mutex> lock(g_door_mutex);
  note_value_set(kDeviceId, device);
  note_value_set(kPower, value);
}

// Output with a programmed open time (lock 1, call output).
void pulse(int device, int flag, int delay) {
  std::lock_guard<std::mutex> lock(g_door_mutex);
  note_value_set(kDeviceId, device);
  // Flag 0 writes power 1 and the plain delay; other values write 0 and the marked delay.
  note_value_set(kPower, flag == 0 ? 1 : 0);
  note_value_set(kDeviceId, device);
  note_value_set(kDelay, flag == 0 ? delay : (delay | kDelayCloseFlag));
}

}  // namespace

void door_power_ctrl(int mode, int param) {
  APP_LOGW("DBG", "door_power_ctrl power_mode=%d,param=%d\n", mode, param);
  if (mode < 0 || mode >= 5) {
    APP_LOGE("DBG", "input param not found!");
    return;
  }
  // Only mode 3 writes 1; param is just logged.
  set_power(DOOR_DEV_POWER, mode == 3 ? 1 : 0);
}

void DoorCtrl_lock1_set(int flag, int delay) { pulse(DOOR_DEV_LOCK1, flag, delay); }

void DoorCtrl_call_set(int flag, int value) { pulse(DOOR_DEV_CALL, flag, value); }

void DoorCtrl_ir_set(int on) {
  set_power(DOOR_DEV_IR, on != 0 ? 1 : 0);
  APP_LOGI("doorCtrl", "DoorCtrl_ir_set %d\n", on);
}

int DoorCtrl_lightSerser_get() {
  std::lock_guard<std::mutex> lock(g_door_mutex);
  note_value_set(kDeviceId, DOOR_DEV_LIGHT_SENSOR);
  return note_value_get(kPower, 0);
}
