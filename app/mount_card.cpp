// Memory-card mount handling: check-file clean-up and credential burn.
#include "app/mount_card.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <board/kxuuid.h>
#include <board/path.h>
#include <board/sysutil.h>

#include "app/log.h"
#include "app/ring.h"
#include "app/utils.h"

#define LOG_TAG "chimex"
#define LOGI(...) APP_LOGI(LOG_TAG, __VA_ARGS__)

namespace {

constexpr const char* kCardDir = "/mnt/sdcard";
constexpr const char* kLicense = "/mnt/sdcard/kavo_license.lic";
constexpr const char* kLicenseQueue = "/mnt/sdcard/kavo_license_queue.lic";
constexpr const char* kBurnSound = "/usr/res/sounds/di.mp3";
constexpr int kSignalVolume = 6;

// A nonzero result stops the nftw walk, so the first entry that cannot be removed ends that tree
// and it is not counted.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

}  // namespace

int Tf_fsck_clean() {
  std::string dir = board_path(kCardDir);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  // Names are collected first and deleted after closedir, so the directory is not changed while it
  // is being read.
  std::vector<std::string> victims;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, "FSCK", 4) == 0) victims.push_back(dir + "/" + e->d_name);
  }
  ::closedir(d);
  int removed = 0;
  for (const std::string& v : victims) {
    // Depth first, without following links out of the card.
    if (::nftw(v.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) == 0) ++removed;
  }
  return removed;
}

// Returns -10 when neither licence file is readable. on_mount acts on 0, -1 and -2 only, so a card
// without a licence leaves the LED alone.
int Uuid_card_burn() {
  if (::access(board_path(kLicense).c_str(), R_OK) != 0 &&
      ::access(board_path(kLicenseQueue).c_str(), R_OK) != 0)
    return -10;
  std::printf("uuid brun\n");
  return uuid_queue_write(0);
}

CardEvents::CardEvents(CardHooks hooks) : hooks_(std::move(hooks)) {
  if (!hooks_.now_ms) hooks_.now_ms = [] { return Time_ms_get(); };
}

int CardEvents::on_mount() {
  uint64_t now = hooks_.now_ms();
  // The flag lets the first mount through whatever the clock reads. A repeat inside the window
  // returns 0 and does not move last_mount_ms_, so repeats cannot stretch the window.
  if (mounted_once_ && now - last_mount_ms_ <= TF_MOUNT_DEBOUNCE_MS) return 0;
  mounted_once_ = true;
  last_mount_ms_ = now;
  LOGI("tf mount");
  Tf_fsck_clean();
  int ret = Uuid_card_burn();
  if (ret == 0) {
    burn_led_ = 1;
    burn_led_ticks_ = BURN_LED_TICKS;
    system_set_led("status", 250, 250, 1);
    Ring_play_file(kBurnSound, kSignalVolume);
  } else if (ret == -1 || ret == -2) {
    burn_led_ = -1;
    system_set_led("status", 0, 0, 0);
  }
  // Reported last, so whoever learns of the card through this hook finds clean-up and burn already
  // finished.
  if (hooks_.tf_mount_set) hooks_.tf_mount_set(1);
  return 1;
}

void CardEvents::on_unmount() {
  LOGI("tf unmount");
  if (hooks_.tf_mount_set) hooks_.tf_mount_set(0);
}

void CardEvents::on_tick() {
  int tf = hooks_.tf_mount_get ? hooks_.tf_mount_get() : 0;
  // The countdown runs only after a successful burn and while the card is mounted; removing the
  // card pauses it.
  if (burn_led_ != 1 || tf != 1 || burn_led_ticks_ <= 0) return;
  if (--burn_led_ticks_ > 0) return;
  // Without a status hook the value is -1, which counts as not connected and brings back the slow
  // blink.
  int mqtt = hooks_.mqtt_status ? hooks_.mqtt_status() : -1;
  if (mqtt != 1) {
    burn_led_ = 0;
    system_set_led("status", 1000, 800, 1);
  }
}
