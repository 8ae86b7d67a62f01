// The ISP server thread's event list and loop (select over the ISP
// sub-device and the statistics node) and the device handlers bound by
// isp_init. Used by the ISP API.
#pragma once

#include "isp_dev.h"

extern const isp_dev_ops isp_dev_ops_table;

void isp_events_reset(int isp_id);
void isp_events_stop(int isp_id);
void* __isp_thread(void* arg);
