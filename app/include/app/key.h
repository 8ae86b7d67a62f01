// Key input: reads the door station's key device (a Linux input event
// device; in the simulated board a FIFO carrying `struct input_event`
// records) on its own thread "key thread" and posts key down (16), key up
// (18) and key held (22) messages with the key code. Started by the window
// procedure's create message with the configured event key path.
#pragma once

#include <cstddef>

// Hold time after which an auto-repeat event of the key that went down is
// posted once as "held".
constexpr int KEY_HOLD_MS = 3000;

// 0 started; -1 when already started, the path is null, no device can be
// opened or the thread cannot start; -12 when the context cannot be
// allocated. An empty path discovers the device through
// "/proc/bus/input/devices" and creates its node.
int KeyEvent_init(const char* path);
// Stops and joins the key thread and closes the device; nothing when not
// started.
void KeyEvent_deinit();
// Opens the key device (discovering it for an empty or null path); the
// descriptor, or -1.
int KeyEvent_open(const char* path);
// Event number of the first keyboard-like handler (a "Handlers=" line that
// names an event node and no mouse) in the text of an input device list, or
// -1 when there is none.
int KeyEvent_event_number(const char* text, size_t len);
