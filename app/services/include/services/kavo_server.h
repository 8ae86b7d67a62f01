// The camera layer's backend table and the cloud backend behind it: the
// backend starts the camera SDK, feeds its ring buffer, turns call and
// motion events into notifications and owns the cloud mutex; the SDK
// callbacks (P2P events, talk-back, firmware upgrade, reset) run on it.
// The camera layer's own operations for phones and data points live here
// too, beside those of services/ipc.h that the device core calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kavo_ipc_media.h"
#include "services/ipc.h"

// Backend information.
struct IpcInfo {
  char sdk_version[16];
  char name[16];
  int client_num;   // live viewers
  int mqtt_status;  // 1 online, -1 went offline, 0 not yet online
};

// One frame handed to the backend's stream_post slot; the data is not
// copied (the backend copies it into the SDK ring during the call).
struct IpcStreamFrame {
  uint32_t channel;  // 0 main, 1 sub; 0 for audio
  uint32_t kind;     // 1 video, 0 audio
  union {
    IpcVideoFrame video;  // its channel word left 0; type bit 1 = key frame
    IpcAudioFrame audio;
  };
};

// A backend's operation table.
struct IpcServerOps {
  const char* name;
  int (*init)(IpcMediaParam* param);
  void (*deinit)(void);
  int (*reserved)(void);
  int (*get_info)(IpcInfo* info);
  // type 0 door bell, 1 motion (data is the picture), 3 device information.
  int (*request)(const void* data, uint32_t size, int type);
  int (*stream_post)(IpcStreamFrame* frame);
  int (*playback_send)(int channel, void* frame);
  // codes 4..9
  int (*ioctl)(int code, uint32_t argument, void* data);
};

// SDK start values.
struct KavoMgrInfo {
  char storage_path[65];
  char upgrade_file_path[65];
  char sd_base_path[65];
  char product_key[17];
  char uuid[26];
  char auth_key[33];
  char p2p_id[26];
  char dev_sw_version[23];
  uint32_t max_p2p_user;
};

extern const IpcServerOps kavo_server;
extern KavoMgrInfo s_mgr_info;
extern ipc_media_info_t s_media_info;
extern char s_raw_path[64];

// ---- camera layer (the operations phones and data points reach) ----
int ipc_preview_start(void);
int ipc_preview_stop(int channel);
int ipc_get_info(IpcInfo* info);
int ipc_md_set_sensitivity(int level);
int ipc_dev_speaker_switch(int enable);
int ipc_dev_mic_switch(int enable);
int ipc_channel_to_sensorid(int channel);
int ipc_sensorid_to_channel(int id);
int ipc_channel_report(int device, int err, int res, char* buffer, size_t size);

// ---- cloud backend ----
int kavo_init(IpcMediaParam* param);
void kavo_init_cancel(void);
void kavo_deinit(void);
int kavo_get_info(IpcInfo* info);
int kavo_request(const void* data, uint32_t size, int type);
int kavo_stream_post(IpcStreamFrame* frame);
int kavo_playback_send(int index, void* frame);
int kavo_ioctl(int code, uint32_t argument, void* data);
int kavo_sync_time(void);
// TZ text for a zone in seconds east of UTC ("GMT-8:00" for 28800).
void kavo_tz_text(int zone, char* out, size_t size);
void kavo_set_timezone(int zone);
void IPC_APP_cloud_lock(void);
void IPC_APP_cloud_unlock(void);
void IPC_APP_led_event(int event);
void __IPC_APP_Get_Net_Status_cb(int status);

// ---- data-point reports ----
int IPC_APP_report_bool_dp(int dp, int value);
int IPC_APP_report_value_dp(int dp, int value);
int IPC_APP_report_str_dp(int dp, const char* text);
int IPC_APP_report_enum_dp(int dp, const char* text);

// ---- SDK callbacks ----
int __KAVO_APP_p2p_event_cb(int event, uint32_t* args);
void __KAVO_APP_rev_audio_cb(const void* frame, int source);
void __depereated_online_cb(int status);
int KAVO_APP_Enable_Video_CB(int channel, int enable);
void IPC_APP_Upgrade_Inform_cb(const void* fw_info);
int IPC_APP_Reset_System_CB(int type);
void IPC_APP_Restart_Process_CB(void);
// The clarity events 4 and 5 keep (0 or 1).
int kavo_live_clarity(void);
