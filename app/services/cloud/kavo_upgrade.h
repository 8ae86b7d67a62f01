// The firmware upgrade road of the cloud backend: the upgrade-inform
// callback (services/kavo_server.h) opens the download file on the card,
// stops what streams and hands the download to the SDK with the two
// callbacks below; they write the image, check it and stage it for the next
// start. Every download ends in a reboot.
#pragma once

#include <cstdint>

#include "kavo_ipc_sdk.h"

// The file of one download: the private pointer of the two callbacks.
struct UpgradeImage;

// Opens the download file at board path `path`, truncated, for writing
// and reading ("fopen %s failed!\n"): null on failure. A download still
// open is closed first.
UpgradeImage* kavo_upgrade_image_open(const char* path);

// One downloaded chunk: 0, or -2 when it could not be written whole (the
// file is then closed).
int __IPC_APP_get_file_data_cb(const fw_info_t* fw, uint32_t total, uint32_t offset, const uint8_t* data,
                               uint32_t length, uint32_t* remain, void* image);
// The end of a download: a complete and checked image is staged; then the
// device reboots, whatever the result.
void __IPC_APP_upgrade_notify_cb(const fw_info_t* fw, int result, void* image);
