// Start-up, boot flags, staged firmware images and the orderly ways down.
#include "app/startup.h"

#include <signal.h>
#include <sys/reboot.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <board/dev.h>
#include <board/key_data.h>
#include <board/mount_table.h>
#include <board/path.h>
#include <board/run.h>
#include <board/system.h>
#include <services/services.h>
#include <services/svc_media.h>

#include "app/bell_state.h"
#include "app/config.h"
#include "app/door_ctrl.h"
#include "app/key.h"
#include "app/led.h"
#include "app/log.h"
#include "app/mount_event.h"
#include "app/msg_loop.h"
#include "app/ring.h"
#include "app/watchdog.h"
#include "app/work_thread.h"
#include "app/wndproc.h"

// Takes the device from power-on to running, and down again by a stop, a reboot or a factory
// reset. Chimex_start arms the watchdog and lets Chimex_init act on the stored boot flag, which
// may erase settings or apply a staged image, before it brings up configuration, media, messages
// and the worker. Chimex_wait then blocks until Chimex_wakeup posts the semaphore inside the bell
// data. The boot flag is one word under one key, so setting a flag replaces the previous one,
// while the image path and the attempt count have their own keys.
#define LOG_TAG "chimex"
#define LOGI(...) APP_LOGI(LOG_TAG, __VA_ARGS__)
#define LOGW(...) APP_LOGW(LOG_TAG, __VA_ARGS__)
#define LOGE(...) APP_LOGE(LOG_TAG, __VA_ARGS__)
// Lines that name main() as their origin.
#define MAIN_LOGE(...) app_log(APP_LOG_ERROR, LOG_TAG, "main", __LINE__, __VA_ARGS__)

namespace {

constexpr int kKeyCapacity = 128;
// Indexed by the flag's value, so the order must follow the flag constants. Flash_flag_check
// compares only the length of the word, so no word may be the beginning of another.
constexpr const char* kFlagWords[] = {"reset", "wifi_ap", "ez_mode", "cable", "update", "silence"};
constexpr const char* kUdisk = "/mnt/UDISK";
constexpr const char* kBootSound = "/usr/res/sounds/boot.mp3";
constexpr const char* kFactorySettings = "/mnt/sdcard/tools_config.json";
constexpr int kBootVolume = 6;
constexpr int kWatchdogTimeout = 16;
constexpr int kWatchdogFeed = 2;
constexpr auto kServicesStopWait = std::chrono::seconds(2);
constexpr auto kFactoryRebootWait = std::chrono::seconds(1);

std::mutex g_hooks_mutex;
ChimexHooks g_hooks;

// Returns a copy, so hooks are called without the mutex held and may themselves call
// Chimex_hooks_set.
ChimexHooks hooks() {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  return g_hooks;
}

// The semaphore main waits on; also reachable from a signal handler.
sem_t* g_wait_sem = nullptr;

// A mount of the configuration partition, remembered across the update.
struct PartitionMount {
  bool mounted = false;
  std::string source;
  std::string fstype;
};

// An unreadable mount table gives the same answer as a target that is not mounted. The strings are
// copied out because the table ends with this function.
PartitionMount find_mount(const char* board_target) {
  PartitionMount e;
  std::vector<MountEntry> table;
  if (!mount_table_read("/proc/self/mounts", MountTableFormat::kMounts, &table)) return e;
  if (const MountEntry* m = mount_table_find(table, board_path(board_target))) {
    e.mounted = true;
    e.source = m->source;
    e.fstype = m->fstype;
  }
  return e;
}

// Does nothing when the partition was not mounted before the update or is still mounted, as after
// a failed unmount.
void remount(const char* board_target, const PartitionMount& e) {
  if (!e.mounted) return;
  if (find_mount(board_target).mounted) return;
  if (board_mount(e.source.c_str(), board_target, e.fstype.c_str(), 0, nullptr) != 0) {
    LOGE("mount %s to %s failed,error:%s\n", e.source.c_str(), board_target, std::strerror(errno));
    return;
  }
  LOGI("remount %s\n", board_target);
}

// Stored as decimal digits without a terminator; Update_attempts_get adds one after reading.
int attempts_set(int n) {
  std::string text = std::to_string(n);
  return key_data_write(OTA_ATTEMPTS_KEY, text.data(), static_cast<int>(text.size()));
}

// Counts an attempt before the script runs, so an update that hangs (the
// watchdog resets the board) or kills the process is counted too. The last
// allowed attempt clears the flag before it runs: whatever happens to it,
// the next start is a normal one. false when the attempts are used up.
bool count_attempt() {
  int attempts = Update_attempts_get() + 1;
  // If the limit were 3, the first two starts would store 1 and 2, and the third would clear the
  // flag and store 0 before running. This branch therefore needs a stored count that has already
  // reached the limit.
  if (attempts > OTA_MAX_ATTEMPTS) {
    LOGE("update failed %d times, staged image given up\n", attempts - 1);
    Flash_flag_clear(FLASH_FLAG_UPDATE);
    attempts_set(0);
    return false;
  }
  if (attempts == OTA_MAX_ATTEMPTS) {
    LOGW("last update attempt (%d), staged image given up if it fails\n", attempts);
    Flash_flag_clear(FLASH_FLAG_UPDATE);
    attempts_set(0);
  } else {
    attempts_set(attempts);
  }
  return true;
}

// Checks the image, counts the attempt, hands over the watchdog, unmounts the configuration
// partition and runs the update. Success ends the process here, whereas a failure restores the
// mount and the watchdog and lets the normal start go on.
void apply_staged_image() {
  char path[OTA_PATH_MAX + 1] = {0};
  int got = OtaUpdate_path_get(path, sizeof path);
  // Only a path that is too long drops the update; when no path can be read, the default image is
  // used.
  if (got == -2) {
    LOGE("update image path refused, staged image dropped\n");
    Flash_flag_clear(FLASH_FLAG_UPDATE);
    attempts_set(0);
    return;
  }
  if (got != 0) std::snprintf(path, sizeof path, "%s", OTA_DEFAULT_IMAGE);
  LOGI("update %s file:%s\n", APP_VERSION_NUMBER, path);
  LOGI("Update start");
  if (!Update_image_path_valid(path)) {
    LOGE("update image %s refused, staged image dropped\n", path);
    Flash_flag_clear(FLASH_FLAG_UPDATE);
    attempts_set(0);
    return;
  }
  // A missing image, for instance with the card removed, keeps the flag and costs no attempt, so
  // the next start tries again.
  if (board_access(path, R_OK) != 0) {
    LOGE("update %s not found\n", path);
    return;
  }
  if (!count_attempt()) return;
  // The watchdog stays armed: the update script feeds it while it runs.
  Watchdog_thread_handover();
  PartitionMount udisk = find_mount(kUdisk);
  // A failed unmount is only logged, and the update goes ahead.
  if (udisk.mounted && board_umount(kUdisk) != 0)
    LOGW("umount %s failed,error:%s\n", kUdisk, std::strerror(errno));
  // Both 0 and -1 count as failure.
  if (Update_image_apply(path) == 1) {
    attempts_set(0);
    std::printf("\n");
    std::printf("******************************************************\n");
    std::printf("****************** Update success ********************\n");
    std::printf("****** Remove TF card to enter the new system!  ******\n");
    std::printf("******************************************************\n");
    std::fflush(stdout);
    board_run({"reboot", "-f"});
    // _Exit runs no destructors or exit handlers and need not flush streams, so they are flushed
    // first.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  LOGW("****** update failure ******");
  // Back to a protected device with its configuration partition in place.
  remount(kUdisk, udisk);
  if (Watchdog_thread_run(kWatchdogTimeout, kWatchdogFeed) != 0)
    MAIN_LOGE("******* watch run failue!!! ***************");
}

// The three recorders are stopped before the module they belong to is shut down.
void stop_media_users() {
  media_rec_stop(0);
  media_rec_stop(1);
  media_rec_stop(2);
  media_rec_deinit();
}

}  // namespace

void Chimex_hooks_set(const ChimexHooks& h) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  g_hooks = h;
}

// Returns null for a value outside the table, which the check, set and clear functions use as
// their range test.
const char* Flash_flag_word(int flag) {
  if (flag < FLASH_FLAG_RESET || flag > FLASH_FLAG_SILENCE) return nullptr;
  return kFlagWords[flag];
}

// Returns 0 when the flag is set and -1 otherwise, also when the key cannot be read. Only the
// start of the stored value is compared, so a trailing newline does not matter.
int Flash_flag_check(int flag) {
  const char* word = Flash_flag_word(flag);
  if (word == nullptr) return -1;
  char buf[kKeyCapacity] = {0};
  int len = 0;
  if (key_data_read(FLASH_FLAG_KEY, buf, sizeof buf, &len) != KEY_DATA_OK) return -1;
  size_t n = std::strlen(word);
  if (len < static_cast<int>(n)) return -1;
  return std::memcmp(buf, word, n) == 0 ? 0 : -1;
}

int Flash_flag_set(int flag) {
  const char* word = Flash_flag_word(flag);
  if (word == nullptr) return -1;
  int ret = key_data_write(FLASH_FLAG_KEY, word, static_cast<int>(std::strlen(word)));
  APP_LOGW("common", "flag:%d retVal=%d\n", flag, ret);
  return ret;
}

// The argument is only range-checked: whatever word is stored gets replaced by "none", which
// matches no flag.
int Flash_flag_clear(int flag) {
  if (Flash_flag_word(flag) == nullptr) return -1;
  return key_data_write(FLASH_FLAG_KEY, "none", 4);
}

int OtaUpdate_path_set(const char* path, int length) {
  if (path == nullptr || length <= 0) {
    LOGE("Input update image is NULL");
    return -1;
  }
  int ret = key_data_write(OTA_PATH_KEY, path, length);
  // A newly staged image starts with its full number of attempts.
  if (ret == KEY_DATA_OK) attempts_set(0);
  return ret;
}

// Returns 0 with a terminated path, -1 when nothing can be read and -2 when the path does not fit.
// Callers rely on the difference between the last two.
int OtaUpdate_path_get(char* dest, size_t size) {
  if (dest == nullptr || size == 0) {
    LOGE("Input update image is NULL");
    return -1;
  }
  char buf[KEY_DATA_MAX];
  int len = 0;
  if (key_data_read(OTA_PATH_KEY, buf, sizeof buf, &len) != KEY_DATA_OK) return -1;
  // A length equal to the size is refused as well, because the terminator needs a byte: a buffer
  // of 10 takes at most 9 characters.
  if (len < 0 || static_cast<size_t>(len) >= size) {
    LOGE("update image path too long (%d bytes), refused\n", len);
    return -2;
  }
  std::memcpy(dest, buf, static_cast<size_t>(len));
  dest[len] = '\0';
  return 0;
}

// Accepts only printable paths below the card directory with at least one character after its
// slash.
bool Update_image_path_valid(const char* path) {
  if (path == nullptr) return false;
  size_t len = std::strlen(path);
  static const std::string prefix = std::string(OTA_CARD_DIR) + "/";
  if (len > OTA_PATH_MAX || len <= prefix.size()) return false;
  if (std::strncmp(path, prefix.c_str(), prefix.size()) != 0) return false;
  // Refuses two dots in a row anywhere, so a path cannot climb out of the card directory; a name
  // such as a..b is refused too.
  if (std::strstr(path, "..") != nullptr) return false;
  // The cast matters because isprint is undefined for negative values, which a plain char can
  // hold.
  for (size_t i = 0; i < len; ++i)
    if (!std::isprint(static_cast<unsigned char>(path[i]))) return false;
  return true;
}

// Returns 1 when the script exits with 0, 0 when the path is refused or the script fails, and -1
// for null. It checks the path itself, so callers need not have done so.
int Update_image_apply(const char* path) {
  if (path == nullptr) {
    LOGE("Update file is NULL!");
    return -1;
  }
  std::printf("image_file:%s\n", path);
  std::fflush(stdout);
  if (!Update_image_path_valid(path)) {
    LOGE("update image %s refused\n", path);
    return 0;
  }
  // The script gets the card directory with a trailing slash and the image.
  int status = board_run({OTA_SCRIPT, board_path(OTA_CARD_DIR) + "/", board_path(path)});
  return status == 0 ? 1 : 0;
}

int Update_attempts_get() {
  char buf[16] = {0};
  int len = 0;
  // Reads one byte less than the buffer holds, leaving room for the terminator. A missing key or
  // text without digits counts as 0 attempts.
  if (key_data_read(OTA_ATTEMPTS_KEY, buf, sizeof buf - 1, &len) != KEY_DATA_OK) return 0;
  buf[len] = '\0';
  return std::atoi(buf);
}

int Chimex_init() {
  bell_data* bell = Bell_data_create();
  if (bell == nullptr) {
    LOGE("Malloc bell_date failure!");
    return -1;
  }
  // Points into the bell data, so waiting and waking work only while that data exists.
  g_wait_sem = &bell->sem;
  Ring_call_timeout_hook_set([](int seconds) { Bell_callTimeout_set(seconds); });

  if (Flash_flag_check(FLASH_FLAG_RESET) == 0) {
    LOGI("reset starting...");
    // The flag is cleared after the reset, so a power cut in between makes the next start repeat
    // it.
    Config_disk_factory(1);
    Flash_flag_clear(FLASH_FLAG_RESET);
  } else if (Flash_flag_check(FLASH_FLAG_UPDATE) == 0) {
    apply_staged_image();
  }
  return 0;
}

int Chimex_start() {
  LOGI("app version %s %s %s\n", APP_VERSION_STRING, __DATE__, __TIME__);
  // Writing to a closed socket or pipe then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  Ring_open();

  // Comes before Chimex_init, because a staged update runs in there and hands over the running
  // watchdog.
  if (Watchdog_thread_run(kWatchdogTimeout, kWatchdogFeed) != 0) {
    MAIN_LOGE("******* watch run failue!!! ***************");
    return -1;
  }
  if (Chimex_init() != 0) {
    MAIN_LOGE("chimex init failure");
    return -1;
  }
  bell_data* bell = Bell_data_get();
  Led_blink_set(LED_STATUS, 1000, 800);
  // Loaded after Chimex_init, so that a factory reset or a failed update is over before the
  // settings are read.
  Config_para_init();
  // The capture service reads the picture flip and the light sensor here.
  const SvcDeviceHooks media_hooks{Config_h_flip_get, Config_v_flip_get, Config_h_flip_set, DoorCtrl_lightSerser_get};
  svc_media_set_device_hooks(&media_hooks);
  svc_aplayer_register_modules();  // the speaker's output, decoder and demultiplexer
  media_sys_init();
  media_rec_init();
  door_power_ctrl(4, -1);

  ChimexHooks h = hooks();
  // A hook result of 0 means factory test mode, shown by a faster, even blink. Without a hook the
  // device starts normally.
  if (h.factory_init && h.factory_init(kFactorySettings) == 0) {
    std::printf("Enter factory test mode\n");
    std::fflush(stdout);
    Led_blink_set(LED_STATUS, 300, 300);
  }
  Message_create(Chimex_win_proc);
  Work_thread_create(bell);

  int factory_mode = h.factory_mode_get ? h.factory_mode_get() : 0;
  if (factory_mode == 0) {
    // Network bring-up and supervision: no-ops until those services land.
    if (h.network_init) h.network_init();
    if (h.ipc_thread_create) h.ipc_thread_create(bell);
  }

  // The silence flag works once: it suppresses the boot sound for this start and is then cleared.
  if (Flash_flag_check(FLASH_FLAG_SILENCE) == 0)
    Flash_flag_clear(FLASH_FLAG_SILENCE);
  else
    Ring_play_file(kBootSound, kBootVolume);
  return 0;
}

void Chimex_wait() {
  if (g_wait_sem == nullptr) return;
  // A signal can interrupt the wait without a post, so EINTR waits again; any other error ends the
  // wait.
  while (sem_wait(g_wait_sem) != 0 && errno == EINTR) {
  }
}

void Chimex_wakeup() {
  // sem_post may be called from a signal handler, which is what lets a signal end Chimex_wait.
  if (g_wait_sem != nullptr) sem_post(g_wait_sem);
}

void Chimex_stop() {
  LOGW("stopping");
  bell_data* bell = Bell_data_get();
  Message_destroy();
  // The bell data can be missing if start-up failed early. Clearing the pointer keeps the deleted
  // timer from being used again.
  if (bell != nullptr) {
    Timer_delete(bell->timer);
    bell->timer = nullptr;
  }
  KeyEvent_deinit();
  Work_thread_destory(bell);
  Ring_close();
  Ring_thread_join();
  Chimex_media_release();
  ChimexHooks h = hooks();
  if (h.factory_deinit) h.factory_deinit();
  // Stopped last, so the watchdog is still fed while the steps above take their time.
  Watchdog_thread_stop();
}

int Chimex_services_stop() {
  thread_qrcode_stop();
  Ring_play_stop();
  stop_media_users();
  ChimexHooks h = hooks();
  if (h.wifi_unload) h.wifi_unload();
  // Gives the stopped services two seconds to wind down before the door power is switched.
  std::this_thread::sleep_for(kServicesStopWait);
  door_power_ctrl(0, -1);
  Bell_callState_set(0);
  return 0;
}

// The media system goes down last, after playback and the recorders that use it.
void Chimex_media_release() {
  Ring_play_stop();
  stop_media_users();
  media_sys_deinit();
}

int Chimex_reboot() {
  LOGW("reboot start");
  Bell_reboot_set(1);
  Led_state_set(LED_STATUS, 0);
  Chimex_services_stop();
  Work_thread_destory(Bell_data_get());
  media_sys_deinit();
  Config_para_exit();
  // Rebooting through the kernel does not write out cached file data, so it is flushed first.
  sync();
  board_reboot(RB_AUTOBOOT);
  return 0;
}

// Erases nothing itself: it stores the reset flag and restarts, and Chimex_init does the reset on
// the next start, before the configuration is loaded.
int Chimex_factory() {
  LOGW("factory start");
  Bell_reboot_set(1);
  Led_state_set(LED_STATUS, 0);
  ChimexHooks h = hooks();
  if (h.factory_deinit) h.factory_deinit();
  Chimex_services_stop();
  Work_thread_destory(Bell_data_get());
  Config_para_exit();
  media_sys_deinit();
  // Written after the worker and the configuration are closed, and before sync, so that it reaches
  // storage ahead of the restart.
  Flash_flag_set(FLASH_FLAG_RESET);
  std::this_thread::sleep_for(kFactoryRebootWait);
  sync();
  board_reboot(RB_AUTOBOOT);
  return 0;
}
