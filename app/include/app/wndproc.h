// Window procedure of the door station: runs on the message thread and turns
// key presses, card events and the 1 s ticks into calls, unlocks, factory
// resets, countdowns and motion detection. Installed by start-up with
// Message_create(Chimex_win_proc); tests call it directly.
#pragma once

#include <functional>

enum ChimexKey {
  CHIMEX_KEY_UNLOCK = 151,
  CHIMEX_KEY_RESET = 152,
  CHIMEX_KEY_CALL = 154,
};

// Id of the 1 s timer.
constexpr int CHIMEX_TIMER_ID = 100;

// 0; -1 when the door-bell state is missing ("invalid bell_data").
int Chimex_win_proc(int type, int p1, int p2, int p3);
// The call key's procedure (after a key-up of the call key).
void Chimex_key_call_proc();
// One tick of the 1 s timer with id `id` (acted on only for 100).
void Chimex_timer_proc(int id);

// 1 when the cloud connection can be used for a call: the MQTT session is
// online, or not known offline while a network link (Wi-Fi connection or
// Ethernet carrier) is up.
int Chimex_cloud_ready(int mqtt_status);
// Wi-Fi connection state (1 connected) as the Wi-Fi module reports it; until
// that module is installed the state reads 0.
void Chimex_wifi_state_hook_set(std::function<int()> hook);

// Tests: forgets the pending key, the factory-reset latch and the card state.
void Chimex_win_reset();
