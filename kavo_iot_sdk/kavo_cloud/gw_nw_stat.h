/* Network status of the device: one code from the device's extended
 * state, the Wi-Fi work mode, the station state and the MQTT connection;
 * its changes are reported to the application through a polled callback,
 * and a coarse network class from it gates every cloud step (activation,
 * upgrade, DP reports). Read by the device control, the DP engine, the LAN
 * protocol and the MQTT application (through its hooks). */
#ifndef GW_NW_STAT_H
#define GW_NW_STAT_H

#include <stdint.h>

#include "log_seq.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*GET_NW_STAT_CB)(uint8_t code);

/* -2 for NULL; the adapter's error when the work mode or station state
 * cannot be read; else 0 and the code. */
int get_wf_gw_nw_status(uint8_t* code);
/* 0 no network (or unknown), 1 local network, 2 cloud reachable. */
int gw_get_nw_class(void);
/* Polls every interval seconds on the system timer; the first poll always
 * reports. -2 for a NULL callback. */
int kavo_iot_reg_get_wf_nw_stat_cb_params(GET_NW_STAT_CB cb, int interval_s);
/* Reports 11 (online) or 12 to a registered callback; 0. */
int gw_mqtt_conn_stat_notify(int online);
/* The error callback of the "router" log sequence (the online log
 * service's); NULL: none. */
void gw_nw_stat_set_log_err_cb(log_seq_err_cb cb);

/* Tests: forget the codes, the callback and the poll timer. */
void gw_nw_stat_reset_for_test(void);

#ifdef __cplusplus
}
#endif
#endif
