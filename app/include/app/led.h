// LEDs of the door station (status, Wi-Fi, Ethernet) through the board's
// system library. Called by start-up (status blink patterns, off on reboot),
// the window procedure (credential-burn indication) and the application
// services (network state changes).
#pragma once

enum LedType {
  LED_STATUS = 0,
  LED_WIFI = 1,
  LED_ETHERNET = 2,
};

// Board name of an LED ("status", "wifi", "ethernet"), null for others.
const char* Led_name(int led);
// Steady off (0) or on (1); other values do nothing.
void Led_state_set(int led, int on);
// Blinks with the given times in ms; nothing unless both are non-zero.
void Led_blink_set(int led, int on_ms, int off_ms);
// Status LED by network state: 3 blinking 500/500, 4 online (on when the
// backlight is configured on, else off), 5 offline and 6 off.
void Led_net_state_set(int net_type, int state);
