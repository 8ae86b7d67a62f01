// Camera layer: the application's front to the cloud camera backend. The
// device core's network supervision thread binds it, its call and timer
// logic drive motion detection, recording and event reports, and query the
// cloud link. Results are 0 for success and -1 for failure unless said.
//
// ipc_sync_time takes no argument (the device core's "(0)" argument is
// dropped: this module's own declaration holds).
#pragma once

#include <cstdint>

#include "services/media_rec.h"

// Media parameters handed to ipc_init (all 32-bit unsigned unless said).
struct IpcMediaParam {
  uint32_t width;
  uint32_t height;
  uint32_t fps;
  uint32_t main_bitrate;   // bit/s
  uint32_t main_codec;     // 6 H.264, 7 H.265
  uint32_t sub_bitrate;    // bit/s
  uint32_t sub_codec;
  uint32_t audio_codec;    // 0..5
  uint32_t sample_rate;    // Hz
  uint32_t sample_bits;
  uint32_t channels;
  uint32_t ap_mode;        // 1 while the Wi-Fi module pairs in access-point mode
  char product_key[64];    // left empty by the device core
  char uuid[64];
  char auth_key[64];
};

// Binds the backend by name (only "kavo"); the backend's init result.
int ipc_init(const char* name, IpcMediaParam* param);
// Ends an ipc_init that still waits for the cloud to come online: it
// returns -1 without starting the services that follow. For the program's
// own stop; nothing undoes it.
void ipc_init_cancel(void);
// Media user 1 callbacks of the media recorder.
int ipc_video_post(void* ctx, IpcVideoFrame* frame);
int ipc_audio_post(void* ctx, IpcAudioFrame* frame);
int ipc_report_dev_info(void);
// 1 online, -1 offline (0 not yet online).
int ipc_mqtt_status(void);
// Connected phone viewers.
int ipc_client_count(void);
int ipc_sync_time(void);
int ipc_reset_stat(void);
int ipc_md_start(void);
int ipc_md_stop(void);
// 1 while an SD-card event recording started here runs, else 0.
int ipc_local_rec_status(void);
int ipc_local_rec_start(void);
int ipc_local_rec_stop(void);
int ipc_cloud_rec_stop(int value);
// Event 129 door-bell call (value 0), 130 motion (value 1).
int ipc_report_event(int event, int value);
// The default product key (16 characters), a setting of the build.
const char* kavo_get_default_pid(void);
