// Placeholder Wi-Fi hooks, QR-code stop and RTSP feed: records the calls;
// no network is saved and the RTSP server does not start unless a test says
// so through services/fake.h.
#include <cstring>
#include <mutex>
#include <string>

#include "app/log.h"
#include "recorder.h"
#include "services/live_server.h"
#include "services/wifi_hal.h"

namespace {

// Each hook records its call before anything else, so even a call refused for a null argument
// shows up, and then answers from values held by services_fake or from one local flag. That flag,
// g_rtsp_open, links the live_server calls: init sets it when its configured result is 0, info
// answers only while it is set, and deinit clears it. g_mutex guards it in these calls and in the
// reset hook.
constexpr const char* kTag = "rtsp";
constexpr size_t kApField = 128;

std::mutex g_mutex;
bool g_rtsp_open = false;

// Registered during static initialisation, so a reset also closes the feed and an opened server
// does not carry over into the next test.
const bool g_reset = services_fake::on_reset([] {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_rtsp_open = false;
});

// Shifting fixes the byte order whatever the host's is: 1280 (0x500) is stored as 00 05 00 00.
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

int wifi_hal_get_saved_ap(char* ssid, char* password) {
  services_fake::record("wifi_hal_get_saved_ap", {services_fake::ptr_arg(ssid), services_fake::ptr_arg(password)});
  if (ssid == nullptr || password == nullptr) return -1;
  std::string s, p;
  // An SSID or password of fewer than two characters counts as not saved, and the caller's buffers
  // are still untouched on this return.
  if (!services_fake::saved_ap(&s, &p) || s.size() < 2 || p.size() < 2) return -1;
  // Both buffers must hold 128 bytes, as all of them are cleared; copying at most 127 then leaves
  // a terminating zero even when the text is cut.
  std::memset(ssid, 0, kApField);
  std::memset(password, 0, kApField);
  std::strncpy(ssid, s.c_str(), kApField - 1);
  std::strncpy(password, p.c_str(), kApField - 1);
  return 0;
}

void wifi_hal_station_status_set(int status) {
  services_fake::record("wifi_hal_station_status_set", {std::to_string(status)});
  services_fake::set_station_status(status);
}

void thread_qrcode_stop(void) { services_fake::record("thread_qrcode_stop", {}); }

int live_server_init(void) {
  services_fake::record("live_server_init", {});
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_rtsp_open) {
    APP_LOGW(kTag, "rtsp server is open.");
    return 0;
  }
  int rc = services_fake::result("live_server_init", -1);
  // Any other result leaves the flag clear, so the next init asks for the configured result again.
  if (rc == 0) g_rtsp_open = true;
  return rc;
}

int live_server_deinit(void) {
  services_fake::record("live_server_deinit", {});
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_rtsp_open) {
    APP_LOGW(kTag, "rtsp server not open.");
    return 0;
  }
  g_rtsp_open = false;
  return 0;
}

int live_server_info(uint8_t* body) {
  services_fake::record("live_server_info", {services_fake::ptr_arg(body)});
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_rtsp_open || body == nullptr) {
    APP_LOGW(kTag, "live server no run.");
    return -1;
  }
  static const uint32_t kWords[9] = {3, 8000, 1, 16, 2, 1280, 720, 768000, 0};
  for (int i = 0; i < 9; ++i) put_le32(body + 4 * i, kWords[i]);
  return 0;  // no RTSP library behind the placeholder: the URL stays empty
}

int ipc_server_media_deinit(uint32_t client_addr) {
  services_fake::record("ipc_server_media_deinit", {std::to_string(client_addr)});
  return 0;
}
