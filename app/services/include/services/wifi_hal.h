// Wi-Fi hooks of the cloud SDK that the device core uses, and the stop of
// the QR-code pairing scan.
#pragma once

// Copies the saved SSID and password (128-byte buffers); 0, or -1 when none
// is saved or a buffer is null.
int wifi_hal_get_saved_ap(char* ssid, char* password);
// Station status reported to the SDK: 4 disconnected, 5 connected.
void wifi_hal_station_status_set(int status);
// Asks the QR-code pairing scan to end (for good).
void thread_qrcode_stop(void);
