// Device configuration: the one in-memory settings block `ConfigPara`,
// loaded at start-up from "/mnt/UDISK/config.cfg" (INI) and guarded by the
// digest file "/mnt/UDISK/md5"; written back when a setting changes.
// Callers: start-up (init, exit, factory restore), the work thread (deferred
// save), ring and prompts (ring and language settings), key input (event
// key path), the network code and the application services (getters,
// setters, save).
//
// Thread safety: every getter, setter, snapshot and save takes the block's
// mutex, and a save writes a snapshot of the block, so a save never sees a
// half-applied update. Config_para_get() hands out the raw section pointer
// for readers that need the layout; prefer Config_para_copy() and
// Config_para_update() from threads other than start-up.
#pragma once

#include <functional>

enum ConfigParaType {
  CONFIG_SYSTEM = 0,
  CONFIG_DOOR = 1,
  CONFIG_NETWORK = 2,
  CONFIG_EVENT = 3,
};

struct ConfigSystem {
  char version[32];
  char device_name[32];
  int language;
  int lock2_delay;
  int h_flip;
  int v_flip;
};

struct ConfigDoor {
  int door_lock_delay;
  int talk_volume;
  int ring_mode;
  int ring_type;
  int ring_time;
  int ring_vol;
  int backlight_en;
  int motion;
  int motion_sensitivity;
};

struct ConfigNetwork {
  int device_type;
  int device_id;
  char alias[64];
  char device[17];
  char net_type[16];
  char ip_addr[16];
  char netmask[16];
  char broadcast[16];
  char multicast[16];
  char gateway[16];
  char wifi_ap_ssid[64];
  int pairing_mode;
  int cloud_cfg;
};

struct ConfigEvent {
  char event_key[128];
};

struct ConfigPara {
  ConfigSystem system;
  ConfigDoor door;
  ConfigNetwork network;
  ConfigEvent event;
};

// Board paths of the configuration files.
#define CONFIG_FILE_PATH "/mnt/UDISK/config.cfg"
#define CONFIG_MD5_PATH "/mnt/UDISK/md5"
#define CONFIG_EMPTY_PATH "/mnt/UDISK/.empty"
#define CONFIG_DISK_PATH "/mnt/UDISK"
#define CONFIG_FACTORY_DIR "/usr/res/config"
#define CONFIG_FACTORY_FILE "/usr/res/config/config.cfg"

// 0 loaded; -1 when the file cannot be created or loaded.
int Config_para_init();
// Section pointer (see the thread-safety note above), or null for an
// unknown type ("Config_para_get not fount").
void* Config_para_get(ConfigParaType type);
// 1 when the block differs from the last saved one; with record non-zero
// the current digest becomes the last saved one.
int Config_para_changed(int record);
// 0 saved or unchanged; -1 when the file could not be loaded or written
// (nothing is then recorded as saved, so the next save tries again).
int Config_para_save();
// Writes the block back unconditionally and releases the INI object;
// 32 (the digest write's result) on success, negative on failure.
int Config_para_exit();
// Restores the factory configuration. Re-makes the configuration partition
// and copies the factory directory into it.
int Config_disk_factory(int flag);

// Copy of the whole block, taken under the mutex.
void Config_para_copy(ConfigPara* out);
// Runs `fn` on the block under the mutex (several related changes land
// together). Strings written here must stay terminated.
void Config_para_update(const std::function<void(ConfigPara&)>& fn);
// The default block (used when neither the file nor the factory copy exists).
void Config_para_defaults(ConfigPara* out);

int Config_language_get();
int Config_lock2_delay_get();
int Config_h_flip_get();
void Config_h_flip_set(int value);
int Config_v_flip_get();
int Config_door_lock_delay_get();
int Config_talk_volume_get();
void Config_talk_volume_set(int value);
int Config_backlight_en_get();
void Config_backlight_en_set(int value);
int Config_motion_get();
void Config_motion_set(int value);
int Config_motion_sensitivity_get();
void Config_motion_sensitivity_set(int value);
int Config_ring_type_get();
void Config_ring_type_set(int value);
int Config_ring_vol_get();
void Config_ring_vol_set(int value);
int Config_ring_time_get();
void Config_ring_time_set(int value);
int Config_pairing_mode_get();
int Config_cloud_cfg_get();
void Config_cloud_cfg_set(int value);
