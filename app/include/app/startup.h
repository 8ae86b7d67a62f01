// Start-up, boot flags and the orderly ways down of the door station.
// main() runs Chimex_start() once, then waits in Chimex_wait() for good on
// the board (in the simulated board SIGTERM/SIGINT end the wait and
// Chimex_stop() joins every thread). The boot flag and the staged image path
// live in key storage ("Doorbell", "OtaUpdate"); the application services and
// the factory commands stage images and set flags through the calls here, the
// window procedure and the network code reboot and factory-reset through
// Chimex_reboot()/Chimex_factory().
#pragma once

#include <cstddef>
#include <functional>

struct bell_data;

enum FlashFlag {
  FLASH_FLAG_RESET = 0,
  FLASH_FLAG_WIFI_AP = 1,
  FLASH_FLAG_EZ_MODE = 2,
  FLASH_FLAG_CABLE = 3,
  FLASH_FLAG_UPDATE = 4,
  FLASH_FLAG_SILENCE = 5,
};

#define APP_VERSION_STRING "VESTRA V1.5"
#define APP_VERSION_NUMBER "1.5"

// Key storage entries.
#define FLASH_FLAG_KEY "Doorbell"
#define OTA_PATH_KEY "OtaUpdate"
// Failed update attempts of the staged image (decimal text).
#define OTA_ATTEMPTS_KEY "OtaAttempts"
// Attempts after which a failing staged image is given up.
constexpr int OTA_MAX_ATTEMPTS = 3;

// Where staged images must live, and the default image.
#define OTA_CARD_DIR "/mnt/sdcard"
#define OTA_DEFAULT_IMAGE "/mnt/sdcard/update.img"
#define OTA_SCRIPT "/etc/chroot_ota.sh"
// Longest accepted image path in bytes.
constexpr size_t OTA_PATH_MAX = 127;

// Word of a flag number ("reset" ... "silence"), null outside 0-5.
const char* Flash_flag_word(int flag);
// 0 when the stored flag begins with the flag's word; -1 otherwise, when the
// key cannot be read or the number is outside 0-5.
int Flash_flag_check(int flag);
// Stores the flag's word; the key store's result, -1 outside 0-5.
int Flash_flag_set(int flag);
// Stores "none" (any flag 0-5); the key store's result, -1 otherwise.
int Flash_flag_clear(int flag);

// Stores the staged image path (and restarts the attempt count); -1 with
// "Input update image is NULL" for a null path or zero length.
int OtaUpdate_path_set(const char* path, int length);
// Copies the stored path with a terminator: 0; -1 when it cannot be read or
// dest is null ("Input update image is NULL"); -2 when it does not fit in
// `size` bytes (refused with a message).
int OtaUpdate_path_get(char* dest, size_t size = OTA_PATH_MAX + 1);
// true for a path the update may use: below the card directory, printable,
// without "..", at most OTA_PATH_MAX bytes.
bool Update_image_path_valid(const char* path);
// Runs the update script on the image (argv, no shell): 1 when it exited
// with status 0, 0 otherwise (also for a refused path), -1 for null.
int Update_image_apply(const char* path);
// Failed attempts recorded for the staged image.
int Update_attempts_get();

// Creates the door-bell state and acts on the boot flag; 0, or -1 when the
// state cannot be created. On a successful update it does not return.
int Chimex_init();
// The whole start-up; 0 once every service runs, -1 when the watchdog or the
// door-bell state cannot be set up.
int Chimex_start();
// Blocks until Chimex_wakeup() (async-signal-safe) is called.
void Chimex_wait();
void Chimex_wakeup();
// Simulated board: stops and joins every thread start-up started.
void Chimex_stop();

// Orderly reboot; returns 0 only when the reboot call comes back.
int Chimex_reboot();
// Orderly factory reset and reboot.
int Chimex_factory();
// Stops the media and Wi-Fi services ahead of a reboot; 0.
int Chimex_services_stop();
// Stops ring playback and all media users and releases the media platform.
void Chimex_media_release();

// Services of later parts of the device core that start-up calls: the
// network bring-up and supervision and the factory test mode. Until they are
// installed the defaults do nothing (no factory mode, no network bring-up).
struct ChimexHooks {
  std::function<int(const char* settings_path)> factory_init;  // 0: factory mode entered
  std::function<int()> factory_mode_get;                       // 1 in factory mode
  std::function<void()> factory_deinit;
  std::function<void()> network_init;                          // Wi-Fi module and DHCP
  std::function<void(bell_data*)> ipc_thread_create;           // network supervision
  std::function<void()> wifi_unload;                           // CMD_WIFI_UNLOAD
};
void Chimex_hooks_set(const ChimexHooks& hooks);
