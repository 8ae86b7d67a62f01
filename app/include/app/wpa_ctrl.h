// Control connection to wpa_supplicant: one datagram UNIX socket per open,
// bound to a local path of this process and connected to the supplicant's
// control socket; requests wait at most 10 s for their reply, passing on any
// unsolicited event that arrives first. Used by the Wi-Fi station library
// (wifi_sta.h) for every command and by its event thread.
#pragma once

#include <stddef.h>
#include <sys/un.h>

struct wpa_ctrl_conn {
  int s;                     // socket
  struct sockaddr_un local;  // this end: "/tmp/wpa_ctrl_<pid>-<n>" (a board path)
  struct sockaddr_un dest;   // the supplicant's control socket
};

using wpa_msg_cb = void (*)(char* msg, size_t len);

// The connection (release with wpa_ctrl_release), or null on failure. The
// path is a host path shorter than 108 bytes.
wpa_ctrl_conn* wpa_ctrl_open(const char* ctrl_path);
// Deletes the local path, closes the socket, frees the record.
void wpa_ctrl_release(wpa_ctrl_conn* conn);
// 0 with the reply in `reply` and its length in *reply_len (in: the buffer's
// size); -2 when no reply comes within 10 s; another negative value on a
// send, wait or receive error.
int wpa_ctrl_request(wpa_ctrl_conn* conn, const char* cmd, size_t cmd_len, char* reply,
                     size_t* reply_len, wpa_msg_cb msg_cb);
// 0 when the supplicant answers "OK" to "ATTACH", -1 for another answer, the
// request's negative code on error.
int wpa_ctrl_events_on(wpa_ctrl_conn* conn);
// 0 with the message length in *reply_len, negative on error.
int wpa_ctrl_recv(wpa_ctrl_conn* conn, char* reply, size_t* reply_len);
// 1 readable, 0 time-out, -1 error.
int wpa_ctrl_wait_readable(wpa_ctrl_conn* conn, long sec, long usec);

// Sends one command on a connection of its own to the board's supplicant
// ("/var/run/wpa_supplicant/wlan0"): 0 when the reply begins with "OK", -1
// otherwise (also for an open failure), the request's negative code on a
// request error. The command text is logged on failure.
int wpa_cli_cmd(const char* cmd);
// The same, naming the command in log lines as `shown` (for commands that
// carry a secret).
int wpa_cli_cmd_named(const char* cmd, const char* shown);

// Owning handle of a control connection.
struct WpaCtrlRelease {
  void operator()(wpa_ctrl_conn* c) const { wpa_ctrl_release(c); }
};
