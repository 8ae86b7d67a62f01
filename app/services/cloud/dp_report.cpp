// Data-point reports to the cloud: one value of each type.
#include "kavo_ipc_sdk.h"
#include "services/kavo_server.h"

// Passes one value to kavo_ipc_dp_report, whose third argument gives the type: 0 bool, 1 number, 2
// string, 3 enum. dp is cut to 8 bits, so 256 becomes 0.
int IPC_APP_report_bool_dp(int dp, int value) {
  return kavo_ipc_dp_report(nullptr, static_cast<uint8_t>(dp), 0, &value, 1);
}

int IPC_APP_report_value_dp(int dp, int value) {
  return kavo_ipc_dp_report(nullptr, static_cast<uint8_t>(dp), 1, &value, 1);
}

int IPC_APP_report_str_dp(int dp, const char* text) {
  return kavo_ipc_dp_report(nullptr, static_cast<uint8_t>(dp), 2, text, 1);
}

int IPC_APP_report_enum_dp(int dp, const char* text) {
  return kavo_ipc_dp_report(nullptr, static_cast<uint8_t>(dp), 3, text, 1);
}
