// Placeholder camera layer for the device core's unit tests: records the
// calls and answers as a backend that is not connected (MQTT offline, no
// viewers, nothing recorded); tests set other answers through
// services/fake.h. The door-station program links the real camera layer.
#include <cstring>
#include <mutex>
#include <string>

#include "app/log.h"
#include "../fake/recorder.h"
#include "services/ipc.h"

namespace {

// Stands in for the camera layer without any backend: a call is recorded under its own name, and a
// call that returns a status then looks up the result a test has set for that same name. With none
// set, the fallback applies: -1 for most calls, 0 for the viewer count and the local recording
// status. Only ipc_init examines its arguments before that lookup.
constexpr const char* kTag = "ipc";

// The name serves as both record entry and result key, so it must match the text a test passes to
// services_fake_set_result.
int call0(const char* name, int fallback) {
  services_fake::record(name, {});
  return services_fake::result(name, fallback);
}

}  // namespace

int ipc_init(const char* name, IpcMediaParam* param) {
  // Recorded ahead of the argument checks so that refused calls are seen too; a null name becomes
  // the text "null" because a std::string cannot be built from a null pointer.
  services_fake::record("ipc_init", {name ? name : "null", services_fake::ptr_arg(param)});
  APP_CHECK(kTag, name, -1);
  APP_CHECK(kTag, param, -1);
  // The match is exact and case-sensitive, and another name returns -1 even if a test has set a
  // result for ipc_init.
  if (std::strcmp(name, "kavo") != 0) {
    APP_LOGE(kTag, "Not found %s ipc server.\n", name);
    return -1;
  }
  return services_fake::result("ipc_init", -1);
}

void ipc_init_cancel(void) { services_fake::record("ipc_init_cancel", {}); }

int ipc_video_post(void* /*ctx*/, IpcVideoFrame* frame) {
  // The size is recorded rather than the frame, whose data is valid only during the callback.
  services_fake::record("ipc_video_post", {frame ? std::to_string(frame->size) : "null"});
  return services_fake::result("ipc_video_post", -1);
}

int ipc_audio_post(void* /*ctx*/, IpcAudioFrame* frame) {
  services_fake::record("ipc_audio_post", {frame ? std::to_string(frame->size) : "null"});
  return services_fake::result("ipc_audio_post", -1);
}

int ipc_report_dev_info(void) { return call0("ipc_report_dev_info", -1); }
int ipc_mqtt_status(void) { return call0("ipc_mqtt_status", -1); }
int ipc_client_count(void) { return call0("ipc_client_count", 0); }
int ipc_sync_time(void) { return call0("ipc_sync_time", -1); }
int ipc_reset_stat(void) { return call0("ipc_reset_stat", -1); }
int ipc_local_rec_status(void) { return call0("ipc_local_rec_status", 0); }
int ipc_local_rec_start(void) { return call0("ipc_local_rec_start", -1); }
int ipc_local_rec_stop(void) { return call0("ipc_local_rec_stop", -1); }

int ipc_cloud_rec_stop(int value) {
  services_fake::record("ipc_cloud_rec_stop", {std::to_string(value)});
  return services_fake::result("ipc_cloud_rec_stop", -1);
}

int ipc_report_event(int event, int value) {
  services_fake::record("ipc_report_event", {std::to_string(event), std::to_string(value)});
  return services_fake::result("ipc_report_event", -1);
}

const char* kavo_get_default_pid(void) {
  services_fake::record("kavo_get_default_pid", {});
  // Static storage keeps the returned text alive after the return. The next call assigns the
  // string again, so a caller that needs the text longer should copy it first.
  static std::mutex m;
  static std::string pid;
  std::lock_guard<std::mutex> lock(m);
  pid = services_fake::default_pid();
  return pid.c_str();
}
