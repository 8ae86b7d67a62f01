// Door controller: lock 1, the door power output, the IR light, the call
// output and the light sensor, all behind the board's door-controller nodes
// "/sys/class/door_ctrl/{device_id,power,delaytime}". Every access selects a
// device and then touches it; one mutex covers each select-and-access pair,
// so callers on different threads (message thread, work thread, application
// services, factory commands) never hit a device another caller selected.
#pragma once

enum DoorCtrlDevice {
  DOOR_DEV_LOCK1 = 0,
  DOOR_DEV_POWER = 1,
  DOOR_DEV_IR = 2,
  DOOR_DEV_LIGHT_SENSOR = 4,
  DOOR_DEV_CALL = 5,
};

// Door power modes: 0 services stopped, 2 call or motion started, 3 talk-back
// speaker open, 4 idle. Only mode 3 switches the output on; 5 and above log
// "input param not found!" and change nothing. param is only logged.
void door_power_ctrl(int mode, int param);
// Lock 1: flag 0 opens it for `delay` seconds; non-zero closes it.
void DoorCtrl_lock1_set(int flag, int delay);
// Call output: the same two steps on device 5.
void DoorCtrl_call_set(int flag, int value);
// IR light on (non-zero) or off.
void DoorCtrl_ir_set(int on);
// Light sensor: 1 dark, 0 light (whatever the node reads otherwise).
int DoorCtrl_lightSerser_get();
