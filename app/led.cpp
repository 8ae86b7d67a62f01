// LED control.
#include "app/led.h"

#include <board/sysutil.h>

#include "app/config.h"
#include "app/log.h"

#define LOG_TAG "led"

// An unknown id gives nullptr, which both setters below take as the sign to do nothing.
const char* Led_name(int led) {
  switch (led) {
    case LED_STATUS: return "status";
    case LED_WIFI: return "wifi";
    case LED_ETHERNET: return "ethernet";
    default: return nullptr;
  }
}

// Values other than exactly 0 and 1 are dropped silently, so callers must reduce a wider flag
// first, as the online case below does.
void Led_state_set(int led, int on) {
  const char* name = Led_name(led);
  if (name == nullptr || (on != 0 && on != 1)) return;
  system_set_led(name, on, 0, 0);
}

void Led_blink_set(int led, int on_ms, int off_ms) {
  const char* name = Led_name(led);
  if (name == nullptr || on_ms == 0 || off_ms == 0) return;
  system_set_led(name, on_ms, off_ms, 1);
}

void Led_net_state_set(int net_type, int state) {
  APP_LOGW(LOG_TAG, "net_type=%d,state=%d\n", net_type, state);
  // A state outside 3 to 6 leaves the LED as it was.
  switch (state) {
    case 3:
      Led_blink_set(LED_STATUS, 500, 500);
      break;
    case 4:
      APP_LOGW(LOG_TAG, "%s %d online.................net_type:%d\n", __func__, __LINE__, net_type);
      // With the backlight setting at 0 an online device stays dark, the same as in states 5 and
      // 6.
      Led_state_set(LED_STATUS, Config_backlight_en_get() != 0 ? 1 : 0);
      break;
    case 5:
      APP_LOGW(LOG_TAG, "%s %d offline.................net_type:%d\n", __func__, __LINE__, net_type);
      Led_state_set(LED_STATUS, 0);
      break;
    case 6:
      Led_state_set(LED_STATUS, 0);
      break;
    default:
      break;
  }
}
