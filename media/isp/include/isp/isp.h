// The ISP library's API: bring-up and tear-down of ISP 0 with its server
// thread, and the queries and settings the media platform's ISP and
// video-input modules (subsystem 4) call while it runs. Results are 0 or -1
// (or a negative errno) unless said otherwise; only ISP id 0 is accepted.
#pragma once

#include "isp/isp_md.h"

extern "C" {
extern unsigned int isp_dev_log_param;
extern unsigned int isp_lib_log_param;
}

int isp_print_version(void);
int isp_get_version(char* version);
int isp_init(int isp_id);
int isp_run(int isp_id);
int isp_stop(int isp_id);
int isp_nop_hook(void);
int isp_exit(int isp_id);
int isp_media_exit(void);
int isp_reset(int isp_id, int mode);
int isp_update(int isp_id);
int isp_set_fps(int isp_id, int fps);
int isp_get_sensor_info(int isp_id, isp_sensor_info* info);
int isp_get_temp(int isp_id);
int isp_get_ctx_stat1(int isp_id);
int isp_get_ctx_stat2(int isp_id);
int isp_stats_req(int isp_id, void* buf);
int isp_get_imageparams(int isp_id, int* params);
// Attributes of the picture (type 0..13, see the ISP settings): 0, or -1
// without a device or context, for a null buffer and for an unknown type.
int isp_get_attr_cfg(int isp_id, int type, void* buf);
int isp_set_attr_cfg(int isp_id, int type, void* buf);
int isp_get_data_lengths(int* i3a_length, int* debug_length);
// Byte images of the 3A state (81,428 bytes) and of the register settings
// with the OTP data (38,716 bytes); parts without a record stay untouched.
int isp_get_3a_parameters(int isp_id, void* buf);
int isp_get_debug_msg(int isp_id, void* buf);
int isp_save_ctx(int isp_id);
int isp_cfg_override_off(void);
