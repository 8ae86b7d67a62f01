// Firmware upgrade road: download to the card, transfer check (MD5), release
// signature, staging for the next start, reboot.
#include "kavo_upgrade.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "app/bell_state.h"
#include "app/log.h"
#include "app/startup.h"
#include "app/utils.h"
#include "board/path.h"
#include "fw_signature.h"
#include "kavo_ipc_transfer.h"
#include "services/kavo_server.h"

struct UpgradeImage {
  std::mutex mutex;
  std::unique_ptr<FILE, int (*)(FILE*)> file{nullptr, &std::fclose};
  std::string path;  // board path
  int progress = 0;
};

namespace {

constexpr const char* kTag = "ipc_ctrl";
constexpr size_t kMd5Digits = 32;

UpgradeImage& image() {
  static UpgradeImage i;
  return i;
}

void report(UpgradeImage& img, int percent) {
  img.progress = percent;
  kavo_ipc_upgrade_progress_report(uint32_t(percent));
}

// Flushes the image to the card and closes it; false when that failed or it
// was closed already.
bool finish_file(UpgradeImage& img) {
  if (!img.file) return false;
  FILE* f = img.file.release();
  const bool flushed = std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
  return std::fclose(f) == 0 && flushed;
}

// The announced MD5 matches only as 32 digits, in either case.
bool md5_matches(const char* announced, const char* digest) {
  return std::strlen(announced) == kMd5Digits && strncasecmp(announced, digest, kMd5Digits) == 0;
}

// Checks the complete download and stages it; false when nothing is staged.
bool stage(UpgradeImage& img, const fw_info_t* fw) {
  char md5[33] = {};
  if (md5_file(img.path.c_str(), md5) != 0) {
    APP_LOGE(kTag, "compute md5 failed.");
    return false;
  }
  APP_LOGI(kTag, "file md5:%s\n", md5);
  if (!md5_matches(fw->fw_md5, md5)) {
    APP_LOGE(kTag, "compute md5 failed.");
    return false;
  }
  if (!fw_signature_verify(img.path.c_str(), fw->fw_sign)) return false;
  if (std::rename(board_path(img.path).c_str(), board_path(OTA_DEFAULT_IMAGE).c_str()) != 0) {
    APP_LOGE(kTag, "rename failed:%s\n", std::strerror(errno));
    return false;
  }
  report(img, img.progress + 10);
  Flash_flag_set(FLASH_FLAG_UPDATE);
  OtaUpdate_path_set(OTA_DEFAULT_IMAGE, int(std::strlen(OTA_DEFAULT_IMAGE)));
  return true;
}

// true while a download writes the image.
bool downloading() {
  UpgradeImage& img = image();
  std::lock_guard<std::mutex> lock(img.mutex);
  return img.file != nullptr;
}

}  // namespace

UpgradeImage* kavo_upgrade_image_open(const char* path) {
  UpgradeImage& img = image();
  std::lock_guard<std::mutex> lock(img.mutex);
  img.file.reset();
  img.progress = 0;
  img.path = path != nullptr ? path : "";
  img.file.reset(std::fopen(board_path(img.path).c_str(), "w+b"));
  if (!img.file) {
    APP_LOGE(kTag, "fopen %s failed!\n", img.path.c_str());
    return nullptr;
  }
  return &img;
}

int __IPC_APP_get_file_data_cb(const fw_info_t* /*fw*/, uint32_t total, uint32_t offset, const uint8_t* data,
                               uint32_t length, uint32_t* remain, void* priv) {
  auto* img = static_cast<UpgradeImage*>(priv);
  if (img == nullptr) return -2;
  std::lock_guard<std::mutex> lock(img->mutex);
  if (!img->file || (length > 0 && (data == nullptr ||
                                    std::fwrite(data, 1, length, img->file.get()) != length))) {
    APP_LOGE(kTag, "fwrite error!");
    img->file.reset();
    return -2;
  }
  report(*img, int(uint64_t(100) * offset / (uint64_t(total) + 1) / 2));
  if (uint64_t(offset) + length == total) {
    APP_LOGI(kTag, "Download update image success!");
    if (remain != nullptr) *remain = 0;
    report(*img, img->progress + 10);
  }
  if (offset == total) report(*img, 90);
  return 0;
}

void __IPC_APP_upgrade_notify_cb(const fw_info_t* fw, int result, void* priv) {
  APP_LOGI(kTag, "Upgrade Finish");
  APP_LOGI(kTag, "download_result:%d fw_md5:%s\n", result, fw != nullptr ? fw->fw_md5 : "");
  auto* img = static_cast<UpgradeImage*>(priv);
  if (img != nullptr) {
    std::lock_guard<std::mutex> lock(img->mutex);
    const bool complete = finish_file(*img) && result == 0;
    if (complete && fw != nullptr) stage(*img, fw);
  }
  Chimex_reboot();
}

void IPC_APP_Upgrade_Inform_cb(const void* info) {
  const auto* fw = static_cast<const fw_info_t*>(info);
  if (fw == nullptr) return;
  // The download URL is signed: it is never logged.
  APP_LOGI(kTag, "Rev Upgrade Info");
  APP_LOGI(kTag, "fw->fw_md5:%s\n", fw->fw_md5);
  APP_LOGI(kTag, "fw->sw_ver:%s\n", fw->sw_ver);
  APP_LOGI(kTag, "fw->file_size:%u\n", fw->file_size);
  if (Bell_tfMount_get() != 1) {
    APP_LOGW(kTag, "Please insert TF card");
    return;
  }
  if (downloading()) {
    APP_LOGW(kTag, "an upgrade download is running\n");
    return;
  }
  UpgradeImage* img = kavo_upgrade_image_open(s_mgr_info.upgrade_file_path);
  if (img == nullptr) return;
  // SD-card recording is switched off and SD storage stopped here once it
  // exists (write mode 0, then its uninit), before the sessions close.
  kavo_ipc_tranfser_close();
  Chimex_media_release();
  const int ret = kavo_ipc_upgrade_start(fw, __IPC_APP_get_file_data_cb, __IPC_APP_upgrade_notify_cb, img);
  if (ret != 0) {
    // Storage, sessions and media are down for good: without the reboot
    // the door station would stay mute until power-cycled.
    APP_LOGE(kTag, "upgrade start failed:%d\n", ret);
    {
      std::lock_guard<std::mutex> lock(img->mutex);
      img->file.reset();
    }
    Chimex_reboot();
  }
}
