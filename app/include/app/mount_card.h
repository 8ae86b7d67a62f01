// Memory-card mount handling of the window procedure: on a mount message it
// removes leftover file-system check files, burns the cloud credentials
// found on the card (with the status LED and a signal sound as indication)
// and marks the card mounted; on removal it marks it unmounted; on each 1 s
// tick it counts the success indication down. Runs on the message thread
// only; the door-bell state it touches is reached through the hooks.
#pragma once

#include <cstdint>
#include <functional>

// Mount messages closer than this to the last accepted one are dropped.
constexpr uint64_t TF_MOUNT_DEBOUNCE_MS = 1000;
// 1 s ticks of the success indication.
constexpr int BURN_LED_TICKS = 10;

// Removes "/mnt/sdcard/FSCK*" (files and directories); the number removed.
int Tf_fsck_clean();
// -10 when neither credential file is on the card; else the credential
// library's result (0 burnt, -1 or -2 failed).
int Uuid_card_burn();

struct CardHooks {
  std::function<void(int)> tf_mount_set;  // door-bell state: card mounted
  std::function<int()> tf_mount_get;
  std::function<int()> mqtt_status;       // 1 online, -1 offline
  std::function<uint64_t()> now_ms;       // raw monotonic ms (default Time_ms_get)
};

class CardEvents {
 public:
  explicit CardEvents(CardHooks hooks);

  // 2148 / 2150: 1 when handled, 0 when dropped inside the debounce window.
  int on_mount();
  // 2149 / 2151.
  void on_unmount();
  // First step of the 1 s tick: the credential-burn indication.
  void on_tick();

  // 1 success indication running, -1 the burn failed, 0 none.
  int burn_led() const { return burn_led_; }
  int burn_led_ticks() const { return burn_led_ticks_; }

 private:
  CardHooks hooks_;
  uint64_t last_mount_ms_ = 0;
  bool mounted_once_ = false;
  int burn_led_ = 0;
  int burn_led_ticks_ = 0;
};
