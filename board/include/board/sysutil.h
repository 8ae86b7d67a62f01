/* System utility library of the board: LEDs, sysfs values and process
 * checks. Called by the application's device control (LEDs, door
 * controller, light sensor), the network code (carrier nodes) and the Wi-Fi
 * code (DHCP client and supplicant processes).
 *
 * Simulated board:
 * - LEDs: "<root>/run/led/<name>" holds "off", "on" or "blink ON OFF" (times
 *   in ms), without a newline.
 * - sysfs nodes are files at their board paths under the root; a value is
 *   stored as decimal text with a newline.
 * - The door controller "/sys/class/door_ctrl/{device_id,power,delaytime}"
 *   is modelled: writing device_id selects a device; "power" 1 on device 0
 *   (lock 1) or 5 (call output) opens that output, 0 closes it; "delaytime"
 *   D (bit 16 clear) while the output is open closes it automatically after
 *   D seconds. Reading "power" with device 4 selected gives the light sensor
 *   (1 dark), taken from the file "<root>/sim/light_sensor" (absent: 0).
 *   Every access and every open/close is appended to "<root>/run/door.log",
 *   one line each, starting with the monotonic time in seconds, e.g.
 *     "12.345 lock 1 open", "14.346 lock 1 auto-closed after 2 s".
 * - Processes: only those that the board's runner started (board_spawn)
 *   are candidates; their command lines are read from /proc/<pid>/cmdline.
 *   A host process with the same command line is never counted or
 *   signalled. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* (name, 0|1, 0, 0): steady off/on; (name, on ms, off ms, 1): blink.
 * 0, or -1 for a bad name or pattern, or when the file cannot be written. */
int system_set_led(const char* name, int a, int b, int c);

/* Writes the integer as text to the sysfs node; 0 or -1. */
int note_value_set(const char* path, int value);
/* Integer value of the node, -1 when it cannot be read. `flag` is unused. */
int note_value_get(const char* path, int flag);
int note_value_get2(const char* path);

/* Number (> 0) of board-started processes whose argument list begins with the words of
 * `command` (the first word may name the program by its base name), or -1
 * when none runs. The calling process itself is never counted. */
int system_check_process(const char* command);
/* Sends SIGTERM to every such process; their number, or -1 when none. */
int system_kill_process(const char* command);

#ifdef __cplusplus
}
#endif
